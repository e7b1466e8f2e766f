#pragma once
// Facts about the running application.
#include <string>

namespace eng::app {

// The folder for data kept between runs: --data-dir, else $XDG_DATA_HOME/gateway-console,
// else ~/.local/share/gateway-console. Not created here. Any thread (read-mostly).
std::string PersistentDataPath();
void SetPersistentDataPath(const std::string& path);  // start-up and tests only

// The application's bundle identifier.
std::string BundleIdentifier();
std::string Version();

// True while the game runs (the frame loop is up); the editor flag is always false in this build.
bool IsPlaying();
void SetPlaying(bool playing);
bool IsEditor();

// Seconds since start-up on a monotonic clock (real time, not scaled).
double RealtimeSinceStartup();

}  // namespace eng::app

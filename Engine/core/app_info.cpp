/*
 * Holds process-wide facts: the data folder, identity strings, the playing flag and the time since
 * start. The folder is guarded by a mutex and worked out on first read unless it was set earlier,
 * while the flag is a plain atomic.
 */
#include "Engine/core/app_info.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#ifndef GC_VERSION
#define GC_VERSION "0.0.0"
#endif

namespace eng::app {
namespace {
std::mutex gMutex;
std::string gDataPath;
std::atomic<bool> gPlaying{true};
// Taken during static initialisation, so elapsed time counts from program load and not from the
// first query.
const auto gStart = std::chrono::steady_clock::now();

std::string defaultDataPath() {
    // A variable that is set but empty counts as missing and falls through to the next choice.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/gateway-console";
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/gateway-console";
    return "./gateway-console-data";
}
}  // namespace

std::string PersistentDataPath() {
    std::lock_guard lock(gMutex);
    if (gDataPath.empty()) gDataPath = defaultDataPath();
    return gDataPath;
}

void SetPersistentDataPath(const std::string& path) {
    std::lock_guard lock(gMutex);
    // Trailing slashes are dropped so that appended names do not double them: "/data/" becomes
    // "/data", but "/" stays.
    gDataPath = path;
    while (gDataPath.size() > 1 && gDataPath.back() == '/') gDataPath.pop_back();
}

std::string BundleIdentifier() { return "dev.gatewayconsole.client"; }
std::string Version() { return GC_VERSION; }

bool IsPlaying() { return gPlaying.load(); }
void SetPlaying(bool playing) { gPlaying.store(playing); }
bool IsEditor() { return false; }

double RealtimeSinceStartup() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - gStart).count();
}

}  // namespace eng::app

#pragma once
// Stored settings: integers by key, kept in <data folder>/settings.txt as "key=value" lines.
// Loaded lazily on first use; written by Save() and at normal exit with files::WriteOutputFile
// (atomically through a temporary file; a link at the path is followed, not replaced). A damaged
// or unreadable file gives defaults and one warning. Main thread.
#include <string>

namespace eng::settings {

int GetInt(const std::string& key, int defaultValue);
void SetInt(const std::string& key, int value);
bool HasKey(const std::string& key);
// Writes the settings to storage now. Returns false (and logs a warning) when that fails.
bool Save();
// Forgets what was loaded, so the next access reads the file again (tests; data folder changes).
void Reload();
std::string FilePath();

}  // namespace eng::settings

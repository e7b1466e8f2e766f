/*
 * Keeps integer settings in one process-wide map that is filled from the file on first access.
 * Getters and setters go through withStore, which locks, loads if needed and then runs the
 * caller's function on the map. Changes stay in memory until Save writes them out, and Reload
 * drops them so that the next access loads again.
 */
#include "Engine/core/settings.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "Engine/core/app_info.hpp"
#include "Engine/core/log.hpp"
#include "Engine/core/output_file.hpp"

namespace eng::settings {
namespace {

struct Store {
    std::mutex mutex;
    bool loaded = false;
    std::map<std::string, int> values;
};

Store& store() {
    static auto* s = new Store();
    return *s;
}

// Keys holding '=' or a line break would not survive the key=value line format.
bool validKey(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key)
        if (c == '=' || c == '\n' || c == '\r') return false;
    return true;
}

// Under the store's lock. A warning is only collected here and written after the lock is
// released: the log event can reach code that reads settings again.
void loadLocked(Store& s, std::string& warning) {
    if (s.loaded) return;
    // Set before reading, so a missing or damaged file is not tried again on each access; only
    // Reload clears it.
    s.loaded = true;
    s.values.clear();
    const std::string path = FilePath();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno != ENOENT && std::filesystem::exists(path))
            warning = "Settings file unreadable, using defaults: " + path;
        return;
    }
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        int value = 0;
        // A line needs a '=' with at least one character before it, so "=5" counts as damage.
        bool ok = eq != std::string::npos && eq > 0;
        if (ok) {
            const char* first = line.data() + eq + 1;
            const char* last = line.data() + line.size();
            auto [ptr, ec] = std::from_chars(first, last, value);
            // The number must fill the rest of the line: "volume=12" gives 12, while "volume=12x",
            // "volume=" and a value too large for int are refused.
            ok = ec == std::errc() && ptr == last && first != last;
        }
        if (!ok) {
            // One bad line also discards the values read before it, so the result is all of the
            // file or none of it.
            s.values.clear();
            warning = "Settings file damaged at line " + std::to_string(lineNo) + ", using defaults: " + path;
            return;
        }
        s.values[line.substr(0, eq)] = value;
    }
}

template <class F>
auto withStore(F&& fn) {
    auto& s = store();
    std::string warning;
    // Declared before the lock, so it is destroyed after it: the mutex is already free when the
    // warning is written.
    struct Flush {
        std::string& w;
        ~Flush() {
            if (!w.empty()) enginelog::Write(LogType::Warning, w);
        }
    } flush{warning};
    std::lock_guard lock(s.mutex);
    loadLocked(s, warning);
    // Runs with the mutex held, and the mutex is not recursive, so fn must not call GetInt, SetInt
    // or anything else that locks the store.
    return fn(s);
}

}  // namespace

std::string FilePath() { return app::PersistentDataPath() + "/settings.txt"; }

int GetInt(const std::string& key, int defaultValue) {
    return withStore([&](Store& s) {
        auto it = s.values.find(key);
        return it == s.values.end() ? defaultValue : it->second;
    });
}

void SetInt(const std::string& key, int value) {
    if (!validKey(key)) return;
    withStore([&](Store& s) { s.values[key] = value; });
}

bool HasKey(const std::string& key) {
    return withStore([&](Store& s) { return s.values.count(key) != 0; });
}

bool Save() {
    // Only the text is built under the lock; the file is written, and a failure logged, after its
    // release.
    std::string text = withStore([&](Store& s) {
        std::ostringstream out;
        for (auto& [k, v] : s.values) out << k << '=' << v << '\n';
        return out.str();
    });
    const std::string path = FilePath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::string why;
    const bool ok = files::WriteOutputFile(path, text, &why);
    if (!ok) enginelog::Write(LogType::Warning, "Settings could not be saved to " + path + ": " + why);
    return ok;
}

void Reload() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.loaded = false;
    s.values.clear();
}

}  // namespace eng::settings

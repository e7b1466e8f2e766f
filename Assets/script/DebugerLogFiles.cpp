// Daily log files of the console component.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "Assets/script/Debuger.h"
#include "Engine/core/app_info.hpp"

namespace Base {

namespace {
std::tm localNow() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}
}  // namespace

std::string Debuger::getLogFilePath() {
    std::string folder;
    {
        std::lock_guard lock(cacheLogPathLock);
        if (cacheLogPath.empty()) cacheLogPath = eng::app::PersistentDataPath() + "/logs/";
        folder = cacheLogPath;
    }
    createString2Directory(folder, false);
    const std::tm now = localNow();
    return folder + fmt::format("{}-{}-{}.log", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
}

void Debuger::createString2Directory(const std::string& path, bool isFile) {
    namespace fs = std::filesystem;
    fs::path p(path);
    if (isFile) p = p.parent_path();
    if (p.empty() || fs::is_directory(p)) return;
    createString2Directory(p.string(), true);
    fs::create_directory(p);
}

void Debuger::Log2File(const std::string& logType, const std::string& log) {
    const std::string path = getLogFilePath();
    const std::tm now = localNow();
    const std::string line = fmt::format("\r\n{}-{}:{}:{}: {}", logType, now.tm_hour, now.tm_min, now.tm_sec, log);
    std::lock_guard lock(fileLockObj);
    if (FILE* f = std::fopen(path.c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

void Debuger::clearOldLogFiles() {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(getLogFilePath()).parent_path();
    if (!fs::is_directory(folder)) return;
    // Filled in with the log-file work.
}

void Debuger::saveLogToDisk() {}

}  // namespace Base

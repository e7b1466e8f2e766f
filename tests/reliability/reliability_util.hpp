#pragma once
// Shared pieces of the fault-injection tests: a record of every log line as it is queued (the
// console's own queue keeps only the latest lines), the resources of the process (descriptors,
// threads, resident memory, live heap), and the log files' text.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Engine/core/app_info.hpp"
#include "Engine/runtime/async.hpp"
#include "tests/support/test_support.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GC_REL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GC_REL_SANITIZED 1
#endif
#endif
#ifdef GC_REL_SANITIZED
// Exported by the ASan and TSan run-times (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace reltest {

using namespace std::chrono_literals;

// Every line the console queues, in queue order, without its time stamp ("[HH:mm:ss.fff] " is
// 15 characters). Installed for a test's life.
class LineRecord {
public:
    LineRecord() {
        Clear();
        Base::Debuger::lineListener.store(&OnLine);
    }
    ~LineRecord() { Base::Debuger::lineListener.store(nullptr); }
    LineRecord(const LineRecord&) = delete;
    LineRecord& operator=(const LineRecord&) = delete;

    static void Clear() {
        std::lock_guard lock(Mutex());
        Lines().clear();
    }
    static std::vector<std::string> All() {
        std::lock_guard lock(Mutex());
        return Lines();
    }
    // Lines equal to `text`.
    static int Exactly(const std::string& text) {
        std::lock_guard lock(Mutex());
        return static_cast<int>(std::count(Lines().begin(), Lines().end(), text));
    }
    // Lines that begin with `prefix`.
    static int Starting(const std::string& prefix) {
        std::lock_guard lock(Mutex());
        return static_cast<int>(
            std::count_if(Lines().begin(), Lines().end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    static std::vector<std::string> StartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        std::lock_guard lock(Mutex());
        for (const auto& l : Lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

private:
    // Never destroyed: the runtime's threads may still log while the process exits.
    static std::mutex& Mutex() {
        static std::mutex& m = *new std::mutex();
        return m;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string>& lines = *new std::vector<std::string>();
        return lines;
    }
    static void OnLine(const std::string& stamped, const eng::Color&) {
        std::lock_guard lock(Mutex());
        Lines().push_back(stamped.size() >= 15 ? stamped.substr(15) : stamped);
    }
};

// Resident set size of the process in bytes (/proc/self/statm).
inline int64_t ResidentBytes() {
    std::ifstream in("/proc/self/statm");
    int64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

// Bytes the program holds on the heap right now (the sanitizer's count in sanitizer builds,
// whose allocators keep freed blocks in quarantine; glibc's count otherwise).
inline int64_t LiveHeapBytes() {
#ifdef GC_REL_SANITIZED
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

// Resident memory says little under a sanitizer (shadow memory, quarantine).
inline constexpr bool kResidentMemoryIsMeaningful =
#ifdef GC_REL_SANITIZED
    false;
#else
    true;
#endif

// Starts the runtime's threads (I/O thread, pool) so that counts taken afterwards include them.
inline void WarmRuntime() {
    auto delay = eng::Delay(1ms);
    ASSERT_TRUE(eng::PumpUntilDone(delay, 5s));
    auto job = [] { return 1; };
    auto onPool = eng::RunOnPool(job);
    ASSERT_TRUE(eng::PumpUntilDone(onPool, 5s));
}

// What each open descriptor refers to, one per line (for failure messages).
inline std::string DescribeFds() {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkEc;
        out += e.path().filename().string() + " -> " + std::filesystem::read_symlink(e.path(), linkEc).string() + "\n";
    }
    return out;
}

// Every log file's text, joined.
inline std::string LogFilesText() {
    std::string out;
    const std::filesystem::path folder = std::filesystem::path(eng::app::PersistentDataPath()) / "logs";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out += gc::test::ReadFile(e.path());
    return out;
}

inline int CountOccurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

}  // namespace reltest

#pragma once
// Helpers shared by the tests: temporary folders, pumping the main thread, counting resources.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace gc::test {

// A fresh folder under the system temp dir, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const noexcept { return path_; }
    std::string Str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Main thread: runs posted work until pred() or timeout; true when pred() held.
bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Main thread: runs posted work for the whole duration.
void PumpFor(std::chrono::milliseconds duration);

// Open file descriptors and threads of this process (from /proc/self).
int OpenFdCount();
int ThreadCount();

// True when this machine can bind the IPv6 loopback address (::1).
bool HasIpv6Loopback();

// Reads a whole file; empty when missing.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace gc::test

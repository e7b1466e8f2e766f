#include "Engine/core/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace eng::files {
namespace {

bool writeAll(int fd, std::string_view text, int& err) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

struct Target {
    std::string path;      // the name to write: the end of the chain of links at the given path
    bool exists = false;   // as a regular file
    mode_t mode = 0;       // its permission bits, when it exists
    bool inPlace = false;  // not a regular file: write through it, never rename over it
};

// Follows the symbolic links at path to the name they end at, which need not exist yet. A link
// inside /proc (what /dev/stdout leads to) names an open descriptor, not a file to rename over:
// the chain ends there and the target is written in place.
bool resolve(const std::string& path, Target& out, int& err) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                err = errno;
                return false;
            }
            out.path = p;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            out.path = p;
            out.exists = S_ISREG(st.st_mode);
            out.mode = st.st_mode & 07777;
            out.inPlace = !S_ISREG(st.st_mode);
            return true;
        }
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(p, ec).lexically_normal();
        if (!ec && absolute.string().rfind("/proc/", 0) == 0) {
            out.path = p;
            out.inPlace = true;
            return true;
        }
        char link[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), link, sizeof link);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof link) {
            err = n < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        const std::string text(link, static_cast<std::size_t>(n));
        if (!text.empty() && text[0] == '/') p = text;
        else p = (std::filesystem::path(p).parent_path() / text).string();
    }
    err = ELOOP;
    return false;
}

bool writeInPlace(const std::string& path, std::string_view text, int& err) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        err = errno;
        return false;
    }
    bool ok = writeAll(fd, text, err);
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    return ok;
}

bool replace(const Target& target, std::string_view text, int& err) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path name(target.path);
    const std::filesystem::path folder = name.has_parent_path() ? name.parent_path() : std::filesystem::path(".");
    std::string leaf = ".";
    leaf += name.filename().string();
    leaf += ".tmp-";
    leaf += std::to_string(::getpid());
    leaf += '-';
    leaf += std::to_string(counter.fetch_add(1));
    const std::string tmp = (folder / leaf).string();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = errno;
        return false;
    }
    bool ok = !target.exists || ::fchmod(fd, target.mode) == 0;
    if (!ok) err = errno;
    ok = ok && writeAll(fd, text, err);
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), target.path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

}  // namespace

bool WriteOutputFile(const std::string& path, std::string_view text, std::string* error) {
    int err = 0;
    Target target;
    bool ok = !path.empty();
    if (!ok) err = ENOENT;
    ok = ok && resolve(path, target, err);
    if (ok) ok = target.inPlace ? writeInPlace(target.path, text, err) : replace(target, text, err);
    if (!ok && error) *error = std::strerror(err != 0 ? err : EIO);
    return ok;
}

}  // namespace eng::files

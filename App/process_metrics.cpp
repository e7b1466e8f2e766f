// process_* from /proc: /proc/self/stat for the times and the start (in clock ticks since boot,
// hence /proc/stat's btime), /proc/self/statm for the resident pages (the same count as stat's,
// and one that an emulated process's /proc still reports), /proc/self/fd for the open descriptors.
#include "App/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace app {
namespace {

std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<double> bootTimeSeconds() {
    const auto stat = readFile("/proc/stat");
    if (!stat) return std::nullopt;
    std::istringstream in(*stat);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    return std::nullopt;
}

std::optional<double> openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    // The listing's own descriptor is not one the process holds otherwise.
    const int own = ::dirfd(dir);
    double n = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (std::atoi(e->d_name) != own) ++n;
    }
    ::closedir(dir);
    return n;
}

}  // namespace

std::optional<ProcessFigures> ReadProcessFigures() {
    const auto stat = readFile("/proc/self/stat");
    if (!stat) return std::nullopt;
    // The command's name, in parentheses, may hold blanks and parentheses itself: the fields
    // that matter are counted from after the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(stat->substr(close + 1));
    const std::vector<std::string> fields{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    // fields[0] is the state, field 3 of proc(5): field N is fields[N - 3].
    constexpr std::size_t kUtime = 14 - 3, kStime = 15 - 3, kStartTime = 22 - 3;
    if (fields.size() <= kStartTime) return std::nullopt;
    // statm: size, resident, ... in pages.
    const auto statm = readFile("/proc/self/statm");
    if (!statm) return std::nullopt;
    std::istringstream pages(*statm);
    double size = 0, resident = 0;
    if (!(pages >> size >> resident)) return std::nullopt;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double pageBytes = static_cast<double>(::sysconf(_SC_PAGESIZE));
    const auto boot = bootTimeSeconds();
    const auto fds = openDescriptors();
    if (ticks <= 0 || pageBytes <= 0 || !boot || !fds) return std::nullopt;
    ProcessFigures f;
    f.cpuSeconds = (std::strtod(fields[kUtime].c_str(), nullptr) + std::strtod(fields[kStime].c_str(), nullptr)) / ticks;
    f.startTimeSeconds = *boot + std::strtod(fields[kStartTime].c_str(), nullptr) / ticks;
    f.residentBytes = resident * pageBytes;
    f.openFds = *fds;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        f.maxFds = limit.rlim_cur == RLIM_INFINITY ? static_cast<double>(std::numeric_limits<int64_t>::max())
                                                   : static_cast<double>(limit.rlim_cur);
    return f;
}

}  // namespace app

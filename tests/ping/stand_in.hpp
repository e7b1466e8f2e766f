#pragma once
// Stand-in programs for the ping tests: small shell scripts written into a temp folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace gc::test {

// Writes an executable "#!/bin/sh" script named `name` into dir and returns its path.
inline std::string WriteScript(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(path.c_str(), 0755);
    return path.string();
}

}  // namespace gc::test

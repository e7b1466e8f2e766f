#pragma once
// Writing a whole output file (the statistics, the export bundle's files, the settings) so that a
// reader never sees half of it, without replacing what the user put at the path:
//   - a regular file, or a path that does not exist yet: the text goes to a temporary file in the
//     same folder, which is then renamed over the path (atomic; the old file's permissions kept);
//   - a symbolic link: it is followed (to its final target, which may not exist yet) and the
//     target is replaced as above, in the target's folder; the link stays a link;
//   - anything else that exists (a FIFO, a terminal, a device such as /dev/null or /dev/full, or
//     a descriptor's link such as /dev/stdout): opened and written in place, appended, no rename.
// Any thread.
#include <string>
#include <string_view>

namespace eng::files {

// False with *error set to the system's reason ("No space left on device") when the text could
// not be written completely; a temporary file is removed again.
bool WriteOutputFile(const std::string& path, std::string_view text, std::string* error = nullptr);

}  // namespace eng::files

#pragma once
// The gateway-sim command line.
#include <iosfwd>
#include <string>

#include "Tools/gateway-sim/gateway_sim.hpp"

namespace gcsim {

// "HOST:PORT", "[V6]:PORT"; port 0..65535. Throws std::invalid_argument naming the bad part.
void ParseListen(const std::string& text, SimOptions& into);

// Parses argv into `options`. Returns -1 to go on, otherwise the exit code after printing help,
// a version or an error to `out` / `err`.
int ParseCommandLine(int argc, const char* const* argv, SimOptions& options, std::ostream& out, std::ostream& err);

}  // namespace gcsim

#pragma once
// How the console pings a host, and which way a ping's figure came: the system ping program or
// the engine's own ICMP echo (eng::host::Services::StartPing). The console's configuration picks
// the method (Debuger::Config::pingMethod); the monitor, the statistics, the event stream and the
// metrics name the method of each figure with the same words.
#include <optional>
#include <string_view>

namespace Base {

// Auto: the ping program first, the engine's echo only when the program fails (the default);
// System: only the program; Engine: only the echo. As the method of a result, Auto means none
// is known (a probe that never ran).
enum class PingMethod { Auto, System, Engine };

// "auto", "system", "engine": the command line's words and the outputs' values. Any thread.
constexpr const char* PingMethodName(PingMethod method) {
    switch (method) {
        case PingMethod::System: return "system";
        case PingMethod::Engine: return "engine";
        case PingMethod::Auto: break;
    }
    return "auto";
}

// The method of one of those words (exactly as written, lower case); none for any other text.
constexpr std::optional<PingMethod> ParsePingMethod(std::string_view text) {
    for (PingMethod m : {PingMethod::Auto, PingMethod::System, PingMethod::Engine})
        if (text == PingMethodName(m)) return m;
    return std::nullopt;
}

// The methods a figure can come from, in the order the outputs list them.
inline constexpr PingMethod kPingFigureMethods[] = {PingMethod::System, PingMethod::Engine};

}  // namespace Base

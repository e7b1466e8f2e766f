#pragma once
// The console's draw-time redaction of host names, addresses and ports: what the window shows,
// and what the monitor's JSON, the export bundle and the headless console write when asked to
// hide them. A layer of its own (RE2 and the engine log only), so that the monitor below the
// console can redact exactly as the window does. The console component (Debuger.h) derives from
// it, so Debuger::sanitizeDebugUiText is the same function.
#include <string>
#include <string_view>
#include <vector>

namespace Base {

class DebugUiRedaction {
public:
    // Draw-time redaction of host names, addresses and ports; any thread (pure). Empty stays empty.
    static std::string sanitizeDebugUiText(const std::string& text);
    // The passes of sanitizeDebugUiText, in order: a pattern as written ("(?i)" at the start:
    // case-insensitive; ASCII classes and word boundaries) and its literal replacement.
    struct UiRedaction {
        const char* pattern;
        const char* replacement;
    };
    static const std::vector<UiRedaction>& debugUiRedactions();
    // A cheap test that is false only when pass `pass` (an index of debugUiRedactions()) cannot match text; the passes
    // skip the regular expression for such lines.
    static bool debugUiPassMayMatch(int pass, std::string_view text);
};

}  // namespace Base

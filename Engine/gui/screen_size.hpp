#pragma once
// The "WxH" form of a screen or window size on the command line, e.g. "1280x800".
#include <charconv>
#include <string_view>

namespace eng::gui {

// True for two decimal numbers from 1 to 16384 joined by 'x' (or 'X'), nothing else.
inline bool ParseScreenSize(std::string_view text, int& width, int& height) {
    const auto x = text.find_first_of("xX");
    if (x == std::string_view::npos) return false;
    auto number = [](std::string_view s, int& out) {
        if (s.empty()) return false;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc() && end == s.data() + s.size() && out >= 1 && out <= 16384;
    };
    int w = 0, h = 0;
    if (!number(text.substr(0, x), w) || !number(text.substr(x + 1), h)) return false;
    width = w;
    height = h;
    return true;
}

}  // namespace eng::gui

/*
 * Tests option values as text and returns either an empty string or a message ending in the value
 * as QuoteValue cuts it. The numeric checks share one pattern: std::from_chars must succeed and
 * stop exactly at the end of the value, and then the range is tested. That refuses "5s", " 5" and
 * "+5", whatever the locale.
 */
#include "App/option_checks.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "Assets/script/PingMethod.h"

namespace app {

std::string QuoteValue(const std::string& value) {
    if (value.size() <= 80) return fmt::format("'{}'", value);
    return fmt::format("'{}...' ({} characters)", std::string_view(value).substr(0, 60), value.size());
}

std::string CheckSeconds(const std::string& value) {
    double seconds = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // from_chars also reads "inf", which is not below 0, so isfinite has to refuse it.
    if (!value.empty() && ec == std::errc() && ptr == value.data() + value.size() && std::isfinite(seconds) &&
        seconds >= 0)
        return {};
    return "takes a number of seconds, 0 or more (0: no time limit), not " + QuoteValue(value);
}

std::string CheckUiScale(const std::string& value) {
    double scale = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), scale);
    // No isfinite is needed here: infinity fails the upper bound and NaN fails both comparisons.
    if (!value.empty() && ec == std::errc() && ptr == value.data() + value.size() && scale >= 0.5 && scale <= 3.0)
        return {};
    return "takes a scale from 0.5 to 3 (1: the normal size), not " + QuoteValue(value);
}

std::string CheckPingMethod(const std::string& value) {
    if (Base::ParsePingMethod(value)) return {};
    return "takes auto, system or engine, not " + QuoteValue(value);
}

std::string CheckWholeNumber(const std::string& value, long long min, long long max, const char* what) {
    long long n = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (!value.empty() && ec == std::errc() && ptr == value.data() + value.size() && n >= min && n <= max) return {};
    // A max of INT_MAX is worded as no upper limit: min 1 gives "1 or more", while 1 to 240 gives
    // "from 1 to 240".
    std::string allowed = max == std::numeric_limits<int>::max() ? std::to_string(min) + " or more"
                                                                 : "from " + std::to_string(min) + " to " + std::to_string(max);
    return std::string("takes a whole number of ") + what + ", " + allowed + ", not " + QuoteValue(value);
}

}  // namespace app

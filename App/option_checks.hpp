#pragma once
// Checks of command-line values. Each returns an empty text for a good value, and otherwise says
// in words what the option takes, naming the value it was given.
#include <string>

namespace app {

// 'value' for a message; a value longer than 80 characters is shown by its first 60 and its length.
std::string QuoteValue(const std::string& value);
// A number of seconds: finite, 0 or more (--run-for).
std::string CheckSeconds(const std::string& value);
// A scale of the window's text and sizes: from 0.5 to 3 (--ui-scale).
std::string CheckUiScale(const std::string& value);
// A ping method: auto, system or engine (--ping-method; Base::ParsePingMethod).
std::string CheckPingMethod(const std::string& value);
// A whole number from min to max; `what` names it in the message ("frames per second").
std::string CheckWholeNumber(const std::string& value, long long min, long long max, const char* what);

}  // namespace app

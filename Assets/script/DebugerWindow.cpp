// GUI pass of the console component: the window, its buttons and styles, and the draw-time
// redaction of host names, addresses and ports.
#include <algorithm>
#include <cfloat>
#include <memory>

#include <re2/re2.h>

#include "Assets/script/Debuger.h"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/log.hpp"
#include "Engine/gui/gui.hpp"

namespace Base {

namespace gui = eng::gui;

// ---------------------------------------------------------------------------------------------
// Redaction

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A label character, a dot, and the first two letters of one of the twelve endings.
bool mayHaveHost(std::string_view s) {
    for (size_t i = 1; i + 2 < s.size(); ++i) {
        if (s[i] != '.' || !isAlnum(s[i - 1])) continue;
        const char a = lower(s[i + 1]), b = lower(s[i + 2]);
        switch (a) {
            case 'c': if (b == 'o' || b == 'n') return true; break;
            case 'n': if (b == 'e') return true; break;
            case 'o': if (b == 'r') return true; break;
            case 'i': if (b == 'o') return true; break;
            case 'u': if (b == 's' || b == 'k') return true; break;
            case 'j': if (b == 'p') return true; break;
            case 'k': if (b == 'r') return true; break;
            case 'd': if (b == 'e') return true; break;
            case 'a': if (b == 'p') return true; break;
            default: break;
        }
    }
    return false;
}

// Three dots with a digit on each side. A time stamp has one.
bool mayHaveIPv4(std::string_view s) {
    int dots = 0;
    for (size_t i = 1; i + 1 < s.size(); ++i)
        if (s[i] == '.' && isDigit(s[i - 1]) && isDigit(s[i + 1]) && ++dots == 3) return true;
    return false;
}

// A colon and a digit after a name (letters, digits, '-', '_', '.') that has a dot or ends in
// "localhost".
bool mayHaveHostWithPort(std::string_view s) {
    for (size_t i = s.find(':'); i != std::string_view::npos; i = s.find(':', i + 1)) {
        if (i + 1 >= s.size() || !isDigit(s[i + 1])) continue;
        size_t start = i;
        while (start > 0 && (isAlnum(s[start - 1]) || s[start - 1] == '-' || s[start - 1] == '_' || s[start - 1] == '.'))
            --start;
        const std::string_view name = s.substr(start, i - start);
        if (name.find('.') != std::string_view::npos) return true;
        if (name.size() >= 9) {
            const std::string_view end = name.substr(name.size() - 9);
            bool localhost = true;
            for (size_t k = 0; k < 9; ++k) localhost = localhost && lower(end[k]) == "localhost"[k];
            if (localhost) return true;
        }
    }
    return false;
}

// "::", or seven colons (all eight groups written out).
bool mayHaveBareIPv6(std::string_view s) {
    if (s.find("::") != std::string_view::npos) return true;
    size_t colons = 0;
    for (char c : s) colons += c == ':';
    return colons >= 7;
}

// '[', one or more hexadecimal digits or colons, ']'.
bool mayHaveBracketed(std::string_view s) {
    for (size_t i = s.find('['); i != std::string_view::npos; i = s.find('[', i + 1)) {
        size_t j = i + 1;
        while (j < s.size() && (isHex(s[j]) || s[j] == ':')) ++j;
        if (j > i + 1 && j < s.size() && s[j] == ']') return true;
    }
    return false;
}

// "port" in any case, blanks, an optional ':' or '=', blanks, a digit.
bool mayHavePort(std::string_view s) {
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        if (lower(s[i]) != 'p' || lower(s[i + 1]) != 'o' || lower(s[i + 2]) != 'r' || lower(s[i + 3]) != 't') continue;
        size_t j = i + 4;
        while (j < s.size() && isBlank(s[j])) ++j;
        if (j < s.size() && (s[j] == ':' || s[j] == '=')) ++j;
        while (j < s.size() && isBlank(s[j])) ++j;
        if (j < s.size() && isDigit(s[j])) return true;
    }
    return false;
}

// The compiled passes. RE2 over bytes (Latin-1): ASCII classes, case folding and word boundaries,
// and matching in time linear in the text, however it backtracks in other engines (a long
// dotted stack trace costs a backtracking engine quadratic time).
class Redactor {
public:
    Redactor() {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        for (const auto& r : Debuger::debugUiRedactions()) {
            auto re = std::make_unique<RE2>(commonSyntax(r.pattern), options);
            if (!re->ok()) {
                eng::enginelog::Write(eng::LogType::Error, "redaction pattern does not compile: " + re->error());
                re.reset();
            }
            passes_.push_back(Pass{std::move(re), r.replacement});
        }
    }

    std::string Run(const std::string& text) const {
        std::string s = text;
        for (size_t i = 0; i < passes_.size(); ++i) {
            if (!Debuger::debugUiPassMayMatch(static_cast<int>(i), s)) continue;
            const Pass& pass = passes_[i];
            // Without its pattern a pass cannot vouch for the text: show none of it.
            if (!pass.re) return "[hidden]";
            RE2::GlobalReplace(&s, *pass.re, pass.replacement);  // the replacements hold no backslash
        }
        return s;
    }

private:
    // RE2's \s leaves out the vertical tab that \s means in the common syntax; spell it out.
    static std::string commonSyntax(std::string pattern) {
        constexpr std::string_view blank = R"([\t\n\v\f\r ])";
        for (size_t at = pattern.find(R"(\s)"); at != std::string::npos; at = pattern.find(R"(\s)", at + blank.size()))
            pattern.replace(at, 2, blank);
        return pattern;
    }
    struct Pass {
        std::unique_ptr<RE2> re;
        const char* replacement;
    };
    std::vector<Pass> passes_;
};

const Redactor& redactor() {
    static const Redactor instance;
    return instance;
}

}  // namespace

// The four passes of the window's redaction rules run in their order, with their texts; three
// more hide what those rules let through, with the same texts: a host with a port whatever its
// ending, its labels with '_' too as --endpoint takes them ("gw_1.internal:50000"; first, so that
// "gw.example.com.internal:50000" is hidden whole), an IPv4 address glued
// to a word ("_10.0.0.1", after the rule that needs word boundaries), and an IPv6 address without
// brackets (after the bracketed rule). The IPv6 forms need "::" or all eight groups, so that a
// time of day never matches; "\B::" only after a character that is not part of a word, so that
// "std::dec" stays.
const std::vector<Debuger::UiRedaction>& Debuger::debugUiRedactions() {
    static const std::vector<UiRedaction> passes{
        {R"((?i)\b(?:[a-z][a-z0-9+\-.]*://)?(?:(?:[a-z0-9_](?:[a-z0-9_-]{0,61}[a-z0-9_])?\.)+[a-z_](?:[a-z0-9_-]{0,61}[a-z0-9_])?|localhost):\d{1,5}\b)",
         "[host]"},
        {R"((?i)\b(?:[a-z][a-z0-9+\-.]*://)?(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+(?:com|net|org|cn|io|co|us|uk|jp|kr|dev|app)(?::\d{1,5})?\b)",
         "[host]"},
        {R"(\b(?:\d{1,3}\.){3}\d{1,3}(?::\d{1,5})?\b)", "[ip]"},
        {R"((?:\d{1,3}\.){3}\d{1,3}(?::\d{1,5})?)", "[ip]"},
        {R"(\[[0-9a-fA-F:]+\](?::\d{1,5})?)", "[ip]"},
        {R"((?i)\b(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}\b|\b(?:[0-9a-f]{1,4}:){1,7}(?::[0-9a-f]{1,4}){1,7}\b|\b(?:[0-9a-f]{1,4}:){1,7}:\B|\B::[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6}\b)",
         "[ip]"},
        {R"((?i)\bport\s*[:=]?\s*\d{1,5}\b)", "port [hidden]"},
    };
    return passes;
}

bool Debuger::debugUiPassMayMatch(int pass, std::string_view text) {
    switch (pass) {
        case 0: return mayHaveHostWithPort(text);
        case 1: return mayHaveHost(text);
        case 2:
        case 3: return mayHaveIPv4(text);
        case 4: return mayHaveBracketed(text);
        case 5: return mayHaveBareIPv6(text);
        case 6: return mayHavePort(text);
        default: return true;
    }
}

std::string Debuger::sanitizeDebugUiText(const std::string& text) {
    if (text.empty()) return text;
    return redactor().Run(text);
}

// ---------------------------------------------------------------------------------------------
// Lines, styles, the GUI pass

Debuger::DebugInfo::DebugInfo(eng::Color color, std::string log)
    : msg(std::move(log)), style(std::make_shared<gui::Style>()), color(color), shown(sanitizeDebugUiText(msg)) {
    style->textSize = 38;
    style->wrap = true;
    style->textColor = color;
}

void Debuger::applyDebugGuiFontSize() {
    gui::Theme& theme = gui::SharedTheme();
    theme.button.textSize = 34;
    theme.label.textSize = 30;
    theme.box.textSize = 30;
}

std::shared_ptr<gui::Style> Debuger::getDebugButtonStyle() {
    if (!debugButtonStyle) debugButtonStyle = std::make_shared<gui::Style>(gui::SharedTheme().button);
    debugButtonStyle->textSize = 34;
    debugButtonStyle->align = gui::Align::Center;
    debugButtonStyle->exactHeight = 0;
    return debugButtonStyle;
}

std::shared_ptr<gui::Style> Debuger::getDebugConnectButtonStyle() {
    if (!debugConnectButtonStyle) debugConnectButtonStyle = std::make_shared<gui::Style>(gui::SharedTheme().button);
    debugConnectButtonStyle->textSize = 30;
    debugConnectButtonStyle->align = gui::Align::Center;
    debugConnectButtonStyle->wrap = false;
    debugConnectButtonStyle->exactHeight = 0;
    return debugConnectButtonStyle;
}

void Debuger::OnGUI() {
    applyDebugGuiFontSize();

    if (!isOpen) {
        // The collapsed form: only the button that opens the window again; the queue waits.
        if (gui::Button("Open", *getDebugButtonStyle(), {.minWidth = 100, .minHeight = 60})) {
            isOpen = true;
            scrollPos.y = 2147483648.0f;
        }
        return;
    }

    if (!newBarStyle) {
        newBarStyle = true;
        gui::Theme& theme = gui::SharedTheme();
        gui::Style bar = theme.vScrollbar;
        bar.exactWidth = 50;
        bar.fillWidth = true;
        theme.vScrollbar = bar;
        gui::Style thumb = theme.vScrollThumb;
        thumb.exactWidth = 50;
        thumb.fillWidth = true;
        thumb.align = gui::Align::Center;
        theme.vScrollThumb = thumb;
    }

    // Take the queued lines under the lock and build (and redact) them outside it, so that
    // logging threads wait only for the move.
    std::deque<std::pair<std::string, eng::Color>> taken;
    {
        std::lock_guard lock(toLogQueueLock);
        taken.swap(toLogQueue);
    }
    for (auto& [text, color] : taken) logList.emplace_back(color, std::move(text));
    const auto cap = static_cast<size_t>(std::max(0, saveLogCout.load()));
    if (logList.size() > cap) logList.erase(logList.begin());
    // One removal per pass trims the list towards the cap only while lines come slower than one
    // per pass; a faster stream (a peer flooding heartbeats logs a line for each) would grow it
    // without end. Past twice the cap, the oldest lines go at once.
    if (logList.size() > 2 * cap) logList.erase(logList.begin(), logList.end() - static_cast<std::ptrdiff_t>(2 * cap));
    if (!taken.empty()) scrollPos.y = FLT_MAX;

    if (const float scale = gui::CurrentUiScale(); scale != placedAtUiScale) {
        placedAtUiScale = scale;
        const float w = static_cast<float>(eng::screen::Width()), h = static_cast<float>(eng::screen::Height());
        windRect = eng::Rect{10, 60, w * 0.99f, h * 0.94f};
    }
    windRect = gui::FloatingWindow(0, windRect, [this](int id) { debugWindow(id); }, "");
    if (showConsoleFilters) drawConsoleFilters();
}

float Debuger::scrollButtonsRight() {
    const auto width = [this](const char* caption, float minWidth) {
        return std::max(minWidth, gui::MeasureText(caption, *getDebugButtonStyle()).x + 2 * gui::kButtonPadding.x);
    };
    constexpr float kSpacing = 4;  // between two controls of a row
    return offset + 50 + kSpacing + width("Up", 60) + kSpacing + width("Down", 80);
}

void Debuger::debugWindow(int id) {
    (void)id;
    const bool logView = !exceptionStr || exceptionStr->empty();
    const float W = windRect.width, H = windRect.height, m = offset;

    gui::BeginRegion(eng::Rect{m, m, W - 2 * m, H - 2 * m});

    gui::BeginRow();
    gui::Gap(5);
    if (gui::Button("Clear", *getDebugButtonStyle(), {.minWidth = 60, .minHeight = 60})) {
        if (logView) logList.clear();
        else exceptionStr.reset();
    }
    gui::Gap(5);
    gui::EndRow();

    gui::Gap(5);
    drawConnectOptions();
    gui::Gap(5);

    gui::BeginScroll(scrollPos, {.width = W - 2 * m, .height = std::max(120.0f, H - 2 * m - 70 - 66 - 70 - 20)});
    if (logView && consoleFilter.Active()) {
        for (const VisibleRow& row : visibleRows()) {
            const DebugInfo& line = logList[row.index];
            if (row.count > 1) gui::Text(visibleRowText(line, row.count), *line.style);
            else gui::Text(line.shown, *line.style);
        }
    } else if (logView) {
        const size_t count = logList.size();
        for (size_t i = 0; i < count; ++i) gui::Text(logList[i].shown, *logList[i].style);
    } else {
        gui::Style style;
        style.textSize = 18;
        style.wrap = true;
        style.textColor = eng::Color{1, 0, 0, 1};
        // The exception text changes seldom while it is shown; redact it again only when it did.
        static const std::string none;
        static std::string redactedFrom, redacted;  // sanitizeDebugUiText(redactedFrom); main thread
        const std::string& text = exceptionStr ? *exceptionStr : none;
        if (text != redactedFrom) {
            redactedFrom = text;
            redacted = sanitizeDebugUiText(text);
        }
        gui::Text(redacted, style);
    }
    scrollPos = gui::EndScroll();

    gui::BeginRow();
    gui::Gap(50);
    if (gui::Button("Up", *getDebugButtonStyle(), {.minWidth = 60, .minHeight = 60})) scrollPos.y += -0.7f * H;
    if (gui::Button("Down", *getDebugButtonStyle(), {.minWidth = 80, .minHeight = 60})) scrollPos.y = FLT_MAX;
    gui::EndRow();

    gui::EndRegion();

    drawPingStats();
    drawConnectStatus();

    gui::DragStrip(screenRect);
}

}  // namespace Base

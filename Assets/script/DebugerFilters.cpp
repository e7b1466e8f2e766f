// Console filters: which of the kept lines the window shows (levels, a text, collapsed runs), the
// panel that sets them, and copying the shown lines.
#include <algorithm>
#include <cfloat>
#include <string>
#include <string_view>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Engine/core/frame_time.hpp"
#include "Engine/gui/gui.hpp"

namespace Base {

namespace gui = eng::gui;

namespace {

// Level of a kept line as the filters see it, worked out from the line's colour by levelOf.
enum class LineLevel { Log, Wrn, Err };

// Colours are compared with the small tolerance of colorsEqual. A line in a colour that matches
// neither the error nor the warning colour counts as Log, so it follows the Log toggle and the Log
// count.
LineLevel levelOf(const Debuger::DebugInfo& line) {
    if (Debuger::colorsEqual(line.color, Debuger::colorErr)) return LineLevel::Err;
    if (Debuger::colorsEqual(line.color, Debuger::colorWrn)) return LineLevel::Wrn;
    return LineLevel::Log;
}

bool levelShown(const Debuger::ConsoleFilter& f, LineLevel level) {
    switch (level) {
        case LineLevel::Log: return f.showLog;
        case LineLevel::Wrn: return f.showWrn;
        case LineLevel::Err: return f.showErr;
    }
    // Reached only by a value outside the three enumerators; such a line would be shown rather
    // than hidden.
    return true;
}

// Only A to Z change. Bytes of multi-byte characters pass through as they are, so accented letters
// match only in the same case.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive (ASCII) substring test; an empty needle is found everywhere.
bool containsFolded(std::string_view hay, std::string_view needle) {
    // With both texts empty the search below would return hay.end(), which reads as not found, so
    // an empty needle is answered first.
    if (needle.empty()) return true;
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                       [](char a, char b) { return lowerAscii(a) == lowerAscii(b); }) != hay.end();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The text of a shown line after its "[HH:mm:ss.fff] " stamp (the whole text when it has none).
std::string_view withoutStamp(std::string_view shown) {
    // A pattern of 15 characters: '0' stands for any digit and every other character must match
    // exactly. "[12:34:56.789] ready" gives "ready". The result is a view into the caller's text
    // and must not outlive it.
    constexpr std::string_view form = "[00:00:00.000] ";
    if (shown.size() < form.size()) return shown;
    for (size_t i = 0; i < form.size(); ++i) {
        if (form[i] == '0' ? !isDigit(shown[i]) : shown[i] != form[i]) return shown;
    }
    return shown.substr(form.size());
}

// Lines of text, split at '\n'.
std::vector<std::string> splitLines(const std::string& text) {
    // The result holds at least one entry: an empty text gives one empty line, and "a\n" gives "a"
    // and an empty line.
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// A field added to ConsoleFilter has to be compared here too, or changing it in the panel would
// not scroll the view to the newest line.
bool sameFilter(const Debuger::ConsoleFilter& a, const Debuger::ConsoleFilter& b) {
    return a.showLog == b.showLog && a.showWrn == b.showWrn && a.showErr == b.showErr && a.text == b.text &&
           a.collapse == b.collapse;
}

constexpr eng::Color kToggleOff{0.5f, 0.5f, 0.5f, 1.0f};
constexpr eng::Color kCollapseOn{0.55f, 0.85f, 1.0f, 1.0f};
constexpr float kPanelWidth = 560, kPanelHeight = 236;
constexpr const char* kTextFieldId = "console-filter-text";

}  // namespace

// Each row holds an index into logList, not a copy of the line, so rows are valid only until
// logList changes.
std::vector<Debuger::VisibleRow> Debuger::visibleRows() const {
    std::vector<VisibleRow> rows;
    const ConsoleFilter& f = consoleFilter;
    const size_t count = logList.size();
    rows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const DebugInfo& line = logList[i];
        const LineLevel level = levelOf(line);
        if (!levelShown(f, level) || !containsFolded(line.shown, f.text)) continue;
        if (f.collapse && !rows.empty()) {
            // The comparison is with the last row kept, not with the previous line of logList, so
            // hidden lines do not break a run: A, B, A with B filtered out becomes one row of A
            // with count 2. The row keeps the index of the run's first line, and with it that
            // line's time stamp.
            const DebugInfo& last = logList[rows.back().index];
            if (levelOf(last) == level && withoutStamp(last.shown) == withoutStamp(line.shown)) {
                ++rows.back().count;
                continue;
            }
        }
        rows.push_back(VisibleRow{i, 1});
    }
    return rows;
}

std::string Debuger::visibleRowText(const DebugInfo& line, int32_t count) {
    if (count <= 1) return line.shown;
    return line.shown + " (x" + std::to_string(count) + ")";
}

// Counts every kept line whatever the filters say, so a button still shows how many lines its
// level has while that level is hidden.
Debuger::LevelCounts Debuger::countLevels() {
    LevelCounts counts;
    for (const DebugInfo& line : logList) {
        switch (levelOf(line)) {
            case LineLevel::Log: ++counts.log; break;
            case LineLevel::Wrn: ++counts.wrn; break;
            case LineLevel::Err: ++counts.err; break;
        }
    }
    return counts;
}

std::vector<std::string> Debuger::visibleLines() const {
    // The exception view shows the exception text, whatever the filters say.
    if (exceptionStr && !exceptionStr->empty()) return splitLines(sanitizeDebugUiText(*exceptionStr));
    std::vector<std::string> lines;
    for (const VisibleRow& row : visibleRows()) lines.push_back(visibleRowText(logList[row.index], row.count));
    return lines;
}

// The lines are gathered before the "Copied" message is logged, so the message is not part of the
// copied text. Lines are joined without a trailing newline.
void Debuger::copyVisibleLines() {
    const std::vector<std::string> lines = visibleLines();
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    gui::SetClipboardText(text);
    Log("Copied " + std::to_string(lines.size()) + (lines.size() == 1 ? " line" : " lines"));
}

void Debuger::drawConsoleFilters() {
    // A width of zero means the panel has not been placed yet; later calls keep the stored
    // position. On a screen 500 wide, x would be 500 - 560 - 20 = -80, so it is held at 0.
    if (!(filterRect.width > 0)) {
        // Top right, below the console window's drag strip, so its buttons and status stay clear.
        const float x = std::max(0.0f, static_cast<float>(eng::screen::Width()) - kPanelWidth - 20);
        filterRect = eng::Rect{x, windRect.y + 38, kPanelWidth, kPanelHeight};
    }
    // Taken before the panel's buttons can change the filter, for the comparison after the window.
    const ConsoleFilter before = consoleFilter;
    filterRect = gui::FloatingWindow(
        2, filterRect,
        [this](int) {
            const float W = filterRect.width, H = filterRect.height;
            gui::Style caption;
            caption.textSize = 18;
            caption.textColor = kToggleOff;
            gui::TextAt(eng::Rect{10, 4, W - 20, 24}, "Console filters", caption);

            const gui::Style& base = *getDebugConnectButtonStyle();
            // Works on a copy of the style, so recolouring one toggle leaves the shared button
            // style unchanged.
            auto toggle = [&base](bool on, eng::Color onColor) {
                gui::Style s = base;
                s.textColor = on ? onColor : kToggleOff;
                return s;
            };
            const gui::Size size{.minWidth = 60, .minHeight = 50};
            ConsoleFilter& f = consoleFilter;
            const LevelCounts counts = countLevels();

            // The region is 236 - 44 = 192 high; three rows of at least 50 and two gaps of 6 need
            // 162 of it.
            gui::BeginRegion(eng::Rect{10, 34, W - 20, H - 44});
            gui::BeginRow();
            if (gui::Button("Log " + std::to_string(counts.log), toggle(f.showLog, colorLog), size)) f.showLog = !f.showLog;
            if (gui::Button("Warning " + std::to_string(counts.wrn), toggle(f.showWrn, colorWrn), size))
                f.showWrn = !f.showWrn;
            if (gui::Button("Error " + std::to_string(counts.err), toggle(f.showErr, colorErr), size))
                f.showErr = !f.showErr;
            gui::EndRow();
            gui::Gap(6);
            gui::BeginRow();
            gui::Style field = base;
            field.align = gui::Align::MiddleLeft;
            field.textColor = colorLog;
            f.text = gui::TextField(kTextFieldId, f.text, field, {.width = 300, .minHeight = 50}, "text in the line");
            // Comes after the text field, so the reset also discards the text the field has just
            // returned. Collapse and the level toggles go back to their defaults as well.
            if (gui::Button("Clear filters", base, size)) f = ConsoleFilter{};
            gui::EndRow();
            gui::Gap(6);
            gui::BeginRow();
            if (gui::Button("Collapse", toggle(f.collapse, kCollapseOn), size)) f.collapse = !f.collapse;
            if (gui::Button("Copy", base, size)) copyVisibleLines();
            // Unlike Copy, this ignores the filters: saveLogToDisk writes every line of logList,
            // or the exception text when there is one.
            if (gui::Button("Save", base, size)) saveLogToDisk();
            gui::EndRow();
            gui::EndRegion();

            // The strip ends at 28, above the region that starts at 34, so dragging does not
            // overlap the buttons.
            gui::DragStrip(eng::Rect{0, 0, 10000, 28});
        },
        "Console filters");
    // Other lines under the view now: show the newest, as when lines arrive.
    if (!sameFilter(before, consoleFilter)) scrollPos.y = FLT_MAX;
}

}  // namespace Base

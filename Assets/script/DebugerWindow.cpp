// GUI pass of the console component: the window, its buttons and styles, and saving its lines.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstring>
#include <memory>

#include "Assets/script/Debuger.h"
#include "Engine/core/clock.hpp"
#include "Engine/core/frame_time.hpp"
#include "Engine/core/log.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/host/services.hpp"

namespace Base {

namespace gui = eng::gui;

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
        if (!CurrentConfig().drawnWhenClosed) return;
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
        windRect = DefaultWindowRect();
    }
    windRect = gui::FloatingWindow(0, windRect, [this](int id) { debugWindow(id); }, "");
    if (showConsoleFilters) drawConsoleFilters();
}

eng::Rect Debuger::DefaultWindowRect() {
    const float w = static_cast<float>(eng::screen::Width()), h = static_cast<float>(eng::screen::Height());
    // Below the status strip's band; 99% and 94% of the screen where that stays on it.
    return eng::Rect{10, 60, std::min(w * 0.99f, w - 10), std::min(h * 0.94f, h - 60)};
}

float Debuger::scrollButtonsRight() {
    const auto width = [this](const char* caption, float minWidth) {
        return std::max(minWidth, gui::MeasureText(caption, *getDebugButtonStyle()).x + 2 * gui::kButtonPadding.x);
    };
    constexpr float kSpacing = 4;  // between two controls of a row
    return offset + 50 + kSpacing + width("Up", 60) + kSpacing + width("Down", 80);
}

Debuger::WindowLayout Debuger::layoutWindow() {
    constexpr float kSpacing = 4;  // between two controls of a group
    const float W = windRect.width, H = windRect.height, m = offset;
    const gui::Style& button = *getDebugButtonStyle();
    const float clearHeight = std::max(60.0f, gui::MeasureText("Clear", button).y + 2 * gui::kButtonPadding.y);
    const ConnectPanelExtent panel = connectPanelExtent();
    // The flow down to the view: the "Clear" row, the server panel's row between gaps of 5, and
    // the list while it is open.
    const float panelTop = m + clearHeight + kSpacing + 5;
    const float listBottom = panelTop + panel.rowHeight + panel.listHeight;
    const float viewTop = listBottom + kSpacing + 5;
    const float buttonsRight = scrollButtonsRight();
    const float rowHeight = std::max(60.0f, gui::MeasureText("Up", button).y + 2 * gui::kButtonPadding.y);

    // The label's lines end at H - 88 and grow upwards as its text needs (a long status wraps
    // at its 620 pixels); the round trips go beside it where the window is wide enough, else
    // right of "Up" and "Down". The row of those keeps its place at H - 98 unless the label
    // reaches over it; the view ends above both.
    WindowLayout at;
    // Drawn as measured: the probes' thread may change the figures meanwhile.
    at.pingText = pingStatsText();
    const std::string& text = at.pingText;
    const gui::Style& style = pingStatsLabelStyle();
    const auto measure = [&](float width) {
        return style.wrap ? gui::MeasureWrappedText(text, style, width) : gui::MeasureText(text, style);
    };
    at.pingLabel = eng::Rect{W - 638, H - 160, 620, 72};
    eng::Vec2 label = measure(620);
    float labelTop = H - 88 - label.y;
    bool labelAtBottom = true;
    if (labelTop - kSpacing - viewTop < kMinViewHeight) {
        // Too little room for the view (the list is open, or the status long): the label goes
        // right of the server panel, level with it, where it fits there.
        const float left = m + std::max(panel.rowRight, panel.listRight) + 12;
        const eng::Rect beside{left, panelTop, W - 18 - left, listBottom - panelTop};
        const eng::Vec2 there = measure(beside.width);
        if (beside.width > 0 && there.x <= beside.width && there.y <= beside.height) {
            at.pingLabel = beside;
            labelAtBottom = false;
        }
    }
    const bool labelOverButtons = labelAtBottom && W - 18 - label.x < buttonsRight + kSpacing;
    const float rowTop = labelOverButtons ? H - 88 + kSpacing : H - 98;
    float viewBottom = std::min(rowTop, H - 98) - kSpacing;
    if (labelAtBottom) viewBottom = std::min(viewBottom, labelTop - kSpacing);
    at.viewHeight = viewBottom - viewTop >= 1 ? viewBottom - viewTop : 0;
    const float belowView = at.viewHeight > 0 ? viewTop + at.viewHeight + kSpacing : viewTop;
    at.gapAboveScrollButtons = std::max(0.0f, rowTop - belowView);

    at.roundTripsBesideLabel = labelAtBottom && W - 938 >= buttonsRight + 10;
    if (at.roundTripsBesideLabel) {
        at.roundTrips = eng::Rect{W - 938, H - 160, 290, 72};
    } else {
        // Level with the row, wherever it went.
        const float row = belowView + at.gapAboveScrollButtons;
        const float left = buttonsRight + 10;
        at.roundTrips = eng::Rect{left, row + rowHeight - 50, std::max(0.0f, W - 18 - left), 50};
    }
    return at;
}

void Debuger::debugWindow(int id) {
    (void)id;
    const bool logView = !exceptionStr || exceptionStr->empty();
    const float W = windRect.width, H = windRect.height, m = offset;
    windowLayout = layoutWindow();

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

    // Without room for the view (the list open in a low window) it is left out, and its
    // position kept for when it returns.
    if (windowLayout.viewHeight > 0) {
        gui::BeginScroll(scrollPos, {.width = W - 2 * m, .height = windowLayout.viewHeight});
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
    }

    if (windowLayout.gapAboveScrollButtons > 0) gui::Gap(windowLayout.gapAboveScrollButtons);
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

void Debuger::saveLogToDisk() {
    const eng::clock::CivilTime now = eng::clock::LocalNow();
    std::string text;
    if (!exceptionStr || exceptionStr->empty()) {
        text = fmt::format("{}\n{}-{:02}-{:02} {:02}:{:02}:{:02}\n\n", eng::host::Get().BundleIdentifier(), now.year, now.month,
                           now.day, now.hour, now.minute, now.second);
        for (const auto& info : logList) {
            const char* label = colorsEqual(info.color, colorErr)   ? "error:"
                                : colorsEqual(info.color, colorWrn) ? "warning:"
                                                                    : "log:";
            text += label;
            text += ">";
            text += info.msg;
            text += "\n";
        }
    } else {
        text = *exceptionStr;
    }
    const std::string path = eng::host::Get().PersistentDataPath() + "/log" + std::to_string(eng::clock::TicksOf(now)) + ".txt";
    // Replaces any file of that name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::string error;
    if (fd < 0) {
        error = std::strerror(errno);
    } else {
        const char* data = text.data();
        std::size_t left = text.size();
        while (left > 0 && error.empty()) {
            const ssize_t n = ::write(fd, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = std::strerror(errno);
                break;
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
    }
    if (!error.empty()) {
        Err("Log save failed>" + path + ": " + error);
        return;
    }
    Log("Log saved to>" + path);
}

}  // namespace Base

/*
 * Forwards immediate-mode GUI calls to the surface of the running pass and keeps the bookkeeping
 * that makes those calls balance. BeginPass installs the surface and takes over the queued presses
 * and typings. Widgets then consume these as they are drawn, and group calls push and pop a stack
 * of open groups. EndPass closes what is still open, publishes the presses and typings that found
 * no target, and clears the state. Outside a pass the drawing calls do nothing, and calls with a
 * result hand back their input, false or a headless estimate. The state sits in function-local
 * statics without locks, so calls from several threads must not overlap.
 */
#include "Engine/gui/gui.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>
#include <vector>

#include "Engine/core/frame_loop.hpp"
#include "Engine/core/log.hpp"
#include "Engine/gui/headless.hpp"
#include "Engine/gui/surface.hpp"

namespace eng::gui {

namespace {

enum class Open { Window, Region, Row, Column, Scroll };

// The occurrence counts from 0 among buttons of the same caption within one pass. It becomes -1
// once the press is spent, a value no button's count can reach.
struct Press {
    std::string caption;
    int occurrence = 0;
    bool landed = false;
};

// Spent means a field has consumed the typing; landed means that field was enabled as well. A
// typing spent on a disabled field is therefore not tried again and still counts as a miss.
struct Typing {
    std::string fieldId;
    std::string text;
    bool spent = false;
    bool landed = false;
};

// Replaced as a whole at both ends of a pass, so the enabled flag, the report flags and the counts
// never carry over into the next one.
struct PassState {
    Surface* surface = nullptr;
    bool enabled = true;
    std::vector<Open> open;  // groups open in this pass, innermost last
    bool clipReported = false;
    bool layoutReported = false;
    std::vector<Press> presses;                        // presses for this pass
    std::vector<std::pair<std::string, int>> buttons;  // buttons so far by caption
    std::vector<Typing> typings;                       // typings for this pass
};

// Presses made since the last pass began, and the misses of the last finished pass.
std::vector<Press>& pendingPresses() {
    static std::vector<Press> presses;
    return presses;
}
std::vector<Typing>& pendingTypings() {
    static std::vector<Typing> typings;
    return typings;
}
std::vector<std::string>& unmatchedPresses() {
    static std::vector<std::string> misses;
    return misses;
}

PassState& pass() {
    static PassState state;
    return state;
}

// The position given to the latest BeginScroll, which a failed EndScroll hands back unchanged.
Vec2& lastScrollGiven() {
    static Vec2 position;
    return position;
}

Theme defaultTheme() {
    Theme t;
    t.button.align = Align::Center;
    t.button.textColor = Color{0.95f, 0.95f, 0.95f, 1};
    t.label.wrap = true;
    t.label.textColor = Color{0.95f, 0.95f, 0.95f, 1};
    t.box.align = Align::TopCenter;
    t.box.textColor = Color{0.95f, 0.95f, 0.95f, 1};
    t.vScrollbar.exactWidth = 15;
    t.vScrollbar.fillHeight = true;
    t.vScrollThumb.exactWidth = 15;
    return t;
}

Theme& themeStorage() {
    static Theme theme = defaultTheme();
    return theme;
}

// The flag belongs to the pass state, so a repeated mistake is logged once per pass rather than
// once per call.
void report(const char* text, bool& reported) {
    if (reported) return;
    reported = true;
    enginelog::Write(LogType::Error, text);
}

// Needs a non-empty stack whose top is not a window.
void closeOne(PassState& p) {
    const Open kind = p.open.back();
    p.open.pop_back();
    switch (kind) {
        case Open::Region: p.surface->EndRegion(); break;
        case Open::Row: p.surface->EndRow(); break;
        case Open::Column: p.surface->EndColumn(); break;
        case Open::Scroll: p.surface->EndScroll(); break;
        case Open::Window: assert(false && "windows are closed by FloatingWindow"); break;
    }
}

// Closes the groups above the innermost window (or all of them), reporting each kind once.
void closeLeftOpen(PassState& p) {
    // Stopping at a window keeps a window's content from closing groups opened outside it. In
    // EndPass no window is left on the stack, so the loop empties it.
    while (!p.open.empty() && p.open.back() != Open::Window) {
        if (p.open.back() == Open::Scroll) report(kClipStackReport, p.clipReported);
        else report(kLayoutStateReport, p.layoutReported);
        closeOne(p);
    }
}

// True when the innermost open group is `kind`; otherwise the end call is a mistake.
bool endMatches(PassState& p, Open kind) {
    // An end call outside a pass is ignored without a report, just as the matching begin call was.
    if (!p.surface) return false;
    if (!p.open.empty() && p.open.back() == kind) {
        p.open.pop_back();
        return true;
    }
    // The stack stays untouched on a mismatch. With a row and then a column open, EndRow reports
    // and closes neither; both wait for a matching end or for closeLeftOpen.
    report(kLayoutStateReport, p.layoutReported);
    return false;
}

}  // namespace

Theme& SharedTheme() { return themeStorage(); }
void ResetSharedTheme() { themeStorage() = defaultTheme(); }

void BeginPass(Surface& surface) {
    PassState& p = pass();
    assert(!p.surface && "BeginPass without EndPass: is a frame backend running a pass inside another?");
    // The reset must come before the swaps: they exchange the pending lists with empty ones, so
    // whatever is queued during this pass waits for the next.
    p = PassState{};
    p.surface = &surface;
    p.presses.swap(pendingPresses());
    p.typings.swap(pendingTypings());
    surface.BeginPass();
}

void EndPass() {
    PassState& p = pass();
    if (!p.surface) return;
    // Must run while the surface is still set, because closing a group calls it.
    closeLeftOpen(p);
    auto& misses = unmatchedPresses();
    misses.clear();
    for (const Press& press : p.presses)
        if (!press.landed) misses.push_back(press.caption);
    for (const Typing& typing : p.typings)
        if (!typing.landed) misses.push_back(typing.fieldId);
    // Copied out because the reset clears it. InPass() is already false while the surface finishes
    // its own pass.
    Surface* s = p.surface;
    p = PassState{};
    s->EndPass();
}

Surface* CurrentSurface() { return pass().surface; }

namespace {
// Kept apart from the pass state so that the scale survives from pass to pass.
float& uiScaleStorage() {
    static float scale = 1;
    return scale;
}
}  // namespace
float CurrentUiScale() { return uiScaleStorage(); }
void SetCurrentUiScale(float scale) { uiScaleStorage() = scale; }
bool InPass() { return pass().surface != nullptr; }

Rect FloatingWindow(int id, Rect rect, const std::function<void(int)>& content, std::string_view title) {
    PassState& p = pass();
    if (!p.surface) return rect;
    p.open.push_back(Open::Window);
    // The stack size with this window on it; content has to return the stack to this size.
    const size_t depth = p.open.size();
    Rect result = rect;
    try {
        result = p.surface->Window(id, rect, title, [&] {
            // A window's content balances by itself; close what it left open before the window
            // ends, also when the content fails half-way.
            try {
                if (content) content(id);
            } catch (...) {
                closeLeftOpen(p);
                throw;
            }
            closeLeftOpen(p);
        });
    } catch (...) {
        // Drops this window and anything above it without calling the surface's end functions, so
        // the outer groups still match if a caller catches the exception.
        p.open.resize(depth - 1);
        throw;
    }
    assert(p.open.size() == depth && p.open.back() == Open::Window);
    p.open.pop_back();
    return result;
}

void DragStrip(Rect strip) {
    PassState& p = pass();
    if (!p.surface) return;
    bool inWindow = false;
    // Searches the whole stack, not just its top, so a strip inside a row of a window counts.
    for (Open o : p.open) inWindow |= o == Open::Window;
    if (!inWindow) return;  // a drag strip outside a window has nothing to move
    p.surface->DragStrip(strip);
}

void BeginRegion(Rect area) {
    PassState& p = pass();
    if (!p.surface) return;
    p.open.push_back(Open::Region);
    p.surface->BeginRegion(area);
}
void EndRegion() {
    if (endMatches(pass(), Open::Region)) pass().surface->EndRegion();
}

void BeginRow(const Style* box) {
    PassState& p = pass();
    if (!p.surface) return;
    p.open.push_back(Open::Row);
    p.surface->BeginRow(box);
}
void EndRow() {
    if (endMatches(pass(), Open::Row)) pass().surface->EndRow();
}

void BeginColumn(const Style* box) {
    PassState& p = pass();
    if (!p.surface) return;
    p.open.push_back(Open::Column);
    p.surface->BeginColumn(box);
}
void EndColumn() {
    if (endMatches(pass(), Open::Column)) pass().surface->EndColumn();
}

void Gap(float pixels) {
    if (Surface* s = pass().surface) s->Gap(pixels);
}

bool Button(std::string_view caption, const Style& style, const Size& size) {
    PassState& p = pass();
    if (!p.surface) return false;
    bool byCode = false;
    // The list of presses is fixed when the pass begins, so skipping the count when it is empty
    // cannot upset a later match.
    if (!p.presses.empty()) {
        int occurrence = 0;
        auto seen = std::find_if(p.buttons.begin(), p.buttons.end(), [&](const auto& b) { return b.first == caption; });
        // For three buttons with the same caption the occurrence is 0, 1 and 2, while the stored
        // count goes 1, 2, 3.
        if (seen == p.buttons.end()) p.buttons.emplace_back(std::string(caption), 1);
        else occurrence = seen->second++;
        for (Press& press : p.presses) {
            if (press.occurrence == occurrence && press.caption == caption) {
                // Spent on the button it names; it lands only when that button is enabled.
                press.occurrence = -1;
                press.landed = p.enabled;
                byCode = p.enabled;
                // One button takes one press. A second press queued for the same caption and
                // occurrence stays unlanded and is listed as a miss.
                break;
            }
        }
    }
    // The surface is called for a disabled button too, so that it is still drawn; its result is
    // then discarded.
    return p.surface->Button(caption, style, size, p.enabled, byCode) && p.enabled;
}

void PressNextPass(std::string caption, int occurrence) {
    // Negative occurrences are raised to 0, since -1 marks a spent press.
    pendingPresses().push_back(Press{std::move(caption), std::max(0, occurrence)});
    eng::frame::Request();  // it acts in the next pass
}

const std::vector<std::string>& UnmatchedPresses() { return unmatchedPresses(); }

void Text(std::string_view text, const Style& style) {
    PassState& p = pass();
    if (p.surface) p.surface->Text(text, style, p.enabled);
}

Vec2 MeasureText(std::string_view text, const Style& style) {
    PassState& p = pass();
    if (p.surface) return p.surface->MeasureText(text, style);
    const float size = style.EffectiveTextSize();
    return Vec2{HeadlessBackend::TextWidth(text, size), HeadlessBackend::TextHeight(text, size, 0)};
}

Vec2 MeasureWrappedText(std::string_view text, const Style& style, float width) {
    PassState& p = pass();
    if (p.surface) return p.surface->MeasureWrappedText(text, style, width);
    const float size = style.EffectiveTextSize();
    const float w = HeadlessBackend::TextWidth(text, size);
    // A text 300 wide measured for a width of 200 gives 200; with a width of zero or less it gives
    // the full 300.
    return Vec2{width > 0 ? std::min(w, width) : w, HeadlessBackend::TextHeight(text, size, std::max(0.0f, width))};
}

void TextAt(Rect rect, std::string_view text, const Style& style) {
    PassState& p = pass();
    if (p.surface) p.surface->TextAt(rect, text, style, p.enabled);
}

std::string TextField(std::string_view id, std::string_view text, const Style& style, const Size& size,
                      std::string_view hint) {
    PassState& p = pass();
    if (!p.surface) return std::string(text);
    const std::string* typed = nullptr;
    for (Typing& typing : p.typings) {
        // Two typings queued for one field go to two successive calls with that id, in the order
        // they were queued.
        if (!typing.spent && typing.fieldId == id) {
            typing.spent = true;
            typing.landed = p.enabled;
            if (p.enabled) typed = &typing.text;
            break;
        }
    }
    std::string result = p.surface->TextField(id, text, style, size, hint, p.enabled, typed);
    // A disabled field hands back the caller's text, whatever the surface returned.
    if (!p.enabled) return std::string(text);
    return result;
}

// Replaces unusable limits and keeps usable ones. The y limits are judged as a pair: if either is
// not finite, or they are out of order, both are computed from the points.
GraphAxes FitGraphAxes(std::span<const GraphSeries> series, GraphAxes axes) {
    if (!std::isfinite(axes.xMin)) axes.xMin = 0;
    if (!std::isfinite(axes.xMax) || !(axes.xMax > axes.xMin)) axes.xMax = axes.xMin + 1;
    if (std::isfinite(axes.yMin) && std::isfinite(axes.yMax) && axes.yMax > axes.yMin) return axes;
    // Starting both at 0 keeps zero inside the fitted range, even when all values lie on one side
    // of it.
    float low = 0, high = 0;
    for (const GraphSeries& s : series)
        for (const Vec2& p : s.points) {
            if (!std::isfinite(p.y)) continue;
            low = std::min(low, p.y);
            high = std::max(high, p.y);
        }
    // The smallest 1, 2 or 5 x 10^k at or above the highest value.
    float top = 1;
    // For a highest value of 37 the decade is 10, and the steps try 10, 20 and 50, stopping at 50.
    // For 70 only the last step, 100, is enough. With nothing above zero, top stays 1.
    if (high > 0) {
        const double decade = std::pow(10.0, std::floor(std::log10(static_cast<double>(high))));
        top = static_cast<float>(decade);
        for (double step : {1.0, 2.0, 5.0, 10.0}) {
            top = static_cast<float>(step * decade);
            if (top >= high) break;
        }
    }
    axes.yMin = low;
    axes.yMax = top > low ? top : low + 1;
    return axes;
}

void Graph(const Size& size, std::span<const GraphSeries> series, const GraphAxes& axes, const Style& style) {
    PassState& p = pass();
    if (p.surface) p.surface->Graph(size, series, FitGraphAxes(series, axes), style, p.enabled);
}

void TypeNextPass(std::string fieldId, std::string text) {
    pendingTypings().push_back(Typing{std::move(fieldId), std::move(text)});
}

namespace {
struct ClipboardHooks {
    std::function<void(std::string_view)> set;
    std::function<std::string()> get;
    std::string memory;  // used while no hooks are installed
};
ClipboardHooks& clipboard() {
    static ClipboardHooks hooks;
    return hooks;
}
}  // namespace

// Empty functions bring back the in-memory text. Each hook is tested on its own, so set and get
// should be installed together to see the same text.
void InstallClipboard(std::function<void(std::string_view)> set, std::function<std::string()> get) {
    ClipboardHooks& c = clipboard();
    c.set = std::move(set);
    c.get = std::move(get);
}

void SetClipboardText(std::string_view text) {
    ClipboardHooks& c = clipboard();
    if (c.set) c.set(text);
    else c.memory.assign(text.data(), text.size());
}

std::string ClipboardText() {
    ClipboardHooks& c = clipboard();
    return c.get ? c.get() : c.memory;
}

void BeginScroll(Vec2 position, const Size& size) {
    // Stored before the surface check, so that a begin and end pair outside a pass returns the
    // caller's position.
    lastScrollGiven() = position;
    PassState& p = pass();
    if (!p.surface) return;
    p.open.push_back(Open::Scroll);
    p.surface->BeginScroll(position, size);
}

Vec2 EndScroll() {
    PassState& p = pass();
    if (!p.surface) return lastScrollGiven();
    if (!p.open.empty() && p.open.back() == Open::Scroll) {
        p.open.pop_back();
        return p.surface->EndScroll();
    }
    // Any scroll group further down the stack stays open here and is closed by closeLeftOpen,
    // which drops its resulting position.
    report(kLayoutStateReport, p.layoutReported);
    return lastScrollGiven();
}

// Holds until changed or until the pass ends; a value set between passes is lost when BeginPass
// resets the state to enabled.
void SetEnabled(bool enabled) { pass().enabled = enabled; }
bool IsEnabled() { return pass().enabled; }

}  // namespace eng::gui

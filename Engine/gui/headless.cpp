/*
 * Lays out GUI calls without a window and keeps them as a list of records with screen rectangles,
 * sized from fixed character metrics. BeginPass clears current_ and puts the screen at the bottom
 * of groups_. A control in the flow asks the top group for the width left, adds a record and takes
 * its place through place(), which moves that group's cursor. Rows and columns get their size when
 * they end and then, like scroll views, take their place in the parent. EndPass swaps the finished
 * list into last_, which Find and Present read. Presses and typing arrive as arguments, from code.
 */
#include "Engine/gui/headless.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "Engine/core/input.hpp"

namespace eng::gui {

namespace {
using M = HeadlessMetrics;

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): an accented e stored as C3 A9
// counts once, not twice.
size_t codePoints(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

float lineHeight(float textSize) { return M::kLineHeight * textSize; }
}  // namespace

// Without a default label, a compiler that checks switches over enums can point out a new kind
// that has no name here. A value outside the cases gets "?".
const char* WidgetName(Widget kind) noexcept {
    switch (kind) {
        case Widget::Window: return "Window";
        case Widget::EndWindow: return "EndWindow";
        case Widget::DragStrip: return "DragStrip";
        case Widget::Region: return "Region";
        case Widget::EndRegion: return "EndRegion";
        case Widget::Row: return "Row";
        case Widget::EndRow: return "EndRow";
        case Widget::Column: return "Column";
        case Widget::EndColumn: return "EndColumn";
        case Widget::Gap: return "Gap";
        case Widget::Button: return "Button";
        case Widget::Text: return "Text";
        case Widget::TextAt: return "TextAt";
        case Widget::Scroll: return "Scroll";
        case Widget::EndScroll: return "EndScroll";
        case Widget::TextField: return "TextField";
        case Widget::Graph: return "Graph";
    }
    return "?";
}

// One open group of the layout. Positions are screen GUI coordinates; a scroll view's content
// is laid out unscrolled and shifted when the view ends, once its content size is known.
struct HeadlessBackend::Group {
    Widget kind = Widget::Column;
    bool horizontal = false;
    bool inFlow = true;       // placed in its parent's flow when it ends
    Vec2 origin{};            // top left of the group's content
    float avail = 0;          // width available to the content
    float cursor = 0;         // along the group's direction
    float extent = 0;         // across it
    int count = 0;            // controls placed so far
    // An index stays good while the group is open, however many records are added after it; a
    // reference might not.
    size_t firstRecord = 0;   // index of the group's begin record
    Vec2 position{};          // scroll view: the position given
    Vec2 view{};              // scroll view: its size
};

// Defined here, below Group, because destroying groups_ needs the complete type.
HeadlessBackend::HeadlessBackend() = default;
HeadlessBackend::~HeadlessBackend() = default;

// Lines are split at "\n" and the widest one counts, so an empty text has width 0.
float HeadlessBackend::TextWidth(std::string_view text, float textSize) {
    float widest = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        widest = std::max(widest, static_cast<float>(codePoints(line)) * M::kCharWidth * textSize);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return widest;
}

float HeadlessBackend::TextHeight(std::string_view text, float textSize, float wrapWidth) {
    const float charWidth = M::kCharWidth * textSize;
    // Characters that fit on one line, where 0 stands for no wrapping. The minimum of 1 keeps a
    // width narrower than one character from being taken for "no wrapping".
    const size_t perLine =
        wrapWidth > 0 ? std::max<size_t>(1, static_cast<size_t>(std::floor(wrapWidth / charWidth))) : 0;
    size_t lines = 0;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const size_t n = codePoints(line);
        // Rounds up: 25 characters at 10 per line give (25 + 9) / 10 = 3 lines. Lines break after
        // a number of characters, not between words. An empty line still takes up one, so "a\n" is
        // two lines high.
        lines += perLine ? std::max<size_t>(1, (n + perLine - 1) / perLine) : 1;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return static_cast<float>(lines) * lineHeight(textSize);
}

// The gui:: prefix matters: inside the class the plain name would find the member BeginPass, which
// only resets the records and groups.
void HeadlessBackend::BeginGui() { gui::BeginPass(*this); }
void HeadlessBackend::EndGui() { gui::EndPass(); }

void HeadlessBackend::Present() {
    const unsigned long events = input::EventCount();
    const bool input = events != eventsSeen_;
    eventsSeen_ = events;
    const bool changed = last_ != presented_;
    // The gate is asked first, so it hears of every Present, even one without a change. presented_
    // moves on only when the gate agrees to a change; a change it turned down therefore still
    // counts as one next time.
    if (gate_.Decide(changed, input) && changed) presented_ = last_;
}

// An empty text matches every record of the kind. The pointers lead into last_, so use them before
// another pass ends and replaces its content.
std::vector<const Record*> HeadlessBackend::Find(Widget kind, std::string_view text) const {
    std::vector<const Record*> found;
    for (const Record& r : last_)
        if (r.kind == kind && (text.empty() || r.text == text)) found.push_back(&r);
    return found;
}

void HeadlessBackend::BeginPass() {
    current_.clear();
    groups_.clear();
    // The screen is the outermost group: controls outside any window or region flow from its top left.
    Group screen;
    screen.kind = Widget::Region;
    screen.inFlow = false;
    // There is no width limit on the screen, so code that turns the available width into a size
    // must check std::isfinite first, or infinite rectangles would get into the layout.
    screen.avail = std::numeric_limits<float>::infinity();
    groups_.push_back(screen);
}

void HeadlessBackend::EndPass() {
    groups_.clear();
    // Until this swap, last_ still holds the previous pass, so a lookup made during a pass sees
    // complete records rather than half of the new ones.
    std::swap(last_, current_);
    ++passes_;
}

// Fill in the returned record before adding another, which may invalidate the reference. enabled
// starts as the global flag; controls that are handed their own enabled value overwrite it.
Record& HeadlessBackend::record(Widget kind, std::string_view text) {
    Record& r = current_.emplace_back();
    r.kind = kind;
    r.text.assign(text.data(), text.size());
    r.enabled = gui::IsEnabled();
    return r;
}

HeadlessBackend::Group& HeadlessBackend::top() {
    assert(!groups_.empty());
    return groups_.back();
}

// In a vertical group each control may use the full width. In a row it is what remains after the
// cursor and the next spacing, never below 0: with 300 available and one control of 140 placed,
// 160 less the spacing.
float HeadlessBackend::availableWidth() const {
    const Group& g = groups_.back();
    if (!g.horizontal) return g.avail;
    return std::max(0.0f, g.avail - g.cursor - (g.count > 0 ? M::kSpacing : 0));
}

// Spacing goes between controls, not before the first. Two controls of heights 20 and 30 in a
// column put the second at 20 + spacing and leave the cursor at 50 + spacing, which becomes the
// column's height when it closes.
Rect HeadlessBackend::place(float width, float height) {
    Group& g = top();
    const float gap = g.count > 0 ? M::kSpacing : 0;
    Rect r;
    if (g.horizontal) {
        r = Rect{g.origin.x + g.cursor + gap, g.origin.y, width, height};
        g.cursor += gap + width;
        g.extent = std::max(g.extent, height);
    } else {
        r = Rect{g.origin.x, g.origin.y + g.cursor + gap, width, height};
        g.cursor += gap + height;
        g.extent = std::max(g.extent, width);
    }
    ++g.count;
    return r;
}

Rect HeadlessBackend::Window(int id, Rect rect, std::string_view title, const std::function<void()>& content) {
    (void)id;
    Record& r = record(Widget::Window, title);
    // Set before content() runs, since the records added there may invalidate r.
    r.rect = rect;
    Group g;
    g.kind = Widget::Window;
    g.inFlow = false;
    g.origin = Vec2{rect.x, rect.y};
    g.avail = rect.width;
    g.firstRecord = current_.size() - 1;
    groups_.push_back(g);
    // Saved so that a window opened inside another one's content gives the outer origin back when
    // it ends.
    const Vec2 savedOrigin = windowOrigin_;
    windowOrigin_ = g.origin;
    try {
        content();
    } catch (...) {
        windowOrigin_ = savedOrigin;
        groups_.pop_back();
        // The window's end record is written even if content throws, before the exception travels
        // on.
        record(Widget::EndWindow).rect = rect;
        throw;
    }
    windowOrigin_ = savedOrigin;
    assert(top().kind == Widget::Window && "the GUI front closes a window's groups before it ends");
    groups_.pop_back();
    record(Widget::EndWindow).rect = rect;
    // Drag strips are only recorded here, so the window stays where it was put.
    return rect;
}

void HeadlessBackend::DragStrip(Rect strip) {
    record(Widget::DragStrip).rect = Rect{windowOrigin_.x + strip.x, windowOrigin_.y + strip.y, strip.width, strip.height};
}

void HeadlessBackend::BeginRegion(Rect area) {
    Record& r = record(Widget::Region);
    r.rect = Rect{windowOrigin_.x + area.x, windowOrigin_.y + area.y, area.width, area.height};
    Group g;
    g.kind = Widget::Region;
    // A region has a fixed rectangle, so closing it leaves the parent's cursor alone.
    g.inFlow = false;
    g.origin = Vec2{r.rect.x, r.rect.y};
    g.avail = area.width;
    g.firstRecord = current_.size() - 1;
    groups_.push_back(g);
}

void HeadlessBackend::closeGroup(Widget endKind) {
    // Copied and popped first, because place() must work on the parent. A row with controls 100
    // and 60 wide, 24 and 40 high, becomes 160 + spacing wide and 40 high. Its begin record gets
    // its rectangle only now; a region keeps the one it was given.
    Group g = top();
    groups_.pop_back();
    const float w = g.horizontal ? g.cursor : g.extent;
    const float h = g.horizontal ? g.extent : g.cursor;
    Rect placed = g.inFlow ? place(w, h) : current_[g.firstRecord].rect;
    if (g.inFlow) current_[g.firstRecord].rect = placed;
    record(endKind).rect = placed;
}

void HeadlessBackend::EndRegion() { closeGroup(Widget::EndRegion); }

void HeadlessBackend::beginGroup(Widget kind, bool horizontal, const Style* box) {
    // Asked before the push, while the parent is still the top group.
    const float avail = availableWidth();
    Group& parent = top();
    Record& r = record(kind);
    if (box) {
        r.style = *box;
        r.boxed = true;
    }
    Group g;
    g.kind = kind;
    g.horizontal = horizontal;
    // Must match the arithmetic in place(): the children are laid out from this origin now, and
    // closeGroup places the group itself later, from the same unchanged parent cursor.
    const float gap = parent.count > 0 ? M::kSpacing : 0;
    g.origin = parent.horizontal ? Vec2{parent.origin.x + parent.cursor + gap, parent.origin.y}
                                 : Vec2{parent.origin.x, parent.origin.y + parent.cursor + gap};
    g.avail = avail;
    g.firstRecord = current_.size() - 1;
    groups_.push_back(g);
}

void HeadlessBackend::BeginRow(const Style* box) { beginGroup(Widget::Row, true, box); }

void HeadlessBackend::EndRow() { closeGroup(Widget::EndRow); }

void HeadlessBackend::BeginColumn(const Style* box) { beginGroup(Widget::Column, false, box); }

void HeadlessBackend::EndColumn() { closeGroup(Widget::EndColumn); }

void HeadlessBackend::Gap(float pixels) {
    Group& g = top();
    Record& r = record(Widget::Gap);
    r.rect = g.horizontal ? Rect{0, 0, pixels, 0} : Rect{0, 0, 0, pixels};
    // count stays as it is, so a gap adds no spacing of its own, and the usual spacing still
    // follows if a control came before it.
    g.cursor += pixels;
}

// A boxed one-line control (button, text field): its text plus padding, or the sizes asked for.
Vec2 HeadlessBackend::controlExtent(std::string_view text, const Style& style, const Size& size) const {
    const float s = style.EffectiveTextSize();
    const float avail = availableWidth();
    return ControlBox(Vec2{TextWidth(text, s) + 2 * M::kPadX, lineHeight(s) + 2 * M::kPadY}, style, size,
                      std::isfinite(avail) ? avail : 0.0f);
}

bool HeadlessBackend::Button(std::string_view caption, const Style& style, const Size& size, bool enabled,
                             bool pressedByCode) {
    // Measured before place(), which moves the cursor and so changes the available width in a row.
    const Vec2 extent = controlExtent(caption, style, size);
    const bool pressed = enabled && pressedByCode;

    Record& r = record(Widget::Button, caption);
    r.style = style;
    r.enabled = enabled;
    r.pressed = pressed;
    r.rect = place(extent.x, extent.y);
    return pressed;
}

void HeadlessBackend::Text(std::string_view text, const Style& style, bool enabled) {
    const float s = style.EffectiveTextSize();
    const float avail = availableWidth();
    const bool wrap = style.wrap && std::isfinite(avail);
    // Wrapped text takes the whole available width, even when it is short. An exact width replaces
    // this before the height is worked out, so the lines are counted at the final width.
    float w = wrap ? avail : TextWidth(text, s);
    if (style.exactWidth > 0) w = style.exactWidth;
    float h = TextHeight(text, s, wrap ? w : 0);
    if (style.exactHeight > 0) h = style.exactHeight;
    Record& r = record(Widget::Text, text);
    r.style = style;
    r.enabled = enabled;
    r.rect = place(w, h);
}

void HeadlessBackend::TextAt(Rect rect, std::string_view text, const Style& style, bool enabled) {
    Record& r = record(Widget::TextAt, text);
    r.style = style;
    r.enabled = enabled;
    // Bypasses place(), so the flow around it does not move.
    r.rect = Rect{windowOrigin_.x + rect.x, windowOrigin_.y + rect.y, rect.width, rect.height};
}

Vec2 HeadlessBackend::MeasureText(std::string_view text, const Style& style) {
    const float s = style.EffectiveTextSize();
    return Vec2{TextWidth(text, s), TextHeight(text, s, 0)};
}

Vec2 HeadlessBackend::MeasureWrappedText(std::string_view text, const Style& style, float width) {
    const float s = style.EffectiveTextSize();
    const float w = TextWidth(text, s);
    // A negative width is turned into 0, which TextHeight treats as no wrapping.
    return Vec2{width > 0 ? std::min(w, width) : w, TextHeight(text, s, std::max(0.0f, width))};
}

std::string HeadlessBackend::TextField(std::string_view id, std::string_view text, const Style& style,
                                       const Size& size, std::string_view hint, bool enabled,
                                       const std::string* typedByCode) {
    (void)hint;  // not drawn
    std::string result = enabled && typedByCode ? *typedByCode : std::string(text);
    // Measured from the result, so a typed text resizes the field in the same pass.
    const Vec2 extent = controlExtent(result, style, size);

    Record& r = record(Widget::TextField, result);
    r.field.assign(id.data(), id.size());
    r.style = style;
    r.enabled = enabled;
    r.rect = place(extent.x, extent.y);
    return result;
}

void HeadlessBackend::Graph(const Size& size, std::span<const GraphSeries> series, const GraphAxes& axes,
                            const Style& style, bool enabled) {
    const float avail = availableWidth();
    const float w = size.width > 0 ? size.width : (std::isfinite(avail) ? avail : 0);
    const float h = size.height > 0 ? size.height : kDefaultGraphHeight;
    Record& r = record(Widget::Graph);
    r.style = style;
    r.enabled = enabled;
    r.range = GraphRange{axes.xMin, axes.xMax, axes.yMin, axes.yMax};
    r.series.reserve(series.size());
    // Names, points and marks are copied, because the series only views the caller's memory and
    // the records outlive the call.
    for (const GraphSeries& s : series)
        r.series.push_back(RecordedSeries{std::string(s.name), s.color, {s.points.begin(), s.points.end()},
                                          {s.marks.begin(), s.marks.end()}});
    r.rect = place(w, h);
}

void HeadlessBackend::BeginScroll(Vec2 position, const Size& size) {
    const float avail = availableWidth();
    Group& parent = top();
    Record& r = record(Widget::Scroll);
    r.scroll = position;
    const Theme& theme = SharedTheme();
    Group g;
    g.kind = Widget::Scroll;
    g.view = Vec2{size.width > 0 ? size.width : (std::isfinite(avail) ? avail : 0), size.height};
    const float gap = parent.count > 0 ? M::kSpacing : 0;
    g.origin = parent.horizontal ? Vec2{parent.origin.x + parent.cursor + gap, parent.origin.y}
                                 : Vec2{parent.origin.x, parent.origin.y + parent.cursor + gap};
    r.rect = Rect{g.origin.x, g.origin.y, g.view.x, g.view.y};
    // Leaves room for the vertical bar, whether or not the content turns out to need scrolling.
    g.avail = std::max(0.0f, g.view.x - theme.vScrollbar.exactWidth);
    g.position = position;
    g.firstRecord = current_.size() - 1;
    groups_.push_back(g);
}

Vec2 HeadlessBackend::EndScroll() {
    Group g = top();
    groups_.pop_back();
    const Vec2 content{g.extent, g.cursor};
    auto clamp = [](float v, float max) {
        if (!(v > 0)) return 0.0f;  // negative, zero and NaN
        return std::min(v, std::max(0.0f, max));
    };
    // Content 500 high in a view of 200 allows 0 to 300: a position of 50 stays, FLT_MAX becomes
    // 300. Content smaller than the view gives 0. Sideways, the limit counts from the width
    // without the bar.
    const Vec2 pos{clamp(g.position.x, content.x - g.avail), clamp(g.position.y, content.y - g.view.y)};
    // Starts after the view's own record, so the frame stays put while its content shifts. Records
    // in a nested view were already shifted by that view and now move by this one too.
    for (size_t i = g.firstRecord + 1; i < current_.size(); ++i) {
        // Its rectangle comes from the window's origin, not from the scrolled flow.
        if (current_[i].kind == Widget::TextAt) continue;
        current_[i].rect.x -= pos.x;
        current_[i].rect.y -= pos.y;
    }
    // The parent's flow advances by the view's size, not by the content's.
    const Rect viewRect = place(g.view.x, g.view.y);
    current_[g.firstRecord].rect = viewRect;
    Record& r = record(Widget::EndScroll);
    r.rect = viewRect;
    // The end record holds the clamped position, while the begin record keeps the one that was
    // passed in.
    r.scroll = pos;
    r.content = content;
    return pos;
}

}  // namespace eng::gui

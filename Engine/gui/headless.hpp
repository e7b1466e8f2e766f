#pragma once
// The headless backend: runs the same GUI calls without drawing. It lays the controls out with
// fixed text metrics (so scroll views clamp and rectangles are known), records every pass, and
// can press a button by its caption in the next pass. Tests use it, and so does the command
// line. Main thread only.
#include <string>
#include <string_view>
#include <vector>

#include "Engine/core/frame_loop.hpp"
#include "Engine/core/types.hpp"
#include "Engine/gui/gui.hpp"
#include "Engine/gui/present_gate.hpp"
#include "Engine/gui/surface.hpp"

namespace eng::gui {

enum class Widget {
    Window, EndWindow, DragStrip,
    Region, EndRegion, Row, EndRow, Column, EndColumn, Gap,
    Button, Text, TextAt,
    Scroll, EndScroll,
    TextField,
    Graph,
};
const char* WidgetName(Widget kind) noexcept;

// Graph: one series as given.
struct RecordedSeries {
    std::string name;
    Color color;
    std::vector<Vec2> points;
    std::vector<float> marks;
    bool operator==(const RecordedSeries&) const = default;
};
// Graph: the ranges drawn (y fitted when it was asked for).
struct GraphRange {
    float xMin = 0, xMax = 0, yMin = 0, yMax = 0;
    bool operator==(const GraphRange&) const = default;
};

// One call of a pass, in call order.
struct Record {
    Widget kind = Widget::Text;
    std::string text;     // caption, text or window title; empty for the others
    Style style;          // the style used (the box style for boxed groups); empty otherwise
    bool boxed = false;   // a row or column drawn as a box
    bool enabled = true;  // the global enabled flag at the call
    bool pressed = false; // a button that returned true
    Rect rect;            // screen GUI coordinates (y down); for Gap its size
    Vec2 scroll;          // Scroll: the position given; EndScroll: the position returned
    Vec2 content;         // EndScroll: the content size
    std::string field;    // TextField: the field's id (text: its text after the pass)
    GraphRange range;                    // Graph: the axes drawn
    std::vector<RecordedSeries> series;  // Graph: its series
    bool operator==(const Record&) const = default;
};

// Layout metrics of the headless layout (pixels, for a text size s).
struct HeadlessMetrics {
    static constexpr float kCharWidth = 0.55f;   // × s per character (code point)
    static constexpr float kLineHeight = 1.17f;  // × s per line
    static constexpr float kPadX = kButtonPadding.x, kPadY = kButtonPadding.y; // button padding on each side
    static constexpr float kSpacing = 4;         // between two controls of a group
};

class HeadlessBackend : public FrameBackend, public Surface {
public:
    HeadlessBackend();
    ~HeadlessBackend() override;
    HeadlessBackend(const HeadlessBackend&) = delete;
    HeadlessBackend& operator=(const HeadlessBackend&) = delete;

    // FrameBackend
    void BeginGui() override;
    void EndGui() override;
    // Presents the pass when its records differ from the last presented pass's, or when input
    // reached the frame or the one before (see PresentGate). Nothing is drawn either way.
    void Present() override;

    // Whether the last frame was presented, and how many frames were and were not.
    bool LastPassPresented() const noexcept { return gate_.LastDrawn(); }
    long PresentedCount() const noexcept { return gate_.Presented(); }
    long SkippedCount() const noexcept { return gate_.Skipped(); }

    // gui::PressNextPass, gui::TypeNextPass and gui::UnmatchedPresses, for the test at hand.
    void PressNextPass(std::string caption, int occurrence = 0) { gui::PressNextPass(std::move(caption), occurrence); }
    void TypeNextPass(std::string fieldId, std::string text) { gui::TypeNextPass(std::move(fieldId), std::move(text)); }
    const std::vector<std::string>& UnmatchedPresses() const { return gui::UnmatchedPresses(); }

    // The records of the last finished pass, and how many passes have finished.
    const std::vector<Record>& LastPass() const noexcept { return last_; }
    long PassCount() const noexcept { return passes_; }
    // Records of the last pass of this kind (and with this text, when given).
    std::vector<const Record*> Find(Widget kind, std::string_view text = {}) const;

    // Surface
    void BeginPass() override;
    void EndPass() override;
    Rect Window(int id, Rect rect, std::string_view title, const std::function<void()>& content) override;
    void DragStrip(Rect strip) override;
    void BeginRegion(Rect area) override;
    void EndRegion() override;
    void BeginRow(const Style* box) override;
    void EndRow() override;
    void BeginColumn(const Style* box) override;
    void EndColumn() override;
    void Gap(float pixels) override;
    bool Button(std::string_view caption, const Style& style, const Size& size, bool enabled,
                bool pressedByCode) override;
    void Text(std::string_view text, const Style& style, bool enabled) override;
    void TextAt(Rect rect, std::string_view text, const Style& style, bool enabled) override;
    Vec2 MeasureText(std::string_view text, const Style& style) override;
    Vec2 MeasureWrappedText(std::string_view text, const Style& style, float width) override;
    std::string TextField(std::string_view id, std::string_view text, const Style& style, const Size& size,
                          std::string_view hint, bool enabled, const std::string* typedByCode) override;
    void Graph(const Size& size, std::span<const GraphSeries> series, const GraphAxes& axes, const Style& style,
               bool enabled) override;
    void BeginScroll(Vec2 position, const Size& size) override;
    Vec2 EndScroll() override;

    // Text metrics of the layout, exposed for tests.
    static float TextWidth(std::string_view text, float textSize);
    static float TextHeight(std::string_view text, float textSize, float wrapWidth);

private:
    struct Group;
    Group& top();
    Rect place(float width, float height);  // next rectangle of the current group
    void beginGroup(Widget kind, bool horizontal, const Style* box);
    void closeGroup(Widget endKind);
    float availableWidth() const;
    Vec2 controlExtent(std::string_view text, const Style& style, const Size& size) const;
    Record& record(Widget kind, std::string_view text = {});

    std::vector<Group> groups_;
    std::vector<Record> current_, last_;
    std::vector<Record> presented_;  // the records of the last presented pass
    PresentGate gate_;
    unsigned long eventsSeen_ = 0;
    Vec2 windowOrigin_{};
    long passes_ = 0;
};

}  // namespace eng::gui

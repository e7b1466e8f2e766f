#pragma once
// The immediate-mode GUI: components draw their controls from OnGUI(), every pass, and learn
// from the return values what the user did. Calls go to the current surface (the real window or
// the headless recorder), which the frame backend installs for the length of a pass; outside a
// pass every call does nothing (a button is not pressed, a window keeps its rectangle).
//
// Coordinates are GUI pixels with the origin at the top left of the screen, y down (the input
// layer's screen coordinates have y up; backends convert). Rectangles given to a window are in
// screen coordinates; rectangles given inside a window (region, text at, drag strip) are in that
// window's coordinates.
//
// Begin/End calls must balance within a pass, and within a window's content. A pass that leaves
// a scroll view open writes kClipStackReport to the engine log; a layout group left open, or an
// end without its begin, writes kLayoutStateReport (each at most once per pass). The GUI closes
// what was left open, so a mistake costs one report, not a broken frame.
//
// Main thread only.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Engine/core/types.hpp"
#include "Engine/gui/gui_reports.hpp"

namespace eng::gui {

// Where a control places its text inside its rectangle.
enum class Align { TopLeft, TopCenter, TopRight, MiddleLeft, Center, MiddleRight, BottomLeft, BottomCenter, BottomRight };

// Text size of a style whose textSize is 0.
inline constexpr float kDefaultTextSize = 16;

// How a control looks and sizes itself. A plain value: copy it, change the copy.
// A default-constructed style is empty: default text size, white text, top-left, no wrap,
// sized by its content.
class Style {
public:
    float textSize = 0;               // pixels; 0: kDefaultTextSize
    Color textColor{1, 1, 1, 1};      // text colour in the normal (not hovered, not pressed) state
    Align align = Align::TopLeft;
    bool wrap = false;                // word wrap at the available width
    float exactWidth = 0;             // pixels; 0: no fixed width
    float exactHeight = 0;            // pixels; 0: no fixed height
    bool fillWidth = false;           // take the whole available width
    bool fillHeight = false;          // take the whole available height
    Color background{0, 0, 0, 0};     // a button's fill; alpha 0: the backend's own

    float EffectiveTextSize() const noexcept { return textSize > 0 ? textSize : kDefaultTextSize; }
    bool operator==(const Style&) const = default;
};

// The shared look that controls fall back to. Change it in place; it persists across passes.
struct Theme {
    Style button;        // buttons
    Style label;         // text
    Style box;           // boxed groups
    Style vScrollbar;    // vertical scroll bar of scroll views (exactWidth: the bar's width)
    Style vScrollThumb;  // the thumb inside it
};
Theme& SharedTheme();
// Back to the default look (tests, and a surface that starts over).
void ResetSharedTheme();

// Size options of one control. Zero means "not set". An exact width or height wins over the
// minimum and over the style's own exact size; the minimum only ever grows the control
// (the control is never smaller than its caption plus padding).
// Designated initialisers follow the member order: {.width = 140, .minHeight = 56}.
struct Size {
    float width = 0;    // exact width
    float minWidth = 0;
    float height = 0;   // exact height
    float minHeight = 0;
};

// ---- windows ----
// A movable window at rect (screen coordinates). content(id) draws its inside, laid out from
// the window's top left. Returns the window's rectangle after this pass: rect moved by any drag
// of its drag strip (see DragStrip). Store it and pass it back next pass. A window drawn later in
// a pass lies above the ones drawn before it.
Rect FloatingWindow(int id, Rect rect, const std::function<void(int)>& content, std::string_view title);
// Inside a window's content: dragging inside strip (window coordinates) moves the window.
// Call it last, so that the controls under the strip get the pointer first.
void DragStrip(Rect strip);

// ---- layout ----
// A fixed area (window coordinates) in which the controls up to EndRegion are laid out top to
// bottom.
void BeginRegion(Rect area);
void EndRegion();
// Controls side by side, left to right. With a box style, the row is drawn as a box.
void BeginRow(const Style* box = nullptr);
void EndRow();
// Controls top to bottom. With a box style, the column is drawn as a box.
void BeginColumn(const Style* box = nullptr);
void EndColumn();
// Empty space along the current group's direction, in pixels.
void Gap(float pixels);

// ---- controls ----
// True in the pass in which the user pressed it (released over it); never while the GUI is
// disabled (SetEnabled).
bool Button(std::string_view caption, const Style& style, const Size& size = {});
// Text in the flow of the current group.
void Text(std::string_view text, const Style& style);
// Text in a rectangle of the current window, outside the flow; aligned by style.align. With
// style.wrap, lines wider than the rectangle wrap at its width, and a block taller than the
// rectangle grows out of it on the side away from its alignment (a bottom-aligned block upwards),
// so wrapped text is shown whole.
void TextAt(Rect rect, std::string_view text, const Style& style);
// The size text takes in style's text size as the current backend draws it: its widest line
// ("\n" breaks lines) by its number of lines, without wrapping. Outside a pass, the headless
// backend's metrics. A button's caption takes this plus its padding (kButtonPadding on each side).
Vec2 MeasureText(std::string_view text, const Style& style);
// The size of text as TextAt draws it with a wrapping style in a rectangle `width` pixels wide
// (at most 0: no wrapping): its widest drawn line (without its trailing blanks) by its number of
// drawn lines. Outside a pass, the headless backend's metrics.
Vec2 MeasureWrappedText(std::string_view text, const Style& style, float width);
inline constexpr Vec2 kButtonPadding{8, 4};
// A one-line text field showing text, in the flow of the current group. Returns the text after
// this pass: the user's edit, or text unchanged (always text while the GUI is disabled). id
// names the field: unique among the fields of its window, the same in every pass. Sized like a
// button whose caption is the text. hint: shown greyed in the empty field (window backend).
std::string TextField(std::string_view id, std::string_view text, const Style& style, const Size& size = {},
                      std::string_view hint = {});

// ---- graphs ----
// One line of a graph: points (x ascending) joined in order, and marks: the x positions of
// samples without a value (a lost probe), drawn as ticks along the plot's top edge.
struct GraphSeries {
    std::string_view name;  // the legend's entry; empty: none
    Color color{1, 1, 1, 1};
    std::span<const Vec2> points;
    std::span<const float> marks;
};
// The ranges of the two axes and the units written after their labels ("s", "ms"). A y range
// whose yMax is not above yMin is fitted to the points (FitGraphAxes).
struct GraphAxes {
    float xMin = 0, xMax = 1;
    float yMin = 0, yMax = 0;
    std::string_view xUnit, yUnit;
};
inline constexpr float kDefaultGraphHeight = 120;
// A graph in the flow of the current group, size.width x size.height (0 width: the available
// width; 0 height: kDefaultGraphHeight). What lies outside the axes is clipped. style: size and
// colour of the labels.
void Graph(const Size& size, std::span<const GraphSeries> series, const GraphAxes& axes, const Style& style);
// The axes a graph draws: the given ones when their y range is set; otherwise y from
// min(0, lowest y) to the smallest 1, 2 or 5 x 10^k at or above the highest y (1 without
// points). An empty x range becomes xMin .. xMin + 1. Non-finite values are ignored.
GraphAxes FitGraphAxes(std::span<const GraphSeries> series, GraphAxes axes);

// ---- scroll views ----
// A view of size.width x size.height (exact; 0 takes the available width/height) showing its
// content from position (pixels scrolled right and down). The content goes between the two
// calls. EndScroll returns the position after this pass: the one given, or moved by the user,
// clamped to 0 .. content size - view size; so a position of FLT_MAX shows the end.
void BeginScroll(Vec2 position, const Size& size);
Vec2 EndScroll();

// ---- state ----
// The global enabled flag: while false, controls are drawn dimmed and do not react.
// It is true at the start of every pass.
void SetEnabled(bool enabled);
bool IsEnabled();

// True between the start and the end of a pass (inside OnGUI).
bool InPass();

// Window pixels per GUI pixel of the running backend (1 unless a window is scaled). Components
// that placed themselves by the screen's size once may place themselves again when it changes.
float CurrentUiScale();
void SetCurrentUiScale(float scale);  // by the backend

// ---- pressing by code (tests, the command line) ----
// Makes the occurrence-th (0: first) button with this caption in the next pass return true, as
// if the user had pressed it, on any backend. A disabled button does not react; the press is
// spent either way. Presses may wait for the same pass; one made during a pass waits for the next.
void PressNextPass(std::string caption, int occurrence = 0);
// Makes the field with this id return text in the next pass, as if the user had replaced its
// content by typing, on any backend. Like a press: spent either way, no effect on a disabled
// field, and one made during a pass waits for the next.
void TypeNextPass(std::string fieldId, std::string text);
// The presses of the last finished pass that found no enabled button with their caption, and
// its typings that found no enabled field with their id (the id).
const std::vector<std::string>& UnmatchedPresses();

// ---- clipboard ----
// The system clipboard while the window backend has its window open; otherwise one in memory
// (headless runs, tests). Usable outside a pass.
void SetClipboardText(std::string_view text);
std::string ClipboardText();

}  // namespace eng::gui

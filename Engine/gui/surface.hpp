#pragma once
// What a GUI backend implements. The functions of gui.hpp check the begin/end balance and keep
// the enabled flag and the shared theme; they forward only well-formed calls here, so a surface
// may rely on balanced calls (every begin gets its end, in order, within the pass and within a
// window's content). Main thread only.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "Engine/core/types.hpp"
#include "Engine/gui/gui.hpp"

namespace eng::gui {

// The box of a one-line control (a button, a text field) whose content (text and padding)
// measures `content`: an exact width or height asked for wins, then the style's; otherwise the
// content's, grown to the minimum and, for a style that fills the width, to `available`.
inline Vec2 ControlBox(Vec2 content, const Style& style, const Size& size, float available) {
    float w = content.x, h = content.y;
    if (size.width > 0) w = size.width;
    else if (style.exactWidth > 0) w = style.exactWidth;
    else w = std::max({w, size.minWidth, style.fillWidth ? available : 0.0f});
    if (size.height > 0) h = size.height;
    else if (style.exactHeight > 0) h = style.exactHeight;
    else h = std::max(h, size.minHeight);
    return Vec2{w, h};
}

class Surface {
public:
    virtual ~Surface() = default;

    virtual void BeginPass() {}
    virtual void EndPass() {}

    // Draws the window, calls content() once inside it, and returns the rectangle after the pass.
    virtual Rect Window(int id, Rect rect, std::string_view title, const std::function<void()>& content) = 0;
    virtual void DragStrip(Rect strip) = 0;

    virtual void BeginRegion(Rect area) = 0;
    virtual void EndRegion() = 0;
    virtual void BeginRow(const Style* box) = 0;
    virtual void EndRow() = 0;
    virtual void BeginColumn(const Style* box) = 0;
    virtual void EndColumn() = 0;
    virtual void Gap(float pixels) = 0;

    // enabled: the global flag at the time of the call; a disabled button must return false.
    // pressedByCode: a press made with PressNextPass lands on this (enabled) button.
    virtual bool Button(std::string_view caption, const Style& style, const Size& size, bool enabled,
                        bool pressedByCode) = 0;
    virtual void Text(std::string_view text, const Style& style, bool enabled) = 0;
    virtual void TextAt(Rect rect, std::string_view text, const Style& style, bool enabled) = 0;
    virtual Vec2 MeasureText(std::string_view text, const Style& style) = 0;
    virtual Vec2 MeasureWrappedText(std::string_view text, const Style& style, float width) = 0;
    // Returns the field's text after the pass. A disabled field returns text. typedByCode: the
    // text given with TypeNextPass for this (enabled) field, or null; it wins over the user's edit.
    virtual std::string TextField(std::string_view id, std::string_view text, const Style& style, const Size& size,
                                  std::string_view hint, bool enabled, const std::string* typedByCode) = 0;

    // axes: already fitted (FitGraphAxes), so both ranges are non-empty.
    virtual void Graph(const Size& size, std::span<const GraphSeries> series, const GraphAxes& axes,
                       const Style& style, bool enabled) = 0;

    // The shared theme's scroll bar styles apply.
    virtual void BeginScroll(Vec2 position, const Size& size) = 0;
    virtual Vec2 EndScroll() = 0;
};

// Runs one pass on surface: the frame backend calls BeginPass before the components' OnGUI()
// and EndPass after. EndPass closes what the pass left open and writes the reports.
void BeginPass(Surface& surface);
void EndPass();
// The surface of the running pass, or null.
Surface* CurrentSurface();

// Where SetClipboardText and ClipboardText go. Empty functions restore the in-memory clipboard.
void InstallClipboard(std::function<void(std::string_view)> set, std::function<std::string()> get);

}  // namespace eng::gui

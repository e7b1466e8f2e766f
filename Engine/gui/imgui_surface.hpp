#pragma once
// The GUI surface drawn with Dear ImGui (1.86) into the current ImGui context: the one of our own
// window, or a game's, inside that game's ImGui::NewFrame() and ImGui::Render(). It never creates
// a context, never starts or ends an ImGui frame and never touches the window system or the
// renderer. The console's controls go into ImGui windows of their own ("###gc-window-N", and
// "###gc-bare" for controls drawn outside any window), in front of the game's, in the console's
// look (spacing, padding, dark colours) and at its text sizes whatever the game's style and
// io.FontGlobalScale; the game's style and fonts are left as they were. Main thread only (the
// thread of the ImGui frame).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Engine/gui/surface.hpp"

struct ImFont;
struct ImFontAtlas;

namespace eng::gui {

// The console's text sizes (pixels) and typeface; a style's size is drawn with the nearest size.
inline const std::vector<float> kConsoleTextSizes{kDefaultTextSize, 18, 30, 34, 38};
inline constexpr const char* kConsoleFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Fonts of an atlas by the text size (GUI pixels) they draw, ascending. The fonts belong to the
// atlas: a surface checks at each pass that they are still in the current context's atlas and
// built, and uses the context's default font otherwise.
struct ConsoleFonts {
    std::vector<std::pair<float, ImFont*>> bySize;
};

// Adds the console's fonts to a game's atlas, before the game's renderer builds the font
// texture (a renderer that has built it must build it again: the atlas's texture data is
// cleared by the addition). `scale`: display pixels per GUI pixel (the game's
// io.DisplayFramebufferScale on a high-density display; 1 otherwise); each size is rasterised at
// size x scale and drawn at its size. An atlas without fonts first gets ImGui's default font, so
// the game's default stays what it would have been. Where the typeface is missing, ImGui's own
// font at each size stands in. `sizes`: the text sizes, pixels. Main thread.
ConsoleFonts AddConsoleFonts(ImFontAtlas& atlas, float scale = 1, const std::vector<float>& sizes = kConsoleTextSizes,
                             const std::string& fontPath = kConsoleFontPath);

namespace detail {
// As AddConsoleFonts, with nothing added first: for an atlas the console owns (our window's),
// where the fonts added are the only ones.
ConsoleFonts AddFonts(ImFontAtlas& atlas, float scale, const std::vector<float>& sizes, const std::string& fontPath);
}  // namespace detail

class ImGuiSurface : public Surface {
public:
    // Without fonts (or with fonts the atlas no longer holds), text is drawn with the context's
    // default font scaled to each size.
    explicit ImGuiSurface(ConsoleFonts fonts = {});
    ~ImGuiSurface() override;
    ImGuiSurface(const ImGuiSurface&) = delete;
    ImGuiSurface& operator=(const ImGuiSurface&) = delete;

    // Between passes.
    void SetFonts(ConsoleFonts fonts);

    // What the last finished pass drew, for a look at the layout, in the order drawn, in screen GUI
    // coordinates (ImGui's: origin at the top left, y down): buttons (caption), the lines of texts
    // drawn at a rectangle (one item per drawn line, cut to the rectangle's sides), texts of the
    // flow (one item per text, its wrapped block), text fields (id), graphs and scroll views (the
    // view with its bar). Texts of a scroll view that lie wholly outside it are not drawn and not
    // listed.
    enum class ItemKind { Button, TextLine, Text, Field, Graph, ScrollView };
    struct DrawnItem {
        bool button = false;  // kind == ItemKind::Button
        std::string text;
        Rect rect;
        ItemKind kind = ItemKind::TextLine;
        // What the item's window, region and scroll view leave visible (rect is shown only
        // within it): an item is cut where its rect reaches outside.
        Rect clip;
        int view = -1;  // the index in the list of the scroll view the item lies in; -1: none
    };
    const std::vector<DrawnItem>& LastPassItems() const noexcept;

    // Surface. A pass runs inside the current ImGui context's frame.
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace eng::gui

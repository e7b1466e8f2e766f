#pragma once
// The windowed backend: a desktop window (SDL2, OpenGL 3) whose GUI passes are drawn with
// Dear ImGui in DejaVu Sans at the text sizes the program uses. It feeds mouse and touch events
// to eng::input in the engine's screen coordinates (origin lower left, y up) and keeps
// eng::screen's size equal to the window's. Optionally it writes a PNG of the N-th frame and then
// asks the frame loop to quit. Main thread only; one window per process.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Engine/core/frame_loop.hpp"
#include "Engine/gui/surface.hpp"

namespace eng::gui {

struct WindowOptions {
    int width = 1280;   // pixels
    int height = 800;
    std::string title = "gateway-console";
    std::string fontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    // Text sizes (pixels) loaded from the font; a style's size is drawn with the nearest one.
    std::vector<float> textSizes{kDefaultTextSize, 18, 30, 34, 38};
    std::string screenshotPath;  // non-empty: write the frame screenshotFrame as a PNG, then quit
    int screenshotFrame = 1;     // 1: the first frame
    // Window pixels per GUI pixel (kMinUiScale to kMaxUiScale): fonts and every size of the GUI
    // grow together, and eng::screen's size is the window's in GUI pixels. Ctrl +, Ctrl - and
    // Ctrl 0 in the window change it; onUiScaleChanged then hears the new scale.
    float uiScale = 1;
    std::function<void(float)> onUiScaleChanged;
};

inline constexpr float kMinUiScale = 0.5f, kMaxUiScale = 3.0f;

// True when a window system is reachable ($DISPLAY or $WAYLAND_DISPLAY is set).
bool DisplayAvailable();

class WindowBackend : public FrameBackend, public Surface {
public:
    explicit WindowBackend(WindowOptions options = {});
    ~WindowBackend() override;
    WindowBackend(const WindowBackend&) = delete;
    WindowBackend& operator=(const WindowBackend&) = delete;

    // Opens the window and sets eng::screen's size; false with Error() when it cannot.
    bool Open();
    const std::string& Error() const noexcept { return error_; }
    // With a screenshot asked for: true once the PNG has been written.
    bool ScreenshotWritten() const noexcept { return screenshotWritten_; }
    float UiScale() const noexcept;
    // Clamped to kMinUiScale..kMaxUiScale. Main thread, between frames.
    void SetUiScale(float scale);

    // Frames drawn and shown, and frames whose picture was already on screen (not drawn).
    long PresentedFrames() const noexcept;
    long SkippedFrames() const noexcept;
    // Frames drawn by moving the kept picture's pixels (a scrolled view) and drawing the rest.
    long MovedFrames() const noexcept;
    // True when the back buffer keeps the picture between frames (the window system copies
    // rectangles of it to the screen), which changed frames and moves need; false when every
    // drawn frame is drawn whole and swapped in.
    bool KeepsPicture() const noexcept;
    // True: every frame is drawn, whatever it shows (the way to compare with skipping).
    void SetDrawEveryFrame(bool every) noexcept;

    // What the last pass drew, for a look at the layout: buttons (caption, rectangle) and the
    // lines of texts drawn at a rectangle (one item per drawn line), in screen GUI coordinates.
    struct DrawnItem {
        bool button = false;
        std::string text;
        Rect rect;
    };
    const std::vector<DrawnItem>& LastPassItems() const noexcept;

    // FrameBackend
    bool PollEvents() override;
    void BeginGui() override;
    void EndGui() override;
    void Present() override;

    // Surface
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
    std::string TextField(std::string_view id, std::string_view text, const Style& style, const Size& size,
                          std::string_view hint, bool enabled, const std::string* typedByCode) override;
    void Graph(const Size& size, std::span<const GraphSeries> series, const GraphAxes& axes, const Style& style,
               bool enabled) override;
    void BeginScroll(Vec2 position, const Size& size) override;
    Vec2 EndScroll() override;

private:
    void changeUiScale(float scale);  // by the keys: set and heard
    struct Impl;
    std::unique_ptr<Impl> impl_;
    WindowOptions options_;
    std::string error_;
    bool screenshotWritten_ = false;
};

}  // namespace eng::gui

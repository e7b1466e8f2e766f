#pragma once
// The windowed backend: a desktop window (SDL2, OpenGL 3) whose GUI passes are drawn with
// Dear ImGui (an ImGuiSurface on the window's own ImGui context) in DejaVu Sans at the text
// sizes the program uses. It feeds mouse and touch events to eng::input in the engine's screen
// coordinates (origin lower left, y up) and keeps eng::screen's size equal to the window's. Optionally it writes a PNG of the N-th frame and then
// asks the frame loop to quit. Main thread only; one window per process.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Engine/core/frame_loop.hpp"
#include "Engine/gui/imgui_surface.hpp"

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

class WindowBackend : public FrameBackend {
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

    // What the last pass drew (its surface's LastPassItems).
    using DrawnItem = ImGuiSurface::DrawnItem;
    const std::vector<DrawnItem>& LastPassItems() const noexcept;

    // FrameBackend
    bool PollEvents() override;
    void BeginGui() override;
    void EndGui() override;
    void Present() override;

private:
    void changeUiScale(float scale);  // by the keys: set and heard
    struct Impl;
    std::unique_ptr<Impl> impl_;
    WindowOptions options_;
    std::string error_;
    bool screenshotWritten_ = false;
};

}  // namespace eng::gui

#include "Engine/gui/window.hpp"

#include <SDL.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <GL/gl.h>
#include <GL/glx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>

#include "Engine/core/frame_time.hpp"
#include "Engine/core/input.hpp"
#include "Engine/gui/detail/draw_damage.hpp"
#include "Engine/gui/detail/sdl_input.hpp"
#include "Engine/gui/headless.hpp"
#include "Engine/gui/imgui_surface.hpp"
#include "Engine/gui/present_gate.hpp"
#include "Engine/gui/screenshot.hpp"

namespace eng::gui {

namespace detail {

bool FeedPointerEvent(const SDL_Event& e, int width, int height) {
    // SDL's window coordinates start at the top left; the engine's screen at the lower left.
    const auto flipY = [height](float y) { return static_cast<float>(height) - 1.0f - y; };
    switch (e.type) {
        case SDL_MOUSEMOTION:
            if (e.motion.which == SDL_TOUCH_MOUSEID) return false;
            input::FeedMouseMove(static_cast<float>(e.motion.x), flipY(static_cast<float>(e.motion.y)));
            return true;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (e.button.which == SDL_TOUCH_MOUSEID || e.button.button != SDL_BUTTON_LEFT) return false;
            input::FeedMouseButton(e.type == SDL_MOUSEBUTTONDOWN, static_cast<float>(e.button.x),
                                   flipY(static_cast<float>(e.button.y)));
            return true;
        case SDL_FINGERDOWN:
        case SDL_FINGERMOTION:
        case SDL_FINGERUP: {
            input::SetTouchSupported(true);
            const auto phase = e.type == SDL_FINGERDOWN ? input::TouchPhase::Began
                               : e.type == SDL_FINGERUP ? input::TouchPhase::Ended
                                                        : input::TouchPhase::Moved;
            // Finger positions run from 0 to 1 across the window, from its top left; scaled to the
            // same pixel range as the mouse's, 0 to size - 1.
            input::FeedTouch(static_cast<int>(e.tfinger.fingerId), e.tfinger.x * static_cast<float>(width - 1),
                             flipY(e.tfinger.y * static_cast<float>(height - 1)), phase);
            return true;
        }
        default: return false;
    }
}

}  // namespace detail

bool DisplayAvailable() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

namespace {

// Spacing and padding shared with the headless layout, so both backends place alike.
constexpr float kSpacing = HeadlessMetrics::kSpacing;
constexpr float kPadX = HeadlessMetrics::kPadX, kPadY = HeadlessMetrics::kPadY;

}  // namespace


struct WindowBackend::Impl {
    SDL_Window* window = nullptr;
    SDL_GLContext gl = nullptr;
    bool imgui = false;
    bool quit = false;
    long frames = 0;
    bool hadInput = false;  // events were polled for this frame
    bool drawEveryFrame = false;
    PresentGate gate;
    // The draw data of this frame and of the picture on screen.
    detail::Picture picture, shown;
    std::vector<ImVec4> clips;  // the commands' own clip rectangles while a frame is drawn rectangle by rectangle
    // Where the window system can copy a rectangle of the back buffer to the screen, the back
    // buffer is never swapped: it keeps the picture between frames, a frame redraws only the
    // rectangles where it differs from the last and copies them to the screen.
    // Elsewhere every drawn frame is drawn whole and swapped in.
    using CopySubBuffer = void (*)(Display*, GLXDrawable, int, int, int, int);
    CopySubBuffer copySubBuffer = nullptr;
    bool screenLost = true;  // the window's pixels on screen are not the back buffer's (shown, exposed, resized)
    bool backLost = true;    // the back buffer does not hold the last picture (none yet, swapped)
    long moved = 0;          // frames drawn by moving kept pixels (a scroll) and drawing the rest

    // Moving rows within the back buffer. A copy whose source and destination overlap is
    // undefined, so the rows go in bands of the move's height, each to where the last band was
    // read from (a copy of one buffer to itself, in its own format: a plain copy of memory for a
    // software rasteriser).
    struct MoveGl {
        PFNGLBLITFRAMEBUFFERPROC blitFramebuffer = nullptr;
        static constexpr int kMaxBands = 32;

        // Only with Mesa's software rasterisers: there the fill is the cost of a frame, and a
        // moved picture was checked to equal the one drawn whole (their arithmetic on pixel
        // aligned text is exact). A GPU fills the rectangles for next to nothing, and its
        // texture sampling might round a moved glyph apart in the last bit.
        void load() {
            const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
            const bool software =
                renderer && (std::strncmp(renderer, "llvmpipe", 8) == 0 || std::strncmp(renderer, "softpipe", 8) == 0);
            if (!software) return;
            blitFramebuffer = reinterpret_cast<PFNGLBLITFRAMEBUFFERPROC>(SDL_GL_GetProcAddress("glBlitFramebuffer"));
        }
        bool canMove(const detail::ScrollPlan& plan) const {
            const int rows = plan.to.y1 - plan.to.y0, dy = std::abs(plan.dy);
            return blitFramebuffer && dy > 0 && (rows + dy - 1) / dy <= kMaxBands;
        }
        // Copies the rows `from` of the back buffer to `to` (framebuffer pixels, y down; from is
        // to moved down by dy rows).
        void move(const detail::ScrollPlan& plan, int h) const {
            glDisable(GL_SCISSOR_TEST);
            glReadBuffer(GL_BACK);
            glDrawBuffer(GL_BACK);
            const int dy = plan.dy, x0 = plan.to.x0, x1 = plan.to.x1;
            const auto band = [&](int y0, int y1) {  // destination rows, y down
                blitFramebuffer(x0, h - (y1 + dy), x1, h - (y0 + dy), x0, h - y1, x1, h - y0, GL_COLOR_BUFFER_BIT,
                                GL_NEAREST);
            };
            if (dy > 0)  // up: from the top band down
                for (int y = plan.to.y0; y < plan.to.y1; y += dy) band(y, std::min(y + dy, plan.to.y1));
            else  // down: from the bottom band up
                for (int y = plan.to.y1; y > plan.to.y0; y += dy) band(std::max(y + dy, plan.to.y0), y);
        }
    } moveGl;

    void findCopySubBuffer() {
        Display* display = glXGetCurrentDisplay();
        if (!display || !glXGetCurrentDrawable()) return;
        const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
        if (!extensions || !std::strstr(extensions, "GLX_MESA_copy_sub_buffer")) return;
        copySubBuffer = reinterpret_cast<CopySubBuffer>(
            glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
    }
    // Draws the passes; its fonts are the window's.
    ImGuiSurface surface;

    float uiScale = 1;  // GUI pixels to window pixels

    // The pointer as SDL's mouse events last placed it (window pixels), which ImGui is given
    // each frame. ImGui's SDL backend (1.86) reads SDL's global pointer query instead, which on
    // X11 does not follow a pointer moved by a warp (as xdotool moves it) until the next button
    // event: a hover never showed, and a press saw the pointer jump from where the last press was.
    ImVec2 pointer{-FLT_MAX, -FLT_MAX};
    bool pointerInside = false;  // false: no position yet, or the pointer left the window with no button held

    void trackPointer(const SDL_Event& e) {
        switch (e.type) {
            case SDL_MOUSEMOTION:
                pointer = ImVec2(static_cast<float>(e.motion.x), static_cast<float>(e.motion.y));
                pointerInside = true;
                break;
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP:
                pointer = ImVec2(static_cast<float>(e.button.x), static_cast<float>(e.button.y));
                pointerInside = true;
                break;
            case SDL_WINDOWEVENT:
                // While a button is held the window keeps the pointer (a drag goes on outside it).
                if (e.window.event == SDL_WINDOWEVENT_LEAVE && SDL_GetMouseState(nullptr, nullptr) == 0)
                    pointerInside = false;
                break;
            default: break;
        }
    }

    // The fonts of the text sizes, rasterised at their size times the scale and drawn at their
    // size in GUI pixels (which the renderer maps to window pixels by the scale): sharp at any scale.
    void buildFonts(const WindowOptions& options) {
        ImGuiIO& io = ImGui::GetIO();
        io.Fonts->Clear();
        ConsoleFonts fonts = detail::AddFonts(*io.Fonts, uiScale, options.textSizes, options.fontPath);
        io.Fonts->Build();
        if (!fonts.bySize.empty()) io.FontDefault = nearest(fonts, kDefaultTextSize);
        surface.SetFonts(std::move(fonts));
    }
    static ImFont* nearest(const ConsoleFonts& fonts, float size) {
        ImFont* best = fonts.bySize.front().second;
        float bestDiff = INFINITY;
        for (const auto& [s, f] : fonts.bySize) {
            const float d = std::fabs(s - size);
            if (d < bestDiff) bestDiff = d, best = f;
        }
        return best;
    }

    // The window's size in GUI pixels, for eng::screen.
    void setScreenSize(int w, int h) const {
        screen::SetSize(std::max(1, static_cast<int>(std::lround(w / uiScale))),
                        std::max(1, static_cast<int>(std::lround(h / uiScale))));
    }

    void takePicture(const ImDrawData& data, int width, int height) { detail::TakePicture(data, width, height, picture); }
};


WindowBackend::WindowBackend(WindowOptions options) : impl_(std::make_unique<Impl>()), options_(std::move(options)) {}

WindowBackend::~WindowBackend() {
    if (impl_->imgui) SetCurrentUiScale(1);
    if (impl_->window) InstallClipboard({}, {});
    if (impl_->imgui) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext();
    }
    if (impl_->gl) SDL_GL_DeleteContext(impl_->gl);
    if (impl_->window) SDL_DestroyWindow(impl_->window);
    if (impl_->window || impl_->gl) SDL_Quit();
}

float WindowBackend::UiScale() const noexcept { return impl_->uiScale; }

void WindowBackend::changeUiScale(float scale) {
    scale = std::clamp(std::round(scale * 100) / 100, kMinUiScale, kMaxUiScale);
    if (scale == impl_->uiScale) return;
    SetUiScale(scale);
    if (options_.onUiScaleChanged) options_.onUiScaleChanged(scale);
}

void WindowBackend::SetUiScale(float scale) {
    scale = std::clamp(scale, kMinUiScale, kMaxUiScale);
    if (!(scale == scale)) scale = 1;
    options_.uiScale = scale;
    Impl& m = *impl_;
    if (scale == m.uiScale) return;
    m.uiScale = scale;
    SetCurrentUiScale(scale);
    if (!m.imgui) return;
    m.buildFonts(options_);
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    int w = 0, h = 0;
    SDL_GetWindowSize(m.window, &w, &h);
    m.setScreenSize(w, h);
}

long WindowBackend::PresentedFrames() const noexcept { return impl_->gate.Presented(); }
long WindowBackend::SkippedFrames() const noexcept { return impl_->gate.Skipped(); }
long WindowBackend::MovedFrames() const noexcept { return impl_->moved; }
bool WindowBackend::KeepsPicture() const noexcept { return impl_->copySubBuffer != nullptr && !impl_->drawEveryFrame; }
void WindowBackend::SetDrawEveryFrame(bool every) noexcept { impl_->drawEveryFrame = every; }
const std::vector<WindowBackend::DrawnItem>& WindowBackend::LastPassItems() const noexcept { return impl_->surface.LastPassItems(); }

bool WindowBackend::Open() {
    // The program keeps its own SIGINT/SIGTERM handlers.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        error_ = std::string("cannot start the window system: ") + SDL_GetError();
        return false;
    }
    // When no display answers, SDL goes on with a driver that shows nothing (offscreen, dummy):
    // a window nobody can see is no window, unless that driver was asked for by name.
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    if (driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0) &&
        !(asked && std::strcmp(asked, driver) == 0)) {
        const char* display = std::getenv("DISPLAY");
        error_ = std::string("cannot open a window: no display answers") +
                 (display && *display ? std::string(" at DISPLAY=") + display : std::string());
        SDL_Quit();
        return false;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    impl_->window = SDL_CreateWindow(options_.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                     options_.width, options_.height, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE);
    if (!impl_->window) {
        error_ = std::string("cannot open a window: ") + SDL_GetError();
        SDL_Quit();
        return false;
    }
    impl_->gl = SDL_GL_CreateContext(impl_->window);
    if (!impl_->gl) {
        error_ = std::string("cannot create an OpenGL 3 context: ") + SDL_GetError();
        return false;
    }
    SDL_GL_MakeCurrent(impl_->window, impl_->gl);
    SDL_GL_SetSwapInterval(0);  // the frame loop keeps the pace

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    impl_->imgui = true;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no imgui.ini next to the program
    ImGui::StyleColorsDark();
    // Opaque windows: one drawn over another (the link monitor over the console) hides what is below.
    ImGui::GetStyle().Colors[ImGuiCol_WindowBg].w = 1;
    ImGuiStyle& style = ImGui::GetStyle();
    style.ItemSpacing = ImVec2(kSpacing, kSpacing);
    style.FramePadding = ImVec2(kPadX, kPadY);
    style.WindowRounding = 4;
    style.FrameRounding = 3;

    impl_->uiScale = std::clamp(options_.uiScale == options_.uiScale ? options_.uiScale : 1.0f, kMinUiScale, kMaxUiScale);
    SetCurrentUiScale(impl_->uiScale);
    impl_->buildFonts(options_);

    impl_->findCopySubBuffer();
    impl_->moveGl.load();
    ImGui_ImplSDL2_InitForOpenGL(impl_->window, impl_->gl);
    ImGui_ImplOpenGL3_Init("#version 130");

    int w = 0, h = 0;
    SDL_GetWindowSize(impl_->window, &w, &h);
    impl_->setScreenSize(w, h);
    input::SetTouchSupported(SDL_GetNumTouchDevices() > 0);
    // Copies go to the desktop's clipboard while the window is open.
    InstallClipboard([](std::string_view text) { SDL_SetClipboardText(std::string(text).c_str()); },
                     [] {
                         char* text = SDL_GetClipboardText();
                         std::string out = text ? text : "";
                         SDL_free(text);
                         return out;
                     });
    return true;
}

bool WindowBackend::PollEvents() {
    if (!impl_->window) return false;
    int w = 0, h = 0;
    SDL_GetWindowSize(impl_->window, &w, &h);
    SDL_Event e;
    impl_->hadInput = false;
    while (SDL_PollEvent(&e)) {
        // Any event (pointer, keys, the window shown, exposed or resized) has the frame drawn.
        impl_->hadInput = true;
        ImGui_ImplSDL2_ProcessEvent(&e);
        impl_->trackPointer(e);
        switch (e.type) {
            case SDL_QUIT: impl_->quit = true; break;
            case SDL_WINDOWEVENT:
                if (e.window.event == SDL_WINDOWEVENT_CLOSE) impl_->quit = true;
                if (e.window.event == SDL_WINDOWEVENT_SHOWN || e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                    e.window.event == SDL_WINDOWEVENT_RESTORED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                    impl_->screenLost = true;
                if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                    w = e.window.data1;
                    h = e.window.data2;
                    impl_->setScreenSize(w, h);
                }
                break;
            case SDL_KEYDOWN: {
                // Ctrl + and Ctrl - scale the GUI up and down by a tenth, Ctrl 0 back to 1.
                if (!(e.key.keysym.mod & KMOD_CTRL)) break;
                const SDL_Keycode k = e.key.keysym.sym;
                if (k == SDLK_PLUS || k == SDLK_EQUALS || k == SDLK_KP_PLUS) changeUiScale(impl_->uiScale + 0.1f);
                else if (k == SDLK_MINUS || k == SDLK_KP_MINUS) changeUiScale(impl_->uiScale - 0.1f);
                else if (k == SDLK_0 || k == SDLK_KP_0) changeUiScale(1);
                break;
            }
            default: {
                // Pointer positions in GUI pixels.
                SDL_Event scaled = e;
                const float f = 1 / impl_->uiScale;
                if (e.type == SDL_MOUSEMOTION) {
                    scaled.motion.x = static_cast<Sint32>(std::lround(e.motion.x * f));
                    scaled.motion.y = static_cast<Sint32>(std::lround(e.motion.y * f));
                } else if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) {
                    scaled.button.x = static_cast<Sint32>(std::lround(e.button.x * f));
                    scaled.button.y = static_cast<Sint32>(std::lround(e.button.y * f));
                }
                detail::FeedPointerEvent(scaled, screen::Width(), screen::Height());
                break;
            }
        }
    }
    return !impl_->quit;
}

void WindowBackend::BeginGui() {
    if (!impl_->imgui) return;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = impl_->pointerInside ? impl_->pointer : ImVec2(-FLT_MAX, -FLT_MAX);
    if (impl_->uiScale != 1) {
        // The GUI is laid out in GUI pixels; the renderer maps them to window pixels.
        const float f = impl_->uiScale;
        io.DisplaySize = ImVec2(io.DisplaySize.x / f, io.DisplaySize.y / f);
        io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * f, io.DisplayFramebufferScale.y * f);
        if (io.MousePos.x > -FLT_MAX && io.MousePos.y > -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / f, io.MousePos.y / f);
    }
    ImGui::NewFrame();
    gui::BeginPass(impl_->surface);
}

void WindowBackend::EndGui() {
    if (!impl_->imgui) return;
    gui::EndPass();
    ImGui::Render();
}

void WindowBackend::Present() {
    if (!impl_->imgui) return;
    Impl& m = *impl_;
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(m.window, &w, &h);
    ++m.frames;
    const bool shot = !options_.screenshotPath.empty() && !screenshotWritten_ && m.frames >= options_.screenshotFrame;
    // A picture like the one on screen is neither drawn nor swapped in: the front buffer keeps it.
    ImDrawData* data = ImGui::GetDrawData();
    m.takePicture(*data, w, h);
    detail::Damage damage = detail::ComparePictures(m.shown, m.picture);
    if (!m.gate.Decide(!damage.empty() || shot || m.drawEveryFrame, m.hadInput)) return;

    // The back buffer holds the last picture only where rectangles are copied to the screen.
    // (The reference mode draws every frame whole and swaps it in, as the window did before.)
    const bool kept = m.copySubBuffer != nullptr && !m.drawEveryFrame;
    if (!kept || m.backLost) damage = detail::Damage::Whole();
    // The rectangles that differ, grown to whole pixels.
    const ImVec2 scale = data->FramebufferScale, origin = data->DisplayPos;
    std::vector<detail::PixelRect> rects;
    long area = 0;
    if (damage.whole) {
        rects.push_back(detail::PixelRect{0, 0, w, h});
        area = long{w} * h;
    } else {
        for (const detail::DamageRect& d : damage.rects) {
            const detail::PixelRect r{std::max(0, static_cast<int>(std::floor((d.x0 - origin.x) * scale.x)) - 1),
                                      std::max(0, static_cast<int>(std::floor((d.y0 - origin.y) * scale.y)) - 1),
                                      std::min(w, static_cast<int>(std::ceil((d.x1 - origin.x) * scale.x)) + 1),
                                      std::min(h, static_cast<int>(std::ceil((d.y1 - origin.y) * scale.y)) + 1)};
            if (r.empty()) continue;
            rects.push_back(r);
            area += r.area();
        }
    }
    // A scroll (a view taking a line) changes a large rectangle whose pixels are mostly the kept
    // ones moved: move them and draw the rest, when that draws much less.
    detail::ScrollPlan plan;
    constexpr long kMoveFrom = 256 * 256;  // smaller changes are drawn as they are
    const bool move = kept && !m.backLost && area >= kMoveFrom && detail::PlanScroll(m.shown, m.picture, plan) &&
                      plan.redrawArea() * 2 < area && m.moveGl.canMove(plan);
    std::swap(m.picture, m.shown);
    m.backLost = !kept;

    glViewport(0, 0, w, h);
    glClearColor(0.08f, 0.09f, 0.11f, 1.0f);
    bool whole = damage.whole;
    if (move) {
        for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; ++i) {  // errors of earlier calls
        }
        m.moveGl.move(plan, h);
        if (glGetError() == GL_NO_ERROR) {
            rects = plan.redraw;
            whole = false;
            ++m.moved;
        } else {  // the driver cannot copy within its buffer: draw whole, and move no more
            m.moveGl.blitFramebuffer = nullptr;
            rects.assign(1, detail::PixelRect{0, 0, w, h});
            whole = true;
        }
    }
    if (whole) {
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(data);
    } else if (!rects.empty()) {
        // Only the rectangles, one after the other: the renderer scissors each command by its
        // clip rectangle, narrowed here to the rectangle.
        m.clips.clear();
        for (int i = 0; i < data->CmdListsCount; ++i)
            for (const ImDrawCmd& c : data->CmdLists[i]->CmdBuffer) m.clips.push_back(c.ClipRect);
        for (const detail::PixelRect& r : rects) {
            glEnable(GL_SCISSOR_TEST);
            glScissor(r.x0, h - r.y1, r.x1 - r.x0, r.y1 - r.y0);
            glClear(GL_COLOR_BUFFER_BIT);
            glDisable(GL_SCISSOR_TEST);
            const ImVec4 cut(origin.x + r.x0 / scale.x, origin.y + r.y0 / scale.y, origin.x + r.x1 / scale.x,
                             origin.y + r.y1 / scale.y);
            size_t k = 0;
            for (int i = 0; i < data->CmdListsCount; ++i)
                for (ImDrawCmd& c : data->CmdLists[i]->CmdBuffer) {
                    const ImVec4& clip = m.clips[k++];
                    c.ClipRect = ImVec4(std::max(clip.x, cut.x), std::max(clip.y, cut.y), std::min(clip.z, cut.z),
                                        std::min(clip.w, cut.w));
                }
            ImGui_ImplOpenGL3_RenderDrawData(data);
        }
        size_t k = 0;
        for (int i = 0; i < data->CmdListsCount; ++i)
            for (ImDrawCmd& c : data->CmdLists[i]->CmdBuffer) c.ClipRect = m.clips[k++];
    }
    if (move && !whole) rects.push_back(plan.to);
    if (shot) {
        glReadBuffer(GL_BACK);
        std::string why;
        screenshotWritten_ = WriteFramebufferPng(options_.screenshotPath, w, h, why);
        if (!screenshotWritten_) error_ = why;
        impl_->quit = true;  // the frame loop ends at the next event poll
    }
    if (!kept) {
        SDL_GL_SwapWindow(m.window);
        return;
    }
    if (m.screenLost) {
        rects.assign(1, detail::PixelRect{0, 0, w, h});
        m.screenLost = false;
    }
    if (rects.empty()) return;
    // Copies from the back buffer to the screen (y up); the back buffer keeps its picture.
    Display* display = glXGetCurrentDisplay();
    for (const detail::PixelRect& r : rects)
        m.copySubBuffer(display, glXGetCurrentDrawable(), r.x0, h - r.y1, r.x1 - r.x0, r.y1 - r.y0);
    XFlush(display);
}

}  // namespace eng::gui

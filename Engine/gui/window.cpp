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
constexpr float kBoxPad = 4;

ImVec4 toIm(Color c) { return ImVec4(c.r, c.g, c.b, c.a); }

ImVec2 alignFactors(Align a) {
    switch (a) {
        case Align::TopLeft: return {0, 0};
        case Align::TopCenter: return {0.5f, 0};
        case Align::TopRight: return {1, 0};
        case Align::MiddleLeft: return {0, 0.5f};
        case Align::Center: return {0.5f, 0.5f};
        case Align::MiddleRight: return {1, 0.5f};
        case Align::BottomLeft: return {0, 1};
        case Align::BottomCenter: return {0.5f, 1};
        case Align::BottomRight: return {1, 1};
    }
    return {0, 0};
}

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
    std::vector<std::pair<float, ImFont*>> fonts;  // by size, ascending

    // One open layout group. Positions are window-local (ImGui's cursor space).
    struct Group {
        bool horizontal = false;
        int count = 0;
        float pendingGap = 0;
        float right = 0;           // window-local x where the group's available width ends
        bool boxed = false;
        Color boxColor;
        ImDrawListSplitter* splitter = nullptr;
        bool scroll = false;
        int scrollIndex = 0;
        float scrollTarget = 0;
        bool scrollSetByCaller = false;
        float scrollCurrent = 0;
    };
    std::vector<Group> groups;
    std::vector<std::unique_ptr<ImDrawListSplitter>> splitters;
    size_t splittersUsed = 0;
    struct ScrollState {
        float lastReturned = NAN;
    };
    std::map<int, ScrollState> scrolls;  // by order in the pass
    int scrollCount = 0;
    int widgetId = 0;
    std::map<std::string, int> captionCount;  // buttons of this pass by caption
    std::vector<ImVec2> graphPoints;          // a graph's mapped points, kept for the next graph
    std::vector<DrawnItem> items, lastItems;  // this pass's buttons and text lines, and the last pass's
    Vec2 drag{};      // movement of the current window in this pass
    ImVec2 windowPos{};

    float uiScale = 1;  // GUI pixels to window pixels

    // The fonts of the text sizes, rasterised at their size times the scale and drawn at their
    // size in GUI pixels (which the renderer maps to window pixels by the scale): sharp at any scale.
    void buildFonts(const WindowOptions& options) {
        ImGuiIO& io = ImGui::GetIO();
        io.Fonts->Clear();
        fonts.clear();
        wrapped.clear();
        std::vector<float> sizes = options.textSizes;
        std::sort(sizes.begin(), sizes.end());
        sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
        const bool haveFont = std::filesystem::exists(options.fontPath);
        for (float s : sizes) {
            const float pixels = std::round(s * uiScale);
            ImFont* f = haveFont ? io.Fonts->AddFontFromFileTTF(options.fontPath.c_str(), pixels) : nullptr;
            if (!f) {
                ImFontConfig config;
                config.SizePixels = pixels;
                f = io.Fonts->AddFontDefault(&config);
            }
            f->Scale = s / pixels;
            fonts.emplace_back(s, f);
        }
        io.Fonts->Build();
        if (!fonts.empty()) io.FontDefault = fontFor(kDefaultTextSize);
    }
    // A font's size in GUI pixels.
    static float sizeOf(const ImFont* font) { return font->FontSize * font->Scale; }

    // The window's size in GUI pixels, for eng::screen.
    void setScreenSize(int w, int h) const {
        screen::SetSize(std::max(1, static_cast<int>(std::lround(w / uiScale))),
                        std::max(1, static_cast<int>(std::lround(h / uiScale))));
    }

    ImFont* fontFor(float size) const {
        if (fonts.empty()) return ImGui::GetFont();
        ImFont* best = fonts.front().second;
        float bestDiff = INFINITY;
        for (const auto& [s, f] : fonts) {
            const float d = std::fabs(s - size);
            if (d < bestDiff) bestDiff = d, best = f;
        }
        return best;
    }

    Group& top() { return groups.back(); }

    // Sizes of wrapped texts in the current font, by content, font and wrap width.
    std::unordered_map<uint64_t, ImVec2> wrapped;
    ImVec2 wrappedSize(std::string_view text, float wrapWidth, ImFont* font) {
        uint64_t key = std::hash<std::string_view>{}(text);
        uint32_t bits = 0;
        std::memcpy(&bits, &wrapWidth, sizeof bits);
        key ^= (reinterpret_cast<uintptr_t>(font) * 0x9E3779B97F4A7C15ull) ^ (uint64_t{bits} << 17) ^ text.size();
        if (const auto it = wrapped.find(key); it != wrapped.end()) return it->second;
        if (wrapped.size() > 8192) wrapped.clear();
        ImGui::PushFont(font);
        const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrapWidth);
        ImGui::PopFont();
        wrapped.emplace(key, size);
        return size;
    }

    void takePicture(const ImDrawData& data, int width, int height) { detail::TakePicture(data, width, height, picture); }

    float availWidth() {
        const float x = ImGui::GetCursorPosX();
        const Group& g = top();
        if (!g.horizontal) return std::max(0.0f, g.right - x);
        return std::max(0.0f, g.right - x);
    }

    // Moves the cursor to where the next control of the current group goes.
    void beforeItem() {
        Group& g = top();
        if (g.horizontal) {
            if (g.count > 0) ImGui::SameLine(0, kSpacing + g.pendingGap);
            else if (g.pendingGap > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + g.pendingGap);
        } else if (g.pendingGap > 0) {
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() + g.pendingGap);
        }
        g.pendingGap = 0;
    }
    void afterItem() { ++top().count; }

    void beginGroup(bool horizontal, const Style* box) {
        beforeItem();
        Group g;
        g.horizontal = horizontal;
        g.right = top().right;
        if (box) {
            g.boxed = true;
            g.boxColor = Color{0.2f, 0.22f, 0.27f, 0.9f};
            if (splittersUsed == splitters.size()) splitters.push_back(std::make_unique<ImDrawListSplitter>());
            g.splitter = splitters[splittersUsed++].get();
            g.splitter->Split(ImGui::GetWindowDrawList(), 2);
            g.splitter->SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
        }
        groups.push_back(g);
        ImGui::BeginGroup();
    }

    void endGroup() {
        ImGui::EndGroup();
        Group g = top();
        groups.pop_back();
        if (g.boxed) {
            ImDrawList* dl = ImGui::GetWindowDrawList();
            g.splitter->SetCurrentChannel(dl, 0);
            const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
            dl->AddRectFilled(ImVec2(a.x - kBoxPad, a.y - kBoxPad), ImVec2(b.x + kBoxPad, b.y + kBoxPad),
                              ImGui::GetColorU32(toIm(g.boxColor)), 4);
            dl->AddRect(ImVec2(a.x - kBoxPad, a.y - kBoxPad), ImVec2(b.x + kBoxPad, b.y + kBoxPad),
                        ImGui::GetColorU32(ImGuiCol_Border), 4);
            g.splitter->Merge(dl);
        }
        afterItem();
    }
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
const std::vector<WindowBackend::DrawnItem>& WindowBackend::LastPassItems() const noexcept { return impl_->lastItems; }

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
    if (impl_->uiScale != 1) {
        // The GUI is laid out in GUI pixels; the renderer maps them to window pixels.
        ImGuiIO& io = ImGui::GetIO();
        const float f = impl_->uiScale;
        io.DisplaySize = ImVec2(io.DisplaySize.x / f, io.DisplaySize.y / f);
        io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * f, io.DisplayFramebufferScale.y * f);
        if (io.MousePos.x > -FLT_MAX && io.MousePos.y > -FLT_MAX) io.MousePos = ImVec2(io.MousePos.x / f, io.MousePos.y / f);
    }
    ImGui::NewFrame();
    impl_->groups.clear();
    impl_->scrollCount = 0;
    impl_->widgetId = 0;
    impl_->captionCount.clear();
    impl_->splittersUsed = 0;
    impl_->items.clear();
    gui::BeginPass(*this);
}

void WindowBackend::EndGui() {
    if (!impl_->imgui) return;
    gui::EndPass();
    std::swap(impl_->items, impl_->lastItems);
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

Rect WindowBackend::Window(int id, Rect rect, std::string_view title, const std::function<void()>& content) {
    Impl& m = *impl_;
    ImGui::SetNextWindowPos(ImVec2(rect.x, rect.y), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(rect.width, rect.height), ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    const std::string name = std::string(title) + "###gc-window-" + std::to_string(id);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::Begin(name.c_str(), nullptr, flags);
    ImGui::PopStyleVar();
    // Painter's order, as the headless record has it: a window drawn later in the pass lies above
    // the ones drawn before it, whichever was clicked last.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    const auto savedGroups = std::move(m.groups);
    m.groups.clear();
    Impl::Group g;
    g.right = rect.width;
    m.groups.push_back(g);
    const Vec2 savedDrag = m.drag;
    const ImVec2 savedPos = m.windowPos;
    m.drag = Vec2{};
    m.windowPos = ImGui::GetWindowPos();
    try {
        content();
    } catch (...) {
        // The GUI front has closed the content's groups; end the window so ImGui stays balanced.
        m.drag = savedDrag;
        m.windowPos = savedPos;
        m.groups = savedGroups;
        ImGui::End();
        throw;
    }
    const Vec2 moved = m.drag;
    m.drag = savedDrag;
    m.windowPos = savedPos;
    m.groups = savedGroups;
    ImGui::End();
    return Rect{rect.x + moved.x, rect.y + moved.y, rect.width, rect.height};
}

void WindowBackend::DragStrip(Rect strip) {
    const ImVec2 size = ImGui::GetWindowSize();
    const float w = std::min(strip.width, size.x - strip.x), h = std::min(strip.height, size.y - strip.y);
    if (w <= 0 || h <= 0) return;
    const ImVec2 saved = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(strip.x, strip.y));
    ImGui::PushID(impl_->widgetId++);
    ImGui::InvisibleButton("##drag-strip", ImVec2(w, h));
    if (ImGui::IsItemActive()) {
        const ImVec2 d = ImGui::GetIO().MouseDelta;
        impl_->drag.x += d.x;
        impl_->drag.y += d.y;
    }
    ImGui::PopID();
    ImGui::SetCursorPos(saved);
}

void WindowBackend::BeginRegion(Rect area) {
    Impl& m = *impl_;
    ImGui::SetCursorPos(ImVec2(area.x, area.y));
    Impl::Group g;
    g.right = area.x + area.width;
    m.groups.push_back(g);
    ImGui::BeginGroup();
    const ImVec2 a(m.windowPos.x + area.x, m.windowPos.y + area.y);
    ImGui::PushClipRect(a, ImVec2(a.x + area.width, a.y + area.height), true);
}

void WindowBackend::EndRegion() {
    ImGui::PopClipRect();
    ImGui::EndGroup();
    impl_->groups.pop_back();
}

void WindowBackend::BeginRow(const Style* box) { impl_->beginGroup(true, box); }
void WindowBackend::EndRow() { impl_->endGroup(); }
void WindowBackend::BeginColumn(const Style* box) { impl_->beginGroup(false, box); }
void WindowBackend::EndColumn() { impl_->endGroup(); }

void WindowBackend::Gap(float pixels) { impl_->top().pendingGap += pixels; }

bool WindowBackend::Button(std::string_view caption, const Style& style, const Size& size, bool enabled,
                           bool pressedByCode) {
    Impl& m = *impl_;
    m.beforeItem();
    ImFont* font = m.fontFor(style.EffectiveTextSize());
    ImGui::PushFont(font);
    const std::string label(caption);
    const ImVec2 text = ImGui::CalcTextSize(label.c_str(), nullptr, true);
    const Vec2 box = ControlBox(Vec2{text.x + 2 * kPadX, text.y + 2 * kPadY}, style, size,
                                style.fillWidth ? m.availWidth() : 0.0f);
    const float w = box.x, h = box.y;
    ImGui::PushStyleColor(ImGuiCol_Text, toIm(style.textColor));
    const bool filled = style.background.a > 0;
    if (filled) {
        const Color b = style.background;
        const auto lighter = [](float c) { return c + (1 - c) * 0.15f; };
        ImGui::PushStyleColor(ImGuiCol_Button, toIm(b));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, toIm(Color{lighter(b.r), lighter(b.g), lighter(b.b), b.a}));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, toIm(b));
    }
    ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, alignFactors(style.align));
    // Identified by caption and occurrence, stable when other controls come and go.
    ImGui::PushID(label.c_str());
    ImGui::PushID(m.captionCount[label]++);
    ImGui::BeginDisabled(!enabled);
    const bool pressed = ImGui::Button(label.c_str(), ImVec2(w, h));
    const ImVec2 at = ImGui::GetItemRectMin();
    m.items.push_back(DrawnItem{true, label, Rect{at.x, at.y, w, h}});
    ImGui::EndDisabled();
    ImGui::PopID();
    ImGui::PopID();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(filled ? 4 : 1);
    ImGui::PopFont();
    m.afterItem();
    return (pressed || pressedByCode) && enabled;
}

void WindowBackend::Text(std::string_view text, const Style& style, bool enabled) {
    Impl& m = *impl_;
    m.beforeItem();
    ImFont* font = m.fontFor(style.EffectiveTextSize());
    const char* b = text.data();
    const char* e = text.data() + text.size();
    const float avail = m.availWidth();
    const float width = style.exactWidth > 0 ? std::min(style.exactWidth, avail) : avail;
    if (style.wrap) {
        // Laying out wrapped text is the dear part of a long scroll view: a text outside the
        // view takes only its place, measured once for its content, font and width, and
        // touches neither the font nor the colours.
        const ImVec2 size = m.wrappedSize(text, std::max(width, 1.0f), font);
        if (!ImGui::IsRectVisible(size)) {
            ImGui::Dummy(size);
            m.afterItem();
            return;
        }
    }
    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, toIm(style.textColor));
    ImGui::BeginDisabled(!enabled);
    if (style.wrap) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
        ImGui::TextUnformatted(b, e);
        ImGui::PopTextWrapPos();
    } else {
        const float tw = ImGui::CalcTextSize(b, e).x;
        const float fx = alignFactors(style.align).x;
        if (fx > 0 && tw < avail) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - tw) * fx);
        ImGui::TextUnformatted(b, e);
    }
    ImGui::EndDisabled();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    m.afterItem();
}

Vec2 WindowBackend::MeasureText(std::string_view text, const Style& style) {
    ImFont* font = impl_->fontFor(style.EffectiveTextSize());
    const float size = Impl::sizeOf(font);
    float widest = 0, lines = 0;
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        widest = std::max(widest, font->CalcTextSizeA(size, FLT_MAX, 0, line.data(), line.data() + line.size()).x);
        ++lines;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return Vec2{widest, lines * size};
}

void WindowBackend::TextAt(Rect rect, std::string_view text, const Style& style, bool enabled) {
    Impl& m = *impl_;
    ImFont* font = m.fontFor(style.EffectiveTextSize());
    const float size = Impl::sizeOf(font);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 a(m.windowPos.x + rect.x, m.windowPos.y + rect.y);
    const ImVec2 b(a.x + rect.width, a.y + rect.height);
    ImVec4 color = toIm(style.textColor);
    if (!enabled) color.w *= ImGui::GetStyle().DisabledAlpha;
    const ImU32 col = ImGui::GetColorU32(color);
    const ImVec2 f = alignFactors(style.align);

    // The lines: the text's own, each wrapped at the rectangle's width when the style wraps.
    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        while (style.wrap && rect.width > 0 && !line.empty() &&
               font->CalcTextSizeA(size, FLT_MAX, 0, line.data(), line.data() + line.size()).x > rect.width) {
            const char* cut = font->CalcWordWrapPositionA(1.0f, line.data(), line.data() + line.size(), rect.width);
            if (cut <= line.data()) cut = line.data() + 1;  // one character at least, however narrow
            size_t n = static_cast<size_t>(cut - line.data());
            lines.push_back(line.substr(0, n));
            while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;  // a wrapped line starts at its word
            line = line.substr(n);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Trailing blanks of a wrapped line take no room in its alignment.
    const auto trimmed = [](std::string_view l) {
        while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
        return l;
    };
    const float blockHeight = size * static_cast<float>(lines.size());
    float y = a.y + (rect.height - blockHeight) * f.y;
    // Clipped at the rectangle's sides; a wrapped block taller than the rectangle shows whole.
    const ImVec2 clipMin(a.x, style.wrap ? std::min(a.y, y) : a.y);
    const ImVec2 clipMax(b.x, style.wrap ? std::max(b.y, y + blockHeight) : b.y);
    dl->PushClipRect(clipMin, clipMax, true);
    for (std::string_view line : lines) {
        line = style.wrap ? trimmed(line) : line;
        const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0, line.data(), line.data() + line.size());
        const float x = a.x + (rect.width - ts.x) * f.x;
        dl->AddText(font, size, ImVec2(x, y), col, line.data(), line.data() + line.size());
        m.items.push_back(DrawnItem{false, std::string(line), Rect{x, y, ts.x, size}});
        y += size;
    }
    dl->PopClipRect();
}

std::string WindowBackend::TextField(std::string_view id, std::string_view text, const Style& style, const Size& size,
                                     std::string_view hint, bool enabled, const std::string* typedByCode) {
    Impl& m = *impl_;
    m.beforeItem();
    ImFont* font = m.fontFor(style.EffectiveTextSize());
    ImGui::PushFont(font);
    std::string buffer(text);
    const Vec2 box = ControlBox(Vec2{ImGui::CalcTextSize(buffer.c_str()).x + 2 * kPadX, Impl::sizeOf(font) + 2 * kPadY},
                                style, size, style.fillWidth ? m.availWidth() : 0.0f);
    const float w = box.x, h = box.y;
    // ImGui sizes a field by its font and padding: the padding makes up the height asked for.
    const float padY = std::max(kPadY, (h - Impl::sizeOf(font)) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(kPadX, padY));
    ImGui::PushStyleColor(ImGuiCol_Text, toIm(style.textColor));
    ImGui::PushID(std::string(id).c_str());
    ImGui::SetNextItemWidth(w);
    ImGui::BeginDisabled(!enabled);
    if (hint.empty()) ImGui::InputText("##field", &buffer);
    else ImGui::InputTextWithHint("##field", std::string(hint).c_str(), &buffer);
    ImGui::EndDisabled();
    ImGui::PopID();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    ImGui::PopFont();
    m.afterItem();
    if (!enabled) return std::string(text);
    return typedByCode ? *typedByCode : buffer;
}

void WindowBackend::Graph(const Size& size, std::span<const GraphSeries> series, const GraphAxes& axes,
                          const Style& style, bool enabled) {
    Impl& m = *impl_;
    m.beforeItem();
    const float w = size.width > 0 ? size.width : m.availWidth();
    const float h = size.height > 0 ? size.height : kDefaultGraphHeight;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(w, h));
    m.afterItem();

    ImFont* font = m.fontFor(style.EffectiveTextSize());
    const float fs = Impl::sizeOf(font);
    const float alpha = enabled ? 1.0f : ImGui::GetStyle().DisabledAlpha;
    const auto color = [alpha](Color c, float a = 1) {
        c.a *= alpha * a;
        return ImGui::GetColorU32(toIm(c));
    };
    const ImU32 text = color(style.textColor);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    char label[64];
    const auto format = [&label](float v, std::string_view unit) {
        std::snprintf(label, sizeof label, "%g%s%.*s", static_cast<double>(v), unit.empty() ? "" : " ",
                      static_cast<int>(unit.size()), unit.data());
        return label;
    };

    // Grid steps of y: quarters of a top of 1 or 2 x 10^k, fifths otherwise.
    const float ySpan = axes.yMax - axes.yMin;
    const double lead = ySpan / std::pow(10.0, std::floor(std::log10(static_cast<double>(ySpan))));
    const int ySteps = std::fabs(lead - 5) < 1e-3 ? 5 : 4;
    float labelWidth = 0;
    for (int i = 0; i <= ySteps; ++i)
        labelWidth = std::max(labelWidth, font->CalcTextSizeA(fs, FLT_MAX, 0, format(axes.yMin + ySpan * i / ySteps, axes.yUnit)).x);
    const ImVec2 p0(at.x + labelWidth + 6, at.y + fs * 0.5f), p1(at.x + w - 4, at.y + h - fs - 4);
    if (p1.x - p0.x < 4 || p1.y - p0.y < 4) return;
    const float xSpan = axes.xMax - axes.xMin;
    // The top of the y range sits a little below the plot's edge, clear of the marks.
    const float top = p0.y + std::min(8.0f, (p1.y - p0.y) / 4);
    const auto map = [&](Vec2 v) {
        return ImVec2(p0.x + (v.x - axes.xMin) / xSpan * (p1.x - p0.x), p1.y - (v.y - axes.yMin) / ySpan * (p1.y - top));
    };

    dl->AddRectFilled(p0, p1, color(Color{0.04f, 0.05f, 0.07f, 1}));
    for (int i = 0; i <= ySteps; ++i) {
        const float v = axes.yMin + ySpan * i / ySteps;
        const float y = map(Vec2{axes.xMin, v}).y;
        dl->AddLine(ImVec2(p0.x, y), ImVec2(p1.x, y), color(style.textColor, 0.15f));
        const char* t = format(v, axes.yUnit);
        const float tw = font->CalcTextSizeA(fs, FLT_MAX, 0, t).x;
        dl->AddText(font, fs, ImVec2(p0.x - 6 - tw, y - fs * 0.5f), text, t);
    }
    for (int i = 0; i <= 2; ++i) {
        const float v = axes.xMin + xSpan * i / 2;
        const char* t = format(v, axes.xUnit);
        const float tw = font->CalcTextSizeA(fs, FLT_MAX, 0, t).x;
        const float x = std::clamp(map(Vec2{v, axes.yMin}).x - tw * i / 2, at.x, at.x + w - tw);
        dl->AddText(font, fs, ImVec2(x, p1.y + 2), text, t);
    }

    dl->PushClipRect(p0, p1, true);
    for (const GraphSeries& s : series) {
        const ImU32 c = color(s.color);
        m.graphPoints.clear();
        for (const Vec2& v : s.points)
            if (std::isfinite(v.x) && std::isfinite(v.y)) m.graphPoints.push_back(map(v));
        if (m.graphPoints.size() == 1) dl->AddCircleFilled(m.graphPoints[0], 2.5f, c);
        else if (!m.graphPoints.empty())
            dl->AddPolyline(m.graphPoints.data(), static_cast<int>(m.graphPoints.size()), c, 0, 1.5f);
        for (float x : s.marks) {
            if (!std::isfinite(x)) continue;
            const float px = map(Vec2{x, axes.yMin}).x;
            dl->AddLine(ImVec2(px, p0.y), ImVec2(px, p1.y), color(s.color, 0.25f));
            dl->AddTriangleFilled(ImVec2(px - 4, p0.y), ImVec2(px + 4, p0.y), ImVec2(px, p0.y + 7), c);
        }
    }
    // The legend, top left inside the plot.
    float lx = p0.x + 6;
    for (const GraphSeries& s : series) {
        if (s.name.empty()) continue;
        const float ly = p0.y + 3;
        dl->AddRectFilled(ImVec2(lx, ly + fs * 0.3f), ImVec2(lx + 10, ly + fs * 0.7f), color(s.color));
        dl->AddText(font, fs, ImVec2(lx + 14, ly), text, s.name.data(), s.name.data() + s.name.size());
        lx += 14 + font->CalcTextSizeA(fs, FLT_MAX, 0, s.name.data(), s.name.data() + s.name.size()).x + 12;
    }
    dl->PopClipRect();
    dl->AddRect(p0, p1, color(style.textColor, 0.35f));
}

void WindowBackend::BeginScroll(Vec2 position, const Size& size) {
    Impl& m = *impl_;
    m.beforeItem();
    const int index = m.scrollCount++;
    Impl::ScrollState& st = m.scrolls[index];
    const float w = size.width > 0 ? size.width : m.availWidth();
    const float h = size.height;  // 0: the rest of the window
    const Theme& theme = SharedTheme();
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, theme.vScrollbar.exactWidth > 0 ? theme.vScrollbar.exactWidth : 15);
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarRounding, 4);
    // Identified by their order among the pass's scroll views, so that controls appearing before
    // a view (an unfolded list) do not make it a new view scrolled to the top.
    ImGui::PushID(-1 - index);
    ImGui::BeginChild("##scroll", ImVec2(w, h), false, ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar(2);
    Impl::Group g;
    g.scroll = true;
    g.scrollIndex = index;
    g.scrollCurrent = ImGui::GetScrollY();
    // A position the caller changed since the last pass wins over ImGui's own (wheel, bar drag).
    g.scrollSetByCaller = !(position.y == st.lastReturned);
    g.scrollTarget = g.scrollSetByCaller ? position.y : g.scrollCurrent;
    g.right = ImGui::GetContentRegionMax().x;
    m.groups.push_back(g);
}

Vec2 WindowBackend::EndScroll() {
    Impl& m = *impl_;
    Impl::Group g = m.top();
    m.groups.pop_back();
    ImGuiWindow* win = ImGui::GetCurrentWindow();
    const float content = win->DC.CursorMaxPos.y - win->DC.CursorStartPos.y;
    const float view = win->InnerRect.GetHeight();
    const float max = std::max(0.0f, content - view);
    float y = g.scrollTarget;
    if (!(y > 0)) y = 0;
    y = std::min(y, max);
    if (g.scrollSetByCaller || y != g.scrollCurrent) ImGui::SetScrollY(y);  // applied at the next pass
    m.scrolls[g.scrollIndex].lastReturned = y;
    ImGui::EndChild();
    ImGui::PopID();
    m.afterItem();
    return Vec2{0, y};
}

}  // namespace eng::gui

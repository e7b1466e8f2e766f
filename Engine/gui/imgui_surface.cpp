#include "Engine/gui/imgui_surface.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>

#include "Engine/gui/headless.hpp"

namespace eng::gui {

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

namespace detail {

ConsoleFonts AddFonts(ImFontAtlas& atlas, float scale, const std::vector<float>& textSizes, const std::string& fontPath) {
    ConsoleFonts out;
    if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
    std::vector<float> sizes;
    for (float s : textSizes)
        if (s > 0 && std::isfinite(s)) sizes.push_back(s);
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    // ImGui stops the program on a font file it cannot read, so the file is looked for first.
    std::error_code ec;
    const bool haveFont = !fontPath.empty() && std::filesystem::exists(fontPath, ec);
    for (float s : sizes) {
        const float pixels = std::max(1.0f, std::round(s * scale));
        ImFont* f = haveFont ? atlas.AddFontFromFileTTF(fontPath.c_str(), pixels) : nullptr;
        if (!f) {
            ImFontConfig config;
            config.SizePixels = pixels;
            f = atlas.AddFontDefault(&config);
        }
        f->Scale = s / pixels;
        out.bySize.emplace_back(s, f);
    }
    return out;
}

}  // namespace detail

ConsoleFonts AddConsoleFonts(ImFontAtlas& atlas, float scale, const std::vector<float>& sizes,
                             const std::string& fontPath) {
    // The first font of an atlas is its default: without one of the game's, ImGui's own would
    // have been, and stays.
    if (atlas.Fonts.empty()) atlas.AddFontDefault();
    return detail::AddFonts(atlas, scale, sizes, fontPath);
}

namespace {

// A font and the size (GUI pixels) it draws at. `own`: a console font drawn at its own size;
// otherwise the default font, scaled for the size while it is pushed.
struct FontRef {
    ImFont* font = nullptr;
    float size = 0;
    bool own = false;
};

// The console's look, pushed around each of its windows: the metrics the layout assumes and the
// dark colours its text colours are chosen for, with opaque windows (one drawn over another, the
// link monitor over the console, hides what is below).
struct Look {
    ImGuiStyle dark;
    Look() {
        ImGui::StyleColorsDark(&dark);
        dark.Colors[ImGuiCol_WindowBg].w = 1;
    }
    static constexpr int kVars = 10;
    void push() const {
        for (int i = 0; i < ImGuiCol_COUNT; ++i) ImGui::PushStyleColor(i, dark.Colors[i]);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kSpacing, kSpacing));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(kPadX, kPadY));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemInnerSpacing, dark.ItemInnerSpacing);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 4.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 3.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, dark.ChildRounding);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, dark.WindowBorderSize);
        ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, dark.ChildBorderSize);
        ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, dark.FrameBorderSize);
        ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, dark.DisabledAlpha);
    }
    static void pop() {
        ImGui::PopStyleVar(kVars);
        ImGui::PopStyleColor(ImGuiCol_COUNT);
    }
};

const Look& look() {
    static const Look l;
    return l;
}

constexpr ImGuiWindowFlags kWindowFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                          ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

}  // namespace

struct ImGuiSurface::Impl {
    ConsoleFonts given;
    std::vector<std::pair<float, ImFont*>> fonts;  // the given ones, when the atlas still holds them built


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
        int viewItem = -1;         // a scroll view's own entry in items
    };
    std::vector<Group> groups;
    std::vector<std::unique_ptr<ImDrawListSplitter>> splitters;
    size_t splittersUsed = 0;
    struct ScrollState {
        float lastReturned = NAN;
        // The last pass went to the end (asked past it, or followed it), with this content height.
        bool atEnd = false;
        float content = 0;
    };
    std::map<int, ScrollState> scrolls;  // by order in the pass
    int scrollCount = 0;
    std::map<std::string, int> captionCount;  // buttons of this pass by caption
    std::vector<ImVec2> graphPoints;          // a graph's mapped points, kept for the next graph
    std::vector<DrawnItem> items, lastItems;  // this pass's drawn items, and the last pass's
    // The current window's drag in this pass: where a drag of one of its strips puts it.
    struct WindowDrag {
        Rect rect;        // the rectangle the window was given
        bool moved = false;
        Vec2 to{};        // its new top left, when moved
        int strips = 0;   // drag strips so far, which number them within the window
    } drag;
    // The press that began the drag going on: the strip (ImGui's id of it), the pointer and
    // the window's top left then. The window follows the pointer from there, so it lands under
    // the pointer whichever frames the moves and the release came in.
    struct DragAnchor {
        ImGuiID strip = 0;  // 0: no drag
        ImVec2 pointer{};
        Vec2 window{};
    } anchor;
    ImVec2 windowPos{};
    bool bareOpen = false;  // the window of controls drawn outside any window

    void checkFonts() {
        // A game may clear or rebuild its atlas: fonts it no longer holds (or holds unbuilt) are
        // not used. Their pointers are only compared, never followed, until found in the atlas.
        fonts.clear();
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        for (const auto& [s, f] : given.bySize) {
            const bool held = atlas && std::find(atlas->Fonts.begin(), atlas->Fonts.end(), f) != atlas->Fonts.end();
            if (!held || !f->IsLoaded()) {
                fonts.clear();
                return;
            }
            fonts.emplace_back(s, f);
        }
    }

    FontRef fontFor(float size) const {
        if (fonts.empty()) return FontRef{ImGui::GetDefaultFont(), size, false};
        ImFont* best = fonts.front().second;
        float bestDiff = INFINITY;
        for (const auto& [s, f] : fonts) {
            const float d = std::fabs(s - size);
            if (d < bestDiff) bestDiff = d, best = f;
        }
        const float own = best->FontSize * best->Scale;
        return FontRef{best, own, ImGui::GetIO().FontGlobalScale == 1};
    }
    // ImGui sizes the text of a pushed font by the font's scale when it is pushed: a font not
    // drawn at its own size is pushed with the scale of the size, which is then given back.
    static void pushFont(const FontRef& f) {
        const float scale = f.size / (f.font->FontSize * ImGui::GetIO().FontGlobalScale);
        if (f.own || !(scale > 0) || !std::isfinite(scale)) {
            ImGui::PushFont(f.font);
            return;
        }
        const float saved = f.font->Scale;
        f.font->Scale = scale;
        ImGui::PushFont(f.font);
        f.font->Scale = saved;
    }

    // Controls outside any window go into a bare window at the top left: no background, no
    // border, as large as they are.
    void ensureWindow() {
        if (!groups.empty()) return;
        look().push();
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
        ImGui::Begin("###gc-bare", nullptr,
                     kWindowFlags | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysAutoResize);
        ImGui::PopStyleVar(2);
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        bareOpen = true;
        windowPos = ImGui::GetWindowPos();
        Group g;
        g.right = ImGui::GetIO().DisplaySize.x;
        groups.push_back(g);
    }
    void closeBare() {
        if (!bareOpen) return;
        bareOpen = false;
        groups.clear();
        ImGui::End();
        Look::pop();
    }

    Group& top() { return groups.back(); }

    // The scroll view the current window's controls go into, as its entry in items; -1: none.
    int currentView() const {
        for (auto it = groups.rbegin(); it != groups.rend(); ++it)
            if (it->scroll) return it->viewItem;
        return -1;
    }
    static Rect currentClip() {
        const ImDrawList* dl = ImGui::GetWindowDrawList();
        const ImVec2 a = dl->GetClipRectMin(), b = dl->GetClipRectMax();
        return Rect{a.x, a.y, b.x - a.x, b.y - a.y};
    }
    void record(ItemKind kind, std::string text, ImVec2 min, ImVec2 max, Rect clip) {
        items.push_back(DrawnItem{kind == ItemKind::Button, std::move(text), Rect{min.x, min.y, max.x - min.x, max.y - min.y},
                                  kind, clip, currentView()});
    }
    void recordLastItem(ItemKind kind, std::string text) {
        record(kind, std::move(text), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), currentClip());
    }

    // Sizes of wrapped texts in the current font, by content, font and wrap width.
    std::unordered_map<uint64_t, ImVec2> wrapped;
    ImVec2 wrappedSize(std::string_view text, float wrapWidth, const FontRef& font) {
        uint64_t key = std::hash<std::string_view>{}(text);
        uint32_t bits = 0, sizeBits = 0;
        std::memcpy(&bits, &wrapWidth, sizeof bits);
        std::memcpy(&sizeBits, &font.size, sizeof sizeBits);
        key ^= (reinterpret_cast<uintptr_t>(font.font) * 0x9E3779B97F4A7C15ull) ^ (uint64_t{bits} << 17) ^ text.size() ^
               (uint64_t{sizeBits} << 29);
        if (const auto it = wrapped.find(key); it != wrapped.end()) return it->second;
        if (wrapped.size() > 8192) wrapped.clear();
        pushFont(font);
        const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false, wrapWidth);
        ImGui::PopFont();
        wrapped.emplace(key, size);
        return size;
    }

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

ImGuiSurface::ImGuiSurface(ConsoleFonts fonts) : impl_(std::make_unique<Impl>()) { impl_->given = std::move(fonts); }
ImGuiSurface::~ImGuiSurface() = default;

void ImGuiSurface::SetFonts(ConsoleFonts fonts) {
    impl_->given = std::move(fonts);
    impl_->fonts.clear();
    impl_->wrapped.clear();
}

const std::vector<ImGuiSurface::DrawnItem>& ImGuiSurface::LastPassItems() const noexcept { return impl_->lastItems; }

void ImGuiSurface::BeginPass() {
    Impl& m = *impl_;
    m.checkFonts();
    m.groups.clear();
    m.bareOpen = false;
    m.scrollCount = 0;
    m.captionCount.clear();
    m.splittersUsed = 0;
    m.items.clear();
}

void ImGuiSurface::EndPass() {
    impl_->closeBare();
    std::swap(impl_->items, impl_->lastItems);
}

Rect ImGuiSurface::Window(int id, Rect rect, std::string_view title, const std::function<void()>& content) {
    Impl& m = *impl_;
    if (m.bareOpen && m.groups.size() == 1) m.closeBare();
    look().push();
    ImGui::SetNextWindowPos(ImVec2(rect.x, rect.y), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(rect.width, rect.height), ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    const std::string name = std::string(title) + "###gc-window-" + std::to_string(id);
    ImGui::Begin(name.c_str(), nullptr, kWindowFlags);
    ImGui::PopStyleVar();
    // Painter's order, as the headless record has it: a window drawn later in the pass lies above
    // the ones drawn before it, whichever was clicked last.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    const auto savedGroups = std::move(m.groups);
    m.groups.clear();
    Impl::Group g;
    g.right = rect.width;
    m.groups.push_back(g);
    const Impl::WindowDrag savedDrag = m.drag;
    const ImVec2 savedPos = m.windowPos;
    m.drag = Impl::WindowDrag{rect};
    m.windowPos = ImGui::GetWindowPos();
    try {
        content();
    } catch (...) {
        // The GUI front has closed the content's groups; end the window so ImGui stays balanced.
        m.drag = savedDrag;
        m.windowPos = savedPos;
        m.groups = savedGroups;
        ImGui::End();
        Look::pop();
        throw;
    }
    const Impl::WindowDrag drag = m.drag;
    m.drag = savedDrag;
    m.windowPos = savedPos;
    m.groups = savedGroups;
    ImGui::End();
    Look::pop();
    if (!drag.moved) return rect;
    return Rect{drag.to.x, drag.to.y, rect.width, rect.height};
}

void ImGuiSurface::DragStrip(Rect strip) {
    const ImVec2 size = ImGui::GetWindowSize();
    const float w = std::min(strip.width, size.x - strip.x), h = std::min(strip.height, size.y - strip.y);
    if (w <= 0 || h <= 0) return;
    Impl& m = *impl_;
    const ImVec2 saved = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(strip.x, strip.y));
    // Numbered within its window, so that windows coming and going do not rename it mid-drag.
    ImGui::PushID(m.drag.strips++);
    ImGui::InvisibleButton("##drag-strip", ImVec2(w, h));
    const ImGuiID id = ImGui::GetItemID();
    const ImVec2 pointer = ImGui::GetIO().MousePos;
    if (ImGui::IsItemActivated()) m.anchor = Impl::DragAnchor{id, pointer, Vec2{m.drag.rect.x, m.drag.rect.y}};
    // The frame of the release counts too: its moves are the drag's last.
    const bool dragging = ImGui::IsItemActive() || ImGui::IsItemDeactivated();
    if (dragging && m.anchor.strip == id && ImGui::IsMousePosValid(&pointer)) {
        m.drag.moved = true;
        m.drag.to = Vec2{m.anchor.window.x + pointer.x - m.anchor.pointer.x,
                         m.anchor.window.y + pointer.y - m.anchor.pointer.y};
    }
    if (ImGui::IsItemDeactivated() && m.anchor.strip == id) m.anchor = Impl::DragAnchor{};
    ImGui::PopID();
    ImGui::SetCursorPos(saved);
}

void ImGuiSurface::BeginRegion(Rect area) {
    Impl& m = *impl_;
    m.ensureWindow();
    ImGui::SetCursorPos(ImVec2(area.x, area.y));
    Impl::Group g;
    g.right = area.x + area.width;
    m.groups.push_back(g);
    ImGui::BeginGroup();
    const ImVec2 a(m.windowPos.x + area.x, m.windowPos.y + area.y);
    ImGui::PushClipRect(a, ImVec2(a.x + area.width, a.y + area.height), true);
}

void ImGuiSurface::EndRegion() {
    ImGui::PopClipRect();
    ImGui::EndGroup();
    impl_->groups.pop_back();
}

void ImGuiSurface::BeginRow(const Style* box) {
    impl_->ensureWindow();
    impl_->beginGroup(true, box);
}
void ImGuiSurface::EndRow() { impl_->endGroup(); }
void ImGuiSurface::BeginColumn(const Style* box) {
    impl_->ensureWindow();
    impl_->beginGroup(false, box);
}
void ImGuiSurface::EndColumn() { impl_->endGroup(); }

void ImGuiSurface::Gap(float pixels) {
    impl_->ensureWindow();
    impl_->top().pendingGap += pixels;
}

bool ImGuiSurface::Button(std::string_view caption, const Style& style, const Size& size, bool enabled,
                           bool pressedByCode) {
    Impl& m = *impl_;
    m.ensureWindow();
    m.beforeItem();
    Impl::pushFont(m.fontFor(style.EffectiveTextSize()));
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
    m.record(ItemKind::Button, label, at, ImVec2(at.x + w, at.y + h), Impl::currentClip());
    ImGui::EndDisabled();
    ImGui::PopID();
    ImGui::PopID();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(filled ? 4 : 1);
    ImGui::PopFont();
    m.afterItem();
    return (pressed || pressedByCode) && enabled;
}

void ImGuiSurface::Text(std::string_view text, const Style& style, bool enabled) {
    Impl& m = *impl_;
    m.ensureWindow();
    m.beforeItem();
    const FontRef font = m.fontFor(style.EffectiveTextSize());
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
    Impl::pushFont(font);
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
    m.recordLastItem(ItemKind::Text, std::string(text));
    ImGui::EndDisabled();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    m.afterItem();
}

Vec2 ImGuiSurface::MeasureText(std::string_view text, const Style& style) {
    const FontRef ref = impl_->fontFor(style.EffectiveTextSize());
    ImFont* font = ref.font;
    const float size = ref.size;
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

namespace {

// The lines TextAt draws: the text's own, each wrapped at `width` when `wrap` and width > 0.
void drawnLines(ImFont* font, float size, std::string_view text, bool wrap, float width,
                std::vector<std::string_view>& lines) {
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        while (wrap && width > 0 && !line.empty() &&
               font->CalcTextSizeA(size, FLT_MAX, 0, line.data(), line.data() + line.size()).x > width) {
            const char* cut = font->CalcWordWrapPositionA(1.0f, line.data(), line.data() + line.size(), width);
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
}

// Trailing blanks of a wrapped line take no room in its alignment.
std::string_view trimmedLine(std::string_view l) {
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    return l;
}

}  // namespace

Vec2 ImGuiSurface::MeasureWrappedText(std::string_view text, const Style& style, float width) {
    const FontRef ref = impl_->fontFor(style.EffectiveTextSize());
    std::vector<std::string_view> lines;
    drawnLines(ref.font, ref.size, text, true, width, lines);
    float widest = 0;
    for (std::string_view line : lines) {
        line = trimmedLine(line);
        widest = std::max(widest, ref.font->CalcTextSizeA(ref.size, FLT_MAX, 0, line.data(), line.data() + line.size()).x);
    }
    return Vec2{widest, ref.size * static_cast<float>(lines.size())};
}

void ImGuiSurface::TextAt(Rect rect, std::string_view text, const Style& style, bool enabled) {
    Impl& m = *impl_;
    m.ensureWindow();
    const FontRef ref = m.fontFor(style.EffectiveTextSize());
    ImFont* font = ref.font;
    const float size = ref.size;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 a(m.windowPos.x + rect.x, m.windowPos.y + rect.y);
    const ImVec2 b(a.x + rect.width, a.y + rect.height);
    ImVec4 color = toIm(style.textColor);
    if (!enabled) color.w *= ImGui::GetStyle().DisabledAlpha;
    const ImU32 col = ImGui::GetColorU32(color);
    const ImVec2 f = alignFactors(style.align);

    std::vector<std::string_view> lines;
    drawnLines(font, size, text, style.wrap, rect.width, lines);
    const float blockHeight = size * static_cast<float>(lines.size());
    float y = a.y + (rect.height - blockHeight) * f.y;
    // Clipped at the rectangle's sides; a wrapped block taller than the rectangle shows whole.
    const ImVec2 clipMin(a.x, style.wrap ? std::min(a.y, y) : a.y);
    const ImVec2 clipMax(b.x, style.wrap ? std::max(b.y, y + blockHeight) : b.y);
    const Rect outer = Impl::currentClip();
    dl->PushClipRect(clipMin, clipMax, true);
    for (std::string_view line : lines) {
        line = style.wrap ? trimmedLine(line) : line;
        const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0, line.data(), line.data() + line.size());
        const float x = a.x + (rect.width - ts.x) * f.x;
        dl->AddText(font, size, ImVec2(x, y), col, line.data(), line.data() + line.size());
        // Listed as shown: cut to the rectangle's sides.
        const ImVec2 lo(std::max(x, clipMin.x), std::max(y, clipMin.y));
        const ImVec2 hi(std::max(lo.x, std::min(x + ts.x, clipMax.x)), std::max(lo.y, std::min(y + size, clipMax.y)));
        m.record(ItemKind::TextLine, std::string(line), lo, hi, outer);
        y += size;
    }
    dl->PopClipRect();
}

std::string ImGuiSurface::TextField(std::string_view id, std::string_view text, const Style& style, const Size& size,
                                     std::string_view hint, bool enabled, const std::string* typedByCode) {
    Impl& m = *impl_;
    m.ensureWindow();
    m.beforeItem();
    const FontRef font = m.fontFor(style.EffectiveTextSize());
    Impl::pushFont(font);
    std::string buffer(text);
    const Vec2 box = ControlBox(Vec2{ImGui::CalcTextSize(buffer.c_str()).x + 2 * kPadX, font.size + 2 * kPadY},
                                style, size, style.fillWidth ? m.availWidth() : 0.0f);
    const float w = box.x, h = box.y;
    // ImGui sizes a field by its font and padding: the padding makes up the height asked for.
    const float padY = std::max(kPadY, (h - font.size) / 2);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(kPadX, padY));
    ImGui::PushStyleColor(ImGuiCol_Text, toIm(style.textColor));
    ImGui::PushID(std::string(id).c_str());
    ImGui::SetNextItemWidth(w);
    ImGui::BeginDisabled(!enabled);
    if (hint.empty()) ImGui::InputText("##field", &buffer);
    else ImGui::InputTextWithHint("##field", std::string(hint).c_str(), &buffer);
    m.recordLastItem(ItemKind::Field, std::string(id));
    ImGui::EndDisabled();
    ImGui::PopID();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    ImGui::PopFont();
    m.afterItem();
    if (!enabled) return std::string(text);
    return typedByCode ? *typedByCode : buffer;
}

void ImGuiSurface::Graph(const Size& size, std::span<const GraphSeries> series, const GraphAxes& axes,
                          const Style& style, bool enabled) {
    Impl& m = *impl_;
    m.ensureWindow();
    m.beforeItem();
    const float w = size.width > 0 ? size.width : m.availWidth();
    const float h = size.height > 0 ? size.height : kDefaultGraphHeight;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(w, h));
    m.recordLastItem(ItemKind::Graph, {});
    m.afterItem();

    const FontRef ref = m.fontFor(style.EffectiveTextSize());
    ImFont* font = ref.font;
    const float fs = ref.size;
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

void ImGuiSurface::BeginScroll(Vec2 position, const Size& size) {
    Impl& m = *impl_;
    m.ensureWindow();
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
    const Rect outer = Impl::currentClip();
    ImGui::BeginChild("##scroll", ImVec2(w, h), false, ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar(2);
    const ImVec2 viewMin = ImGui::GetWindowPos(), viewSize = ImGui::GetWindowSize();
    m.record(ItemKind::ScrollView, {}, viewMin, ImVec2(viewMin.x + viewSize.x, viewMin.y + viewSize.y), outer);
    Impl::Group g;
    g.viewItem = static_cast<int>(m.items.size()) - 1;
    g.scroll = true;
    g.scrollIndex = index;
    g.scrollCurrent = ImGui::GetScrollY();
    // A position the caller changed since the last pass wins over ImGui's own (wheel, bar drag).
    g.scrollSetByCaller = !(position.y == st.lastReturned);
    g.scrollTarget = g.scrollSetByCaller ? position.y : g.scrollCurrent;
    g.right = ImGui::GetContentRegionMax().x;
    m.groups.push_back(g);
}

Vec2 ImGuiSurface::EndScroll() {
    Impl& m = *impl_;
    Impl::Group g = m.top();
    m.groups.pop_back();
    ImGuiWindow* win = ImGui::GetCurrentWindow();
    const float content = win->DC.CursorMaxPos.y - win->DC.CursorStartPos.y;
    const float view = win->InnerRect.GetHeight();
    const float max = std::max(0.0f, content - view);
    Impl::ScrollState& st = m.scrolls[g.scrollIndex];
    float y = g.scrollTarget;
    if (!(y > 0)) y = 0;
    // The bar is shown from the pass after the content first outgrew the view: that pass wraps
    // the texts narrower, and the content grows below the end the pass before went to. A view
    // sent to the end that nobody moved since follows it while the content height changes.
    const bool follow = st.atEnd && !g.scrollSetByCaller && content != st.content &&
                        std::fabs(g.scrollCurrent - st.lastReturned) < 1;
    if (follow) y = max;
    st.atEnd = follow || (g.scrollSetByCaller && y >= max);
    st.content = content;
    y = std::min(y, max);
    if (g.scrollSetByCaller || y != g.scrollCurrent) ImGui::SetScrollY(y);  // applied at the next pass
    st.lastReturned = y;
    ImGui::EndChild();
    ImGui::PopID();
    m.afterItem();
    return Vec2{0, y};
}

}  // namespace eng::gui

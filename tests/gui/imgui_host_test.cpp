// The console in a game's own Dear ImGui frame: a real ImGui context with no platform or renderer
// backend, a frame of the game's own window, the console's step and GUI pass through eng::host,
// ImGui::Render(). The draw data holds both; a click made through the IO presses a console
// button; nothing is drawn outside the display; the closed console adds next to nothing; the
// console's fonts, the fallback to the game's default font, and an atlas cleared under the surface.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Assets/script/Monitor/LinkMonitor.h"
#include "Assets/script/Monitor/MonitorPanel.h"
#include "Engine/core/input.hpp"
#include "Engine/gui/imgui_host.hpp"
#include "Engine/gui/imgui_surface.hpp"
#include "tests/support/headless_console.hpp"

namespace {

namespace gui = eng::gui;
using Base::Debuger;

class ImGuiHost : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1280, 800);
        io.DeltaTime = 1.0f / 60;

        eng::World::Get().Clear();
        eng::gui::ResetSharedTheme();
        gc::test::ClearConsoleLines();
        Debuger::Enabled(true);
        console = Debuger::Instance();
        ASSERT_TRUE(eng::IsAlive(console));
        Debuger::debugWorking.store(false);
    }
    void TearDown() override {
        // The pointer up, so that the next case starts with no press.
        ImGui::GetIO().MouseDown[0] = false;
        frame();
        gc::test::StopHeadlessConsole();
        Monitor::LinkMonitor::Get().Reset();
        ImGui::DestroyContext();
    }

    // The game's start-up: its fonts (the console's added or not) and the atlas built, as its
    // renderer would.
    void buildAtlas(bool consoleFonts) {
        ImGuiIO& io = ImGui::GetIO();
        if (consoleFonts) surface.SetFonts(gui::AddConsoleFonts(*io.Fonts));
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }

    // One frame of the game's loop.
    ImDrawData* frame() {
        ImGui::NewFrame();
        eng::host::Step();
        ImGui::SetNextWindowPos(ImVec2(400, 300), ImGuiCond_Always);
        ImGui::Begin("Game");
        ImGui::TextUnformatted("score 12");
        ImGui::End();
        eng::host::Gui(surface);
        ImGui::Render();
        return ImGui::GetDrawData();
    }

    static bool isGame(const ImDrawList* list) { return std::strcmp(list->_OwnerName, "Game") == 0; }
    // Vertices of the console's draw lists (every list but the game's).
    static int consoleVertices(const ImDrawData& data) {
        int n = 0;
        for (int i = 0; i < data.CmdListsCount; ++i)
            if (!isGame(data.CmdLists[i])) n += data.CmdLists[i]->VtxBuffer.Size;
        return n;
    }
    const gui::ImGuiSurface::DrawnItem* item(const std::string& text, bool button) const {
        for (const auto& i : surface.LastPassItems())
            if (i.button == button && i.text == text) return &i;
        return nullptr;
    }
    // A click at the centre of the button: pressed in one frame, released in the next.
    void click(const std::string& caption) {
        const auto* b = item(caption, true);
        ASSERT_NE(b, nullptr) << caption;
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(b->rect.x + b->rect.width / 2, b->rect.y + b->rect.height / 2);
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
    }
    // The height of a button of 30-pixel text, in a pass of its own.
    float probeButtonHeight() {
        ImGui::NewFrame();
        gui::BeginPass(surface);
        gui::FloatingWindow(7, eng::Rect{0, 0, 300, 200}, [](int) {
            gui::Style style;
            style.textSize = 30;
            gui::Button("Probe", style);
        }, "");
        gui::EndPass();
        ImGui::Render();
        const auto* b = item("Probe", true);
        return b ? b->rect.height : 0;
    }
    static void queue(int n) {
        std::lock_guard lock(Debuger::toLogQueueLock);
        for (int i = 0; i < n; ++i) Debuger::toLogQueue.emplace_back("line " + std::to_string(i), Debuger::colorLog);
    }

    gui::ImGuiSurface surface;
    std::shared_ptr<Debuger> console;
};

// At each display size: the game's window and the console's (with the monitor strip and the
// monitor window, as the program installs them) are in the draw data, the console placed for the
// display the IO gives, and every pixel the console can draw (a command's clip rectangle, cut to
// its vertices) inside the display.
TEST_F(ImGuiHost, DrawsBesideTheGameAndInsideTheDisplay) {
    buildAtlas(true);
    Monitor::MonitorPanel::Install(true);
    for (const ImVec2 display : {ImVec2(1280, 800), ImVec2(800, 600), ImVec2(640, 480)}) {
        SCOPED_TRACE(std::to_string(display.x) + "x" + std::to_string(display.y));
        ImGui::GetIO().DisplaySize = display;
        console->placedAtUiScale = 0;  // placed again, for this display, as at its creation
        queue(3);
        frame();
        const ImDrawData* data = frame();
        EXPECT_EQ(eng::screen::Width(), static_cast<int>(display.x));
        EXPECT_EQ(eng::screen::Height(), static_cast<int>(display.y));

        bool game = false, consoleWindow = false, strip = false, monitor = false;
        for (int i = 0; i < data->CmdListsCount; ++i) {
            const ImDrawList* list = data->CmdLists[i];
            game |= isGame(list) && list->VtxBuffer.Size > 0;
            const auto owned = [list](const char* id) {
                return std::strstr(list->_OwnerName, id) != nullptr && list->VtxBuffer.Size > 0;
            };
            consoleWindow |= owned("###gc-window-0");
            strip |= owned("###gc-window-10");
            monitor |= owned("###gc-window-11");
            if (isGame(list)) continue;
            for (const ImDrawCmd& cmd : list->CmdBuffer) {
                if (cmd.ElemCount == 0) continue;
                ImVec2 lo(FLT_MAX, FLT_MAX), hi(-FLT_MAX, -FLT_MAX);
                for (unsigned k = 0; k < cmd.ElemCount; ++k) {
                    const ImVec2 p = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + k)])].pos;
                    lo = ImVec2(std::min(lo.x, p.x), std::min(lo.y, p.y));
                    hi = ImVec2(std::max(hi.x, p.x), std::max(hi.y, p.y));
                }
                const float x0 = std::max(lo.x, cmd.ClipRect.x), y0 = std::max(lo.y, cmd.ClipRect.y);
                const float x1 = std::min(hi.x, cmd.ClipRect.z), y1 = std::min(hi.y, cmd.ClipRect.w);
                if (x0 >= x1 || y0 >= y1) continue;  // draws nothing
                EXPECT_GE(x0, 0) << list->_OwnerName;
                EXPECT_GE(y0, 0) << list->_OwnerName;
                EXPECT_LE(x1, display.x) << list->_OwnerName;
                EXPECT_LE(y1, display.y) << list->_OwnerName;
            }
        }
        EXPECT_TRUE(game);
        EXPECT_TRUE(consoleWindow);
        EXPECT_TRUE(strip);
        EXPECT_TRUE(monitor);
        // The console's window as the component places it on a screen of the display's size.
        const ImGuiWindow* w = ImGui::FindWindowByName("###gc-window-0");
        ASSERT_NE(w, nullptr);
        EXPECT_NEAR(w->Size.x, std::min(display.x * 0.99f, display.x - 10), 1);  // ImGui keeps whole pixels
        EXPECT_NEAR(w->Size.y, std::min(display.y * 0.94f, display.y - 60), 1);
        for (const char* caption : {"Clear", "Connect", "Up", "Down"}) EXPECT_NE(item(caption, true), nullptr) << caption;
    }
}

// The pointer of the IO reaches eng::input in the engine's coordinates (origin lower left, y
// up), and a click made through the IO presses the console's "Clear".
TEST_F(ImGuiHost, ClickThroughTheIoPressesClear) {
    buildAtlas(true);
    queue(4);
    frame();
    frame();
    ASSERT_EQ(Debuger::logList.size(), 4u);

    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(100, 50);
    io.MouseDown[0] = true;
    frame();
    EXPECT_FLOAT_EQ(eng::input::MouseX(), 100);
    EXPECT_FLOAT_EQ(eng::input::MouseY(), 800 - 1 - 50);
    EXPECT_TRUE(eng::input::MousePressedThisFrame());
    EXPECT_TRUE(eng::input::MouseHeld());
    io.MouseDown[0] = false;
    frame();
    EXPECT_TRUE(eng::input::MouseReleasedThisFrame());
    EXPECT_FALSE(eng::input::MouseHeld());
    EXPECT_EQ(Debuger::logList.size(), 4u);  // a click beside the buttons presses none

    click("Clear");
    EXPECT_TRUE(Debuger::logList.empty());
}

// Closed, the console draws only its "Open" button, in a window without background: next to
// nothing beside the open console; a click on it opens the console again.
TEST_F(ImGuiHost, ClosedConsoleAddsNextToNothing) {
    buildAtlas(true);
    queue(20);
    frame();
    const int open = consoleVertices(*frame());
    console->isOpen = false;
    frame();
    const int closed = consoleVertices(*frame());
    ASSERT_EQ(surface.LastPassItems().size(), 1u);
    EXPECT_EQ(surface.LastPassItems()[0].text, "Open");
    EXPECT_GT(closed, 0);
    EXPECT_LE(closed, 200);  // a rounded button and four glyphs
    EXPECT_LT(closed * 10, open);

    click("Open");
    EXPECT_TRUE(console->isOpen);
}

// Text is drawn at the style's sizes with the console's fonts, and with the game's default font
// scaled to them when the game added none or cleared its atlas since; the game's default font is
// left as it was.
TEST_F(ImGuiHost, FontsAddedOrTheGamesDefaultScaled) {
    const auto heights = [this] {
        std::vector<float> h;
        for (const auto& i : surface.LastPassItems())
            if (i.kind == gui::ImGuiSurface::ItemKind::TextLine) h.push_back(i.rect.height);
        return h;
    };
    const auto allIn = [](const std::vector<float>& h, const std::vector<float>& sizes) {
        return !h.empty() && std::all_of(h.begin(), h.end(), [&](float v) {
            return std::find(sizes.begin(), sizes.end(), v) != sizes.end();
        });
    };
    for (const bool added : {true, false}) {
        SCOPED_TRACE(added ? "console fonts" : "no console fonts");
        if (!added) {
            ImGui::DestroyContext();
            ImGui::CreateContext();
            ImGui::GetIO().IniFilename = nullptr;
            ImGui::GetIO().DisplaySize = ImVec2(1280, 800);
            ImGui::GetIO().DeltaTime = 1.0f / 60;
            surface.SetFonts({});
        }
        buildAtlas(added);
        ImGuiIO& io = ImGui::GetIO();
        const ImFont* gameDefault = io.Fonts->Fonts[0];
        EXPECT_EQ(io.Fonts->Fonts.Size, added ? 1 + static_cast<int>(gui::kConsoleTextSizes.size()) : 1);
        frame();
        frame();
        // The strip's texts (status, ping figures, frame rate): at the console's sizes nearest to
        // their styles', or at their styles' own with the default font scaled (not its 13 pixels).
        const std::vector<float> h = heights();
        if (added) EXPECT_TRUE(allIn(h, gui::kConsoleTextSizes)) << testing::PrintToString(h);
        else EXPECT_TRUE(!h.empty() && *std::min_element(h.begin(), h.end()) >= gui::kDefaultTextSize)
            << testing::PrintToString(h);
        // A button sized by its text: the text's line is the style's size with either font.
        EXPECT_FLOAT_EQ(probeButtonHeight(), 30 + 2 * gui::HeadlessMetrics::kPadY);
        EXPECT_EQ(ImGui::GetDefaultFont(), gameDefault);
        EXPECT_EQ(gameDefault->Scale, 1.0f);
        EXPECT_EQ(gameDefault->FontSize, 13.0f);
    }
    // The console's fonts gone with a cleared atlas: the surface falls back instead of using them.
    surface.SetFonts(gui::AddConsoleFonts(*ImGui::GetIO().Fonts));
    buildAtlas(false);
    frame();
    ImGui::GetIO().Fonts->Clear();
    buildAtlas(false);
    frame();
    frame();
    EXPECT_FALSE(heights().empty());
    EXPECT_FLOAT_EQ(probeButtonHeight(), 30 + 2 * gui::HeadlessMetrics::kPadY);
}

}  // namespace

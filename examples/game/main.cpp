// A small game with the console overlaid: its own SDL2 window, OpenGL renderer, Dear ImGui frame
// and loop; a square bounces across it. The console is dropped in with the lines marked
// "console:", and the game talks to its gateway through GameClient: it connects, sends a message
// a second with Output and shows what comes back through the message listener.
//
//   game --gateway HOST:PORT [--frames N --screenshot FILE.png]
//
// The console starts closed; the stroke 2,1,4,3 drawn with the mouse held (through the screen's
// quadrants: upper left, upper right, lower right, lower left) opens it, and F1 opens and closes
// it. Each of these says so on standard output. Exit status 0 after the window is closed or N
// frames; 1 when the window cannot be made or the screenshot cannot be written.
#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Assets/script/Debuger.h"
#include "Assets/script/Launch.h"
#include "Assets/script/Monitor/MonitorPanel.h"
#include "Assets/script/Net/GameClient.h"
#include "Engine/core/network.hpp"
#include "Engine/core/world.hpp"
#include "Engine/gui/imgui_host.hpp"
#include "Engine/gui/imgui_surface.hpp"
#include "Engine/host/services.hpp"
#include "scene.hpp"

namespace {

// console: what the game tells the console of its platform; the rest is the engine's own (stored
// settings, log output, data folder, ICMP echo). This game's network is always up.
struct GameServices : eng::host::EngineServices {
    eng::network::Reachability GetReachability() override { return eng::network::Reachability::LocalNetwork; }
};

void say(const std::string& line) {
    std::printf("game: %s\n", line.c_str());
    std::fflush(stdout);  // read while the game runs (its run.sh waits for these lines)
}

// console: closed at first, opened by the stroke (a named trigger of the console). Once its
// first step has made it.
void closeUntilTheStroke() {
    if (auto c = Base::Debuger::Instance()) c->isOpen = false;
    Base::Debuger::AddTrigger("2,1,4,3", [](const std::string& stroke) {
        if (auto c = Base::Debuger::Instance()) c->isOpen = true;
        say("the stroke " + stroke + " opened the console");
    });
    say("draw the stroke 2,1,4,3 or press F1 to open the console");
}

bool writeScreenshot(const char* path, int w, int h) {
    std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    stbi_flip_vertically_on_write(1);
    return stbi_write_png(path, w, h, 3, pixels.data(), w * 3) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string gateway = "127.0.0.1:50000", screenshot;
    int frames = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--gateway")) gateway = argv[i + 1];
        else if (!std::strcmp(argv[i], "--frames")) frames = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--screenshot")) screenshot = argv[i + 1];
    }
    const auto colon = gateway.rfind(':');
    const std::string host = gateway.substr(0, colon);
    const int port = std::atoi(gateway.c_str() + colon + 1);

    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "game: %s\n", SDL_GetError());
        return 1;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    const int W = 1280, H = 720;
    SDL_Window* window = SDL_CreateWindow("game", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, W, H,
                                          SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
    if (!window) {
        std::fprintf(stderr, "game: %s\n", SDL_GetError());
        return 1;
    }
    SDL_GLContext gl = SDL_GL_CreateContext(window);
    ImGui::CreateContext();
    ImGui_ImplSDL2_InitForOpenGL(window, gl);
    ImGui_ImplOpenGL3_Init("#version 130");

    // console: its configuration (this game's endpoint, the platform as the game reports it), the
    // console and its strip, its fonts in our atlas.
    Base::Debuger::Config config;
    config.connectOptions = {Base::Debuger::ConnectOption("GAME", host, port, 40372)};
    config.host = std::make_shared<GameServices>();
    config.drawnWhenClosed = false;  // closed, nothing over the game
    Base::Debuger::Configure(config);
    eng::World::Get().CreateEntity("Launch")->AddComponent<Launch>();
    Monitor::MonitorPanel::Install(false);
    eng::gui::ImGuiSurface console(eng::gui::AddConsoleFonts(*ImGui::GetIO().Fonts));

    // The game's own use of the link: what comes back is shown in its window.
    std::deque<std::string> heard;
    auto& client = Base::Net::GameClient::Singleton;
    client.SetMessageListener([&heard](std::span<const uint8_t> body) {
        heard.emplace_back(body.begin(), body.end());
        if (heard.size() > 8) heard.pop_front();
    });
    // Made once the console has started (its first step records the main thread and its context).
    std::optional<eng::Task<bool>> connect;
    int sent = 0;
    Uint32 lastSend = 0;

    game::Scene scene;
    bool running = true;
    for (int frame = 1; running; ++frame) {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
            ImGui_ImplSDL2_ProcessEvent(&e);
            if (e.type == SDL_QUIT) running = false;
            if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_F1)
                if (auto c = Base::Debuger::Instance()) {  // console: the key
                    c->isOpen = !c->isOpen;
                    say(std::string("F1 ") + (c->isOpen ? "opened" : "closed") + " the console");
                }
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        eng::host::Step();  // console: its per-frame step
        if (frame == 1) closeUntilTheStroke();  // console: closed until the stroke or F1
        if (!connect) connect.emplace(client.Connect(host, port, 40372));

        scene.Move(ImGui::GetIO().DeltaTime, W, H);
        const bool linked = connect->IsCompleted() && connect->Result();
        if (linked && SDL_GetTicks() - lastSend > 1000) {
            const std::string message = "game message " + std::to_string(++sent);
            client.Output(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
            lastSend = SDL_GetTicks();
        }
        // The game's own status, in its corner: what it sent and what came back.
        std::string status = std::string("game link: ") + (linked ? "connected" : connect->IsCompleted() ? "failed" : "connecting") +
                             ", sent " + std::to_string(sent);
        for (const auto& line : heard) status += "\nback: " + line;
        scene.Draw(status, W);  // the game's picture (scene.hpp)

        eng::host::Gui(console);  // console: its GUI pass, into this frame
        ImGui::Render();
        glViewport(0, 0, W, H);
        glClearColor(0.1f, 0.12f, 0.18f, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        if (frames > 0 && frame >= frames) {
            if (!screenshot.empty() && !writeScreenshot(screenshot.c_str(), W, H)) {
                std::fprintf(stderr, "game: cannot write %s\n", screenshot.c_str());
                return 1;
            }
            running = false;
        }
        SDL_GL_SwapWindow(window);
        SDL_Delay(15);  // about 60 frames a second where the display does not wait for its refresh
    }
    std::printf("game: sent %d messages, %zu came back and are shown\n", sent, heard.size());
    std::fflush(stdout);
    // The link and the console end with the process, as in the console's own program.
    std::_Exit(0);
}

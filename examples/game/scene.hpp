#pragma once
// The game's own picture, the same in the game (main.cpp) and in the benchmark that measures what
// the console costs it (bench/game/): an orange square that bounces across the screen, and a box
// with the game's status text. Dear ImGui only; main thread (the thread of the ImGui frame).
#include <imgui.h>

#include <string>

namespace game {

struct Scene {
    float x = 100, y = 100;    // the square's top left corner, screen pixels (ImGui's: y down)
    float vx = 240, vy = 180;  // its speed, pixels per second
    static constexpr float kSide = 80;

    // Moves the square by dt seconds on a width x height screen; it turns back at the edges.
    void Move(float dt, float width, float height) {
        x += vx * dt, y += vy * dt;
        if (x < 0 || x > width - kSide) vx = -vx;
        if (y < 0 || y > height - kSide) vy = -vy;
    }

    // Draws the square, and the status box near the right edge of a screen `width` wide, on
    // ImGui's foreground list: over every window, so that the game shows through an open console
    // too. Between ImGui::NewFrame() and ImGui::Render().
    void Draw(const std::string& status, float width) const {
        ImDrawList* scene = ImGui::GetForegroundDrawList();
        scene->AddRectFilled(ImVec2(x, y), ImVec2(x + kSide, y + kSide), IM_COL32(255, 160, 40, 255));
        scene->AddRectFilled(ImVec2(width - 440, 400), ImVec2(width - 120, 540), IM_COL32(20, 60, 30, 230));
        scene->AddText(ImVec2(width - 430, 410), IM_COL32(200, 255, 200, 255), status.c_str());
    }
};

}  // namespace game

#pragma once
// A copy of what the renderer reads from a frame's draw data, and the rectangle in which two such
// pictures can differ: the window backend redraws only that rectangle of the picture it keeps.
#include <imgui.h>

#include <vector>

namespace eng::gui::detail {

struct PictureCommand {
    ImVec4 clip;
    ImTextureID texture = nullptr;
    unsigned vtxOffset = 0, idxOffset = 0, elemCount = 0;
    bool callback = false;
};

struct PictureList {
    std::vector<PictureCommand> commands;
    std::vector<ImDrawVert> vertices;
    std::vector<ImDrawIdx> indices;
};

struct Picture {
    int width = 0, height = 0;  // the framebuffer's
    ImVec2 displayPos, displaySize, framebufferScale;
    std::vector<PictureList> lists;
};

// Copies data into picture, reusing its storage.
void TakePicture(const ImDrawData& data, int width, int height, Picture& picture);

// Display coordinates (those of the draw data). Outside it two pictures draw the same pixels.
struct Damage {
    bool whole = false;  // anything may differ
    bool any = false;    // x0..y1 hold a rectangle
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    static Damage Whole() { return Damage{true, true, 0, 0, 0, 0}; }
    bool empty() const { return !whole && !any; }
    void add(ImVec2 p) {
        if (!any) {
            any = true;
            x0 = x1 = p.x;
            y0 = y1 = p.y;
            return;
        }
        if (p.x < x0) x0 = p.x;
        if (p.x > x1) x1 = p.x;
        if (p.y < y0) y0 = p.y;
        if (p.y > y1) y1 = p.y;
    }
};

// The rectangle covering every triangle of `before` and of `after` that the other does not draw
// alike (same vertices, same order, same clip rectangle and texture); Whole when the two differ
// in their structure (size, lists, commands), empty when they are equal.
Damage ComparePictures(const Picture& before, const Picture& after);

}  // namespace eng::gui::detail

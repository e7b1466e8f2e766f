#pragma once
// A copy of what the renderer reads from a frame's draw data, and the rectangle in which two such
// pictures can differ: the window backend redraws only that rectangle of the picture it keeps.
// When a clip rectangle's content moved up or down by whole pixels (a log view taking a line), a
// plan moves the kept pixels and names the few rectangles still to be drawn.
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

// Display coordinates (those of the draw data). Outside its rectangles two pictures draw the same
// pixels.
struct DamageRect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float area() const { return (x1 - x0) * (y1 - y0); }
};
struct Damage {
    bool whole = false;  // anything may differ
    std::vector<DamageRect> rects;

    static Damage Whole() {
        Damage d;
        d.whole = true;
        return d;
    }
    bool empty() const { return !whole && rects.empty(); }
    // At most maxRects rectangles covering the ones there: overlapping ones are joined, then the
    // pairs whose join adds the least area.
    void simplify(size_t maxRects);
};

// Rectangles covering every triangle of `before` and of `after` that the other does not draw
// alike (same vertices, same order, same clip rectangle and texture), each cut to its command's
// clip rectangle, at most maxRects of them; Whole when the two differ in their structure (size,
// lists, commands), empty when they are equal.
Damage ComparePictures(const Picture& before, const Picture& after, size_t maxRects = 4);

// Framebuffer pixels, y down: [x0, x1) x [y0, y1).
struct PixelRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    long area() const { return empty() ? 0 : long{x1 - x0} * (y1 - y0); }
};

// The pixels of `to` take those of `from` (the same size, dy rows apart: from = to moved down by
// dy), then the rectangles `redraw` are drawn anew: the picture is then `after` whole.
struct ScrollPlan {
    PixelRect area;  // the moved clip rectangle's pixels
    int dy = 0;      // > 0: the content moved up by dy pixels
    PixelRect from, to;
    std::vector<PixelRect> redraw;
    long redrawArea() const;
};

// A plan that turns the pixels of `before` (kept in the back buffer) into those of `after`: one
// clip rectangle's content moved vertically by whole pixels, its triangles equal up to that
// move. False when no such move is found. The plan is exact where the rasteriser is invariant
// under a move by whole pixels: moved triangles keep their x, their y lie on a 1/16 pixel grid,
// their colour is constant and their texture coordinates are constant or follow axis-aligned
// edges (text and solid fills); the framebuffer scale is 1. (Checked against whole redraws
// with Mesa's software rasteriser, whose arithmetic on such triangles is exact.) Everything else that touches the
// moved rectangle is either provably the same at both places (a solid fill whose only edges
// inside it are vertical) or redrawn.
bool PlanScroll(const Picture& before, const Picture& after, ScrollPlan& plan, size_t maxRects = 12);

}  // namespace eng::gui::detail

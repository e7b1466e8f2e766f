// The plan that moves a scrolled view's kept pixels: on pictures built by hand, the move is
// found with the rows it copies, and whatever the move does not carry over exactly is redrawn
// (a shaded background under the view, a label over it); lines of two texts in turn still move by
// one line;
// a move by part of a pixel is no move.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "Engine/gui/detail/draw_damage.hpp"

namespace {

namespace detail = eng::gui::detail;
using detail::PixelRect;

const ImVec4 kScreen{0, 0, 640, 480};
const ImVec4 kView{100, 100, 500, 400};  // the view's clip: 400 x 300 pixels
const auto kFont = reinterpret_cast<ImTextureID>(1);

struct Painter {
    detail::Picture picture;
    Painter() {
        picture.width = 640;
        picture.height = 480;
        picture.displaySize = ImVec2(640, 480);
        picture.framebufferScale = ImVec2(1, 1);
        picture.lists.resize(3);
    }
    // Two triangles; `bottom` is the colour of the lower corners (a shade when it differs).
    void quad(size_t list, ImVec4 clip, ImVec4 at, ImU32 top, ImU32 bottom, ImVec2 uv0, ImVec2 uv1) {
        detail::PictureList& l = picture.lists[list];
        const detail::PictureCommand* last = l.commands.empty() ? nullptr : &l.commands.back();
        if (!last || last->clip.x != clip.x || last->clip.y != clip.y || last->clip.z != clip.z || last->clip.w != clip.w)
            l.commands.push_back(detail::PictureCommand{clip, kFont, 0, static_cast<unsigned>(l.indices.size()), 0});
        const auto base = static_cast<ImDrawIdx>(l.vertices.size());
        l.vertices.push_back(ImDrawVert{ImVec2(at.x, at.y), uv0, top});
        l.vertices.push_back(ImDrawVert{ImVec2(at.z, at.y), ImVec2(uv1.x, uv0.y), top});
        l.vertices.push_back(ImDrawVert{ImVec2(at.z, at.w), uv1, bottom});
        l.vertices.push_back(ImDrawVert{ImVec2(at.x, at.w), ImVec2(uv0.x, uv1.y), bottom});
        for (int i : {0, 1, 2, 0, 2, 3}) l.indices.push_back(static_cast<ImDrawIdx>(base + i));
        l.commands.back().elemCount += 6;
    }
};

// The window's background, then the view's lines from `first` on (15 lines of 20 pixels, five
// glyphs each, each line's glyphs its own), each line `shift` pixels above its place.
struct Scene {
    ImU32 backgroundBottom = 0xff202020;  // != 0xff202020: a shade
    float shift = 0;
    bool label = false;  // a label over the view, in a window drawn after it
    bool alike = false;  // two texts in turn: a move by any odd number of lines matches a part
};

detail::Picture paint(const Scene& s, int first) {
    Painter p;
    p.quad(0, kScreen, ImVec4(0, 0, 640, 480), 0xff202020, s.backgroundBottom, ImVec2(0.5f, 0.5f), ImVec2(0.5f, 0.5f));
    for (int line = first; line < first + 15; ++line) {
        const float y = 100 + 20.0f * static_cast<float>(line - first) - s.shift;
        for (int g = 0; g < 5; ++g) {
            const float u = static_cast<float>(((s.alike ? line % 2 : line) * 3 + g) % 7) / 8;
            p.quad(1, kView, ImVec4(110.0f + 12 * g, y, 120.0f + 12 * g, y + 16), 0xffffffff, 0xffffffff, ImVec2(u, 0),
                   ImVec2(u + 10.0f / 256, 16.0f / 256));
        }
    }
    if (s.label) p.quad(2, kScreen, ImVec4(300, 200, 360, 216), 0xff00ffff, 0xff00ffff, ImVec2(0, 0.5f), ImVec2(0.25f, 0.75f));
    return p.picture;
}

bool covered(const detail::ScrollPlan& plan, const PixelRect& r) {
    for (const PixelRect& d : plan.redraw)
        if (d.x0 <= r.x0 && d.y0 <= r.y0 && r.x1 <= d.x1 && r.y1 <= d.y1) return true;
    return false;
}

TEST(ScrollPlan, TheMoveCopiesTheKeptRowsAndRedrawsWhatItCannotCarry) {
    struct Case {
        const char* name;
        Scene scene;
        bool planned;
        std::function<void(const detail::ScrollPlan&)> check;
    };
    const PixelRect strip{100, 380, 500, 400};
    const Case cases[] = {
        {"a line taken in, over a solid background", {}, true,
         [&](const detail::ScrollPlan& plan) {
             EXPECT_TRUE(covered(plan, strip));
             EXPECT_LE(plan.redrawArea(), 402L * 24) << "only the strip moved in (and its margins)";
         }},
        {"over a shaded background", {.backgroundBottom = 0xff404040}, true,
         [](const detail::ScrollPlan& plan) { EXPECT_TRUE(covered(plan, PixelRect{100, 100, 500, 400})); }},
        {"under a label", {.label = true}, true,
         [&](const detail::ScrollPlan& plan) {
             EXPECT_TRUE(covered(plan, strip));
             EXPECT_TRUE(covered(plan, PixelRect{300, 200, 360, 216})) << "where the label is";
             EXPECT_TRUE(covered(plan, PixelRect{300, 180, 360, 196})) << "where the copy brings the old label";
             EXPECT_LE(plan.redrawArea(), 402L * 24 + 2 * 62 * 18);
         }},
        {"two lines in turn", {.alike = true}, true,
         [&](const detail::ScrollPlan& plan) {
             // Up or down by one line match alike; either leaves one strip to draw.
             EXPECT_EQ(std::abs(plan.dy), 20);
             EXPECT_LE(plan.redrawArea(), 402L * 24);
         }},
        {"moved by a whole pixel and a half", {.shift = 1.5f}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene before = c.scene;
        before.shift = 0;
        detail::ScrollPlan plan;
        ASSERT_EQ(detail::PlanScroll(paint(before, 0), paint(c.scene, 1), plan), c.planned);
        if (!c.planned) continue;
        c.check(plan);
        if (c.scene.alike) continue;
        EXPECT_EQ(plan.dy, 20);
        EXPECT_EQ((std::vector<int>{plan.area.x0, plan.area.y0, plan.area.x1, plan.area.y1}),
                  (std::vector<int>{100, 100, 500, 400}));
        EXPECT_EQ((std::vector<int>{plan.to.x0, plan.to.y0, plan.to.x1, plan.to.y1}), (std::vector<int>{100, 100, 500, 380}));
        EXPECT_EQ((std::vector<int>{plan.from.x0, plan.from.y0, plan.from.x1, plan.from.y1}),
                  (std::vector<int>{100, 120, 500, 400}));
    }
}

}  // namespace

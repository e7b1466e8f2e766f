#include "Engine/gui/detail/draw_damage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

namespace eng::gui::detail {

namespace {

bool sameVertex(const ImDrawVert& a, const ImDrawVert& b) {
    return a.pos.x == b.pos.x && a.pos.y == b.pos.y && a.uv.x == b.uv.x && a.uv.y == b.uv.y && a.col == b.col;
}

bool sameVec4(const ImVec4& a, const ImVec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

// Adds the bounds of the triangles at index positions [from, to) of list, command by command,
// each cut to its command's clip rectangle (nothing of a command shows outside it).
void addChanged(const PictureList& list, size_t from, size_t to, Damage& damage) {
    for (const PictureCommand& c : list.commands) {
        const size_t begin = std::max<size_t>(from, c.idxOffset), end = std::min<size_t>(to, size_t{c.idxOffset} + c.elemCount);
        if (begin >= end) continue;
        bool any = false;
        DamageRect r;
        for (size_t i = begin; i < end; ++i) {
            if (list.indices[i] >= list.vertices.size()) continue;
            const ImVec2 p = list.vertices[list.indices[i]].pos;
            if (!any) {
                r = DamageRect{p.x, p.y, p.x, p.y};
                any = true;
            }
            r.x0 = std::min(r.x0, p.x);
            r.y0 = std::min(r.y0, p.y);
            r.x1 = std::max(r.x1, p.x);
            r.y1 = std::max(r.y1, p.y);
        }
        if (!any) continue;
        r.x0 = std::max(r.x0, c.clip.x);
        r.y0 = std::max(r.y0, c.clip.y);
        r.x1 = std::min(r.x1, c.clip.z);
        r.y1 = std::min(r.y1, c.clip.w);
        // A triangle of zero width still covers its edge pixels: keep what touches the clip.
        if (r.x0 <= r.x1 && r.y0 <= r.y1) damage.rects.push_back(r);
    }
}

DamageRect join(const DamageRect& a, const DamageRect& b) {
    return DamageRect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

bool overlap(const DamageRect& a, const DamageRect& b) {
    return a.x0 <= b.x1 + 2 && b.x0 <= a.x1 + 2 && a.y0 <= b.y1 + 2 && b.y0 <= a.y1 + 2;
}

// Adds the damage of one list pair; false when they differ in structure.
bool compareLists(const PictureList& a, const PictureList& b, Damage& damage) {
    if (a.commands.size() != b.commands.size()) return false;
    for (size_t i = 0; i < a.commands.size(); ++i) {
        const PictureCommand &ca = a.commands[i], &cb = b.commands[i];
        if (!sameVec4(ca.clip, cb.clip) || ca.texture != cb.texture || ca.callback || cb.callback || ca.vtxOffset != 0 ||
            cb.vtxOffset != 0)
            return false;
    }
    const size_t na = a.vertices.size(), nb = b.vertices.size();
    size_t p = 0;
    while (p < na && p < nb && sameVertex(a.vertices[p], b.vertices[p])) ++p;
    size_t q = 0;
    while (q < std::min(na, nb) - p && sameVertex(a.vertices[na - 1 - q], b.vertices[nb - 1 - q])) ++q;

    // Index positions drawn alike: a prefix naming the same unchanged vertices, and a suffix
    // naming the same vertices of the unchanged tail (shifted by the change in vertex count).
    const size_t nia = a.indices.size(), nib = b.indices.size();
    const long shift = static_cast<long>(nb) - static_cast<long>(na);
    size_t pi = 0;
    while (pi < nia && pi < nib && a.indices[pi] == b.indices[pi] && a.indices[pi] < p) ++pi;
    pi -= pi % 3;
    size_t qi = 0;
    while (qi < std::min(nia, nib) - pi) {
        const long ia = a.indices[nia - 1 - qi], ib = b.indices[nib - 1 - qi];
        if (ib != ia + shift || static_cast<size_t>(ib) < nb - q) break;
        ++qi;
    }
    qi -= qi % 3;

    // A command must cover the same triangles of the prefix and of the suffix in both.
    const auto boundaryOk = [&](size_t sa, size_t sb) {
        if (sb <= pi && sa == sb) return true;
        if (sb >= nib - qi && sa >= nia - qi && nib - sb == nia - sa) return true;
        return sb >= pi && sb <= nib - qi && sa >= pi && sa <= nia - qi;
    };
    for (size_t i = 0; i < a.commands.size(); ++i) {
        const PictureCommand &ca = a.commands[i], &cb = b.commands[i];
        if (!boundaryOk(ca.idxOffset, cb.idxOffset) || !boundaryOk(ca.idxOffset + ca.elemCount, cb.idxOffset + cb.elemCount))
            return false;
    }
    addChanged(a, pi, nia - qi, damage);
    addChanged(b, pi, nib - qi, damage);
    return true;
}

// Joins the pair of rectangles whose join adds the least area, until at most maxRects are left.
template <class Rect, class Join>
void joinCheapestPairs(std::vector<Rect>& rects, size_t maxRects, Join join) {
    using Area = decltype(Rect{}.area());
    while (rects.size() > std::max<size_t>(1, maxRects)) {
        size_t bi = 0, bj = 1;
        Area best = std::numeric_limits<Area>::has_infinity ? std::numeric_limits<Area>::infinity()
                                                            : std::numeric_limits<Area>::max();
        for (size_t i = 0; i < rects.size(); ++i)
            for (size_t j = i + 1; j < rects.size(); ++j) {
                const Area grow = join(rects[i], rects[j]).area() - rects[i].area() - rects[j].area();
                if (grow < best) best = grow, bi = i, bj = j;
            }
        rects[bi] = join(rects[bi], rects[bj]);
        rects.erase(rects.begin() + static_cast<long>(bj));
    }
}

}  // namespace

void TakePicture(const ImDrawData& data, int width, int height, Picture& picture) {
    picture.width = width;
    picture.height = height;
    picture.displayPos = data.DisplayPos;
    picture.displaySize = data.DisplaySize;
    picture.framebufferScale = data.FramebufferScale;
    picture.lists.resize(static_cast<size_t>(std::max(0, data.CmdListsCount)));
    for (int i = 0; i < data.CmdListsCount; ++i) {
        const ImDrawList& list = *data.CmdLists[i];
        PictureList& out = picture.lists[static_cast<size_t>(i)];
        out.commands.clear();
        for (const ImDrawCmd& c : list.CmdBuffer)
            out.commands.push_back(PictureCommand{c.ClipRect, c.TextureId, c.VtxOffset, c.IdxOffset, c.ElemCount,
                                                  c.UserCallback != nullptr});
        out.vertices.assign(list.VtxBuffer.Data, list.VtxBuffer.Data + list.VtxBuffer.Size);
        out.indices.assign(list.IdxBuffer.Data, list.IdxBuffer.Data + list.IdxBuffer.Size);
    }
}

void Damage::simplify(size_t maxRects) {
    for (bool joined = true; joined;) {
        joined = false;
        for (size_t i = 0; i < rects.size() && !joined; ++i)
            for (size_t j = i + 1; j < rects.size() && !joined; ++j)
                if (overlap(rects[i], rects[j])) {
                    rects[i] = join(rects[i], rects[j]);
                    rects.erase(rects.begin() + static_cast<long>(j));
                    joined = true;
                }
    }
    joinCheapestPairs(rects, maxRects, [](const DamageRect& a, const DamageRect& b) { return join(a, b); });
}

Damage ComparePictures(const Picture& before, const Picture& after, size_t maxRects) {
    if (before.width != after.width || before.height != after.height || before.lists.size() != after.lists.size() ||
        before.displayPos.x != after.displayPos.x || before.displayPos.y != after.displayPos.y ||
        before.displaySize.x != after.displaySize.x || before.displaySize.y != after.displaySize.y ||
        before.framebufferScale.x != after.framebufferScale.x || before.framebufferScale.y != after.framebufferScale.y)
        return Damage::Whole();
    Damage damage;
    for (size_t i = 0; i < before.lists.size(); ++i)
        if (!compareLists(before.lists[i], after.lists[i], damage)) return Damage::Whole();
    damage.simplify(maxRects);
    return damage;
}


// ---- Moves: a clip rectangle whose content moved vertically by whole pixels ----
//
// Why a plan is exact. The back buffer holds `before`. The plan copies the rows `from` to `to`
// (inside the moved rectangle `area`), then redraws its rectangles, each with the whole of `after`
// scissored to it. A pixel p that no rectangle covers must then hold after's colour. Each pixel's
// colour is the fold of the triangles that cover it, in drawing order. The triangles of the two
// pictures are paired in order (a monotone matching): "same" pairs (equal), "moved" pairs (equal
// up to the move, both clipped to `area`), and the rest unpaired. The rectangles cover:
// - every pixel an unpaired triangle of `after` covers;
// - every pixel an unpaired triangle of `before` covers outside `area`, and every pixel of `to`
//   whose source row (p + dy) such a triangle covers;
// - every pixel of `area`, or of `to` by its source, covered by a same pair that is not provably
//   still under a vertical move (a run of consecutive solid triangles of one colour whose edges
//   inside `area` are all vertical or shared by two of them from opposite sides);
// - the rows of `area` that the copy leaves (the strip moved in).
// Outside `area` the pixels were not copied and only same pairs cover them; in `to` the pixel
// holds before's colour at p + dy, where moved pairs cover exactly as their partners do at p and
// provably still runs cover alike at both places. Moved triangles are restricted to those the
// rasteriser draws alike one whole pixel row lower (see PlanScroll in the header).

namespace {

struct Tri {
    const ImDrawVert* v[3];
    const PictureCommand* cmd;
};

bool flatten(const PictureList& list, std::vector<Tri>& out) {
    out.clear();
    for (const PictureCommand& c : list.commands) {
        if (c.callback || c.elemCount % 3 != 0) return false;
        const size_t end = size_t{c.idxOffset} + c.elemCount;
        if (end > list.indices.size()) return false;
        for (size_t i = c.idxOffset; i < end; i += 3) {
            Tri t{{}, &c};
            for (size_t k = 0; k < 3; ++k) {
                const size_t at = size_t{c.vtxOffset} + list.indices[i + k];
                if (at >= list.vertices.size()) return false;
                t.v[k] = &list.vertices[at];
            }
            out.push_back(t);
        }
    }
    return true;
}

bool sameTri(const Tri& a, const Tri& b) {
    if (a.cmd->texture != b.cmd->texture || !sameVec4(a.cmd->clip, b.cmd->clip)) return false;
    return sameVertex(*a.v[0], *b.v[0]) && sameVertex(*a.v[1], *b.v[1]) && sameVertex(*a.v[2], *b.v[2]);
}

PixelRect cut(const PixelRect& a, const PixelRect& b) {
    return PixelRect{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}
bool contains(const PixelRect& outer, const PixelRect& r) {
    return r.empty() || (outer.x0 <= r.x0 && outer.y0 <= r.y0 && r.x1 <= outer.x1 && r.y1 <= outer.y1);
}
PixelRect movedUp(PixelRect r, int dy) {
    r.y0 -= dy;
    r.y1 -= dy;
    return r;
}

// Display coordinates to the framebuffer's pixels (y down), as the renderer maps them.
struct Frame {
    int w = 0, h = 0;
    ImVec2 origin;

    PixelRect all() const { return PixelRect{0, 0, w, h}; }
    // The scissor box the renderer sets for a clip rectangle (the same arithmetic), y down.
    PixelRect scissor(const ImVec4& clip) const {
        const ImVec2 lo(clip.x - origin.x, clip.y - origin.y), hi(clip.z - origin.x, clip.w - origin.y);
        if (!(hi.x > lo.x && hi.y > lo.y)) return PixelRect{};
        if (!(std::fabs(lo.x) < 1e7f && std::fabs(lo.y) < 1e7f && std::fabs(hi.x) < 1e7f && std::fabs(hi.y) < 1e7f))
            return all();
        const int x = static_cast<int>(lo.x), yUp = static_cast<int>(static_cast<float>(h) - hi.y);
        const int sw = static_cast<int>(hi.x - lo.x), sh = static_cast<int>(hi.y - lo.y);
        return cut(PixelRect{x, h - yUp - sh, x + sw, h - yUp}, all());
    }
    // The pixels a triangle can touch: its bounds grown to whole pixels (and one more), scissored.
    PixelRect footprint(const Tri& t, int margin = 1) const {
        float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (const ImDrawVert* v : t.v) {
            x0 = std::min(x0, v->pos.x - origin.x);
            y0 = std::min(y0, v->pos.y - origin.y);
            x1 = std::max(x1, v->pos.x - origin.x);
            y1 = std::max(y1, v->pos.y - origin.y);
        }
        const PixelRect s = scissor(t.cmd->clip);
        if (!(x0 > -1e7f && y0 > -1e7f && x1 < 1e7f && y1 < 1e7f)) return s;
        return cut(PixelRect{static_cast<int>(std::floor(x0)) - margin, static_cast<int>(std::floor(y0)) - margin,
                             static_cast<int>(std::ceil(x1)) + margin, static_cast<int>(std::ceil(y1)) + margin},
                   s);
    }
    float py(float y) const { return y - origin.y; }
};

bool onGrid(float y) {
    const float s = y * 16;
    return std::fabs(y) < 1e6f && s == std::round(s);
}

// A triangle the rasteriser draws alike after a move by whole pixel rows: one colour, and texture
// coordinates constant or changing along axis-aligned edges only (so along x and y apart).
bool exactToMove(const Tri& t) {
    const ImDrawVert &a = *t.v[0], &b = *t.v[1], &c = *t.v[2];
    if (a.col != b.col || a.col != c.col) return false;
    if (a.uv.x == b.uv.x && a.uv.x == c.uv.x && a.uv.y == b.uv.y && a.uv.y == c.uv.y) return true;
    int axisEdges = 0;
    for (const auto& [p, q] : {std::pair{&a, &b}, std::pair{&b, &c}, std::pair{&c, &a}}) {
        if (p->pos.y == q->pos.y) {
            if (p->uv.y != q->uv.y) return false;
            ++axisEdges;
        } else if (p->pos.x == q->pos.x) {
            if (p->uv.x != q->uv.x) return false;
            ++axisEdges;
        }
    }
    return axisEdges >= 2;
}

// The whole pixel rows by which `after` is `before` moved up (negative: down), with everything
// else equal and the move exact; 0 when it is not such a pair.
int movedBy(const Frame& f, const Tri& before, const Tri& after) {
    if (before.cmd->texture != after.cmd->texture || !sameVec4(before.cmd->clip, after.cmd->clip)) return 0;
    float d = 0;
    for (size_t k = 0; k < 3; ++k) {
        const ImDrawVert &a = *before.v[k], &b = *after.v[k];
        if (a.pos.x != b.pos.x || a.uv.x != b.uv.x || a.uv.y != b.uv.y || a.col != b.col) return 0;
        const float ya = f.py(a.pos.y), yb = f.py(b.pos.y);
        if (!onGrid(ya) || !onGrid(yb)) return 0;
        if (k == 0) d = ya - yb;
        else if (ya - yb != d) return 0;
    }
    if (d == 0 || d != std::round(d) || !exactToMove(after)) return 0;
    return static_cast<int>(d);
}

bool solid(const Tri& t) {
    const ImDrawVert &a = *t.v[0], &b = *t.v[1], &c = *t.v[2];
    return a.col == b.col && a.col == c.col && a.uv.x == b.uv.x && a.uv.x == c.uv.x && a.uv.y == b.uv.y &&
           a.uv.y == c.uv.y;
}
bool sameSolid(const Tri& a, const Tri& b) {
    return a.cmd->texture == b.cmd->texture && sameVec4(a.cmd->clip, b.cmd->clip) && a.v[0]->col == b.v[0]->col &&
           a.v[0]->uv.x == b.v[0]->uv.x && a.v[0]->uv.y == b.v[0]->uv.y;
}

// True when the consecutive solid triangles tris[from, to) of one colour cover every column of
// `area` alike in all its rows: within the area their outline has vertical edges only (an edge
// two of them share from opposite sides is no edge of it) and their clip cuts no row off.
bool stillUnderMove(const Frame& f, const std::vector<Tri>& tris, size_t from, size_t to, const PixelRect& area) {
    if (to - from > 512) return false;
    const PixelRect s = f.scissor(tris[from].cmd->clip);
    if (s.y0 > area.y0 || s.y1 < area.y1) return false;
    struct Edge {
        ImVec2 p, q;
        int side;
    };
    std::vector<Edge> edges;
    const auto before = [](const ImVec2& a, const ImVec2& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); };
    for (size_t i = from; i < to; ++i) {
        const Tri& t = tris[i];
        const ImVec2 a = t.v[0]->pos, b = t.v[1]->pos, c = t.v[2]->pos;
        const float cross = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
        if (cross == 0) continue;  // covers no pixel
        for (const auto& [p, q, r] : {std::tuple{a, b, c}, std::tuple{b, c, a}, std::tuple{c, a, b}}) {
            Edge e{p, q, 0};
            if (before(q, p)) std::swap(e.p, e.q);
            const float side = (e.q.x - e.p.x) * (r.y - e.p.y) - (e.q.y - e.p.y) * (r.x - e.p.x);
            e.side = side > 0 ? 1 : side < 0 ? -1 : 0;
            if (e.side == 0) return false;
            edges.push_back(e);
        }
    }
    std::sort(edges.begin(), edges.end(), [&](const Edge& x, const Edge& y) {
        if (x.p.x != y.p.x || x.p.y != y.p.y) return before(x.p, y.p);
        return before(x.q, y.q);
    });
    // Edges that come no nearer than a quarter pixel to the area's pixel centres cut none of them
    // (the renderer's rounding of positions is far below that).
    const float nx0 = static_cast<float>(area.x0) + 0.25f, nx1 = static_cast<float>(area.x1) - 0.25f;
    const float ny0 = static_cast<float>(area.y0) + 0.25f, ny1 = static_cast<float>(area.y1) - 0.25f;
    for (size_t i = 0; i < edges.size();) {
        size_t j = i;
        int sum = 0;
        while (j < edges.size() && edges[j].p.x == edges[i].p.x && edges[j].p.y == edges[i].p.y &&
               edges[j].q.x == edges[i].q.x && edges[j].q.y == edges[i].q.y)
            sum += edges[j++].side;
        const Edge& e = edges[i];
        i = j;
        if (sum == 0 || e.p.x == e.q.x) continue;  // shared from both sides, or vertical
        const float x0 = std::min(e.p.x, e.q.x) - f.origin.x, x1 = std::max(e.p.x, e.q.x) - f.origin.x;
        const float y0 = f.py(std::min(e.p.y, e.q.y)), y1 = f.py(std::max(e.p.y, e.q.y));
        if (x1 >= nx0 && x0 <= nx1 && y1 >= ny0 && y0 <= ny1) return false;
    }
    return true;
}

// Rectangles to redraw, joined as they come when joining adds little (the glyphs of a line make
// one rectangle; an L-shape stays two).
struct RedrawList {
    std::vector<PixelRect> rects;
    void add(const PixelRect& r) {
        if (r.empty()) return;
        const size_t from = rects.size() > 8 ? rects.size() - 8 : 0;
        for (size_t i = rects.size(); i-- > from;) {
            PixelRect& o = rects[i];
            const PixelRect j{std::min(o.x0, r.x0), std::min(o.y0, r.y0), std::max(o.x1, r.x1), std::max(o.y1, r.y1)};
            if (j.area() <= o.area() + r.area() + 256) {
                o = j;
                return;
            }
        }
        rects.push_back(r);
    }
};

// The best run of moved pairs through the triangle `probe` of `after`: its ends in both lists and
// its move, or a run of length 0.
struct Run {
    size_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    int dy = 0;
    size_t size() const { return b1 - b0; }
};

Run bestRunThrough(const Frame& f, const std::vector<Tri>& a, const std::vector<Tri>& b, size_t probe) {
    Run best;
    const ImVec4& clip = b[probe].cmd->clip;
    const PixelRect area = f.scissor(clip);
    int tried = 0;
    for (size_t j = 0; j < a.size() && tried < 32; ++j) {
        const int dy = movedBy(f, a[j], b[probe]);
        if (dy == 0 || std::abs(dy) >= area.y1 - area.y0) continue;
        ++tried;
        const auto pairs = [&](size_t ia, size_t ib) {
            return movedBy(f, a[ia], b[ib]) == dy && sameVec4(b[ib].cmd->clip, clip);
        };
        size_t lo = 0, hi = 1;
        while (lo < j && lo < probe && pairs(j - lo - 1, probe - lo - 1)) ++lo;
        while (j + hi < a.size() && probe + hi < b.size() && pairs(j + hi, probe + hi)) ++hi;
        if (lo + hi > best.size()) best = Run{j - lo, j + hi, probe - lo, probe + hi, dy};
    }
    return best;
}

}  // namespace

long ScrollPlan::redrawArea() const {
    long sum = 0;
    for (const PixelRect& r : redraw) sum += r.area();
    return sum;
}

bool PlanScroll(const Picture& before, const Picture& after, ScrollPlan& plan, size_t maxRects) {
    if (before.width != after.width || before.height != after.height || before.lists.size() != after.lists.size() ||
        before.displayPos.x != after.displayPos.x || before.displayPos.y != after.displayPos.y ||
        before.displaySize.x != after.displaySize.x || before.displaySize.y != after.displaySize.y ||
        before.framebufferScale.x != 1 || before.framebufferScale.y != 1 || after.framebufferScale.x != 1 ||
        after.framebufferScale.y != 1)
        return false;
    const Frame f{after.width, after.height, after.displayPos};
    const size_t n = after.lists.size();
    std::vector<std::vector<Tri>> as(n), bs(n);
    std::vector<size_t> prefix(n), suffix(n);
    size_t runList = n, widest = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!flatten(before.lists[i], as[i]) || !flatten(after.lists[i], bs[i])) return false;
        const std::vector<Tri>&a = as[i], &b = bs[i];
        size_t p = 0;
        while (p < a.size() && p < b.size() && sameTri(a[p], b[p])) ++p;
        size_t q = 0;
        while (q < std::min(a.size(), b.size()) - p && sameTri(a[a.size() - 1 - q], b[b.size() - 1 - q])) ++q;
        prefix[i] = p;
        suffix[i] = q;
        if (b.size() - p - q > widest) widest = b.size() - p - q, runList = i;
    }
    if (runList == n || widest < 2) return false;

    // The move: the longest run of moved pairs through a few probes of the changed middle.
    const std::vector<Tri>&ra = as[runList], &rb = bs[runList];
    Run run;
    for (const size_t at : {size_t{2}, size_t{1}, size_t{3}}) {
        const size_t probe = prefix[runList] + widest * at / 4;
        if (probe >= rb.size() || !exactToMove(rb[probe])) continue;
        const Run r = bestRunThrough(f, ra, rb, probe);
        if (r.size() > run.size()) run = r;
        if (run.size() * 2 >= widest) break;
    }
    if (run.size() < 2) return false;
    prefix[runList] = std::min({prefix[runList], run.a0, run.b0});
    suffix[runList] = std::min({suffix[runList], ra.size() - run.a1, rb.size() - run.b1});

    ScrollPlan p;
    p.area = f.scissor(rb[run.b0].cmd->clip);
    p.dy = run.dy;
    const PixelRect& area = p.area;
    const int dy = p.dy;
    PixelRect strip;
    if (dy > 0) {
        p.to = PixelRect{area.x0, area.y0, area.x1, area.y1 - dy};
        strip = PixelRect{area.x0, area.y1 - dy, area.x1, area.y1};
    } else {
        p.to = PixelRect{area.x0, area.y0 - dy, area.x1, area.y1};
        strip = PixelRect{area.x0, area.y0, area.x1, area.y0 - dy};
    }
    p.from = movedUp(p.to, -dy);
    if (p.to.empty()) return false;

    RedrawList redraw;
    redraw.add(strip);
    const auto unpairedBefore = [&](const std::vector<Tri>& a, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const PixelRect fp = f.footprint(a[i]);
            if (!contains(area, fp)) redraw.add(fp);
            redraw.add(movedUp(cut(fp, p.from), dy));
        }
    };
    const auto unpairedAfter = [&](const std::vector<Tri>& b, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) redraw.add(f.footprint(b[i]));
    };
    // Same pairs over the moved rectangle: runs of one solid colour may stay, the rest is redrawn.
    const auto same = [&](const std::vector<Tri>& b, size_t from, size_t to) {
        for (size_t i = from; i < to;) {
            size_t j = i + 1;
            if (solid(b[i]))
                while (j < to && solid(b[j]) && sameSolid(b[i], b[j])) ++j;
            PixelRect touched;
            for (size_t k = i; k < j; ++k) {
                // A pixel is drawn when its centre lies in the triangle: these bounds hold them all.
                const PixelRect fp = cut(f.footprint(b[k], 0), area);
                if (fp.empty()) continue;
                touched = touched.empty() ? fp
                                          : PixelRect{std::min(touched.x0, fp.x0), std::min(touched.y0, fp.y0),
                                                      std::max(touched.x1, fp.x1), std::max(touched.y1, fp.y1)};
            }
            if (!touched.empty() && !(solid(b[i]) && stillUnderMove(f, b, i, j, area))) {
                redraw.add(touched);
                redraw.add(movedUp(cut(touched, p.from), dy));
            }
            i = j;
        }
    };
    for (size_t i = 0; i < n; ++i) {
        const std::vector<Tri>&a = as[i], &b = bs[i];
        const size_t pre = prefix[i], a1 = a.size() - suffix[i], b1 = b.size() - suffix[i];
        same(b, 0, pre);
        same(b, b1, b.size());
        if (i == runList) {
            unpairedBefore(a, pre, run.a0);
            unpairedBefore(a, run.a1, a1);
            unpairedAfter(b, pre, run.b0);
            unpairedAfter(b, run.b1, b1);
        } else {
            unpairedBefore(a, pre, a1);
            unpairedAfter(b, pre, b1);
        }
        if (redraw.rects.size() > 256) return false;
    }
    // At most maxRects rectangles: the pairs whose join adds the least join first. (Rectangles
    // may overlap: a pixel drawn twice gets the same colour.)
    std::vector<PixelRect>& rects = redraw.rects;
    const auto join = [](const PixelRect& x, const PixelRect& y) {
        return PixelRect{std::min(x.x0, y.x0), std::min(x.y0, y.y0), std::max(x.x1, y.x1), std::max(x.y1, y.y1)};
    };
    joinCheapestPairs(rects, maxRects, join);
    for (const PixelRect& r : rects)
        if (const PixelRect px = cut(r, f.all()); !px.empty()) p.redraw.push_back(px);
    plan = std::move(p);
    return true;
}

}  // namespace eng::gui::detail

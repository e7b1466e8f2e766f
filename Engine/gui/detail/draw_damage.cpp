#include "Engine/gui/detail/draw_damage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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
    while (rects.size() > std::max<size_t>(1, maxRects)) {
        size_t bi = 0, bj = 1;
        float best = INFINITY;
        for (size_t i = 0; i < rects.size(); ++i)
            for (size_t j = i + 1; j < rects.size(); ++j) {
                const float grow = join(rects[i], rects[j]).area() - rects[i].area() - rects[j].area();
                if (grow < best) best = grow, bi = i, bj = j;
            }
        rects[bi] = join(rects[bi], rects[bj]);
        rects.erase(rects.begin() + static_cast<long>(bj));
    }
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

}  // namespace eng::gui::detail

#include "Engine/gui/detail/draw_damage.hpp"

#include <algorithm>
#include <cstring>

namespace eng::gui::detail {

namespace {

bool sameVertex(const ImDrawVert& a, const ImDrawVert& b) {
    return a.pos.x == b.pos.x && a.pos.y == b.pos.y && a.uv.x == b.uv.x && a.uv.y == b.uv.y && a.col == b.col;
}

bool sameVec4(const ImVec4& a, const ImVec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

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

    // A command must cover the same triangles of the alike parts in both.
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
    for (size_t i = pi; i < nia - qi; ++i)
        if (a.indices[i] < na) damage.add(a.vertices[a.indices[i]].pos);
    for (size_t i = pi; i < nib - qi; ++i)
        if (b.indices[i] < nb) damage.add(b.vertices[b.indices[i]].pos);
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

Damage ComparePictures(const Picture& before, const Picture& after) {
    if (before.width != after.width || before.height != after.height || before.lists.size() != after.lists.size() ||
        before.displayPos.x != after.displayPos.x || before.displayPos.y != after.displayPos.y ||
        before.displaySize.x != after.displaySize.x || before.displaySize.y != after.displaySize.y ||
        before.framebufferScale.x != after.framebufferScale.x || before.framebufferScale.y != after.framebufferScale.y)
        return Damage::Whole();
    Damage damage;
    for (size_t i = 0; i < before.lists.size(); ++i)
        if (!compareLists(before.lists[i], after.lists[i], damage)) return Damage::Whole();
    return damage;
}

}  // namespace eng::gui::detail

#pragma once
// What a panel drew, read back from the UI library rather than from the panel: the text it
// rendered (the library's own text log, which records every rendered string as drawn) and the
// colours of the glyphs and filled shapes inside an item's rectangle in the last frame's draw
// data.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "app/UiProbe.h"

namespace apptest {

// A packed colour as the library stores it in vertices: 8 bits each of R, G, B, A.
constexpr ImU32 Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return IM_COL32(r, g, b, a);
}

// Runs `draw` (inside a frame) with the text log on; *text receives everything drawn. Tree nodes
// are not opened for the log.
inline void CaptureText(const std::function<void()>& draw, std::string* text) {
    ImGui::LogToBuffer(0);
    draw();
    *text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
}

// The colours of glyph quads (textured) or of untextured vertices whose centre lies in `rect`.
inline std::set<ImU32> ColoursIn(const ui_probe::ItemRect& rect, bool glyphs) {
    std::set<ImU32> colours;
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data) return colours;
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    const ImVec2 white = atlas.TexUvWhitePixel;
    // Anti-aliased lines are textured too, from their own corner of the atlas.
    const ImFontAtlasCustomRect& lines = atlas.CustomRects[atlas.PackIdLines];
    const auto isLine = [&](ImVec2 uv) {
        const float u = uv.x / atlas.TexUvScale.x, v = uv.y / atlas.TexUvScale.y;
        return u >= lines.X && u <= lines.X + lines.Width && v >= lines.Y &&
               v <= lines.Y + lines.Height;
    };
    const auto inside = [&](ImVec2 p) {
        return p.x >= rect.x0 && p.x <= rect.x1 && p.y >= rect.y0 && p.y <= rect.y1;
    };
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImVector<ImDrawVert>& vertices = data->CmdLists[l]->VtxBuffer;
        if (!glyphs) {
            for (const ImDrawVert& v : vertices)
                if (v.uv.x == white.x && v.uv.y == white.y && inside(v.pos)) colours.insert(v.col);
            continue;
        }
        // Glyphs are quads of four consecutive textured vertices.
        ImVec2 sum(0, 0);
        int count = 0;
        for (const ImDrawVert& v : vertices) {
            if ((v.uv.x == white.x && v.uv.y == white.y) || isLine(v.uv)) {
                count = 0;
                sum = ImVec2(0, 0);
                continue;
            }
            sum = ImVec2(sum.x + v.pos.x, sum.y + v.pos.y);
            if (++count < 4) continue;
            if (inside(ImVec2(sum.x / 4, sum.y / 4))) colours.insert(v.col);
            count = 0;
            sum = ImVec2(0, 0);
        }
    }
    return colours;
}

// Glyphs well inside the item: lines drawn along its edges (textured too) stay out.
inline std::set<ImU32> GlyphColours(ui_probe::ItemRect rect) {
    rect.x0 += 2;
    rect.y0 += 2;
    rect.x1 -= 2;
    rect.y1 -= 2;
    return ColoursIn(rect, true);
}
inline std::set<ImU32> FillColours(const ui_probe::ItemRect& rect) {
    return ColoursIn(rect, false);
}

}  // namespace apptest

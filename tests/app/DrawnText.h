#pragma once
// What a panel drew, read back from the UI library rather than from the panel: the text it
// rendered (the library's own text log, which records every rendered string as drawn, tabs and
// all, until the first popup or other window ends) and the colours of the glyphs and filled
// shapes inside an item's rectangle in the last frame's draw data.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "app/UiProbe.h"
#include "tests/app/DrawnItems.h"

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

// The colours of the glyphs drawn in `rect`.
inline std::set<ImU32> GlyphColours(const ui_probe::ItemRect& rect) {
    std::set<ImU32> colours;
    for (const DrawnGlyph& glyph : GlyphsIn(rect))
        colours.insert(glyph.colour);
    return colours;
}

// The colours of untextured vertices (filled shapes) in `rect`.
inline std::set<ImU32> FillColours(const ui_probe::ItemRect& rect) {
    std::set<ImU32> colours;
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data) return colours;
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    for (int l = 0; l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            if (v.uv.x == white.x && v.uv.y == white.y && v.pos.x >= rect.x0 &&
                v.pos.x <= rect.x1 && v.pos.y >= rect.y0 && v.pos.y <= rect.y1)
                colours.insert(v.col);
    return colours;
}

}  // namespace apptest

#pragma once
// What the last rendered frame drew, read back from the UI library's draw data: the glyphs in a
// rectangle (found by their place in the font atlas) with their colours, and colour-gradient
// bars. For checks of texts, icons and colours that the item record (rectangles) cannot tell.
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/UiProbe.h"

namespace apptest {

struct DrawnGlyph {
    ImWchar codePoint = 0;
    ImU32 colour = 0;
    float x = 0, y = 0;  // the glyph quad's top-left corner
};

inline ImU32 Packed(float r, float g, float b, float a) {
    return ImGui::ColorConvertFloat4ToU32(ImVec4(r, g, b, a));
}

// Every glyph of the atlas's fonts by the top-left corner of its atlas rectangle; where fonts
// share a picture (a remapped icon), the first code point found stands for it.
inline std::map<std::pair<float, float>, ImWchar> GlyphsByAtlasCorner() {
    std::map<std::pair<float, float>, ImWchar> glyphs;
    for (ImFont* font : ImGui::GetIO().Fonts->Fonts)
        for (const ImFontGlyph& glyph : font->Glyphs)
            if (glyph.Visible) glyphs.emplace(std::make_pair(glyph.U0, glyph.V0), glyph.Codepoint);
    return glyphs;
}

// The glyphs whose top-left corner lies in `rect` (all of the frame without one), in draw order;
// only those of one window's draw list when `only` is given.
inline std::vector<DrawnGlyph> GlyphsIn(const std::optional<ui_probe::ItemRect>& rect = {},
                                        const ImDrawList* only = nullptr) {
    std::vector<DrawnGlyph> out;
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data || !data->Valid) return out;
    const auto glyphs = GlyphsByAtlasCorner();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        if (only && list != only) continue;
        for (const ImDrawVert& v : list->VtxBuffer) {
            const auto found = glyphs.find({v.uv.x, v.uv.y});
            if (found == glyphs.end()) continue;
            // A glyph starts inside the item; its box may reach a little above or left of it.
            if (rect && (v.pos.x < rect->x0 - 1 || v.pos.x >= rect->x1 ||
                         v.pos.y < rect->y0 - 2 || v.pos.y >= rect->y1))
                continue;
            out.push_back({found->second, v.col, v.pos.x, v.pos.y});
        }
    }
    return out;
}

// The text drawn in `rect` without its blanks (a blank draws nothing), UTF-8.
inline std::string TextIn(const std::optional<ui_probe::ItemRect>& rect = {},
                          const ImDrawList* only = nullptr) {
    std::string text;
    for (const DrawnGlyph& glyph : GlyphsIn(rect, only)) {
        char utf8[5] = {};
        ImTextCharToUtf8(utf8, glyph.codePoint);
        text += utf8;
    }
    return text;
}

inline std::string NoBlanks(std::string text) {
    std::erase(text, ' ');
    return text;
}

// The code point under which GlyphsIn reports the glyph drawn for `codePoint` (icons that the
// font draws with another glyph are reported under that one).
inline ImWchar DrawnAs(ImFont* font, ImWchar codePoint) {
    const ImFontGlyph* glyph = font ? font->FindGlyphNoFallback(codePoint) : nullptr;
    if (!glyph) return 0;
    const auto glyphs = GlyphsByAtlasCorner();
    const auto found = glyphs.find({glyph->U0, glyph->V0});
    return found == glyphs.end() ? 0 : found->second;
}

// The draw list of the innermost open popup (null without one).
inline const ImDrawList* TopPopupDrawList() {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (!context || context->OpenPopupStack.empty()) return nullptr;
    const ImGuiWindow* window = context->OpenPopupStack.back().Window;
    return window ? window->DrawList : nullptr;
}

// A horizontal gradient bar: the left edge's top corner and its length.
struct DrawnBar {
    float x = 0, y = 0, length = 0;
};

// Bars drawn as four-cornered gradients from `left` (left corners) to `right` (right corners).
inline std::vector<DrawnBar> GradientBars(ImU32 left, ImU32 right) {
    std::vector<DrawnBar> out;
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data || !data->Valid) return out;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        const auto& v = list->VtxBuffer;
        for (int i = 0; i + 3 < v.Size; ++i) {
            if (v[i].col != left || v[i + 1].col != right || v[i + 2].col != right ||
                v[i + 3].col != left)
                continue;
            if (v[i].pos.y != v[i + 1].pos.y || v[i].pos.x != v[i + 3].pos.x) continue;
            out.push_back({v[i].pos.x, v[i].pos.y, v[i + 1].pos.x - v[i].pos.x});
        }
    }
    return out;
}

}  // namespace apptest

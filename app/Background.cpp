// The window's background decoration and the logo line.
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>

#include "app/PanelCommon.h"
#include "app/UiState.h"

using panels::kPlainWindow;

namespace {

// Counts frames from 0 to 509 to drive the fade cycle. It lives at file scope, so every UiState
// shares one cycle, and it advances once per DrawFullWindow call.
int32_t g_glyphFrame = 0;
int32_t g_glyphIndex = 0;
constexpr ImWchar kBackgroundGlyphs[4] = {0xF1D9, 0xF1AD, 0xF1AE, 0xF186};

}  // namespace

void UiState::DrawFullWindow() {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const ImVec4 background(m_backgroundColor[0], m_backgroundColor[1], m_backgroundColor[2],
                            m_backgroundColor[3]);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, background);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::Begin("FullWindow", nullptr,
                 kPlainWindow | ImGuiWindowFlags_NoMouseInputs |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav);
    ImGui::PopStyleColor();
    // Doubles the glyph size for the grid below only; the scale goes back to 1 before the window
    // is left open for the other panels.
    ImGui::SetWindowFontScale(2.0f);

    // A grid of icon glyphs that fades in and out over 510 frames; the glyph changes at the
    // faintest point.
    g_glyphFrame = (g_glyphFrame + 1) % 510;
    const int b = g_glyphFrame;
    // Brightness c runs from 0.5 at b = 0 down to 0 at b = 255 and back up. At b = 0 the colour is
    // (0.16, 0.16, 0.05) with alpha 0.225. At b = 255 it is (0.66, 0.66, 0) with alpha 0.1, the
    // faintest point.
    const float c = static_cast<float>(std::abs(255 - b)) / 510.0f;
    if (b == 255) g_glyphIndex = (g_glyphIndex + 1) % 4;
    // Five zeroed bytes hold up to four UTF-8 bytes and still leave a terminator.
    char glyph[5] = {};
    ImTextCharToUtf8(glyph, kBackgroundGlyphs[g_glyphIndex]);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.66f - c, 0.66f - c, c / 10, 0.1f + c * 0.25f));
    for (int row = 0; row < 4; ++row) {
        for (int column = 0; column < 5; ++column) {
            // With a 1350-wide display the five columns sit at x = 100, 370, 640, 910 and 1180.
            // The four rows start at h/12 and are h/4 apart.
            ImGui::SetCursorPos(ImVec2(display.x / 13.5f + column * display.x / 5,
                                       display.y / 12 + row * display.y / 4));
            ImGui::TextUnformatted(glyph);
        }
    }
    ImGui::PopStyleColor();
    ImGui::SetWindowFontScale(1.0f);
    // Left open: the frame ends it after the other panels.
}

void UiState::DrawLogo() {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float s = m_uiScale;
    // Anchors a 255×35 box (times the UI scale) to the bottom-right corner. At scale 1 on a
    // 1280×720 display it starts at (1025, 685).
    ImGui::SetNextWindowPos(ImVec2(display.x - 255 * s, display.y - 35 * s));
    ImGui::SetNextWindowSize(ImVec2(255 * s, 35 * s));
    ImGui::Begin("Logo", nullptr, kPlainWindow | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.62f, 0.65f, 1.0f, 1.0f));
    // The pop below repeats the same test, so push and pop stay paired when the mono font is
    // absent.
    if (m_monoFont) ImGui::PushFont(m_monoFont);
    ImGui::TextUnformatted("Sorvane::Tandro");
    ImGui::SameLine();
    // Drops the second text 6×scale below the first on the same line.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 6 * s);
    ImGui::TextUnformatted("0.105");
    if (m_monoFont) ImGui::PopFont();
    ImGui::PopStyleColor();
    ImGui::End();
}


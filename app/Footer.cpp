// The footer: talk controls, meters, the unread button and the status.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "app/PanelCommon.h"
#include "app/UiProbe.h"
#include "app/UiState.h"
#include "voice/AudioEngine.h"
#include "voice/VoiceClient.h"

namespace {

// Draws the band at the bottom of the window. It holds a talk button whose look follows the voice
// client's talking and permission state, a headset/freehand toggle, buttons that open the sharing
// and settings popups, an unread-messages button and a one-line status. Level meters for capture
// and playback are painted straight onto the band's draw list. Tooltips share one deadline kept in
// UiState, and the status string is rebuilt every frame, so a message shows only on frames whose
// state sets it.
constexpr ImWchar kMicrophone = 0xF130;
constexpr ImWchar kMicrophoneOff = 0xF131;
constexpr ImWchar kHeadset = 0xF025;
// These two lie in the U+E900 to U+E9E3 range that kIconRemaps maps to other glyphs.
constexpr ImWchar kLoudspeaker = 0xE977;
constexpr ImWchar kShare = 0xF1E0;
constexpr ImWchar kSettings = 0xE902;
constexpr ImWchar kTelegram = 0xF1D9;

constexpr uint64_t kTooltipMs = 1500;
// The status blinks over 2.5 s, red in the second half.
constexpr uint64_t kBlinkPeriodMs = 2500;

const ImVec4 kWhite(1, 1, 1, 1);
const ImVec4 kButton(1, 1, 1, 0.2f);
const ImVec4 kUnreadButton(1, 0.25f, 0.25f, 0.75f);
const ImVec4 kTalking(0, 0.9f, 0, 1);
const ImVec4 kMuted(0.85f, 0, 0, 1);
const ImVec4 kModerated(0.5f, 0.5f, 0.5f, 1);
const ImVec4 kSettingsText(0.75f, 0.75f, 0.75f, 1);
const ImVec4 kStatusRed(1, 0, 0, 1);

// ImTextCharToUtf8 writes up to four bytes of UTF-8, and the fifth keeps the text terminated.
struct Glyph {
    explicit Glyph(ImWchar c) { ImTextCharToUtf8(text, c); }
    char text[5] = {};
};

// A footer button showing one glyph in `colour`; true when clicked.
bool GlyphButton(const char* id, ImWchar glyph, const ImVec4& colour, const ImVec2& size) {
    char label[32];
    // Only the glyph is visible; the text after ## is the id, so buttons with the same glyph stay
    // distinct.
    ImFormatString(label, sizeof label, "%s##%s", Glyph(glyph).text, id);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    const bool clicked = ImGui::Button(label, size);
    ImGui::PopStyleColor();
    return clicked;
}

// One level bar from (x, y): `length` long, a green to yellow gradient.
void Meter(ImDrawList* draw, float x, float y, float length, float scale) {
    // The bar runs from the left colour to the right colour, is 5 scaled pixels high, and both
    // ends fade with the style alpha.
    const float alpha = ImGui::GetStyle().Alpha;
    const ImU32 left = ImGui::ColorConvertFloat4ToU32(ImVec4(0, 1, 0.3f, 0.2f * alpha));
    const ImU32 right = ImGui::ColorConvertFloat4ToU32(ImVec4(1, 1, 0, 0.75f * alpha));
    draw->AddRectFilledMultiColor(ImVec2(x, y), ImVec2(x + length, y + 5 * scale), left, right,
                                  right, left);
}

// The last item's tooltip: each hover shows it for 1.5 s (the frame clears a passed deadline
// when the hovered item changes).
void FooterTooltip(UiState& ui, const char* text) {
    if (!ImGui::IsItemHovered()) return;
    // The deadline is set on the first hovered frame and kept while non-zero, so the tooltip hides
    // after 1.5 s of hovering.
    if (ui.m_tooltipDeadline == 0) ui.m_tooltipDeadline = ui.m_lastFrameMs + kTooltipMs;
    if (ui.m_lastFrameMs >= ui.m_tooltipDeadline) return;
    ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(1, 1, 1, 0.25f));
    ImGui::BeginTooltip();
    ImFont* font = ui.m_textFont ? ui.m_textFont : ImGui::GetFont();
    const float scale = font->Scale;
    // Enlarges the font by a quarter for the tooltip text only.
    font->Scale = scale * 1.25f;
    ImGui::PushFont(font);
    ImGui::TextUnformatted(text);
    font->Scale = scale;  // before the pop, which takes the size of the font below
    ImGui::PopFont();
    ImGui::EndTooltip();
    ImGui::PopStyleColor();
}

}  // namespace

void UiState::DrawFooter(bool) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float s = m_uiScale;
    // A line is a framed widget's height plus item spacing; the band is 1.75 lines high plus
    // spacing above and below, and spans the display less a margin on each side.
    const float line = 2 * style.FramePadding.y + ImGui::GetFontSize() + style.ItemSpacing.y;
    const ImVec2 size(display.x - 2 * style.ItemSpacing.x,
                      1.75f * line + 2 * style.ItemSpacing.y);
    // The band at the bottom of the display, below the user list.
    ImGui::SetCursorScreenPos(ImVec2(style.ItemSpacing.x, display.y - size.y));
    ImGui::BeginChild("Footer", size, false, panels::kPlainWindow);

    std::string status;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    float peak = 0;
    // A meter is drawn only when the client reports a level. The capture bar sits 8 scaled pixels
    // above the playback bar, and a peak of 0.5 at s = 1 gives a 119 pixel bar.
    if (VoiceClient::GetCaptureLevel(m_voice, &peak) > 0)
        Meter(draw, display.x - 248 * s, display.y - 40.5f * s, peak * 238 * s, s);
    peak = 0;
    if (VoiceClient::GetPlaybackLevel(m_voice, &peak) > 0)
        Meter(draw, display.x - 248 * s, display.y - 32.5f * s, peak * 238 * s, s);

    // A button is an eighth of the band less 30 pixels but at least 60 scaled: at s = 1 on a 1190
    // pixel band, (1190 - 30) / 8 = 145.
    const ImVec2 button(std::max(60 * s, (size.x - 30) / 8), 60 * s);
    ImGui::PushStyleColor(ImGuiCol_Button, kButton);
    // The hovered colour matches the normal one, so hovering leaves the button unchanged.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kButton);

    // Talking shows a green microphone that stops talk. A user who may talk gets a red muted one
    // that starts it. Otherwise the grey one does nothing when clicked.
    if (VoiceClient::IsTalking(m_voice)) {
        if (GlyphButton("Talk", kMicrophone, kTalking, button)) VoiceClient::StopTalk();
    } else if (VoiceClient::MayTalk(m_voice)) {
        if (GlyphButton("Talk", kMicrophoneOff, kMuted, button)) VoiceClient::StartTalk(m_voice);
        status = "Microfone off";
    } else {
        GlyphButton("Talk", kMicrophoneOff, kModerated, button);
        status = "Moderated";
    }
    ui_probe::Note("Footer/Talk");
    FooterTooltip(*this, "Start/Stop Talking");

    ImGui::SameLine();
    // Read once so the glyph, the toggle and the probe name all use the same value this frame.
    const bool freehand = voice::g_freehandMode.load();
    if (GlyphButton("Mode", freehand ? kLoudspeaker : kHeadset, kWhite, button)) {
        voice::g_freehandMode = !freehand;
        VoiceClient::SetFreehandMode(m_voice, !freehand);
        status = "Switching ...";
    }
    ui_probe::Note(freehand ? "Footer/Freehand" : "Footer/Headset");
    FooterTooltip(*this, "Headset/Freehand");

    ImGui::SameLine();
    if (GlyphButton("Share", kShare, kWhite, button)) ImGui::OpenPopup("SettingsSharing");
    ui_probe::Note("Footer/SharingSettings");

    ImGui::SameLine();
    // The tooltip is skipped on the frame the button opens the popup.
    if (GlyphButton("Settings", kSettings, kSettingsText, button))
        ImGui::OpenPopup("Settings");
    else
        FooterTooltip(*this, "Settings");
    ui_probe::Note("Footer/AudioSettings");

    ImGui::PopStyleColor(2);

    if (m_unreadMarker) {
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Button, kUnreadButton);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kUnreadButton);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, kUnreadButton);
        if (GlyphButton("Unread", kTelegram, kWhite, button)) m_selectMessagesTab = true;
        ImGui::PopStyleColor(3);
        ui_probe::Note("Footer/Unread");
    }

    if (!status.empty()) {
        ImGui::SameLine();
        // The remainder over 500 exceeds 2.5 only past 1250 ms of each period: at 1800 ms, 3.6
        // gives red.
        const bool red = static_cast<double>(m_lastFrameMs % kBlinkPeriodMs) / 500.0 > 2.5;
        ImGui::PushStyleColor(ImGuiCol_Text, red ? kStatusRed : kWhite);
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(status.c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        ui_probe::Note("Footer/Status");
    }

    // Drawn before EndChild, in the same window as the buttons that open these popups by name.
    DrawSettings();
    DrawSettingsSharing();
    ImGui::EndChild();
}

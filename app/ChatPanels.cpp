// The chat and telegram tabs: both draw from fresh copies of the session's containers every frame
// and keep only their input buffers.
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "app/PanelText.h"
#include "app/UiProbe.h"
#include "app/UiState.h"
#include "world/session/Utf8Text.h"
#include "world/session/WorldSession.h"

namespace {

// The extra byte holds the terminator; the input is given sizeof, so it stops at 1000 bytes of
// text.
char g_chatInput[1001];  // at most 1000 bytes
char g_telegramInput[4096];  // kept to panel_text::kTelegramLimit bytes while it is edited
char g_telegramRecipient[256];
// Set after a send and cleared on the next frame just before the matching input is drawn, so
// SetKeyboardFocusHere lands on that input.
bool g_telegramRefocus = false;
bool g_chatRefocus = false;

const ImVec4 kWhisperColour{0.5f, 0.5f, 1.0f, 1.0f};
const ImVec4 kRoomTextColour{0.0f, 0.66f, 0.0f, 1.0f};
const ImVec4 kNoticeColour{1.0f, 0.0f, 0.0f, 1.0f};
const ImVec4 kSentHeaderColour{0.5f, 0.5f, 1.0f, 1.0f};
const ImVec4 kReceivedHeaderColour{0.8f, 0.0f, 0.0f, 1.0f};
const ImVec4 kLoadingColour{0.66f, 0.0f, 0.0f, 1.0f};
const ImVec4 kSendColour{0.0f, 0.75f, 0.0f, 0.333f};
const ImVec4 kSendHoveredColour{0.0f, 0.75f, 0.0f, 0.5f};
const ImVec4 kSendIdleColour{0.0f, 0.0f, 0.0f, 0.15f};

// The height of one row of framed items: frame padding, font and item spacing.
float LineBand() {
    const ImGuiStyle& style = ImGui::GetStyle();
    // With a frame padding of 3, a 13-pixel font and an item spacing of 4 this gives 3×2 + 13 + 4
    // = 23.
    return style.FramePadding.y * 2 + ImGui::GetFontSize() + style.ItemSpacing.y;
}

void Unformatted(std::string_view text) {
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

void NoteIndexed(const char* prefix, size_t index, const char* suffix = "") {
    // The string is built only while the probe is on, so frames without it do no formatting.
    if (ui_probe::Enabled()) ui_probe::Note(prefix + std::to_string(index) + suffix);
}

// A view that was at its end when new lines came stays there.
void FollowEnd() {
    // It must run after the last line and before EndChild. An aligned position of 1.0 puts the
    // cursor, now below the last line, at the bottom. A view whose content still fits has a scroll
    // of 0 and a max of 0, so it counts as at its end.
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
}

// A log line in the colour its first character gives it; tab and carriage return are markers,
// not text.
void DrawChatLine(std::string_view line, std::string& scratch) {
    const ImVec4* colour = nullptr;
    // The "whisper" prefix stays in the shown text; the tab and carriage-return markers are cut
    // off before drawing.
    if (line.starts_with("whisper")) {
        colour = &kWhisperColour;
    } else if (line.starts_with('\t')) {
        colour = &kRoomTextColour;
        line.remove_prefix(1);
    } else if (line.starts_with('\r')) {
        colour = &kNoticeColour;
        line.remove_prefix(1);
    }
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
    // One scratch string serves every line of the loop instead of a new one per line.
    Unformatted(panel_text::Displayable(line, true, scratch));
    if (colour) ImGui::PopStyleColor();
}

void SendChatInput() {
    const std::string line = panel_text::ChatLineToSend(g_chatInput);
    // A refused line stays for another try.
    if (line.empty() || WorldSession::SendChat(line.c_str()) == 0) g_chatInput[0] = '\0';
}

// While the compose box is being edited it holds its own copy of the text, so the limit is kept
// here rather than on g_telegramInput.
int KeepTelegramLimit(ImGuiInputTextCallbackData* data) {
    const std::string_view text(data->Buf, static_cast<size_t>(data->BufTextLen));
    // Runs on every edit and every frame. Text over the limit is cut back to the length of the
    // prefix Utf8Prefix gives for that limit, and the deletion goes straight into the editor's own
    // buffer.
    if (text.size() > panel_text::kTelegramLimit) {
        const size_t keep = WorldSession::Utf8Prefix(text, panel_text::kTelegramLimit).size();
        data->DeleteChars(static_cast<int>(keep), data->BufTextLen - static_cast<int>(keep));
    }
    return 0;
}

void DrawTelegram(size_t index, const WorldSession::TelegramRecord& telegram, float s,
                  std::string& scratch) {
    const bool sent = telegram.status == WorldSession::kTelegramSentHere;
    const std::string when = panel_text::LocalTimeText(telegram.time);
    // The peer goes into a string of its own before scratch is handed to Displayable again for the
    // text.
    const std::string peer(panel_text::Displayable(telegram.peer, false, scratch));
    const std::string header = sent ? "Sent to " + peer + " @ " + when : peer + " @ " + when;
    // Sent telegrams sit further right: at scale 1.5 a sent one has its header at 51 and its text
    // at 90, a received one at 6 and 45.
    const float headerIndent = s * (sent ? 34.0f : 4.0f);
    const float textIndent = s * (sent ? 60.0f : 30.0f);

    ImGui::BeginGroup();
    ImGui::Indent(headerIndent);
    ImGui::PushStyleColor(ImGuiCol_Text, sent ? kSentHeaderColour : kReceivedHeaderColour);
    Unformatted(header);
    ImGui::PopStyleColor();
    NoteIndexed("Grams/Entry/", index, "/Header");
    ImGui::Unindent(headerIndent);
    ImGui::Indent(textIndent);
    // Sent texts wrap too: a long line would otherwise run out of the region.
    ImGui::PushTextWrapPos(0.0f);
    Unformatted(panel_text::Displayable(telegram.text, true, scratch));
    ImGui::PopTextWrapPos();
    NoteIndexed("Grams/Entry/", index, "/Text");
    ImGui::Unindent(textIndent);
    ImGui::EndGroup();

    const ImGuiStyle& style = ImGui::GetStyle();
    // The border spans from the window's left padding to the right edge of the content region. It
    // runs from the group's top to 2 pixels below its bottom, as reported for the group once
    // EndGroup made it one item.
    const ImVec2 min(ImGui::GetWindowPos().x + style.WindowPadding.x, ImGui::GetItemRectMin().y);
    const ImVec2 max(ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x,
                     ImGui::GetItemRectMax().y + 2);
    ImGui::GetWindowDrawList()->AddRect(min, max, ImGui::GetColorU32(ImGuiCol_Border), 4.0f);
}

// The recipient list: contacts that are neither blocked nor pending, in name order.
void DrawRecipients(float width) {
    // A fresh copy each frame; it is iterated in map order.
    const WorldSession::ContactMap contacts = WorldSession::CopyContacts();
    ImGui::SetNextItemWidth(width);
    if (ImGui::BeginCombo("##GramContacts", "", ImGuiComboFlags_CustomPreview)) {
        const float textX = ImGui::GetCursorPosX();
        for (const auto& [name, contact] : contacts) {
            if (WorldSession::IsContactBlocked(contact.options) ||
                WorldSession::IsContactPending(contact.options))
                continue;
            // The contact number scopes the identical "##Sel" labels, so each row has its own ID.
            ImGui::PushID(static_cast<int>(contact.number));
            const bool current = name == g_telegramRecipient;
            if (ImGui::Selectable("##Sel", current)) {
                // The name is cut to fit the buffer less one byte, then terminated by hand.
                const std::string_view kept =
                    WorldSession::Utf8Prefix(name, sizeof g_telegramRecipient - 1);
                kept.copy(g_telegramRecipient, kept.size());
                g_telegramRecipient[kept.size()] = '\0';
            }
            if (current) ImGui::SetItemDefaultFocus();
            if (ui_probe::Enabled()) ui_probe::Note("Grams/Recipient/" + name);
            // The selectable has no visible label, so the name is drawn over it at the same row's
            // text start.
            ImGui::SameLine(textX);
            Unformatted(name);
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    ui_probe::Note("Grams/Recipient");
    // The chosen name as plain text: a combo's own preview would hide what follows "##".
    if (ImGui::BeginComboPreview()) {
        std::string scratch;
        Unformatted(panel_text::Displayable(g_telegramRecipient, false, scratch));
        ImGui::EndComboPreview();
    }
}

void SendTelegramInput() {
    const std::string text = panel_text::TelegramToSend(g_telegramInput);
    // The box gets focus back whether or not the send succeeds; its text is cleared only when
    // SendTelegram returns true.
    g_telegramRefocus = true;
    if (WorldSession::SendTelegram(g_telegramRecipient, text.c_str())) g_telegramInput[0] = '\0';
}

}  // namespace

void UiState::DrawChatScrollingRegion() {
    const ImGuiStyle& style = ImGui::GetStyle();
    // With a band of 23 and a spacing of 4 the region leaves 23×1.5 + 8 = 42.5 pixels below it.
    // The input then gets 42.5 − 8 = 34.5 of them.
    const float bottom = LineBand() * 1.5f + style.ItemSpacing.y * 2;

    ImGui::BeginChild("ChatScrollingRegion", ImVec2(0, -bottom), false);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(1, 1));
    // Copied whole every frame; only g_chatInput persists between frames.
    const std::vector<std::string> log = WorldSession::GetChatLog();
    std::string scratch;
    for (size_t i = 0; i < log.size(); ++i) {
        DrawChatLine(log[i], scratch);
        NoteIndexed("Chat/Line/", i);
    }
    FollowEnd();
    ImGui::PopStyleVar();
    ImGui::EndChild();
    ImGui::Separator();

    if (g_chatRefocus) {
        g_chatRefocus = false;
        ImGui::SetKeyboardFocusHere();
    }
    // The input takes the window's width less 40×scale.
    const ImVec2 size(ImGui::GetWindowWidth() - m_uiScale * 40, bottom - style.ItemSpacing.y * 2);
    const bool entered =
        ImGui::InputTextMultiline("##Chat", g_chatInput, sizeof g_chatInput, size,
                                  ImGuiInputTextFlags_EnterReturnsTrue |
                                      ImGuiInputTextFlags_CtrlEnterForNewLine);
    ui_probe::Note("Chat/Input");
    ImGui::SetItemDefaultFocus();
    if (entered) {
        SendChatInput();
        g_chatRefocus = true;  // Enter leaves the input; the user goes on typing
    }
}

void UiState::DrawGramsScrollingRegion() {
    // While the unread marker is set, a waiting telegram is requested on every frame this tab is
    // drawn.
    if (m_unreadMarker) WorldSession::FetchWaitingTelegram();
    // Until the poll is armed, only "Loading..." shows: no list, no compose box and no Send
    // button.
    if (!WorldSession::IsTelegramPollArmed()) {
        ImGui::PushStyleColor(ImGuiCol_Text, kLoadingColour);
        ImGui::TextUnformatted("Loading...");
        ImGui::PopStyleColor();
        ui_probe::Note("Grams/Loading");
        return;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    const float s = m_uiScale;
    const float band = LineBand();
    // Three bands plus two spacings, rounded to the nearest whole pixel. A band of 23 and a
    // spacing of 4 give 77.
    const float bottom = std::floor(style.ItemSpacing.y * 2 + band * 3 + 0.5f);

    ImGui::BeginChild("GramsScrollingRegion", ImVec2(0, -bottom), false);
    // The vertical spacing between telegrams is 2×scale, rounded the same way.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                        ImVec2(style.ItemSpacing.x, std::floor(s * 2 + 0.5f)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    const WorldSession::TelegramMap telegrams = WorldSession::CopyTelegrams();
    std::string scratch;
    // The running index names each entry for the probe, in the map's order.
    size_t index = 0;
    for (const auto& entry : telegrams)
        DrawTelegram(index++, entry.second, s, scratch);
    FollowEnd();
    ImGui::PopStyleVar(2);
    ImGui::EndChild();
    ImGui::Separator();

    if (g_telegramRefocus) {
        g_telegramRefocus = false;
        ImGui::SetKeyboardFocusHere();
    }
    const float width = ImGui::GetWindowWidth() - band;
    // Its height is bottom less one band and two spacings: 77 − 23 − 8 = 46 in the example above.
    // That leaves one band for the recipient list and Send.
    ImGui::InputTextMultiline("##TelegramText", g_telegramInput, sizeof g_telegramInput,
                              ImVec2(width, bottom - band - style.ItemSpacing.y * 2),
                              ImGuiInputTextFlags_CtrlEnterForNewLine |
                                  ImGuiInputTextFlags_AllowTabInput |
                                  ImGuiInputTextFlags_CallbackEdit |
                                  ImGuiInputTextFlags_CallbackAlways,
                              KeepTelegramLimit);
    ui_probe::Note("Grams/Text");
    ImGui::SetItemDefaultFocus();

    const float sendWidth = ImGui::CalcTextSize("Send").x + style.FramePadding.x * 2;
    // The recipient list takes what is left of the width after the Send button and one spacing.
    DrawRecipients(width - sendWidth - style.ItemSpacing.x);
    ImGui::SameLine();
    // Readiness only tints the button; a press is acted on either way.
    const bool ready = g_telegramRecipient[0] != '\0' && g_telegramInput[0] != '\0';
    ImGui::PushStyleColor(ImGuiCol_Button, ready ? kSendColour : kSendIdleColour);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ready ? kSendHoveredColour : kSendIdleColour);
    const bool pressed = ImGui::Button("Send");
    ui_probe::Note("Grams/Send");
    // Pops both button colours pushed above.
    ImGui::PopStyleColor(2);
    // Pressed without a recipient or text it still asks the session, which refuses.
    if (pressed) SendTelegramInput();
}

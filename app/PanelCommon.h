#pragma once
// What more than one panel shares.
#include <imgui.h>

// The add-contact dialog is open (opened from the contacts panel, drawn by the tab container).
extern bool g_addContactOpen;

namespace panels {

// The flags of the plain windows that make up the frame: no title, no frame, fixed in place.
constexpr ImGuiWindowFlags kPlainWindow =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground |
    ImGuiWindowFlags_NoSavedSettings;

}  // namespace panels

// ---- items that show a text as it is (footer, rooms and settings panels) ----
// Names of rooms, windows and devices come from elsewhere: "##" in them must neither hide part
// of the text nor change an ID. These items take their ID from the ID stack (push one first)
// and draw the text themselves.
#include <string_view>

namespace panels {

// A selectable one text line high, `width` wide (0: the available width).
inline bool PlainSelectable(std::string_view text, bool selected, float width = 0) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false);
    const bool pressed = ImGui::Selectable("##plain", selected, 0, ImVec2(width, size.y));
    ImGui::GetWindowDrawList()->AddText(pos, ImGui::GetColorU32(ImGuiCol_Text), text.data(),
                                        text.data() + text.size());
    return pressed;
}

// A button sized to its text.
inline bool PlainButton(std::string_view text) {
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false);
    const bool pressed =
        ImGui::Button("##plain", ImVec2(size.x + 2 * padding.x, size.y + 2 * padding.y));
    ImGui::GetWindowDrawList()->AddText(ImVec2(pos.x + padding.x, pos.y + padding.y),
                                        ImGui::GetColorU32(ImGuiCol_Text), text.data(),
                                        text.data() + text.size());
    return pressed;
}

}  // namespace panels

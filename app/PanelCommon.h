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

// The login window: until the session is voice ready it shows the session's status line.
#include <imgui.h>

#include "app/PanelCommon.h"
#include "app/UiState.h"
#include "world/session/SessionTables.h"
#include "world/session/WorldSession.h"

using panels::kPlainWindow;

bool UiState::DrawLogin(int32_t* loginState, char*, size_t, char*, size_t) {
    const char* status = WorldSession::GetStatusText(loginState);
    if (*loginState == WS_VOICE_READY) return true;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 24), 0, ImVec2(0.5f, 0));
    ImGui::Begin("Sorvane Login", nullptr, kPlainWindow | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::TextUnformatted(status ? status : "");
    ImGui::End();
    return false;
}


// The tab container: chat, messages, contacts and rooms in one window that takes the top of a
// portrait display or the right of a landscape one, resized by the user and collapsed to a
// button when made small; the privacy window and the contact dialogs.
#include <imgui.h>

#include <algorithm>
#include <string>

#include "app/PanelCommon.h"
#include "app/UiProbe.h"
#include "app/UiState.h"
#include "world/session/WorldSession.h"

namespace {

// The container's size in pixels (its height in portrait, its width in landscape), the split
// line's place as a fraction of the display, and the orientation at the last layout; set on the
// first call.
float g_tabSplit = 0;
float g_tabSplitRatio = 0;
bool g_tabLandscape = false;
bool g_tabLayoutSet = false;

// A set flag shows its tab on the next frames; it goes once the tab is shown, so the user's own
// choice of tab holds afterwards.
bool g_tabSelectChat = false;
bool g_tabSelectMessages = false;
bool g_tabSelectContacts = false;
bool g_tabSelectRooms = false;

constexpr const char* kMenuGlyph = "\xEF\x83\x89";  // U+F0C9

void SelectOnly(bool* flag) {
    g_tabSelectChat = g_tabSelectMessages = g_tabSelectContacts = g_tabSelectRooms = false;
    *flag = true;
}

void DrawPrivacy(UiState& ui) {
    if (!ui.m_privacyOpen) return;
    bool open = true;
    if (ImGui::Begin("My Privacy##", &open,
                     ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse |
                         ImGuiWindowFlags_NoSavedSettings)) {
        bool hideStatus = false, hideRoom = false, confirm = false;
        WorldSession::GetPrivacy(&hideStatus, &hideRoom, &confirm);
        bool changed = ImGui::Checkbox("Hide my status", &hideStatus);
        ui_probe::Note("Privacy/Hide my status");
        changed |= ImGui::Checkbox("Hide my Room", &hideRoom);
        ui_probe::Note("Privacy/Hide my Room");
        changed |= ImGui::Checkbox("Confirm Add Contacts", &confirm);
        ui_probe::Note("Privacy/Confirm Add Contacts");
        changed |= ImGui::Checkbox("Auto AFK", &ui.m_autoAway);
        ui_probe::Note("Privacy/Auto AFK");
        if (changed) WorldSession::SetPrivacy(hideStatus, hideRoom, confirm);
    }
    ImGui::End();
    if (!open) ui.m_privacyOpen = false;
}

// The container's size when it opens to half the display.
float HalfSplit(bool landscape, ImVec2 display, ImVec2 spacing) {
    return landscape ? display.x / 2 - spacing.x : display.y / 2 - spacing.y;
}

// The tabs in bar order: the name, the flag that selects it, what it shows, the request to show
// it that goes once it is shown, and the marker that puts the unsaved-document dot on it.
struct TabSpec {
    const char* name;
    bool* select;
    void (UiState::*draw)();
    bool UiState::*request;
    bool UiState::*dot;
};
const TabSpec kTabs[] = {
    {"Chat", &g_tabSelectChat, &UiState::DrawChatScrollingRegion, nullptr, nullptr},
    {"Messages", &g_tabSelectMessages, &UiState::DrawGramsScrollingRegion,
     &UiState::m_selectMessagesTab, &UiState::m_unreadMarker},
    {"Contacts", &g_tabSelectContacts, &UiState::DrawContactsList, nullptr, nullptr},
    {"Rooms", &g_tabSelectRooms, &UiState::DrawGroupList, &UiState::m_selectRoomsTab, nullptr},
};

// One tab of the bar and, when it is the shown one, its content.
void DrawTab(UiState& ui, const TabSpec& tab, bool touch) {
    ImGuiTabItemFlags flags = 0;
    if (tab.dot && ui.*tab.dot) flags |= ImGuiTabItemFlags_UnsavedDocument;
    if (*tab.select) flags |= ImGuiTabItemFlags_SetSelected;
    const bool shown = ImGui::BeginTabItem(tab.name, nullptr, flags);
    if (ui_probe::Enabled()) ui_probe::NoteSlow(std::string("Tab/") + tab.name);
    if (touch && ImGui::IsItemClicked()) SelectOnly(tab.select);
    if (!shown) return;
    if (ui_probe::Enabled()) ui_probe::NoteSlow(std::string("Tab/Shown/") + tab.name);
    *tab.select = false;
    (ui.*tab.draw)();
    if (tab.request) ui.*tab.request = false;
    ImGui::EndTabItem();
}

}  // namespace

void UiState::DrawTabContainer(bool layoutChanged) {
    if (g_addContactOpen) DrawAddContact(layoutChanged);
    DrawContactConfirm();
    DrawPrivacy(*this);
    m_unreadMarker = WorldSession::IsTelegramWaiting();

    const ImGuiIO& io = ImGui::GetIO();
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 display = io.DisplaySize;
    if (display.x <= 0 || display.y <= 0) return;
    const float W = display.x, H = display.y;
    const float s = m_uiScale;
    const ImVec2 spacing = style.ItemSpacing;
    const float m = 50 * s;
    const float K = 200 * s;
    const float footer =
        spacing.y * 2 + (style.FramePadding.y * 2 + ImGui::GetFontSize() + spacing.y) * 2;
    const bool landscape = W > H;
    const bool touch = (io.ConfigFlags & ImGuiConfigFlags_IsTouchScreen) != 0;
    // On a touch screen the on-screen keyboard takes part of the display while a field is active.
    const bool touchTyping = touch && io.WantTextInput;

    if (!g_tabLayoutSet) {
        g_tabLayoutSet = true;
        g_tabSplit = m;
        g_tabSplitRatio = landscape ? 1.0f : 0.0f;
        g_tabLandscape = landscape;
    }
    float r = g_tabSplitRatio;
    float split = g_tabSplit;
    if ((m_selectMessagesTab || m_selectRoomsTab) && split <= K) {
        r = 0.5f;
        split = HalfSplit(landscape, display, spacing);
    }

    ImVec2 pos, size;
    if (split > K) {
        if (!landscape) {
            if (g_tabLandscape) {  // rotated: the split line keeps its share of the display
                split = (1 - r) * H - spacing.y;
                r = 1 - r;
            }
            pos = ImVec2(spacing.x, spacing.y);
            size = ImVec2(W - 2 * spacing.x, std::min(split, H - footer));
        } else {
            if (!g_tabLandscape) r = 1 - r;
            pos = ImVec2(r * W, spacing.y);
            size = ImVec2(W - r * W - spacing.x, H - footer);
        }
        if (touchTyping && size.y > H / 3) size.y = H / 2 - spacing.y;
    }
    g_tabLandscape = landscape;
    m_tabExpanded = split > K;

    if (m_tabExpanded) {
        ImVec4 background = style.Colors[ImGuiCol_WindowBg];
        background.w = 0.92f;
        ImGui::PushStyleColor(ImGuiCol_WindowBg, background);
        ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0, 0, 0, 1));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                            landscape ? ImVec2(24 * s, 12 * s) : ImVec2(12 * s, 24 * s));
        ImGui::SetNextWindowPos(pos);
        ImGui::SetNextWindowSize(size);
        ImGui::Begin("TabContainer", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
        ImGui::PopStyleVar(2);
        ImGui::PopStyleColor(2);

        // The user's resize, read back.
        const ImVec2 windowPos = ImGui::GetWindowPos();
        const ImVec2 windowSize = ImGui::GetWindowSize();
        float readRatio = r;
        if (!landscape) {
            split = windowSize.y >= K && windowSize.x > m ? windowSize.y : m;
            split = std::min(split, H - footer);
            readRatio = std::max(spacing.y, spacing.y + split) / H;
        } else {
            const float x = std::max(spacing.x, windowPos.x);
            readRatio = x / W;
            split = W - x - spacing.x;
            if (windowSize.y <= m || split < K) split = m;
        }
        if (!touchTyping) r = readRatio;
        m_tabRatio = r;
        g_tabSplit = split;
        g_tabSplitRatio = r;

        if (m_selectMessagesTab) SelectOnly(&g_tabSelectMessages);
        else if (m_selectRoomsTab) SelectOnly(&g_tabSelectRooms);

        // No extra touch padding between the tab headers (the library has no push for it).
        ImGuiStyle& tabStyle = ImGui::GetStyle();
        const ImVec2 touchPadding = tabStyle.TouchExtraPadding;
        tabStyle.TouchExtraPadding = ImVec2(0, 0);
        if (ImGui::BeginTabBar("Tab")) {
            for (const TabSpec& tab : kTabs) DrawTab(*this, tab, touch);
            ImGui::EndTabBar();
        }
        tabStyle.TouchExtraPadding = touchPadding;

        // The grip bar along the edge the user drags.
        const ImVec2 padding = landscape ? ImVec2(24 * s, 12 * s) : ImVec2(12 * s, 24 * s);
        const float thick = 8 * s;
        ImVec2 gripMin, gripMax;
        if (!landscape) {
            const float y = windowPos.y + windowSize.y - (padding.y + thick) / 2;
            gripMin = ImVec2(windowPos.x + padding.x, y);
            gripMax = ImVec2(windowPos.x + windowSize.x - padding.x, y + thick);
        } else {
            const float x = windowPos.x + (padding.x - thick) / 2;
            gripMin = ImVec2(x, windowPos.y + padding.y);
            gripMax = ImVec2(x + thick, windowPos.y + windowSize.y - padding.y);
        }
        ImDrawList* draw = ImGui::GetWindowDrawList();
        draw->PushClipRect(windowPos,
                           ImVec2(windowPos.x + windowSize.x, windowPos.y + windowSize.y));
        draw->AddRectFilled(gripMin, gripMax, ImGui::GetColorU32(ImVec4(0, 0, 0, 0.25f)), 3.5f);
        draw->PopClipRect();
        ImGui::End();
        return;
    }

    // Collapsed: a button at the right edge.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0.5f));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0.5f));
    ImGui::SetNextWindowPos(ImVec2(W - m - spacing.x, spacing.y));
    ImGui::Begin("TabContainer", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                     ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::PopStyleColor(2);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.0f);
    const bool open = ImGui::Button(kMenuGlyph, ImVec2(36 * s, 36 * s));
    ui_probe::Note("Tab/Open");
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(4);
    if (open) {
        g_tabSplitRatio = 0.5f;
        g_tabSplit = HalfSplit(landscape, display, spacing);
        m_tabRatio = 0.5f;
        m_tabExpanded = true;
    } else {
        m_tabRatio = landscape ? 1.0f : 0.0f;
    }
    ImGui::End();
}

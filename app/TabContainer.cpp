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

// The display and style values the container's layout is made of.
struct TabLayout {
    ImVec2 display;  // W x H
    ImVec2 spacing;  // the style's item spacing
    float s;         // the UI scale
    float m;         // the collapsed container's size
    float K;         // a container this small or smaller is collapsed
    float footer;    // the footer's band at the bottom
    bool landscape;
    bool touch;
    // On a touch screen the on-screen keyboard takes part of the display while a field is active.
    bool touchTyping;
};

TabLayout LayoutNow(float s) {
    const ImGuiIO& io = ImGui::GetIO();
    const ImGuiStyle& style = ImGui::GetStyle();
    TabLayout layout;
    layout.display = io.DisplaySize;
    layout.spacing = style.ItemSpacing;
    layout.s = s;
    layout.m = 50 * s;
    layout.K = 200 * s;
    layout.footer = layout.spacing.y * 2 +
                    (style.FramePadding.y * 2 + ImGui::GetFontSize() + layout.spacing.y) * 2;
    layout.landscape = layout.display.x > layout.display.y;
    layout.touch = (io.ConfigFlags & ImGuiConfigFlags_IsTouchScreen) != 0;
    layout.touchTyping = layout.touch && io.WantTextInput;
    return layout;
}

// The expanded window's padding: wider along the edge with the grip bar.
ImVec2 ContainerPadding(const TabLayout& layout) {
    const float s = layout.s;
    return layout.landscape ? ImVec2(24 * s, 12 * s) : ImVec2(12 * s, 24 * s);
}

// On the first call the container starts collapsed, its split line at the display's edge.
void SetFirstSplit(const TabLayout& layout) {
    if (g_tabLayoutSet) return;
    g_tabLayoutSet = true;
    g_tabSplit = layout.m;
    g_tabSplitRatio = layout.landscape ? 1.0f : 0.0f;
    g_tabLandscape = layout.landscape;
}

// Where the container goes this frame: the split line's place and the container's size after a
// pending request to show a tab and after a rotation, and, expanded, its place and size.
struct TabPlacement {
    float ratio;
    float split;
    ImVec2 pos;
    ImVec2 size;
};

TabPlacement PlaceContainer(const UiState& ui, const TabLayout& layout) {
    const float W = layout.display.x, H = layout.display.y;
    const ImVec2 spacing = layout.spacing;
    TabPlacement place{g_tabSplitRatio, g_tabSplit, ImVec2(), ImVec2()};
    float& r = place.ratio;
    float& split = place.split;
    if ((ui.m_selectMessagesTab || ui.m_selectRoomsTab) && split <= layout.K) {
        r = 0.5f;
        split = HalfSplit(layout.landscape, layout.display, spacing);
    }
    if (split <= layout.K) return place;

    if (!layout.landscape) {
        if (g_tabLandscape) {  // rotated: the split line keeps its share of the display
            split = (1 - r) * H - spacing.y;
            r = 1 - r;
        }
        place.pos = ImVec2(spacing.x, spacing.y);
        place.size = ImVec2(W - 2 * spacing.x, std::min(split, H - layout.footer));
    } else {
        if (!g_tabLandscape) r = 1 - r;
        place.pos = ImVec2(r * W, spacing.y);
        place.size = ImVec2(W - r * W - spacing.x, H - layout.footer);
    }
    if (layout.touchTyping && place.size.y > H / 3) place.size.y = H / 2 - spacing.y;
    return place;
}

// The user's resize of the expanded window, read back into the split; the split line's place
// is published for the other panels.
void ReadBackResize(UiState& ui, const TabLayout& layout, float r, ImVec2 windowPos,
                    ImVec2 windowSize) {
    const float W = layout.display.x, H = layout.display.y;
    const ImVec2 spacing = layout.spacing;
    const float m = layout.m, K = layout.K;
    float split = 0;
    float readRatio = r;
    if (!layout.landscape) {
        split = windowSize.y >= K && windowSize.x > m ? windowSize.y : m;
        split = std::min(split, H - layout.footer);
        readRatio = std::max(spacing.y, spacing.y + split) / H;
    } else {
        const float x = std::max(spacing.x, windowPos.x);
        readRatio = x / W;
        split = W - x - spacing.x;
        if (windowSize.y <= m || split < K) split = m;
    }
    if (!layout.touchTyping) r = readRatio;
    ui.m_tabRatio = r;
    g_tabSplit = split;
    g_tabSplitRatio = r;
}

// The tab bar, a pending request selecting its tab first.
void DrawTabBar(UiState& ui, bool touch) {
    if (ui.m_selectMessagesTab) SelectOnly(&g_tabSelectMessages);
    else if (ui.m_selectRoomsTab) SelectOnly(&g_tabSelectRooms);

    // No extra touch padding between the tab headers (the library has no push for it).
    ImGuiStyle& tabStyle = ImGui::GetStyle();
    const ImVec2 touchPadding = tabStyle.TouchExtraPadding;
    tabStyle.TouchExtraPadding = ImVec2(0, 0);
    if (ImGui::BeginTabBar("Tab")) {
        for (const TabSpec& tab : kTabs) DrawTab(ui, tab, touch);
        ImGui::EndTabBar();
    }
    tabStyle.TouchExtraPadding = touchPadding;
}

// The grip bar along the edge the user drags.
void DrawGrip(const TabLayout& layout, ImVec2 windowPos, ImVec2 windowSize) {
    const ImVec2 padding = ContainerPadding(layout);
    const float thick = 8 * layout.s;
    ImVec2 gripMin, gripMax;
    if (!layout.landscape) {
        const float y = windowPos.y + windowSize.y - (padding.y + thick) / 2;
        gripMin = ImVec2(windowPos.x + padding.x, y);
        gripMax = ImVec2(windowPos.x + windowSize.x - padding.x, y + thick);
    } else {
        const float x = windowPos.x + (padding.x - thick) / 2;
        gripMin = ImVec2(x, windowPos.y + padding.y);
        gripMax = ImVec2(x + thick, windowPos.y + windowSize.y - padding.y);
    }
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PushClipRect(windowPos, ImVec2(windowPos.x + windowSize.x, windowPos.y + windowSize.y));
    draw->AddRectFilled(gripMin, gripMax, ImGui::GetColorU32(ImVec4(0, 0, 0, 0.25f)), 3.5f);
    draw->PopClipRect();
}

// The container at full size: a framed window the user resizes, with the tabs and the grip.
void DrawExpandedContainer(UiState& ui, const TabLayout& layout, const TabPlacement& place) {
    ImVec4 background = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    background.w = 0.92f;
    ImGui::PushStyleColor(ImGuiCol_WindowBg, background);
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0, 0, 0, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ContainerPadding(layout));
    ImGui::SetNextWindowPos(place.pos);
    ImGui::SetNextWindowSize(place.size);
    ImGui::Begin("TabContainer", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);

    const ImVec2 windowPos = ImGui::GetWindowPos();
    const ImVec2 windowSize = ImGui::GetWindowSize();
    ReadBackResize(ui, layout, place.ratio, windowPos, windowSize);
    DrawTabBar(ui, layout.touch);
    DrawGrip(layout, windowPos, windowSize);
    ImGui::End();
}

// The container collapsed: a button at the right edge that opens it to half the display.
void DrawCollapsedContainer(UiState& ui, const TabLayout& layout) {
    const float s = layout.s;
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0.5f));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0.5f));
    ImGui::SetNextWindowPos(
        ImVec2(layout.display.x - layout.m - layout.spacing.x, layout.spacing.y));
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
        g_tabSplit = HalfSplit(layout.landscape, layout.display, layout.spacing);
        ui.m_tabRatio = 0.5f;
        ui.m_tabExpanded = true;
    } else {
        ui.m_tabRatio = layout.landscape ? 1.0f : 0.0f;
    }
    ImGui::End();
}

}  // namespace

void UiState::DrawTabContainer(bool layoutChanged) {
    if (g_addContactOpen) DrawAddContact(layoutChanged);
    DrawContactConfirm();
    DrawPrivacy(*this);
    m_unreadMarker = WorldSession::IsTelegramWaiting();

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    if (display.x <= 0 || display.y <= 0) return;
    const TabLayout layout = LayoutNow(m_uiScale);
    SetFirstSplit(layout);
    const TabPlacement place = PlaceContainer(*this, layout);
    g_tabLandscape = layout.landscape;
    m_tabExpanded = place.split > layout.K;
    if (m_tabExpanded) DrawExpandedContainer(*this, layout, place);
    else DrawCollapsedContainer(*this, layout);
}

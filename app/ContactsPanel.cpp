// The contacts tab, the add-contact dialog and the contact-request confirmation.
#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/PanelCommon.h"
#include "app/PanelText.h"
#include "app/UiProbe.h"
#include "app/UiState.h"
#include "world/session/WorldSession.h"

// Draws the contacts list, the add-contact dialog and the confirmation of an incoming contact
// request, each from a copy of a session map taken every frame. DrawContactsList sorts contacts
// into four kinds, draws the online ones as plain rows, then draws tree groups for offline,
// pending and blocked contacts. Each row opens a popup whose menu entries reach the session
// through Run. The globals carry state between frames: g_selectedContact keeps one row popup open
// at a time, and g_addContactOpen, set by the menu's Add entry, is the open flag passed to the Add
// Contact window.
bool g_addContactOpen = false;

namespace {

using WorldSession::ContactRecord;

// Cleared when a menu entry is chosen or when its popup is found closed, so another row can then
// open one.
uint32_t g_selectedContact = 0;  // the contact whose popup is open; 0 none
char g_addContactName[81];       // at most 80 bytes

const ImVec4 kOnlineColour{0.0f, 0.66f, 0.0f, 1.0f};
const ImVec4 kBusyColour{0.82f, 0.82f, 0.0f, 1.0f};  // state 3, and Invite and Join
const ImVec4 kTitleColour{0.5f, 0.5f, 0.5f, 1.0f};
const ImVec4 kConfirmBackground{0.9f, 0.9f, 0.9f, 1.0f};
const ImVec4 kConfirmButton{0.0f, 0.0f, 0.5f, 0.25f};
const ImVec4 kConfirmButtonHovered{0.0f, 0.0f, 1.0f, 0.5f};
constexpr const char* kContactGlyph = "\xEE\xA4\x8D";  // U+E90D

enum class Kind { kOnline, kOffline, kPending, kBlocked };

// Blocked is tested before pending, and both before the state, so a blocked contact that is also
// pending or online is listed only as blocked; only states 1 and 3 count as online.
Kind KindOf(const ContactRecord& contact) {
    if (WorldSession::IsContactBlocked(contact.options)) return Kind::kBlocked;
    if (WorldSession::IsContactPending(contact.options)) return Kind::kPending;
    if (contact.state == 1 || contact.state == 3) return Kind::kOnline;
    return Kind::kOffline;
}

// kClose only closes the popup with no session call, which is what Invite and Join do.
enum class Action { kSeparator, kClose, kRemove, kBlock, kAddNew };

struct MenuEntry {
    Action action;
    const char* text;  // null for a separator
    bool highlighted;
};

// Each kind has its own menu, chosen in DrawContactsList; kSeparator entries draw a rule and carry
// no text.
constexpr MenuEntry kOnlineMenu[] = {
    {Action::kClose, "Invite", true},       {Action::kClose, "Join", true},
    {Action::kSeparator, nullptr, false},   {Action::kRemove, "Remove Contact", false},
    {Action::kBlock, "Block Contact", false}, {Action::kSeparator, nullptr, false},
    {Action::kAddNew, "Add new Contact", false},
};
constexpr MenuEntry kOfflineMenu[] = {
    {Action::kRemove, "Remove Contact", false},
    {Action::kBlock, "Block Contact", false},
    {Action::kSeparator, nullptr, false},
    {Action::kAddNew, "Add new Contact", false},
};
constexpr MenuEntry kPendingMenu[] = {
    {Action::kRemove, "Remove Contact", false},
    {Action::kBlock, "Block Contact", false},
};
// A blocked citizen's record is dropped rather than reset to unblocked.
constexpr MenuEntry kBlockedMenu[] = {
    {Action::kRemove, "Unblock Contact", false},
};

// Names and rooms come from the service: drawn as plain text without control characters.
void Unformatted(const std::string& text) {
    std::string scratch;
    const std::string_view shown = panel_text::Displayable(text, true, scratch);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
}

// Runs one menu action on the contact `number`: blocking passes 1 as the second argument, and
// adding opens the dialog instead of calling the session.
void Run(Action action, uint32_t number) {
    switch (action) {
    case Action::kRemove:
        WorldSession::RemoveContact(number);
        break;
    case Action::kBlock:
        WorldSession::BlockContact(number, 1);
        break;
    case Action::kAddNew:
        g_addContactOpen = true;
        break;
    case Action::kSeparator:
    case Action::kClose:
        break;
    }
}

// Draws the popup body: the contact's name greyed as a title, then each entry. A chosen entry runs
// its action, clears the selection and closes the popup, so one click runs at most one action.
void DrawMenu(const ContactRecord& contact, std::span<const MenuEntry> entries) {
    ImGui::PushStyleColor(ImGuiCol_Text, kTitleColour);
    Unformatted(contact.name);
    ImGui::PopStyleColor();
    ImGui::Separator();
    for (const MenuEntry& entry : entries) {
        if (entry.action == Action::kSeparator) {
            ImGui::Separator();
            continue;
        }
        // The push and pop bracket only the Selectable, so only Invite and Join take the busy
        // colour.
        if (entry.highlighted) ImGui::PushStyleColor(ImGuiCol_Text, kBusyColour);
        const bool chosen = ImGui::Selectable(entry.text);
        if (entry.highlighted) ImGui::PopStyleColor();
        if (ui_probe::Enabled()) ui_probe::Note(std::string("Contacts/Menu/") + entry.text);
        if (chosen) {
            Run(entry.action, contact.number);
            g_selectedContact = 0;
            ImGui::CloseCurrentPopup();
        }
    }
}

// One contact: a row that opens its popup, the name at the name column, and for online
// contacts their room at the world column. The row's identity is the contact's number, so
// nothing in a name is read as part of a label.
void DrawRow(const ContactRecord& contact, std::span<const MenuEntry> menu, float s,
             bool online) {
    // The pushed number scopes the fixed ##Sel and ##Pop ids, so each row's popup is distinct.
    ImGui::PushID(static_cast<int>(contact.number));
    const float rowX = ImGui::GetCursorPosX();
    // A click opens the popup only while no row holds the selection; the row stays highlighted
    // while its popup is open.
    if (ImGui::Selectable("##Sel", contact.number == g_selectedContact) &&
        g_selectedContact == 0) {
        ImGui::OpenPopup("##Pop");
        g_selectedContact = contact.number;
    }
    if (ui_probe::Enabled()) ui_probe::Note("Contacts/Row/" + contact.name);
    if (ImGui::BeginPopup("##Pop")) {
        DrawMenu(contact, menu);
        ImGui::EndPopup();
    } else if (g_selectedContact == contact.number) {
        g_selectedContact = 0;
    }
    if (online) {
        // Going back to the row's start draws the glyph over the left end of the full-width
        // selectable; state 1 is green, state 3 yellow.
        ImGui::SameLine(rowX);
        ImGui::PushStyleColor(ImGuiCol_Text, contact.state == 1 ? kOnlineColour : kBusyColour);
        ImGui::TextUnformatted(kContactGlyph);
        ImGui::PopStyleColor();
        ui_probe::Note("Contacts/Glyph/" + contact.name);
    }
    ImGui::SameLine(50 * s);
    Unformatted(contact.name);
    if (online) {
        // The room starts at half the width left after the name column, but never before 160
        // scaled pixels: at s = 1 in a 600 pixel window, max(160, 275) gives 275.
        ImGui::SameLine(std::max(160 * s, (ImGui::GetWindowWidth() - 50 * s) * 0.5f));
        Unformatted(contact.world);
    }
    ImGui::PopID();
}

// Rows in a group get no glyph or room; when the node is closed, nothing inside is drawn and
// TreePop is skipped, as TreeNode requires.
void DrawGroup(const char* title, const std::vector<const ContactRecord*>& contacts,
               std::span<const MenuEntry> menu, float s) {
    const bool open = ImGui::TreeNode(title);
    if (ui_probe::Enabled()) ui_probe::Note(std::string("Contacts/Group/") + title);
    if (!open) return;
    ImGui::Separator();
    for (const ContactRecord* contact : contacts)
        DrawRow(*contact, menu, s, false);
    ImGui::TreePop();
}

}  // namespace

void UiState::DrawContactsList() {
    // The copy lives for the whole function because byKind keeps pointers into it.
    const WorldSession::ContactMap contacts = WorldSession::CopyContacts();
    if (contacts.empty()) return;
    std::vector<const ContactRecord*> byKind[4];
    for (const auto& entry : contacts)
        byKind[static_cast<int>(KindOf(entry.second))].push_back(&entry.second);
    const float s = m_uiScale;

    ImGui::BeginChild("ContactsList", ImVec2(0, 0), false);
    for (const ContactRecord* contact : byKind[static_cast<int>(Kind::kOnline)])
        DrawRow(*contact, kOnlineMenu, s, true);
    // The offline group is shown even when empty; pending and blocked appear only when they have
    // members.
    DrawGroup("Offline Contacts", byKind[static_cast<int>(Kind::kOffline)], kOfflineMenu, s);
    if (!byKind[static_cast<int>(Kind::kPending)].empty())
        DrawGroup("Confirm Pending", byKind[static_cast<int>(Kind::kPending)], kPendingMenu, s);
    if (!byKind[static_cast<int>(Kind::kBlocked)].empty())
        DrawGroup("Blocked Contacts", byKind[static_cast<int>(Kind::kBlocked)], kBlockedMenu, s);
    ImGui::EndChild();
}

void UiState::DrawAddContact(bool layoutChanged) {
    const float s = m_uiScale;
    // Placed at (30, 30) scaled, once, or every frame while layoutChanged is true.
    ImGui::SetNextWindowPos(ImVec2(30 * s, 30 * s), layoutChanged ? ImGuiCond_Always : ImGuiCond_Once,
                            ImVec2(0, 0));
    const bool drawn = ImGui::Begin("Add Contact", &g_addContactOpen,
                                    ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_AlwaysAutoResize |
                                        ImGuiWindowFlags_NoSavedSettings);
    // End must follow Begin even when it returns false; the dialog is then marked closed.
    if (!drawn) {
        ImGui::End();
        g_addContactOpen = false;
        return;
    }
    ImGui::TextUnformatted("Enter name to add to Contacts :");
    // Focuses the name field on the first frame the window appears, so typing starts at once.
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    const bool entered = ImGui::InputText("##NameAddCon", g_addContactName,
                                          sizeof g_addContactName,
                                          ImGuiInputTextFlags_EnterReturnsTrue);
    ui_probe::Note("AddContact/Name");
    ImGui::SetItemDefaultFocus();
    if (entered) {
        // A name of two bytes or fewer is dropped without a word.
        if (std::strlen(g_addContactName) > 2) WorldSession::AddContact(g_addContactName, 0);
        // On Enter the buffer is cleared and the dialog closed whether or not the name was sent.
        g_addContactName[0] = '\0';
        g_addContactOpen = false;
    }
    ImGui::End();
}

void UiState::DrawContactConfirm() {
    // Only the first request in the map's order is shown in a frame.
    const WorldSession::ContactRequestMap requests = WorldSession::CopyContactRequests();
    if (requests.empty()) return;
    const auto& [number, name] = *requests.begin();
    const float s = m_uiScale;

    // Asked again every frame until answered, but never over another popup: opening it while
    // one is open would close that one.
    if (!ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopup)) ImGui::OpenPopup("Contact Confirm");
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // 400 x 120 scaled and centred: the position is the display centre less half the size, 200 and
    // 60.
    ImGui::SetNextWindowSize(ImVec2(400 * s, 120 * s));
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f - 200 * s, display.y * 0.5f - 60 * s));
    // Pushed before BeginPopup and popped after it whether or not the popup is open, which keeps
    // the style stack balanced.
    ImGui::PushStyleColor(ImGuiCol_PopupBg, kConfirmBackground);
    if (ImGui::BeginPopup("Contact Confirm")) {
        Unformatted(name + " wants to add you to Contacts.\nDo you want to allow this?");
        ui_probe::Note("ContactConfirm/Text");
        ImGui::NewLine();
        // Starts the button pair 150 scaled pixels from the window's right edge.
        ImGui::SameLine(ImGui::GetWindowWidth() - 150 * s);
        ImGui::PushStyleColor(ImGuiCol_Button, kConfirmButton);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kConfirmButtonHovered);
        const bool no = ImGui::Button("No");
        ui_probe::Note("ContactConfirm/No");
        ImGui::SameLine();
        const bool yes = ImGui::Button("Yes");
        ui_probe::Note("ContactConfirm/Yes");
        ImGui::PopStyleColor(2);
        if (no || yes) {
            // Yes answers 1 and No answers 0; if the next frame's copy still holds a request, the
            // popup is opened again.
            WorldSession::AnswerContactRequest(number, yes ? 1 : 0);
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    ImGui::PopStyleColor();
}

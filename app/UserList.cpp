// The user list: a greeting line, a grid of tiles for the room's voice users (shared screen,
// contact glyph, name, microphone that doubles as a mute toggle, presentation marker, contact
// actions), and the floating "Presentations" window for large shared screens. It also moves the
// newest decoded screen frames into textures and drops the textures that are no longer fed.
#include "app/UserList.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/FrameRules.h"
#include "app/PanelText.h"
#include "app/TextureCache.h"
#include "app/UiProbe.h"
#include "app/UiState.h"
#include "state/AppState.h"
#include "state/FrameStore.h"
#include "platform/Clock.h"
#include "voice/VoiceClient.h"
#include "world/session/WorldSession.h"

using VoiceClient::IconMap;
using VoiceClient::UserMap;

namespace {

// The session whose popup was opened from the grid (0: none).
int32_t g_userPopupSession = 0;
// The "Presentations" window is collapsed to its title bar.
bool g_presentationsCollapsed = false;

constexpr ImWchar kUserGlyph = 0xF007;
constexpr ImWchar kMicGlyph = 0xF130;
constexpr ImWchar kMicOffGlyph = 0xF131;
constexpr ImWchar kPresentationGlyph = 0xF1E7;
constexpr ImWchar kZoomInGlyph = 0xF00E;
constexpr ImWchar kZoomOutGlyph = 0xF010;

const ImVec4 kWhite(1, 1, 1, 1);
const ImVec4 kBlack(0, 0, 0, 1);
const ImVec4 kGrey(0.5f, 0.5f, 0.5f, 1);
const ImVec4 kGreen(0, 1, 0, 1);
const ImVec4 kRed(1, 0, 0, 1);
const ImVec4 kNoContact(0.67f, 0.67f, 0.67f, 1);
const ImVec4 kBlockedContact(0.5f, 0, 0, 1);
const ImVec4 kOnlineContact(0, 0.67f, 0, 1);
const ImVec4 kAwayContact(0.82f, 0.82f, 0, 1);
const ImVec4 kNameShadow(0x44 / 255.0f, 0x44 / 255.0f, 0x44 / 255.0f, 1);
const ImVec4 kOwnName(0.5f, 0.5f, 1, 1);
const ImVec4 kZoomText(0.75f, 0.75f, 0.75f, 1);
const ImVec4 kInvisible(0, 0, 0, 0);
// The tile's own highlight stays faint: it lies over the shared screen.
const ImVec4 kTileHighlight(0.5f, 0.65f, 1.0f, 0.25f);

std::string Glyph(ImWchar code) {
    char text[5] = {};
    ImTextCharToUtf8(text, code);
    return text;
}

void ColouredText(const ImVec4& colour, std::string_view text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
}

// A user's name (or a world's) as drawn: without control characters, on one line.
std::string_view Shown(std::string_view name, std::string& scratch) {
    return panel_text::Displayable(name, false, scratch);
}

// A presenter's tab, identified by the ID pushed before it and labelled with the name as text:
// the library's own label would end at a "##" in the name, so the label is blanks as wide as
// the name, and the name is drawn over them.
bool PresenterTab(std::string_view name) {
    const ImVec2 textSize = ImGui::CalcTextSize(name.data(), name.data() + name.size(), false);
    const float blank = std::max(1.0f, ImGui::CalcTextSize(" ").x);
    std::string label(static_cast<size_t>(std::ceil(textSize.x / blank)), ' ');
    label += "###tab";
    const bool selected = ImGui::BeginTabItem(
        label.c_str(), nullptr, ImGuiTabItemFlags_NoTooltip | ImGuiTabItemFlags_NoReorder);
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    const ImVec4 clip(min.x + padding.x, min.y, max.x - padding.x, max.y);
    ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(),
                                        ImVec2(min.x + padding.x, min.y + padding.y),
                                        ImGui::GetColorU32(ImGuiCol_Text), name.data(),
                                        name.data() + name.size(), 0, &clip);
    return selected;
}

std::string_view WithoutStar(std::string_view name) {
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    return name;
}

// Names are compared over at most 64 bytes, the length of a citizen name's field.
bool IsOwnName(const std::string& name, const std::string& own) {
    return std::strncmp(name.c_str(), own.c_str(), 64) == 0;
}

// The session of a user name in the voice table, 0 when there is none.
int32_t SessionOf(const UserMap& users, const std::string& name) {
    for (const auto& [session, user] : users)
        if (user == name) return session;
    return 0;
}

// The icon of a session, -1 without one.
int32_t IconOf(const IconMap& icons, int32_t session) {
    const auto found = icons.find(session);
    return found == icons.end() ? -1 : found->second;
}

bool ShowsMuted(int32_t icon) {
    return icon == VoiceClient::USER_ICON_MUTED || icon == VoiceClient::USER_ICON_MUTED_TALKING;
}

bool IsPresentation(const TextureEntry& entry) {
    return entry.width >= kPresentationSide || entry.height >= kPresentationSide;
}

// One text line: frame padding above and below, the font, the spacing to the next line.
float LineHeight() {
    const ImGuiStyle& style = ImGui::GetStyle();
    return 2 * style.FramePadding.y + ImGui::GetFontSize() + style.ItemSpacing.y;
}

ImVec4 ContactColour(const WorldSession::ContactRecord* contact) {
    if (!contact) return kNoContact;
    if (WorldSession::IsContactPending(contact->options)) return kWhite;
    if (WorldSession::IsContactBlocked(contact->options)) return kBlockedContact;
    if (contact->state == 1) return kOnlineContact;
    if (contact->state == 3) return kAwayContact;
    return kNoContact;
}

// A menu entry of the tile popup, recorded under its text.
bool MenuEntry(const char* text) {
    const bool clicked = ImGui::Selectable(text);
    ui_probe::Note(std::string("Users/Menu/") + text);
    return clicked;
}

// The selected presentation in a black child filling the tab: fitted and centred, or zoomed in
// with both scrollbars to pan it; a button in the corner toggles the zoom.
void DrawPresentation(void* texture, int32_t width, int32_t height, bool* zoomed, float s) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const ImVec2 window = ImGui::GetWindowSize();
    const bool zoom = *zoomed;
    // Slightly more content than room, so both scrollbars show.
    if (zoom) ImGui::SetNextWindowContentSize(ImVec2(window.x * 1.01f, window.y * 1.01f));
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 size(std::clamp(avail.x, 100.0f, std::max(100.0f, window.x)),
                      std::clamp(avail.y, 100.0f, std::max(100.0f, window.y)));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, kBlack);
    const ImGuiWindowFlags flags = zoom ? ImGuiWindowFlags_HorizontalScrollbar |
                                              ImGuiWindowFlags_AlwaysHorizontalScrollbar |
                                              ImGuiWindowFlags_AlwaysVerticalScrollbar
                                        : ImGuiWindowFlags_NoScrollbar;
    ImGui::BeginChild("##childScreen", size, false, flags);
    ImGui::PopStyleColor();

    const ImVec2 childPos = ImGui::GetWindowPos();
    const ImVec2 childSize = ImGui::GetWindowSize();
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    float g = childSize.x, gh = childSize.y;
    if (zoom) {
        const float factor = (w > g || h > gh) ? std::max(w / g, h / gh) * 1.25f : 4.0f / 3.0f;
        g *= factor;
        gh *= factor;
    }
    const float scale = std::min(g / w, gh / h);
    const ImVec2 drawn(scale * w, scale * h);
    ImVec2 from, to;
    if (!zoom) {
        from = ImVec2(childPos.x + (childSize.x - drawn.x) / 2,
                      childPos.y + (childSize.y - drawn.y) / 2);
        to = ImVec2(from.x + drawn.x, from.y + drawn.y);
    } else {
        from =
            ImVec2(childPos.x - frame_rules::ZoomShift(ImGui::GetScrollX(), ImGui::GetScrollMaxX(),
                                                       display.x, scale),
                   childPos.y - frame_rules::ZoomShift(ImGui::GetScrollY(), ImGui::GetScrollMaxY(),
                                                       display.y, scale));
        to = ImVec2(from.x + drawn.x - style.ScrollbarSize, from.y + drawn.y - style.ScrollbarSize);
    }
    ImGui::GetWindowDrawList()->AddImage(texture, from, to, ImVec2(0, 0), ImVec2(1, 1),
                                         ImGui::GetColorU32(kWhite));

    const float inset = 50 * s + (zoom ? style.ScrollbarSize : 0);
    ImGui::SetCursorScreenPos(
        ImVec2(childPos.x + childSize.x - inset, childPos.y + childSize.y - inset));
    ImGui::PushStyleColor(ImGuiCol_Text, kZoomText);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    if (ImGui::Button(Glyph(zoom ? kZoomOutGlyph : kZoomInGlyph).c_str())) *zoomed = !*zoomed;
    ImGui::PopStyleColor(2);
    ui_probe::Note("Presentations/Zoom");
    ImGui::EndChild();
}

// The newest frame of each presenter becomes that user's texture. The store is swapped out under
// its lock and uploaded after, so the decoders never wait for the upload; frames of sessions that
// are not in voice are dropped. A frame the texture shows already (a still screen) is not
// uploaded again: the texture only counts as fed. The store hears which frames reached a
// texture, so that one dropped or not written is not taken for shown.
void UploadPresenterFrames(TextureCache* cache, const UserMap& users) {
    DrainDecodedFrames([&](const DecodedFrame& frame) {
        const auto user = users.find(frame.id);
        if (!cache || user == users.end() || user->second.empty()) return false;
        if (!frame.changed && cache->TouchTexture(user->second, frame.width, frame.height))
            return true;
        return cache->UpdateTexture(user->second, frame.pixels.data(), frame.width, frame.height);
    });
}

// A texture lives while its user talks and it is fed: the own preview while sharing is on,
// another user's while that user is talking. The others go; true when a live one is a
// presentation.
bool ExpireTextures(TextureCache& cache, const UserMap& users, const IconMap& icons,
                    const std::string& own, bool ownSharing) {
    const int64_t now = platform::WallSeconds();
    bool live = false;
    std::vector<std::string> stale;
    for (const auto& [name, entry] : cache.m_textures) {
        const bool fresh = entry.updated >= now - 1;
        if (IsOwnName(name, own)) {
            if (!(ownSharing && fresh)) stale.push_back(name);
            continue;
        }
        const int32_t icon = IconOf(icons, SessionOf(users, name));
        if (icon == VoiceClient::USER_ICON_TALKING && fresh)
            live = live || IsPresentation(entry);
        else
            stale.push_back(name);
    }
    for (const std::string& name : stale)
        cache.RemoveTexture(name);
    return live;
}

// Opens the "Presentations" window at the size the display gives, kept on screen; true when it
// is open (not collapsed). The caller ends it.
bool BeginPresentationsWindow(float s, bool layoutChanged) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float line = LineHeight();

    ImVec2 size;
    if (display.x > display.y) {
        size.y = display.y - (1.75f * line + 2 * style.ItemSpacing.y);  // above the footer
        size.x = std::min(display.x - 8 * s - style.ItemSpacing.x, size.y * 16 / 10);
    } else {
        size.x = display.x;
        size.y = size.x * 11 / 16;
    }
    const ImGuiCond cond = layoutChanged ? ImGuiCond_Always : ImGuiCond_Appearing;
    ImGui::SetNextWindowPos(ImVec2(8 * s, 8 * s), cond);
    ImGui::SetNextWindowSize(size, cond);
    ImGui::SetNextWindowCollapsed(g_presentationsCollapsed, ImGuiCond_Always);
    ImGui::SetNextWindowSizeConstraints(
        ImVec2(200, 200), ImVec2(std::max(200.0f, display.x), std::max(200.0f, display.y)));
    ImGui::SetNextWindowBgAlpha(0.85f);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings |
                             ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    // Collapsed, the title bar with its arrow is the way back.
    if (!g_presentationsCollapsed) flags |= ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove;
    const bool open = ImGui::Begin("Presentations", nullptr, flags);
    g_presentationsCollapsed = !open;
    ui_probe::Note("Presentations/Window");
    const ImVec2 pos = ImGui::GetWindowPos();
    if (pos.x < 8 * s || pos.y < 0)
        ImGui::SetWindowPos(ImVec2(std::max(pos.x, 8 * s), std::max(pos.y, 0.0f)));
    return open;
}

// The presenters still in voice and not muted by this user, with their sessions; the others'
// pictures go.
std::vector<std::pair<std::string, int32_t>> PresentersToShow(TextureCache& cache,
                                                              const UserMap& users,
                                                              const IconMap& icons,
                                                              const std::string& own) {
    std::vector<std::pair<std::string, int32_t>> presenters;
    std::vector<std::string> dropped;
    for (const auto& [name, entry] : cache.m_textures) {
        if (!IsPresentation(entry) || IsOwnName(name, own)) continue;
        const int32_t session = SessionOf(users, name);
        const int32_t icon = IconOf(icons, session);
        if (session != 0 && icon >= 0 && !ShowsMuted(icon))
            presenters.emplace_back(name, session);
        else
            dropped.push_back(name);
    }
    for (const std::string& name : dropped)
        cache.RemoveTexture(name);
    return presenters;
}

// Inside the open window: the collapse button, then a tab per presenter with the selected one's
// picture.
void DrawPresenterTabs(UiState& ui, TextureCache& cache, const UserMap& users, const IconMap& icons,
                       const std::string& own) {
    const float s = ui.m_uiScale;
    if (ImGui::CollapseButton(ImGui::GetID("ScreenContainer"), ImGui::GetWindowPos()))
        g_presentationsCollapsed = true;
    ui_probe::Note("Presentations/Collapse");
    ImGui::SetCursorPosX(65 * s);

    const auto presenters = PresentersToShow(cache, users, icons, own);
    ImGuiStyle& touch = ImGui::GetStyle();
    const ImVec2 touchPadding = touch.TouchExtraPadding;
    touch.TouchExtraPadding = ImVec2(0, 0);
    if (ImGui::BeginTabBar("##captureTabbar")) {
        for (const auto& [name, session] : presenters) {
            ImGui::PushID(session);  // the tab's identity is the session
            std::string scratch;
            const bool selected = PresenterTab(Shown(name, scratch));
            ui_probe::Note("Presentations/Tab/" + name);
            if (selected) {
                int32_t w = 0, h = 0;
                void* texture = cache.FindTexture(name, &w, &h);
                if (texture && w > 0 && h > 0)
                    DrawPresentation(texture, w, h, &ui.m_presentationZoom, s);
                ImGui::EndTabItem();
            }
            ImGui::PopID();
        }
        ImGui::EndTabBar();
    }
    touch.TouchExtraPadding = touchPadding;
}

// The greeting line above the grid.
void DrawGreeting(const std::string& own) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetCursorPos(ImVec2(style.ItemSpacing.x, 2 * style.ItemSpacing.y));
    ImGui::BeginChild("UserlistHeader", ImVec2(display.x, style.ItemSpacing.y + LineHeight()),
                      false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoSavedSettings);
    const std::string greeting = "Welcome to " + AppState::WorldName() + ", " + own;
    std::string scratch;
    ColouredText(kWhite, Shown(greeting, scratch));
    ui_probe::Note("Users/Welcome");
    ImGui::Separator();
    ImGui::EndChild();
}

// A tile's size: four to the display's width less a scrollbar, at least 240 wide, 16:9.
ImVec2 TileSize(float s) {
    const float t =
        std::max(240 * s, (ImGui::GetIO().DisplaySize.x - ImGui::GetStyle().ScrollbarSize) / 4);
    return ImVec2(std::floor(t + 0.5f), std::floor(t * 9 / 16 + 0.5f));
}

// How many tiles go in a row: the width beside the tab container in landscape. In portrait with
// the container open above the grid, its band is left empty first.
int GridColumns(const UiState& ui, float gridHeight, ImVec2 tile) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    float columnsWidth = display.x;
    if (display.x > display.y) {
        columnsWidth = display.x * ui.m_tabRatio;
    } else if (ui.m_tabExpanded) {
        const float band = std::min(gridHeight - tile.y, display.y * ui.m_tabRatio) -
                           2 * ui.m_fontSize * ui.m_uiScale;
        if (band > 0) ImGui::Dummy(ImVec2(1, band));
    }
    return std::max(1, static_cast<int>(std::floor(columnsWidth / tile.x)));
}

using UserlistEntries = std::multiset<UserlistEntry, decltype(&UserlistLess)>;

// The users to tile, in grid order: those with a name and no negative icon.
UserlistEntries EntriesOf(const UserMap& users, const IconMap& icons) {
    UserlistEntries entries(&UserlistLess);
    for (const auto& [session, name] : users) {
        if (name.empty()) continue;
        const auto icon = icons.find(session);
        if (icon != icons.end() && icon->second < 0) continue;
        int32_t sortClass = kUserlistNoIconClass;
        if (icon != icons.end())
            sortClass = icon->second == VoiceClient::USER_ICON_TALKING ? 0 : icon->second + 1;
        entries.insert({name, session, sortClass});
    }
    return entries;
}

// A user's entry in the contacts, looked up by the name without one leading "*"; null when the
// user is not a contact.
const WorldSession::ContactRecord* ContactOf(const WorldSession::ContactMap& contacts,
                                             const std::string& name) {
    const auto found = contacts.find(std::string(WithoutStar(name)));
    return found == contacts.end() ? nullptr : &found->second;
}

// What every tile of one frame draws from.
struct GridContext {
    UiState& ui;
    const IconMap& icons;
    const WorldSession::ContactMap& contacts;
    const std::string& own;
    ImVec2 tileSize;
};

// One tile as the grid shows it.
struct Tile {
    const std::string& name;
    std::string_view shown;  // the name as drawn
    int32_t session;
    int32_t icon;  // -1 without one
    bool own;
    const WorldSession::ContactRecord* contact;
};

// The user's shared screen, fitted and centred in the tile; its size stays 0 x 0 without one.
void DrawTileScreen(TextureCache* cache, const std::string& name, int32_t* width, int32_t* height) {
    void* texture = cache ? cache->FindTexture(name, width, height) : nullptr;
    const ImVec2 tilePos = ImGui::GetWindowPos();
    const ImVec2 tileSize = ImGui::GetWindowSize();
    if (!texture || *width <= 0 || *height <= 0) return;
    const float fit = std::min(tileSize.x / *width, tileSize.y / *height);
    const ImVec2 drawn(*width * fit, *height * fit);
    const ImVec2 from(tilePos.x + (tileSize.x - drawn.x) / 2,
                      tilePos.y + (tileSize.y - drawn.y) / 2);
    ImGui::GetWindowDrawList()->AddImage(texture, from, ImVec2(from.x + drawn.x, from.y + drawn.y));
}

// The whole tile opens the contact popup; one popup at a time.
void TileSelectable(int32_t session) {
    ImGui::PushStyleColor(ImGuiCol_Header, kTileHighlight);
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, kTileHighlight);
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, kTileHighlight);
    const bool clicked =
        ImGui::Selectable("##Sel", g_userPopupSession == session,
                          ImGuiSelectableFlags_AllowItemOverlap, ImGui::GetContentRegionAvail());
    ImGui::PopStyleColor(3);
    if (clicked && g_userPopupSession == 0) {
        g_userPopupSession = session;
        ImGui::OpenPopup("##UsrPop");
    }
}

// The tile's contact popup, while it is open: what fits the user's place in the contacts.
void DrawTilePopup(UiState& ui, const Tile& tile, const std::string& own) {
    if (!ImGui::BeginPopup("##UsrPop")) return;
    ColouredText(kGrey, tile.shown);
    ui_probe::Note("Users/Popup/" + tile.name);
    ImGui::Separator();
    const WorldSession::ContactRecord* contact = tile.contact;
    if (tile.own) {
        if (contact) {
            ui.m_privacyOpen = true;
            ImGui::CloseCurrentPopup();
        } else {
            if (MenuEntry("My Privacy")) {
                ui.m_privacyOpen = true;
                ImGui::CloseCurrentPopup();
            }
            if (MenuEntry("Add to Contacts")) WorldSession::AddContact(own.c_str(), 0);
        }
    } else if (!contact) {
        const bool added = MenuEntry("Add to Contacts");
        if (added) WorldSession::AddContact(tile.name.c_str(), 0);
        // Blocking someone who is not a contact adds them blocked.
        if (!added && MenuEntry("Block Contact")) WorldSession::AddContact(tile.name.c_str(), -1);
    } else if (!WorldSession::IsContactBlocked(contact->options)) {
        if (MenuEntry("Block Contact")) WorldSession::BlockContact(contact->number, 1);
    } else {
        if (MenuEntry("Unblock Contact")) WorldSession::RemoveContact(contact->number);
    }
    ImGui::EndPopup();
}

// The contact glyph and the name, shadowed, over the picture.
void DrawTileName(const UiState& ui, const Tile& tile) {
    ColouredText(ContactColour(tile.contact), Glyph(kUserGlyph));
    ui_probe::Note("Users/Contact/" + tile.name);
    ImGui::SameLine();
    if (ui.m_monoFont) ImGui::PushFont(ui.m_monoFont);
    const ImVec2 namePos = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(namePos.x + 1, namePos.y + 1));
    ColouredText(kNameShadow, tile.shown);
    ImGui::SetCursorPos(namePos);
    ColouredText(tile.own ? kOwnName : kWhite, tile.shown);
    ui_probe::Note("Users/Name/" + tile.name);
    if (ui.m_monoFont) ImGui::PopFont();
}

// An invisible selectable under another user's microphone that mutes or unmutes that user.
void MuteToggle(void* voice, const Tile& tile, const std::string& mic) {
    const ImVec2 micPos = ImGui::GetCursorPos();
    ImGui::PushStyleColor(ImGuiCol_HeaderHovered, kInvisible);
    ImGui::PushStyleColor(ImGuiCol_HeaderActive, kInvisible);
    const bool toggled =
        ImGui::Selectable("##dummyMute", false, ImGuiSelectableFlags_AllowItemOverlap,
                          ImGui::CalcTextSize(mic.c_str()));
    ImGui::PopStyleColor(2);
    if (toggled) {
        if (ShowsMuted(tile.icon))
            VoiceClient::UnmuteUser(voice, tile.session);
        else
            VoiceClient::MuteUser(voice, tile.session);
    }
    ui_probe::Note("Users/Mic/" + tile.name);
    ImGui::SetCursorPos(micPos);
}

// The microphone after the name, coloured by the voice icon; another user's is a mute toggle.
void DrawTileMicrophone(const UiState& ui, const Tile& tile) {
    ImGui::SameLine();
    const std::string mic = Glyph(ShowsMuted(tile.icon) ? kMicOffGlyph : kMicGlyph);
    if (!tile.own) MuteToggle(ui.m_voice, tile, mic);
    const ImVec4 micColour = tile.icon == VoiceClient::USER_ICON_TALKING ? kGreen
                             : ShowsMuted(tile.icon)                     ? kRed
                                                                         : kGrey;
    ColouredText(micColour, mic);
    if (tile.own) ui_probe::Note("Users/Mic/" + tile.name);
}

// The presentation marker, larger than the line: lit while the presenter talks.
void DrawPresentingMark(const Tile& tile) {
    ImGui::SameLine();
    ImGui::SetWindowFontScale(1.367f);
    const ImVec4 colour = tile.icon != VoiceClient::USER_ICON_TALKING ? kGrey
                          : tile.own                                  ? kRed
                                                                      : kGreen;
    ColouredText(colour, Glyph(kPresentationGlyph));
    ImGui::SetWindowFontScale(1.0f);
    ui_probe::Note("Users/Presenting/" + tile.name);
}

// One user's tile: the shared screen, the popup behind the whole tile, and the line with the
// contact glyph, the name, the microphone and the presentation marker.
void DrawUserTile(const GridContext& grid, const UserlistEntry& entry) {
    std::string nameScratch;
    const Tile tile{.name = entry.name,
                    .shown = Shown(entry.name, nameScratch),
                    .session = entry.session,
                    .icon = IconOf(grid.icons, entry.session),
                    .own = IsOwnName(entry.name, grid.own),
                    .contact = ContactOf(grid.contacts, entry.name)};

    ImGui::PushID(tile.session);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, kBlack);
    ImGui::BeginChild(std::to_string(tile.session).c_str(), grid.tileSize, true,
                      ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar |
                          ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleColor();

    int32_t textureWidth = 0, textureHeight = 0;
    DrawTileScreen(grid.ui.m_textureCache, tile.name, &textureWidth, &textureHeight);

    const ImVec2 lineStart = ImGui::GetCursorPos();
    TileSelectable(tile.session);
    DrawTilePopup(grid.ui, tile, grid.own);
    if (g_userPopupSession == tile.session && !ImGui::IsPopupOpen("##UsrPop"))
        g_userPopupSession = 0;

    ImGui::SetCursorPos(lineStart);
    DrawTileName(grid.ui, tile);
    if (tile.icon >= 0) {
        DrawTileMicrophone(grid.ui, tile);
        const bool presenting =
            (tile.own && grid.ui.m_captureMode == frame_rules::kCaptureModePresentation) ||
            (textureWidth >= kPresentationSide && textureHeight >= kPresentationSide);
        if (presenting) DrawPresentingMark(tile);
    }

    ImGui::EndChild();
    ui_probe::Note("Users/Tile/" + tile.name);
    ImGui::PopID();
}

// The grid of tiles between the greeting and the footer.
void DrawUserGrid(UiState& ui, const UserMap& users, const std::string& own) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float line = LineHeight();
    ImGui::SetCursorPos(ImVec2(style.ItemSpacing.x, style.ItemSpacing.y + line));
    const float gridHeight = display.y - (3 * style.ItemSpacing.y + 2.75f * line);
    const bool visible = ImGui::BeginChild(
        "Userlist", ImVec2(display.x, gridHeight), false,
        ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    if (!visible || users.empty()) {
        ImGui::EndChild();
        g_userPopupSession = 0;
        return;
    }

    IconMap icons;
    VoiceClient::GetUserStates(ui.m_voice, &icons);
    const WorldSession::ContactMap contacts = WorldSession::CopyContacts();
    const GridContext grid{ui, icons, contacts, own, TileSize(ui.m_uiScale)};
    const int columns = GridColumns(ui, gridHeight, grid.tileSize);

    int k = 0;
    bool popupTiled = false;
    for (const UserlistEntry& entry : EntriesOf(users, icons)) {
        // Bracketed names and the relay's own sessions are not people.
        if (entry.name[0] == '[' || entry.session <= 1) continue;
        if (k % columns != 0) ImGui::SameLine(0, 3 * ui.m_uiScale);
        ++k;
        popupTiled = popupTiled || entry.session == g_userPopupSession;
        DrawUserTile(grid, entry);
    }
    // The popup's user left: no tile is left to clear the mark, and it would keep every other
    // tile from opening its popup.
    if (!popupTiled) g_userPopupSession = 0;
    ImGui::EndChild();
}

}  // namespace

bool UserlistLess(const UserlistEntry& a, const UserlistEntry& b) {
    if (a.sortClass != b.sortClass) return a.sortClass < b.sortClass;
    // std::string_view compares as unsigned bytes, and a proper prefix first.
    return WithoutStar(a.name) < WithoutStar(b.name);
}

void UiState::DrawUserlist(bool layoutChanged) {
    UserMap users;
    VoiceClient::GetUsers(m_voice, &users);
    UploadPresenterFrames(m_textureCache, users);
    DrawPresentations(layoutChanged);
    const std::string own = AppState::OwnName();
    DrawGreeting(own);
    DrawUserGrid(*this, users, own);
}

void UiState::DrawPresentations(bool layoutChanged) {
    TextureCache* cache = m_textureCache;
    if (!cache) return;

    IconMap icons;
    VoiceClient::GetUserStates(m_voice, &icons);
    UserMap users;
    VoiceClient::GetUsers(m_voice, &users);
    const std::string own = AppState::OwnName();
    const bool ownSharing = VoiceClient::IsTalking(m_voice) && m_captureEnabled;
    if (!ExpireTextures(*cache, users, icons, own, ownSharing)) return;

    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.85f);
    if (BeginPresentationsWindow(m_uiScale, layoutChanged))
        DrawPresenterTabs(*this, *cache, users, icons, own);
    ImGui::End();
    ImGui::PopStyleVar();
}

// The rooms tab: the voice rooms with their rating, moderation marker and member count; a
// click on another room offers to join it.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/PanelCommon.h"
#include "app/PanelText.h"
#include "app/UiProbe.h"
#include "app/UiState.h"
#include "state/AppState.h"
#include "voice/VoiceUsers.h"
#include "world/session/WorldSession.h"

namespace {

constexpr ImWchar kRoomGlyph = 0xF0AC;
constexpr size_t kMaxRoomNameBytes = 255;

const ImVec4 kGrey(0.5f, 0.5f, 0.5f, 1);
const ImVec4 kOpenRoom(0, 0.66f, 0, 1);

struct RatingLabel {
    int32_t rating;
    const char* text;
    ImVec4 colour;
};
// Ratings 3 and 4 never pass the list's filter; their labels are here for a wider one.
const RatingLabel kRatingLabels[] = {
    {0, "G ", kGrey},
    {1, "PG", kGrey},
    {2, "13", kGrey},
    {3, "R ", ImVec4(0.75f, 0.5f, 0.5f, 1)},
    {4, "X ", ImVec4(1, 0.5f, 0.5f, 1)},
};
const RatingLabel kUnknownRating = {-1, "  ", ImVec4(0.25f, 0.25f, 0.25f, 1)};

// The panel's copy of the current world name.
std::string g_worldName;

const RatingLabel& LabelFor(int32_t rating) {
    for (const RatingLabel& label : kRatingLabels)
        if (label.rating == rating) return label;
    return kUnknownRating;
}

// One to eight hexadecimal digits: a 32-bit number.
bool IsHexWord(std::string_view word) {
    if (word.empty() || word.size() > 8) return false;
    for (char c : word)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The voice relay names the instances of a world "<world> <hex number>": instance 0 is the
// world's own room, the others are private. Reads `name`; false for a private instance, else
// the world name the room belongs to in *world. Only a last word made wholly of hexadecimal
// digits is an instance number, and not when the world list knows the whole name (a world
// whose name ends in such a word, "My Cafe" say).
bool WorldOfRoom(const std::string& name, std::string* world) {
    *world = name;
    const size_t blank = name.rfind(' ');
    if (blank == std::string::npos) return true;
    const std::string_view word = std::string_view(name).substr(blank + 1);
    if (!IsHexWord(word)) return true;
    size_t end = blank;
    while (end > 0 && name[end - 1] == ' ') --end;
    if (end == 0) return true;
    if (WorldSession::GetWorldStatus(name.c_str()) != -1) return true;
    if (std::strtoul(std::string(word).c_str(), nullptr, 16) != 0) return false;
    world->assign(name, 0, end);
    return true;
}

// Status -1 to 3, and a rating of 0 to 2 or a room the world list does not know.
bool Listed(int32_t status, int32_t rating) {
    if (status < -1 || status > 3) return false;
    return (rating >= 0 && rating <= 2) || (status == -1 && rating == -1);
}

void DrawRow(UiState& ui, const std::string& name, const std::string& world, int32_t members) {
    const int32_t status = WorldSession::GetWorldStatus(world.c_str());
    const int32_t rating = WorldSession::GetWorldRating(world.c_str());
    if (!Listed(status, rating)) return;
    const float s = ui.m_uiScale;
    ImGui::PushID(name.c_str());

    char glyph[5] = {};
    ImTextCharToUtf8(glyph, kRoomGlyph);
    ImGui::PushStyleColor(ImGuiCol_Text, status == 1 ? kOpenRoom : kGrey);
    ImGui::TextUnformatted(glyph);
    ImGui::PopStyleColor();

    ImGui::SameLine();
    if (ui.m_monoFont) ImGui::PushFont(ui.m_monoFont);
    const RatingLabel& label = LabelFor(rating);
    ImGui::PushStyleColor(ImGuiCol_Text, label.colour);
    ImGui::TextUnformatted(label.text);
    ImGui::PopStyleColor();
    ui_probe::Note("Rooms/Rating/" + name);
    ImFont* mono = ImGui::GetFont();
    const float scale = mono->Scale;
    mono->Scale = scale * 1.667f;
    ImGui::PushFont(mono);
    ImGui::SameLine(0, 0.5f);
    ImGui::PushStyleColor(ImGuiCol_Text, kGrey);
    ImGui::TextUnformatted(VoiceClient::IsRoomModerated(ui.m_voice, name.c_str()) ? "mod" : "   ");
    ImGui::PopStyleColor();
    ui_probe::Note("Rooms/Mod/" + name);
    mono->Scale = scale;  // before the pop, which takes the size of the font below
    ImGui::PopFont();
    if (ui.m_monoFont) ImGui::PopFont();

    ImGui::SameLine();
    // The row reaches up to the member count, which a long name pushes to the right.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    std::string scratch;
    const std::string_view shown = panel_text::Displayable(name, false, scratch);
    const float nameWidth = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size(), false).x;
    const float width = std::max(nameWidth, 220 * s - ImGui::GetCursorPosX() - spacing);
    // Listed under its own name; the room it stands for is the current one or not.
    const bool current = world == g_worldName;
    if (panels::PlainSelectable(shown, current, width) && !current) ImGui::OpenPopup("##Pop");
    ui_probe::Note("Rooms/Row/" + name);

    ImGui::SameLine(std::max(220 * s, ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x +
                                          ImGui::GetScrollX() + spacing));
    ImGui::Text("%d", members);
    ui_probe::Note("Rooms/Count/" + name);

    if (ImGui::BeginPopup("##Pop")) {
        ImGui::PushStyleColor(ImGuiCol_Text, kGrey);
        ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
        ImGui::PopStyleColor();
        ImGui::Separator();
        if (panels::PlainButton("Join " + std::string(shown))) {
            g_worldName = world;
            WorldSession::JoinRoom(world.c_str());
            ImGui::CloseCurrentPopup();
        }
        ui_probe::Note("Rooms/Join");
        ImGui::EndPopup();
    }
    ImGui::PopID();
}

}  // namespace

void UiState::DrawGroupList() {
    VoiceClient::RoomMap rooms;
    VoiceClient::GetRoomList(m_voice, &rooms);
    if (rooms.empty()) return;
    ImGui::BeginChild("GroupList");
    g_worldName = AppState::WorldName();
    for (const auto& [fullName, members] : rooms) {
        if (fullName.size() < 2) continue;
        const std::string name = fullName.substr(0, kMaxRoomNameBytes);
        std::string world;
        if (!WorldOfRoom(name, &world)) continue;
        DrawRow(*this, name, world, members);
    }
    ImGui::EndChild();
}

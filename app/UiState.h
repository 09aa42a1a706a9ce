#pragma once
// The state the panels share, embedded in the application object. Its operations are the panels
// and the settings file's load and save.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct SDL_Window;
struct ImGuiContext;
struct ImFont;
class TextureCache;

namespace platform {
class DataProtection;
}

struct UiState {
    void* m_voice = nullptr;  // the voice client's handle, once there is one
    // The application object's textures, set by it: the user list uploads presenters' frames
    // there and the presentations draw them.
    TextureCache* m_textureCache = nullptr;
    SDL_Window* m_window = nullptr;
    ImGuiContext* m_context = nullptr;
    ImFont* m_textFont = nullptr;  // Roboto with the icon glyphs merged in
    ImFont* m_monoFont = nullptr;
    float m_fontSize = 25.0f;  // pixels
    float m_uiScale = 1.0f;
    float m_backgroundColor[4] = {0.274f, 0.353f, 0.553f, 1.0f};
    bool m_styleInitialised = false;
    char m_name[64] = {};
    char m_password[64] = {};
    bool m_nameSaved = false;
    uint64_t m_lastFrameMs = 0;
    uint64_t m_tooltipDeadline = 0;  // 0 = none
    bool m_away = true;
    bool m_autoAway = true;
    bool m_privacyOpen = false;
    bool m_unreadMarker = false;
    bool m_selectMessagesTab = false;
    bool m_selectRoomsTab = true;
    bool m_tabExpanded = false;
    float m_tabRatio = 0.0f;
    bool m_presentationZoom = false;
    bool m_captureEnabled = true;
    void* m_captureWindow = nullptr;  // null: the automatic choice
    int32_t m_captureMode = 0;        // 0 thumbnail, 1 presentation

    // ---- sharing settings popup (SettingsPanels.cpp) ----
    // Stops the running screen capture and returns once it has ended; empty: the process's video
    // sender. The main loop starts it again with the new choice.
    std::function<void()> m_stopCapture;

    // ---- settings file ----
    // Reads the settings file at its usual place (a missing or unreadable file gives defaults).
    void LoadSettings();
    // Writes the whole file at its usual place; sets m_nameSaved when it was written whole. A
    // failure is told once on standard error (the file and the reason), not at every attempt.
    void SaveSettings();
    // The same on a given file, with a given protection for the password.
    void LoadSettingsFrom(const std::string& file, platform::DataProtection& protection);
    bool SaveSettingsTo(const std::string& file, platform::DataProtection& protection);

    // ---- panels, in the frame's order ----
    // Background.cpp
    void DrawFullWindow();
    void DrawLogo();
    // LoginPanel.cpp: true once the session is voice ready; keeps *loginState current.
    bool DrawLogin(int32_t* loginState, char* name, size_t nameSize, char* password,
                   size_t passwordSize);
    // UserList.cpp
    void DrawUserlist(bool layoutChanged);
    void DrawPresentations(bool layoutChanged);
    // TabContainer.cpp
    void DrawTabContainer(bool layoutChanged);
    // ChatPanels.cpp
    void DrawChatScrollingRegion();
    // The Messages tab: the telegram journal, the compose box, the recipient list and Send.
    void DrawGramsScrollingRegion();
    // ContactsPanel.cpp
    void DrawContactsList();
    void DrawAddContact(bool layoutChanged);
    void DrawContactConfirm();
    // RoomsPanel.cpp
    // The Rooms tab: the voice rooms with their rating, moderation mark and member count.
    void DrawGroupList();
    // Footer.cpp
    void DrawFooter(bool layoutChanged);
    // SettingsPanels.cpp
    void DrawSettingsSharing();
    void DrawSettings();
};

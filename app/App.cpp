#include "app/App.h"
#include "app/UiProbe.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app/Fonts.h"
#include "app/SdlUiBackend.h"
#include "state/AppState.h"
#include "state/FrameStore.h"
#include "platform/Clock.h"
#include "platform/SdlAudioEnvironment.h"
#include "platform/SecureZero.h"
#include "world/session/SessionTables.h"
#include "world/session/WorldSession.h"

std::vector<std::string> g_commandLine;

namespace {

std::atomic<App*> g_app{nullptr};

bool AppPresent() {
    return g_app.load() != nullptr;
}

// Glyph ranges of the text fonts: Latin-1 and Cyrillic.
const ImWchar kTextRanges[] = {0x0020, 0x00FF, 0x0400, 0x052F, 0x2DE0,
                               0x2DFF, 0xA640, 0xA69F, 0};
const ImWchar kIconRanges[] = {0xF000, 0xF2E0, 0};

void CopyArgument(const char* text, char* out, size_t size) {
    const size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    std::memset(out + n, 0, size - n);
}

bool TouchScreenAttached() {
    return SDL_GetNumTouchDevices() > 0;
}

void BaseIoSettings(ImGuiIO& io) {
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.Framerate = 30.0f;  // the first frame's time step is 1/30 s
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
    if (TouchScreenAttached()) io.ConfigFlags |= ImGuiConfigFlags_IsTouchScreen;
    else io.ConfigFlags &= ~ImGuiConfigFlags_IsTouchScreen;
}

}  // namespace

App::App(AppLinks* links) : m_links(links ? links : &DefaultAppLinks()) {
    m_ui.m_voice = nullptr;
    m_ui.m_textureCache = this;
    // Under the store's lock, so no frame is half stored when the object comes or goes.
    ChangeAppPresence([this] { g_app = this; });
    SetAppPresenceCheck(AppPresent);
}

App::~App() {
    // The concrete class has shut down already; this only forgets the object.
    ChangeAppPresence([this] {
        if (g_app.load() == this) g_app = nullptr;
    });
}

App* App::Instance() {
    return g_app.load();
}

bool App::TouchTexture(const std::string& name, int32_t width, int32_t height) {
    const auto found = m_textures.find(name);
    if (found == m_textures.end() || !found->second.handle || found->second.width != width ||
        found->second.height != height)
        return false;
    found->second.updated = platform::WallSeconds();
    return true;
}

bool App::Init(int argc, char** argv) {
    SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_INFO);

    // The password stays out of g_commandLine and, once copied, out of the process list.
    g_commandLine.clear();
    for (int i = 0; i < argc; ++i) g_commandLine.emplace_back(i == 2 ? "" : argv[i]);

    ui_probe::EnableFromEnvironment();
    m_ui.LoadSettings();
    const bool credentialsGiven = argc > 2;
    if (credentialsGiven) {
        CopyArgument(argv[1], m_ui.m_name, sizeof m_ui.m_name);
        CopyArgument(argv[2], m_ui.m_password, sizeof m_ui.m_password);
        platform::SecureZero(argv[2], std::strlen(argv[2]));
    }

    SDL_SetHint("SDL_XINPUT_ENABLED", "0");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI", "0");
    SDL_SetHint("SDL_ENABLE_STEAM_CONTROLLERS", "0");
    SDL_SetHint("SDL_TIMER_RESOLUTION", "1");
    SDL_SetHint("SDL_VIDEO_HIGHDPI_DISABLED", "0");
    SDL_SetHint("SDL_MOUSE_FOCUS_CLICKTHROUGH", "1");
    SDL_SetHint("SDL_MOUSE_TOUCH_EVENTS", "0");
    SDL_SetHint("SDL_TOUCH_MOUSE_EVENTS", "1");
    SDL_SetHint("SDL_ANDROID_BLOCK_ON_PAUSE", "1");
    SDL_SetHint("SDL_WINDOWS_ENABLE_MESSAGELOOP", "0");
    // An SDL_AUDIODRIVER the user set is honoured. The environment SDL's audio reads is set
    // now, while no other thread runs.
    platform::PrepareSdlAudioEnvironment();

    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Couldn't initialize SDL: %s\n",
                     SDL_GetError());
        return false;
    }
    // Without a display SDL falls back to drawing off screen, where nobody sees the window. That
    // driver (or the dummy one) is used only when asked for by name.
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    if (driver && (!asked || !*asked) &&
        (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION,
                     "Couldn't initialize SDL: no display (only the %s video driver)\n", driver);
        return false;
    }

    int32_t error = 0;
    CreateWindowAndDevice(&error, argc, argv);
    if (error != 0 || !m_ui.m_window) {
        SDL_Log("init failed with [%d]\n", error);
        return false;
    }
    bool result = true;
    if (!m_ui.m_context && !init_common_ui()) {
        SDL_Log("init_common_ui failed\n");
        result = false;
    }

    m_voiceStarted = true;
    Links().VoiceInit(m_ui.m_voice, AppState::MainWindow());
    // Started with a name and a password: sign in with them straight away.
    if (credentialsGiven && m_ui.m_name[0]) Links().Login(m_ui.m_name, m_ui.m_password);

    SDL_SetWindowMinimumSize(m_ui.m_window, 240, 240);
    SDL_ShowWindow(m_ui.m_window);
    return result;
}

bool App::init_common_ui() {
    if (!m_ui.m_context) {
        m_ui.m_context = ImGui::CreateContext();
        if (!m_ui.m_context) return false;
    }
    ImGui::SetCurrentContext(m_ui.m_context);
    ImGuiIO& io = ImGui::GetIO();
    BaseIoSettings(io);

    ImFontConfig text;
    text.FontDataOwnedByAtlas = false;
    m_ui.m_textFont = io.Fonts->AddFontFromMemoryTTF(
        const_cast<unsigned char*>(kRobotoRegular), static_cast<int>(kRobotoRegular_size),
        m_ui.m_fontSize, &text, kTextRanges);
    // Font Awesome merges into the text font, the one added just before it.
    ImFontConfig icons;
    icons.FontDataOwnedByAtlas = false;
    icons.MergeMode = true;
    io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(kFontAwesome),
                                   static_cast<int>(kFontAwesome_size), m_ui.m_fontSize, &icons,
                                   kIconRanges);
    ImFontConfig mono;
    mono.FontDataOwnedByAtlas = false;
    m_ui.m_monoFont = io.Fonts->AddFontFromMemoryTTF(
        const_cast<unsigned char*>(kMonoRegular), static_cast<int>(kMonoRegular_size),
        m_ui.m_fontSize - 2, &mono, kTextRanges);
    if (!m_ui.m_textFont || !m_ui.m_monoFont || !io.Fonts->Build()) return false;
    for (const IconRemap& remap : kIconRemaps)
        m_ui.m_textFont->AddRemapChar(remap.codePoint, remap.fontAwesome);

    ImGui::StyleColorsLight();

    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (m_ui.m_window && SDL_GetWindowWMInfo(m_ui.m_window, &info) &&
        info.subsystem == SDL_SYSWM_X11)
        AppState::SetMainWindow(reinterpret_cast<void*>(static_cast<uintptr_t>(info.info.x11.window)));
    return true;
}

void App::ApplyScaleAndStyle() {
    ImGuiIO& io = ImGui::GetIO();
    ImGuiStyle& style = ImGui::GetStyle();
    const float w = io.DisplaySize.x, h = io.DisplaySize.y;
    const bool reference = static_cast<int>(w) == frame_rules::kReferenceWidth ||
                           static_cast<int>(h) == frame_rules::kReferenceHeight;
    if (!(m_layoutDirty || !reference) || !(w > 0 && h > 0)) return;

    m_ui.m_uiScale = frame_rules::UiScaleFor(static_cast<int>(w), static_cast<int>(h));
    io.FontGlobalScale = m_ui.m_uiScale;
    io.ConfigWindowsMoveFromTitleBarOnly = true;
    if (!m_ui.m_styleInitialised) {
        m_ui.m_styleInitialised = true;
        m_layoutDirty = true;
        style.ScaleAllSizes(m_ui.m_uiScale);
        style.WindowRounding = 0;
        style.PopupRounding = 0;
        style.Colors[ImGuiCol_Button] = ImVec4(0.5f, 0.65f, 1.0f, 0.9f);
        style.Colors[ImGuiCol_ButtonHovered] = ImVec4(0.5f, 0.65f, 1.0f, 0.9f * 0.67f);
        style.Colors[ImGuiCol_ButtonActive] = ImVec4(0.4f, 0.5f, 0.9f, 1.0f);
        style.Colors[ImGuiCol_ScrollbarGrabHovered] = ImVec4(0.5f, 0.65f, 1.0f, 0.5f);
        style.Colors[ImGuiCol_ScrollbarGrabActive] = ImVec4(0.9f, 0.9f, 0.9f, 1.0f);
        BaseIoSettings(io);
    }
    if (m_layoutDirty) {
        const bool touch = (io.ConfigFlags & ImGuiConfigFlags_IsTouchScreen) != 0;
        const frame_rules::StyleSizes sizes = frame_rules::StyleSizesFor(m_ui.m_uiScale, touch);
        style.ItemSpacing = ImVec2(sizes.itemSpacingX, sizes.itemSpacingY);
        style.ScrollbarSize = sizes.scrollbarSize;
        style.TouchExtraPadding = ImVec2(sizes.touchPaddingX, sizes.touchPaddingY);
        style.FrameRounding = sizes.frameRounding;
        style.FramePadding = ImVec2(sizes.framePaddingX, sizes.framePaddingY);
        OnResize();
    }
}

// Polls SDL's events; false when the program is to end. Stops after an event the UI took, and
// where the UI glue keeps an event back for the next frame, so that every click gets a frame
// of its own and the UI sees no two inputs merged.
bool App::PollEvents(bool* hidden) {
    SDL_Event event;
    while (SdlUiBackend::PollEvent(&event)) {
        const bool taken = SdlUiBackend::ProcessEvent(&event);
        bool stop = taken;
        switch (event.type) {
        case SDL_QUIT:
            SDL_Log("SDL_PollEvent SDL_QUIT\n");
            return false;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            m_activity = true;
            break;
        case SDL_MOUSEMOTION: {
            const ImGuiIO& io = ImGui::GetIO();
            const float dy = io.MouseDelta.y;
            if ((event.motion.state & SDL_BUTTON_LMASK) && dy != 0.0f && std::isfinite(dy)) {
                ImGui::GetIO().MouseWheel += std::clamp(dy, -16.0f, 16.0f) * m_ui.m_uiScale * 0.0333f;
                stop = true;
            }
            break;
        }
        case SDL_KEYDOWN:
            m_activity = true;
            if (event.key.keysym.sym == SDLK_BACKSPACE) {
                m_backspaceReleasePending = true;
                stop = true;
            }
            if (event.key.keysym.sym == SDLK_RETURN || event.key.keysym.sym == SDLK_KP_ENTER ||
                event.key.keysym.sym == SDLK_TAB)
                stop = true;
            break;
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
                SDL_Log("SDL_PollEvent SDL_WINDOWEVENT_CLOSE\n");
                return false;
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_RESIZED:
            case SDL_WINDOWEVENT_SIZE_CHANGED:
            case SDL_WINDOWEVENT_MAXIMIZED:
            case SDL_WINDOWEVENT_RESTORED:
                m_layoutDirty = true;
                stop = true;
                break;
            case SDL_WINDOWEVENT_HIDDEN:
            case SDL_WINDOWEVENT_MINIMIZED:
                m_layoutDirty = true;
                *hidden = true;
                stop = true;
                break;
            }
            break;
        case SDL_AUDIODEVICEADDED:
        case SDL_AUDIODEVICEREMOVED:
            m_audioDevicesChanged = true;
            break;
        }
        if (m_audioDevicesChanged && m_loginState >= WS_ROOM_ENTERED) {
            m_audioDevicesChanged = false;
            Links().RefreshDevices(m_ui.m_voice);
        }
        if (stop) break;
    }
    // SDL marks the end of each poll cycle with an event of its own; left in the queue by a
    // poll that ended early, it would end the next pass's polling before the events behind it.
    SDL_FlushEvent(SDL_POLLSENTINEL);
    return true;
}

bool App::Frame() {
    const uint64_t now = platform::MonotonicMs();
    const bool talking = Links().IsTalking(m_ui.m_voice);
    FollowSharing(now, talking);
    ReleaseHeldBackspace();

    bool hidden = false;
    if (!PollEvents(&hidden)) return false;

    const bool skipRender = hidden && m_frameCount >= 120;
    ++m_frameCount;
    m_ui.m_lastFrameMs = now;
    StepAwayState(now, talking);
    ClearPassedTooltip(now);

    if (OutOfSight()) {
        IdleOutOfSight();
        return true;
    }
    if (!skipRender && !Render(now)) return false;

    const uint64_t elapsed = platform::MonotonicMs() - now;
    SDL_Delay(frame_rules::PaceSleepMs(now, elapsed, skipRender, &m_busyUntil));
    return true;
}

// Screen sharing follows the room's sharing settings while the user talks.
void App::FollowSharing(uint64_t now, bool talking) {
    const frame_rules::SharingActions sharing = m_sharing.Step(
        now, m_ui.m_captureEnabled, talking, Links().CaptureRunning(), m_ui.m_captureMode,
        [this](int32_t* width, int32_t* fps) { Links().ReadSharingAttributes(width, fps); });
    if (sharing.stop) Links().StopCapture();
    if (sharing.start && !Links().CaptureRunning()) {
        if (m_ui.m_captureWindow && !Links().WindowExists(m_ui.m_captureWindow))
            m_ui.m_captureWindow = nullptr;
        Links().StartCapture(m_ui.m_captureMode, m_ui.m_captureWindow, sharing.request.width,
                             sharing.request.height, sharing.request.fps);
    }
}

// A Backspace that ended the last pass's polling is released before this pass polls.
void App::ReleaseHeldBackspace() {
    if (!m_backspaceReleasePending) return;
    m_backspaceReleasePending = false;
    SDL_ResetKeyboard();
    SDL_Event release{};
    release.type = SDL_KEYUP;
    release.key.keysym.scancode = SDL_SCANCODE_BACKSPACE;
    release.key.keysym.sym = SDLK_BACKSPACE;
    SdlUiBackend::ProcessEvent(&release);
}

// The automatic away state, from the activity seen since the last pass and from talking.
void App::StepAwayState(uint64_t now, bool talking) {
    if (!m_ui.m_autoAway) {
        m_activity = false;
        return;
    }
    m_awayState.activity = m_activity;
    const frame_rules::AwayChange change = m_awayState.Step(now, talking);
    m_activity = false;
    m_ui.m_away = m_awayState.away;
    if (change == frame_rules::AwayChange::kSendBack) Links().SetAway(false);
    if (change == frame_rules::AwayChange::kSendAway) Links().SetAway(true);
}

// A tooltip whose time has passed goes once another item is hovered.
void App::ClearPassedTooltip(uint64_t now) {
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (m_ui.m_tooltipDeadline && now > m_ui.m_tooltipDeadline && context &&
        context->HoveredId != m_lastHoveredId) {
        m_lastHoveredId = context->HoveredId;
        m_ui.m_tooltipDeadline = 0;
    }
}

bool App::OutOfSight() const {
    const Uint32 flags = m_ui.m_window ? SDL_GetWindowFlags(m_ui.m_window) : 0;
    return (flags & SDL_WINDOW_MINIMIZED) || !(flags & SDL_WINDOW_SHOWN);
}

// Minimised or not shown: nothing is drawn; the session and the voice client are kept going at
// a slow pace.
void App::IdleOutOfSight() {
    WorldSession::GetStatusText(&m_loginState);
    if (m_loginState >= WS_ROOM_ENTERED) Links().VoiceTick(m_ui.m_voice);
    SDL_Delay(200);
    m_layoutDirty = true;
    m_activity = false;
}

// One rendered frame: the UI's new frame, the panels, and the device's frame around them; false
// when the device fails.
bool App::Render(uint64_t now) {
    int32_t error = 0;
    frame_begin(&error);
    if (error != 0) {
        SDL_Log("frame_begin [%d]\n", error);
        return false;
    }
    SdlUiBackend::NewFrame(m_ui.m_window);
    ForgetTouchAfterRelease(now);
    ImGui::NewFrame();
    ui_probe::BeginFrame();
    ApplyScaleAndStyle();
    FollowTextInput();
    DrawPanels();

    ImGui::End();  // "FullWindow" stays open until here
    ImGui::EndFrame();
    ImGui::Render();
    ui_probe::EndFrame();
    frame_end(&error);
    if (error != 0) {
        SDL_Log("frame_end [%d]\n", error);
        return false;
    }
    m_layoutDirty = false;
    return true;
}

// On a touch screen nothing stays highlighted after a touch: the navigation highlight shows only
// while a finger is down, and a second after the last one lifts the pointer is moved away.
void App::ForgetTouchAfterRelease(uint64_t now) {
    ImGuiIO& io = ImGui::GetIO();
    if (!(io.ConfigFlags & ImGuiConfigFlags_IsTouchScreen)) return;
    ImGuiContext* context = ImGui::GetCurrentContext();
    bool anyDown = false;
    for (bool down : io.MouseDown) anyDown = anyDown || down;
    context->NavDisableHighlight = !anyDown;
    const double seconds = static_cast<double>(now) / 1000.0;
    if (anyDown) {
        m_touchReleaseTime = seconds + 1;
    } else if (m_touchReleaseTime != 0 && seconds > m_touchReleaseTime) {
        io.MousePos = ImVec2(0, 0);
        io.MousePosPrev = ImVec2(0, 0);
        context->ActiveIdNoClearOnFocusLoss = false;
    }
}

// SDL's text input runs while the UI wants text.
void App::FollowTextInput() {
    const bool wanted = ImGui::GetIO().WantTextInput;
    if (wanted && !SDL_IsTextInputActive()) SDL_StartTextInput();
    if (!wanted && SDL_IsTextInputActive()) SDL_StopTextInput();
}

// The panels in their order: the background and the logo, the login page, and once logged in
// the user list, the tab container and the footer.
void App::DrawPanels() {
    m_ui.DrawFullWindow();
    m_ui.DrawLogo();
    if (!m_ui.DrawLogin(&m_loginState, m_ui.m_name, sizeof m_ui.m_name, m_ui.m_password,
                        sizeof m_ui.m_password)) {
        m_ui.m_nameSaved = false;
        return;
    }
    Links().VoiceTick(m_ui.m_voice);
    SaveOwnNameOnce();
    m_ui.DrawUserlist(m_layoutDirty);
    m_ui.DrawTabContainer(m_layoutDirty);
    m_ui.DrawFooter(m_layoutDirty);
}

// The name the session reports after login, without a tourist's "*", is saved once per login.
void App::SaveOwnNameOnce() {
    if (m_ui.m_nameSaved) return;
    m_ui.m_nameSaved = true;
    std::string own = AppState::OwnName();
    if (!own.empty() && own[0] == '*') own.erase(0, 1);
    CopyArgument(own.c_str(), m_ui.m_name, sizeof m_ui.m_name);
    m_ui.SaveSettings();
}

int32_t App::Shutdown() {
    if (m_voiceStarted || m_ui.m_window || m_ui.m_context) SDL_Log("Shutting down.\n");
    // The capture thread talks to the voice client, so sharing stops first. The receivers go
    // last: until the voice client has shut down, its session thread may still hand them
    // pieces.
    Links().StopCapture();
    if (m_voiceStarted) {
        m_voiceStarted = false;
        Links().VoiceShutdown(m_ui.m_voice);
    }
    Links().DropReceivers();
    ReleaseDevice();
    ReleaseDecodedFramePools();
    SdlUiBackend::Shutdown();
    if (m_ui.m_context) {
        ImGui::DestroyContext(m_ui.m_context);
        m_ui.m_context = nullptr;
        m_ui.m_textFont = m_ui.m_monoFont = nullptr;
    }
    AppState::SetMainWindow(nullptr);
    if (m_ui.m_window) {
        SDL_DestroyWindow(m_ui.m_window);
        m_ui.m_window = nullptr;
    }
    if (SDL_WasInit(0)) SDL_Quit();
    platform::SecureZero(m_ui.m_password, sizeof m_ui.m_password);
    return 0;
}

#include "app/SdlUiBackend.h"

#include <imgui.h>

#include <cfloat>
#include <cstring>

namespace SdlUiBackend {

namespace {

// The pointer as the events handled so far leave it, in the window's coordinates. The UI reads
// it from here, never from SDL's current state, which already holds events still queued: a
// click queued behind typed text must reach the UI after that text.
struct Pointer {
    bool known = false;
    float x = 0, y = 0;
    bool held[3] = {false, false, false};     // left, right, middle
    bool pressed[3] = {false, false, false};  // pressed since the last frame
    // Pressed where the UI has not yet seen the pointer: shown from the next frame on, so that
    // the UI first sees what is under the pointer (a tab header ignores a press that arrives
    // in the same frame as the pointer).
    bool deferred[3] = {false, false, false};
    // Where the last frame showed the pointer to the UI, and which buttons it showed down.
    bool shownKnown = false;
    float shownX = 0, shownY = 0;
    bool shownDown[3] = {false, false, false};
};

struct State {
    SDL_Window* window = nullptr;
    Uint64 lastCounter = 0;
    Pointer pointer;
    // An event kept back for the next frame's poll.
    bool holding = false;
    SDL_Event held{};
    SDL_Cursor* cursors[ImGuiMouseCursor_COUNT] = {};
    char* clipboard = nullptr;
};
State g_state;
bool g_assumeFocus = false;

int ButtonIndex(Uint8 button) {
    switch (button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return -1;
    }
}

void PointerAt(int x, int y) {
    g_state.pointer.known = true;
    g_state.pointer.x = static_cast<float>(x);
    g_state.pointer.y = static_cast<float>(y);
}

// A press the UI has not been shown yet.
bool PendingPress() {
    const Pointer& p = g_state.pointer;
    for (int b = 0; b < 3; ++b)
        if (p.deferred[b] || p.pressed[b]) return true;
    return false;
}

// A change of a button that the UI has not been shown yet.
bool ButtonChangeUnseen() {
    const Pointer& p = g_state.pointer;
    for (int b = 0; b < 3; ++b)
        if (p.pressed[b] || p.deferred[b] || p.held[b] != p.shownDown[b]) return true;
    return false;
}

// The UI reads its input once a frame, so an event must wait for the next frame when the UI
// would see it merged with input it has not been shown yet: a press of a button whose release
// the UI has not seen (it would see no release between the two presses), or the pointer moving
// or leaving, or the wheel scrolling, while a press or release it has not seen stands where the
// pointer is (it would see that click somewhere else, or on what scrolled under the pointer).
bool MustWait(const SDL_Event& event) {
    const Pointer& p = g_state.pointer;
    const auto movesTo = [&](int x, int y) {
        return !p.known || p.x != static_cast<float>(x) || p.y != static_cast<float>(y);
    };
    switch (event.type) {
    case SDL_MOUSEBUTTONDOWN: {
        const int b = ButtonIndex(event.button.button);
        if (b >= 0 && !p.held[b] && (p.shownDown[b] || p.pressed[b] || p.deferred[b]))
            return true;
        return movesTo(event.button.x, event.button.y) && ButtonChangeUnseen();
    }
    case SDL_MOUSEBUTTONUP:
        return movesTo(event.button.x, event.button.y) && ButtonChangeUnseen();
    case SDL_MOUSEMOTION:
        return movesTo(event.motion.x, event.motion.y) && ButtonChangeUnseen();
    case SDL_MOUSEWHEEL:
        return ButtonChangeUnseen();
    case SDL_WINDOWEVENT:
        return event.window.event == SDL_WINDOWEVENT_LEAVE && p.known && ButtonChangeUnseen();
    default:
        return false;
    }
}

// UI key -> SDL scancode.
constexpr struct {
    ImGuiKey key;
    SDL_Scancode scancode;
} kKeyMap[] = {
    {ImGuiKey_Tab, SDL_SCANCODE_TAB},         {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
    {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT}, {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
    {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},   {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
    {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN}, {ImGuiKey_Home, SDL_SCANCODE_HOME},
    {ImGuiKey_End, SDL_SCANCODE_END},         {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
    {ImGuiKey_Delete, SDL_SCANCODE_DELETE},   {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
    {ImGuiKey_Space, SDL_SCANCODE_SPACE},     {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
    {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},   {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
    {ImGuiKey_A, SDL_SCANCODE_A},             {ImGuiKey_C, SDL_SCANCODE_C},
    {ImGuiKey_V, SDL_SCANCODE_V},             {ImGuiKey_X, SDL_SCANCODE_X},
    {ImGuiKey_Y, SDL_SCANCODE_Y},             {ImGuiKey_Z, SDL_SCANCODE_Z},
};

// UI cursor -> SDL system cursor.
constexpr SDL_SystemCursor kCursorMap[ImGuiMouseCursor_COUNT] = {
    SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_IBEAM,    SDL_SYSTEM_CURSOR_SIZEALL,
    SDL_SYSTEM_CURSOR_SIZENS,   SDL_SYSTEM_CURSOR_SIZEWE,   SDL_SYSTEM_CURSOR_SIZENESW,
    SDL_SYSTEM_CURSOR_SIZENWSE, SDL_SYSTEM_CURSOR_HAND,     SDL_SYSTEM_CURSOR_NO,
};

}  // namespace

bool Init(SDL_Window* window) {
    ImGuiIO& io = ImGui::GetIO();
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors | ImGuiBackendFlags_HasSetMousePos;
    io.BackendPlatformName = "imgui_impl_sdl";
    for (const auto& row : kKeyMap) io.KeyMap[row.key] = row.scancode;
    io.SetClipboardTextFn = SetClipboardText;
    io.GetClipboardTextFn = GetClipboardText;
    io.ClipboardUserData = nullptr;

    g_state.window = window;
    g_state.lastCounter = 0;
    g_state.pointer = Pointer{};
    g_state.holding = false;
    for (int i = 0; i < ImGuiMouseCursor_COUNT; ++i)
        if (!g_state.cursors[i]) g_state.cursors[i] = SDL_CreateSystemCursor(kCursorMap[i]);

    return true;
}

bool PollEvent(SDL_Event* event) {
    // The event kept back by the last poll goes first, whatever it waited for: the frame
    // between has shown the UI what it would have been merged with (and a pass that draws
    // nothing, a minimised one, shows the UI nothing to merge).
    if (g_state.holding) {
        g_state.holding = false;
        *event = g_state.held;
        return true;
    }
    if (!SDL_PollEvent(event)) return false;
    if (!MustWait(*event)) return true;
    g_state.held = *event;
    g_state.holding = true;
    return false;
}

bool ProcessEvent(const SDL_Event* event) {
    ImGuiIO& io = ImGui::GetIO();
    switch (event->type) {
    case SDL_MOUSEWHEEL:
        if (event->wheel.x > 0) io.MouseWheelH += 1;
        if (event->wheel.x < 0) io.MouseWheelH -= 1;
        if (event->wheel.y > 0) io.MouseWheel += 1;
        if (event->wheel.y < 0) io.MouseWheel -= 1;
        return true;
    case SDL_MOUSEMOTION:
        PointerAt(event->motion.x, event->motion.y);
        return false;
    case SDL_MOUSEBUTTONDOWN: {
        Pointer& p = g_state.pointer;
        PointerAt(event->button.x, event->button.y);
        const int b = ButtonIndex(event->button.button);
        if (b >= 0) {
            p.held[b] = true;
            const bool seen = p.shownKnown && p.shownX == p.x && p.shownY == p.y;
            if (seen) p.pressed[b] = true;
            else p.deferred[b] = true;
        }
        return true;
    }
    case SDL_MOUSEBUTTONUP: {
        // A release whose press the UI has not been shown yet ends this frame's events: the
        // press gets its frame before anything queued after the click.
        const bool pending = PendingPress();
        PointerAt(event->button.x, event->button.y);
        const int b = ButtonIndex(event->button.button);
        if (b >= 0) g_state.pointer.held[b] = false;
        return pending;
    }
    case SDL_WINDOWEVENT:
        if (event->window.event == SDL_WINDOWEVENT_LEAVE) g_state.pointer.known = false;
        return false;
    case SDL_TEXTINPUT:
        io.AddInputCharactersUTF8(event->text.text);
        return true;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const int scancode = event->key.keysym.scancode;
        if (scancode >= 0 && scancode < IM_ARRAYSIZE(io.KeysDown))
            io.KeysDown[scancode] = event->type == SDL_KEYDOWN;
        // The modifiers as they were at this key, not SDL's present state, which already
        // holds the keys queued behind it.
        const Uint16 mods = event->key.keysym.mod;
        io.KeyShift = (mods & KMOD_SHIFT) != 0;
        io.KeyCtrl = (mods & KMOD_CTRL) != 0;
        io.KeyAlt = (mods & KMOD_ALT) != 0;
        io.KeySuper = false;
        return true;
    }
    default:
        return false;
    }
}

void DisplaySizeFor(Uint32 windowFlags, int width, int height, float* outWidth,
                    float* outHeight) {
    if (windowFlags & SDL_WINDOW_MINIMIZED) width = height = 0;
    *outWidth = static_cast<float>(width);
    *outHeight = static_cast<float>(height);
}

void NewFrame(SDL_Window* window) {
    ImGuiIO& io = ImGui::GetIO();
    int w = 0, h = 0, drawW = 0, drawH = 0;
    SDL_GetWindowSize(window, &w, &h);
    DisplaySizeFor(SDL_GetWindowFlags(window), w, h, &io.DisplaySize.x, &io.DisplaySize.y);
    if (io.DisplaySize.x > 0 && io.DisplaySize.y > 0) {
        SDL_GL_GetDrawableSize(window, &drawW, &drawH);
        if (drawW <= 0 || drawH <= 0) SDL_GetWindowSizeInPixels(window, &drawW, &drawH);
        io.DisplayFramebufferScale = ImVec2(static_cast<float>(drawW) / io.DisplaySize.x,
                                            static_cast<float>(drawH) / io.DisplaySize.y);
    }

    const Uint64 frequency = SDL_GetPerformanceFrequency();
    const Uint64 now = SDL_GetPerformanceCounter();
    if (g_state.lastCounter > 0 && now > g_state.lastCounter)
        io.DeltaTime = static_cast<float>(static_cast<double>(now - g_state.lastCounter) /
                                          static_cast<double>(frequency));
    else if (g_state.lastCounter > 0)
        io.DeltaTime = 1.0f / 1000000.0f;  // the UI refuses a zero step
    else
        io.DeltaTime = io.Framerate > 0.0f ? 1.0f / io.Framerate : 1.0f / 60.0f;
    g_state.lastCounter = now;

    PollMouse();

    if (!(io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange)) {
        const ImGuiMouseCursor cursor = ImGui::GetMouseCursor();
        if (io.MouseDrawCursor || cursor == ImGuiMouseCursor_None) {
            SDL_ShowCursor(SDL_FALSE);
        } else {
            SDL_Cursor* shown = cursor >= 0 && cursor < ImGuiMouseCursor_COUNT
                                    ? g_state.cursors[cursor]
                                    : nullptr;
            if (!shown) shown = g_state.cursors[ImGuiMouseCursor_Arrow];
            if (shown) SDL_SetCursor(shown);
            SDL_ShowCursor(SDL_TRUE);
        }
    }

    PollGamepad();
}

void PollMouse() {
    ImGuiIO& io = ImGui::GetIO();
    Pointer& p = g_state.pointer;
    if (io.WantSetMousePos && g_state.window) {
        SDL_WarpMouseInWindow(g_state.window, static_cast<int>(io.MousePos.x),
                              static_cast<int>(io.MousePos.y));
        p.known = true;
        p.x = io.MousePos.x;
        p.y = io.MousePos.y;
    } else {
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }

    // A press shorter than a frame is still seen for one frame; a deferred one waits a frame.
    for (int b = 0; b < 3; ++b) {
        io.MouseDown[b] = p.pressed[b] || (p.held[b] && !p.deferred[b]);
        p.shownDown[b] = io.MouseDown[b];
        p.pressed[b] = p.deferred[b];
        p.deferred[b] = false;
    }

    Uint32 flags = g_state.window ? SDL_GetWindowFlags(g_state.window) : 0;
    if (g_assumeFocus) flags |= SDL_WINDOW_INPUT_FOCUS;
    const int touchDevices = SDL_GetNumTouchDevices();
    if ((io.ConfigFlags & ImGuiConfigFlags_IsTouchScreen) || touchDevices > 0) {
        if (touchDevices > 0) io.ConfigFlags |= ImGuiConfigFlags_IsTouchScreen;
        else io.ConfigFlags &= ~ImGuiConfigFlags_IsTouchScreen;
    }
    // The position the events gave, in the window's own coordinates: right wherever the window
    // was moved, told to SDL or not.
    if ((flags & SDL_WINDOW_INPUT_FOCUS) && p.known) io.MousePos = ImVec2(p.x, p.y);
    p.shownKnown = io.MousePos.x != -FLT_MAX;
    p.shownX = io.MousePos.x;
    p.shownY = io.MousePos.y;

    bool anyDown = false;
    for (bool down : io.MouseDown) anyDown = anyDown || down;
    SDL_CaptureMouse(anyDown ? SDL_TRUE : SDL_FALSE);
}

void AssumeInputFocus(bool assume) {
    g_assumeFocus = assume;
}

void PollGamepad() {
    ImGuiIO& io = ImGui::GetIO();
    std::memset(io.NavInputs, 0, sizeof io.NavInputs);
    if (!(io.ConfigFlags & ImGuiConfigFlags_NavEnableGamepad)) return;

    SDL_GameController* pad = SDL_GameControllerOpen(0);
    if (!pad) {
        io.BackendFlags &= ~ImGuiBackendFlags_HasGamepad;
        return;
    }
    auto button = [&](ImGuiNavInput input, SDL_GameControllerButton b) {
        io.NavInputs[input] = SDL_GameControllerGetButton(pad, b) != 0 ? 1.0f : 0.0f;
    };
    auto stick = [&](ImGuiNavInput input, SDL_GameControllerAxis axis, float from, float span) {
        float v = (static_cast<float>(SDL_GameControllerGetAxis(pad, axis)) - from) / span;
        if (v > 1.0f) v = 1.0f;
        if (v > 0.0f && io.NavInputs[input] < v) io.NavInputs[input] = v;
    };
    button(ImGuiNavInput_Activate, SDL_CONTROLLER_BUTTON_A);
    button(ImGuiNavInput_Cancel, SDL_CONTROLLER_BUTTON_B);
    button(ImGuiNavInput_Menu, SDL_CONTROLLER_BUTTON_X);
    button(ImGuiNavInput_Input, SDL_CONTROLLER_BUTTON_Y);
    button(ImGuiNavInput_DpadLeft, SDL_CONTROLLER_BUTTON_DPAD_LEFT);
    button(ImGuiNavInput_DpadRight, SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
    button(ImGuiNavInput_DpadUp, SDL_CONTROLLER_BUTTON_DPAD_UP);
    button(ImGuiNavInput_DpadDown, SDL_CONTROLLER_BUTTON_DPAD_DOWN);
    button(ImGuiNavInput_FocusPrev, SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    button(ImGuiNavInput_FocusNext, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
    button(ImGuiNavInput_TweakSlow, SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
    button(ImGuiNavInput_TweakFast, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER);
    constexpr float kDeadZone = 8000.0f;
    stick(ImGuiNavInput_LStickLeft, SDL_CONTROLLER_AXIS_LEFTX, -kDeadZone, -24768.0f);
    stick(ImGuiNavInput_LStickRight, SDL_CONTROLLER_AXIS_LEFTX, kDeadZone, 24767.0f);
    stick(ImGuiNavInput_LStickUp, SDL_CONTROLLER_AXIS_LEFTY, -kDeadZone, -24767.0f);
    stick(ImGuiNavInput_LStickDown, SDL_CONTROLLER_AXIS_LEFTY, kDeadZone, 24767.0f);
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    SDL_GameControllerClose(pad);  // each frame opens it again; the count stays balanced
}

const char* GetClipboardText(void*) {
    if (g_state.clipboard) SDL_free(g_state.clipboard);
    g_state.clipboard = SDL_GetClipboardText();
    return g_state.clipboard;
}

void SetClipboardText(void*, const char* text) {
    SDL_SetClipboardText(text);
}

void Shutdown() {
    g_state.window = nullptr;
    if (g_state.clipboard) SDL_free(g_state.clipboard);
    g_state.clipboard = nullptr;
    for (SDL_Cursor*& cursor : g_state.cursors) {
        if (cursor) SDL_FreeCursor(cursor);
        cursor = nullptr;
    }
}

}  // namespace SdlUiBackend

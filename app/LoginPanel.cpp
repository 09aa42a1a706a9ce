// The login window: the login page, and the pages that ask the service to mail a new password or
// to create an account. Drawn until the session is voice ready.
#include "app/LoginPanel.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "app/PanelCommon.h"
#include "app/UiProbe.h"
#include "app/UiState.h"
#include "state/AppState.h"
#include "platform/Clock.h"
#include "platform/SecureZero.h"
#include "world/session/SessionTables.h"
#include "world/session/Utf8Text.h"
#include "world/session/WorldSession.h"

using panels::kPlainWindow;

namespace login_panel {
namespace {

// One row of a result table: the results first..last and their message.
struct ResultText {
    int32_t first;
    int32_t last;
    const char* text;
};

constexpr ResultText kNewPasswordTexts[] = {
    {0, 0, "Sent a new password to your email address."},
    {3, 3, "No such account."},
    {32, 32, "Not authorized."},
    {41, 41, "This email address does not match."},
    {439, 439, "No connection."},
    {474, 474, "Feature not available."},
    {530, 530, "This email address is not valid."},
};
constexpr const char* kNewPasswordOther = "Verification of account name and email failed.";

constexpr ResultText kNewAccountTexts[] = {
    {0, 0, "Congratulation! Check your email for your password."},
    {32, 32, "Not authorized - the account might be logged in."},
    {53, 53, "Sorry, creating new accounts is currently not available."},
    {100, 104, "This email address is not valid."},
    {105, 105, "This email address is too long."},
    {106, 106, "This email address is too short."},
    {107, 107, "This name is not available."},
    {439, 439, "No connection."},
    {474, 474, "Feature not available."},
    {527, 527, "This email address is in use already."},
    {528, 528, "This email address not allowed."},
};
constexpr const char* kNewAccountOther = "Creating a new account failed.";

template <size_t N>
const char* Lookup(const ResultText (&rows)[N], const char* other, int32_t result) {
    for (const ResultText& row : rows)
        if (result >= row.first && result <= row.last) return row.text;
    return other;
}

}  // namespace

const char* NewPasswordMessage(int32_t result) {
    return Lookup(kNewPasswordTexts, kNewPasswordOther, result);
}

const char* NewAccountMessage(int32_t result) {
    return Lookup(kNewAccountTexts, kNewAccountOther, result);
}

}  // namespace login_panel

namespace {

using login_panel::kEmailBytes;
using login_panel::kFieldBytes;

const ImVec4 kEditableField(1, 1, 1, 1);
const ImVec4 kReadOnlyField(0.75f, 0.75f, 0.75f, 1);
const ImVec4 kWhite(1, 1, 1, 1);
const ImVec4 kRed(1, 0, 0, 1);
const ImVec4 kClear(0, 0, 0, 0);
const ImVec4 kFaintWhite(1, 1, 1, 0.1f);

constexpr const char* kEyeShown = "\xEF\x81\xAE";   // U+F06E
constexpr const char* kEyeHidden = "\xEF\x81\xB0";  // U+F070
constexpr const char* kLoginLabel = "\xEE\xA4\xBE  L o g i n  ";  // U+E93E

// The status text of the current frame.
std::string g_statusText;
// While below 3 the name field takes the keyboard focus (counted once per frame).
int32_t g_loginFocusFrames = 0;
bool g_showPassword = false;
char g_emailInput[kEmailBytes + 2] = {};
// The reason of the last request of the two pages; -1 when none was made since the page opened.
int32_t g_accountResult = -1;
// The message of the two pages (one of the fixed texts), or null; the time it was first shown
// in seconds, 0 when none.
const char* g_pageMessage = nullptr;
double g_pageMessageTime = 0;
// The next frame gives the keyboard focus to the password (e-mail) field.
bool g_focusPassword = false;
bool g_focusEmail = false;

bool LoginEditable(int32_t state) {
    return state == WS_IDLE || state == WS_CONNECT_FAILED || state == WS_LOGIN_FAILED ||
           state == WS_ENTER_FAILED || state == WS_STOPPED;
}

// The second 1250 ms of every 2500 ms.
ImVec4 BlinkColour(uint64_t frameMs) {
    return static_cast<double>(frameMs % 2500) / 500.0 > 2.5 ? kRed : kWhite;
}

void WhiteText(const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, kWhite);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// The largest capacity a field of `size` bytes may offer the UI library: `limit` bytes of text
// and the terminator.
size_t FieldCapacity(size_t size, size_t limit) {
    return std::min(size, limit + 1);
}

// Cuts a text buffer (which may come from the settings file or the command line) to what its
// field accepts, between characters, and terminates it.
void CutToField(char* buffer, size_t size, size_t limit) {
    if (!buffer || size == 0) return;
    const size_t capacity = FieldCapacity(size, limit);
    const size_t length = strnlen(buffer, size);
    const size_t keep =
        WorldSession::Utf8Prefix(std::string_view(buffer, length), capacity - 1).size();
    if (keep < length) platform::SecureZero(buffer + keep, length - keep);
    buffer[std::min(keep, size - 1)] = '\0';
}

// A text field with the background of its state; true when Enter was pressed in an editable one.
bool Field(const char* id, char* buffer, size_t size, size_t limit, bool editable,
           ImGuiInputTextFlags flags = 0) {
    const ImVec4 background = editable ? kEditableField : kReadOnlyField;
    ImGui::PushStyleColor(ImGuiCol_FrameBg, background);
    int pushed = 1;
    if (!editable) {
        ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, background);
        ImGui::PushStyleColor(ImGuiCol_FrameBgActive, background);
        pushed += 2;
    }
    flags |= editable ? ImGuiInputTextFlags_EnterReturnsTrue : ImGuiInputTextFlags_ReadOnly;
    const bool entered = ImGui::InputText(id, buffer, FieldCapacity(size, limit), flags);
    ImGui::PopStyleColor(pushed);
    return editable && entered;
}

void SetPageMessage(const char* message) {
    g_pageMessage = message;
    g_pageMessageTime = 0;
}

void OpenPage(int32_t mode) {
    g_loginFocusFrames = 0;
    g_showPassword = false;
    std::memset(g_emailInput, 0, sizeof g_emailInput);
    g_accountResult = -1;
    // A fresh page: a message left from an earlier visit (of either page) is not this one's.
    SetPageMessage(nullptr);
    WorldSession::SetLoginPageMode(mode);
}

void EmptyPassword(char* password, size_t size) {
    platform::SecureZero(password, size);
}

void TrimBlanks(char* buffer, size_t size) {
    const size_t length = strnlen(buffer, size);
    size_t begin = 0, end = length;
    while (begin < end && (buffer[begin] == ' ' || buffer[begin] == '\t')) ++begin;
    while (end > begin && (buffer[end - 1] == ' ' || buffer[end - 1] == '\t')) --end;
    if (begin == 0 && end == length) return;
    std::memmove(buffer, buffer + begin, end - begin);
    std::memset(buffer + (end - begin), 0, length - (end - begin));
}

char Lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Names the service keeps for itself: any containing "keeper", any beginning with "VX".
bool NameRefused(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = Lower(c);
    return lower.find("keeper") != std::string::npos || lower.rfind("vx", 0) == 0;
}

void DrawLoginPage(int32_t state, float s, uint64_t frameMs, char* name, size_t nameSize,
                   char* password, size_t passwordSize) {
    const bool editable = LoginEditable(state);
    if (!editable) {
        const std::string heading = "Heading to " + AppState::WorldName();
        WhiteText(heading.c_str());
        ui_probe::Note("Login/Heading");
        ImGui::Separator();
    }

    ImGui::AlignTextToFramePadding();
    WhiteText("Name");
    ImGui::SameLine(0, s * 44);
    if (g_loginFocusFrames < 3) {
        ++g_loginFocusFrames;
        ImGui::SetKeyboardFocusHere();
    }
    if (Field("##Name", name, nameSize, kFieldBytes, editable)) g_focusPassword = true;
    ui_probe::Note("Login/Name");

    ImGui::AlignTextToFramePadding();
    WhiteText("Password");
    ImGui::SameLine(0, s * 10);
    bool entered = false;
    if (editable) {
        // A click anywhere on the row beside the field (the eye included) shows or hides the
        // password; the field, drawn over it, still takes its own clicks.
        const float fieldX = ImGui::GetCursorPosX();
        ImGui::PushStyleColor(ImGuiCol_Header, kClear);
        ImGui::PushStyleColor(ImGuiCol_HeaderActive, kClear);
        ImGui::PushStyleColor(ImGuiCol_HeaderHovered, kFaintWhite);
        if (ImGui::Selectable("##dummy", g_showPassword, ImGuiSelectableFlags_AllowItemOverlap,
                              ImVec2(0, ImGui::GetFrameHeight()))) {
            g_showPassword = !g_showPassword;
            g_focusPassword = true;
        }
        ImGui::PopStyleColor(3);
        ImGui::SameLine(fieldX);
        if (g_focusPassword) {
            g_focusPassword = false;
            ImGui::SetKeyboardFocusHere();
        }
        entered = Field("##Password", password, passwordSize, kFieldBytes, true,
                        g_showPassword ? 0 : ImGuiInputTextFlags_Password);
        ui_probe::Note("Login/Password");
        ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
        ImGui::TextUnformatted(g_showPassword ? kEyeShown : kEyeHidden);
        ui_probe::Note("Login/Eye");
    } else {
        g_focusPassword = false;
        Field("##Password", password, passwordSize, kFieldBytes, false,
              ImGuiInputTextFlags_Password);
        ui_probe::Note("Login/Password");
    }

    if (editable) {
        if (ImGui::Button(" Forgot Password? ")) OpenPage(1);
        ui_probe::Note("Login/Forgot");
        ImGui::SameLine();
        if (ImGui::Button(" New Account ")) OpenPage(2);
        ui_probe::Note("Login/NewAccount");
        ImGui::SameLine();
        if (ImGui::Button(kLoginLabel)) entered = true;
        ui_probe::Note("Login/Login");
        if (entered) {
            g_showPassword = false;
            WorldSession::Login(name, password);
        }
    }

    ImGui::PushStyleColor(ImGuiCol_Text, BlinkColour(frameMs));
    ImGui::TextUnformatted(g_statusText.c_str());
    ImGui::PopStyleColor();
    ui_probe::Note("Login/Status");
}

void DrawRequestPage(int32_t mode, float s, uint64_t frameMs, char* name, size_t nameSize,
                     char* password, size_t passwordSize) {
    WhiteText(mode == 1 ? "Forgot Password" : "Create a new account");
    ImGui::Separator();

    const bool editable = g_pageMessage == nullptr;
    ImGui::SetNextItemWidth(s * 340);
    if (Field("##Name", name, nameSize, kFieldBytes, editable)) g_focusEmail = true;
    ui_probe::Note("Login/Name");
    ImGui::SameLine();
    WhiteText("Name");
    ImGui::SetNextItemWidth(s * 340);
    if (g_focusEmail) {
        g_focusEmail = false;
        ImGui::SetKeyboardFocusHere();
    }
    Field("##Email", g_emailInput, sizeof g_emailInput, kEmailBytes, editable);
    ui_probe::Note("Login/Email");
    ImGui::SameLine();
    WhiteText("Email");

    if (ImGui::Button(" Back ")) WorldSession::SetLoginPageMode(0);
    ui_probe::Note("Login/Back");

    TrimBlanks(name, nameSize);
    TrimBlanks(g_emailInput, sizeof g_emailInput);

    if (mode == 1 && g_accountResult != 0) {
        ImGui::SameLine();
        const bool pressed = ImGui::Button(" Send new Password ");
        ui_probe::Note("Login/Request");
        if (pressed && !g_pageMessage) {
            SetPageMessage("Sending new password...");
            EmptyPassword(password, passwordSize);
            g_accountResult = WorldSession::RequestNewPassword(name, g_emailInput);
            SetPageMessage(login_panel::NewPasswordMessage(g_accountResult));
            // The request waits for the service: the message's time starts when it is answered.
            g_pageMessageTime = static_cast<double>(platform::MonotonicMs()) / 1000.0;
        }
    }
    if (mode == 2 && g_accountResult != 0) {
        // No name begins with a digit: one goes each frame.
        if (std::isdigit(static_cast<unsigned char>(name[0])))
            std::memmove(name, name + 1, strnlen(name, nameSize));
        ImGui::SameLine();
        const bool pressed = ImGui::Button(" Request New Account ");
        ui_probe::Note("Login/Request");
        if (pressed) {
            if (NameRefused(name)) {
                SetPageMessage("Name not allowed.");
            } else if (!g_pageMessage) {
                SetPageMessage("Requesting new account...");
                EmptyPassword(password, passwordSize);
                g_accountResult = WorldSession::CreateAccount(name, g_emailInput);
                SetPageMessage(login_panel::NewAccountMessage(g_accountResult));
                g_pageMessageTime = static_cast<double>(platform::MonotonicMs()) / 1000.0;
            }
        }
    }

    if (g_pageMessage) {
        const double now = static_cast<double>(frameMs) / 1000.0;
        if (g_pageMessageTime == 0) g_pageMessageTime = now;
        if (g_accountResult != 0 && now > g_pageMessageTime + login_panel::kPageMessageSeconds) {
            SetPageMessage(nullptr);
        } else {
            ImGui::PushStyleColor(ImGuiCol_Text, BlinkColour(frameMs));
            ImGui::TextUnformatted(g_pageMessage);
            ImGui::PopStyleColor();
            ui_probe::Note("Login/Message");
        }
    }
}

}  // namespace

bool UiState::DrawLogin(int32_t* loginState, char* name, size_t nameSize, char* password,
                        size_t passwordSize) {
    const char* status = WorldSession::GetStatusText(loginState);
    g_statusText = status ? status : "";
    if (*loginState == WS_VOICE_READY) return true;
    if (!name || !password || nameSize == 0 || passwordSize == 0) return false;
    CutToField(name, nameSize, kFieldBytes);
    CutToField(password, passwordSize, kFieldBytes);

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // Width fitted to the content, height half the display.
    ImGui::SetNextWindowSize(ImVec2(0, display.y / 2));
    if (ImGui::Begin("Sorvane Login", nullptr, kPlainWindow)) {
        const ImVec2 size = ImGui::GetWindowSize();
        ImGui::SetWindowPos(ImVec2((display.x - size.x) / 2, (display.y - size.y) / 24));
        const int32_t mode = WorldSession::GetLoginPageMode();
        if (mode == 1 || mode == 2)
            DrawRequestPage(mode, m_uiScale, m_lastFrameMs, name, nameSize, password,
                            passwordSize);
        else
            DrawLoginPage(*loginState, m_uiScale, m_lastFrameMs, name, nameSize, password,
                          passwordSize);
    }
    ImGui::End();
    return false;
}

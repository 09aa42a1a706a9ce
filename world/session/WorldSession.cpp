// The world session's state machine: its thread, the connect routine, one pass of the machine,
// the handlers that move it, and the commands of the login page and the rooms panel.
#include "world/session/WorldSession.h"

#include <cstdlib>
#include <string>
#include <thread>

#include "state/AppState.h"
#include "platform/Clock.h"
#include "platform/SecureZero.h"
#include "world/client/AttributeTable.h"
#include "world/client/ReasonCodes.h"
#include "world/client/WorldClient.h"
#include "world/session/Placement.h"
#include "world/session/SessionGlobals.h"
#include "world/session/SystemInfo.h"
#include "world/session/TrayIcon.h"

namespace WorldSession {

std::atomic<int32_t> g_sessionState{WS_IDLE};
std::atomic<int32_t> g_loginReason{0};
std::atomic<int32_t> g_enterReason{0};
std::atomic<int32_t> g_loginPageMode{0};
std::atomic<bool> g_sessionFailed{false};
std::atomic<bool> g_reconnectRequested{false};
std::atomic<bool> g_sessionStop{false};
std::atomic<bool> g_loginPending{false};
std::atomic<bool> g_enterPending{false};
std::atomic<bool> g_placePending{false};
std::atomic<bool> g_universeConnected{false};
std::atomic<uint64_t> g_enterDeadline{0};
std::atomic<uint64_t> g_nextWorldListQuery{0};
std::atomic<ClientInstance*> g_sessionInstance{nullptr};

std::mutex g_sessionLock;
std::string g_loginName;
std::string g_loginPassword;

namespace {

// Around every creation and destruction of the session's instance, on both threads, so that
// two instances are never created at once and none is left running unknown to the session.
// Taken before the API lock.
std::mutex g_connectLock;
std::thread g_sessionThread;  // main thread only
std::atomic<VoiceEventRegistrar> g_voiceRegistrar{nullptr};
std::atomic<StateObserver> g_stateObserver{nullptr};

// A copy of the credentials that wipes the password when it goes.
struct Credentials {
    std::string name;
    std::string password;
    Credentials() = default;
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials() { platform::SecureZero(password.data(), password.size()); }
};

void WipeString(std::string& text) {
    platform::SecureZero(text.data(), text.size());
    text.clear();
}

// With g_sessionLock held.
void SetCredentialsLocked(const char* name, const char* password) {
    WipeString(g_loginPassword);
    g_loginName = name ? name : "";
    g_loginPassword = password ? password : "";
}

void SetCredentials(const char* name, const char* password) {
    std::lock_guard<std::mutex> lock(g_sessionLock);
    SetCredentialsLocked(name, password);
}

void ClearFailureMark() {
    if (g_sessionFailed.exchange(false)) SetState(WS_IDLE);
}

std::string UniverseHostSetting() {
    const char* setting = std::getenv(WC_UNIVERSE_SETTING);
    return setting && *setting ? setting : WC_DEFAULT_UNIVERSE_HOST;
}

// 3 (room and whisper) in a room with conference-wide voice and chat on, else 1.
int32_t ChatTypeMask() {
    return AttributeFlag(VX_WORLD_VOIP_CONFERENCE_GLOBAL) && !AttributeFlag(VX_WORLD_DISABLE_CHAT)
               ? 3
               : 1;
}

bool DeadlinePassed() {
    const uint64_t deadline = g_enterDeadline.load();
    return deadline != 0 && deadline < wc_tick();
}

void IgnoreEvent() {}

int32_t ConnectLocked() {
    g_enterDeadline = 0;
    wc_instance_destroy();
    wc_wait(0);
    g_loginPending = false;
    g_enterPending = false;
    g_placePending = false;

    wc_callback_set(WC_CB_UNIVERSE_CONNECT_RESULT, OnConnectResult);
    wc_callback_set(WC_CB_LOGIN_RESULT, OnLoginResult);
    wc_callback_set(WC_CB_WORLD_LIST_RESULT, OnWorldListResult);
    wc_callback_set(WC_CB_ENTER_RESULT, OnEnterResult);
    wc_callback_set(WC_CB_TELEGRAM_SEND_RESULT, OnTelegramSendResult);

    static constexpr struct {
        int32_t id;
        EventHandler handler;
    } kEvents[] = {
        {WC_EV_UNIVERSE_ATTRIBUTES, OnUniverseAttributes},
        {WC_EV_UNIVERSE_DISCONNECTED, OnUniverseDisconnect},
        {WC_EV_WORLD_LIST_ENTRY, OnWorldListEntry},
        {WC_EV_WORLD_ATTRIBUTES, OnWorldInfo},
        {WC_EV_WORLD_DISCONNECTED, OnWorldDisconnect},
        // Registered only so that the world server sends avatar events.
        {WC_EV_AVATAR_APPEARED, IgnoreEvent},
        {WC_EV_AVATAR_LEFT, IgnoreEvent},
        {WC_EV_CHAT_RECEIVED, OnChat},
        {WC_EV_CONSOLE_MESSAGE, OnConsoleMessage},
        {WC_EV_CONTACT_STATE, OnContact},
        {WC_EV_TELEGRAM_WAITING, OnTelegramNotify},
        {WC_EV_TELEGRAM_RECEIVED, OnTelegram},
        {WC_EV_TELEGRAM_JOURNAL_ENTRY, OnTelegramJournalEntry},
        {WC_EV_TELEGRAM_JOURNAL_RANGE, OnTelegramJournalRange},
    };
    for (const auto& event : kEvents)
        wc_event_set(event.id, event.handler);
    if (const VoiceEventRegistrar registrar = g_voiceRegistrar.load()) registrar();

    // No relay server between us and the service.
    wc_proxy_type_set(wc_proxy_set("", 0) == 0 ? 1 : 0);

    g_sessionInstance = nullptr;
    ClientInstance* instance = nullptr;
    const int32_t result =
        wc_instance_create(UniverseHostSetting().c_str(), kUniversePort, &instance);
    if (result == 0) g_sessionInstance = instance;
    return result;
}

// Destroys the session's instance when there is one; true when there was.
bool DropInstance(bool pump) {
    std::lock_guard<std::mutex> connect(g_connectLock);
    if (!g_sessionInstance.load()) return false;
    wc_instance_destroy();
    if (pump) wc_wait(0);
    g_sessionInstance = nullptr;
    return true;
}

void SendLogin(const Credentials& credentials) {
    SetState(WS_LOGGING_IN);
    wc_string_set(VX_LOGIN_APPLICATION, BuildSystemInfoJson());
    wc_string_set(VX_LOGIN_NAME, credentials.name.c_str());
    wc_string_set(VX_LOGIN_PASSWORD, credentials.password.c_str());
    const int32_t reason = wc_login();
    g_loginReason = reason;
    if (reason != 0) SetState(WS_LOGIN_FAILED);
}

void EnterRoom() {
    g_enterReason = 0;
    wc_world_exit();
    const std::string room = AppState::WorldName();
    if (wc_world_enter(room.c_str()) != 0) {
        g_reconnectRequested = true;
        return;
    }
    SetState(WS_HEADING_TO_ROOM);
    g_enterDeadline = wc_tick() + kEnterDeadlineMs;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        g_contactIterator = 0;
    }
    wc_contact_query(0);
}

void PlaceAvatar() {
    g_placePending = false;
    SetState(WS_ENTERING);
    const int32_t r1 = wc_random();
    const int32_t r2 = wc_random();
    const AvatarPlacement place =
        ComputeAvatarPlacement(AttributeText(VX_WORLD_ENTRY_POINT), AppState::WorldName(), r1, r2);
    const struct {
        int32_t id;
        int32_t value;
    } values[] = {
        {VX_MY_X, place.x},
        {VX_MY_Y, place.y},
        {VX_MY_Z, place.z},
        {VX_MY_YAW, place.yaw},
        {VX_MY_PITCH, place.pitch},
        {VX_MY_TYPE, place.type},
        {VX_MY_GESTURE, place.gesture},
        {VX_MY_ZONE, place.zone},
        {VX_MY_STATE, place.state},
    };
    for (const auto& value : values)
        wc_int_set(value.id, value.value);
    if (wc_avatar_state_send() != 0) {
        g_enterPending = true;
        return;
    }
    SetState(WS_IN_ROOM);
    wc_chat_type_mask_send(ChatTypeMask());
    std::string welcome =
        CutLine("\t" + AttributeText(VX_WORLD_WELCOME_MESSAGE), kWelcomeLineLimit);
    if (welcome.size() > 1) AppendChatLine(std::move(welcome), false);
}

// Nothing else pending: follow the voice relay and the deadlines.
void CheckRelay() {
    const int32_t state = g_sessionState.load();
    if (wc_voipcast_ready()) {
        if (state != WS_VOICE_READY && !g_telegramPollArmed.load()) StartTelegramJournal();
        SetState(WS_VOICE_READY);
    } else if (state == WS_VOICE_READY) {
        // The instance retries the relay by itself; the state comes back when it is ready.
        SetState(WS_IDLE);
    } else if (state == WS_IN_ROOM && DeadlinePassed()) {
        const std::string host = AttributeText(VX_WORLD_VOIPCAST_HOST);
        const int32_t port = wc_int(VX_WORLD_VOIPCAST_PORT) & 0xFFFF;
        wc_voipcast_connect("", 0);
        wc_voipcast_connect(host.c_str(), port);
        g_enterDeadline = wc_tick() + kEnterDeadlineMs;
    } else if (static_cast<uint32_t>(state) > WS_HEADING_TO_ROOM && DeadlinePassed()) {
        wc_world_exit();
        g_enterPending = true;
        g_enterDeadline = 0;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State

void SetState(int32_t state) {
    if (g_sessionState.exchange(state) == state) return;
    if (const StateObserver observer = g_stateObserver.load()) observer(state);
}

int32_t State() {
    return g_sessionState.load();
}

bool IsFailed() {
    return g_sessionFailed.load();
}

const char* StatusTextFor(int32_t state) {
    return StatusText(state, g_loginReason.load(), g_enterReason.load());
}

const char* GetStatusText(int32_t* state) {
    const int32_t current = g_sessionState.load();
    if (state) *state = current;
    if (StatusMarksFailure(current)) g_sessionFailed = true;
    return StatusTextFor(current);
}

void SetVoiceEventRegistrar(VoiceEventRegistrar registrar) {
    g_voiceRegistrar = registrar;
}

void SetStateObserver(StateObserver observer) {
    g_stateObserver = observer;
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

int32_t Start(bool withThread) {
    AppState::SetWorldName(kDefaultRoom);
    wc_codepage_set(65001);
    if (g_sessionThread.joinable()) {
        g_sessionStop = true;
        g_sessionThread.join();
    }
    g_sessionStop = false;
    // A stopped session starts afresh: the stopped state, and the failure mark that reading it
    // set, belong to the session that ended and would otherwise park the new one at once.
    if (g_sessionState.load() == WS_STOPPED) {
        g_sessionFailed = false;
        SetState(WS_IDLE);
    }
    if (!withThread) return wc_init(kClientBuild) == 0 ? 0 : -1;
    g_sessionThread = std::thread([] { ThreadMain(); });
    return 0;
}

int32_t Stop() {
    if (!g_sessionThread.joinable()) {
        wc_term();
        SetState(WS_STOPPED);
        g_reconnectRequested = false;
        g_sessionInstance = nullptr;
        return 0;
    }
    SetState(WS_IDLE);
    g_reconnectRequested = false;
    wc_term();  // the thread's next API calls return 444
    g_sessionInstance = nullptr;
    g_sessionStop = true;
    g_sessionThread.join();
    return 0;
}

int32_t ThreadMain() {
    if (wc_init(kClientBuild) != 0) return -1;
    UpdateTrayIcon(TrayIconAction::Add, nullptr, AppState::MainWindow());
    while (!g_sessionStop.load()) {
        if (g_sessionFailed.load()) {
            DropInstance(true);
            g_reconnectRequested = false;
            g_loginPageMode = 0;
            platform::SleepMs(kFailedSleepMs);
        } else {
            const int32_t result = Step();
            if (result != 0 && g_sessionState.load() != WS_IDLE) g_reconnectRequested = true;
            platform::SleepMs(kPassSleepMs);
        }
    }
    wc_term();
    g_sessionInstance = nullptr;
    SetState(WS_STOPPED);
    g_reconnectRequested = false;
    UpdateTrayIcon(TrayIconAction::Delete, nullptr, AppState::MainWindow());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The machine

int32_t Connect() {
    std::lock_guard<std::mutex> connect(g_connectLock);
    return ConnectLocked();
}

int32_t Step() {
    // Unusable credentials are forgotten, and without a name the instance goes.
    Credentials credentials;
    {
        std::lock_guard<std::mutex> lock(g_sessionLock);
        if (!CredentialsUsable(g_loginName, g_loginPassword)) {
            g_loginName.clear();
            WipeString(g_loginPassword);
        }
        credentials.name = g_loginName;
        credentials.password = g_loginPassword;
    }
    if (credentials.name.empty() && DropInstance(false)) SetState(WS_IDLE);

    if (!g_sessionInstance.load() || g_reconnectRequested.load()) {
        // No instance yet, or a reconnect asked for: connect when there is someone to sign in.
        g_reconnectRequested = false;
        if (credentials.name.empty() || credentials.password.empty()) {
            SetState(WS_IDLE);
        } else {
            SetState(WS_CONNECTING);
            if (Connect() != 0) {
                SetState(WS_CONNECT_FAILED);
                SetState(WS_RECONNECTING);  // no instance: the next pass connects again
            }
        }
    } else if (g_loginPending.exchange(false)) {
        SendLogin(credentials);
    } else if (g_enterPending.exchange(false)) {
        EnterRoom();
    } else if (g_placePending.load()) {
        PlaceAvatar();
    } else {
        CheckRelay();
    }

    // Whatever the pass did: once voice is ready the room list is refreshed now and then.
    const int32_t state = g_sessionState.load();
    if (static_cast<uint32_t>(state) >= WS_VOICE_READY) {
        const uint64_t now = wc_tick();
        if (now > g_nextWorldListQuery.load()) {
            g_nextWorldListQuery = now + kWorldListIntervalMs;
            wc_world_list_query();
        }
    }
    // Every state but the ready one pauses, so that a failing connect or re-entry is not
    // retried at the pace of the pump.
    if (state != WS_VOICE_READY) platform::SleepMs(kPassPauseMs);
    if (state == WS_VOICE_READY) PollTelegramJournal();
    return wc_wait(kPassWaitMs);
}

// ---------------------------------------------------------------------------------------------
// Handlers of the machine

void OnConnectResult(int32_t reason) {
    if (reason != 0) {
        g_sessionInstance = nullptr;  // stays in the API's list until the next connect
        SetState(WS_CONNECT_FAILED);
    } else {
        g_universeConnected = true;
        g_loginPending = g_loginPageMode.load() == 0;
        SetState(WS_CONNECTING);
    }
    g_enterDeadline = 0;
    ResetContacts(true);
    DisarmTelegramJournal();
}

void OnUniverseAttributes() {
    if (g_universeConnected.load()) {
        const int32_t state = g_sessionState.load();
        g_loginPending =
            (state == WS_IDLE || state == WS_CONNECTING) && g_loginPageMode.load() == 0;
        g_universeConnected = false;
        SetState(WS_CONNECTED);
    }
    g_enterDeadline = wc_tick() + kEnterDeadlineMs;
}

void OnLoginResult(int32_t reason) {
    g_loginReason = reason;
    g_universeConnected = false;
    ResetContacts(true);
    DisarmTelegramJournal();
    if (reason == 0) {
        g_enterReason = 0;
        g_enterPending = true;
        SetState(WS_LOGGED_IN);
        const std::string citizen = AttributeText(VX_CITIZEN_NAME);
        {
            std::lock_guard<std::mutex> lock(g_sessionLock);
            g_loginName = !citizen.empty() && citizen[0] == '*' ? citizen.substr(1) : citizen;
        }
        AppState::SetOwnName(citizen.c_str());
        wc_world_list_query();
        g_nextWorldListQuery = wc_tick() + kWorldListIntervalMs;
    } else {
        SetState(WS_LOGIN_FAILED);
        AppState::SetOwnName(nullptr);
    }
    g_enterDeadline = 0;
}

void OnEnterResult(int32_t reason) {
    g_enterReason = reason;
    if (reason != 0) {
        SetState(WS_ENTER_FAILED);
        AppState::SetWorldName(kDefaultRoom);
    } else {
        g_placePending = true;
        SetState(WS_ROOM_ENTERED);
        g_enterDeadline = wc_tick() + kEnterDeadlineMs;
    }
}

void OnWorldInfo() {
    if (g_sessionState.load() == WS_VOICE_READY)
        wc_chat_type_mask_send(ChatTypeMask());
    else
        wc_voipcast_connect("", 0);
    const std::string host = AttributeText(VX_WORLD_VOIPCAST_HOST);
    const int32_t port = wc_int(VX_WORLD_VOIPCAST_PORT);
    if (!host.empty() && port >= 1 && port <= 65535) {
        wc_voipcast_connect(host.c_str(), port);
        g_enterDeadline = wc_tick() + kEnterDeadlineMs;
        return;
    }
    // A room without a voice relay is no room for this program. The placement that the enter
    // result asked for is dropped with it: the room is left, and the failure stays on show
    // until it is read or the deadline sends the session back to the default room.
    int32_t noReason = 0;
    g_enterReason.compare_exchange_strong(noReason, -1);
    g_placePending = false;
    wc_voipcast_connect("", 0);
    wc_world_exit();
    SetState(WS_ENTER_FAILED);
    AppState::SetWorldName(kDefaultRoom);
    g_enterDeadline = wc_tick() + kNoRelayDeadlineMs;
}

void OnWorldDisconnect() {
    g_enterPending = true;
    SetState(WS_REENTERING);
}

void OnUniverseDisconnect() {
    g_sessionInstance = nullptr;
    SetState(WS_RECONNECTING);
    g_reconnectRequested = true;
    ResetContacts(false);
}

void OnWorldListResult(int32_t) {
    if (AttributeFlag(VX_WORLDLIST_MORE)) wc_world_list_query();  // the next page
    g_nextWorldListQuery = wc_tick() + kWorldListIntervalMs;
}

// ---------------------------------------------------------------------------------------------
// Commands

bool Login(const char* name, const char* password) {
    g_loginReason = 0;
    SetCredentials(name, password);
    ClearFailureMark();
    return g_reconnectRequested.exchange(true);
}

bool SetLoginPageMode(int32_t mode) {
    g_loginPageMode = mode;
    ClearFailureMark();
    g_loginReason = 0;
    if (mode != 0) {
        SetCredentials(kPlaceholderName, kPlaceholderPassword);
    } else {
        SetCredentials(nullptr, nullptr);
        Connect();  // drops the current instance; the next pass drops the new one
    }
    const bool previous = g_reconnectRequested.exchange(true);
    g_loginPending = false;
    return previous;
}

int32_t GetLoginPageMode() {
    return g_loginPageMode.load();
}

namespace {

constexpr int kConnectChecks = 50;
constexpr uint32_t kConnectCheckMs = 100;

int32_t AccountRequest(int32_t pageMode, const char* name, const char* email,
                       int32_t (*request)()) {
    if (g_loginPageMode.load() != pageMode) return RC_NOT_CONNECTED;
    ClearFailureMark();
    SetCredentials(kPlaceholderName, kPlaceholderPassword);
    if (!g_sessionInstance.load()) {
        g_reconnectRequested = true;
        for (int i = 0; i < kConnectChecks && g_sessionState.load() != WS_CONNECTED; ++i)
            platform::SleepMs(kConnectCheckMs);
    }
    int32_t reason = RC_NOT_CONNECTED;
    const int32_t state = g_sessionState.load();
    if (state == WS_CONNECTED) {
        wc_string_set(VX_CITIZEN_NAME, name);
        wc_string_set(VX_CITIZEN_EMAIL, email);
        reason = request();  // waits for its reply on this thread
    } else if (state == WS_CONNECTING) {
        reason = kStillConnecting;
    }
    {
        // The next pass drops the account-less connection.
        std::lock_guard<std::mutex> lock(g_sessionLock);
        WipeString(g_loginPassword);
    }
    return reason;
}

}  // namespace

int32_t RequestNewPassword(const char* name, const char* email) {
    return AccountRequest(1, name, email, wc_password_reset_request);
}

int32_t CreateAccount(const char* name, const char* email) {
    return AccountRequest(2, name, email, wc_account_request);
}

int32_t JoinRoom(const char* room) {
    AppState::SetWorldName(room);
    g_enterPending = true;
    return 0;
}

int32_t SetAway(int32_t away) {
    return wc_away_set(away & 0xFF);
}

int32_t GetIntAttribute(int32_t id) {
    return wc_int(id);
}

}  // namespace WorldSession

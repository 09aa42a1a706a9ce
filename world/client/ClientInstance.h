#pragma once
// One client's link to the service: the four server connections (universe, world, transfer,
// voice relay) with their bookkeeping, the attribute table, the event and callback slots, and
// every timed behaviour (universe connect, heartbeats, time-outs, reconnects, re-entry, the
// voice relay ticket). Everything runs on the thread that pumps the API, under the API lock.
//
// Times in seconds come from the platform's monotonic clock (a step of the wall clock neither
// freezes nor fires a timer); tests drive them with a clock of their own
// (platform::SetClockSource).
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "world/client/AttributeTable.h"
#include "world/client/CellLoop.h"
#include "world/client/Events.h"
#include "world/client/MachineId.h"
#include "world/client/ReasonCodes.h"
#include "world/client/RightsTable.h"
#include "world/client/SessionMessages.h"
#include "world/transport/KeyExchange.h"
#include "world/transport/ProtocolConnection.h"

class ProtocolMessage;

using LogFunction = void (*)(const char* text);

// Message types sent by the instance itself.
constexpr uint16_t MSG_KEY_EXCHANGE_START = 36;
constexpr uint16_t MSG_HEARTBEAT = 37;
constexpr uint16_t MSG_EVENT_MASK = 153;
constexpr uint16_t FIELD_EVENT_MASK = 262;
constexpr uint16_t MSG_XFER_WORLD = 175;
constexpr uint16_t FIELD_XFER_WORLD_NAME = 315;

// Timers, in seconds.
constexpr int64_t UNIVERSE_CONNECT_TIMEOUT_SECONDS = 12;
constexpr int64_t HEARTBEAT_SECONDS = 45;
constexpr int64_t SILENCE_DROP_SECONDS = 91;
constexpr int64_t UNIVERSE_RECONNECT_SECONDS = 9;
constexpr int64_t WORLD_RECONNECT_SECONDS = 10;
// After a re-entry whose world socket did not come up: timed out, or still connecting.
constexpr int64_t REENTRY_FAILED_SECONDS = 5;
constexpr int64_t REENTRY_UNCONNECTED_SECONDS = 3;
constexpr int64_t VOIPCAST_RETRY_SECONDS = 10;
// Blocking waits, in milliseconds.
constexpr uint64_t REPLY_WAIT_MS = 10000;
constexpr uint64_t REENTRY_WAIT_MS = 2000;
constexpr uint32_t WAIT_STEP_MS = 3;

// The voice relay retry time that means "never".
constexpr uint64_t VOIPCAST_RETRY_NEVER = ~uint64_t{0};

constexpr size_t TICKET_CAPACITY = 255;
constexpr size_t WORLD_NAME_CAPACITY = 768;  // 767 bytes and the terminator
constexpr size_t REPLY_BUFFER_SIZE = 65535;

// Seconds of the platform's monotonic clock.
int64_t NowSeconds();

class ClientInstance;

// A message handler of the dispatcher's routing tables.
using MessageHandler = void (*)(ClientInstance& instance, const ProtocolMessage& message);

// What becomes of a connection's stored reason once its reply callback has fired.
enum class ReasonAfterCallback {
    Kept,     // unchanged
    Cleared,  // set to 0
    Taken,    // set to 0 only when the callback slot holds a handler
};

class ClientInstance : public ConnectionOwner, public KeyExchangeHost {
public:
    explicit ClientInstance(int32_t buildNumber);
    ~ClientInstance() override;
    ClientInstance(const ClientInstance&) = delete;
    ClientInstance& operator=(const ClientInstance&) = delete;

    // ---- lifecycle ----
    // Once only: drops all four connections and zeroes the reply buffer; no handler of the
    // instance fires afterwards.
    void Close();
    bool IsClosed() const { return m_closed.load(); }
    // True while one of the instance's operations is on the stack (a handler may have closed
    // the instance from inside it): the owner must not delete it then, only at a later purge.
    bool InUse() const { return m_frames > 0; }

    // ---- handler slots ----
    // Closed: true without calling. Out of range or empty slot: false. Else calls, true.
    bool FireEvent(int32_t id);
    bool FireCallback(int32_t id, int32_t reason);
    // Fires callback `id` with the connection's stored reason, then settles that reason.
    bool FireReplyCallback(int32_t id, int32_t connection, ReasonAfterCallback after);
    EventHandler GetEvent(int32_t id) const;
    CallbackHandler GetCallback(int32_t id) const;
    // 0 or RC_INVALID_INDEX. A changed event mask goes to the world server at once (message
    // 153) while the world session is on and its socket connected.
    int32_t SetEvent(int32_t id, EventHandler handler);
    int32_t SetCallback(int32_t id, CallbackHandler handler);
    // Recomputes the event mask from the event slots; true when it changed.
    bool UpdateEventMask();
    uint32_t EventMask() const { return m_eventMask; }
    void SetLogFunction(LogFunction log) { m_logFunction = log; }
    // The relay server for the universe and world connections; the transfer and voice relay
    // connections only take a clearing (address or port 0).
    void SetProxy(uint32_t address, uint16_t port);
    // The universe session number while the universe connection is up, else 0.
    int32_t UniverseSession() const;

    // ---- connections ----
    // 1 universe, 2 world, 3 transfer, 4 voice relay; null for any other number.
    OwnedConnection* Connection(int32_t number);
    // Up: the connection's session is accepted. Raw: the socket's state.
    static bool IsUp(const OwnedConnection& c) { return c.SessionState() == 2; }
    static int32_t Raw(const OwnedConnection& c) { return c.State(true); }
    bool LoggedIn() const { return m_universe.m_sessionAccepted.load(); }

    // ---- flows ----
    // Starts the universe connection; with callback 0 registered it returns at once and the
    // result comes through callback 0, otherwise it waits for the key exchange itself.
    int32_t ConnectUniverse(uint32_t address, uint16_t port);
    // One processing pass.
    void Process();
    void CheckHeartbeats(uint64_t now);
    // Pump one connection until the reply of the given type was accepted and handled, at most
    // 10 s; 0, RC_TIMEOUT, RC_NOT_CONNECTED or RC_NO_INSTANCE. World type 2 waits until the
    // world connection is secured.
    int32_t WaitUniverseReply(uint16_t type);
    int32_t WaitWorldReply(uint16_t type);

    // ---- the dispatcher ----
    // Every message of the four connections passes here (connection 1 to 4).
    void DispatchMessage(const ProtocolMessage& message, int32_t connection);
    // The bot menu (world message 110).
    static void OnBotMenu(ClientInstance& instance, const ProtocolMessage& message);

    // ---- voice relay and transfer resets ----
    void ResetVoipcast();
    void ResetXfer();
    // Message 175 with the world name (empty when leaving) on the transfer connection.
    int32_t SendXferWorldName(const char* name);

    // ---- login, world entry and the voice relay ticket ----
    // The processing pass calls these too (tests override them).
    virtual int32_t Login();
    virtual int32_t EnterWorld(const char* name, bool global);
    virtual int32_t ExitWorld(bool keepName);
    virtual int32_t RequestVoipcastTicket();

    // ---- login and world entry ----
    int32_t RequestPasswordReset();
    int32_t RequestNewAccount();
    // 0, or the code of the rule a login or account name breaks (lengths in UTF-16 units).
    static int32_t CheckName(const char* name, bool quotesAllowed);
    // The digest of a password; left as the caller zeroed it for the empty text and for a
    // text of 255 bytes or more.
    static void HashPassword(const char* text, uint8_t digest[16]);
    // Field 121 of a reply (0 when absent) as the connection's last reason.
    void StoreUniverseReason(const ProtocolMessage& message);
    void StoreWorldReason(const ProtocolMessage& message);
    static void OnLoginReply(ClientInstance& self, const ProtocolMessage& message);
    static void OnWorldAddressReply(ClientInstance& self, const ProtocolMessage& message);
    static void OnWorldLoginReply(ClientInstance& self, const ProtocolMessage& message);

    // ---- voice relay and transfer sessions ----
    // Address and port of the room's voice relay; either 0 drops the relay.
    void SetVoipcastAddress(uint32_t address, uint16_t port);
    bool VoipcastReady() const;
    int32_t SendVoipData(const VoipPart (&parts)[VOIP_DATA_PARTS]);
    int32_t SendVoipControl(int32_t code, const char* text);
    // Tells the transfer server the world (empty when leaving).
    int32_t SendXferWorld(const char* name);
    // Queued outgoing buffers and their bytes: index 0..3 one connection, 99 all four.
    int32_t SendQueueStats(int32_t index, int32_t* buffers, int32_t* bytes);
    // Field 96 of the relay and transfer logins.
    std::string RelayLoginName() const;
    static void OnVoipcastTicket(ClientInstance& self, const ProtocolMessage& message);
    static void OnVoipcastLoginReply(ClientInstance& self, const ProtocolMessage& message);
    static void OnXferTicket(ClientInstance& self, const ProtocolMessage& message);
    static void OnXferLoginReply(ClientInstance& self, const ProtocolMessage& message);
    static void OnXferWorldReply(ClientInstance& self, const ProtocolMessage& message);

    int32_t m_loginReplyReason = 0;  // what the last login reply said, for the blocking login
    bool m_voipcastTicketPending = false;
    uint32_t m_worldLoginReplies = 0;  // world login replies handled, for the blocking entry

    // ---- ConnectionOwner ----
    void OnUniverseMessage(ProtocolMessage& message) override;
    void OnUniverseConnected() override;
    void OnUniverseDisconnected() override;
    void OnWorldMessage(ProtocolMessage& message) override;
    void OnWorldConnected() override;
    void OnWorldDisconnected() override;
    void OnXferMessage(ProtocolMessage& message) override;
    void OnXferConnected() override;
    void OnXferDisconnected() override;
    void OnVoipcastMessage(ProtocolMessage& message) override;
    void OnVoipcastConnected() override;
    void OnVoipcastDisconnected() override;
    void OnConnectionLog(const char* text) override;

    // ---- KeyExchangeHost ----
    StreamCipher& SendCipher(KeyExchangeLink link) override;
    StreamCipher& RecvCipher(KeyExchangeLink link) override;
    KeySession& OwnSession(KeyExchangeLink link) override;
    KeySession& PeerSession(KeyExchangeLink link) override;
    void SetLastReason(KeyExchangeLink link, int32_t reason) override;
    void SendMessage(KeyExchangeLink link, ProtocolMessage& message) override;
    void FireUniverseConnectResult(int32_t reason) override;
    // Sent when the world, transfer and voice relay key exchanges complete; filled in by the
    // login, world-entry and voice relay work.
    void SendWorldLogin() override;
    void SendXferLogin() override;
    void SendVoipcastLogin() override;

    // ---- state (read and written by the handlers) ----
    AttributeTable m_attributes;
    uint64_t m_now = 0;          // seconds, taken at the start of each pass
    int64_t m_transportNow = 0;  // the sockets' own seconds, for their buffer bookkeeping

    UniverseConnection m_universe;
    WorldConnection m_world;
    XferConnection m_xfer;
    VoipcastConnection m_voipcast;

    // World.
    char m_worldName[WORLD_NAME_CAPACITY] = {};
    bool m_worldGlobal = false;
    bool m_enterPending = false;
    bool m_avatarStateSent = false;
    uint8_t m_worldTicket[TICKET_CAPACITY] = {};
    int32_t m_worldTicketLength = 0;

    // Transfer and voice relay.
    uint8_t m_xferTicket[TICKET_CAPACITY] = {};
    int32_t m_xferTicketLength = 0;
    uint8_t m_voipcastTicket[TICKET_CAPACITY] = {};
    int32_t m_voipcastTicketLength = 0;
    uint32_t m_voipcastAddress = 0;
    uint16_t m_voipcastPort = 0;
    uint64_t m_voipcastRetryTime = 0;

    MachineId m_machineId;
    RightsTable m_rights;
    int32_t m_buildNumber = 0;

    int32_t m_worldListIterator = 0;
    int32_t m_userListIterator = 0;

    int32_t m_universeState = 0;   // 2 from ConnectUniverse until a time-out or failure
    uint64_t m_reconnectTime = 0;  // 0: none scheduled

    std::array<uint8_t, REPLY_BUFFER_SIZE> m_replyBuffer{};
    int32_t m_replyLength = 0;

    // ---- chat, contacts, telegrams, lists ----
    // Universe and world attributes back to what a universe attribute message and a full set
    // of world attributes start from.
    void ResetUniverseAttributes();
    void ResetWorldAttributes();
    // The login's password lengths in UTF-16 code units: 0 or a reason code.
    static int32_t CheckLoginPassword(const char* text);
    static int32_t CheckPrivilegePassword(const char* text);
    // Requests: 0 once sent, RC_NOT_CONNECTED without the connection state they need, or one
    // of their own refusals.
    int32_t SendAvatarState();
    int32_t SendChat(const char* text, int32_t type);
    int32_t SendChatTypeMask(uint32_t mask);
    int32_t SendAwayState(int32_t state);
    int32_t AddContact(const char* name, int32_t options);
    int32_t ChangeContact(int32_t number, int32_t options);
    int32_t ConfirmContact(int32_t number, int32_t answer);
    int32_t DeleteContact(int32_t number);
    int32_t QueryContacts(int32_t number);
    int32_t RequestNextTelegram();
    int32_t QueryTelegramJournal(uint32_t start, uint32_t end);
    int32_t SendTelegram(const char* recipient, const char* text);
    int32_t QueryWorldList();
    // The chat rate window: its start (client tick, milliseconds) and the lines sent in it.
    uint64_t m_chatWindowStart = 0;
    uint16_t m_chatCount = 0;

    // ---- world content ----
    // The object description of a message into the VX_OBJECT_* attributes (objects that name
    // no cell lie in the current cell).
    void ReadObjectFields(const ProtocolMessage& message);
    // The current cell: set by each cell-begin message.
    int16_t m_cellX = 0;
    int16_t m_cellZ = 0;
    // The download loop of a cell (one at a time).
    CellLoop m_cellLoop;

private:
    friend class InstanceFrame;

    // Parts of leaving a world: the transfer server and the voice relay first, then the world.
    void LeaveXferWorld();
    void LeaveWorldLinks();
    void ForgetWorld();
    void AddSessionLoginFields(ProtocolMessage& message) const;

    // The key exchange's connection.
    OwnedConnection& Link(KeyExchangeLink link);
    void ClearReplyBuffer();
    // Clears reason, last type and session flag of a connection.
    static void ClearBookkeeping(OwnedConnection& c);
    // Drops the universe connection as a loss does: the disconnect operation, then the login's
    // values are gone.
    void DropUniverse();
    int32_t WaitReply(OwnedConnection& c, uint16_t type);
    // Pumps a connection in 3 ms steps until its socket is connected or a message came, for at
    // most limitMs: 0, RC_TIMEOUT, or RC_NO_INSTANCE when a handler closed the instance.
    int32_t PumpUntilConnected(OwnedConnection& c, uint64_t limitMs);
    // The re-login and re-entry a processing pass makes after a lost connection; false ends
    // the pass.
    bool Reconnect();
    void RequestVoipcastTicketWhenDue();
    void SendHeartbeat(OwnedConnection& c, int64_t now);
    void SendEventMask();

    std::atomic<bool> m_closed{false};
    int m_frames = 0;
    uint32_t m_eventMask = 0;
    std::array<EventHandler, WC_EVENT_COUNT> m_events{};
    std::array<CallbackHandler, WC_CALLBACK_COUNT> m_callbacks{};
    LogFunction m_logFunction = nullptr;
};

// Marks one of the instance's operations as running (see ClientInstance::InUse).
class InstanceFrame {
public:
    explicit InstanceFrame(ClientInstance& instance) : m_instance(instance) {
        ++m_instance.m_frames;
    }
    ~InstanceFrame() { --m_instance.m_frames; }
    InstanceFrame(const InstanceFrame&) = delete;
    InstanceFrame& operator=(const InstanceFrame&) = delete;

private:
    ClientInstance& m_instance;
};

#pragma once
// The socket layer the transport is written against: Winsock's operations and error
// numbers, carried out with POSIX sockets. Every failing call stores a Winsock code as
// the calling thread's last socket error (LastSocketError), so reason codes are the
// same on every platform. Readiness is tested with poll(), never select(): descriptors
// above 1023 are normal in a process that also runs audio and graphics.
#include <cstddef>
#include <cstdint>

namespace platform {

using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// Address families by their Winsock numbers.
constexpr int kFamilyInet = 2;
constexpr int kFamilyInet6 = 23;
constexpr int kFamilyBluetooth = 32;

// Winsock error codes met by the transport.
enum WsaError : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAESOCKTNOSUPPORT = 10044,
    WSAEOPNOTSUPP = 10045,
    WSAEPFNOSUPPORT = 10046,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETOOMANYREFS = 10059,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAELOOP = 10062,
    WSAENAMETOOLONG = 10063,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
};

// errno -> Winsock code (0 stays 0; numbers without a Winsock twin pass unchanged).
int MapErrno(int err);
// Winsock code -> errno, 0 when there is none.
int ErrnoFor(int code);
// The system's message text for a Winsock code, nullptr when it has none.
const char* SocketErrorText(int code);

// The calling thread's last socket error (WSAGetLastError / WSASetLastError).
int LastSocketError();
void SetLastSocketError(int code);

// Socket library start-up and clean-up (WSAStartup 2.2 / WSACleanup); nothing to do
// on POSIX, where both always succeed.
bool NetStartup();
void NetCleanup();

// ---- sockets (each returns 0 or a Winsock code unless told otherwise) ----

// family: kFamilyInet / kFamilyInet6 / kFamilyBluetooth; datagram: UDP, else TCP.
// Returns kInvalidSocket on failure with the last socket error set. There is no
// Bluetooth datagram socket on this platform: that fails with WSAEAFNOSUPPORT.
SocketHandle OpenSocket(int family, bool datagram);
int CloseSocket(SocketHandle s);
int SetNonBlocking(SocketHandle s, bool on);
// 1 non-blocking, 0 blocking, -1 with the last socket error set.
int IsNonBlocking(SocketHandle s);

// Starts a connect to an IPv4 address (network byte order). A non-blocking socket
// gives WSAEINPROGRESS while the connect runs. Address 0.0.0.0 is refused with
// WSAEADDRNOTAVAIL, as Winsock does, instead of reaching the local host.
int ConnectIPv4(SocketHandle s, uint32_t address, uint16_t port);

// One send()/recv() that never raises SIGPIPE and never waits: *done gets the byte
// count (0 on failure). A recv() of 0 bytes returns 0 with *done = 0.
int SendSome(SocketHandle s, const void* data, size_t length, size_t* done);
int RecvSome(SocketHandle s, void* buffer, size_t size, size_t* done);

// A datagram peer: family (kFamilyInet: address in bytes 0..3, network order;
// kFamilyInet6: 16 bytes), port in host order.
struct DatagramPeer {
    int family = 0;
    uint8_t address[16] = {};
    uint16_t port = 0;
};
int SendTo(SocketHandle s, const void* data, size_t length, const DatagramPeer& to, size_t* sent);
// A datagram longer than size is cut and gives WSAEMSGSIZE.
int RecvFrom(SocketHandle s, void* buffer, size_t size, size_t* received, DatagramPeer* from);

// SO_ERROR of the socket as a Winsock code (reading it clears it); WSAENOTSOCK for
// kInvalidSocket.
int PendingError(SocketHandle s);

enum class BufferKind { Send, Receive };
// SO_SNDBUF / SO_RCVBUF. The size read back is the size that was set: Linux stores
// and reports twice the requested value, which is halved here.
int SetBufferSize(SocketHandle s, BufferKind kind, int bytes);
int GetBufferSize(SocketHandle s, BufferKind kind, int* bytes);
// SO_SNDTIMEO / SO_RCVTIMEO in milliseconds.
int SetTimeoutMs(SocketHandle s, BufferKind kind, int ms);
int GetTimeoutMs(SocketHandle s, BufferKind kind, int* ms);
int SetNoDelay(SocketHandle s, bool on);
int SetTimeToLive(SocketHandle s, int ttl);
// The IPv4 don't-fragment flag (path MTU discovery "do" on Linux).
int SetDontFragment(SocketHandle s, bool on);

// ---- readiness ----

constexpr short kPollIn = 0x001;
constexpr short kPollOut = 0x004;
constexpr short kPollErr = 0x008;
constexpr short kPollHup = 0x010;
constexpr short kPollNval = 0x020;

struct PollEntry {
    SocketHandle socket;
    short events;   // kPollIn / kPollOut
    short revents;  // filled by PollSockets
};
// poll(): the number of entries with events, or -1 with the last socket error set.
int PollSockets(PollEntry* entries, size_t count, int timeoutMs);

// A manual-reset event that wakes a waiting poll (an eventfd). Set is non-blocking,
// idempotent and is not lost when it comes before the wait.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    explicit operator bool() const { return m_fd >= 0; }
    void Set();
    void Reset();
    bool IsSet() const;
    // Waits until set or the time-out (negative: forever); true when set.
    bool Wait(int timeoutMs) const;
    int handle() const { return m_fd; }

private:
    int m_fd;
};

// Waits at most timeoutMs until the socket has one of `events` or the event is set.
// Returns 1 when the event was set (it stays set), 0 otherwise, -1 on a poll failure.
int WaitSocketOrEvent(SocketHandle s, short events, const WakeEvent& event, int timeoutMs);

// ---- addresses and names ----

// inet_addr(): the IPv4 value in network order, 0xFFFFFFFF when not an address.
uint32_t InetAddr(const char* text);
// The name service's first IPv4 address (what gethostbyname gives); false when none.
bool LookupHostIPv4(const char* name, uint32_t* address);
// getaddrinfo() with an unspecified family, stream sockets, TCP and numeric hosts
// only: the first answer's family (kFamilyInet or kFamilyInet6, 0 when none) and its
// address (IPv4 in bytes 0..3).
int LookupNumericHost(const char* name, uint8_t address[16]);
// The system's literal parser and printer for IPv4 (4 bytes) and IPv6 (16 bytes).
bool AddressFromSystemText(int family, const char* text, uint8_t* address);
bool AddressToSystemText(int family, const uint8_t* address, char* out, size_t capacity);

}  // namespace platform

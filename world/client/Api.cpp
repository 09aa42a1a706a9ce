// The API's process-wide state: the instance list, the current instance, the handler tables,
// the settings and the processing passes.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "world/client/ApiState.h"
#include "world/client/ClientInstance.h"
#include "world/client/WorldClient.h"
#include "world/transport/NetAddress.h"
#include "world/transport/Random.h"

// Recursive because wc_* calls nest on one thread: wc_instance_create calls wc_instance_open,
// wc_wait calls wc_process, and instance handlers may call back into the API while the lock is
// held.
std::recursive_mutex g_apiLock;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Set by wc_init and cleared by DestroyAll.
std::atomic<bool> g_apiInitialized{false};
// Every wc_init and wc_term starts a new generation: a pass that finds another generation after
// a handler ran stops, because the list it walked is gone.
std::atomic<uint64_t> g_generation{0};
// True for the length of a wc_process pass. While it is set, wc_process and wc_wait return at once
// and wc_instance_open does not purge.
std::atomic<bool> g_processing{false};
// Set when wc_instance_open succeeds during a pass, so the pass leaves the new instance current.
std::atomic<bool> g_instanceAddedWhileProcessing{false};
std::atomic<uint64_t> g_passCount{0};
// Kept in creation order. Passes walk it by index, since handlers may append to it.
std::vector<ClientInstance*> g_instances;
// Instances destroyed while one of their own operations was on the stack (a handler called
// wc_init or wc_term): closed at once, deleted by a later purge.
std::vector<ClientInstance*> g_retired;
// The instance that wc_instance_destroy closes and wc_proxy_set configures. It may point to a
// closed instance.
ClientInstance* g_currentInstance = nullptr;
int32_t g_buildNumber = 0;
std::atomic<uint64_t> g_tickBase{0};
// Copied into each new instance; SetHandler keeps this table and the listed instances in step.
std::array<EventHandler, WC_EVENT_COUNT> g_eventHandlers{};
std::array<CallbackHandler, WC_CALLBACK_COUNT> g_callbackHandlers{};
std::atomic<int32_t> g_proxyType{0};
uint32_t g_proxyAddress = 0;
uint16_t g_proxyPort = 0;

bool Listed(const ClientInstance* instance) {
    // Used before a remembered pointer is made current again, to make sure it still belongs to the
    // list.
    return std::find(g_instances.begin(), g_instances.end(), instance) != g_instances.end();
}

// Deletes an instance now, or closes it and keeps it until its operations have left the stack.
void Dispose(ClientInstance* instance) {
    // InUse means one of the instance's own operations is on the stack. Deleting it now would free
    // an object that code is still running in.
    if (instance->InUse()) {
        instance->Close();
        g_retired.push_back(instance);
    } else {
        delete instance;
    }
}

// Deletes every instance, front first, each one current while it goes (wc_init and wc_term).
void DestroyAll() {
    while (!g_instances.empty()) {
        ClientInstance* instance = g_instances.front();
        // The instance is unlisted before disposal, so code run during its disposal no longer
        // finds it in the list.
        g_instances.erase(g_instances.begin());
        g_currentInstance = instance;
        Dispose(instance);
    }
    g_currentInstance = nullptr;
    g_apiInitialized = false;
    g_buildNumber = 0;
    // The new generation tells a running pass or connect that the list it held is gone.
    ++g_generation;
}

// Deletes the closed instances that no operation of theirs holds any more.
void Purge() {
    std::erase_if(g_retired, [](ClientInstance* instance) {
        if (instance->InUse()) return false;
        delete instance;
        return true;
    });
    // The index advances only when nothing was erased at it.
    for (size_t i = 0; i < g_instances.size();) {
        ClientInstance* instance = g_instances[i];
        if (!instance->IsClosed() || instance->InUse()) {
            ++i;
            continue;
        }
        // The current pointer is cleared so it does not point to a deleted instance.
        if (g_currentInstance == instance) g_currentInstance = nullptr;
        g_instances.erase(g_instances.begin() + static_cast<std::ptrdiff_t>(i));
        delete instance;
    }
}

// Ends a pass also when a handler throws.
class PassScope {
public:
    PassScope() { g_processing = true; }
    ~PassScope() {
        // Both flags are reset, even when the pass ends by an exception.
        g_instanceAddedWhileProcessing = false;
        g_processing = false;
    }
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;
};

uint16_t PortOrDefault(int32_t port) {
    // Port 0 or 70000 falls back to WC_DEFAULT_UNIVERSE_PORT.
    return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : WC_DEFAULT_UNIVERSE_PORT;
}

}  // namespace

// ---- state for the code around the API ----

bool ApiInitialized() {
    return g_apiInitialized;
}

uint64_t ApiPassCount() {
    return g_passCount;
}

ClientInstance* ApiCurrentInstance() {
    return g_currentInstance;
}

bool UniverseServer(int32_t port, uint32_t* address, uint16_t* resolvedPort) {
    std::string host = WC_DEFAULT_UNIVERSE_HOST;
    uint16_t settingPort = WC_DEFAULT_UNIVERSE_PORT;
    bool hasPort = false;
    if (const char* setting = std::getenv(WC_UNIVERSE_SETTING); setting && *setting) {
        host = setting;
        // The host is cut at the last ':' in every case. Its port is used only if it is all digits
        // in 1..65535, so "relay:abc" gives host "relay" and the argument's port.
        if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
            const std::string digits = host.substr(colon + 1);
            host.resize(colon);
            char* end = nullptr;
            const long value = std::strtol(digits.c_str(), &end, 10);
            if (!digits.empty() && *end == '\0' && value >= 1 && value <= 65535) {
                settingPort = static_cast<uint16_t>(value);
                hasPort = true;
            }
        }
    }
    *resolvedPort = hasPort ? settingPort : PortOrDefault(port);
    *address = 0;
    // *address is meaningful only when this returns true.
    return ResolveHostIPv4(host.c_str(), address);
}

// ---- lifecycle ----

int32_t wc_init(int32_t buildNumber) {
    Lock lock(g_apiLock);
    // Instances from any earlier init are destroyed, so calling wc_init again acts as a reset.
    DestroyAll();
    g_tickBase = platform::WallMs();
    g_eventHandlers.fill(nullptr);
    g_callbackHandlers.fill(nullptr);
    const auto seconds = static_cast<unsigned>(platform::WallSeconds());
    std::srand(static_cast<unsigned>(getpid()) * seconds);
    RandomMixSeed(static_cast<uint32_t>(std::rand()) * seconds);
    g_buildNumber = buildNumber;
    g_currentInstance = nullptr;
    g_apiInitialized = true;
    return 0;
}

void wc_term() {
    Lock lock(g_apiLock);
    DestroyAll();
}

int32_t wc_instance_create(const char* host, int32_t port, ClientInstance** instance) {
    Lock lock(g_apiLock);
    if (!g_apiInitialized) return RC_NOT_INITIALIZED;
    uint32_t address = 0;
    uint16_t resolvedPort = 0;
    // A resolve failure returns before any instance exists.
    if (!UniverseServer(port, &address, &resolvedPort)) return RC_UNIVERSE_UNRESOLVED;
    return wc_instance_open(host, port, instance);
}

int32_t wc_instance_open(const char*, int32_t port, ClientInstance** out) {
    Lock lock(g_apiLock);
    if (!g_apiInitialized) return RC_NOT_INITIALIZED;
    uint32_t address = 0;
    uint16_t resolvedPort = 0;
    UniverseServer(port, &address, &resolvedPort);
    // Purging erases from g_instances, which a pass is walking by index.
    if (!g_processing) Purge();

    auto* instance = new ClientInstance(g_buildNumber);
    for (int32_t id = 0; id < WC_EVENT_COUNT; ++id)
        instance->SetEvent(id, g_eventHandlers[id]);
    for (int32_t id = 0; id < WC_CALLBACK_COUNT; ++id)
        instance->SetCallback(id, g_callbackHandlers[id]);
    instance->SetLogFunction(nullptr);
    // With proxy type 0 the instance gets no proxy. Otherwise it gets the stored proxy, but only
    // if one has been set.
    if (g_proxyType == 0)
        instance->SetProxy(0, 0);
    else if (g_proxyAddress != 0 || g_proxyPort != 0)
        instance->SetProxy(g_proxyAddress, g_proxyPort);

    ClientInstance* previous = g_currentInstance;
    const uint64_t generation = g_generation;
    // The instance is listed and made current before connecting, so the connect handlers act on
    // it.
    g_instances.push_back(instance);
    g_currentInstance = instance;
    const int32_t result = instance->ConnectUniverse(address, resolvedPort);
    // A handler of the connect result may have reset the API.
    if (g_generation != generation) return g_apiInitialized ? result : RC_NOT_INITIALIZED;
    if (result != 0) {
        // A failed instance is closed but stays listed until Purge deletes it. The previous
        // current instance is restored only if it is still listed.
        g_currentInstance = Listed(previous) ? previous : nullptr;
        instance->Close();
        return result;
    }
    if (out) *out = instance;
    if (g_processing) g_instanceAddedWhileProcessing = true;
    return 0;
}

int32_t wc_instance_destroy() {
    Lock lock(g_apiLock);
    ClientInstance* closing = g_currentInstance;
    // Closing defers deletion to Purge. The last open instance in list order becomes current: with
    // A open, B closed and C current, destroying C makes A current.
    if (!closing) return RC_NO_INSTANCE;
    if (!Listed(closing)) {
        g_currentInstance = nullptr;
        return RC_NO_INSTANCE;
    }
    closing->Close();
    g_currentInstance = nullptr;
    for (ClientInstance* instance : g_instances)
        if (instance != closing && !instance->IsClosed()) g_currentInstance = instance;
    return 0;
}

// ---- processing ----

int32_t wc_process() {
    Lock lock(g_apiLock);
    // A nested call made from a handler does nothing.
    if (g_processing) return 0;
    PassScope scope;
    ++g_passCount;
    Purge();
    g_instanceAddedWhileProcessing = false;
    const uint64_t generation = g_generation;
    // This instance becomes current again after the pass.
    ClientInstance* restore = g_currentInstance;
    for (size_t i = 0; i < g_instances.size(); ++i) {
        ClientInstance* instance = g_instances[i];
        g_currentInstance = instance;
        // Each instance is made current while it processes, so API calls from its handlers act on
        // it.
        if (!instance->IsClosed()) instance->Process();
        // A reset made by a handler ends the pass and leaves no instance current.
        if (!g_apiInitialized || g_generation != generation) {
            restore = nullptr;
            break;
        }
        if (g_instanceAddedWhileProcessing) {
            g_instanceAddedWhileProcessing = false;
            restore = g_currentInstance;
        } else if (instance == restore) {
            restore = g_currentInstance;
        }
    }
    g_currentInstance = Listed(restore) ? restore : nullptr;
    return 0;
}

int32_t wc_wait(int32_t ms) {
    Lock lock(g_apiLock);
    if (!g_apiInitialized) return RC_NOT_INITIALIZED;
    if (g_processing) return 0;
    // A wait of zero or less runs exactly one pass.
    if (ms <= 0) return wc_process();
    // Measured on the monotonic clock: a step of the wall clock must not stretch a wait that
    // holds the API lock.
    const uint64_t deadline = platform::MonotonicMs() + static_cast<uint64_t>(ms);
    for (;;) {
        wc_process();
        // At least one pass runs. Between passes it sleeps 1 ms and keeps the API lock throughout.
        if (platform::MonotonicMs() >= deadline) break;
        platform::SleepMs(1);
    }
    return 0;
}

uint64_t wc_tick() {
    // Milliseconds since the last wc_init, on the wall clock.
    return platform::WallMs() - g_tickBase;
}

int32_t wc_random() {
    return static_cast<int32_t>(RandomNext());
}

// ---- settings and handlers ----

int32_t wc_proxy_type_set(int32_t type) {
    g_proxyType = type;
    return 0;
}

int32_t wc_proxy_set(const char* host, int32_t port) {
    Lock lock(g_apiLock);
    if (!g_apiInitialized) return RC_NOT_INITIALIZED;
    uint32_t address = 0;
    // Failure leaves the stored proxy unchanged. Only the current instance is updated here; later
    // instances take the proxy when opened.
    if (!host || !ResolveHostIPv4(host, &address)) return RC_HOST_UNRESOLVED;
    g_proxyAddress = address;
    g_proxyPort = static_cast<uint16_t>(port);
    if (g_currentInstance) g_currentInstance->SetProxy(g_proxyAddress, g_proxyPort);
    return 0;
}

namespace {

// Stores a handler in a process-wide table and in every instance of the list.
template <typename Handler, size_t Count>
int32_t SetHandler(std::array<Handler, Count>& table, int32_t id, Handler handler,
                   int32_t (ClientInstance::*set)(int32_t, Handler)) {
    Lock lock(g_apiLock);
    if (!g_apiInitialized) return RC_NOT_INITIALIZED;
    // The unsigned cast rejects negative ids as well, since -1 becomes a very large number.
    if (static_cast<uint32_t>(id) >= Count) return RC_INVALID_INDEX;
    table[id] = handler;
    for (ClientInstance* instance : g_instances)
        (instance->*set)(id, handler);
    return 0;
}

}  // namespace

int32_t wc_event_set(int32_t id, EventHandler handler) {
    return SetHandler(g_eventHandlers, id, handler, &ClientInstance::SetEvent);
}

int32_t wc_callback_set(int32_t id, CallbackHandler handler) {
    return SetHandler(g_callbackHandlers, id, handler, &ClientInstance::SetCallback);
}

#pragma once
// What the API keeps beyond its functions, for the API's own files, the code around it and
// tests.
#include <cstdint>
#include <mutex>
#include <string>

#include "world/client/ReasonCodes.h"
#include "world/client/WorldClient.h"

class ClientInstance;

// Between wc_init and wc_term.
bool ApiInitialized();
// Processing passes run since the process started (wc_process and each pass of wc_wait).
uint64_t ApiPassCount();
// The instance the calls act on, or null. Only meaningful with g_apiLock held.
ClientInstance* ApiCurrentInstance();

// The universe server setting: its IPv4 address (network order; 0 when the host does not
// resolve) and port. The setting's own port wins; else `port` when it is 1..65535, else 6670.
// False when the host does not resolve.
bool UniverseServer(int32_t port, uint32_t* address, uint16_t* resolvedPort);

// A text given to the API, in the API's code page, as UTF-8 (null: the empty text).
std::string ApiTextToUtf8(const char* text);

// Runs an operation on the current instance under the API lock: RC_NOT_INITIALIZED before
// wc_init or after wc_term, RC_NO_INSTANCE without a current instance, else its result.
template <typename Operation>
int32_t WithCurrentInstance(Operation&& operation) {
    std::lock_guard<std::recursive_mutex> lock(g_apiLock);
    if (!ApiInitialized()) return RC_NOT_INITIALIZED;
    ClientInstance* instance = ApiCurrentInstance();
    if (!instance) return RC_NO_INSTANCE;
    return operation(*instance);
}

#pragma once
// The world client's flat API. Behind it: the process-wide list of client instances, one of
// which is current and receives the calls, the two handler tables copied into every new
// instance, and one recursive lock, g_apiLock, that serialises every call and every processing
// pass. Nothing happens on the connections except inside wc_process and wc_wait (and inside the
// requests that wait for their own reply when no callback is registered); every handler runs
// inside such a call, on the calling thread, with the lock held.
//
// Texts cross the API in the code page set with wc_codepage_set (65001 passes UTF-8 unchanged).
// Texts and data handed out (wc_string, wc_data, the conversions) are the calling thread's own
// copies, each valid until that thread's 16th further result of the same kind.
//
// The universe server is the setting TANDRO_UNIVERSE ("host" or "host:port"; default
// 127.0.0.1:6670); the host arguments of wc_instance_create and wc_instance_open are not
// consulted.
#include <cstdint>
#include <mutex>

#include "world/client/Events.h"

class ClientInstance;

// Serialises the API. Code that holds a lock of its own while calling the API (the voice
// client's g_voiceLock) takes this one first.
extern std::recursive_mutex g_apiLock;

constexpr uint16_t WC_DEFAULT_UNIVERSE_PORT = 6670;
constexpr const char* WC_UNIVERSE_SETTING = "TANDRO_UNIVERSE";
constexpr const char* WC_DEFAULT_UNIVERSE_HOST = "127.0.0.1";

// ---- lifecycle and processing ----
int32_t wc_init(int32_t buildNumber);
void wc_term();
int32_t wc_instance_create(const char* host, int32_t port, ClientInstance** instance = nullptr);
int32_t wc_instance_open(const char* host, int32_t port, ClientInstance** instance = nullptr);
int32_t wc_instance_destroy();
int32_t wc_process();
// Passes until `ms` milliseconds have passed (a negative time waits 0 ms). Inside a pass (from
// a handler) it returns 0 at once without a pass.
int32_t wc_wait(int32_t ms);
uint64_t wc_tick();
int32_t wc_random();

// ---- settings and handlers ----
void wc_codepage_set(int32_t codePage);
int32_t wc_proxy_type_set(int32_t type);
int32_t wc_proxy_set(const char* host, int32_t port);
int32_t wc_event_set(int32_t id, EventHandler handler);
int32_t wc_callback_set(int32_t id, CallbackHandler handler);

// ---- attributes ----
int32_t wc_int(int32_t id);
int32_t wc_bool(int32_t id);
const char* wc_string(int32_t id);
const uint8_t* wc_data(int32_t id, uint32_t* length);
int32_t wc_int_set(int32_t id, int32_t value);
int32_t wc_string_set(int32_t id, const char* text);

// ---- universe and world ----
int32_t wc_login();
int32_t wc_password_reset_request();
int32_t wc_account_request();
int32_t wc_universe_session();
int32_t wc_world_enter(const char* name);
int32_t wc_world_exit();
int32_t wc_world_list_query();
int32_t wc_avatar_state_send();
int32_t wc_chat_send(const char* text, int32_t type);
int32_t wc_chat_type_mask_send(int32_t mask);
int32_t wc_away_set(int32_t state);

// ---- contacts and telegrams ----
int32_t wc_contact_add(const char* name, int32_t options);
int32_t wc_contact_change(int32_t number, int32_t options);
int32_t wc_contact_confirm(int32_t citizen, int32_t answer);
int32_t wc_contact_delete(int32_t number);
int32_t wc_contact_query(int32_t after);
int32_t wc_telegram_send(const char* recipient, const char* text);
int32_t wc_telegram_next();
int32_t wc_telegram_journal_query(uint32_t start, uint32_t end);

// ---- voice ----
// Up to four parts; a part without bytes or with length 0 (but the first) is left out.
int32_t wc_voip_data_send(const void* part1, int32_t length1, const void* part2 = nullptr,
                          int32_t length2 = 0, const void* part3 = nullptr, int32_t length3 = 0,
                          const void* part4 = nullptr, int32_t length4 = 0);
int32_t wc_voip_control_send(int32_t code, const char* text);
int32_t wc_voipcast_connect(const char* host, int32_t port);
// The address is an IPv4 address in network byte order as it lies in memory.
int32_t wc_voipcast_address_set(uint32_t address, int32_t port);
int32_t wc_voipcast_ready();
// Connection 0 universe, 1 world, 2 transfer, 3 voice relay, 99 all four.
int32_t wc_send_queue_stats(int32_t connection, int32_t* buffers, int32_t* bytes);

// ---- code-page conversions (results in the calling thread's rings) ----
const char16_t* wc_utf8_to_wide(const char* text);
const char16_t* wc_codepage_to_wide(const char* text);
const char* wc_wide_to_utf8(const char16_t* text);
const char* wc_wide_to_codepage(const char16_t* text);

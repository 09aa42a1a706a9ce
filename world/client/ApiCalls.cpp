// The API calls that forward to an operation of the current instance.
#include <string>

#include "world/client/ApiState.h"
#include "world/client/ClientInstance.h"
#include "world/transport/NetAddress.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The query and state calls answer a neutral value instead of a reason code.
template <typename Query>
int32_t QueryCurrent(Query&& query) {
    Lock lock(g_apiLock);
    ClientInstance* instance = ApiCurrentInstance();
    if (!ApiInitialized() || !instance) return 0;
    return query(*instance);
}

}  // namespace

// ---- universe and world ----

int32_t wc_login() {
    return WithCurrentInstance([](ClientInstance& instance) { return instance.Login(); });
}

int32_t wc_password_reset_request() {
    return WithCurrentInstance(
        [](ClientInstance& instance) { return instance.RequestPasswordReset(); });
}

int32_t wc_account_request() {
    return WithCurrentInstance(
        [](ClientInstance& instance) { return instance.RequestNewAccount(); });
}

int32_t wc_universe_session() {
    return QueryCurrent([](ClientInstance& instance) { return instance.UniverseSession(); });
}

int32_t wc_world_enter(const char* name) {
    return WithCurrentInstance([name](ClientInstance& instance) {
        const bool global = wc_bool(VX_ENTER_GLOBAL) != 0;
        return instance.EnterWorld(ApiTextToUtf8(name).c_str(), global);
    });
}

int32_t wc_world_exit() {
    return WithCurrentInstance([](ClientInstance& instance) { return instance.ExitWorld(false); });
}

int32_t wc_world_list_query() {
    return WithCurrentInstance([](ClientInstance& instance) { return instance.QueryWorldList(); });
}

int32_t wc_avatar_state_send() {
    return WithCurrentInstance([](ClientInstance& instance) { return instance.SendAvatarState(); });
}

int32_t wc_chat_send(const char* text, int32_t type) {
    return WithCurrentInstance([&](ClientInstance& instance) {
        return instance.SendChat(ApiTextToUtf8(text).c_str(), type);
    });
}

int32_t wc_chat_type_mask_send(int32_t mask) {
    return WithCurrentInstance([mask](ClientInstance& instance) {
        return instance.SendChatTypeMask(static_cast<uint32_t>(mask));
    });
}

int32_t wc_away_set(int32_t state) {
    return WithCurrentInstance(
        [state](ClientInstance& instance) { return instance.SendAwayState(state); });
}

// ---- contacts and telegrams ----

int32_t wc_contact_add(const char* name, int32_t options) {
    return WithCurrentInstance([&](ClientInstance& instance) {
        return instance.AddContact(ApiTextToUtf8(name).c_str(), options);
    });
}

int32_t wc_contact_change(int32_t number, int32_t options) {
    return WithCurrentInstance(
        [=](ClientInstance& instance) { return instance.ChangeContact(number, options); });
}

int32_t wc_contact_confirm(int32_t citizen, int32_t answer) {
    return WithCurrentInstance(
        [=](ClientInstance& instance) { return instance.ConfirmContact(citizen, answer); });
}

int32_t wc_contact_delete(int32_t number) {
    return WithCurrentInstance(
        [=](ClientInstance& instance) { return instance.DeleteContact(number); });
}

int32_t wc_contact_query(int32_t after) {
    return WithCurrentInstance(
        [=](ClientInstance& instance) { return instance.QueryContacts(after); });
}

int32_t wc_telegram_send(const char* recipient, const char* text) {
    return WithCurrentInstance([&](ClientInstance& instance) {
        return instance.SendTelegram(ApiTextToUtf8(recipient).c_str(), ApiTextToUtf8(text).c_str());
    });
}

int32_t wc_telegram_next() {
    return WithCurrentInstance(
        [](ClientInstance& instance) { return instance.RequestNextTelegram(); });
}

int32_t wc_telegram_journal_query(uint32_t start, uint32_t end) {
    return WithCurrentInstance(
        [=](ClientInstance& instance) { return instance.QueryTelegramJournal(start, end); });
}

// ---- voice ----

int32_t wc_voip_data_send(const void* part1, int32_t length1, const void* part2, int32_t length2,
                          const void* part3, int32_t length3, const void* part4, int32_t length4) {
    return WithCurrentInstance([&](ClientInstance& instance) {
        const VoipPart parts[VOIP_DATA_PARTS] = {
            {part1, length1}, {part2, length2}, {part3, length3}, {part4, length4}};
        return instance.SendVoipData(parts);
    });
}

int32_t wc_voip_control_send(int32_t code, const char* text) {
    return WithCurrentInstance([&](ClientInstance& instance) {
        return instance.SendVoipControl(code, ApiTextToUtf8(text).c_str());
    });
}

int32_t wc_voipcast_connect(const char* host, int32_t port) {
    Lock lock(g_apiLock);
    if (!ApiInitialized()) return RC_NOT_INITIALIZED;
    if (!host || !*host || (port & 0xFFFF) == 0) return wc_voipcast_address_set(0, 0);
    uint32_t address = 0;
    if (!ResolveHostIPv4(ApiTextToUtf8(host).c_str(), &address) || address == 0) {
        wc_voipcast_address_set(0, 0);
        return RC_HOST_UNRESOLVED;
    }
    return wc_voipcast_address_set(address, port);
}

int32_t wc_voipcast_address_set(uint32_t address, int32_t port) {
    Lock lock(g_apiLock);
    if (!ApiInitialized()) return RC_NOT_INITIALIZED;
    if (ClientInstance* instance = ApiCurrentInstance())
        instance->SetVoipcastAddress(address, static_cast<uint16_t>(port & 0xFFFF));
    return 0;
}

int32_t wc_voipcast_ready() {
    return QueryCurrent([](ClientInstance& instance) { return instance.VoipcastReady() ? 1 : 0; });
}

int32_t wc_send_queue_stats(int32_t connection, int32_t* buffers, int32_t* bytes) {
    Lock lock(g_apiLock);
    ClientInstance* instance = ApiCurrentInstance();
    if (!ApiInitialized() || !instance) return -1;
    if (!buffers && !bytes) return -2;
    return instance->SendQueueStats(connection, buffers, bytes);
}

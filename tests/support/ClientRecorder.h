#pragma once
// Event and callback handlers for client-instance tests: every slot gets a handler that records
// its id (and reason) in the current recorder, and may run a hook of the test.
#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "world/client/Events.h"

namespace testsupport {

struct HandlerRecord {
    std::vector<int32_t> events;
    std::vector<std::pair<int32_t, int32_t>> callbacks;  // id, reason
    std::function<void(int32_t id)> onEvent;
    std::function<void(int32_t id, int32_t reason)> onCallback;

    int EventCount(int32_t id) const {
        int n = 0;
        for (int32_t e : events)
            n += e == id;
        return n;
    }
    std::vector<int32_t> Reasons(int32_t id) const {
        std::vector<int32_t> reasons;
        for (const auto& [c, r] : callbacks)
            if (c == id) reasons.push_back(r);
        return reasons;
    }
    void Clear() {
        events.clear();
        callbacks.clear();
    }
};

// The recorder the handlers write to; tests set it (and clear it) themselves.
inline HandlerRecord* g_handlerRecord = nullptr;

template <int32_t Id>
void RecordEvent() {
    if (!g_handlerRecord) return;
    g_handlerRecord->events.push_back(Id);
    if (g_handlerRecord->onEvent) g_handlerRecord->onEvent(Id);
}

template <int32_t Id>
void RecordCallback(int32_t reason) {
    if (!g_handlerRecord) return;
    g_handlerRecord->callbacks.emplace_back(Id, reason);
    if (g_handlerRecord->onCallback) g_handlerRecord->onCallback(Id, reason);
}

template <size_t... I>
constexpr std::array<EventHandler, sizeof...(I)> MakeEventRecorders(std::index_sequence<I...>) {
    return {&RecordEvent<static_cast<int32_t>(I)>...};
}

template <size_t... I>
constexpr std::array<CallbackHandler, sizeof...(I)> MakeCallbackRecorders(
    std::index_sequence<I...>) {
    return {&RecordCallback<static_cast<int32_t>(I)>...};
}

inline constexpr auto kEventRecorders =
    MakeEventRecorders(std::make_index_sequence<WC_EVENT_COUNT>{});
inline constexpr auto kCallbackRecorders =
    MakeCallbackRecorders(std::make_index_sequence<WC_CALLBACK_COUNT>{});

}  // namespace testsupport

#pragma once
// The routing tables of the message dispatcher: per connection, the range of message types it
// routes and one row per routed type naming its handler. A row whose handler is null belongs to
// a handler not built yet: its messages are dropped like those of a type without a row.
#include <cstdint>
#include <span>

#include "world/client/ClientInstance.h"

struct MessageRoute {
    uint16_t type;
    const char* name;
    MessageHandler handler;
};

struct RoutedTypes {
    uint16_t first;
    uint16_t last;
};

// Types that a connection (1 universe, 2 world, 3 transfer, 4 voice relay) routes; messages
// outside are dropped. {0, 0} for any other connection number.
RoutedTypes RoutedTypesOf(int32_t connection);
// Every row of a connection, in type order.
std::span<const MessageRoute> RoutesOf(int32_t connection);
// The row for a type, or null when the type is outside the range or has no row.
const MessageRoute* FindRoute(int32_t connection, uint16_t type);

// The bot menu's question and answer: each unsigned 16-bit little-endian value of the data in
// decimal and one blank. Writes at most capacity - 1 bytes and a terminator; returns the
// length written.
size_t FormatBotMenuValues(const uint8_t* data, size_t length, char* text, size_t capacity);
// The room the text of the largest bot-menu data field needs, terminator included.
constexpr size_t BOTMENU_DATA_LIMIT = 4094;
constexpr size_t BOTMENU_TEXT_CAPACITY = BOTMENU_DATA_LIMIT / 2 * 6 + 1;

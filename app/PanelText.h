#pragma once
// Text the chat and telegram panels send and show: what is left of typed text once blanks and
// control characters go, what is drawn of text from others, and telegram times.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace panel_text {

// The most a telegram may hold, in bytes.
constexpr size_t kTelegramLimit = 1000;

// A chat line as it goes out: carriage returns, line feeds and tabs become blanks, then blanks
// and control characters at either end are dropped. Empty: nothing to send.
std::string ChatLineToSend(std::string_view typed);
// A telegram as it goes out: at most kTelegramLimit bytes of whole characters, control
// characters at its end dropped, then blanks and control characters at its start.
std::string TelegramToSend(std::string_view typed);

// Text from the service or another user as the panels draw it: control characters dropped,
// except tabs and, where `keepLineBreaks`, line feeds. Returns `text` itself when nothing is
// dropped, else a view of `scratch`.
std::string_view Displayable(std::string_view text, bool keepLineBreaks, std::string& scratch);

// Unix seconds as local time "%y-%m-%d %H:%M:%S"; "?" when the calendar cannot convert them.
std::string LocalTimeText(int64_t seconds);

}  // namespace panel_text

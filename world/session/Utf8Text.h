#pragma once
// Small text helpers of the session: cutting UTF-8 without splitting a character, and JSON string
// escaping.
#include <cstddef>
#include <string>
#include <string_view>

namespace WorldSession {

// Length in bytes of the well-formed UTF-8 character at the start of `text`, or 0 when the text
// is empty or does not start with one.
size_t Utf8CharLength(std::string_view text);

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 character.
std::string_view Utf8Prefix(std::string_view text, size_t limit);

// `text` as the inside of a JSON string (without the quotes), at most `limit` bytes and never cut
// inside an escape or a character: quotes, backslashes and control characters are escaped, and a
// byte that is not part of well-formed UTF-8 becomes \u00XX.
std::string JsonStringContent(std::string_view text, size_t limit);

}  // namespace WorldSession

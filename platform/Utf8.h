#pragma once
// Cutting UTF-8 text to a byte limit without splitting a character.
#include <cstddef>
#include <string_view>

namespace platform {

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a UTF-8
// character. A character is at most four bytes, so the cut steps back over at most three
// continuation bytes; a longer run is no character (hostile or not UTF-8 at all) and is cut
// plainly at the limit rather than dropped.
inline size_t Utf8CutLength(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    const auto continuation = [&](size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    size_t cut = maxBytes;
    for (int i = 0; i < 3 && cut > 0 && continuation(cut); ++i)
        --cut;
    return continuation(cut) ? maxBytes : cut;
}

}  // namespace platform

#include "world/session/Utf8Text.h"

#include <cstdio>

#include "platform/Utf8.h"

namespace WorldSession {

size_t Utf8CharLength(std::string_view text) {
    if (text.empty()) return 0;
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

std::string_view Utf8Prefix(std::string_view text, size_t limit) {
    return text.substr(0, platform::Utf8CutLength(text, limit));
}

std::string JsonStringContent(std::string_view text, size_t limit) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        std::string_view piece;
        char escape[8];
        size_t consumed = 1;
        if (c == '"') {
            piece = "\\\"";
        } else if (c == '\\') {
            piece = "\\\\";
        } else if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c == '\t') {
            piece = "\\t";
        } else if (c < 0x20) {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            piece = escape;
        } else if (size_t length = Utf8CharLength(text.substr(at)); length > 0) {
            piece = text.substr(at, length);
            consumed = length;
        } else {
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            piece = escape;
        }
        if (out.size() + piece.size() > limit) break;
        out.append(piece);
        at += consumed;
    }
    return out;
}

}  // namespace WorldSession

/*
 * Cleans text on its way out of and into the chat and telegram panels: outgoing chat lines and
 * telegrams lose blanks and control characters at their ends, incoming text loses control
 * characters before drawing, and telegram times become local time text.
 */
#include "app/PanelText.h"

#include <ctime>

#include "world/session/Utf8Text.h"

namespace panel_text {

namespace {

// Bytes compared unsigned: a signed char would take every UTF-8 byte for a control character.
bool BlankOrControl(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}
bool Control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

std::string_view TrimStart(std::string_view text) {
    while (!text.empty() && BlankOrControl(text.front()))
        text.remove_prefix(1);
    return text;
}

}  // namespace

std::string ChatLineToSend(std::string_view typed) {
    std::string line(typed);
    for (char& c : line)
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    std::string_view kept = TrimStart(line);
    while (!kept.empty() && BlankOrControl(kept.back()))
        kept.remove_suffix(1);
    return std::string(kept);
}

std::string TelegramToSend(std::string_view typed) {
    std::string_view kept = WorldSession::Utf8Prefix(typed, kTelegramLimit);
    // Only bytes below 0x20 go from the end, so trailing blanks stay; 1000 bytes ending in a line
    // feed leave 999.
    while (!kept.empty() && static_cast<unsigned char>(kept.back()) < 0x20)
        kept.remove_suffix(1);
    return std::string(TrimStart(kept));
}

std::string_view Displayable(std::string_view text, bool keepLineBreaks, std::string& scratch) {
    const auto dropped = [keepLineBreaks](char c) {
        return Control(c) && c != '\t' && !(keepLineBreaks && c == '\n');
    };
    // Text with nothing to drop returns uncopied; otherwise scratch gets the clean prefix, then
    // each kept byte.
    size_t at = 0;
    while (at < text.size() && !dropped(text[at]))
        ++at;
    if (at == text.size()) return text;
    scratch.assign(text.substr(0, at));
    for (; at < text.size(); ++at)
        if (!dropped(text[at])) scratch.push_back(text[at]);
    return scratch;
}

std::string LocalTimeText(int64_t seconds) {
    const time_t time = static_cast<time_t>(seconds);
    std::tm local{};
    char text[32];
    // The cast check catches seconds that a narrower time_t cannot hold.
    if (static_cast<int64_t>(time) != seconds || !localtime_r(&time, &local) ||
        std::strftime(text, sizeof text, "%y-%m-%d %H:%M:%S", &local) == 0)
        return "?";
    return text;
}

}  // namespace panel_text

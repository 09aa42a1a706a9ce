#include "platform/CodePage.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <map>
#include <utility>

namespace platform {
namespace {

constexpr const char* kUtf16 = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
constexpr char16_t kReplacement = 0xFFFD;

// Pages whose converter name is not "CP" and the number.
struct NamedPage {
    int codePage;
    const char* charset;
};
constexpr NamedPage kNamedPages[] = {
    {1, "CP437"},      // the OEM page
    {2, "MACINTOSH"},  // the Macintosh page
    {10000, "MACINTOSH"},  {20127, "ASCII"},       {20866, "KOI8-R"},      {21866, "KOI8-U"},
    {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"},  {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"},
    {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"}, {28605, "ISO-8859-15"}, {50220, "ISO-2022-JP"},
    {51932, "EUC-JP"},     {51949, "EUC-KR"},      {54936, "GB18030"},     {65001, "UTF-8"},
};

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The calling thread's open converters, by page and direction; iconv_t is not shareable.
class Converters {
public:
    ~Converters() {
        for (auto& entry : m_open)
            if (entry.second != Invalid()) iconv_close(entry.second);
    }
    // A converter in its initial state, or Invalid() for an unknown page.
    iconv_t Get(int codePage, bool toUtf16) {
        const auto key = std::make_pair(codePage, toUtf16);
        auto it = m_open.find(key);
        if (it == m_open.end()) {
            const std::string charset = CodePageCharset(codePage);
            iconv_t cd = Invalid();
            if (!charset.empty())
                cd = toUtf16 ? iconv_open(kUtf16, charset.c_str())
                             : iconv_open(charset.c_str(), kUtf16);
            it = m_open.emplace(key, cd).first;
        }
        if (it->second != Invalid()) iconv(it->second, nullptr, nullptr, nullptr, nullptr);
        return it->second;
    }
    static iconv_t Invalid() { return reinterpret_cast<iconv_t>(-1); }

private:
    std::map<std::pair<int, bool>, iconv_t> m_open;
};

Converters& ThreadConverters() {
    thread_local Converters converters;
    return converters;
}

// Runs a converter over the whole input. `skip` names how many input bytes a sequence the
// converter refuses takes; `substitute` appends what stands for it.
template <typename Out, typename Skip, typename Substitute>
void Convert(iconv_t cd, const char* in, size_t inLeft, Out* out, Skip skip,
             Substitute substitute) {
    using Unit = typename Out::value_type;
    char buffer[1024];
    auto flush = [&](char* end) {
        const size_t bytes = static_cast<size_t>(end - buffer);
        out->append(reinterpret_cast<const Unit*>(buffer), bytes / sizeof(Unit));
    };
    char* input = const_cast<char*>(in);
    for (;;) {
        char* output = buffer;
        size_t outLeft = sizeof buffer;
        const size_t result =
            iconv(cd, inLeft ? &input : nullptr, inLeft ? &inLeft : nullptr, &output, &outLeft);
        const int error = errno;
        flush(output);
        if (result != static_cast<size_t>(-1)) {
            if (inLeft == 0) {
                // The final shift sequence of a stateful page.
                output = buffer;
                outLeft = sizeof buffer;
                iconv(cd, nullptr, nullptr, &output, &outLeft);
                flush(output);
                return;
            }
            continue;
        }
        if (error == E2BIG) continue;
        if (error == EILSEQ || error == EINVAL) {
            // A refused or unfinished sequence: substitute it and go on after it.
            const size_t n = error == EINVAL ? inLeft : skip(input, inLeft);
            substitute(out);
            input += n;
            inLeft -= n;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (inLeft == 0) return;
            continue;
        }
        return;  // no other failure is expected; keep what was converted
    }
}

}  // namespace

std::string CodePageCharset(int codePage) {
    if (codePage == kCodePageAnsi || codePage == 3) codePage = kDefaultAnsiCodePage;
    for (const NamedPage& page : kNamedPages)
        if (page.codePage == codePage) return page.charset;
    if (codePage < 37 || codePage > 65535) return std::string();
    return "CP" + std::to_string(codePage);
}

bool CodePageSupported(int codePage) {
    return ThreadConverters().Get(codePage, true) != Converters::Invalid();
}

bool CodePageToUtf16(int codePage, const char* bytes, size_t length, std::u16string* out) {
    out->clear();
    iconv_t cd = ThreadConverters().Get(codePage, true);
    if (cd == Converters::Invalid()) return false;
    if (!bytes || length == 0) return true;
    out->reserve(length);
    Convert(
        cd, bytes, length, out, [](const char*, size_t) { return size_t{1}; },
        [](std::u16string* text) { text->push_back(kReplacement); });
    return true;
}

bool Utf16ToCodePage(int codePage, const char16_t* units, size_t length, std::string* out) {
    out->clear();
    iconv_t cd = ThreadConverters().Get(codePage, false);
    if (cd == Converters::Invalid()) return false;
    if (!units || length == 0) return true;
    out->reserve(length);
    const bool utf8 = CodePageCharset(codePage) == "UTF-8";
    Convert(
        cd, reinterpret_cast<const char*>(units), length * sizeof(char16_t), out,
        [](const char* at, size_t left) {
            // A whole surrogate pair is one character; anything else is one unit.
            char16_t pair[2] = {};
            if (left >= sizeof pair) {
                std::copy(at, at + sizeof pair, reinterpret_cast<char*>(pair));
                if (IsHighSurrogate(pair[0]) && IsLowSurrogate(pair[1])) return sizeof pair;
            }
            return sizeof(char16_t);
        },
        [utf8](std::string* text) { text->append(utf8 ? "\xEF\xBF\xBD" : "?"); });
    return true;
}

size_t Utf16Units(const char16_t* text) {
    if (!text) return 0;
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

}  // namespace platform

// Texts and attributes through the API: the code page of API texts, the calling thread's rings
// of converted results, and the attribute getters and setters.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "world/client/ApiState.h"
#include "world/client/AttributeTable.h"
#include "world/client/ClientInstance.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr size_t kRingSize = 16;
// Results: UTF-16 of at most 2047 units, bytes of at most 4094, each with its terminator.
constexpr size_t kWideCapacity = 2048;
constexpr size_t kNarrowCapacity = 4096;
// wc_string_set refuses texts of this many code-page bytes or more.
constexpr size_t kStringSetLimit = 256;
constexpr size_t kLongStringSetLimit = 1001;

std::atomic<int32_t> g_codePage{platform::kCodePageAnsi};

// One thread's results. Each kind rotates through its 16 entries, so a result stays valid
// until 16 further results of the same kind on the same thread; another thread's calls never
// touch it.
struct TextRings {
    std::array<std::array<char16_t, kWideCapacity>, kRingSize> wide{};
    std::array<std::array<char, kNarrowCapacity>, kRingSize> narrow{};
    std::array<std::vector<uint8_t>, kRingSize> data;
    size_t nextWide = 0;
    size_t nextNarrow = 0;
    size_t nextData = 0;
};

TextRings& Rings() {
    thread_local std::unique_ptr<TextRings> rings = std::make_unique<TextRings>();
    return *rings;
}

// The next buffer of a ring, zeroed.
template <typename Buffer>
auto* NextOf(std::array<Buffer, kRingSize>& ring, size_t* next) {
    Buffer& buffer = ring[*next];
    *next = (*next + 1) % kRingSize;
    buffer.fill(0);
    return buffer.data();
}

char16_t* NextWide() {
    TextRings& rings = Rings();
    return NextOf(rings.wide, &rings.nextWide);
}

char* NextNarrow() {
    TextRings& rings = Rings();
    return NextOf(rings.narrow, &rings.nextNarrow);
}

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

const char16_t* ToWide(int32_t codePage, const char* text) {
    char16_t* out = NextWide();
    if (!text) return out;
    std::u16string wide;
    platform::CodePageToUtf16(codePage, text, std::strlen(text), &wide);
    size_t units = std::min(wide.size(), kWideCapacity - 1);
    // A cut never leaves half a surrogate pair.
    if (units < wide.size() && units > 0 && IsHighSurrogate(wide[units - 1])) --units;
    std::copy_n(wide.data(), units, out);
    return out;
}

const char* FromWide(int32_t codePage, const char16_t* text) {
    char* out = NextNarrow();
    if (!text) return out;
    const size_t units = platform::Utf16Units(text);
    std::string bytes;
    platform::Utf16ToCodePage(codePage, text, units, &bytes);
    if (bytes.size() > kNarrowCapacity - 2) {
        // Too long: as many whole characters as fit.
        bytes.clear();
        std::string piece;
        for (size_t at = 0; at < units;) {
            const size_t n = IsHighSurrogate(text[at]) && at + 1 < units ? 2 : 1;
            platform::Utf16ToCodePage(codePage, text + at, n, &piece);
            if (bytes.size() + piece.size() > kNarrowCapacity - 2) break;
            bytes += piece;
            at += n;
        }
    }
    std::memcpy(out, bytes.data(), bytes.size());
    return out;
}

bool PassesUnchanged() {
    return g_codePage == platform::kCodePageUtf8;
}

}  // namespace

// ---- conversions ----

void wc_codepage_set(int32_t codePage) {
    g_codePage = codePage;
}

const char16_t* wc_utf8_to_wide(const char* text) {
    return ToWide(platform::kCodePageUtf8, text);
}

const char16_t* wc_codepage_to_wide(const char* text) {
    return ToWide(g_codePage, text);
}

const char* wc_wide_to_utf8(const char16_t* text) {
    return FromWide(platform::kCodePageUtf8, text);
}

const char* wc_wide_to_codepage(const char16_t* text) {
    return FromWide(g_codePage, text);
}

std::string ApiTextToUtf8(const char* text) {
    if (!text) return std::string();
    if (PassesUnchanged()) return text;
    return wc_wide_to_utf8(wc_codepage_to_wide(text));
}

// ---- attribute getters ----

int32_t wc_int(int32_t id) {
    Lock lock(g_apiLock);
    ClientInstance* instance = ApiCurrentInstance();
    if (!ApiInitialized() || !instance) return 0;
    return instance->m_attributes.Int(id);
}

int32_t wc_bool(int32_t id) {
    return WithCurrentInstance(
        [id](ClientInstance& instance) { return instance.m_attributes.Int(id); });
}

const char* wc_string(int32_t id) {
    Lock lock(g_apiLock);
    ClientInstance* instance = ApiCurrentInstance();
    if (!ApiInitialized() || !instance) return "";
    const char* text = instance->m_attributes.String(id);
    if (!text) text = "";
    // Always a copy: the table's own text may be freed by another thread's pass.
    if (PassesUnchanged()) {
        char* out = NextNarrow();
        std::strncpy(out, text, kNarrowCapacity - 1);
        return out;
    }
    return wc_wide_to_codepage(wc_utf8_to_wide(text));
}

const uint8_t* wc_data(int32_t id, uint32_t* length) {
    Lock lock(g_apiLock);
    ClientInstance* instance = ApiCurrentInstance();
    if (!ApiInitialized() || !instance) return nullptr;
    uint32_t size = 0;
    const uint8_t* bytes = instance->m_attributes.Data(id, &size);
    if (length) *length = bytes ? size : 0;
    if (!bytes) return nullptr;
    TextRings& rings = Rings();
    std::vector<uint8_t>& copy = rings.data[rings.nextData];
    rings.nextData = (rings.nextData + 1) % kRingSize;
    copy.assign(bytes, bytes + size);
    if (copy.empty()) copy.push_back(0);  // a valid pointer for an empty block
    return copy.data();
}

// ---- attribute setters ----

int32_t wc_int_set(int32_t id, int32_t value) {
    return WithCurrentInstance([&](ClientInstance& instance) {
        AttributeTable& table = instance.m_attributes;
        if (table.IsReadOnly(id)) return RC_READ_ONLY;
        return table.SetInt(id, value);
    });
}

int32_t wc_string_set(int32_t id, const char* text) {
    return WithCurrentInstance([&](ClientInstance& instance) {
        AttributeTable& table = instance.m_attributes;
        if (table.IsReadOnly(id)) return RC_READ_ONLY;
        const int32_t type = table.Type(id);
        if (type != ATTR_STRING && type != ATTR_LONG_STRING) return RC_WRONG_TYPE;
        // The limits count the bytes of the text as given, in the API's code page.
        const size_t length = text ? std::strlen(text) : 0;
        if (length >= (type == ATTR_STRING ? kStringSetLimit : kLongStringSetLimit))
            return RC_TOO_LONG;
        return table.SetString(id, ApiTextToUtf8(text).c_str());
    });
}

#include "world/transport/ProtocolMessage.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace {

// Longest long-data value one 16-byte-form message can carry.
constexpr size_t kMaxLongDataLength =
    MAX_MESSAGE_LENGTH - LONG_HEADER_SIZE - LONG_FIELD_HEADER_SIZE;

uint16_t ClampFieldVersion(uint16_t version) {
    if (version == 0) return 1;
    return std::min<uint16_t>(version, LONG_FORM_VERSION);
}

bool IsKnownType(uint16_t type) {
    return type >= FIELD_TYPE_BYTE && type <= FIELD_TYPE_LONG_DATA;
}

bool IsValidType(uint16_t type) {
    return type < MESSAGE_TYPE_LIMIT || type == MSG_COMPRESSED;
}

// Header words are converted in a local copy, never in the caller's buffer.
void ReadWords(const uint8_t* bytes, uint16_t* words, size_t count) {
    memcpy(words, bytes, count * 2);
    NtohsArray(words, count * 2);
}

void WriteWords(uint8_t* bytes, uint16_t* words, size_t count) {
    HtonsArray(words, count * 2);
    memcpy(bytes, words, count * 2);
}

uint32_t Join32(uint16_t low, uint16_t high) {
    return low | (static_cast<uint32_t>(high) << 16);
}

struct HeaderFields {
    uint32_t total;
    uint16_t headerWord;
    uint16_t type;
    uint16_t version;
    uint16_t fieldCount;
};

void WriteHeader(uint8_t* out, bool longForm, const HeaderFields& h) {
    if (longForm) {
        uint16_t w[8] = {static_cast<uint16_t>(LONG_HEADER_SIZE),
                         h.version,
                         h.type,
                         h.headerWord,
                         h.fieldCount,
                         0,
                         static_cast<uint16_t>(h.total & 0xFFFF),
                         static_cast<uint16_t>(h.total >> 16)};
        WriteWords(out, w, 8);
    } else {
        uint16_t w[5] = {static_cast<uint16_t>(h.total), h.headerWord, h.type, h.version,
                         h.fieldCount};
        WriteWords(out, w, 5);
    }
}

struct HeaderRead {
    HeaderCheck verdict = HEADER_INCOMPLETE;
    bool longForm = false;
    HeaderFields fields{};
};

// The 16-byte form's own tests on its first five words (length, version, type, -, count).
bool FitsLongForm(const uint16_t* w) {
    return w[0] == LONG_HEADER_SIZE && w[4] <= MAX_MESSAGE_FIELDS && IsValidType(w[2]) &&
           ((w[1] >= 1 && w[1] <= LONG_FORM_VERSION) || w[2] == MSG_RELAY);
}

HeaderRead ReadHeader(const uint8_t* bytes, size_t available) {
    HeaderRead r;
    if (available < SHORT_HEADER_SIZE) return r;
    uint16_t w[8];
    if (available >= LONG_HEADER_SIZE) {
        ReadWords(bytes, w, 8);
        uint32_t total = Join32(w[6], w[7]);
        if (FitsLongForm(w) && total <= MAX_MESSAGE_LENGTH) {
            r.longForm = true;
            r.fields = {total, w[3], w[2], w[1], w[4]};
            r.verdict = available < total        ? HEADER_INCOMPLETE
                        : w[2] == MSG_COMPRESSED ? HEADER_COMPRESSED
                                                 : HEADER_MESSAGE;
            return r;
        }
    } else {
        ReadWords(bytes, w, 5);
        // The start of a 16-byte header whose total has not arrived yet. Read by the 10-byte
        // rules its header word would stand for the version, and a block's header word is 0.
        if (FitsLongForm(w)) return r;
    }
    r.fields = {w[0], w[1], w[2], w[3], w[4]};
    if (w[4] > MAX_MESSAGE_FIELDS || !IsValidType(w[2]) ||
        ((w[3] < 1 || w[3] >= LONG_FORM_VERSION) && w[2] != MSG_RELAY)) {
        r.verdict = HEADER_BAD;
    } else {
        r.verdict = available < w[0]         ? HEADER_INCOMPLETE
                    : w[2] == MSG_COMPRESSED ? HEADER_COMPRESSED
                                             : HEADER_MESSAGE;
    }
    return r;
}

}  // namespace

void HtonsArray(void* words, size_t sizeBytes) {
    auto* p = static_cast<uint8_t*>(words);
    for (size_t i = 0; i + 1 < sizeBytes; i += 2) {
        uint16_t v;
        memcpy(&v, p + i, 2);
        p[i] = static_cast<uint8_t>(v >> 8);
        p[i + 1] = static_cast<uint8_t>(v);
    }
}

void NtohsArray(void* words, size_t sizeBytes) {
    auto* p = static_cast<uint8_t*>(words);
    for (size_t i = 0; i + 1 < sizeBytes; i += 2) {
        uint16_t v = static_cast<uint16_t>((p[i] << 8) | p[i + 1]);
        memcpy(p + i, &v, 2);
    }
}

HeaderCheck CheckMessageHeader(ProtocolMessage* message, const uint8_t* bytes, size_t available,
                               uint32_t* totalLength) {
    HeaderRead r = ReadHeader(bytes, available);
    if (totalLength) *totalLength = r.fields.total;
    if (message && (r.verdict == HEADER_MESSAGE || r.verdict == HEADER_COMPRESSED))
        message->m_version = r.fields.version;
    return r.verdict;
}

// ---- MessageField ----

MessageField::MessageField(uint16_t id, uint16_t version)
    : m_id(id), m_version(ClampFieldVersion(version)) {
    memset(&m_value, 0, sizeof m_value);
}

MessageField::~MessageField() {
    Clear();
}

MessageField::MessageField(MessageField&& other) noexcept
    : m_value(other.m_value),
      m_id(other.m_id),
      m_length(other.m_length),
      m_type(other.m_type),
      m_version(other.m_version) {
    // The other field gives up its heap value, if any.
    other.m_type = FIELD_TYPE_EMPTY;
    other.m_length = 0;
    memset(&other.m_value, 0, sizeof other.m_value);
}

MessageField& MessageField::operator=(MessageField&& other) noexcept {
    if (this != &other) {
        Clear();
        m_value = other.m_value;
        m_id = other.m_id;
        m_length = other.m_length;
        m_type = other.m_type;
        m_version = other.m_version;
        other.m_type = FIELD_TYPE_EMPTY;
        other.m_length = 0;
        memset(&other.m_value, 0, sizeof other.m_value);
    }
    return *this;
}

bool MessageField::IsHeap() const {
    return m_type == FIELD_TYPE_STRING || m_type == FIELD_TYPE_DATA ||
           (m_type == FIELD_TYPE_LONG_DATA && IsLongForm());
}

void MessageField::Clear() {
    if (IsHeap()) delete[] m_value.heap;
    memset(&m_value, 0, sizeof m_value);
    m_type = FIELD_TYPE_EMPTY;
    m_length = 0;
}

bool MessageField::SetInline(uint16_t type, uint64_t littleEndian, uint32_t length) {
    Clear();
    for (uint32_t i = 0; i < length; ++i)
        m_value.bytes[i] = static_cast<uint8_t>(littleEndian >> (8 * i));
    m_type = type;
    m_length = length;
    return true;
}

bool MessageField::SetHeap(uint16_t type, const void* data, size_t length) {
    Clear();
    if (length > 0) {
        m_value.heap = new uint8_t[length];
        memcpy(m_value.heap, data, length);
    }
    m_type = type;
    m_length = static_cast<uint32_t>(length);
    return true;
}

bool MessageField::SetString(const char* text) {
    if (!text) text = "";
    size_t length = strnlen(text, MAX_STRING_FIELD_LENGTH) + 1;
    if (length > MAX_STRING_FIELD_LENGTH) {
        Clear();
        return false;
    }
    return SetHeap(FIELD_TYPE_STRING, text, length);
}

bool MessageField::SetData(const void* data, size_t length) {
    if (!data || length < 1 || length > MAX_DATA_FIELD_LENGTH) {
        Clear();
        return false;
    }
    return SetHeap(FIELD_TYPE_DATA, data, length);
}

bool MessageField::SetLongData(const void* data, size_t length) {
    size_t limit = IsLongForm() ? kMaxLongDataLength : MAX_INLINE_FIELD_LENGTH;
    if (!data || length < 1 || length > limit) {
        Clear();
        return false;
    }
    Clear();
    if (IsLongForm()) return SetHeap(FIELD_TYPE_LONG_DATA, data, length);
    memcpy(m_value.bytes, data, length);
    m_type = FIELD_TYPE_LONG_DATA;
    m_length = static_cast<uint32_t>(length);
    return true;
}

const uint8_t* MessageField::Value() const {
    if (m_length == 0) return nullptr;
    return IsHeap() ? m_value.heap : m_value.bytes;
}

uint64_t MessageField::InlineValue() const {
    if (IsHeap() || !IsKnownType(m_type)) return 0;
    uint64_t v = 0;
    for (uint32_t i = 0; i < std::min(m_length, MAX_INLINE_FIELD_LENGTH); ++i)
        v |= static_cast<uint64_t>(m_value.bytes[i]) << (8 * i);
    return v;
}

size_t MessageField::WireSize() const {
    return m_length + (IsLongForm() ? LONG_FIELD_HEADER_SIZE : SHORT_FIELD_HEADER_SIZE);
}

bool MessageField::Serialize(uint8_t* buffer, size_t capacity, size_t* written) const {
    if (!IsHeap() && m_length > MAX_INLINE_FIELD_LENGTH) return false;
    if (capacity < WireSize()) return false;
    size_t headerSize;
    if (IsLongForm()) {
        uint16_t w[6] = {static_cast<uint16_t>(LONG_FIELD_HEADER_SIZE),
                         m_type,
                         m_id,
                         0,
                         static_cast<uint16_t>(m_length & 0xFFFF),
                         static_cast<uint16_t>(m_length >> 16)};
        WriteWords(buffer, w, 6);
        headerSize = LONG_FIELD_HEADER_SIZE;
    } else {
        if (m_length > MAX_SHORT_FIELD_LENGTH) return false;  // not expressible in 12 bits
        uint16_t type = m_type <= 15 ? m_type : uint16_t{FIELD_TYPE_EMPTY};
        uint16_t w[2] = {m_id, static_cast<uint16_t>((type << 12) | m_length)};
        WriteWords(buffer, w, 2);
        headerSize = SHORT_FIELD_HEADER_SIZE;
    }
    if (m_length) memcpy(buffer + headerSize, Value(), m_length);
    *written = headerSize + m_length;
    return true;
}

bool MessageField::Parse(const uint8_t* bytes, size_t available, size_t* used) {
    Clear();
    if (available < SHORT_FIELD_HEADER_SIZE) return false;
    size_t headerSize;
    uint16_t type;
    uint32_t length;
    bool heap;
    if (IsLongForm() && available >= LONG_FIELD_HEADER_SIZE) {
        uint16_t w[6];
        ReadWords(bytes, w, 6);
        if (w[0] != LONG_FIELD_HEADER_SIZE) return false;
        headerSize = LONG_FIELD_HEADER_SIZE;
        type = w[1];
        m_id = w[2];
        length = Join32(w[4], w[5]);
        heap = type == FIELD_TYPE_STRING || type == FIELD_TYPE_DATA || type == FIELD_TYPE_LONG_DATA;
    } else {
        uint16_t w[2];
        ReadWords(bytes, w, 2);
        headerSize = SHORT_FIELD_HEADER_SIZE;
        m_id = w[0];
        type = w[1] >> 12;
        length = w[1] & MAX_SHORT_FIELD_LENGTH;
        // A long-form field read by these rules (fewer than 12 bytes were left) still stores
        // long data on the heap, where its form says it lives.
        heap = type == FIELD_TYPE_STRING || type == FIELD_TYPE_DATA ||
               (type == FIELD_TYPE_LONG_DATA && IsLongForm());
    }
    if (length > available - headerSize) return false;
    if (!IsKnownType(type)) {
        // Unknown types carry nothing; their declared length is not skipped.
        m_type = type;
        *used = headerSize;
        return true;
    }
    if (heap) {
        SetHeap(type, bytes + headerSize, length);
    } else {
        if (length > MAX_INLINE_FIELD_LENGTH) return false;
        memcpy(m_value.bytes, bytes + headerSize, length);
        m_type = type;
        m_length = length;
    }
    *used = headerSize + length;
    return true;
}

// ---- ProtocolMessage ----

ProtocolMessage::~ProtocolMessage() {
    m_fields.clear();
}

void ProtocolMessage::Clear() {
    m_fields.clear();
    m_totalLength = 0;
    m_headerWord = 0;
    m_type = 0;
}

void ProtocolMessage::SetHeader(uint16_t type, uint16_t headerWord, uint16_t version) {
    m_type = type;
    m_headerWord = headerWord ? headerWord : DEFAULT_HEADER_WORD;
    m_version = (version >= 1 && version <= LONG_FORM_VERSION) ? version : LONG_FORM_VERSION;
}

const MessageField* ProtocolMessage::FindField(uint16_t id, uint16_t type) const {
    for (const auto& f : m_fields)
        if (f.Id() == id && f.Type() == type) return &f;
    return nullptr;
}

bool ProtocolMessage::GetByte(uint16_t id, uint8_t* out) const {
    const MessageField* f = FindField(id, FIELD_TYPE_BYTE);
    if (!f) return false;
    *out = static_cast<uint8_t>(f->InlineValue());
    return true;
}

bool ProtocolMessage::GetInt(uint16_t id, int32_t* out) const {
    const MessageField* f = FindField(id, FIELD_TYPE_INT);
    if (!f) return false;
    *out = static_cast<int32_t>(static_cast<uint32_t>(f->InlineValue()));
    return true;
}

bool ProtocolMessage::GetFloat(uint16_t id, float* out) const {
    const MessageField* f = FindField(id, FIELD_TYPE_FLOAT);
    if (!f) return false;
    uint32_t bits = static_cast<uint32_t>(f->InlineValue());
    memcpy(out, &bits, 4);
    return true;
}

bool ProtocolMessage::GetString(uint16_t id, char* buffer, size_t size) const {
    const MessageField* f = FindField(id, FIELD_TYPE_STRING);
    if (!f) return false;
    if (!buffer || size == 0) return true;
    size_t n = 0;
    if (const uint8_t* v = f->Value())
        n = strnlen(reinterpret_cast<const char*>(v), std::min<size_t>(f->Length(), size - 1));
    if (n) memcpy(buffer, f->Value(), n);
    buffer[n] = '\0';
    return true;
}

bool ProtocolMessage::GetString(uint16_t id, std::string* out, size_t size) const {
    const MessageField* f = FindField(id, FIELD_TYPE_STRING);
    if (!f) return false;
    out->clear();
    if (const uint8_t* v = f->Value(); v && size > 0) {
        size_t cap = std::min<size_t>(f->Length(), size - 1);
        out->assign(reinterpret_cast<const char*>(v),
                    strnlen(reinterpret_cast<const char*>(v), cap));
    }
    return true;
}

bool ProtocolMessage::GetData(uint16_t id, void* buffer, size_t* outLength, size_t size) const {
    const MessageField* f = FindField(id, FIELD_TYPE_DATA);
    if (!f) {
        if (outLength) *outLength = 0;
        return false;
    }
    size_t n = f->Value() ? std::min<size_t>(f->Length(), size) : 0;
    if (buffer && n) memcpy(buffer, f->Value(), n);
    if (outLength) *outLength = n;
    return true;
}

size_t ProtocolMessage::SerializedSize() const {
    size_t size = HeaderSize();
    for (const auto& f : m_fields)
        size += f.WireSize();
    return size;
}

bool ProtocolMessage::Serialize(uint8_t* buffer, size_t capacity, size_t* written) const {
    if (m_version == 0) return false;
    size_t total = SerializedSize();
    if (capacity < total || m_fields.size() > 0xFFFF) return false;
    if (!IsLongForm() && total > MAX_SHORT_MESSAGE_LENGTH) return false;
    if (total > UINT32_MAX) return false;
    WriteHeader(buffer, IsLongForm(),
                {static_cast<uint32_t>(total), m_headerWord, m_type, m_version,
                 static_cast<uint16_t>(m_fields.size())});
    size_t pos = HeaderSize();
    for (const auto& f : m_fields) {
        size_t n;
        if (!f.Serialize(buffer + pos, capacity - pos, &n)) return false;
        pos += n;
    }
    *written = pos;
    return true;
}

ParseResult ProtocolMessage::Unserialize(const uint8_t* bytes, size_t available, size_t* used) {
    Clear();
    *used = 0;
    HeaderRead h = ReadHeader(bytes, available);
    if (h.verdict == HEADER_INCOMPLETE) return PARSE_INCOMPLETE;
    if (h.verdict == HEADER_BAD) return PARSE_BAD;
    const HeaderFields& hf = h.fields;
    size_t pos = h.longForm ? LONG_HEADER_SIZE : SHORT_HEADER_SIZE;
    // Fields are read within the message alone: what follows it in the buffer (which depends
    // on how the stream arrived) must not change how its last field is read.
    const size_t end = std::min<size_t>(available, hf.total);
    m_fields.reserve(hf.fieldCount);
    for (uint16_t i = 0; i < hf.fieldCount; ++i) {
        if (pos > end) return PARSE_BAD;
        size_t n;
        MessageField& f = m_fields.emplace_back(0, hf.version);
        if (!f.Parse(bytes + pos, end - pos, &n)) {
            m_fields.pop_back();
            return PARSE_BAD;
        }
        pos += n;
        // Fields running past the declared total can only end in a bad message; stop early.
        if (pos > hf.total) return PARSE_BAD;
    }
    if (pos != hf.total) return PARSE_BAD;
    m_totalLength = hf.total;
    m_headerWord = hf.headerWord;
    m_type = hf.type;
    m_version = hf.version;
    *used = hf.total;
    return PARSE_OK;
}

bool ProtocolMessage::Compress(uint8_t* destination, size_t* capacity, const uint8_t* source,
                               size_t length) const {
    if (m_version == 0) return false;
    size_t headerSize = HeaderSize();
    if (*capacity <= headerSize) return false;
    uLongf destLength = *capacity - headerSize;
    if (compress2(destination + headerSize, &destLength, source, length, 9) != Z_OK) return false;
    size_t total = headerSize + destLength;
    if (!IsLongForm() && total > MAX_SHORT_MESSAGE_LENGTH) return false;
    if (total > UINT32_MAX) return false;
    WriteHeader(destination, IsLongForm(),
                {static_cast<uint32_t>(total), 0, MSG_COMPRESSED, m_version, 0});
    *capacity = total;
    return true;
}

bool ProtocolMessage::BlockPayload(const uint8_t* block, size_t blockLength,
                                   const uint8_t** payload, size_t* payloadLength) const {
    if (m_version == 0 || blockLength < HeaderSize()) return false;
    *payload = block + HeaderSize();
    *payloadLength = blockLength - HeaderSize();
    return true;
}

bool ProtocolMessage::Decompress(uint8_t* destination, size_t* capacity, const uint8_t* block,
                                 size_t blockLength) const {
    const uint8_t* payload;
    size_t payloadLength;
    if (!BlockPayload(block, blockLength, &payload, &payloadLength)) return false;
    uLongf destLength = *capacity;
    if (uncompress(destination, &destLength, payload, payloadLength) != Z_OK) return false;
    *capacity = destLength;
    return true;
}

bool ProtocolMessage::DecompressGrowing(std::vector<uint8_t>* out, const uint8_t* block,
                                        size_t blockLength, size_t limit) const {
    out->clear();
    const uint8_t* payload;
    size_t payloadLength;
    if (!BlockPayload(block, blockLength, &payload, &payloadLength)) return false;
    if (payloadLength > UINT_MAX || limit == 0) return false;

    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(payload);
    zs.avail_in = static_cast<uInt>(payloadLength);
    // Most blocks fit at once; hostile ones grow the buffer only as far as the limit.
    size_t size = std::min(limit, std::max<size_t>(8192, payloadLength * 4));
    bool ok = false;
    for (;;) {
        if (out->size() < size) {
            out->reserve(size);  // exactly: the limit bounds the allocation too
            out->resize(size);
        }
        zs.next_out = out->data() + zs.total_out;
        zs.avail_out = static_cast<uInt>(std::min<size_t>(size - zs.total_out, UINT_MAX));
        uInt inBefore = zs.avail_in, outBefore = zs.avail_out;
        int rc = inflate(&zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            ok = true;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;  // corrupt data, dictionary, memory
        if (zs.avail_out != 0) {
            // Output room left yet no end: the stream is cut short (or stuck).
            if (zs.avail_in == 0 || (zs.avail_in == inBefore && zs.avail_out == outBefore)) break;
            continue;
        }
        if (size >= limit) {
            // Full at the limit: fine only if the stream ends without another byte.
            uint8_t probe;
            zs.next_out = &probe;
            zs.avail_out = 1;
            ok = inflate(&zs, Z_NO_FLUSH) == Z_STREAM_END && zs.total_out == limit;
            break;
        }
        size = std::min(limit, size * 2);
    }
    size_t produced = zs.total_out;
    inflateEnd(&zs);
    out->resize(ok ? produced : 0);
    return ok;
}

#pragma once
// The world protocol's message: a type, a version and an ordered list of typed, numbered fields,
// with its two wire forms and the zlib block that carries compressed messages.
//
// Versions 1 to 3 use the 10-byte header and 4-byte field headers; version 4 uses the 16-byte
// header and 12-byte field headers. Header words are big-endian; values are little-endian.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Message types.
constexpr uint16_t MESSAGE_TYPE_LIMIT = 276;  // valid types are below this, plus MSG_COMPRESSED
constexpr uint16_t MSG_RELAY = 101;           // relay's message: any version accepted
constexpr uint16_t MSG_COMPRESSED = 0xFFFF;   // a zlib block holding serialized messages

// Limits.
constexpr uint32_t MAX_MESSAGE_FIELDS = 1024;          // fields a received message may declare
constexpr uint32_t MAX_MESSAGE_LENGTH = 393210;        // a message or block in the 16-byte form
constexpr uint32_t MAX_SHORT_MESSAGE_LENGTH = 0xFFFF;  // the 10-byte form's 16-bit total
constexpr uint32_t MAX_SHORT_FIELD_LENGTH = 0x0FFF;    // the short field form's 12-bit length
constexpr uint32_t MAX_STRING_FIELD_LENGTH = 4094;     // with its terminating NUL
constexpr uint32_t MAX_DATA_FIELD_LENGTH = 65000;
constexpr uint32_t MAX_INLINE_FIELD_LENGTH = 8;
// Ceiling for the messages inflated out of one compressed block; a block that inflates to more
// is refused, so a small hostile block cannot claim unbounded memory.
constexpr size_t MAX_INFLATED_LENGTH = 8u << 20;

// Wire sizes.
constexpr size_t SHORT_HEADER_SIZE = 10;
constexpr size_t LONG_HEADER_SIZE = 16;
constexpr size_t SHORT_FIELD_HEADER_SIZE = 4;
constexpr size_t LONG_FIELD_HEADER_SIZE = 12;
constexpr uint16_t LONG_FORM_VERSION = 4;
constexpr uint16_t DEFAULT_HEADER_WORD = 2;

// Field type codes. Any other code is an empty field (no value, length 0).
enum FieldType : uint16_t {
    FIELD_TYPE_EMPTY = 0,
    FIELD_TYPE_BYTE = 1,
    FIELD_TYPE_INT = 2,
    FIELD_TYPE_FLOAT = 3,
    FIELD_TYPE_STRING = 4,
    FIELD_TYPE_DATA = 5,
    FIELD_TYPE_INT64 = 6,
    FIELD_TYPE_DOUBLE = 7,
    FIELD_TYPE_LONG_DATA = 8,
};

// Verdicts of CheckMessageHeader.
enum HeaderCheck : int {
    HEADER_BAD = 1,
    HEADER_INCOMPLETE = 2,
    HEADER_MESSAGE = 3,
    HEADER_COMPRESSED = 4,
};

// Results of ProtocolMessage::Unserialize.
enum ParseResult : int {
    PARSE_OK = 0,
    PARSE_BAD = 1,
    PARSE_INCOMPLETE = 2,
};

// Convert an array of 16-bit words, `sizeBytes` long, to and from network order in place.
void HtonsArray(void* words, size_t sizeBytes);
void NtohsArray(void* words, size_t sizeBytes);

class ProtocolMessage;

// Judges buffered bytes: HEADER_BAD, HEADER_INCOMPLETE, HEADER_MESSAGE or HEADER_COMPRESSED, and
// the total length of the message or block (0 while fewer than 10 bytes are there). On
// HEADER_MESSAGE and HEADER_COMPRESSED the message (when given) takes the header's version.
HeaderCheck CheckMessageHeader(ProtocolMessage* message, const uint8_t* bytes, size_t available,
                               uint32_t* totalLength);

// One typed, numbered field. Values of up to 8 bytes live inside the field; strings, data and
// long-form long data are owned heap copies.
class MessageField {
public:
    // The version (0 becomes 1, above 4 becomes 4) selects the field's wire form.
    explicit MessageField(uint16_t id = 0, uint16_t version = LONG_FORM_VERSION);
    ~MessageField();
    MessageField(MessageField&& other) noexcept;
    MessageField& operator=(MessageField&& other) noexcept;
    MessageField(const MessageField&) = delete;
    MessageField& operator=(const MessageField&) = delete;

    // Setters replace the value. One that refuses its value leaves the field empty and returns
    // false: a string over 4093 characters (null is the empty string), data outside 1 to 65000
    // bytes, long data outside 1 to 8 bytes (short form) or beyond one message (long form).
    bool SetByte(uint8_t value) { return SetInline(FIELD_TYPE_BYTE, value, 1); }
    bool SetInt(int32_t value) {
        return SetInline(FIELD_TYPE_INT, static_cast<uint32_t>(value), 4);
    }
    bool SetFloat(float value) {
        return SetInline(FIELD_TYPE_FLOAT, std::bit_cast<uint32_t>(value), 4);
    }
    bool SetString(const char* text);
    bool SetData(const void* data, size_t length);
    bool SetInt64(int64_t value) {
        return SetInline(FIELD_TYPE_INT64, static_cast<uint64_t>(value), 8);
    }
    bool SetDouble(double value) {
        return SetInline(FIELD_TYPE_DOUBLE, std::bit_cast<uint64_t>(value), 8);
    }
    bool SetLongData(const void* data, size_t length);
    // Frees the value and makes the field empty; id and version stay.
    void Clear();

    // Header plus value length in this field's form.
    size_t WireSize() const;
    // Writes field header and value; false when it cannot be expressed or does not fit.
    bool Serialize(uint8_t* buffer, size_t capacity, size_t* written) const;
    // Reads one field in this field's form from `available` bytes; true and the bytes used.
    bool Parse(const uint8_t* bytes, size_t available, size_t* used);

    uint16_t Id() const { return m_id; }
    uint16_t Type() const { return m_type; }
    uint16_t Version() const { return m_version; }
    uint32_t Length() const { return m_length; }
    bool IsLongForm() const { return m_version >= LONG_FORM_VERSION; }
    // The value's bytes as on the wire; nullptr when there are none.
    const uint8_t* Value() const;
    // An inline value's bytes read as a little-endian number (0 for heap values).
    uint64_t InlineValue() const;

private:
    bool IsHeap() const;
    bool SetInline(uint16_t type, uint64_t littleEndian, uint32_t length);
    bool SetHeap(uint16_t type, const void* data, size_t length);

    union {
        uint8_t bytes[8];
        uint8_t* heap;
    } m_value;
    uint16_t m_id;
    uint32_t m_length = 0;
    uint16_t m_type = FIELD_TYPE_EMPTY;
    uint16_t m_version;
};

// A message: built with SetHeader and the Add calls, or read with Unserialize; read back with the
// Get calls, which take the first field whose id AND type both match.
class ProtocolMessage {
public:
    ProtocolMessage() = default;
    virtual ~ProtocolMessage();
    ProtocolMessage(const ProtocolMessage&) = delete;
    ProtocolMessage& operator=(const ProtocolMessage&) = delete;

    // Deletes the fields and zeroes total length, header word and type; the version stays so a
    // cleared message can take a new header.
    virtual void Clear();
    // Writes the whole message; false when the version is unset, the capacity is short, or the
    // message cannot be expressed in its form (a short field over 4095 bytes, a 10-byte-form
    // message over 65535 bytes, more than 65535 fields).
    virtual bool Serialize(uint8_t* buffer, size_t capacity, size_t* written) const;
    // headerWord 0 gives 2; a version outside 1 to 4 gives 4. Call before adding fields.
    virtual void SetHeader(uint16_t type, uint16_t headerWord, uint16_t version);

    // Each appends a field made in the message's version and returns true; a refused value is
    // appended as an empty field.
    bool AddByte(uint16_t id, uint8_t value) { return Add(id, &MessageField::SetByte, value); }
    bool AddInt(uint16_t id, int32_t value) { return Add(id, &MessageField::SetInt, value); }
    bool AddFloat(uint16_t id, float value) { return Add(id, &MessageField::SetFloat, value); }
    bool AddString(uint16_t id, const char* text) {
        return Add(id, &MessageField::SetString, text);
    }
    bool AddString(uint16_t id, const std::string& text) { return AddString(id, text.c_str()); }
    bool AddData(uint16_t id, const void* data, size_t length) {
        return Add(id, &MessageField::SetData, data, length);
    }
    bool AddInt64(uint16_t id, int64_t value) { return Add(id, &MessageField::SetInt64, value); }
    bool AddDouble(uint16_t id, double value) { return Add(id, &MessageField::SetDouble, value); }
    bool AddLongData(uint16_t id, const void* data, size_t length) {
        return Add(id, &MessageField::SetLongData, data, length);
    }

    bool GetByte(uint16_t id, uint8_t* out) const;
    bool GetInt(uint16_t id, int32_t* out) const;
    bool GetFloat(uint16_t id, float* out) const;
    // Copies at most size - 1 bytes (up to the NUL) and terminates the buffer.
    bool GetString(uint16_t id, char* buffer, size_t size) const;
    // The same into a std::string, cut to size - 1 bytes.
    bool GetString(uint16_t id, std::string* out, size_t size) const;
    // Copies min(length, size) bytes when a buffer is given and reports that count.
    bool GetData(uint16_t id, void* buffer, size_t* outLength, size_t size) const;
    // First field with this id and type code, or nullptr.
    const MessageField* FindField(uint16_t id, uint16_t type) const;

    // Header size of this message's form plus every field's wire size.
    size_t SerializedSize() const;
    // Clears, then reads one message: PARSE_OK (and the total as *used), PARSE_BAD or
    // PARSE_INCOMPLETE. A failure leaves the fields parsed before it.
    ParseResult Unserialize(const uint8_t* bytes, size_t available, size_t* used);

    // Compresses serialized messages (zlib level 9) into a block with a header of this message's
    // form. *capacity goes in as the destination size and comes out as the block's length.
    bool Compress(uint8_t* destination, size_t* capacity, const uint8_t* source,
                  size_t length) const;
    // Inflates the block whose header CheckMessageHeader read into this message.
    // *capacity goes in as the destination size and comes out as the inflated length.
    bool Decompress(uint8_t* destination, size_t* capacity, const uint8_t* block,
                    size_t blockLength) const;
    // The same into a buffer grown as needed up to `limit` bytes; beyond that it fails.
    // The vector keeps its capacity for the next block.
    bool DecompressGrowing(std::vector<uint8_t>* out, const uint8_t* block, size_t blockLength,
                           size_t limit = MAX_INFLATED_LENGTH) const;

    uint16_t Type() const { return m_type; }
    uint16_t Version() const { return m_version; }
    uint16_t HeaderWord() const { return m_headerWord; }
    uint32_t TotalLength() const { return m_totalLength; }
    bool IsLongForm() const { return m_version >= LONG_FORM_VERSION; }
    size_t HeaderSize() const { return IsLongForm() ? LONG_HEADER_SIZE : SHORT_HEADER_SIZE; }
    const std::vector<MessageField>& Fields() const { return m_fields; }

private:
    friend HeaderCheck CheckMessageHeader(ProtocolMessage*, const uint8_t*, size_t, uint32_t*);
    // Appends a field in the message's version and sets it; a refused value stays empty.
    template <typename... Args>
    bool Add(uint16_t id, bool (MessageField::*set)(Args...), Args... args) {
        (m_fields.emplace_back(id, m_version).*set)(args...);
        return true;
    }
    bool BlockPayload(const uint8_t* block, size_t blockLength, const uint8_t** payload,
                      size_t* payloadLength) const;

    std::vector<MessageField> m_fields;
    uint32_t m_totalLength = 0;
    uint16_t m_headerWord = 0;
    uint16_t m_type = 0;
    uint16_t m_version = 0;
};

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "world/transport/ProtocolMessage.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testsupport::FromHex;
using testsupport::ToHex;

std::string Hex(const Bytes& b) {
    return ToHex(b.data(), b.size());
}

Bytes Serialized(const ProtocolMessage& m) {
    Bytes out(m.SerializedSize());
    size_t written = 0;
    EXPECT_TRUE(m.Serialize(out.data(), out.size(), &written));
    EXPECT_EQ(written, out.size());
    return out;
}

// Header words in the two forms, built by hand.
Bytes ShortHeader(uint16_t total, uint16_t word, uint16_t type, uint16_t version, uint16_t count) {
    uint16_t w[5] = {total, word, type, version, count};
    Bytes b(10);
    for (int i = 0; i < 5; ++i) {
        b[2 * i] = w[i] >> 8;
        b[2 * i + 1] = w[i] & 0xFF;
    }
    return b;
}

Bytes LongHeader(uint16_t version, uint16_t type, uint16_t word, uint16_t count, uint32_t total) {
    uint16_t w[8] = {
        16, version, type, word, count, 0, uint16_t(total & 0xFFFF), uint16_t(total >> 16)};
    Bytes b(16);
    for (int i = 0; i < 8; ++i) {
        b[2 * i] = w[i] >> 8;
        b[2 * i + 1] = w[i] & 0xFF;
    }
    return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// ---- Wire bytes ----

TEST(ProtocolMessageWire, EmptyMessagesAreBareHeaders) {
    ProtocolMessage m;
    m.SetHeader(36, 0, 0);
    EXPECT_EQ(Hex(Serialized(m)), "00100004002400020000000000100000");
    for (uint16_t v : {1, 2, 3}) {
        m.SetHeader(36, 0, v);
        EXPECT_EQ(Hex(Serialized(m)), "000a00020024000" + std::to_string(v) + "0000") << v;
    }
}

TEST(ProtocolMessageWire, IntegerFieldInBothForms) {
    ProtocolMessage m;
    m.SetHeader(1, 0, 3);
    m.AddInt(67, 8);
    EXPECT_EQ(Hex(Serialized(m)), "001200020001000300010043200408000000");
    m.Clear();
    m.SetHeader(1, 0, 4);
    m.AddInt(67, 8);
    EXPECT_EQ(Hex(Serialized(m)),
              "00100004000100020001000000200000000c00020043000000040000"
              "08000000");
}

TEST(ProtocolMessageWire, ThirtyTwoBitLengthsGoLowHalfFirst) {
    uint16_t words[2] = {0x1170, 0x0001};
    HtonsArray(words, sizeof words);
    EXPECT_EQ(ToHex(words, 4), "11700001");
    NtohsArray(words, sizeof words);
    EXPECT_EQ(words[0], 0x1170);
    EXPECT_EQ(words[1], 0x0001);

    struct Case {
        uint32_t total;
        const char* wire;
    } cases[] = {{70000, "11700001"}, {65536, "00000001"}};
    for (const auto& c : cases) {
        ProtocolMessage m;
        m.SetHeader(200, 0, 0);
        Bytes payload = Pattern(c.total - 16 - 12);
        m.AddLongData(9, payload.data(), payload.size());
        Bytes wire = Serialized(m);
        ASSERT_EQ(wire.size(), c.total);
        EXPECT_EQ(ToHex(wire.data() + 12, 4), c.wire);
        uint16_t lengthWords[2] = {uint16_t(payload.size() & 0xFFFF),
                                   uint16_t(payload.size() >> 16)};
        HtonsArray(lengthWords, 4);
        EXPECT_EQ(ToHex(wire.data() + 16 + 8, 4), ToHex(lengthWords, 4)) << "the field's length";

        ProtocolMessage r;
        size_t used = 0;
        ASSERT_EQ(r.Unserialize(wire.data(), wire.size(), &used), PARSE_OK);
        EXPECT_EQ(used, c.total);
        EXPECT_EQ(r.TotalLength(), c.total);
        const MessageField* f = r.FindField(9, FIELD_TYPE_LONG_DATA);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->Length(), payload.size());
        EXPECT_EQ(0, memcmp(f->Value(), payload.data(), payload.size()));
    }
}

// ---- Building ----

TEST(ProtocolMessageBuild, SetHeaderPicksVersionAndHeaderWord) {
    struct Case {
        uint16_t given, version;
        size_t emptySize;
    } cases[] = {{0, 4, 16}, {5, 4, 16}, {0xFFFF, 4, 16}, {4, 4, 16},
                 {1, 1, 10}, {2, 2, 10}, {3, 3, 10}};
    for (const auto& c : cases) {
        ProtocolMessage m;
        m.SetHeader(7, 0, c.given);
        EXPECT_EQ(m.Version(), c.version) << c.given;
        EXPECT_EQ(m.HeaderWord(), 2);
        EXPECT_EQ(m.SerializedSize(), c.emptySize);
        m.AddInt(1, 1);
        EXPECT_EQ(m.Fields()[0].IsLongForm(), c.version == 4) << c.given;
    }
    ProtocolMessage m;
    m.SetHeader(7, 9, 4);
    EXPECT_EQ(m.HeaderWord(), 9);
    m.Clear();
    EXPECT_EQ(m.Type(), 0);
    EXPECT_EQ(m.HeaderWord(), 0);
    EXPECT_EQ(m.Version(), 4) << "a cleared message keeps its version";
    EXPECT_TRUE(m.Fields().empty());
}

void AddEveryType(ProtocolMessage& m, const Bytes& data, const Bytes& longData) {
    m.AddByte(1, 0xAB);
    m.AddInt(2, -123456789);
    m.AddFloat(3, 3.25f);
    m.AddString(4, "hello");
    m.AddData(5, data.data(), data.size());
    m.AddInt64(6, -0x123456789ABCDEF0LL);
    m.AddDouble(7, -2.5e300);
    m.AddLongData(8, longData.data(), longData.size());
}

TEST(ProtocolMessageBuild, EveryFieldTypeRoundTripsInEveryVersion) {
    for (uint16_t version = 1; version <= 4; ++version) {
        SCOPED_TRACE(version);
        Bytes data = Pattern(200), longData = Pattern(version == 4 ? 1000 : 8, 2);
        ProtocolMessage m;
        m.SetHeader(123, 0, version);
        AddEveryType(m, data, longData);
        for (const auto& f : m.Fields())
            EXPECT_NE(f.Type(), FIELD_TYPE_EMPTY) << f.Id();
        Bytes wire = Serialized(m);
        EXPECT_EQ(wire.size(), m.SerializedSize());

        ProtocolMessage r;
        size_t used = 0;
        ASSERT_EQ(r.Unserialize(wire.data(), wire.size(), &used), PARSE_OK);
        EXPECT_EQ(used, wire.size());
        EXPECT_EQ(r.Type(), 123);
        EXPECT_EQ(r.Version(), version);
        EXPECT_EQ(r.HeaderWord(), 2);
        ASSERT_EQ(r.Fields().size(), m.Fields().size());
        for (size_t i = 0; i < m.Fields().size(); ++i) {
            const MessageField &a = m.Fields()[i], &b = r.Fields()[i];
            EXPECT_EQ(a.Id(), b.Id());
            EXPECT_EQ(a.Type(), b.Type());
            ASSERT_EQ(a.Length(), b.Length());
            EXPECT_EQ(0, memcmp(a.Value(), b.Value(), a.Length())) << a.Id();
        }
        EXPECT_EQ(Hex(Serialized(r)), Hex(wire)) << "a parsed message serializes the same";

        uint8_t byte = 0;
        int32_t i32 = 0;
        float f32 = 0;
        char text[16];
        Bytes got(300);
        size_t gotLength = 0;
        EXPECT_TRUE(r.GetByte(1, &byte));
        EXPECT_EQ(byte, 0xAB);
        EXPECT_TRUE(r.GetInt(2, &i32));
        EXPECT_EQ(i32, -123456789);
        EXPECT_TRUE(r.GetFloat(3, &f32));
        EXPECT_EQ(f32, 3.25f);
        EXPECT_TRUE(r.GetString(4, text, sizeof text));
        EXPECT_STREQ(text, "hello");
        EXPECT_TRUE(r.GetData(5, got.data(), &gotLength, got.size()));
        EXPECT_EQ(Hex(Bytes(got.begin(), got.begin() + gotLength)), Hex(data));
        EXPECT_EQ(static_cast<int64_t>(r.FindField(6, FIELD_TYPE_INT64)->InlineValue()),
                  -0x123456789ABCDEF0LL);
        uint64_t bits = r.FindField(7, FIELD_TYPE_DOUBLE)->InlineValue();
        double d;
        memcpy(&d, &bits, 8);
        EXPECT_EQ(d, -2.5e300);
    }
}

TEST(ProtocolMessageBuild, WhatCannotBeWrittenDoesNotSerialize) {
    uint8_t buffer[64];
    size_t written = 0;
    ProtocolMessage unset;
    unset.AddInt(1, 1);
    EXPECT_FALSE(unset.Serialize(buffer, sizeof buffer, &written)) << "header never set";

    ProtocolMessage m;
    m.SetHeader(1, 0, 3);
    m.AddInt(1, 1);
    EXPECT_FALSE(m.Serialize(buffer, m.SerializedSize() - 1, &written));
    EXPECT_TRUE(m.Serialize(buffer, m.SerializedSize(), &written));

    // A short-form field over 4095 bytes, and a 10-byte-form message over 65535 bytes, cannot be
    // expressed; the long form carries both.
    Bytes big = Pattern(5000), chunk = Pattern(4000);
    for (uint16_t version : {3, 4}) {
        ProtocolMessage longField, longMessage;
        longField.SetHeader(1, 0, version);
        longField.AddData(1, big.data(), big.size());
        longMessage.SetHeader(1, 0, version);
        for (int i = 0; i < 17; ++i)
            longMessage.AddData(1, chunk.data(), chunk.size());
        EXPECT_GT(longMessage.SerializedSize(), 65535u);
        Bytes out(MAX_MESSAGE_LENGTH);
        EXPECT_EQ(longField.Serialize(out.data(), out.size(), &written), version == 4);
        EXPECT_EQ(longMessage.Serialize(out.data(), out.size(), &written), version == 4);
    }

    ProtocolMessage tooMany;  // the field count is a 16-bit word
    tooMany.SetHeader(1, 0, 4);
    for (int i = 0; i < 0x10000; ++i)
        tooMany.AddByte(1, 0);
    Bytes out(tooMany.SerializedSize());
    EXPECT_FALSE(tooMany.Serialize(out.data(), out.size(), &written));
}

// ---- Field values and lookup ----

TEST(ProtocolMessageFields, StringAndDataLimits) {
    struct Case {
        const char* what;
        bool isString;
        std::string text;
        size_t dataLength;
        uint16_t type;
        uint32_t length;
    } cases[] = {
        {"4093 characters", true, std::string(4093, 'x'), 0, FIELD_TYPE_STRING, 4094},
        {"4094 characters", true, std::string(4094, 'x'), 0, FIELD_TYPE_EMPTY, 0},
        {"empty string", true, "", 0, FIELD_TYPE_STRING, 1},
        {"0 bytes of data", false, "", 0, FIELD_TYPE_EMPTY, 0},
        {"1 byte of data", false, "", 1, FIELD_TYPE_DATA, 1},
        {"65000 bytes of data", false, "", 65000, FIELD_TYPE_DATA, 65000},
        {"65001 bytes of data", false, "", 65001, FIELD_TYPE_EMPTY, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool isString = c.isString;
        Bytes data = Pattern(c.dataLength);
        ProtocolMessage m;
        m.SetHeader(1, 0, 4);
        EXPECT_TRUE(isString ? m.AddString(5, c.text) : m.AddData(5, data.data(), data.size()));
        ASSERT_EQ(m.Fields().size(), 1u) << "a refused value still adds a field";
        EXPECT_EQ(m.Fields()[0].Type(), c.type);
        EXPECT_EQ(m.Fields()[0].Length(), c.length);

        Bytes wire = Serialized(m);
        ProtocolMessage r;
        size_t used;
        ASSERT_EQ(r.Unserialize(wire.data(), wire.size(), &used), PARSE_OK);
        ASSERT_EQ(r.Fields().size(), 1u);
        std::string text;
        size_t length = 0;
        bool present =
            isString ? r.GetString(5, &text, 5000) : r.GetData(5, nullptr, &length, 1u << 20);
        EXPECT_EQ(present, c.type != FIELD_TYPE_EMPTY);
        if (present) {
            if (isString)
                EXPECT_EQ(text, c.text);
            else
                EXPECT_EQ(length, c.dataLength);
        }
    }

    MessageField f(1, 4);
    EXPECT_TRUE(f.SetString(nullptr));
    EXPECT_EQ(f.Length(), 1u) << "null text is the empty string";
    MessageField shortForm(1, 3);
    uint8_t nine[9] = {};
    EXPECT_FALSE(shortForm.SetLongData(nine, 9)) << "short-form long data lives inline";
    EXPECT_EQ(shortForm.Type(), FIELD_TYPE_EMPTY);
    EXPECT_TRUE(shortForm.SetLongData(nine, 8));
}

TEST(ProtocolMessageFields, GetStringStaysInsideBufferAndValue) {
    ProtocolMessage m;
    m.SetHeader(1, 0, 3);
    m.AddString(1, "abcdefghijklmnopqrst");
    char buf[10];
    memset(buf, 'Z', sizeof buf);
    EXPECT_TRUE(m.GetString(1, buf, sizeof buf));
    EXPECT_STREQ(buf, "abcdefghi");
    std::string s;
    EXPECT_TRUE(m.GetString(1, &s, 10));
    EXPECT_EQ(s, "abcdefghi");

    // A received string without its NUL, and one with no value at all.
    Bytes wire = Cat(ShortHeader(10 + 7 + 4, 2, 1, 3, 2), FromHex("0001400361626300024000"));
    ProtocolMessage r;
    size_t used;
    ASSERT_EQ(r.Unserialize(wire.data(), wire.size(), &used), PARSE_OK);
    EXPECT_TRUE(r.GetString(1, buf, sizeof buf));
    EXPECT_STREQ(buf, "abc");
    EXPECT_TRUE(r.GetString(2, buf, sizeof buf));
    EXPECT_STREQ(buf, "");
}

TEST(ProtocolMessageFields, LookupTakesFirstMatchOfIdAndType) {
    ProtocolMessage m;
    m.SetHeader(1, 0, 4);
    m.AddString(5, "five");
    m.AddInt(5, 55);
    m.AddInt(5, 66);
    uint8_t data[3] = {1, 2, 3};
    m.AddData(9, data, sizeof data);

    int32_t i = 0;
    EXPECT_TRUE(m.GetInt(5, &i));
    EXPECT_EQ(i, 55);
    char text[8];
    EXPECT_TRUE(m.GetString(5, text, sizeof text));
    EXPECT_STREQ(text, "five");
    uint8_t b;
    float f;
    EXPECT_FALSE(m.GetByte(5, &b));
    EXPECT_FALSE(m.GetFloat(5, &f));
    EXPECT_FALSE(m.GetInt(6, &i));

    size_t length = 99;
    uint8_t out[2] = {};
    EXPECT_TRUE(m.GetData(9, nullptr, &length, 0));
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(m.GetData(9, out, &length, sizeof out));
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(out[1], 2);
    EXPECT_FALSE(m.GetData(5, out, &length, sizeof out));
    EXPECT_EQ(length, 0u);
}

// ---- Header check and parsing ----

TEST(CheckMessageHeaderTest, Rules) {
    Bytes longMsg = LongHeader(4, 36, 2, 0, 16);
    Bytes longBlock = LongHeader(4, MSG_COMPRESSED, 0, 0, 40);
    struct Case {
        const char* what;
        Bytes bytes;
        size_t available;
        HeaderCheck verdict;
        uint32_t total;
    } cases[] = {
        {"9 bytes", Bytes(9), 9, HEADER_INCOMPLETE, 0},
        {"10-byte message", ShortHeader(10, 2, 36, 3, 0), 10, HEADER_MESSAGE, 10},
        {"10-byte, 1024 fields", ShortHeader(10, 2, 36, 1, 1024), 10, HEADER_MESSAGE, 10},
        {"10-byte, 1025 fields", ShortHeader(10, 2, 36, 1, 1025), 10, HEADER_BAD, 10},
        {"10-byte, type 275", ShortHeader(10, 2, 275, 1, 0), 10, HEADER_MESSAGE, 10},
        {"10-byte, type 276", ShortHeader(10, 2, 276, 1, 0), 10, HEADER_BAD, 10},
        {"10-byte, type 0xFFFE", ShortHeader(10, 2, 0xFFFE, 1, 0), 10, HEADER_BAD, 10},
        {"10-byte, version 4", ShortHeader(10, 2, 36, 4, 0), 10, HEADER_BAD, 10},
        {"10-byte, version 0", ShortHeader(10, 2, 36, 0, 0), 10, HEADER_BAD, 10},
        {"10-byte relay, version 0", ShortHeader(10, 2, MSG_RELAY, 0, 0), 10, HEADER_MESSAGE, 10},
        {"10-byte, not all there", ShortHeader(30, 2, 36, 2, 1), 29, HEADER_INCOMPLETE, 30},
        {"10-byte block", ShortHeader(30, 0, MSG_COMPRESSED, 2, 0), 30, HEADER_COMPRESSED, 30},
        {"16-byte message", longMsg, 16, HEADER_MESSAGE, 16},
        {"16-byte, 70000 declared", LongHeader(4, 36, 2, 0, 70000), 16, HEADER_INCOMPLETE, 70000},
        {"16-byte, 393210", LongHeader(4, 36, 2, 0, 393210), 393210, HEADER_MESSAGE, 393210},
        {"16-byte relay, version 9", LongHeader(9, MSG_RELAY, 2, 0, 16), 16, HEADER_MESSAGE, 16},
        {"16-byte block", longBlock, 40, HEADER_COMPRESSED, 40},
        // Failing the 16-byte tests sends the header to the 10-byte rules.
        {"16-byte, 1025 fields", LongHeader(4, 36, 2, 1025, 16), 16, HEADER_BAD, 16},
        {"16-byte, version 5", LongHeader(5, 36, 0, 0, 16), 16, HEADER_BAD, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes buf = c.bytes;
        buf.resize(std::max(buf.size(), c.available));
        ProtocolMessage m;
        uint32_t total = 12345;
        EXPECT_EQ(CheckMessageHeader(&m, buf.data(), c.available, &total), c.verdict);
        EXPECT_EQ(total, c.total);
        if (c.verdict == HEADER_MESSAGE || c.verdict == HEADER_COMPRESSED)
            EXPECT_EQ(m.Version(), buf.size() >= 16 && buf[1] == 16 ? buf[3] : buf[7]);
        else
            EXPECT_EQ(m.Version(), 0);
    }

    // 10 to 15 bytes of a 16-byte header: a message (header word 2) and a block (header word 0)
    // both wait for the rest.
    for (size_t n = 10; n < 16; ++n) {
        EXPECT_EQ(CheckMessageHeader(nullptr, longMsg.data(), n, nullptr), HEADER_INCOMPLETE) << n;
        EXPECT_EQ(CheckMessageHeader(nullptr, longBlock.data(), n, nullptr), HEADER_INCOMPLETE)
            << n;
    }
}

TEST(ProtocolMessageUnserialize, MalformedMessages) {
    const std::string intField = "0043200408000000";  // short form, 8 bytes
    struct Case {
        const char* what;
        Bytes bytes;
        ParseResult result;
        size_t fields;  // kept afterwards
    } cases[] = {
        {"fields short of the total", Cat(ShortHeader(20, 2, 1, 3, 1), FromHex(intField + "0000")),
         PARSE_BAD, 1},
        {"fields beyond the total", Cat(ShortHeader(16, 2, 1, 3, 1), FromHex(intField)), PARSE_BAD,
         0},
        {"fewer fields than declared", Cat(ShortHeader(18, 2, 1, 3, 2), FromHex(intField)),
         PARSE_BAD, 1},
        {"value beyond the bytes", Cat(ShortHeader(18, 2, 1, 3, 1), FromHex("004350080102")),
         PARSE_INCOMPLETE, 0},
        {"value beyond the bytes, all there",
         Cat(ShortHeader(16, 2, 1, 3, 1), FromHex("00435008010203040506")), PARSE_BAD, 0},
        {"inline value of 9 bytes",
         Cat(ShortHeader(23, 2, 1, 3, 1), FromHex("00432009010203040506070809")), PARSE_BAD, 0},
        {"long field header of 11",
         Cat(LongHeader(4, 1, 2, 1, 32), FromHex("000b0002004300000004000008000000")), PARSE_BAD,
         0},
        // Unknown types skip only their header, though their declared length must fit in what
        // follows within the message.
        {"short type 12 uses 4 bytes",
         Cat(ShortHeader(22, 2, 1, 3, 2), FromHex("0043c005" + intField)), PARSE_OK, 2},
        {"long type 0 uses 12 bytes",
         Cat(LongHeader(4, 1, 2, 2, 44),
             FromHex("000c00000043000000030000000c0002004300000004000008000000")),
         PARSE_OK, 2},
        {"unknown type's length beyond the message",
         Cat(ShortHeader(14, 2, 1, 3, 1), FromHex("0043c0050102030405")), PARSE_BAD, 0},
        {"second field bad", Cat(ShortHeader(23, 2, 1, 3, 2), FromHex(intField + "0043200901")),
         PARSE_BAD, 1},
        // Under 12 bytes left, a long-form field is read by the short rules; its long data
        // must still be stored (and freed) where a long-form field keeps it.
        {"long form's last field read short",
         Cat(LongHeader(4, 1, 2, 1, 24), FromHex("0043800401020304")), PARSE_OK, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProtocolMessage m;
        size_t used = 77;
        EXPECT_EQ(m.Unserialize(c.bytes.data(), c.bytes.size(), &used), c.result);
        EXPECT_EQ(m.Fields().size(), c.fields);
        EXPECT_EQ(used, c.result == PARSE_OK ? m.TotalLength() : 0u);
    }

    // A message reads the same whether or not the next one is already buffered behind it.
    const Bytes readShort = Cat(LongHeader(4, 1, 2, 1, 24), FromHex("0043800401020304"));
    for (const Bytes& buffered : {readShort, Cat(readShort, LongHeader(4, 2, 2, 0, 16))}) {
        ProtocolMessage m;
        size_t used = 0;
        EXPECT_EQ(m.Unserialize(buffered.data(), buffered.size(), &used), PARSE_OK);
        EXPECT_EQ(used, 24u);
        ASSERT_EQ(m.Fields().size(), 1u);
        EXPECT_EQ(m.Fields()[0].Type(), FIELD_TYPE_LONG_DATA);
        EXPECT_EQ(m.Fields()[0].Length(), 4u);
    }

    ProtocolMessage m;
    Bytes typed12 = Cat(ShortHeader(22, 2, 1, 3, 2), FromHex("0043c005" + intField));
    size_t used;
    ASSERT_EQ(m.Unserialize(typed12.data(), typed12.size(), &used), PARSE_OK);
    EXPECT_EQ(m.Fields()[0].Type(), 12);
    EXPECT_EQ(m.Fields()[0].Length(), 0u);
    EXPECT_EQ(m.Fields()[0].Value(), nullptr);
}

// ---- Compressed blocks ----

Bytes TwoMessages(uint16_t version) {
    ProtocolMessage a, b;
    a.SetHeader(30, 0, version);
    a.AddString(1, std::string(300, 'a'));
    a.AddInt(2, 42);
    b.SetHeader(31, 0, version);
    b.AddByte(3, 7);
    return Cat(Serialized(a), Serialized(b));
}

Bytes CompressBlock(uint16_t version, const Bytes& content) {
    ProtocolMessage header;
    header.SetHeader(0, 0, version);
    Bytes block(content.size() + 1024);
    size_t capacity = block.size();
    EXPECT_TRUE(header.Compress(block.data(), &capacity, content.data(), content.size()));
    block.resize(capacity);
    return block;
}

// Reads the block's header, inflates it and takes both messages out.
void ExpectTwoMessages(const Bytes& block, uint16_t version, const Bytes& content) {
    ProtocolMessage receiver;
    uint32_t total = 0;
    ASSERT_EQ(CheckMessageHeader(&receiver, block.data(), block.size(), &total), HEADER_COMPRESSED);
    EXPECT_EQ(total, block.size());
    EXPECT_EQ(receiver.Version(), version);

    Bytes fixed(MAX_MESSAGE_LENGTH);
    size_t capacity = fixed.size();
    ASSERT_TRUE(receiver.Decompress(fixed.data(), &capacity, block.data(), block.size()));
    fixed.resize(capacity);
    EXPECT_EQ(Hex(fixed), Hex(content));
    Bytes grown;
    ASSERT_TRUE(receiver.DecompressGrowing(&grown, block.data(), block.size()));
    EXPECT_EQ(Hex(grown), Hex(content));

    ProtocolMessage m;
    size_t used = 0, pos = 0;
    ASSERT_EQ(m.Unserialize(grown.data(), grown.size(), &used), PARSE_OK);
    EXPECT_EQ(m.Type(), 30);
    int32_t i = 0;
    EXPECT_TRUE(m.GetInt(2, &i));
    EXPECT_EQ(i, 42);
    pos += used;
    ASSERT_EQ(m.Unserialize(grown.data() + pos, grown.size() - pos, &used), PARSE_OK);
    EXPECT_EQ(m.Type(), 31);
    EXPECT_EQ(pos + used, grown.size());
}

TEST(CompressedBlock, HoldsSeveralMessagesInBothForms) {
    for (uint16_t version : {3, 4}) {
        SCOPED_TRACE(version);
        Bytes content = TwoMessages(version);
        Bytes block = CompressBlock(version, content);
        EXPECT_LT(block.size(), content.size());
        if (version == 4)
            EXPECT_EQ(ToHex(block.data(), 12), "00100004ffff000000000000");
        else
            EXPECT_EQ(ToHex(block.data() + 2, 8), "0000ffff00030000");
        ExpectTwoMessages(block, version, content);
    }
}

TEST(CompressedBlock, FailuresAreClean) {
    ProtocolMessage v4, v3, unset;
    v4.SetHeader(0, 0, 4);
    v3.SetHeader(0, 0, 3);
    Bytes content = TwoMessages(4), out(70000);
    size_t capacity = 16;
    EXPECT_FALSE(v4.Compress(out.data(), &capacity, content.data(), content.size()));
    capacity = 20;
    EXPECT_FALSE(v4.Compress(out.data(), &capacity, content.data(), content.size()));
    capacity = out.size();
    EXPECT_FALSE(unset.Compress(out.data(), &capacity, content.data(), content.size()));

    // Incompressible 65000 bytes outgrow the 10-byte form's 16-bit total.
    Bytes noise = Pattern(65500);
    capacity = out.size();
    EXPECT_FALSE(v3.Compress(out.data(), &capacity, noise.data(), noise.size()));
    capacity = out.size();
    EXPECT_TRUE(v4.Compress(out.data(), &capacity, noise.data(), noise.size()));

    Bytes block = CompressBlock(4, content);
    Bytes dest(MAX_MESSAGE_LENGTH);
    size_t destSize = dest.size();
    EXPECT_FALSE(v4.Decompress(dest.data(), &destSize, block.data(), 15)) << "shorter than header";
    destSize = content.size() - 1;
    EXPECT_FALSE(v4.Decompress(dest.data(), &destSize, block.data(), block.size()));
    Bytes corrupt = block;
    corrupt[20] ^= 0xFF;
    destSize = dest.size();
    EXPECT_FALSE(v4.Decompress(dest.data(), &destSize, corrupt.data(), corrupt.size()));
    Bytes grown;
    EXPECT_FALSE(v4.DecompressGrowing(&grown, corrupt.data(), corrupt.size()));
    EXPECT_FALSE(v4.DecompressGrowing(&grown, block.data(), block.size() - 3)) << "cut short";
    EXPECT_TRUE(grown.empty());
}

TEST(CompressedBlock, InflationIsBounded) {
    ProtocolMessage v4;
    v4.SetHeader(0, 0, 4);
    struct Case {
        size_t inflated;
        bool ok;
    } cases[] = {{MAX_INFLATED_LENGTH, true}, {MAX_INFLATED_LENGTH + 1, false}};
    for (const auto& c : cases) {
        Bytes zeros(c.inflated), block(c.inflated / 100 + 1024);
        size_t capacity = block.size();
        ASSERT_TRUE(v4.Compress(block.data(), &capacity, zeros.data(), zeros.size()));
        block.resize(capacity);
        Bytes out;
        EXPECT_EQ(v4.DecompressGrowing(&out, block.data(), block.size()), c.ok) << c.inflated;
        EXPECT_EQ(out.size(), c.ok ? c.inflated : 0u);
        EXPECT_LE(out.capacity(), MAX_INFLATED_LENGTH);
    }
}

TEST(ProtocolMessageUnserialize, HostileBytesNeverCrash) {
    Bytes data = Pattern(300), longData = Pattern(40, 3);
    std::vector<Bytes> seeds;
    for (uint16_t version : {2, 4}) {
        ProtocolMessage m;
        m.SetHeader(50, 0, version);
        AddEveryType(m, data, version == 4 ? longData : Bytes(8, 1));
        seeds.push_back(Serialized(m));
        seeds.push_back(CompressBlock(version, Cat(seeds.back(), TwoMessages(version))));
    }
    std::mt19937 rng(7);
    for (int iter = 0; iter < 20000; ++iter) {
        Bytes b = seeds[iter % seeds.size()];
        int edits = 1 + rng() % 4;
        for (int e = 0; e < edits; ++e)
            b[rng() % b.size()] = static_cast<uint8_t>(rng());
        b.resize(rng() % (b.size() + 1));
        // A copy sized exactly, so any read past the end trips the address sanitizer.
        auto exact = std::make_unique<uint8_t[]>(b.size() + 1);
        memcpy(exact.get(), b.data(), b.size());
        ProtocolMessage m;
        size_t used = 0;
        uint32_t total = 0;
        CheckMessageHeader(&m, exact.get(), b.size(), &total);
        ParseResult r = m.Unserialize(exact.get(), b.size(), &used);
        if (r == PARSE_OK) {
            ASSERT_LE(used, b.size());
            ASSERT_LE(m.Fields().size(), MAX_MESSAGE_FIELDS);
        }
        // Whatever inflates is walked message by message, as the connection does.
        Bytes inflated;
        if (m.DecompressGrowing(&inflated, exact.get(), b.size())) {
            size_t pos = 0;
            while (pos < inflated.size() &&
                   m.Unserialize(inflated.data() + pos, inflated.size() - pos, &used) == PARSE_OK)
                pos += used;
        }
    }
}

// ---- An independent zlib ----

TEST(ZlibInterop, PythonReadsOurBlocks) {
    for (uint16_t version : {1, 3, 4}) {
        SCOPED_TRACE(version);
        Bytes content = TwoMessages(version);
        Bytes block = CompressBlock(version, content);
        int status = -1;
        std::string out = testsupport::RunPython("world/transport/zlib_interop.py", {"inflate"},
                                                 std::string(block.begin(), block.end()), &status);
        ASSERT_EQ(status, 0) << out;
        std::istringstream in(out);
        size_t headerSize = 0;
        int blockVersion = 0;
        std::string hex;
        in >> headerSize >> blockVersion >> hex;
        EXPECT_EQ(headerSize, version == 4 ? 16u : 10u);
        EXPECT_EQ(blockVersion, version);
        EXPECT_EQ(hex, Hex(content));
    }
}

TEST(ZlibInterop, WeReadPythonBlocks) {
    for (uint16_t version : {2, 4}) {
        SCOPED_TRACE(version);
        Bytes content = TwoMessages(version);
        int status = -1;
        std::string out = testsupport::RunPython(
            "world/transport/zlib_interop.py", {"deflate", std::to_string(version)},
            std::string(content.begin(), content.end()), &status);
        ASSERT_EQ(status, 0);
        ExpectTwoMessages(Bytes(out.begin(), out.end()), version, content);
    }
}

}  // namespace

// Writes the seed corpora under corpus/<target>/ from messages, datagrams and texts built with
// the library itself, in the input layout each target reads. Run by `scripts/fuzz --seeds`
// when a format changes; findings kept as regression inputs live beside these and stay.
//
//   fuzz_seed_writer <tests/fuzz directory>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/UiState.h"
#include "state/AppState.h"
#include "platform/ByteOrder.h"
#include "platform/DataProtect.h"
#include "voice/OpusCodec.h"
#include "voice/VoicePacket.h"
#include "world/client/AttributeTable.h"
#include "world/transport/KeyExchange.h"
#include "world/transport/KeySession.h"
#include "world/transport/ProtocolMessage.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

fs::path g_root;

void Write(const char* target, const std::string& name, const Bytes& bytes) {
    const fs::path dir = g_root / "corpus" / target;
    fs::create_directories(dir);
    std::ofstream out(dir / ("seed_" + name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

void PutLe(Bytes* out, uint64_t v, int size) {
    platform::AppendLe(*out, v, static_cast<size_t>(size));
}

// ---- protocol messages ----

Bytes Serialized(const ProtocolMessage& m) {
    Bytes out(m.SerializedSize());
    size_t written = 0;
    if (!m.Serialize(out.data(), out.size(), &written)) std::abort();
    return out;
}

// A login-like message with a field of every type the version can carry.
Bytes Login(uint16_t version) {
    ProtocolMessage m;
    m.SetHeader(2, 0, version);
    m.AddInt(67, 1938);
    m.AddString(13, "Visitor");
    m.AddString(14, "a password");
    m.AddByte(6, 1);
    const uint8_t ticket[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    m.AddData(80, ticket, sizeof ticket);
    m.AddFloat(21, 1.5f);
    m.AddInt64(22, -5);
    m.AddDouble(23, 2.25);
    m.AddLongData(24, ticket, version == LONG_FORM_VERSION ? sizeof ticket : 8);
    return Serialized(m);
}

Bytes Chat(uint16_t version, const std::string& text) {
    ProtocolMessage m;
    m.SetHeader(60, 0, version);
    m.AddInt(3, 42);
    m.AddString(4, "Someone");
    m.AddString(5, text);
    return Serialized(m);
}

Bytes Block(uint16_t version, const Bytes& plain) {
    ProtocolMessage m;
    m.SetHeader(1, 0, version);
    Bytes out(plain.size() + 1024);
    size_t capacity = out.size();
    if (!m.Compress(out.data(), &capacity, plain.data(), plain.size())) std::abort();
    out.resize(capacity);
    return out;
}

void ProtocolMessageSeeds() {
    const Bytes raw = {0x00};
    const Bytes wrap = {0x83};  // compressed by the target into a version-4 block
    for (uint16_t v = 1; v <= 4; ++v) {
        Write("protocol_message", "login_v" + std::to_string(v), Cat(raw, Login(v)));
        const Bytes pair = Cat(Chat(v, "hello there"), Login(v));
        Write("protocol_message", "block_v" + std::to_string(v), Cat(raw, Block(v, pair)));
    }
    Write("protocol_message", "two_messages_v4", Cat(raw, Cat(Chat(4, "hi"), Chat(4, "again"))));
    Write("protocol_message", "wrapped_chat_v3", Cat(wrap, Cat(Chat(3, "a"), Chat(3, "b"))));
    // The relay request: version 3, target address, port, connection number, via-proxy flag.
    ProtocolMessage relay;
    relay.SetHeader(MSG_RELAY, 0, 3);
    relay.AddInt(26, 0x0100007F);
    relay.AddInt(120, 6670);
    relay.AddInt(67, 2);
    relay.AddInt(6, 0);
    Write("protocol_message", "relay_request", Cat(raw, Serialized(relay)));
    ProtocolMessage empty;
    empty.SetHeader(36, 0, 0);
    Write("protocol_message", "empty_v4", Cat(raw, Serialized(empty)));
    Write("protocol_message", "long_text_v4", Cat(raw, Chat(4, std::string(3000, 'x'))));
}

// Streams for the connection target: control byte (bit 0 keyed, bits 1-4 the piece size as a
// power of two), then the messages and blocks as a server sends them.
void ConnectionSeeds() {
    auto control = [](bool keyed, int pieceShift) {
        return Bytes{static_cast<uint8_t>((keyed ? 1 : 0) | pieceShift << 1)};
    };
    const Bytes mixed =
        Cat(Cat(Login(4), Block(4, Cat(Chat(4, "in a block"), Login(4)))), Chat(3, "after"));
    Write("protocol_connection", "mixed_whole", Cat(control(false, 12), mixed));
    Write("protocol_connection", "mixed_keyed_bytewise", Cat(control(true, 0), mixed));
    Write("protocol_connection", "mixed_keyed_pieces_8", Cat(control(true, 3), mixed));
    const Bytes shortForms =
        Cat(Block(1, Cat(Chat(1, "one"), Chat(1, "two"))), Cat(Block(2, Login(2)), Login(3)));
    Write("protocol_connection", "short_forms_pieces_32", Cat(control(false, 5), shortForms));
    Write("protocol_connection", "long_text_keyed",
          Cat(control(true, 9), Chat(4, std::string(3000, 'y'))));
}

// ---- dispatcher ----

// One message in the dispatcher target's layout.
class DispatchSeed {
public:
    DispatchSeed& Message(int connection, uint16_t type, int version, int fields) {
        m_bytes.push_back(static_cast<uint8_t>(connection - 1));
        m_bytes.push_back(static_cast<uint8_t>(version - 1));
        PutLe(&m_bytes, type, 2);
        m_bytes.push_back(static_cast<uint8_t>(fields));
        return *this;
    }
    DispatchSeed& Int(uint16_t id, int32_t value) {
        return Fixed(id, 1, static_cast<uint32_t>(value), 4);
    }
    DispatchSeed& Byte(uint16_t id, uint8_t value) { return Fixed(id, 0, value, 1); }
    DispatchSeed& String(uint16_t id, const std::string& text) { return Sized(id, 3, Text(text)); }
    DispatchSeed& Data(uint16_t id, const Bytes& data) { return Sized(id, 4, data); }
    const Bytes& bytes() const { return m_bytes; }

private:
    DispatchSeed& Fixed(uint16_t id, uint8_t kind, uint64_t value, int size) {
        PutLe(&m_bytes, id, 2);
        m_bytes.push_back(kind);
        PutLe(&m_bytes, value, size);
        return *this;
    }
    DispatchSeed& Sized(uint16_t id, uint8_t kind, const Bytes& value) {
        PutLe(&m_bytes, id, 2);
        m_bytes.push_back(kind);
        PutLe(&m_bytes, value.size(), 2);
        m_bytes.insert(m_bytes.end(), value.begin(), value.end());
        return *this;
    }
    Bytes m_bytes;
};

void DispatchSeeds() {
    DispatchSeed universe;
    universe.Message(1, 14, 4, 4)
        .String(42, "a botgram")
        .String(41, "Sender")
        .Int(44, 1)
        .Int(40, 7);
    universe.Message(1, 104, 4, 7)
        .Int(121, 0)
        .Int(59, 12)
        .Int(36, 1000)
        .Int(37, 0)
        .Int(39, -500)
        .Int(38, 900)
        .String(88, "VXWelcome");
    universe.Message(1, 103, 3, 2).Int(59, 12).String(58, "Joiner");
    universe.Message(1, 105, 4, 5)
        .String(58, "Sender")
        .Int(59, 3)
        .Int(140, 0x0100007F)
        .Int(26, 6670)
        .Int(120, 9);
    Write("dispatch", "universe_replies", universe.bytes());
    DispatchSeed world;
    world.Message(2, 110, 4, 4)
        .String(214, "Bot")
        .Int(213, 5)
        .Data(16, Bytes{1, 0, 2, 0, 3, 0})
        .Data(17, Bytes(4000, 0xFF));
    world.Message(2, 94, 4, 1).Data(16, Bytes(300, 0x42));
    world.Message(2, 109, 4, 6)
        .Byte(203, 1)
        .Int(205, 4)
        .String(204, "camera object")
        .Byte(206, 2)
        .Int(208, 5)
        .String(207, std::string(900, 'o'));
    world.Message(2, 107, 2, 1).String(202, "sound");
    world.Message(2, 111, 4, 1).Int(121, 466);
    world.Message(2, 119, 4, 1).Int(221, 467);
    Write("dispatch", "world_messages", world.bytes());
    DispatchSeed voice;
    voice.Message(4, 94, 4, 1).Data(16, Bytes(1200, 0x11));
    voice.Message(3, 172, 4, 1).Int(121, 0);
    voice.Message(1, 1, 4, 1).Data(80, Bytes(150, 0x33));  // a key message resets the ciphers
    voice.Message(1, 14, 4, 1).String(42, std::string(3500, 't'));
    Write("dispatch", "voice_and_keys", voice.bytes());
}

// ---- rights and attributes ----

void RightsSeeds() {
    const char* texts[] = {
        "*",          "1, 5~9 *", "-5~9", "0 0~5 9~5 5~5", "7*", "-2147483648 2147483647",
        "3 3,,  9 1", "5-9"};
    int n = 0;
    for (const char* t : texts)
        Write("rights_table", std::to_string(n++), Cat({6}, Text(t)));
    std::string many;
    for (int i = 0; i < 300; ++i)
        many += "1000~1001 ";
    Write("rights_table", "many", Cat({2}, Text(many)));
}

void AttributeSeeds() {
    struct Seed {
        int type;
        std::string text;
    };
    const Seed seeds[] = {
        {ATTR_INT, "1938"},
        {ATTR_INT, "  -2147483649 and more"},
        {ATTR_STRING, "A world title"},
        {ATTR_LONG_STRING, std::string(3003, 'w')},
        {ATTR_BOOL, "Yes"},
        {ATTR_FLOAT, "-3.25e2"},
        {ATTR_DATA, "\x01\x02\x03"},
        {ATTR_LONG_DATA, std::string(300, '\x7f')},
    };
    int n = 0;
    for (const Seed& s : seeds)
        Write("attribute_table", std::to_string(n++),
              Cat({0x80, static_cast<uint8_t>(s.type)}, Text(s.text)));
    Write("attribute_table", "out_of_range", Cat({0xFF, 0xFF}, Text("12")));
}

// ---- room entry ----

void EntryPointSeeds() {
    const char* texts[] = {
        "2.5N 3.1W",  "2.5S 3.1E 0.5a 90",      "1N 1W 45", "1n 1w 2A", "1s\t2e  3a\n4",
        "1N 1W 7x 8", "1e39N 5e-3W 1e39a -1e39"};
    int n = 0;
    for (const char* t : texts) {
        Bytes b;
        PutLe(&b, 12345, 4);
        PutLe(&b, static_cast<uint32_t>(-7), 4);
        b.push_back(static_cast<uint8_t>(n));  // odd: the default room
        Write("entry_point", std::to_string(n++), Cat(b, Text(t)));
    }
}

// ---- key exchange ----

// The control byte of the key exchange target: connection, handler and set-up bits.
uint8_t KeyControl(int link, bool sessionKey, bool universeKeyed, bool ownKey) {
    return static_cast<uint8_t>(link | (sessionKey ? 4 : 0) | (universeKeyed ? 8 : 0) |
                                (ownKey ? 16 : 0));
}

void KeyExchangeSeeds() {
    // A server's public key as it arrives: header word and export, wrapped.
    KeySession server;
    if (!server.MakeKey()) std::abort();
    Bytes exported(KEY_BLOB_BUFFER);
    int32_t length = 0;
    if (!server.ExportPublicKey(exported.data(), KEY_BLOB_BUFFER, &length)) std::abort();
    exported.resize(static_cast<size_t>(length));
    Bytes wrapped = exported;
    WrapKeyBlob(wrapped.data(), length);
    // Session-key units: a 256-byte secret enciphered to a client's public key.
    KeySession client, sender;
    if (!client.MakeKey()) std::abort();
    Bytes clientKey(KEY_BLOB_BUFFER);
    if (!client.ExportPublicKey(clientKey.data(), KEY_BLOB_BUFFER, &length)) std::abort();
    if (!sender.ImportPeerKey(clientKey.data(), length)) std::abort();
    const Bytes secret(KEY_EXCHANGE_SECRET_SIZE, 0x5A);
    if (!sender.Encrypt(secret.data(), KEY_EXCHANGE_SECRET_SIZE)) std::abort();
    const Bytes units(sender.OutputData(), sender.OutputData() + sender.OutputLength());

    for (int link = 0; link < 4; ++link) {
        const std::string suffix = "_" + std::to_string(link);
        Write("key_exchange", "public_key" + suffix,
              Cat({KeyControl(link, false, link != 0, false)}, wrapped));
        Write("key_exchange", "session_key" + suffix,
              Cat({KeyControl(link, true, link != 0, true)}, units));
    }
    Write("key_exchange", "public_key_unwrapped",
          Cat({KeyControl(1, false, true, false)}, exported));
    Write("key_exchange", "session_key_one_unit",
          Cat({KeyControl(0, true, false, true)}, Bytes(units.begin(), units.begin() + 149)));
}

// ---- voice ----

std::vector<Bytes> OpusFrames(int count) {
    voice::OpusCodec codec(48000, 1);
    std::vector<Bytes> frames;
    std::vector<int16_t> pcm(voice::kVoiceFrameSamples);
    for (int k = 0; k < count; ++k) {
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<int16_t>(
                8000 * std::sin(2 * M_PI * 440 * double(k * pcm.size() + i) / 48000));
        Bytes out(voice::kMaxOpusPacketBytes);
        const int n = codec.Encode(pcm.data(), voice::kVoiceFrameSamples, out.data(),
                                   static_cast<int>(out.size()));
        if (n <= 0) std::abort();
        out.resize(static_cast<size_t>(n));
        frames.push_back(out);
    }
    return frames;
}

// A datagram as it travels: built, then enciphered.
Bytes Datagram(int32_t from, int32_t to, const Bytes& payload, uint64_t timestamp) {
    voice::VoiceSlot slot{};
    if (!voice::BuildVoiceDatagram(slot, timestamp, voice::kKindVoice, from, to, payload.data(),
                                   payload.size()))
        std::abort();
    voice::EncipherDatagram(slot.data(), slot.size());
    return Bytes(slot.begin(), slot.begin() + voice::kVoiceHeaderSize + payload.size());
}

void VoiceSeeds(const std::vector<Bytes>& frames) {
    const uint64_t t = 1700000000000ull;
    Write("voice_datagram", "voice_to_session", Datagram(5, 7, frames[0], t));
    Write("voice_datagram", "voice_to_channel", Datagram(9, -3, frames[1], t + 60));
    Write("voice_datagram", "voice_to_other", Datagram(9, 8, frames[2], t));
    Write("voice_datagram", "smallest", Datagram(5, 7, Bytes(13, 0x55), t));
    Write("voice_datagram", "largest", Datagram(5, 7, Bytes(voice::kMaxVoicePayload, 0xAA), t));
    // The relay's clock reply: from = to = our session, kind 253, the keep-alive's time echoed.
    voice::VoicePacketHeader h;
    h.totalLength = voice::kClockReplySize;
    h.timestamp = t + 5000;
    h.payloadLength = 8;
    h.from = h.to = 7;
    h.kind = voice::kKindClockReply;
    Bytes reply(voice::kClockReplySize);
    h.Pack(reply.data());
    Bytes echo;
    PutLe(&echo, t, 8);
    std::copy(echo.begin(), echo.end(), reply.begin() + voice::kVoiceHeaderSize);
    voice::EncipherDatagram(reply.data(), reply.size());
    Write("voice_datagram", "clock_reply", reply);
    voice::VoiceSlot keepAlive{};
    voice::BuildKeepAlive(keepAlive, 7, t);
    Write("voice_datagram", "keep_alive", Bytes(keepAlive.begin(), keepAlive.begin() + 32));
}

// Programs for the jitter buffer target: pushes of real frames from a few speakers, clock
// steps and mixes.
void JitterSeeds(const std::vector<Bytes>& frames) {
    auto push = [](Bytes* p, uint8_t speaker, uint64_t timestamp, const Bytes& payload) {
        p->push_back(0);
        p->push_back(speaker);
        PutLe(p, timestamp, 8);
        PutLe(p, payload.size(), 2);
        p->insert(p->end(), payload.begin(), payload.end());
    };
    auto advance = [](Bytes* p, uint16_t steps) {
        p->push_back(1);
        PutLe(p, steps, 2);
    };
    auto mix = [](Bytes* p, uint8_t fill, int64_t offset) {
        p->push_back(2);
        p->push_back(fill);
        PutLe(p, static_cast<uint64_t>(offset), 8);
    };
    const uint64_t t = 1700000000000ull;
    Bytes one;
    for (size_t k = 0; k < frames.size(); ++k) {
        push(&one, 5, t + 60 * k, frames[k]);
        advance(&one, 6);
        mix(&one, 2, 0);
    }
    Write("jitter_buffer", "one_speaker", one);
    Bytes two;
    for (size_t k = 0; k < frames.size(); ++k) {
        push(&two, 5, t + 60 * k, frames[k]);
        push(&two, 9, t + 60 * k + 7, frames[frames.size() - 1 - k]);
        mix(&two, 0, -40);
    }
    advance(&two, 60);  // stale: the next push flushes
    push(&two, 5, t, frames[0]);
    two.insert(two.end(), {3, 5, 4, 9, 5});
    Write("jitter_buffer", "two_speakers", two);
    Bytes crowd;
    for (uint8_t s = 0; s < 40; ++s)
        push(&crowd, s, t + s, frames[s % frames.size()]);
    mix(&crowd, 0, 0);
    advance(&crowd, 6001);  // past the idle limit
    push(&crowd, 77, t, frames[0]);
    Write("jitter_buffer", "crowd", crowd);
}

// ---- settings ----

Bytes ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The key file's length, the key file, the settings file.
Bytes SettingsInput(const Bytes& key, const Bytes& file) {
    return Cat(Cat(Bytes{static_cast<uint8_t>(key.size())}, key), file);
}

void SettingsSeeds() {
    char pattern[] = "/tmp/fuzz_seed_settings.XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    const fs::path dir = pattern;
    UiState ui;
    std::strcpy(ui.m_name, "Bob");
    std::strcpy(ui.m_password, "wonderland");
    ui.m_backgroundColor[0] = 1.0f;
    ui.m_backgroundColor[1] = 0.5f;
    AppState::SetCaptureDevice("Speakers (High Definition Audio)");
    AppState::SetPlaybackDevice("Headset [USB] \t x");
    AppState::SetCaptureLevel(0.64f);
    AppState::SetPlaybackLevel(0.25f);
    AppState::SetMixLevel(0.3f);
    auto protection = platform::MakeFileKeyProtection((dir / "user_settings.key").string());
    if (!ui.SaveSettingsTo((dir / "user_settings.ini").string(), *protection)) std::abort();
    const Bytes key = ReadBytes(dir / "user_settings.key");
    const Bytes saved = ReadBytes(dir / "user_settings.ini");
    Write("settings", "saved", SettingsInput(key, saved));
    Write("settings", "saved_key_lost", SettingsInput({}, saved));
    Write("settings", "name_only", SettingsInput({}, Text("name=427166\n")));
    Write("settings", "old_password_crlf",
          SettingsInput({}, Text("name=427166\r\nauth=7771726a6d7c786f7e76\r\nbkgColor=80ff0000\r\n"
                                 "audio_in_lvl=1.7\r\naudio_out_lvl=-0.2\r\naudio_mix_lvl=nan\r\n")));
    fs::remove_all(dir);
}

// Programs for the voice control target: the relay's identity, join confirmation, user and room
// lists, then one message of each type (and each talk, confirmation and refusal code), with the
// user's talk in between where it matters.
Bytes ControlMessage(uint8_t type, int32_t code, int32_t from, int32_t to,
                     const std::string& payload = "") {
    Bytes m;
    PutLe(&m, 20 + payload.size(), 2);
    m.push_back(type);
    m.push_back(0);
    PutLe(&m, static_cast<uint32_t>(code), 4);
    PutLe(&m, static_cast<uint32_t>(from), 4);
    PutLe(&m, static_cast<uint32_t>(to), 4);
    PutLe(&m, payload.size(), 2);
    PutLe(&m, 0, 2);
    return Cat(m, Text(payload));
}

void VoiceControlSeeds() {
    constexpr int32_t own = 5, bob = 6, channel = 7;
    auto deliver = [](Bytes* p, const Bytes& message) {
        p->push_back(0);
        PutLe(p, message.size(), 2);
        p->insert(p->end(), message.begin(), message.end());
    };
    auto joined = [&](int32_t permissions, int roomFlags) {
        Bytes p;
        deliver(&p, ControlMessage(6, permissions, -channel, own));
        deliver(&p, ControlMessage(17, 1, permissions, 0));
        deliver(&p, ControlMessage(244, 0, 0, 0, "5=16~Alice;6=16~Bob;8=2~Carol;"));
        deliver(&p,
                ControlMessage(241, 1, 0, 0,
                               "7=3|" + std::to_string(roomFlags) + "|0~Garden;9=1|16|0~Hall;"));
        return p;
    };
    const Bytes talk = {2};
    Write("voice_control", "join", joined(0x1F, 0x05));
    Write("voice_control", "audio", Cat(joined(0x1F, 0x05), [&] {
              Bytes p;
              deliver(&p, ControlMessage(3, 64, bob, -channel, "opus"));
              return p;
          }()));
    Write("voice_control", "param", [&] {
        Bytes p;
        deliver(&p, ControlMessage(4, 99, 0, 0));
        return p;
    }());
    Write("voice_control", "identity_moves", Cat(joined(0x1F, 0x05), [&] {
              Bytes p;
              deliver(&p, ControlMessage(6, 0x03, -9, own));
              return p;
          }()));
    for (const int32_t code : {130, 131, 133, 134, 136, 137, 147, 148, 149, 150}) {
        Bytes p = Cat(joined(0x1F, code == 147 ? 0x15 : 0x0D), talk);
        const std::string payload = code == 130 || code == 131 ? "P" : code == 150 ? "6" : "";
        deliver(&p, ControlMessage(16, code, code == 137 ? own : bob, -channel, payload));
        Write("voice_control", "talk_" + std::to_string(code), p);
    }
    for (const int32_t code : {1, 145, 147, 148}) {
        Bytes p = joined(0x07, 0x10);
        deliver(&p, ControlMessage(17, code, code == 145 ? 0 : bob, own));
        Write("voice_control", "reply_" + std::to_string(code), p);
    }
    for (const int32_t code : {1, 130, 131, 133, 134, 135, 136, 137, 145, 147, 252}) {
        Bytes p = Cat(joined(0x1F, 0x15), talk);
        deliver(&p, ControlMessage(18, code, code == 147 ? bob : 0, own));
        Write("voice_control", "denial_" + std::to_string(code), p);
    }
    for (const uint8_t type : {19, 239, 200}) {
        Bytes p = joined(0x1F, 0x05);
        deliver(&p, ControlMessage(type, 0x0500001A, 0, 0));
        Write("voice_control", "type_" + std::to_string(type), p);
    }
    Bytes video = joined(0x1F, 0x05);
    deliver(&video, ControlMessage(32, 1, bob, -channel,
                                   std::string("\x08\x07\x06\x05\x04\x03\x02\x01piece", 13)));
    Write("voice_control", "video", video);
    Bytes rooms = joined(0x1F, 0x05);
    deliver(&rooms, ControlMessage(240, 0x40, 0, 0,
                                   "7=4|16|0~;11=2|4|1~A room name longer than twenty-one;"));
    Write("voice_control", "rooms_update", rooms);
    for (const uint8_t type : {242, 243, 244}) {
        Bytes p = Cat(joined(0x1F, 0x05), talk);
        deliver(&p, ControlMessage(type, 0, 0, 0, "6=6~Bob;9=24~Dave;5=8~Alice;10=0;"));
        p.insert(p.end(), {1, 0xDD, 0x05});  // 1501 ms on: the end of talk
        Write("voice_control", "users_" + std::to_string(type), p);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <tests/fuzz directory>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    ProtocolMessageSeeds();
    ConnectionSeeds();
    DispatchSeeds();
    RightsSeeds();
    AttributeSeeds();
    EntryPointSeeds();
    KeyExchangeSeeds();
    const std::vector<Bytes> frames = OpusFrames(4);
    VoiceSeeds(frames);
    JitterSeeds(frames);
    SettingsSeeds();
    VoiceControlSeeds();
    return 0;
}

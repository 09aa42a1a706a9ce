#include <gtest/gtest.h>
#include <opus/opus.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/ByteOrder.h"
#include "tests/support/AudioSignals.h"
#include "tests/support/TestSupport.h"
#include "voice/Mixing.h"
#include "voice/OpusCodec.h"

namespace {

using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;
constexpr int kFrame = voice::kVoiceFrameSamples;
using testsupport::Tone;

std::vector<Bytes> EncodeAll(voice::OpusCodec& codec, const Samples& pcm, int capacity = 1468) {
    std::vector<Bytes> packets;
    for (size_t off = 0; off + kFrame <= pcm.size(); off += kFrame) {
        Bytes out(capacity);
        const int n = codec.Encode(pcm.data() + off, kFrame, out.data(), capacity);
        EXPECT_GT(n, 0);
        out.resize(std::max(n, 0));
        packets.push_back(out);
    }
    return packets;
}

// Duration in samples at 48 kHz that a packet's TOC byte (and frame count byte) announces.
int PacketSamples(const Bytes& p, int* frames) {
    const int config = p[0] >> 3;
    int frameSamples;
    if (config < 12) {
        frameSamples = 480 << (config & 3);  // SILK: 10, 20, 40, 60 ms
        if ((config & 3) == 3) frameSamples = 2880;
    } else if (config < 16) {
        frameSamples = (config & 1) ? 960 : 480;  // hybrid: 10, 20 ms
    } else {
        frameSamples = 120 << (config & 3);  // CELT: 2.5, 5, 10, 20 ms
    }
    switch (p[0] & 3) {
        case 0:
            *frames = 1;
            break;
        case 1:
        case 2:
            *frames = 2;
            break;
        default:
            *frames = p.size() > 1 ? (p[1] & 0x3f) : 0;
            break;
    }
    return frameSamples * *frames;
}

// Least-squares fit of a sinusoid at hz; returns signal-to-residual in dB.
double ToneSnrDb(const int16_t* s, size_t n, double hz) {
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t i = 0; i < n; ++i) {
        const double a = 2 * M_PI * hz * static_cast<double>(i) / 48000.0;
        const double si = std::sin(a), co = std::cos(a);
        ss += si * si, sc += si * co, cc += co * co, ys += s[i] * si, yc += s[i] * co;
    }
    const double det = ss * cc - sc * sc;
    const double A = (ys * cc - yc * sc) / det, B = (yc * ss - ys * sc) / det;
    double signal = 0, noise = 0;
    for (size_t i = 0; i < n; ++i) {
        const double a = 2 * M_PI * hz * static_cast<double>(i) / 48000.0;
        const double fit = A * std::sin(a) + B * std::cos(a);
        signal += fit * fit;
        noise += (s[i] - fit) * (s[i] - fit);
    }
    return 10 * std::log10(signal / std::max(noise, 1e-9));
}

TEST(OpusCodec, NormalisationTable) {
    struct Row {
        int bitrate, bandwidth, storedBitrate, storedBandwidth;
    };
    const Row rows[] = {
        {100, 1101, 500, 1101},      {600000, 1105, 500000, 1105},
        {0, 1102, OPUS_AUTO, 1102},  {-5, 1103, OPUS_AUTO, 1103},
        {499, 1106, 500, OPUS_AUTO}, {500000, 0, 500000, OPUS_AUTO},
        {24000, 1104, 24000, 1104},  {-1000, -1000, OPUS_AUTO, OPUS_AUTO},
    };
    for (const Row& row : rows) {
        voice::OpusCodec codec(48000, 1);
        ASSERT_TRUE(codec.HasEncoder());
        codec.SetBitrate(row.bitrate, row.bandwidth);
        EXPECT_EQ(codec.Bitrate(), row.storedBitrate) << row.bitrate;
        EXPECT_EQ(codec.MaxBandwidth(), row.storedBandwidth) << row.bandwidth;
        int value = 0;
        if (row.storedBitrate != OPUS_AUTO) {
            ASSERT_TRUE(codec.QueryEncoder(OPUS_GET_BITRATE_REQUEST, &value));
            EXPECT_EQ(value, std::min(row.storedBitrate, 300000))
                << "libopus itself stops at 300 kbit/s per channel";
        }
        // libopus refuses an automatic maximum and keeps the previous one (super-wideband).
        ASSERT_TRUE(codec.QueryEncoder(OPUS_GET_MAX_BANDWIDTH_REQUEST, &value));
        EXPECT_EQ(value, row.storedBandwidth == OPUS_AUTO ? OPUS_BANDWIDTH_SUPERWIDEBAND
                                                          : row.storedBandwidth);
    }
}

TEST(OpusCodec, SettingsAreAppliedInOrderOnEveryChange) {
    voice::OpusCodec codec(48000, 1);
    EXPECT_EQ(codec.Bitrate(), OPUS_AUTO);
    EXPECT_EQ(codec.MaxBandwidth(), OPUS_BANDWIDTH_SUPERWIDEBAND);
    EXPECT_FALSE(codec.Music());
    using S = voice::OpusCodec::Setting;
    const std::array<S, 5> expected{
        {{4002, OPUS_AUTO}, {4008, OPUS_AUTO}, {4004, 1104}, {4036, 15}, {4042, 1}}};
    EXPECT_EQ(codec.EncoderSettings(), expected);

    auto expectFixed = [&](const char* when) {
        int value = 0;
        ASSERT_TRUE(codec.QueryEncoder(OPUS_GET_LSB_DEPTH_REQUEST, &value));
        EXPECT_EQ(value, 15) << when;
        ASSERT_TRUE(codec.QueryEncoder(OPUS_GET_PREDICTION_DISABLED_REQUEST, &value));
        EXPECT_EQ(value, 1) << when;
        ASSERT_TRUE(codec.QueryEncoder(OPUS_GET_BANDWIDTH_REQUEST, &value));
        int application = 0;
        ASSERT_TRUE(codec.QueryEncoder(OPUS_GET_APPLICATION_REQUEST, &application));
        EXPECT_EQ(application, OPUS_APPLICATION_VOIP) << when;
    };
    expectFixed("after construction");
    codec.SetBitrate(-1000, 1103);
    expectFixed("after SetBitrate");
    codec.SetMusic(true);
    int signal = 0;
    ASSERT_TRUE(codec.QueryEncoder(OPUS_GET_SIGNAL_REQUEST, &signal));
    EXPECT_EQ(signal, OPUS_SIGNAL_MUSIC);
    EXPECT_TRUE(codec.Music());
    codec.SetMusic(false);
    ASSERT_TRUE(codec.QueryEncoder(OPUS_GET_SIGNAL_REQUEST, &signal));
    EXPECT_EQ(signal, OPUS_SIGNAL_VOICE);
    expectFixed("after SetMusic");
}

TEST(OpusCodec, FailedCreationEncodesAndDecodesNothing) {
    voice::OpusCodec codec(12345, 1);
    EXPECT_EQ(codec.Error(), OPUS_BAD_ARG);
    EXPECT_FALSE(codec.HasEncoder());
    EXPECT_FALSE(codec.HasDecoder());
    Samples pcm(kFrame, 100);
    Bytes out(1468);
    EXPECT_EQ(codec.Encode(pcm.data(), kFrame, out.data(), 1468), 0);
    EXPECT_EQ(codec.Decode(out.data(), 10, pcm.data(), kFrame), 0);
    codec.SetMusic(true);
    EXPECT_FALSE(codec.Music()) << "nothing happens without an encoder";
    codec.SetBitrate(100, 1106);
    EXPECT_EQ(codec.Bitrate(), 500);
    EXPECT_EQ(codec.MaxBandwidth(), OPUS_AUTO);
    int value = 0;
    EXPECT_FALSE(codec.QueryEncoder(OPUS_GET_LSB_DEPTH_REQUEST, &value));
}

TEST(OpusCodec, EveryPacketIsSixtyMillisecondsAndFitsADatagram) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> noise(-30000, 30000);
    Samples loud(kFrame * 10);
    for (auto& s : loud)
        s = static_cast<int16_t>(noise(rng));
    struct Mode {
        const char* name;
        int bitrate, bandwidth;
        bool music;
        const Samples* input;
    };
    const Samples tone = Tone(1000, 10000, kFrame * 10);
    const Mode modes[] = {
        {"freehand", OPUS_AUTO, OPUS_BANDWIDTH_WIDEBAND, false, &tone},
        {"headset", OPUS_AUTO, OPUS_BANDWIDTH_SUPERWIDEBAND, true, &tone},
        {"largest packets", 500000, OPUS_BANDWIDTH_FULLBAND, true, &loud},
    };
    for (const Mode& mode : modes) {
        voice::OpusCodec codec(48000, 1);
        codec.SetBitrate(mode.bitrate, mode.bandwidth);
        codec.SetMusic(mode.music);
        // A capacity far above the cap: the cap still holds.
        for (const Bytes& p : EncodeAll(codec, *mode.input, 4000)) {
            ASSERT_FALSE(p.empty());
            EXPECT_LE(p.size(), static_cast<size_t>(voice::kMaxOpusPacketBytes)) << mode.name;
            int frames = 0;
            EXPECT_EQ(PacketSamples(p, &frames), kFrame) << mode.name << " TOC " << int(p[0]);
            if ((p[0] >> 3) < 12) {
                EXPECT_EQ(frames, 1) << "SILK carries one 60 ms frame";
            }
            EXPECT_EQ(
                opus_packet_get_nb_samples(p.data(), static_cast<opus_int32>(p.size()), 48000),
                kFrame);
        }
    }
}

TEST(OpusCodec, ToneDecodesBackCleanly) {
    voice::OpusCodec encoder(48000, 1), decoder(48000, 1);
    const Samples tone = Tone(1000, 10000, kFrame * 17);
    Samples decoded;
    for (const Bytes& p : EncodeAll(encoder, tone)) {
        Samples block(kFrame);
        ASSERT_EQ(decoder.Decode(p.data(), static_cast<int>(p.size()), block.data(), kFrame),
                  kFrame);
        decoded.insert(decoded.end(), block.begin(), block.end());
    }
    // Skip the first half second while the encoder settles.
    const size_t skip = 24000;
    const double snr = ToneSnrDb(decoded.data() + skip, decoded.size() - skip, 1000);
    EXPECT_GT(snr, 25.0);
    std::printf("1 kHz tone through the codec: SNR %.1f dB\n", snr);
    const int rms = voice::MeasureLevel(decoded.data() + skip, decoded.size() - skip, nullptr);
    EXPECT_NEAR(rms, 7071, 700);

    // Bad packets are errors, not crashes; a 2880-sample area refuses a 120 ms packet.
    const uint8_t bad[] = {(9 << 3) | 3, 0x00};  // "code 3" with no frames
    Samples out(kFrame);
    EXPECT_LT(decoder.Decode(bad, sizeof bad, out.data(), kFrame), 0);
    const uint8_t longPacket[] = {static_cast<uint8_t>((11 << 3) | 1),
                                  0xf8};  // two 60 ms SILK frames
    EXPECT_LT(decoder.Decode(longPacket, sizeof longPacket, out.data(), kFrame), 0);
}

// --- Ogg Opus, just enough for an independent decoder -------------------------------

uint32_t OggCrc(const Bytes& page) {
    uint32_t crc = 0;
    for (uint8_t b : page) {
        crc ^= static_cast<uint32_t>(b) << 24;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

void PutLe(Bytes& b, uint64_t v, int n) {
    platform::AppendLe(b, v, static_cast<size_t>(n));
}

class OggWriter {
public:
    void Page(const Bytes& packet, uint64_t granule, uint8_t flags) {
        Bytes page = {'O', 'g', 'g', 'S', 0, flags};
        PutLe(page, granule, 8);
        PutLe(page, 0x7a6e6174, 4);  // stream serial
        PutLe(page, m_sequence++, 4);
        PutLe(page, 0, 4);  // CRC, filled below
        Bytes lacing(packet.size() / 255, 255);
        lacing.push_back(static_cast<uint8_t>(packet.size() % 255));
        page.push_back(static_cast<uint8_t>(lacing.size()));
        page.insert(page.end(), lacing.begin(), lacing.end());
        page.insert(page.end(), packet.begin(), packet.end());
        const uint32_t crc = OggCrc(page);
        for (int i = 0; i < 4; ++i)
            page[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
        m_out.insert(m_out.end(), page.begin(), page.end());
    }
    const Bytes& Data() const { return m_out; }

private:
    Bytes m_out;
    uint32_t m_sequence = 0;
};

Bytes MuxOggOpus(const std::vector<Bytes>& packets, int preSkip) {
    OggWriter ogg;
    Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
    PutLe(head, static_cast<uint64_t>(preSkip), 2);
    PutLe(head, 48000, 4);
    PutLe(head, 0, 2);  // output gain
    head.push_back(0);  // mapping family
    ogg.Page(head, 0, 0x02);
    const std::string vendor = "tandro test";
    Bytes tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    PutLe(tags, vendor.size(), 4);
    tags.insert(tags.end(), vendor.begin(), vendor.end());
    PutLe(tags, 0, 4);
    ogg.Page(tags, 0, 0);
    // Granule positions count decoded samples, the pre-skip included.
    uint64_t granule = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        granule += kFrame;
        ogg.Page(packets[i], granule, i + 1 == packets.size() ? 0x04 : 0);
    }
    return ogg.Data();
}

// Samples of the first channel of a 16-bit PCM WAV file.
Samples ReadWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Samples out;
    if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0) return out;
    size_t pos = 12;
    while (pos + 8 <= wav.size()) {
        const uint32_t size = wav[pos + 4] | wav[pos + 5] << 8 | wav[pos + 6] << 16 |
                              static_cast<uint32_t>(wav[pos + 7]) << 24;
        if (std::memcmp(&wav[pos], "data", 4) == 0) {
            const size_t end = std::min(wav.size(), pos + 8 + size);
            for (size_t i = pos + 8; i + 1 < end; i += 2)
                out.push_back(static_cast<int16_t>(wav[i] | wav[i + 1] << 8));
            return out;
        }
        pos += 8 + size + (size & 1);
    }
    return out;
}

TEST(OpusCodec, OpusdecDecodesTheStream) {
    voice::OpusCodec codec(48000, 1);
    codec.SetMusic(true);
    const int blocks = 20;  // 1.2 s
    const Samples tone = Tone(1000, 10000, kFrame * blocks);
    const auto packets = EncodeAll(codec, tone);
    int lookahead = 0;
    ASSERT_TRUE(codec.QueryEncoder(OPUS_GET_LOOKAHEAD_REQUEST, &lookahead));
    const Bytes ogg = MuxOggOpus(packets, lookahead);

    char dir[] = "/tmp/tandro_opusXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string wavPath = std::string(dir) + "/out.wav";
    int status = -1;
    testsupport::RunCommand("opusdec --quiet --rate 48000 - " + wavPath,
                            std::string(ogg.begin(), ogg.end()), &status);
    const Samples decoded = ReadWav(wavPath);
    std::remove(wavPath.c_str());
    rmdir(dir);
    ASSERT_EQ(status, 0);
    // Everything decoded, less the encoder's look-ahead.
    EXPECT_EQ(decoded.size(), static_cast<size_t>(kFrame * blocks - lookahead));
    const size_t skip = 12000;
    ASSERT_GT(decoded.size(), skip * 2);
    const double snr = ToneSnrDb(decoded.data() + skip, decoded.size() - skip, 1000);
    EXPECT_GT(snr, 20.0);
    std::printf("1 kHz tone through opusdec: SNR %.1f dB, %zu samples\n", snr, decoded.size());
    EXPECT_NEAR(voice::MeasureLevel(decoded.data() + skip, decoded.size() - skip, nullptr), 7071,
                700);
}

}  // namespace

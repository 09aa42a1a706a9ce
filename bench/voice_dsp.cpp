// Cost of one 60 ms block through the voice DSP pieces, each beside the raw library
// call on the same data.
#include <opus/opus.h>
#include <speex/speex_echo.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "tests/support/AudioSignals.h"
#include "voice/EchoCanceller.h"
#include "voice/JitterBuffer.h"
#include "voice/OpusCodec.h"

namespace {

using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;
constexpr int kFrame = voice::kVoiceFrameSamples;
constexpr int kBlocks = 50;

// Microseconds per call of body(block), over `rounds` passes of kBlocks blocks.
double Time(int rounds, const std::function<void(int)>& body) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r)
        for (int b = 0; b < kBlocks; ++b)
            body(b);
    const auto us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return us / (rounds * kBlocks);
}

void Row(const char* what, double ours, const char* rawName, double raw) {
    std::printf("%-28s %9.1f us/block   %-34s %9.1f us/block\n", what, ours, rawName, raw);
}

}  // namespace

int main() {
    const Samples pcm = testsupport::SpeechLike(static_cast<size_t>(kFrame) * kBlocks, 1, 1500, 0);
    const Samples far = testsupport::SpeechLike(static_cast<size_t>(kFrame) * kBlocks, 2, 1500, 0);
    volatile int sink = 0;

    // Opus encode.
    voice::OpusCodec codec(48000, 1);
    int error = 0;
    OpusEncoder* rawEncoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    for (const auto& [request, value] : codec.EncoderSettings())
        opus_encoder_ctl(rawEncoder, request, value);
    Bytes scratch(1468);
    const double encOurs = Time(4, [&](int b) {
        sink = codec.Encode(pcm.data() + b * kFrame, kFrame, scratch.data(), 1468);
    });
    const double encRaw = Time(4, [&](int b) {
        sink = opus_encode(rawEncoder, pcm.data() + b * kFrame, kFrame, scratch.data(), 1468);
    });
    std::vector<Bytes> packets(kBlocks, Bytes(voice::kMaxOpusPacketBytes));
    for (int b = 0; b < kBlocks; ++b) {
        const int n = codec.Encode(pcm.data() + b * kFrame, kFrame, packets[b].data(), 1468);
        packets[b].resize(static_cast<size_t>(n > 0 ? n : 0));
    }
    Row("OpusCodec::Encode", encOurs, "opus_encode", encRaw);

    // Opus decode.
    Samples out(kFrame);
    const double decOurs = Time(4, [&](int b) {
        sink = codec.Decode(packets[b].data(), static_cast<int>(packets[b].size()), out.data(),
                            kFrame);
    });
    OpusDecoder* rawDecoder = opus_decoder_create(48000, 1, &error);
    const double decRaw = Time(4, [&](int b) {
        sink = opus_decode(rawDecoder, packets[b].data(),
                           static_cast<opus_int32>(packets[b].size()), out.data(), kFrame, 0);
    });
    Row("OpusCodec::Decode", decOurs, "opus_decode", decRaw);

    // Echo canceller.
    voice::SetEchoPlaybackDelay(4);
    voice::EchoCanceller canceller(kFrame, 8 * kFrame, 48000);
    const double aecOurs = Time(1, [&](int b) {
        canceller.Capture(pcm.data() + b * kFrame, out.data());
        canceller.Playback(far.data() + b * kFrame);
    });
    SpeexEchoState* rawEcho = speex_echo_state_init(kFrame, 8 * kFrame);
    int rate = 48000;
    speex_echo_ctl(rawEcho, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    const double aecRaw = Time(1, [&](int b) {
        speex_echo_cancellation(rawEcho, pcm.data() + b * kFrame, far.data() + b * kFrame,
                                out.data());
    });
    Row("EchoCanceller capture+play", aecOurs, "speex_echo_cancellation", aecRaw);

    // Jitter buffers: one packet per speaker pushed and mixed per block.
    for (int speakers : {1, 4, 16}) {
        voice::JitterBufferSet set;
        const double mixOurs = Time(1, [&](int b) {
            for (int s = 0; s < speakers; ++s) {
                const Bytes& p = packets[(b + s) % kBlocks];
                set.Push(s + 1, 1, p.data(), static_cast<uint32_t>(p.size()));
            }
            int fill = 0;
            voice::MixResult result;
            sink = set.MixNext(out.data(), &fill, 0, &result);
        });
        std::vector<OpusDecoder*> decoders(speakers);
        for (auto& d : decoders)
            d = opus_decoder_create(48000, 1, &error);
        const double mixRaw = Time(1, [&](int b) {
            for (int s = 0; s < speakers; ++s) {
                const Bytes& p = packets[(b + s) % kBlocks];
                sink = opus_decode(decoders[s], p.data(), static_cast<opus_int32>(p.size()),
                                   out.data(), kFrame, 0);
            }
        });
        for (auto* d : decoders)
            opus_decoder_destroy(d);
        char what[64], raw[64];
        std::snprintf(what, sizeof what, "push+MixNext, %d speaker%s", speakers,
                      speakers > 1 ? "s" : "");
        std::snprintf(raw, sizeof raw, "%d x opus_decode", speakers);
        Row(what, mixOurs, raw, mixRaw);
    }

    speex_echo_state_destroy(rawEcho);
    opus_decoder_destroy(rawDecoder);
    opus_encoder_destroy(rawEncoder);
    std::printf("(one block is 60 ms = 60000 us of audio)\n");
    return sink < -1000000 ? 1 : 0;
}

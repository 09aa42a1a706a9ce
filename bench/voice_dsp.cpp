// Cost of one 60 ms block through the voice DSP pieces, each beside the raw library
// call on the same data.
#include <opus/opus.h>
#include <speex/speex_echo.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchKit.h"
#include "tests/support/AudioSignals.h"
#include "voice/EchoCanceller.h"
#include "voice/JitterBuffer.h"
#include "voice/OpusCodec.h"

namespace {

using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;
constexpr int kFrame = voice::kVoiceFrameSamples;
constexpr int kBlocks = 50;

// One run: body(block) for each of the kBlocks blocks.
template <typename F>
benchkit::Side Blocks(std::string label, F body) {
    return benchkit::Timed(std::move(label), [body]() mutable {
        for (int b = 0; b < kBlocks; ++b)
            body(b);
    });
}

const benchkit::Unit kPerBlock{"us per block", 1e6, kBlocks};

}  // namespace

int main() {
    // The two signals differ only in their second argument, so the echo canceller's captured
    // signal and its far-end reference are not the same samples.
    const Samples pcm = testsupport::SpeechLike(static_cast<size_t>(kFrame) * kBlocks, 1, 1500, 0);
    const Samples far = testsupport::SpeechLike(static_cast<size_t>(kFrame) * kBlocks, 2, 1500, 0);
    // Every timed call stores its result here, so the calls cannot be dropped as unused; the exit
    // code at the end reads it.
    volatile int sink = 0;

    // Opus encode.
    voice::OpusCodec codec(48000, 1);
    int error = 0;
    OpusEncoder* rawEncoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    // The raw encoder gets the same ctl requests the wrapper reports, so both sides encode with
    // the same settings.
    for (const auto& [request, value] : codec.EncoderSettings())
        opus_encoder_ctl(rawEncoder, request, value);
    // One output buffer is overwritten by every block; 1468 is passed as its capacity on both
    // sides.
    Bytes scratch(1468);
    benchkit::Compare("voice_dsp: Opus encode of a 60 ms block",
                      Blocks("OpusCodec::Encode",
                             [&](int b) {
                                 // Successive blocks go through one encoder in order, so each
                                 // block's encode starts from the state the previous block left.
                                 sink = codec.Encode(pcm.data() + b * kFrame, kFrame,
                                                     scratch.data(), 1468);
                             }),
                      Blocks("opus_encode, same settings",
                             [&](int b) {
                                 sink = opus_encode(rawEncoder, pcm.data() + b * kFrame, kFrame,
                                                    scratch.data(), 1468);
                             }),
                      kPerBlock);
    // Packets for the decode and jitter-buffer runs are encoded once, outside any timed run.
    std::vector<Bytes> packets(kBlocks, Bytes(voice::kMaxOpusPacketBytes));
    for (int b = 0; b < kBlocks; ++b) {
        const int n = codec.Encode(pcm.data() + b * kFrame, kFrame, packets[b].data(), 1468);
        // Each buffer is trimmed to the encoded length; a negative result from Encode leaves an
        // empty packet.
        packets[b].resize(static_cast<size_t>(n > 0 ? n : 0));
    }

    // Opus decode.
    Samples out(kFrame);
    // The raw decoder is created before the clock starts, as the wrapper's decoder is.
    OpusDecoder* rawDecoder = opus_decoder_create(48000, 1, &error);
    benchkit::Compare("voice_dsp: Opus decode of a 60 ms block",
                      Blocks("OpusCodec::Decode",
                             [&](int b) {
                                 sink = codec.Decode(packets[b].data(),
                                                     static_cast<int>(packets[b].size()),
                                                     out.data(), kFrame);
                             }),
                      Blocks("opus_decode",
                             [&](int b) {
                                 sink = opus_decode(rawDecoder, packets[b].data(),
                                                    static_cast<opus_int32>(packets[b].size()),
                                                    out.data(), kFrame, 0);
                             }),
                      kPerBlock);

    // Echo canceller.
    voice::SetEchoPlaybackDelay(4);
    // Both cancellers take kFrame samples per call with a tail of 8 * kFrame, so each side filters
    // the same length.
    voice::EchoCanceller canceller(kFrame, 8 * kFrame, 48000);
    SpeexEchoState* rawEcho = speex_echo_state_init(kFrame, 8 * kFrame);
    int rate = 48000;
    // The rate goes in through a pointer, which is why it is held in a local int.
    speex_echo_ctl(rawEcho, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    benchkit::Compare("voice_dsp: echo cancelling of a 60 ms block",
                      Blocks("EchoCanceller Capture + Playback",
                             [&](int b) {
                                 // The wrapper takes the captured and played blocks in two calls,
                                 // while speex takes both in one; each block's pair is the same on
                                 // both sides.
                                 canceller.Capture(pcm.data() + b * kFrame, out.data());
                                 canceller.Playback(far.data() + b * kFrame);
                             }),
                      Blocks("speex_echo_cancellation",
                             [&](int b) {
                                 speex_echo_cancellation(rawEcho, pcm.data() + b * kFrame,
                                                         far.data() + b * kFrame, out.data());
                             }),
                      kPerBlock);

    // Jitter buffers: one packet per speaker pushed and mixed per block. The set and the raw
    // decoders both exist before the clock starts (the warm-up run makes the set's decoders), so
    // neither side pays for making a codec inside the timed runs.
    for (int speakers : {1, 4, 16}) {
        // A fresh set for each speaker count keeps buffered packets from one count out of the
        // next.
        voice::JitterBufferSet set;
        std::vector<OpusDecoder*> decoders(speakers);
        for (auto& d : decoders)
            d = opus_decoder_create(48000, 1, &error);
        const std::string plural = speakers > 1 ? "s" : "";
        benchkit::Compare(
            "voice_dsp: push and mix, " + std::to_string(speakers) + " speaker" + plural,
            Blocks("JitterBufferSet Push + MixNext",
                   [&](int b) {
                       for (int s = 0; s < speakers; ++s) {
                           // Each speaker sends a different packet, wrapping around: with 16
                           // speakers at b = 40, speaker 15 sends packet (40 + 15) % 50 = 5.
                           const Bytes& p = packets[(b + s) % kBlocks];
                           // Speaker ids start at 1, one per s.
                           set.Push(s + 1, 1, p.data(), static_cast<uint32_t>(p.size()));
                       }
                       int fill = 0;
                       voice::MixResult result;
                       // fill and result are per-block locals, so nothing read back from them
                       // carries into the next block.
                       sink = set.MixNext(out.data(), &fill, 0, &result);
                   }),
            Blocks(std::to_string(speakers) + " x opus_decode",
                   [&](int b) {
                       for (int s = 0; s < speakers; ++s) {
                           const Bytes& p = packets[(b + s) % kBlocks];
                           // The raw side decodes each speaker into the same out buffer without
                           // mixing, so sink holds only the last speaker's result.
                           sink =
                               opus_decode(decoders[s], p.data(), static_cast<opus_int32>(p.size()),
                                           out.data(), kFrame, 0);
                       }
                   }),
            kPerBlock);
        // These decoders belong to this speaker count alone and are freed before the next one.
        for (auto* d : decoders)
            opus_decoder_destroy(d);
    }

    speex_echo_state_destroy(rawEcho);
    opus_decoder_destroy(rawDecoder);
    opus_encoder_destroy(rawEncoder);
    std::printf("(one block is 60 ms = 60000 us of audio)\n");
    // The exit code depends on sink, so its stores stay observable; it is 1 only if the last
    // stored result is below -1000000.
    return sink < -1000000 ? 1 : 0;
}

// The two denoisers on the same fixture: speech from espeak-ng mixed with steady and
// fluctuating noise from sox at 0 and 10 dB SNR. For each: how much the noise drops in
// the speech-free stretches, how the speech level changes, and the cost of a 60 ms
// block. Needs espeak-ng and sox on the PATH.
#include "voice/Denoiser.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Samples = std::vector<int16_t>;
// 480 samples is 10 ms at 48 kHz. Every measurement is made on windows of this size.
constexpr size_t kWindow = 480;  // 10 ms

// Collects the command's standard output as native-order 16-bit samples. A failed popen gives an
// empty result, and a trailing odd byte is dropped by fread.
Samples Run(const std::string& command) {
    Samples s;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return s;
    int16_t buffer[4096];
    size_t n;
    while ((n = fread(buffer, sizeof(int16_t), 4096, pipe)) > 0)
        s.insert(s.end(), buffer, buffer + n);
    pclose(pipe);
    return s;
}

// sox turns espeak-ng's WAV output into raw 48 kHz mono signed 16-bit audio, normalised to -3 dB.
Samples Speech(const std::string& text) {
    return Run("espeak-ng -v en -s 150 --stdout '" + text +
               "' | sox -q -t wav - -r 48000 -c 1 -b 16 -e signed-integer -t raw - norm -3");
}

// The length is passed to sox in seconds with three decimals, and the noise is scaled by 0.25.
Samples Noise(const std::string& synth, double seconds) {
    char length[32];
    std::snprintf(length, sizeof length, "%.3f", seconds);
    return Run(std::string("sox -q -n -r 48000 -c 1 -b 16 -e signed-integer -t raw - synth ") +
               length + " " + synth + " vol 0.25");
}

// Sum of squares of up to n samples from `from`. The window is cut short at the end of the signal.
double Energy(const std::vector<double>& s, size_t from, size_t n) {
    double e = 0;
    for (size_t i = from; i < from + n && i < s.size(); ++i)
        e += s[i] * s[i];
    return e;
}

struct Result {
    double noiseDropDb = 0;    // speech-free stretches, input over output
    double speechLevelDb = 0;  // speech stretches, output over clean speech
    double usPerBlock = 0;
};

Result Measure(voice::DenoiserKind kind, const std::vector<double>& clean,
               const std::vector<double>& noisy) {
    // A fresh denoiser is made for each measurement, so no state carries over between noises or
    // SNRs.
    std::unique_ptr<voice::Denoiser> d = voice::CreateDenoiser(kind);
    std::vector<float> work(noisy.begin(), noisy.end());
    const auto start = std::chrono::steady_clock::now();
    // The whole signal goes through in one call. The timing covers all of it.
    voice::DenoiseFloat(d.get(), work.data(), static_cast<int>(work.size()));
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    const std::vector<double> out(work.begin(), work.end());

    // Windows by the clean speech: silent ones are speech-free, loud ones speech. The
    // first second is left out while the noise estimates settle.
    double loudest = 0;
    for (size_t i = 0; i + kWindow <= clean.size(); i += kWindow)
        loudest = std::max(loudest, Energy(clean, i, kWindow));
    double quietIn = 0, quietOut = 0, speechClean = 0, speechOut = 0;
    // Starts at sample 48000, one second in.
    for (size_t i = 48000; i + kWindow <= clean.size(); i += kWindow) {
        const double c = Energy(clean, i, kWindow);
        // Windows below 1e-5 of the loudest (-50 dB) count as speech-free, and those above 0.05
        // (about -13 dB) count as speech. Windows in between are not counted at all.
        if (c < loudest * 1e-5) {
            quietIn += Energy(noisy, i, kWindow);
            quietOut += Energy(out, i, kWindow);
        } else if (c > loudest * 0.05) {
            speechClean += c;
            speechOut += Energy(out, i, kWindow);
        }
    }
    Result r;
    // The floor of 1.0 keeps log10 and the division finite when the output windows are all zero.
    r.noiseDropDb = 10 * std::log10(quietIn / std::max(quietOut, 1.0));
    r.speechLevelDb = 10 * std::log10(std::max(speechOut, 1.0) / speechClean);
    // The number of 2880-sample blocks in the signal. For example, 480000 samples is 166.7 blocks.
    r.usPerBlock = us / (static_cast<double>(noisy.size()) / 2880);
    return r;
}

}  // namespace

int main() {
    // Speech with pauses: a second of silence around and between the sentences.
    Samples speech(48000, 0);
    for (const char* sentence : {"The weather today is bright and clear over the northern hills.",
                                 "Please send the report before the meeting on Thursday afternoon.",
                                 "Seven ships sailed into the harbour at dawn."}) {
        const Samples s = Speech(sentence);
        if (s.empty()) {
            std::fprintf(stderr, "espeak-ng or sox failed\n");
            return 1;
        }
        speech.insert(speech.end(), s.begin(), s.end());
        speech.insert(speech.end(), 48000, 0);
    }
    const std::vector<double> clean(speech.begin(), speech.end());
    const double seconds = static_cast<double>(speech.size()) / 48000;
    double speechPower = 0;
    size_t speechSamples = 0;
    // Only windows with any energy count, so the pauses do not dilute the mean per-sample speech
    // power.
    for (size_t i = 0; i + kWindow <= clean.size(); i += kWindow) {
        const double e = Energy(clean, i, kWindow);
        if (e > 0) {
            speechPower += e;
            speechSamples += kWindow;
        }
    }
    speechPower /= static_cast<double>(speechSamples);

    struct NoiseKind {
        const char* name;
        const char* synth;
    };
    const NoiseKind noises[] = {
        {"steady pink", "pinknoise"},
        {"fluctuating", "whitenoise lowpass 3000 tremolo 0.7 90"},
    };
    const voice::DenoiserKind kinds[] = {voice::DenoiserKind::WebRtc, voice::DenoiserKind::Speex};

    std::printf("%-18s %-8s %-18s %16s %18s %14s\n", "noise", "SNR", "denoiser", "noise drop (dB)",
                "speech level (dB)", "us / 60 ms");
    double score[2] = {0, 0};
    for (const NoiseKind& noise : noises) {
        // The extra 0.1 s is a margin. A result shorter than the speech is treated as a sox
        // failure.
        const Samples n = Noise(noise.synth, seconds + 0.1);
        if (n.size() < speech.size()) {
            std::fprintf(stderr, "sox failed for %s\n", noise.name);
            return 1;
        }
        double noisePower = 0;
        for (size_t i = 0; i < speech.size(); ++i)
            noisePower += static_cast<double>(n[i]) * n[i];
        noisePower /= static_cast<double>(speech.size());
        for (double snr : {0.0, 10.0}) {
            // Scaled noise power becomes speech power / 10^(snr/10). At 0 dB it equals the speech
            // power; at 10 dB it is a tenth of it.
            const double scale = std::sqrt(speechPower / noisePower / std::pow(10, snr / 10));
            std::vector<double> noisy(clean.size());
            for (size_t i = 0; i < clean.size(); ++i)
                noisy[i] = std::clamp(clean[i] + scale * n[i], -32768.0, 32767.0);
            for (int k = 0; k < 2; ++k) {
                // Both denoisers get the same noisy signal.
                const Result r = Measure(kinds[k], clean, noisy);
                std::printf("%-18s %5.0f dB %-18s %16.1f %18.1f %14.1f\n", noise.name, snr,
                            voice::CreateDenoiser(kinds[k])->Name(), r.noiseDropDb, r.speechLevelDb,
                            r.usPerBlock);
                // What a listener wants: noise gone, speech left at its level.
                score[k] += r.noiseDropDb - 2 * std::fabs(r.speechLevelDb);
            }
        }
    }
    std::printf(
        "score (noise drop - 2 x |speech level change|, summed): webrtc-ns %.1f, "
        "speex-preprocess %.1f; the engine's default: %s\n",
        score[0], score[1], voice::CreateDenoiser(voice::kDefaultDenoiser)->Name());
    return 0;
}

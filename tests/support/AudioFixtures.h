#pragma once
// Speech and noise fixtures made at test time with espeak-ng and sox (48 kHz, mono,
// signed 16-bit), files under the build folder's artifacts/, and the measures the
// voice tests judge sound by.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace testsupport {

inline std::vector<int16_t> RawToSamples(const std::string& raw) {
    std::vector<int16_t> s(raw.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) |
                                    (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
    }
    return s;
}

// espeak-ng's voice resampled by sox to 48 kHz and normalised to `peakDb` dBFS.
inline std::vector<int16_t> Speech(const std::string& text, const std::string& voice = "en",
                                   double peakDb = -3) {
    int status = 0;
    const std::string raw =
        RunCommand("espeak-ng -v " + voice + " -s 160 --stdout '" + text +
                       "' | sox -q -t wav - -r 48000 -c 1 -b 16 -e signed-integer -t raw - norm " +
                       std::to_string(peakDb),
                   "", &status);
    return status == 0 ? RawToSamples(raw) : std::vector<int16_t>{};
}

// sox's generator, e.g. "pinknoise" or "whitenoise tremolo 3 90", at `volume` (0..1).
inline std::vector<int16_t> SoxNoise(const std::string& synth, double seconds, double volume) {
    int status = 0;
    char length[32];
    std::snprintf(length, sizeof length, "%.3f", seconds);
    char vol[32];
    std::snprintf(vol, sizeof vol, "%.4f", volume);
    const std::string raw =
        RunCommand(std::string("sox -q -n -r 48000 -c 1 -b 16 -e signed-integer -t raw - synth ") +
                       length + " " + synth + " vol " + vol,
                   "", &status);
    return status == 0 ? RawToSamples(raw) : std::vector<int16_t>{};
}

// A path under the working folder's artifacts/, unique to this process.
inline std::string ArtifactPath(const std::string& name) {
    std::filesystem::create_directories("artifacts");
    return (std::filesystem::current_path() / "artifacts" / (std::to_string(getpid()) + "-" + name))
        .string();
}

inline bool WriteRaw(const std::string& path, const std::vector<int16_t>& samples) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * 2));
    return static_cast<bool>(out);
}

inline std::vector<int16_t> ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return RawToSamples(raw);
}

inline double Energy(const int16_t* s, size_t n) {
    double e = 0;
    for (size_t i = 0; i < n; ++i)
        e += static_cast<double>(s[i]) * s[i];
    return e;
}

inline double Db(double ratio) {
    return 10 * std::log10(std::max(ratio, 1e-12));
}

// Normalised cross-correlation of b against a at lag (b[i + lag] vs a[i]).
inline double CorrelationAt(const std::vector<double>& a, const std::vector<double>& b, long lag,
                            size_t from = 0, size_t to = SIZE_MAX) {
    double ab = 0, aa = 0, bb = 0;
    to = std::min(to, a.size());
    for (size_t i = from; i < to; ++i) {
        const long j = static_cast<long>(i) + lag;
        if (j < 0 || j >= static_cast<long>(b.size())) continue;
        ab += a[i] * b[static_cast<size_t>(j)];
        aa += a[i] * a[i];
        bb += b[static_cast<size_t>(j)] * b[static_cast<size_t>(j)];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

struct Peak {
    long lag = 0;
    double value = 0;
};

// Best lag in minLag..maxLag (samples) by normalised correlation.
inline Peak BestLag(const std::vector<double>& a, const std::vector<double>& b, long minLag,
                    long maxLag, long step = 1, size_t from = 0, size_t to = SIZE_MAX) {
    Peak best{minLag, -2};
    for (long lag = minLag; lag <= maxLag; lag += step) {
        const double c = CorrelationAt(a, b, lag, from, to);
        if (c > best.value) best = {lag, c};
    }
    return best;
}

inline std::vector<double> ToDouble(const std::vector<int16_t>& s) {
    return std::vector<double>(s.begin(), s.end());
}

}  // namespace testsupport

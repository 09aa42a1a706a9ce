#pragma once
// Fixtures for the video tests: a colour pattern, PSNR, an IVF writer, a recording world link
// and a recording receiver host.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "video_process/Av1Encoder.h"
#include "video_process/ColourConvert.h"
#include "video_process/VideoModes.h"
#include "video_process/VideoPacket.h"
#include "video_process/VideoReceiver.h"

namespace videotest {

// Where pictures and streams a person may want to open are kept: beside the test program.
inline std::string ArtifactDir() {
    const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "artifacts";
    std::filesystem::create_directories(dir);
    return dir.string();
}

// A picture of B, G, R, A bytes as the screen capture delivers it: four solid quadrants (red,
// green, blue, white) meeting on even rows and columns, and in the white one dark bars like
// lines of text that move with `frame`.
inline std::vector<uint8_t> CapturePattern(int width, int height, int frame) {
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    const int midX = width / 2 / 2 * 2, midY = height / 2 / 2 * 2;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t r, g, b;
            const bool right = x >= midX, bottom = y >= midY;
            if (!right && !bottom) r = 220, g = 20, b = 20;        // red
            else if (right && !bottom) r = 20, g = 200, b = 30;    // green
            else if (!right) r = 25, g = 30, b = 210;              // blue
            else r = g = b = 235;                                  // white
            if (right && bottom && (x + frame * 2) % 12 < 3 && (y / 6) % 2 == 0) r = g = b = 40;
            uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
        }
    }
    return bgra;
}

// PSNR over the three colour bytes of two 32-bit pictures whose channel offsets are given.
inline double Psnr(const uint8_t* a, const int aOff[3], const uint8_t* b, const int bOff[3],
                   size_t pixels) {
    double sum = 0;
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) {
            const double d = double(a[i * 4 + aOff[c]]) - double(b[i * 4 + bOff[c]]);
            sum += d * d;
        }
    const double mse = sum / (pixels * 3.0);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Mean of one channel (byte offset `channel`) over a rectangle of a 32-bit picture.
inline double MeanChannel(const uint8_t* pixels, int width, int x0, int y0, int x1, int y1,
                          int channel) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) sum += pixels[(static_cast<size_t>(y) * width + x) * 4 + channel];
    return sum / ((x1 - x0) * double(y1 - y0));
}

// IVF container for a stream of coded frames.
class IvfWriter {
public:
    IvfWriter(const std::string& path, int width, int height, int fps) {
        m_file = std::fopen(path.c_str(), "wb");
        uint8_t h[32] = {'D', 'K', 'I', 'F', 0, 0, 32, 0, 'A', 'V', '0', '1'};
        Put(h + 12, width, 2);
        Put(h + 14, height, 2);
        Put(h + 16, fps, 4);
        Put(h + 20, 1, 4);
        std::fwrite(h, 1, 32, m_file);
    }
    ~IvfWriter() {
        if (!m_file) return;
        std::fseek(m_file, 24, SEEK_SET);
        uint8_t n[4];
        Put(n, m_frames, 4);
        std::fwrite(n, 1, 4, m_file);
        std::fclose(m_file);
    }
    void Frame(const uint8_t* data, size_t size) {
        uint8_t h[12] = {};
        Put(h, static_cast<uint64_t>(size), 4);
        Put(h + 4, m_frames, 8);
        std::fwrite(h, 1, 12, m_file);
        std::fwrite(data, 1, size, m_file);
        ++m_frames;
    }

private:
    static void Put(uint8_t* p, uint64_t v, int n) {
        for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    std::FILE* m_file = nullptr;
    uint64_t m_frames = 0;
};

// Records every wc_voip_data_send call as four copies of its parts.
class RecordingLink : public video::VideoSendLink {
public:
    struct Call {
        std::vector<uint8_t> parts[video::kVideoSendBuffers];
        bool present[video::kVideoSendBuffers] = {};
        int32_t lengths[video::kVideoSendBuffers] = {};
    };
    bool ready = true;
    int32_t backlog = 0;
    // Calls from this one on (counted from 0) are refused, as by a connection that closed.
    size_t refuseFrom = SIZE_MAX;
    std::vector<Call> calls;

    bool VoipcastReady() override { return ready; }
    int32_t RelayBacklog() override { return backlog; }
    int32_t SendVoipData(const std::array<const uint8_t*, video::kVideoSendBuffers>& parts,
                         const std::array<int32_t, video::kVideoSendBuffers>& lengths) override {
        Call call;
        for (int i = 0; i < video::kVideoSendBuffers; ++i) {
            call.present[i] = parts[i] != nullptr;
            call.lengths[i] = lengths[i];
            if (parts[i]) call.parts[i].assign(parts[i], parts[i] + lengths[i]);
        }
        calls.push_back(std::move(call));
        return calls.size() > refuseFrom ? -1 : 0;
    }
};

// A voice user table, a room frame rate, a renderer kind and a frame store, all recorded.
class RecordingHost : public video::VideoReceiverHost {
public:
    struct Frame {
        int32_t width = 0, height = 0;
        std::vector<uint8_t> pixels;
    };
    explicit RecordingHost(int backendKind = video::kBackendRgba) : m_kind(backendKind) {}

    void AddUser(int32_t id, const std::string& name) {
        std::lock_guard lock(m_mutex);
        m_users[id] = name;
    }
    bool UserName(int32_t id, std::string* name) override {
        std::lock_guard lock(m_mutex);
        auto it = m_users.find(id);
        if (it == m_users.end()) return false;
        *name = it->second;
        return true;
    }
    int32_t RoomFps() override { return 15; }
    int BackendKind() override { return m_kind; }
    void StoreFrame(int32_t id, int32_t w, int32_t h, const uint8_t* pixels) override {
        {
            std::lock_guard lock(m_mutex);
            Frame& f = m_frames[id];
            f.width = w;
            f.height = h;
            f.pixels.assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
            ++m_stored[id];
        }
        m_changed.notify_all();
    }
    int Stored(int32_t id) {
        std::lock_guard lock(m_mutex);
        return m_stored[id];
    }
    Frame Last(int32_t id) {
        std::lock_guard lock(m_mutex);
        return m_frames[id];
    }
    // Waits until `count` frames of `id` were stored; a guard against a hang, not a timing
    // assertion.
    bool WaitStored(int32_t id, int count, int guardMs = 20000) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(guardMs),
                                  [&] { return m_stored[id] >= count; });
    }

private:
    int m_kind;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int32_t, std::string> m_users;
    std::map<int32_t, Frame> m_frames;
    std::map<int32_t, int> m_stored;
};

// Fills the encoder's source from a captured pattern, as the capture thread does.
inline bool LoadSource(video::Av1Encoder& encoder, const std::vector<uint8_t>& bgra, int width,
                       int height) {
    video::I420Planes src = encoder.Source(width, height);
    return src && video::CaptureToI420(bgra.data(), width * 4, width, height, src.y, src.yStride,
                                       src.u, src.v, src.uvStride);
}

// Frames of the pattern coded by the sender's encoder in presentation mode at one size, the
// first a key frame; fewer than asked for when the encoder refuses.
inline std::vector<std::vector<uint8_t>> CodedPattern(int width, int height, int frames, int fps,
                                                      int threads) {
    video::VideoModeRow row =
        video::kDefaultVideoModes[video::ModeIndex(video::CAPTURE_MODE_PRESENTATION)];
    video::SetPresentationRow(&row, std::max(width, height), fps);
    video::Av1Encoder encoder;
    std::vector<std::vector<uint8_t>> coded;
    if (encoder.Init(video::SettingsForRow(row, width, height, threads)) != 0) return coded;
    for (int frame = 0; frame < frames; ++frame) {
        if (!LoadSource(encoder, CapturePattern(width, height, frame), width, height)) break;
        if (encoder.Encode(frame, frame == 0, [&](const uint8_t* d, size_t n, bool) {
                coded.emplace_back(d, d + n);
            }) != 1)
            break;
    }
    return coded;
}

// The coded frame grown to exactly `size` bytes by a padding OBU (type 15, with a size field),
// which a decoder skips; empty when it cannot be.
inline std::vector<uint8_t> PadTo(const std::vector<uint8_t>& frame, size_t size) {
    for (size_t sizeBytes = 1; sizeBytes <= 4 && frame.size() + 1 + sizeBytes <= size; ++sizeBytes) {
        const size_t payload = size - frame.size() - 1 - sizeBytes;
        if (payload >= (size_t{1} << (7 * sizeBytes))) continue;
        std::vector<uint8_t> out = frame;
        out.push_back(15 << 3 | 2);
        for (size_t i = 0, v = payload; i < sizeBytes; ++i, v >>= 7)
            out.push_back(static_cast<uint8_t>((v & 0x7F) | (i + 1 < sizeBytes ? 0x80 : 0)));
        out.resize(size, 0);
        return out;
    }
    return {};
}

}  // namespace videotest

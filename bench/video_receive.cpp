// The receiving side of screen sharing at 1280 x 720: CPU per received frame in its steps
// (reassembling the pieces, decoding with the conversion to 32-bit pixels and the store, the
// panel's drain), with the decoded-frame buffers freed after every drain as they once were
// ("before") and pooled per presenter ("after"), beside the raw library calls on the same
// stream (dav1d's decode, libyuv's I420 to ARGB, one frame's memcpy); then the resident memory
// of a watcher with four presenters, each decoded on its own thread and drained at 30 fps; then
// a crowd of sixteen presenters each sending one key frame just under the frame cap, then small
// frames, at one watcher: its peak resident memory beside malloc's own view; then presenters at
// the largest pictures a sender makes, with and without the total picture limit.
//
//   bench_video_receive [frames] [seconds]
//   bench_video_receive --crowd <presenters> [together]     (the crowd alone)
//   bench_video_receive --pictures <presenters> [unbounded] (presenters at 4096 x 2304 alone)
//
// frames: the coded stream's length (default 90); seconds: the watcher's run (default 10). The
// watcher runs as a process of its own (this program with --watch), so that its peak resident
// memory is its own and not the encoder's that made the stream. The
// stream is real AV1 from the sender's encoder: a screen of text-like blocks with a scrolling
// band and a moving block of noise, so frames differ and key frames run to several pieces.
#include <dav1d/dav1d.h>
#include <libyuv/convert_argb.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "state/FrameStore.h"
#include "tests/video_process/VideoTestKit.h"
#include "video_process/Av1Encoder.h"
#include "video_process/ColourConvert.h"
#include "video_process/VideoDecoder.h"
#include "video_process/VideoModes.h"
#include "video_process/VideoPacket.h"
#include "video_process/VideoReceiver.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kPresenters = 4;
constexpr int32_t kFirstPresenter = 10;

double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// VmHWM and VmRSS of this process in MiB.
std::pair<double, double> Resident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    double hwm = 0, rss = 0;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) / 1024.0;
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024.0;
    }
    return {hwm, rss};
}

bool AlwaysThere() { return true; }

// A screen as captured (B, G, R, A): rows of text-like blocks scrolling up by 4 rows a frame,
// and a 256 x 144 block of noise moving across.
std::vector<uint8_t> Screen(int frame) {
    std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
    uint32_t seed = 12345u + static_cast<uint32_t>(frame) * 7919u;
    for (int y = 0; y < kHeight; ++y) {
        const int line = (y + frame * 4) / 18, inLine = (y + frame * 4) % 18;
        for (int x = 0; x < kWidth; ++x) {
            const int word = (x / 9) * 31 + line * 17;
            const bool ink = inLine > 3 && inLine < 14 && (word * 2654435761u >> 28) > 4 &&
                             ((x % 9) < 6) && (((x * 7 + y * 3 + line) >> 2) & 3) != 0;
            uint8_t* p = &bgra[(static_cast<size_t>(y) * kWidth + x) * 4];
            const uint8_t v = ink ? 30 : 245;
            p[0] = v, p[1] = v, p[2] = static_cast<uint8_t>(ink ? 60 : 240), p[3] = 255;
        }
    }
    const int bx = (frame * 24) % (kWidth - 256), by = 300;
    for (int y = by; y < by + 144; ++y)
        for (int x = bx; x < bx + 256; ++x) {
            seed = seed * 1664525u + 1013904223u;
            uint8_t* p = &bgra[(static_cast<size_t>(y) * kWidth + x) * 4];
            p[0] = static_cast<uint8_t>(seed >> 24), p[1] = static_cast<uint8_t>(seed >> 16),
            p[2] = static_cast<uint8_t>(seed >> 8);
        }
    return bgra;
}

// One piece as the voice client hands it over.
struct Piece {
    uint64_t timestamp;
    uint32_t code;
    std::vector<uint8_t> data;
};

// The stream: every coded frame as its pieces, and the coded frames whole.
struct Stream {
    std::vector<std::vector<Piece>> frames;
    std::vector<std::vector<uint8_t>> coded;
};

// The pieces the link recorded, as the voice client hands them over, appended to the stream as
// one frame; the link is emptied.
void TakePieces(videotest::RecordingLink& link, Stream* stream) {
    std::vector<Piece> pieces;
    std::vector<uint8_t> whole;
    for (const auto& call : link.calls)
        for (int slot = 0; slot < video::kVideoSendBuffers; ++slot) {
            if (!call.present[slot]) continue;
            video::VideoPacketHeader h;
            video::ReadVideoPacketHeader(call.parts[slot].data(), call.parts[slot].size(), &h);
            // The voice client passes only pieces with bytes after the timestamp.
            if (call.parts[slot].size() <= video::kVideoHeaderSize) continue;
            pieces.push_back({h.timestamp, h.code,
                              std::vector<uint8_t>(call.parts[slot].begin() + 28,
                                                   call.parts[slot].end())});
            whole.insert(whole.end(), call.parts[slot].begin() + 28, call.parts[slot].end());
        }
    link.calls.clear();
    if (pieces.empty()) return;
    stream->frames.push_back(std::move(pieces));
    stream->coded.push_back(std::move(whole));
}

Stream MakeStream(int count) {
    video::VideoModeRow row =
        video::kDefaultVideoModes[video::ModeIndex(video::CAPTURE_MODE_PRESENTATION)];
    video::SetPresentationRow(&row, kWidth, 30);
    const video::EncoderSettings settings = video::SettingsForRow(row, kWidth, kHeight, 4);
    video::Av1Encoder encoder;
    Stream stream;
    if (encoder.Init(settings) != 0) return stream;
    video::VideoPieceWriter writer;
    videotest::RecordingLink link;
    for (int i = 0; i < count; ++i) {
        videotest::LoadSource(encoder, Screen(i), kWidth, kHeight);
        video::EncodeAndSend(link, writer, encoder, i, i == 0, true, kFirstPresenter, -1, nullptr);
        TakePieces(link, &stream);
    }
    return stream;
}

// The store as it was before the pools, for the "before" figures: a frame stored after a drain
// gets a new zero-filled buffer, and the drain frees every frame it takes.
class BufferPerFrameStore {
public:
    void Store(int32_t id, int32_t width, int32_t height, const uint8_t* pixels) {
        const size_t bytes = static_cast<size_t>(width) * height * 4;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_frames.find(id);
        if (found != m_frames.end() && found->second->width == width &&
            found->second->height == height) {
            std::memcpy(found->second->pixels.data(), pixels, bytes);
            return;
        }
        auto frame = std::make_unique<DecodedFrame>();
        frame->id = id;
        frame->width = width;
        frame->height = height;
        frame->pixels.resize(bytes);
        std::memcpy(frame->pixels.data(), pixels, bytes);
        m_frames[id] = std::move(frame);
    }
    void Drain() {
        std::unordered_map<int32_t, std::unique_ptr<DecodedFrame>> taken;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            taken.swap(m_frames);
        }
    }

private:
    std::mutex m_mutex;
    std::unordered_map<int32_t, std::unique_ptr<DecodedFrame>> m_frames;
};

struct StepFigures {
    double reassemble = 0, decodeStore = 0, drain = 0;
    size_t frames = 0;
};

// One presenter on the calling thread (a decoder of one thread, so that its work is counted):
// pieces in, one decode step, one drain, per frame.
StepFigures PerFrame(const Stream& stream, bool bufferPerFrame) {
    videotest::RecordingHost names(video::kBackendBgra);
    names.AddUser(kFirstPresenter, "presenter");
    BufferPerFrameStore old;
    struct Host : video::VideoReceiverHost {
        videotest::RecordingHost* names;
        BufferPerFrameStore* old = nullptr;
        bool UserName(int32_t id, std::string* name) override { return names->UserName(id, name); }
        int32_t RoomFps() override { return 30; }
        int BackendKind() override { return video::kBackendBgra; }
        void StoreFrame(int32_t id, int32_t w, int32_t h, const uint8_t* pixels) override {
            if (old) old->Store(id, w, h, pixels);
            else StoreDecodedFrame(id, w, h, pixels);
        }
    } host;
    host.names = &names;
    if (bufferPerFrame) host.old = &old;
    video::VideoReceivers receivers(host, {1, false, 31});
    std::vector<double> reassemble, decode, drain;
    for (int pass = 0; pass < 2; ++pass) {  // the first pass warms up
        for (const auto& pieces : stream.frames) {
            double start = ThreadCpuMs();
            for (const Piece& piece : pieces)
                receivers.OnMessage(piece.timestamp, kFirstPresenter, piece.code, piece.data.size(),
                                    piece.data.data());
            const double a = ThreadCpuMs() - start;
            start = ThreadCpuMs();
            video::VideoReceiver* receiver = receivers.Find(kFirstPresenter);
            if (receiver) receiver->DecodeStep(false);
            const double b = ThreadCpuMs() - start;
            start = ThreadCpuMs();
            if (bufferPerFrame) old.Drain();
            else DrainDecodedFrames([](const DecodedFrame&) { return true; });
            const double c = ThreadCpuMs() - start;
            if (pass == 1) {
                reassemble.push_back(a);
                decode.push_back(b);
                drain.push_back(c);
            }
        }
    }
    return {Median(reassemble), Median(decode), Median(drain), reassemble.size()};
}

// The store and the drain alone, one 1280 x 720 frame each round (new pixels every time), with
// a new buffer per frame and with the pools; median ms of each, rounds alternating.
std::pair<double, double> StoreAndDrainMs() {
    std::vector<std::vector<uint8_t>> pixels(2, std::vector<uint8_t>(size_t{kWidth} * kHeight * 4));
    for (size_t i = 0; i < pixels[0].size(); ++i)
        pixels[0][i] = static_cast<uint8_t>(i * 7), pixels[1][i] = static_cast<uint8_t>(i * 11);
    BufferPerFrameStore old;
    std::vector<double> before, after;
    for (int round = 0; round < 400; ++round) {
        const uint8_t* frame = pixels[round % 2].data();
        double start = ThreadCpuMs();
        old.Store(kFirstPresenter, kWidth, kHeight, frame);
        old.Drain();
        const double a = ThreadCpuMs() - start;
        start = ThreadCpuMs();
        StoreDecodedFrame(kFirstPresenter, kWidth, kHeight, frame);
        DrainDecodedFrames([](const DecodedFrame&) { return true; });
        const double b = ThreadCpuMs() - start;
        if (round >= 20) before.push_back(a), after.push_back(b);
    }
    ReleaseDecodedFramePools();
    return {Median(before), Median(after)};
}

// dav1d alone on the same stream: one thread, a frame delay of 1, each frame's picture fetched.
double RawDav1dMs(const Stream& stream) {
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = 1;
    settings.max_frame_delay = 1;
    Dav1dContext* context = nullptr;
    if (dav1d_open(&context, &settings) != 0) return -1;
    std::vector<double> times;
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& frame : stream.coded) {
            const double start = ThreadCpuMs();
            Dav1dData data{};
            uint8_t* buffer = dav1d_data_create(&data, frame.size());
            std::memcpy(buffer, frame.data(), frame.size());
            while (data.sz > 0) {
                const int rc = dav1d_send_data(context, &data);
                if (rc < 0 && rc != DAV1D_ERR(EAGAIN)) break;
                Dav1dPicture picture{};
                if (dav1d_get_picture(context, &picture) == 0) dav1d_picture_unref(&picture);
            }
            Dav1dPicture picture{};
            if (dav1d_get_picture(context, &picture) == 0) dav1d_picture_unref(&picture);
            dav1d_data_unref(&data);
            if (pass == 1) times.push_back(ThreadCpuMs() - start);
        }
    dav1d_close(&context);
    return Median(times);
}

// libyuv's I420 to ARGB of one 1280 x 720 picture, and one frame's memcpy.
std::pair<double, double> RawConvertAndCopyMs() {
    std::vector<uint8_t> y(static_cast<size_t>(kWidth) * kHeight, 100);
    std::vector<uint8_t> u(static_cast<size_t>(kWidth / 2) * (kHeight / 2), 90);
    std::vector<uint8_t> v(u.size(), 160);
    std::vector<uint8_t> argb(static_cast<size_t>(kWidth) * kHeight * 4), copy(argb.size());
    std::vector<double> convert, memcpyMs;
    for (int i = 0; i < 60; ++i) {
        double start = ThreadCpuMs();
        libyuv::I420ToARGB(y.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2,
                           argb.data(), kWidth * 4, kWidth, kHeight);
        convert.push_back(ThreadCpuMs() - start);
        start = ThreadCpuMs();
        std::memcpy(copy.data(), argb.data(), argb.size());
        memcpyMs.push_back(ThreadCpuMs() - start);
        argb[i] ^= copy[i + 1];
    }
    return {Median(convert), Median(memcpyMs)};
}


bool SaveStream(const Stream& stream, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const uint32_t frames = static_cast<uint32_t>(stream.frames.size());
    std::fwrite(&frames, 4, 1, f);
    for (const auto& pieces : stream.frames) {
        const uint32_t n = static_cast<uint32_t>(pieces.size());
        std::fwrite(&n, 4, 1, f);
        for (const Piece& piece : pieces) {
            const uint32_t length = static_cast<uint32_t>(piece.data.size());
            std::fwrite(&piece.timestamp, 8, 1, f);
            std::fwrite(&piece.code, 4, 1, f);
            std::fwrite(&length, 4, 1, f);
            std::fwrite(piece.data.data(), 1, length, f);
        }
    }
    return std::fclose(f) == 0;
}

bool LoadStream(const std::string& path, Stream* stream) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint32_t frames = 0;
    bool ok = std::fread(&frames, 4, 1, f) == 1 && frames < 100000;
    for (uint32_t i = 0; ok && i < frames; ++i) {
        uint32_t n = 0;
        ok = std::fread(&n, 4, 1, f) == 1 && n < 1000;
        std::vector<Piece> pieces(ok ? n : 0);
        std::vector<uint8_t> whole;
        for (Piece& piece : pieces) {
            uint32_t length = 0;
            ok = ok && std::fread(&piece.timestamp, 8, 1, f) == 1 &&
                 std::fread(&piece.code, 4, 1, f) == 1 && std::fread(&length, 4, 1, f) == 1 &&
                 length <= video::VIDEO_PIECE_MAX;
            if (!ok) break;
            piece.data.resize(length);
            ok = std::fread(piece.data.data(), 1, length, f) == length;
            whole.insert(whole.end(), piece.data.begin(), piece.data.end());
        }
        stream->frames.push_back(std::move(pieces));
        stream->coded.push_back(std::move(whole));
    }
    std::fclose(f);
    return ok && !stream->frames.empty();
}

// A watcher's host: presenters kFirstPresenter on in the user table, pictures into the
// decoded-frame store.
class StoringHost : public video::VideoReceiverHost {
public:
    explicit StoringHost(int presenters) {
        for (int p = 0; p < presenters; ++p)
            m_names.AddUser(kFirstPresenter + p, "presenter" + std::to_string(p));
    }
    bool UserName(int32_t id, std::string* name) override { return m_names.UserName(id, name); }
    int32_t RoomFps() override { return 30; }
    int BackendKind() override { return video::kBackendBgra; }
    void StoreFrame(int32_t id, int32_t w, int32_t h, const uint8_t* pixels) override {
        StoreDecodedFrame(id, w, h, pixels);
        ++stored;
        const int32_t p = id - kFirstPresenter;
        if (p >= 0 && p < static_cast<int32_t>(video::kMaxReceivers)) ++storedBy[p];
    }
    std::atomic<size_t> stored{0};
    std::atomic<size_t> storedBy[video::kMaxReceivers]{};

private:
    videotest::RecordingHost m_names{video::kBackendBgra};
};

// The user list panel: drains the store at 30 fps into texture-sized copies as the software
// renderer keeps them, until destroyed.
class Panel {
public:
    explicit Panel(int presenters) : m_textures(presenters), m_thread([this] { Run(); }) {}
    ~Panel() {
        m_stop = true;
        m_thread.join();
    }

private:
    void Run() {
        auto next = std::chrono::steady_clock::now();
        while (!m_stop) {
            DrainDecodedFrames([&](const DecodedFrame& frame) {
                auto& texture = m_textures[frame.id - kFirstPresenter];
                texture.assign(frame.pixels.begin(), frame.pixels.end());
                return true;
            });
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
    }
    std::atomic<bool> m_stop{false};
    std::vector<std::vector<uint8_t>> m_textures;
    std::thread m_thread;
};

// The watcher: four presenters, real decode threads, drained at 30 fps.
void Watch(const Stream& stream, int seconds) {
    size_t bytes = 0;
    for (const auto& frame : stream.coded) bytes += frame.size();
    const auto [hwm1, rss1] = Resident();
    StoringHost host(kPresenters);
    Panel panel(kPresenters);
    {
        video::VideoReceivers receivers(host);
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        size_t sent = 0;
        for (size_t i = 0; std::chrono::steady_clock::now() - start <
                           std::chrono::seconds(seconds);
             ++i) {
            const auto& frame = stream.frames[i % stream.frames.size()];
            for (int p = 0; p < kPresenters; ++p)
                for (const Piece& piece : frame)
                    receivers.OnMessage(piece.timestamp + i, kFirstPresenter + p, piece.code,
                                        piece.data.size(), piece.data.data());
            sent += kPresenters;
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto [hwm, rss] = Resident();
        std::printf("watcher, %d presenters at %dx%d, 30 fps for %d s: %zu frames sent, %zu "
                    "stored\n",
                    kPresenters, kWidth, kHeight, seconds, sent, host.stored.load());
        std::printf("  resident memory: VmHWM %.1f MiB, VmRSS %.1f MiB (goal under 150 MB); "
                    "before the receivers VmRSS %.1f MiB (of which the stream %.1f MiB)\n",
                    hwm, rss, rss1, bytes / 1048576.0);
        (void)hwm1;
        receivers.DropAll();
    }
}

// Malloc's own view, over all arenas: bytes taken from the system for them, how much of that is
// free, and the bytes in blocks mapped on their own.
std::string MallocView() {
    const struct mallinfo2 m = mallinfo2();
    char text[160];
    std::snprintf(text, sizeof text, "arenas %.1f MiB (of which free %.1f MiB), mapped blocks %.1f MiB",
                  m.arena / 1048576.0, m.fordblks / 1048576.0, m.hblkhd / 1048576.0);
    return text;
}

// Coded frames, the first a key frame, as the pieces of a presentation the voice client hands
// over (the frames themselves are not kept).
Stream Pieces(const std::vector<std::vector<uint8_t>>& coded) {
    video::VideoPieceWriter writer;
    videotest::RecordingLink link;
    Stream stream;
    for (size_t i = 0; i < coded.size(); ++i) {
        writer.SendFrame(link, coded[i].data(), coded[i].size(), i == 0, true, kFirstPresenter, -1,
                         1700000000000ull + 33 * i);
        TakePieces(link, &stream);
    }
    stream.coded = {};
    return stream;
}

// A crowd of presenters at one watcher: each in turn sends one key frame just under the frame
// cap (a real 320 x 180 key frame grown by a padding unit), then all of them small frames so
// none goes idle, through receivers with their own decode threads and the store drained at
// 30 fps. With `together`, every presenter sends such key frames back to back, four rounds,
// before the small frames: the byte limits, not the pace, hold them back. The peak resident
// memory, malloc's view and the most bytes the receivers counted.
void Crowd(int presenters, bool together) {
    constexpr int kSmallWidth = 320, kSmallHeight = 180, kSmallFrames = 60;
    std::vector<std::vector<uint8_t>> coded =
        videotest::CodedPattern(kSmallWidth, kSmallHeight, kSmallFrames, 30, 2);
    if (coded.size() != kSmallFrames) return;
    const size_t largeBytes = video::kMaxPartialFrameBytes - 4096;
    coded[0] = videotest::PadTo(coded[0], largeBytes);
    if (coded[0].size() != largeBytes) return;
    Stream stream = Pieces(coded);
    // Only the pieces stay: what is resident beyond them is the watcher's.
    coded = {};
    const auto [hwm0, rss0] = Resident();
    StoringHost host(presenters);
    Panel panel(presenters);
    size_t peakHeld = 0;
    {
        video::VideoReceivers receivers(host);
        const auto send = [&](int presenter, size_t frame) {
            for (const Piece& piece : stream.frames[frame]) {
                receivers.OnMessage(piece.timestamp, kFirstPresenter + presenter, piece.code,
                                    piece.data.size(), piece.data.data());
                peakHeld = std::max(peakHeld, receivers.HeldBytes());
            }
        };
        // One after the other: each key frame goes in while those before it are decoded.
        for (int round = 0; round < (together ? 4 : 1); ++round)
            for (int p = 0; p < presenters; ++p) {
                send(p, 0);
                if (!together) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        for (size_t frame = 1; frame < stream.frames.size(); ++frame) {
            for (int p = 0; p < presenters; ++p) send(p, frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto [hwm, rss] = Resident();
        std::printf("crowd: %d presenters, %s (%zu bytes each), then %zu small frames each; "
                    "%zu pictures stored\n",
                    presenters, together ? "four rounds of key frames back to back" : "a key frame each in turn",
                    largeBytes, stream.frames.size() - 1, host.stored.load());
        std::printf("  resident memory: VmHWM %.1f MiB, VmRSS %.1f MiB (goal under 200 MB; before "
                    "the receivers VmRSS %.1f MiB)\n",
                    hwm, rss, rss0);
        std::printf("  most bytes the receivers counted: %.1f MiB (limit %.1f MiB); %s\n",
                    peakHeld / 1048576.0, video::kMaxReceiveBytes / 1048576.0, MallocView().c_str());
        receivers.DropAll();
    }
    (void)hwm0;
}

// A crowd of presenters at one watcher, each sharing a screen at 4096 x 2304, the largest a
// sender makes: a key frame and then frames that refer to it, decoded on the receivers' threads
// and drained at 30 fps into texture-sized copies. The picture limits let as many show as they
// hold. With `unbounded` the total limit is lifted (each presenter's own stays): how the watcher
// fares without it.
void CrowdOfPictures(int presenters, bool unbounded) {
    constexpr int kLargeWidth = 4096, kLargeHeight = 2304, kFrames = 12;
    const Stream stream = Pieces(videotest::CodedPattern(kLargeWidth, kLargeHeight, kFrames, 15, 4));
    if (stream.frames.size() != kFrames) return;
    const auto [hwm0, rss0] = Resident();
    StoringHost host(presenters);
    Panel panel(presenters);
    size_t peakPictures = 0;
    {
        video::ByteBudget noTotal(SIZE_MAX);
        video::ReceiverOptions options;
        if (unbounded) options.pictures = &noTotal;
        video::VideoReceivers receivers(host, options);
        for (size_t frame = 0; frame < stream.frames.size(); ++frame) {
            for (int p = 0; p < presenters; ++p)
                for (const Piece& piece : stream.frames[frame])
                    receivers.OnMessage(piece.timestamp, kFirstPresenter + p, piece.code,
                                        piece.data.size(), piece.data.data());
            for (int wait = 0; wait < 10; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                peakPictures = std::max(peakPictures, unbounded ? noTotal.Used() : receivers.PictureBytes());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto [hwm, rss] = Resident();
        int whole = 0;
        for (int p = 0; p < presenters; ++p) whole += host.storedBy[p] == stream.frames.size();
        std::printf("pictures: %d presenters at %dx%d, %zu frames each, %s: %d showed every "
                    "frame, %zu pictures stored\n",
                    presenters, kLargeWidth, kLargeHeight, stream.frames.size(),
                    unbounded ? "no total picture limit" : "picture limits", whole,
                    host.stored.load());
        std::printf("  resident memory: VmHWM %.1f MiB, VmRSS %.1f MiB (before the receivers VmRSS "
                    "%.1f MiB); most picture bytes counted %.1f MiB (total limit %s)\n",
                    hwm, rss, rss0, peakPictures / 1048576.0,
                    unbounded ? "none" : std::to_string(video::kMaxPictureBytes >> 20).append(" MiB").c_str());
        receivers.DropAll();
    }
    (void)hwm0;
}

}  // namespace

int main(int argc, char** argv) {
    // The crowds: presenters, and a word that changes how they send.
    const bool crowd = argc > 2 && std::strcmp(argv[1], "--crowd") == 0;
    if (crowd || (argc > 2 && std::strcmp(argv[1], "--pictures") == 0)) {
        SetAppPresenceCheck(AlwaysThere);
        const int presenters = std::clamp(std::atoi(argv[2]), 1, static_cast<int>(video::kMaxReceivers));
        if (crowd) Crowd(presenters, argc > 3 && std::strcmp(argv[3], "together") == 0);
        else CrowdOfPictures(presenters, argc > 3 && std::strcmp(argv[3], "unbounded") == 0);
        ReleaseDecodedFramePools();
        DrainDecodedFrames(nullptr);
        return 0;
    }
    if (argc > 3 && std::strcmp(argv[1], "--watch") == 0) {
        SetAppPresenceCheck(AlwaysThere);
        Stream stream;
        if (!LoadStream(argv[2], &stream)) return 1;
        Watch(stream, std::max(1, std::atoi(argv[3])));
        ReleaseDecodedFramePools();
        DrainDecodedFrames(nullptr);
        return 0;
    }
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 90;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    SetAppPresenceCheck(AlwaysThere);

    const Stream stream = MakeStream(count);
    if (stream.frames.empty()) {
        std::fprintf(stderr, "bench_video_receive: the encoder did not start\n");
        return 1;
    }
    size_t bytes = 0, pieces = 0, largest = 0;
    for (size_t i = 0; i < stream.coded.size(); ++i) {
        bytes += stream.coded[i].size();
        pieces += stream.frames[i].size();
        largest = std::max(largest, stream.coded[i].size());
    }
    std::printf("stream: %zu frames %dx%d, %.1f kB a frame on average, largest %.1f kB, %.2f "
                "pieces a frame\n",
                stream.coded.size(), kWidth, kHeight, bytes / 1024.0 / stream.coded.size(),
                largest / 1024.0, static_cast<double>(pieces) / stream.coded.size());

    std::printf("CPU per received frame (median, one presenter, decoder on one thread):\n");
    std::printf("  %-44s %10s %14s %10s %10s\n", "", "reassemble", "decode+store", "drain",
                "total");
    for (bool bufferPerFrame : {true, false, true, false}) {
        const StepFigures f = PerFrame(stream, bufferPerFrame);
        std::printf("  %-44s %7.3f ms %11.3f ms %7.3f ms %7.3f ms\n",
                    bufferPerFrame ? "before: a new buffer per frame, freed by drain"
                                   : "after: buffers pooled per presenter",
                    f.reassemble, f.decodeStore, f.drain, f.reassemble + f.decodeStore + f.drain);
    }
    const double dav1dMs = RawDav1dMs(stream);
    const auto [convertMs, copyMs] = RawConvertAndCopyMs();
    const auto [storeBefore, storeAfter] = StoreAndDrainMs();
    std::printf("  store and drain alone: before %.3f ms, after %.3f ms (raw: memcpy of a frame "
                "%.3f ms)\n",
                storeBefore, storeAfter, copyMs);
    std::printf("  raw: dav1d decode %.3f ms + libyuv I420ToARGB %.3f ms + memcpy of a frame "
                "%.3f ms = %.3f ms\n",
                dav1dMs, convertMs, copyMs, dav1dMs + convertMs + copyMs);

    // The watcher, in a process of its own.
    const std::string path = "/tmp/tandro_bench_video_receive.bin";
    if (!SaveStream(stream, path)) {
        std::fprintf(stderr, "bench_video_receive: cannot write %s\n", path.c_str());
        return 1;
    }
    std::fflush(stdout);
    const std::string command =
        std::string(argv[0]) + " --watch " + path + " " + std::to_string(seconds);
    int status = std::system(command.c_str());
    std::remove(path.c_str());
    // The crowd, in a process of its own as well.
    std::fflush(stdout);
    for (const char* mode : {"", " together"})
        if (status == 0) status = std::system((std::string(argv[0]) + " --crowd 16" + mode).c_str());
    for (const char* mode : {" unbounded", ""})
        if (status == 0) status = std::system((std::string(argv[0]) + " --pictures 8" + mode).c_str());
    ReleaseDecodedFramePools();
    DrainDecodedFrames(nullptr);
    return status == 0 ? 0 : 1;
}

// Screen-sharing codec cost on screen-like content: text pages that turn every second, a
// document scrolling by 6 rows a frame, and a photo-like picture panning by 2 pixels a frame,
// all generated deterministically. Encode frames per second with the sender's configuration
// beside aomenc in real-time mode on the same frames (written as y4m) at the same speed and
// settings, decode beside the dav1d program, and the time from a frame's capture to its
// stored decoded copy at a 15 fps pace. Run it on two cores:
//
//   taskset -c 0,1 build/release/bench/bench_video_codec [frames]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/video_process/ScreenContent.h"
#include "tests/video_process/VideoTestKit.h"
#include "video_process/Av1Encoder.h"
#include "video_process/VideoDecoder.h"
#include "video_process/VideoModes.h"
#include "video_process/VideoPacket.h"
#include "video_process/VideoReceiver.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

// Wall-clock seconds since `since`, on the steady clock so clock adjustments don't skew timings.
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Counts the CPUs in this process's affinity mask, so under `taskset -c 0,1` it gives 2 rather
// than the machine's total; if sched_getaffinity fails it falls back to hardware_concurrency.
int UsableProcessors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

// A picture size and the capture mode whose row in the default mode table sets the encoder
// settings.
struct Size {
    int width, height, mode;
};

// Packs the planes one after another: Y is w*h bytes, then U, then V, each (w/2)*(h/2). For 352 x
// 196 that is 68,992 + 17,248 + 17,248 = 103,488 bytes. `stride` is the source row length in
// bytes, which lets the photo case read a window of a wider picture.
std::vector<uint8_t> ToI420(const std::vector<uint8_t>& bgra, int w, int h, int stride) {
    std::vector<uint8_t> yuv(static_cast<size_t>(w) * h * 3 / 2);
    uint8_t* y = yuv.data();
    uint8_t* u = y + static_cast<size_t>(w) * h;
    uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
    video::CaptureToI420(bgra.data(), stride, w, h, y, w, u, v, w / 2);
    return yuv;
}

// `count` frames of one kind of screen content as I420, as the sender converts captures.
std::vector<std::vector<uint8_t>> MakeFrames(const std::string& kind, int w, int h, int count) {
    std::vector<std::vector<uint8_t>> frames;
    if (kind == "text") {
        std::vector<uint8_t> page;
        for (int i = 0; i < count; ++i) {
            // A new page every 15 frames (one second at 15 fps), and frame i shows page i/15:
            // frames 0–14 show page 0, frames 15–29 show page 1. In between, each frame is a copy
            // of the same converted page.
            if (i % 15 == 0) page = ToI420(videotest::TextPage(w, h, i / 15), w, h, w * 4);
            frames.push_back(page);
        }
    } else if (kind == "scroll") {
        // The document is tall enough for the last view. Frame i copies BGRA rows 6i through
        // 6i+h-1 (4 bytes a pixel), so the last view ends at row 6(count-1)+h, which is inside the
        // document.
        const int rows = h + count * 6;
        const std::vector<uint8_t> document = videotest::Document(w, rows);
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> view(document.begin() + static_cast<ptrdiff_t>(i) * 6 * w * 4,
                                      document.begin() + static_cast<ptrdiff_t>(i * 6 + h) * w * 4);
            frames.push_back(ToI420(view, w, h, w * 4));
        }
    } else {
        // The photo is 2*count pixels wider than the frame. Frame i starts 2i pixels (8i bytes)
        // into the first row and keeps the stride at wide*4, so each row reads w pixels of a wider
        // row. Copying through to the end leaves enough bytes for the last row, because w*4 + 8i ≤
        // wide*4.
        const int wide = w + count * 2;
        const std::vector<uint8_t> photo = videotest::Photo(wide, h, 0);
        for (int i = 0; i < count; ++i)
            frames.push_back(ToI420(std::vector<uint8_t>(photo.begin() + i * 2 * 4, photo.end()), w, h, wide * 4));
    }
    return frames;
}

// The header gives width, height, fps:1, progressive, square pixels and 4:2:0 chroma. Each frame
// follows a "FRAME" line as the packed I420 bytes that MakeFrames produced.
void WriteY4m(const std::string& path, int w, int h, int fps,
              const std::vector<std::vector<uint8_t>>& frames) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fprintf(f, "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg\n", w, h, fps);
    for (const auto& frame : frames) {
        std::fputs("FRAME\n", f);
        std::fwrite(frame.data(), 1, frame.size(), f);
    }
    std::fclose(f);
}

// The thumbnail row is used as it is. For presentation mode, the row is adjusted with the larger
// side of the picture before the settings are derived for this size and processor count.
video::EncoderSettings SettingsFor(const Size& s, int processors) {
    video::VideoModeRow row = video::kDefaultVideoModes[video::ModeIndex(s.mode)];
    if (s.mode == video::CAPTURE_MODE_PRESENTATION)
        video::SetPresentationRow(&row, std::max(s.width, s.height), 15);
    return video::SettingsForRow(row, s.width, s.height, processors);
}

// Returns 0 when the file cannot be opened.
long FileSize(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
}

// Times the command through the shell, process start included; returns -1 when the exit status is
// nonzero, and callers ignore nonpositive times.
double RunCommand(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    // At least 10 frames, 150 by default; a non-numeric argument gives atoi 0, and so 10 frames.
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 150;
    const int processors = UsableProcessors();
    const std::string dir = "/tmp/tandro_bench_video";
    std::system(("mkdir -p " + dir).c_str());
    std::printf("%d frames per size, %d usable processors, encoder threads %d, decoder threads %d\n",
                count, processors, video::EncoderThreadCount(processors),
                video::DecoderThreadCount(processors));
    std::printf("%-18s %12s %12s %8s %12s %12s %10s %10s\n", "content", "encode fps", "aomenc fps",
                "ratio", "decode fps", "dav1d fps", "kB/frame", "aomenc kB");

    // Three sizes times three kinds of content make nine result rows. Each row's y4m and ivf files
    // in dir are rewritten on every run.
    const Size sizes[] = {{352, 196, video::CAPTURE_MODE_THUMBNAIL},
                          {1280, 720, video::CAPTURE_MODE_PRESENTATION},
                          {1920, 1080, video::CAPTURE_MODE_PRESENTATION}};
    for (const Size& size : sizes)
    for (const std::string kind : {"text", "scroll", "photo"}) {
        const auto frames = MakeFrames(kind, size.width, size.height, count);
        const std::string tag = kind + " " + std::to_string(size.width) + "x" + std::to_string(size.height);
        const std::string file = kind + "_" + std::to_string(size.width) + "x" + std::to_string(size.height);
        const std::string y4m = dir + "/" + file + ".y4m";
        const std::string ivf = dir + "/" + file + ".ivf";
        WriteY4m(y4m, size.width, size.height, 15, frames);

        // The same settings feed both our encoder and the aomenc command line, so bitrate,
        // quantizer range, threads and fps match.
        const video::EncoderSettings settings = SettingsFor(size, processors);
        // One encoder run over all frames, from a fresh encoder; the seconds it took.
        int speed = 0;
        std::vector<std::vector<uint8_t>> coded;
        // Each call builds and initialises a fresh encoder, so frame 0 is again the key frame. The
        // time excludes Init. `coded` is cleared first, so afterwards it holds only the latest
        // run's output, which the decoding below uses.
        const auto encodeAll = [&]() -> double {
            video::Av1Encoder encoder;
            if (encoder.Init(settings) != 0) return -1;
            speed = encoder.Speed();
            coded.clear();
            const auto encodeStart = Clock::now();
            for (int i = 0; i < count; ++i) {
                // The encoder's source planes have their own strides, so the packed I420 frame is
                // copied row by row: Y rows of width bytes, then U and V rows of width/2 bytes
                // each.
                video::I420Planes src = encoder.Source(size.width, size.height);
                const uint8_t* in = frames[i].data();
                for (int row = 0; row < size.height; ++row)
                    std::copy_n(in + row * size.width, size.width, src.y + row * src.yStride);
                in += static_cast<size_t>(size.width) * size.height;
                for (uint8_t* plane : {src.u, src.v}) {
                    for (int row = 0; row < size.height / 2; ++row)
                        std::copy_n(in + row * (size.width / 2), size.width / 2, plane + row * src.uvStride);
                    in += static_cast<size_t>(size.width / 2) * (size.height / 2);
                }
                // The second argument is true only for frame 0. The callback copies each coded
                // unit into `coded`.
                encoder.Encode(i, i == 0, [&](const uint8_t* d, size_t n, bool) { coded.emplace_back(d, d + n); });
            }
            return Seconds(encodeStart);
        };
        // This first run is not timed into the results; it checks that Init succeeds and supplies
        // the frames for the ivf file.
        if (encodeAll() < 0) {
            std::printf("%s: encoder refused\n", tag.c_str());
            continue;
        }
        size_t bytes = 0;
        {
            videotest::IvfWriter writer(ivf, size.width, size.height, 15);
            for (const auto& c : coded) {
                writer.Frame(c.data(), c.size());
                bytes += c.size();
            }
        }

        char aomenc[1024];
        // aomenc runs on the same y4m with our encoder's speed as --cpu-used, our threads and
        // quantizers, --limit set to the frame count, and all its output discarded.
        std::snprintf(aomenc, sizeof aomenc,
                      "aomenc --rt --cpu-used=%d --threads=%d --lag-in-frames=0 --disable-kf "
                      "--target-bitrate=%d --min-q=%d --max-q=%d --tile-rows=2 --row-mt=1 "
                      "--frame-parallel=1 --max-intra-rate=%d --tune-content=default "
                      "--fps=%d/1 --timebase=1/%d --limit=%d --ivf -q -o %s/%s_aomenc.ivf %s "
                      ">/dev/null 2>&1",
                      speed, settings.threads, settings.targetKbps, settings.minQuantizer,
                      settings.maxQuantizer, settings.maxKeyBitratePct, settings.fps, settings.fps, count,
                      dir.c_str(), file.c_str(), y4m.c_str());
        // Three rounds each, alternating, the fastest of each: on a shared machine the
        // fastest run is the one least disturbed by others.
        double encodeSeconds = 1e9, aomSeconds = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            const double ours = encodeAll();
            const double theirs = RunCommand(aomenc);
            // Nonpositive times mark failed runs and are skipped. If every aomenc run fails,
            // aomSeconds stays at 1e9 and is turned into -1 just below.
            if (ours > 0) encodeSeconds = std::min(encodeSeconds, ours);
            if (theirs > 0) aomSeconds = std::min(aomSeconds, theirs);
        }
        if (aomSeconds >= 1e9) aomSeconds = -1;
        const double encodeFps = count / encodeSeconds;
        // The IVF file's headers: 32 bytes, then 12 a frame.
        const double aomKb = (static_cast<double>(FileSize(dir + "/" + file + "_aomenc.ivf")) - 32 - 12.0 * count) / 1024 / count;

        video::VideoDecoder decoder(processors);
        const auto decodeStart = Clock::now();
        int pictures = 0;
        for (const auto& c : coded) {
            decoder.Decode(c.data(), c.size(), true);
            video::DecodedPicture picture;
            // The break stops after the first picture, so each coded frame adds at most one to
            // `pictures`. decodeFps divides by the pictures counted, while the dav1d rate divides
            // by count.
            while (decoder.GetFrame(&picture) == 0) {
                ++pictures;
                break;
            }
        }
        const double decodeFps = pictures / Seconds(decodeStart);
        char dav1d[512];
        // dav1d gets the same thread count as our decoder and a frame delay of 1, and its pictures
        // go to the null muxer.
        std::snprintf(dav1d, sizeof dav1d,
                      "dav1d -q --threads %d --framedelay 1 -i %s -o /dev/null --muxer null",
                      video::DecoderThreadCount(processors), ivf.c_str());
        const double dav1dSeconds = RunCommand(dav1d);
        // -1 when no aomenc run succeeded; the ratio column then prints 0.
        const double aomFps = aomSeconds > 0 ? count / aomSeconds : -1.0;
        std::printf("%-18s %12.1f %12.1f %8.2f %12.1f %12.1f %10.1f %10.1f\n", tag.c_str(), encodeFps,
                    aomFps, aomFps > 0 ? encodeFps / aomFps : 0.0, decodeFps,
                    dav1dSeconds > 0 ? count / dav1dSeconds : -1.0, bytes / 1024.0 / count, aomKb);
        std::fflush(stdout);
    }

    // Capture to stored decoded copy at 15 fps, 1280 x 720, through the pieces and a receiver.
    {
        const Size size{1280, 720, video::CAPTURE_MODE_PRESENTATION};
        videotest::RecordingHost host(video::kBackendRgba);
        // Id 5 is the sender id passed to EncodeAndSend below, so the receivers find a named user
        // for it.
        host.AddUser(5, "presenter");
        video::VideoReceivers receivers(host, {processors, true, 31});
        video::Av1Encoder encoder;
        encoder.Init(SettingsFor(size, processors));
        video::VideoPieceWriter writer;
        videotest::RecordingLink link;
        // At most 60 frames, which is four seconds at 15 fps.
        const int frames = std::min(count, 60);
        std::vector<double> latencies;
        for (int i = 0; i < frames; ++i) {
            const auto tick = Clock::now();
            const auto bgra = videotest::CapturePattern(size.width, size.height, i);
            videotest::LoadSource(encoder, bgra, size.width, size.height);
            video::EncodeAndSend(link, writer, encoder, i, i == 0, true, 5, -1, nullptr);
            for (const auto& call : link.calls)
                for (int slot = 0; slot < video::kVideoSendBuffers; ++slot) {
                    // Skips parts that are absent or at most 36 bytes long. The first 28 bytes are
                    // the header read here; the rest is handed to the receivers with a length of
                    // size − 28.
                    if (!call.present[slot] || call.parts[slot].size() <= 36) continue;
                    video::VideoPacketHeader h;
                    video::ReadVideoPacketHeader(call.parts[slot].data(), call.parts[slot].size(), &h);
                    receivers.OnMessage(h.timestamp, h.from, h.code, call.parts[slot].size() - 28,
                                        call.parts[slot].data() + 28);
                }
            link.calls.clear();
            // Waits up to 5000 for the (i+1)-th stored copy and records the latency from the
            // capture tick in ms. Frames that time out are left out, so the reported count can be
            // below `frames`.
            if (host.WaitStored(5, i + 1, 5000)) latencies.push_back(Seconds(tick) * 1000);
            // 1000/15 is 66 in integer ms, so the pace is about 15.2 fps. If a frame took longer
            // than that, there is no sleep.
            std::this_thread::sleep_until(tick + std::chrono::milliseconds(1000 / 15));
        }
        // After sorting, the median is index size/2 and p95 is index size*95/100; with 60
        // latencies these are indices 30 and 57.
        std::sort(latencies.begin(), latencies.end());
        if (!latencies.empty())
            std::printf("capture to stored copy at 15 fps, 1280x720: median %.1f ms, p95 %.1f ms, "
                        "max %.1f ms over %zu frames\n",
                        latencies[latencies.size() / 2], latencies[latencies.size() * 95 / 100],
                        latencies.back(), latencies.size());
    }
    return 0;
}

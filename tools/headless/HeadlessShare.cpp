#include "tools/headless/HeadlessShare.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "state/FrameStore.h"
#include "platform/Clock.h"
#include "video_process/ColourConvert.h"
#include "video_process/ShareCapture.h"
#include "video_process/VideoProcess.h"
#include "video_process/VideoWorld.h"
#include "video_process/sharing/WindowList.h"
#include "voice/VoiceClient.h"
#include "world/client/AttributeTable.h"
#include "world/session/WorldSession.h"

namespace headless {

namespace {

// The window's sender and receivers on hosts that count what they hand on: every frame that
// went out (the sender's preview of it) and every frame received and stored (the store keeps
// only the newest of each presenter, so the main loop cannot count them).
class CountingSenderHost final : public video::ProcessSenderHost {
public:
    int BackendKind() override { return video::kBackendRgba; }
    void StoreFrame(int32_t, int32_t, int32_t, const uint8_t*) override { ++sent; }
    std::atomic<int> sent{0};
};

class CountingReceiverHost final : public video::ProcessReceiverHost {
public:
    void StoreFrame(int32_t sessionId, int32_t width, int32_t height,
                    const uint8_t* pixels) override {
        ++stored;
        ProcessReceiverHost::StoreFrame(sessionId, width, height, pixels);
    }
    std::atomic<int> stored{0};
};

CountingSenderHost g_senderHost;
CountingReceiverHost g_receiverHost;
std::unique_ptr<video::VideoReceivers> g_receivers;

video::VideoSender& Sender() {
    static video::WorldVideoLink link;
    static video::ShareCapture capture;
    static video::VideoSender sender(link, capture, g_senderHost);
    return sender;
}

int OnVideoPiece(uint64_t timestamp, int32_t from, int32_t code, uint32_t length,
                 const uint8_t* data) {
    return g_receivers->OnMessage(timestamp, from, static_cast<uint32_t>(code), length, data);
}

bool g_sharing = false;
uint64_t g_nextShareTry = 0;
uint64_t g_nextWrite = 0;
bool g_anyReceived = false;
DecodedFrame g_last;
bool g_lastWritten = true;
bool g_writeFailed = false;
// Writes a PNG off the main loop, which must keep taking frames meanwhile.
std::thread g_writer;
DecodedFrame g_writing;

void TakeFrames() {
    DrainDecodedFrames([](const DecodedFrame& frame) {
        if (!g_anyReceived)
            std::printf("frame %d %dx%d\n", frame.id, frame.width, frame.height);
        g_anyReceived = true;
        g_last = frame;
        g_lastWritten = false;
        return true;
    });
}

void WritePng(const DecodedFrame& frame, const std::string& folder) {
    // The frames are stored R, G, B, A: what a PNG holds.
    const std::string path = folder + "/last.png";
    if (!stbi_write_png(path.c_str(), frame.width, frame.height, 4, frame.pixels.data(),
                        frame.width * 4) &&
        !g_writeFailed) {
        std::fprintf(stderr, "tandro-headless: cannot write %s\n", path.c_str());
        g_writeFailed = true;  // once: the folder was fine at start
    }
}

void WriteLast(const ShareOptions& options, bool wait) {
    if (g_writer.joinable()) g_writer.join();
    if (g_lastWritten || g_last.pixels.empty()) return;
    g_lastWritten = true;
    if (wait) {
        WritePng(g_last, options.framesOut);
        return;
    }
    g_writing = g_last;
    g_writer = std::thread([folder = options.framesOut] { WritePng(g_writing, folder); });
}

void TryShare(const ShareOptions& options) {
    const uint64_t now = platform::MonotonicMs();
    if (now < g_nextShareTry) return;
    g_nextShareTry = now + 1000;
    sharing::WindowList list;
    list.Refresh();
    for (const auto& [window, info] : list) {
        if (info.className != options.shareClass) continue;
        int32_t width = WorldSession::GetIntAttribute(VX_WORLD_VOIPCAST_DIMENSION);
        int32_t height = width * 9 / 16;
        if (Sender().Start(video::CAPTURE_MODE_PRESENTATION, window, width, height) == 0) {
            std::printf("share %s\n", info.title.c_str());
            g_sharing = true;
        }
        return;
    }
    std::printf("share: no window of class %s\n", options.shareClass.c_str());
}

}  // namespace

bool PrepareFramesFolder(const ShareOptions& options) {
    if (options.framesOut.empty()) return true;
    std::error_code error;
    std::filesystem::create_directories(options.framesOut, error);
    if (!error && !std::filesystem::is_directory(options.framesOut, error))
        error = std::make_error_code(std::errc::not_a_directory);
    if (!error && access(options.framesOut.c_str(), W_OK | X_OK) != 0)
        error = std::error_code(errno, std::generic_category());
    if (!error) return true;
    std::fprintf(stderr, "tandro-headless: --frames-out %s: %s\n", options.framesOut.c_str(),
                 error.message().c_str());
    return false;
}

void Begin(const ShareOptions& options) {
    if (!options.Any()) return;
    if (options.framesOut.empty()) return;
    // Decoded frames are stored as R, G, B, A, as a PNG holds them.
    SetAppPresenceCheck([] { return true; });
    video::SetRendererKind(video::kBackendRgba);
    g_receivers = std::make_unique<video::VideoReceivers>(g_receiverHost);
    VoiceClient::SetVideoPieceHandler(&OnVideoPiece);
}

bool Pass(const ShareOptions& options) {
    if (!options.Any()) return false;
    if (!options.shareClass.empty() && !g_sharing &&
        VoiceClient::State() == VoiceClient::VOICE_JOINED && VoiceClient::UserCount() >= 2)
        TryShare(options);
    if (!options.framesOut.empty()) {
        TakeFrames();
        const uint64_t now = platform::MonotonicMs();
        if (now >= g_nextWrite) {
            g_nextWrite = now + 1000;
            WriteLast(options, false);
        }
    }
    return (!options.framesOut.empty() && options.untilFrames > 0 &&
            g_receiverHost.stored >= options.untilFrames) ||
           (g_sharing && options.untilSent > 0 && g_senderHost.sent >= options.untilSent);
}

void StopSending() {
    if (g_sharing) Sender().Stop();
}

void Finish(const ShareOptions& options) {
    if (!options.Any()) return;
    if (!options.shareClass.empty()) std::printf("sent %d\n", g_senderHost.sent.load());
    if (options.framesOut.empty()) return;
    // The voice client has stopped dispatching: no receiver is in use any more.
    VoiceClient::SetVideoPieceHandler(nullptr);
    g_receivers.reset();
    TakeFrames();
    WriteLast(options, true);
    std::printf("frames %d\n", g_receiverHost.stored.load());
}

}  // namespace headless

#include "tools/headless/HeadlessShare.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "core/AppState/FrameStore.h"
#include "platform/Clock.h"
#include "video_process/ColourConvert.h"
#include "video_process/VideoProcess.h"
#include "video_process/VideoWorld.h"
#include "video_process/sharing/WindowList.h"
#include "voice/VoiceClient.h"
#include "world/client/AttributeTable.h"
#include "world/session/WorldSession.h"

namespace headless {

namespace {

bool g_sharing = false;
uint64_t g_nextShareTry = 0;
uint64_t g_nextWrite = 0;
int g_received = 0;
int g_sent = 0;
int32_t g_ownSession = 0;  // kept: the voice client forgets it at its shutdown
DecodedFrame g_last;
bool g_lastWritten = true;
bool g_writeFailed = false;
// Writes a PNG off the main loop, which must keep taking frames meanwhile: the store keeps
// only the newest of each presenter.
std::thread g_writer;
DecodedFrame g_writing;

void TakeFrames() {
    if (const int32_t own = VoiceClient::OwnSession(); own != 0) g_ownSession = own;
    DrainDecodedFrames([](const DecodedFrame& frame) {
        // The sender stores its own preview once a frame has gone out.
        if (frame.id == g_ownSession) {
            ++g_sent;
            return;
        }
        if (g_received == 0)
            std::printf("frame %d %dx%d\n", frame.id, frame.width, frame.height);
        ++g_received;
        g_last = frame;
        g_lastWritten = false;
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
        if (video::ProcessSender().Start(video::CAPTURE_MODE_PRESENTATION, window, width, height) == 0) {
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
    // Decoded frames and the sender's preview are kept as R, G, B, A, as a PNG holds them.
    SetAppPresenceCheck([] { return true; });
    video::SetRendererKind(video::kBackendRgba);
    if (!options.framesOut.empty()) video::InstallVideoReceivers();
}

bool Pass(const ShareOptions& options) {
    if (!options.Any()) return false;
    if (!options.shareClass.empty() && !g_sharing &&
        VoiceClient::State() == VoiceClient::VOICE_JOINED && VoiceClient::UserCount() >= 2)
        TryShare(options);
    TakeFrames();
    if (!options.framesOut.empty()) {
        const uint64_t now = platform::MonotonicMs();
        if (now >= g_nextWrite) {
            g_nextWrite = now + 1000;
            WriteLast(options, false);
        }
    }
    return !options.framesOut.empty() && options.untilFrames > 0 && g_received >= options.untilFrames;
}

void StopSending() {
    if (g_sharing) video::ProcessSender().Stop();
}

void Finish(const ShareOptions& options) {
    if (!options.Any()) return;
    // The voice client has stopped dispatching: no receiver is in use any more.
    video::InstallVideoReceivers(false);
    video::DropAllReceivers();
    TakeFrames();
    if (!options.shareClass.empty()) std::printf("sent %d\n", g_sent);
    if (!options.framesOut.empty()) {
        WriteLast(options, true);
        std::printf("frames %d\n", g_received);
    }
}

}  // namespace headless

/*
 * Forwards the sending link's three calls to the world client's C functions, and keeps the
 * renderer's kind in a process-wide atomic that any thread may set or read.
 */
#include "video_process/VideoWorld.h"

#include <atomic>

#include "world/client/WorldClient.h"

namespace video {

namespace {
std::atomic<int> g_rendererKind{0};
}  // namespace

bool WorldVideoLink::VoipcastReady() { return wc_voipcast_ready() != 0; }

int32_t WorldVideoLink::SendVoipData(const std::array<const uint8_t*, kVideoSendBuffers>& parts,
                                     const std::array<int32_t, kVideoSendBuffers>& lengths) {
    return wc_voip_data_send(parts[0], lengths[0], parts[1], lengths[1], parts[2], lengths[2],
                             parts[3], lengths[3]);
}

int32_t WorldVideoLink::RelayBacklog() {
    int32_t buffers = 0;
    // A failed stats query reads as an empty backlog, not as an error.
    return wc_send_queue_stats(3, &buffers, nullptr) >= 0 ? buffers : 0;
}

void SetRendererKind(int kind) { g_rendererKind = kind; }
int RendererKind() { return g_rendererKind; }

}  // namespace video

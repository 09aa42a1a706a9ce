#pragma once
// Screen sharing's ties to the rest of the process: the world client as the sending link, and
// the renderer's kind as the application reports it.
#include "video_process/VideoPacket.h"

namespace video {

// The world client: wc_voipcast_ready, wc_voip_data_send and the voice relay connection's send
// queue (wc_send_queue_stats for connection 3).
class WorldVideoLink : public VideoSendLink {
public:
    bool VoipcastReady() override;
    int32_t SendVoipData(const std::array<const uint8_t*, kVideoSendBuffers>& parts,
                         const std::array<int32_t, kVideoSendBuffers>& lengths) override;
    int32_t RelayBacklog() override;
};

// The renderer's kind (kBackendBgra, kBackendRgba, ...) while the application exists, else 0:
// decoded pictures and the preview are only converted and stored while it is set.
void SetRendererKind(int kind);
int RendererKind();

}  // namespace video

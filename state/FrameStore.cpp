#include "state/FrameStore.h"

#include <atomic>
#include <cstring>

// Defined in this order so the map is destroyed before its mutex.
std::mutex g_frameStoreMutex;
std::unordered_map<int32_t, std::unique_ptr<DecodedFrame>> g_frameStore;

namespace {

std::atomic<AppPresenceCheck> g_appPresent{nullptr};

bool AppExists() {
    AppPresenceCheck check = g_appPresent.load();
    return check && check();
}

}  // namespace

void SetAppPresenceCheck(AppPresenceCheck check) {
    g_appPresent = check;
}

void StoreDecodedFrame(void* /*uiState*/, int32_t sessionId, int32_t width, int32_t height,
                       const uint8_t* pixels) {
    if (width < 1 || height < 1 || width > kMaxDecodedFrameSide || height > kMaxDecodedFrameSide)
        return;
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4u;

    std::lock_guard<std::mutex> lock(g_frameStoreMutex);
    if (!AppExists()) return;  // before start-up or after shutdown

    auto found = g_frameStore.find(sessionId);
    if (found != g_frameStore.end()) {
        DecodedFrame& frame = *found->second;
        if (frame.width == width && frame.height == height) {
            // No pixels: the frame is blank, never the previous picture.
            if (pixels) std::memcpy(frame.pixels.data(), pixels, bytes);
            else std::memset(frame.pixels.data(), 0, bytes);
            return;
        }
        g_frameStore.erase(found);
    }
    auto frame = std::make_unique<DecodedFrame>();
    frame->id = sessionId;
    frame->width = width;
    frame->height = height;
    frame->pixels.resize(bytes);
    if (pixels) std::memcpy(frame->pixels.data(), pixels, bytes);
    g_frameStore.emplace(sessionId, std::move(frame));
}

void DrainDecodedFrames(const std::function<void(const DecodedFrame&)>& consume) {
    std::unordered_map<int32_t, std::unique_ptr<DecodedFrame>> taken;
    {
        std::lock_guard<std::mutex> lock(g_frameStoreMutex);
        taken.swap(g_frameStore);
    }
    // The frames are ours now: the writers store their next ones meanwhile, never waiting for
    // what `consume` does with these (a texture upload).
    if (consume) {
        for (const auto& [id, frame] : taken)
            consume(*frame);
    }
}

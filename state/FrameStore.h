#pragma once
// The hand-over point between the screen-sharing threads, which produce 32-bit frames of the
// presenters (and the own preview), and the user list panel, which uploads them as textures once
// per UI frame. The store keeps only the newest frame of each session id.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

struct DecodedFrame {
    int32_t id = 0;      // the presenter's voice session id
    int32_t width = 0;   // pixels
    int32_t height = 0;  // pixels
    // width * height * 4 bytes, rows of width * 4 bytes, in the active renderer's byte order.
    std::vector<uint8_t> pixels;
};

// Larger frames are refused: no shared screen is that big, and the size stays far from overflow.
constexpr int32_t kMaxDecodedFrameSide = 8192;

// The store and the mutex that guards it.
extern std::mutex g_frameStoreMutex;
extern std::unordered_map<int32_t, std::unique_ptr<DecodedFrame>> g_frameStore;

// Copies one frame into the store, replacing the frame of the same session id that the panel has
// not taken yet; a buffer of the same size is reused. `pixels` may be null: the stored frame is
// then all zero. Frames are dropped while no application object exists, and frames
// with a side below 1 or above kMaxDecodedFrameSide are refused. `uiState` is not used.
void StoreDecodedFrame(void* uiState, int32_t sessionId, int32_t width, int32_t height,
                       const uint8_t* pixels);

// Tells the store whether the application object exists. Until one is installed (or after null
// is installed) every frame is dropped. Called with g_frameStoreMutex held.
using AppPresenceCheck = bool (*)();
void SetAppPresenceCheck(AppPresenceCheck check);

// Takes every frame out of the store under g_frameStoreMutex, then, with the mutex released,
// hands each to `consume` and frees them all; the store is empty when the lock is let go.
void DrainDecodedFrames(const std::function<void(const DecodedFrame&)>& consume);

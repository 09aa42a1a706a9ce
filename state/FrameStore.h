#pragma once
// The hand-over point between the screen-sharing threads, which produce 32-bit frames of the
// presenters (and the own preview), and the user list panel, which uploads them as textures once
// per UI frame. The store keeps only the newest frame of each session id.
//
// Buffers are reused while a presenter's size stays: the drain gives each frame's buffer back to
// a small pool of that presenter (the last frame handed over and one spare), and the next frame
// of the same size is copied into one of them instead of a new buffer. A steady stream uses two
// buffers per presenter; the spare is there for a frame stored while the panel still holds the
// one before, and goes when no such frame came for a while.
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
    // False only when the pixels are the same, size and bytes, as those of the frame of this
    // session that the last drain handed over and its consumer put to use: a texture made from
    // that one is still current. True may come with the same bytes (a frame that went back to
    // the one handed over, or one like a frame that was handed over but not used).
    bool changed = true;
};

// Larger frames are refused: no shared screen is that big, and the size stays far from overflow.
constexpr int32_t kMaxDecodedFrameSide = 8192;
// Drains after which the pool of a presenter who stored nothing is freed.
constexpr uint64_t kDecodedFramePoolDrains = 100;
// Drains after which a spare buffer that was not needed is freed.
constexpr uint64_t kDecodedFrameSpareDrains = 30;

// Copies one frame into the store, replacing the frame of the same session id that the panel has
// not taken yet; a buffer of the same size is reused. `pixels` may be null: the stored frame is
// then all zero. Frames are dropped while no application object exists, and frames
// with a side below 1 or above kMaxDecodedFrameSide are refused.
void StoreDecodedFrame(int32_t sessionId, int32_t width, int32_t height, const uint8_t* pixels);

// Tells the store whether the application object exists. Until one is installed (or after null
// is installed) every frame is dropped. Called with the store's lock held.
using AppPresenceCheck = bool (*)();
void SetAppPresenceCheck(AppPresenceCheck check);

// Runs `change` under the store's lock, for a change to what the presence check reads: no frame
// is being stored meanwhile, so every frame stored after this returns sees the change.
void ChangeAppPresence(const std::function<void()>& change);

// Takes every frame out of the store under its lock, then, with the mutex released,
// hands each to `consume`; the store is empty when the lock is let go. `consume` returns whether
// it put the frame to use (a texture shows its pixels now); a frame it did not use, or every
// frame when there is no `consume`, leaves nothing to compare the next one with. The buffers
// then go back to their presenters' pools (or are freed while no application object exists).
using DecodedFrameConsumer = std::function<bool(const DecodedFrame&)>;
void DrainDecodedFrames(const DecodedFrameConsumer& consume);

// Frees every pooled buffer (the frames waiting in the store stay).
void ReleaseDecodedFramePools();

// For checks: the number of frames waiting for a drain; a look, under the store's lock, at the
// waiting frame of a session id (false when none waits); whether the lock is free right now.
size_t WaitingDecodedFrames();
bool InspectWaitingFrame(int32_t sessionId, const std::function<void(const DecodedFrame&)>& look);
bool DecodedFrameStoreUnlocked();

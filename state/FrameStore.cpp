#include "state/FrameStore.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

// The store and the lock that guards it (and the pools below); defined in this order so the map
// is destroyed before its mutex.
std::mutex g_frameStoreMutex;
std::unordered_map<int32_t, std::unique_ptr<DecodedFrame>> g_frameStore;

std::atomic<AppPresenceCheck> g_appPresent{nullptr};

// The buffers a presenter keeps between frames. Guarded by g_frameStoreMutex.
struct FramePool {
    std::unique_ptr<DecodedFrame> shown;  // the last frame handed over by a drain
    bool shownUsed = false;               // and its consumer put it to use
    std::unique_ptr<DecodedFrame> spare;
    uint64_t lastUse = 0;      // the drain count when the presenter last stored or was drained
    uint64_t spareSince = 0;   // the drain count when the spare was put aside
};
std::unordered_map<int32_t, FramePool> g_pools;
uint64_t g_drains = 0;

bool AppExists() {
    AppPresenceCheck check = g_appPresent.load();
    return check && check();
}

bool SameSize(const std::unique_ptr<DecodedFrame>& frame, int32_t width, int32_t height) {
    return frame && frame->width == width && frame->height == height;
}

// No pixels stand for a blank frame.
bool SameBytes(const DecodedFrame& frame, const uint8_t* pixels, size_t bytes) {
    if (pixels) return std::memcmp(frame.pixels.data(), pixels, bytes) == 0;
    return std::all_of(frame.pixels.begin(), frame.pixels.end(), [](uint8_t p) { return p == 0; });
}

void CopyInto(DecodedFrame& frame, const uint8_t* pixels, size_t bytes) {
    if (pixels) std::memcpy(frame.pixels.data(), pixels, bytes);
    else std::memset(frame.pixels.data(), 0, bytes);
}

}  // namespace

void SetAppPresenceCheck(AppPresenceCheck check) {
    g_appPresent = check;
}

void ChangeAppPresence(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(g_frameStoreMutex);
    if (change) change();
}

void StoreDecodedFrame(int32_t sessionId, int32_t width, int32_t height, const uint8_t* pixels) {
    if (width < 1 || height < 1 || width > kMaxDecodedFrameSide || height > kMaxDecodedFrameSide)
        return;
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4u;

    std::lock_guard<std::mutex> lock(g_frameStoreMutex);
    if (!AppExists()) {  // before start-up or after shutdown
        g_pools.clear();
        return;
    }

    auto found = g_frameStore.find(sessionId);
    if (found != g_frameStore.end()) {
        DecodedFrame& frame = *found->second;
        if (frame.width == width && frame.height == height) {
            // Waiting unchanged and still the same: nothing to do.
            if (!frame.changed && SameBytes(frame, pixels, bytes)) return;
            CopyInto(frame, pixels, bytes);
            frame.changed = true;
            return;
        }
        g_frameStore.erase(found);
    }

    FramePool& pool = g_pools[sessionId];
    pool.lastUse = g_drains;
    if (!SameSize(pool.shown, width, height)) pool.shown.reset();
    if (!SameSize(pool.spare, width, height)) pool.spare.reset();
    std::unique_ptr<DecodedFrame> frame;
    if (pool.shown && pool.shownUsed && SameBytes(*pool.shown, pixels, bytes)) {
        // What the panel has already: handed over again so that it knows the picture is live.
        frame = std::move(pool.shown);
        frame->changed = false;
    } else {
        // The last frame handed over is rewritten first: the spare is only for a frame that
        // comes while the panel still holds that one.
        frame = pool.shown ? std::move(pool.shown) : std::move(pool.spare);
        if (frame) {
            CopyInto(*frame, pixels, bytes);
        } else {
            frame = std::make_unique<DecodedFrame>();
            frame->id = sessionId;
            frame->width = width;
            frame->height = height;
            if (pixels) frame->pixels.assign(pixels, pixels + bytes);
            else frame->pixels.resize(bytes);
        }
        frame->changed = true;
    }
    g_frameStore.emplace(sessionId, std::move(frame));
}

void DrainDecodedFrames(const DecodedFrameConsumer& consume) {
    std::unordered_map<int32_t, std::unique_ptr<DecodedFrame>> taken;
    {
        std::lock_guard<std::mutex> lock(g_frameStoreMutex);
        taken.swap(g_frameStore);
    }
    // The frames are ours now: the writers store their next ones meanwhile, never waiting for
    // what `consume` does with these (a texture upload).
    // Whether each frame was put to use, in the order of `taken`.
    std::vector<bool> used;
    used.reserve(taken.size());
    for (const auto& [id, frame] : taken)
        used.push_back(consume && consume(*frame));

    // Buffers that are freed go after the lock is let go.
    std::vector<FramePool> retired;
    std::lock_guard<std::mutex> lock(g_frameStoreMutex);
    ++g_drains;
    if (!AppExists()) {
        for (auto& [id, pool] : g_pools) retired.push_back(std::move(pool));
        g_pools.clear();
        return;
    }
    size_t index = 0;
    for (auto& [id, frame] : taken) {
        FramePool& pool = g_pools[id];
        pool.lastUse = g_drains;
        if (SameSize(pool.shown, frame->width, frame->height) && !pool.spare) {
            pool.spare = std::move(pool.shown);
            pool.spareSince = g_drains;
        }
        retired.emplace_back().shown = std::move(pool.shown);
        pool.shown = std::move(frame);
        // A frame the consumer did not use is not what its texture shows.
        pool.shownUsed = used[index++];
        if (!SameSize(pool.spare, pool.shown->width, pool.shown->height))
            retired.back().spare = std::move(pool.spare);
    }
    for (auto it = g_pools.begin(); it != g_pools.end();) {
        FramePool& pool = it->second;
        if (pool.spare && g_drains - pool.spareSince > kDecodedFrameSpareDrains)
            retired.emplace_back().spare = std::move(pool.spare);
        if (g_drains - pool.lastUse > kDecodedFramePoolDrains) {
            retired.push_back(std::move(it->second));
            it = g_pools.erase(it);
        } else {
            ++it;
        }
    }
}

void ReleaseDecodedFramePools() {
    std::unordered_map<int32_t, FramePool> pools;
    std::lock_guard<std::mutex> lock(g_frameStoreMutex);
    pools.swap(g_pools);
}

size_t WaitingDecodedFrames() {
    std::lock_guard<std::mutex> lock(g_frameStoreMutex);
    return g_frameStore.size();
}

bool InspectWaitingFrame(int32_t sessionId, const std::function<void(const DecodedFrame&)>& look) {
    std::lock_guard<std::mutex> lock(g_frameStoreMutex);
    const auto found = g_frameStore.find(sessionId);
    if (found == g_frameStore.end()) return false;
    if (look) look(*found->second);
    return true;
}

bool DecodedFrameStoreUnlocked() {
    if (!g_frameStoreMutex.try_lock()) return false;
    g_frameStoreMutex.unlock();
    return true;
}

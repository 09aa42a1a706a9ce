#include "world/transport/Random.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "platform/SecureZero.h"
#include "platform/SystemRandom.h"

namespace {

constexpr uint32_t kStateWords = 624;
constexpr uint32_t kMiddle = 397;
constexpr uint32_t kMatrix = 0x9908b0dfu;
constexpr uint32_t kUpperBit = 0x80000000u;
constexpr uint32_t kLowerBits = 0x7fffffffu;

uint32_t g_randomState[kStateWords];
// Starts at 1: the first draws read tempered words of the freshly seeded state.
std::atomic<uint32_t> g_randomIndex{1};
std::atomic<bool> g_randomSeeded{false};
// Every draw holds this lock so that no draw reads the state while another thread
// regenerates it, and the index can never be taken past the end of the state.
std::mutex g_randomLock;

void Regenerate() {
    for (uint32_t i = 0; i < kStateWords; ++i) {
        uint32_t y =
            (g_randomState[i] & kUpperBit) | (g_randomState[(i + 1) % kStateWords] & kLowerBits);
        g_randomState[i] =
            g_randomState[(i + kMiddle) % kStateWords] ^ (y >> 1) ^ ((y & 1) ? kMatrix : 0);
    }
}

uint32_t Temper(uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

// Caller holds g_randomLock.
uint32_t DrawLocked() {
    if (g_randomIndex.load() >= kStateWords) {
        Regenerate();
        g_randomIndex.exchange(0);
    }
    return Temper(g_randomState[g_randomIndex.fetch_add(1)]);
}

// Word 0 is given; the rest follow by the linear congruential recurrence.
void FillStateFrom(uint32_t first) {
    g_randomState[0] = first;
    for (uint32_t i = 1; i < kStateWords; ++i)
        g_randomState[i] = 69069u * g_randomState[i - 1];
}

void DiscardLocked(uint32_t count) {
    while (count-- > 0)
        DrawLocked();
}

// Caller holds g_randomLock. Runs once per process.
void SeedLocked(uint32_t value) {
    if (g_randomSeeded.exchange(true)) return;
    // A zero seed would leave every word zero, and MT19937 then yields zeros for ever.
    if (value == 0) value = kRandomDefaultSeed;
    FillStateFrom(value);
    uint32_t first = DrawLocked() ^ value;
    FillStateFrom(first | DrawLocked());
    DiscardLocked(DrawLocked() % 13);
    FillStateFrom(DrawLocked());
    DiscardLocked(DrawLocked() % 23);
}

void FillFromGenerator(uint8_t* out, size_t count) {
    auto store = [](uint8_t* p, uint32_t v) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        p[3] = static_cast<uint8_t>(v >> 24);
    };
    if (count == 0) return;
    if (count < 4) {
        // Too short for the overlapping last word: never write before the buffer.
        uint8_t word[4];
        store(word, RandomNext());
        memcpy(out, word, count);
        return;
    }
    size_t whole = count / 4 * 4;
    for (size_t i = 0; i < whole; i += 4)
        store(out + i, RandomNext());
    if (whole != count) store(out + count - 4, RandomNext());
}

}  // namespace

uint32_t RandomNext() {
    std::lock_guard<std::mutex> lock(g_randomLock);
    if (!g_randomSeeded.load()) SeedLocked(kRandomDefaultSeed);
    return DrawLocked();
}

void RandomMixSeed(uint32_t value) {
    std::lock_guard<std::mutex> lock(g_randomLock);
    SeedLocked(value);
}

void FillRandomBytes(void* buffer, int32_t count) {
    if (!buffer || count <= 0) return;
    FillFromGenerator(static_cast<uint8_t*>(buffer), static_cast<size_t>(count));
}

uint32_t SystemRandomBytes(void* buffer, uint32_t length) {
    if (!buffer || length == 0) return length;
    if (platform::SystemRandom(buffer, length)) return length;
    // Whatever part the source filled before failing must not be taken for a secret.
    platform::SecureZero(buffer, length);
    return 0;
}

void RandomResetForTest() {
    std::lock_guard<std::mutex> lock(g_randomLock);
    memset(g_randomState, 0, sizeof g_randomState);
    g_randomIndex.store(1);
    g_randomSeeded.store(false);
}

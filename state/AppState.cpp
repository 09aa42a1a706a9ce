#include "state/AppState.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

namespace AppState {
namespace {

constexpr float kDefaultCaptureLevel = 1.0f;
constexpr float kDefaultPlaybackLevel = 1.0f;
constexpr float kDefaultMixLevel = 0.3f;

// Levels are written by the main thread and read by the voice threads.
std::atomic<float> g_playbackLevel{kDefaultPlaybackLevel};
std::atomic<float> g_captureLevel{kDefaultCaptureLevel};
std::atomic<float> g_mixLevel{kDefaultMixLevel};

// The texts are replaced by the main and session threads while others read them: a reader copies
// under this lock, so it never sees a text half-replaced or freed.
std::mutex g_textLock;
std::optional<std::string> g_playbackDevice;
std::optional<std::string> g_captureDevice;
std::optional<std::string> g_ownName;
std::optional<std::string> g_worldName;

std::atomic<void*> g_mainWindow{nullptr};

float Clamped(float level, float fallback) {
    if (std::isnan(level)) return fallback;
    if (level < 0.0f) return 0.0f;
    if (level > 1.0f) return 1.0f;
    return level;
}

std::string Read(const std::optional<std::string>& text) {
    std::lock_guard<std::mutex> lock(g_textLock);
    return text ? *text : std::string();
}

void Write(std::optional<std::string>& text, const char* value) {
    // The copy is made before the lock so readers wait only for the swap.
    std::optional<std::string> fresh;
    if (value) fresh.emplace(value);
    std::lock_guard<std::mutex> lock(g_textLock);
    text.swap(fresh);
}

}  // namespace

float CaptureLevel() {
    return g_captureLevel.load();
}
void SetCaptureLevel(float level) {
    g_captureLevel = Clamped(level, kDefaultCaptureLevel);
}
float PlaybackLevel() {
    return g_playbackLevel.load();
}
void SetPlaybackLevel(float level) {
    g_playbackLevel = Clamped(level, kDefaultPlaybackLevel);
}
float MixLevel() {
    return g_mixLevel.load();
}
void SetMixLevel(float level) {
    g_mixLevel = Clamped(level, kDefaultMixLevel);
}

std::string CaptureDevice() {
    return Read(g_captureDevice);
}
void SetCaptureDevice(const char* name) {
    Write(g_captureDevice, name);
}
std::string PlaybackDevice() {
    return Read(g_playbackDevice);
}
void SetPlaybackDevice(const char* name) {
    Write(g_playbackDevice, name);
}
std::string OwnName() {
    return Read(g_ownName);
}
void SetOwnName(const char* name) {
    Write(g_ownName, name);
}
std::string WorldName() {
    return Read(g_worldName);
}
void SetWorldName(const char* name) {
    Write(g_worldName, name);
}

void* MainWindow() {
    return g_mainWindow.load();
}
void SetMainWindow(void* window) {
    g_mainWindow = window;
}

}  // namespace AppState

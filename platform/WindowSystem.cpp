#include "platform/WindowSystem.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

std::atomic<WindowSystem*> g_installed{nullptr};

// $DISPLAY's window system, or an empty one when there is no display.
WindowSystem& DefaultWindowSystem() {
    static std::once_flag once;
    static std::unique_ptr<WindowSystem> system;
    std::call_once(once, [] {
        const char* name = std::getenv("DISPLAY");
        if (name && *name) system = CreateX11WindowSystem(name);
        if (!system) system = CreateNullWindowSystem();
    });
    return *system;
}

}  // namespace

WindowSystem& CurrentWindowSystem() {
    WindowSystem* installed = g_installed.load();
    return installed ? *installed : DefaultWindowSystem();
}

void SetWindowSystem(WindowSystem* system) { g_installed.store(system); }

size_t Utf8CutLength(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    size_t cut = maxBytes;
    // Step back over continuation bytes so the cut lands before a lead byte.
    // A sequence is at most four bytes; a longer run of continuation bytes is not UTF-8.
    while (cut > 0 && cut + 3 > maxBytes && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 ? maxBytes : cut;
}

}  // namespace platform

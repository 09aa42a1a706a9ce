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

}  // namespace platform

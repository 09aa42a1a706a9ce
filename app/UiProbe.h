#pragma once
// A record of where the panels drew the items that tests and the X-driven runs need to find:
// the rectangle of the last item drawn, under a name the panel gives it. Off unless a test turns
// it on or TANDRO_UI_PROBE names a file that receives the record of each frame; off, a note
// costs one relaxed load.
#include <atomic>
#include <map>
#include <string>
#include <string_view>

namespace ui_probe {

struct ItemRect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float CentreX() const { return (x0 + x1) / 2; }
    float CentreY() const { return (y0 + y1) / 2; }
};

extern std::atomic<bool> g_enabled;

// Turns recording on or off; turning it on empties the record.
void Enable(bool on);
inline bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }

// Records the UI library's last item under `name` (a later note of the same name in the same
// frame replaces it). Main thread only.
void NoteSlow(std::string_view name);
inline void Note(std::string_view name) {
    if (Enabled()) NoteSlow(name);
}

// Called by the frame before the panels draw: the record then holds only this frame's items.
void BeginFrame();
// Called after the panels: writes the record to the TANDRO_UI_PROBE file when that is set (a
// whole file replaced at once, a line "name<TAB>x0<TAB>y0<TAB>x1<TAB>y1" per item).
void EndFrame();

// Whether the last completed or current frame drew an item of that name, and where.
bool Find(std::string_view name, ItemRect* rect = nullptr);
// The names recorded, in order.
std::map<std::string, ItemRect, std::less<>> Items();

// Turns recording on when TANDRO_UI_PROBE is set (the program's start).
void EnableFromEnvironment();

}  // namespace ui_probe

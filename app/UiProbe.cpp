/*
 * Keeps named item rectangles in two records: notes fill the current one during a frame, and
 * EndFrame copies it into the last one. When a probe file is set, EndFrame turns the last record
 * into tab-separated lines and writes them only when the text differs from what was last written
 * whole. Find looks in the current record first, then the last.
 */
#include "app/UiProbe.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ui_probe {

std::atomic<bool> g_enabled{false};

namespace {

using Record = std::map<std::string, ItemRect, std::less<>>;
Record g_current;
Record g_last;
std::string g_file;
// The text of the last complete write; frames that lay out identically write nothing.
std::string g_written;

}  // namespace

void Enable(bool on) {
    // Either switch empties both records, so no rectangle survives an off and on cycle.
    g_current.clear();
    g_last.clear();
    g_enabled.store(on, std::memory_order_relaxed);
}

void EnableFromEnvironment() {
    const char* file = std::getenv("TANDRO_UI_PROBE");
    if (!file || !*file) return;
    g_file = file;
    Enable(true);
}

void NoteSlow(std::string_view name) {
    // Without a UI context there is no last item to read, so the note is dropped.
    if (!ImGui::GetCurrentContext()) return;
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    g_current[std::string(name)] = ItemRect{min.x, min.y, max.x, max.y};
}

void BeginFrame() {
    if (!Enabled()) return;
    g_current.clear();
}

void EndFrame() {
    if (!Enabled()) return;
    g_last = g_current;
    if (g_file.empty()) return;
    std::string text;
    char line[96];
    for (const auto& [name, r] : g_last) {
        std::snprintf(line, sizeof line, "\t%.1f\t%.1f\t%.1f\t%.1f\n", r.x0, r.y0, r.x1, r.y1);
        text += name;
        text += line;
    }
    if (text == g_written) return;
    // Written beside and renamed over, so a reader never sees half a record.
    const std::string temporary = g_file + ".tmp";
    FILE* out = std::fopen(temporary.c_str(), "wb");
    if (!out) return;
    const bool whole = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // g_written changes only after a whole write and rename, so a failed write is tried again on
    // the next frame.
    if (std::fclose(out) == 0 && whole && std::rename(temporary.c_str(), g_file.c_str()) == 0)
        g_written = text;
}

bool Find(std::string_view name, ItemRect* rect) {
    // During a frame the current record is the newest; between frames, the last one.
    for (const Record* record : {&g_current, &g_last}) {
        const auto it = record->find(name);
        if (it == record->end()) continue;
        if (rect) *rect = it->second;
        return true;
    }
    return false;
}

// A copy of the last completed frame; notes from a frame still being drawn are not included.
std::map<std::string, ItemRect, std::less<>> Items() {
    return g_last;
}

}  // namespace ui_probe

// The sharing and audio settings popups the footer opens.
#include "app/SettingsPanels.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/PanelCommon.h"
#include "app/UiProbe.h"
#include "app/UiState.h"
#include "state/AppState.h"
#include "video_process/VideoModes.h"
#include "video_process/VideoProcess.h"
#include "video_process/sharing/WindowList.h"
#include "voice/AudioEngine.h"
#include "platform/EpochClock.h"
#include "voice/VoiceClient.h"

namespace {

constexpr const char* kAutomaticSource = "Lumenreach 3D View & Desktop (auto)";
constexpr const char* kDesktopSource = "Desktop";
// Two fixed rows and at most 126 windows.
constexpr size_t kMaxSourceRows = 128;
constexpr uint64_t kWindowRefreshMs = 1000;
constexpr size_t kMaxDeviceRows = 16;

struct CaptureTypeRow {
    const char* text;
    int32_t mode;
};
constexpr CaptureTypeRow kCaptureTypes[] = {
    {"Thumbnail only", video::CAPTURE_MODE_THUMBNAIL},
    {"Presentation", video::CAPTURE_MODE_PRESENTATION},
};

// Sharing popup.
std::string g_captureSource;  // the text of the source last chosen
sharing::WindowList g_captureWindows;
uint64_t g_nextWindowRefresh = 0;
int32_t g_captureType = video::CAPTURE_MODE_THUMBNAIL;

// Audio popup.
std::string g_captureDeviceChoice;
std::string g_playbackDeviceChoice;
bool g_osSoundMix = false;
// A level or the colour changed and the file is not written yet: it is written once the
// editing ends, not every frame of a drag.
bool g_savePending = false;

// The popup's window has a light background of its own.
bool BeginSettingsPopup(const char* id) {
    ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(1, 1, 1, 0.75f));
    const bool open = ImGui::BeginPopup(id);
    ImGui::PopStyleColor();
    return open;
}

// A combo whose preview shows `preview` as it is.
bool BeginPlainCombo(const char* id, std::string_view preview, const char* probe) {
    const bool open = ImGui::BeginCombo(id, nullptr, ImGuiComboFlags_CustomPreview);
    ui_probe::Note(probe);
    if (ImGui::BeginComboPreview()) {
        ImGui::TextUnformatted(preview.data(), preview.data() + preview.size());
        ImGui::EndComboPreview();
    }
    return open;
}

void StopCapture(UiState& ui) {
    if (ui.m_stopCapture) ui.m_stopCapture();
    else video::ProcessSender().Stop();
}

using SelectDevice = bool (*)(VoiceClient::Handle, const char*);

// One device combo: the first 16 names of the engine's list. The device remembered from a
// choice (even one the engine refused) is shown while it is listed after the first row;
// otherwise the saved device, which then becomes the remembered one. The name is remembered
// rather than the row, so a device plugged in or out does not move the choice.
void DeviceCombo(UiState& ui, const char* id, const char* probe,
                 const std::vector<std::string>& names, const std::string& saved,
                 std::string* remembered, SelectDevice select) {
    const size_t count = std::min(names.size(), kMaxDeviceRows);
    const auto listed = [&](const std::string& name) {
        for (size_t i = 0; i < count; ++i)
            if (names[i] == name) return i;
        return count;
    };
    size_t shown = listed(*remembered);
    if (shown == 0 || shown == count) {
        const size_t match = listed(saved);
        if (match < count) {
            *remembered = saved;
            shown = match;
        }
    }
    const std::string_view preview = shown < count ? std::string_view(names[shown]) : "";
    if (!BeginPlainCombo(id, preview, probe)) return;
    for (size_t i = 0; i < count; ++i) {
        ImGui::PushID(static_cast<int>(i));
        const bool chosen = panels::PlainSelectable(names[i], i == shown);
        ui_probe::Note(std::string(probe) + "/" + names[i]);
        if (i == shown) ImGui::SetItemDefaultFocus();
        ImGui::PopID();
        if (chosen && i != shown) {
            *remembered = names[i];
            if (select(ui.m_voice, names[i].c_str())) ui.SaveSettings();
        }
    }
    ImGui::EndCombo();
}

// A level slider on an engine gain; true when it moved. The gain stays within 0..1.
bool LevelSlider(const char* id, const char* format, const char* probe,
                 std::atomic<float>& gain) {
    float value = gain.load();
    const bool changed =
        ImGui::SliderFloat(id, &value, 0.0f, 1.0f, format, ImGuiSliderFlags_AlwaysClamp);
    ui_probe::Note(probe);
    if (changed) gain.store(value);
    return changed;
}

}  // namespace

namespace settings_panels {

void ResetForTesting() {
    g_captureSource.clear();
    g_captureWindows = sharing::WindowList();
    g_nextWindowRefresh = 0;
    g_captureType = video::CAPTURE_MODE_THUMBNAIL;
    g_captureDeviceChoice.clear();
    g_playbackDeviceChoice.clear();
    g_osSoundMix = false;
    g_savePending = false;
}

}  // namespace settings_panels

void UiState::DrawSettingsSharing() {
    if (!BeginSettingsPopup("SettingsSharing")) return;
    ImGui::Separator();
    if (m_monoFont) ImGui::PushFont(m_monoFont);
    ImGui::TextUnformatted("Sharing");
    if (m_monoFont) ImGui::PopFont();
    ImGui::Separator();

    // Off, the main loop starts no capture; the running one ends now.
    if (ImGui::Checkbox("Enable Screen Capture", &m_captureEnabled) && !m_captureEnabled)
        StopCapture(*this);
    ui_probe::Note("Sharing/Enable");

    // At most once a second; a clock set back starts the wait again.
    const uint64_t now = voice::NowMs();
    if (now >= g_nextWindowRefresh || g_nextWindowRefresh > now + kWindowRefreshMs) {
        g_nextWindowRefresh = now + kWindowRefreshMs;
        g_captureWindows.Refresh();
    }

    std::vector<std::pair<std::string, sharing::WindowHandle>> rows = {{kAutomaticSource, 0},
                                                                       {kDesktopSource, 0}};
    for (const auto& [handle, info] : g_captureWindows) {
        if (rows.size() >= kMaxSourceRows) break;
        rows.emplace_back(info.label, handle);
    }
    // Nothing matches the first time and once a chosen window has left the list: the row
    // shown is then the automatic one, and taking it below makes that the choice.
    int current = -1;
    if (g_captureSource == kAutomaticSource) current = 0;
    else if (g_captureSource == kDesktopSource) current = 1;
    else
        for (size_t i = 2; i < rows.size(); ++i)
            if (rows[i].first == g_captureSource) current = static_cast<int>(i);
    const int shown = current < 0 ? 0 : current;

    // Wide enough for the longest row, within reason.
    float widest = 0;
    for (const auto& row : rows)
        widest = std::max(widest, ImGui::CalcTextSize(row.first.c_str(), nullptr, false).x);
    const float fit = widest + 2 * ImGui::GetStyle().FramePadding.x + ImGui::GetFrameHeight();
    ImGui::SetNextItemWidth(std::clamp(fit, ImGui::CalcItemWidth(),
                                       std::max(ImGui::CalcItemWidth(),
                                                0.6f * ImGui::GetIO().DisplaySize.x)));
    int chosen = shown;
    if (BeginPlainCombo("Screen", rows[static_cast<size_t>(shown)].first, "Sharing/Screen")) {
        for (size_t i = 0; i < rows.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            if (panels::PlainSelectable(rows[i].first, static_cast<int>(i) == shown))
                chosen = static_cast<int>(i);
            ui_probe::Note("Sharing/Screen/" + rows[i].first);
            if (static_cast<int>(i) == shown) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    if (chosen != current) {
        const auto& [text, handle] = rows[static_cast<size_t>(chosen)];
        m_captureWindow = nullptr;
        g_captureSource = text;
        if (chosen == 0) {
            // The capture thread picks a window itself.
            StopCapture(*this);
        } else if (chosen == 1) {
            StopCapture(*this);
            m_captureWindow =
                reinterpret_cast<void*>(static_cast<uintptr_t>(sharing::WindowList::DesktopWindow()));
        } else if (handle != 0 && !sharing::WindowList::IsUnfit(handle)) {
            StopCapture(*this);
            m_captureWindow = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
        }
        // An unfit window leaves the automatic choice and the running capture alone.
    }

    ImGui::Separator();
    ImGui::TextUnformatted("Share Capture as");
    const int typeRow = g_captureType == video::CAPTURE_MODE_PRESENTATION ? 1 : 0;
    const bool typeOpen = ImGui::BeginCombo("##CaptureType", kCaptureTypes[typeRow].text);
    ui_probe::Note("Sharing/Type");
    if (typeOpen) {
        for (int i = 0; i < 2; ++i) {
            const bool picked = ImGui::Selectable(kCaptureTypes[i].text, i == typeRow);
            ui_probe::Note(std::string("Sharing/Type/") + kCaptureTypes[i].text);
            if (i == typeRow) ImGui::SetItemDefaultFocus();
            if (picked && i != typeRow) {
                g_captureType = kCaptureTypes[i].mode;
                m_captureMode = kCaptureTypes[i].mode;
                StopCapture(*this);
            }
        }
        ImGui::EndCombo();
    }
    ImGui::NewLine();
    ImGui::Separator();
    ImGui::EndPopup();
}

void UiState::DrawSettings() {
    if (!BeginSettingsPopup("Settings")) {
        // Closed in the middle of an edit: the edit is kept all the same.
        if (g_savePending) {
            g_savePending = false;
            SaveSettings();
        }
        return;
    }
    bool edited = false;

    std::vector<std::string> names;
    VoiceClient::GetCaptureDevices(m_voice, &names);
    DeviceCombo(*this, "##AudioCapDevices", "Audio/Capture", names, AppState::CaptureDevice(),
                &g_captureDeviceChoice, VoiceClient::SelectCaptureDevice);

    if (LevelSlider("##Capture Vol", "In Volume %.1f", "Audio/CaptureVolume",
                    voice::g_captureGain)) {
        AppState::SetCaptureLevel(voice::g_captureGain.load());
        edited = true;
    }

    ImGui::Separator();
    if (ImGui::Checkbox("Add OS Sounds / Stereo Mix", &g_osSoundMix))
        VoiceClient::SetOsSoundMix(m_voice, g_osSoundMix);
    ui_probe::Note("Audio/OsSound");
    if (g_osSoundMix) {
        voice::g_osMixGain = AppState::MixLevel();
        if (LevelSlider("##Stereomix Vol", "Mix Volume %.1f", "Audio/MixVolume",
                        voice::g_osMixGain)) {
            AppState::SetMixLevel(voice::g_osMixGain.load());
            edited = true;
        }
    }
    ImFont* mono = m_monoFont ? m_monoFont : ImGui::GetFont();
    const float scale = mono->Scale;
    mono->Scale = scale * 1.25f;
    ImGui::PushFont(mono);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 0, 0, 1));
    ImGui::TextUnformatted("* Use with headset or earplugs only.");
    ImGui::PopStyleColor();
    mono->Scale = scale;  // before the pop, which takes the size of the font below
    ImGui::PopFont();

    ImGui::Separator();
    VoiceClient::GetPlaybackDevices(m_voice, &names);
    DeviceCombo(*this, "##AudioPlayDevices", "Audio/Playback", names, AppState::PlaybackDevice(),
                &g_playbackDeviceChoice, VoiceClient::SelectPlaybackDevice);

    if (LevelSlider("##Playback Vol", "Out Volume %.1f", "Audio/PlaybackVolume",
                    voice::g_playbackGain)) {
        AppState::SetPlaybackLevel(voice::g_playbackGain.load());
        edited = true;
    }

    ImGui::Separator();
    if (ImGui::ColorEdit3("Background Color", m_backgroundColor,
                          ImGuiColorEditFlags_NoAlpha | ImGuiColorEditFlags_NoInputs |
                              ImGuiColorEditFlags_NoTooltip | ImGuiColorEditFlags_NoSidePreview |
                              ImGuiColorEditFlags_NoDragDrop))
        edited = true;
    ui_probe::Note("Audio/Background");

    // Written once when the drag (or the typed value) is done.
    if (edited) {
        g_savePending = true;
    } else if (g_savePending && !ImGui::IsAnyItemActive()) {
        g_savePending = false;
        SaveSettings();
    }
    ImGui::EndPopup();
}

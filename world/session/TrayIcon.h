#pragma once
// The program's icon in the desktop's notification area: added when the session thread starts,
// removed when it ends, and used for the balloon that tells of a waiting telegram.
#include <array>
#include <cstdint>

namespace WorldSession {

enum class TrayIconAction { Add, Modify, Delete };

// Product title: the icon's tip and the balloon's title.
constexpr const char* kProductTitle = "Sorvane::Tandro";
// Balloon text when a telegram is waiting.
constexpr const char* kTelegramBalloonText = "You got a Message";
// Icon id within the main window.
constexpr uint32_t kTrayIconId = 1;
// The icon's GUID after its first word, which is the calling thread's id: icon operations from
// one thread address one icon.
constexpr std::array<uint8_t, 12> kTrayIconGuidTail = {0x5a, 0x0e, 0x4f, 0x3c, 0x9d, 0x21,
                                                       0x47, 0xb6, 0x8a, 0x13, 0xc7, 0x5e};

// Adds, modifies or deletes the icon of `mainWindow` (the handle in AppState). A non-empty
// `balloonText` with Add or Modify also shows it as a balloon. Results are not reported: a failed
// add leaves the session without an icon, and later calls then fail silently.
void UpdateTrayIcon(TrayIconAction action, const char* balloonText, void* mainWindow);

}  // namespace WorldSession

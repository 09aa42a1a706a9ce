#pragma once
// The program's icon in the desktop's notification area and its balloon messages. The calls and
// the record mirror the shell's notification-icon interface; on Linux the icon itself has no
// counterpart and is only remembered, and a balloon becomes a desktop notification (libnotify,
// loaded at run time) when a notification service answers, and nothing otherwise.
#include <array>
#include <cstdint>
#include <string>

namespace platform {

enum class NotifyIconCommand { Add, SetVersion, Modify, Delete };

// Which fields of the record count.
constexpr uint32_t kNotifyIconMessage = 0x01;
constexpr uint32_t kNotifyIconImage = 0x02;
constexpr uint32_t kNotifyIconTip = 0x04;
constexpr uint32_t kNotifyIconState = 0x08;
constexpr uint32_t kNotifyIconInfo = 0x10;  // the balloon
constexpr uint32_t kNotifyIconGuid = 0x20;
constexpr uint32_t kNotifyIconShowTip = 0x80;

// Icon states.
constexpr uint32_t kNotifyIconHidden = 0x01;
constexpr uint32_t kNotifyIconShared = 0x02;

// Balloon flags.
constexpr uint32_t kNotifyInfoUserIcon = 0x04;

// Field limits in bytes, without the terminator.
constexpr size_t kNotifyTipLimit = 127;
constexpr size_t kNotifyInfoTitleLimit = 63;
constexpr size_t kNotifyInfoLimit = 255;

struct NotifyIconData {
    void* window = nullptr;  // owner window
    uint32_t id = 0;         // icon id of the window
    std::array<uint8_t, 16> guid{};
    uint32_t flags = 0;
    uint32_t callbackMessage = 0;
    uint32_t state = 0;
    uint32_t stateMask = 0;
    uint32_t timeoutOrVersion = 0;
    uint32_t infoFlags = 0;
    bool hasImage = false;  // the program's icon was loaded for this call
    std::string tip;
    std::string infoTitle;
    std::string info;  // balloon text
};

// One call on the notification area. Returns whether it was carried out; callers may ignore it.
bool NotifyIcon(NotifyIconCommand command, const NotifyIconData& data);

// Takes every call in place of the notification area while installed (a test's recorder).
class NotifyIconSink {
public:
    virtual ~NotifyIconSink() = default;
    virtual void Take(NotifyIconCommand command, const NotifyIconData& data) = 0;
};

// Installs the sink; nullptr gives the calls back to the notification area.
void SetNotifyIconSink(NotifyIconSink* sink);

// Shows a desktop notification through the session's notification service. False when libnotify
// cannot be loaded or no service answers.
bool ShowDesktopNotification(const std::string& title, const std::string& text);

}  // namespace platform

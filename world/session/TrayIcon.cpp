#include "world/session/TrayIcon.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/Notify.h"
#include "world/session/Utf8Text.h"

namespace WorldSession {

void UpdateTrayIcon(TrayIconAction action, const char* balloonText, void* mainWindow) {
    using platform::NotifyIconCommand;
    platform::NotifyIconData data;
    data.hasImage = true;
    data.window = mainWindow;
    data.id = kTrayIconId;
    const uint32_t threadId = static_cast<uint32_t>(gettid());
    std::memcpy(data.guid.data(), &threadId, sizeof threadId);
    std::memcpy(data.guid.data() + 4, kTrayIconGuidTail.data(), kTrayIconGuidTail.size());
    data.flags = platform::kNotifyIconShowTip | platform::kNotifyIconGuid;
    data.callbackMessage = 0;
    data.state = 0;
    data.stateMask = platform::kNotifyIconHidden | platform::kNotifyIconShared;
    data.timeoutOrVersion = 12;
    data.infoFlags = platform::kNotifyInfoUserIcon;
    data.tip = Utf8Prefix(kProductTitle, platform::kNotifyTipLimit);

    const bool hasText = balloonText && balloonText[0] != '\0';
    constexpr uint32_t kShown =
        platform::kNotifyIconImage | platform::kNotifyIconTip | platform::kNotifyIconState;
    const auto withBalloon = [&] {
        data.flags |= platform::kNotifyIconMessage | kShown;
        data.infoTitle = Utf8Prefix(kProductTitle, platform::kNotifyInfoTitleLimit);
        if (hasText) {
            data.flags |= platform::kNotifyIconInfo;
            data.info = Utf8Prefix(balloonText, platform::kNotifyInfoLimit);
        }
    };

    switch (action) {
        case TrayIconAction::Add:
            data.timeoutOrVersion = 4;  // the current shell behaviour
            withBalloon();
            platform::NotifyIcon(NotifyIconCommand::Add, data);
            platform::NotifyIcon(NotifyIconCommand::SetVersion, data);
            break;
        case TrayIconAction::Modify:
            if (hasText) {
                withBalloon();
            } else {
                data.flags |= kShown;
            }
            platform::NotifyIcon(NotifyIconCommand::Modify, data);
            break;
        case TrayIconAction::Delete:
            platform::NotifyIcon(NotifyIconCommand::Delete, data);
            break;
    }
}

}  // namespace WorldSession

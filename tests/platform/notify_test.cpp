#include "platform/Notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tests/support/platform/NotifyIconRecorder.h"

namespace {

using platform::NotifyIcon;
using platform::NotifyIconCommand;
using platform::NotifyIconData;

class NotifyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A session bus that does not exist: no notification service answers.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tandro-test-bus", 1);
    }
    static NotifyIconData Icon(uint8_t guidByte, const char* balloon = "") {
        NotifyIconData data;
        data.flags = platform::kNotifyIconGuid | platform::kNotifyIconTip;
        data.guid[0] = guidByte;
        data.tip = "Sorvane::Tandro";
        data.infoTitle = "Sorvane::Tandro";
        data.info = balloon;
        if (*balloon) data.flags |= platform::kNotifyIconInfo;
        return data;
    }
};

TEST_F(NotifyTest, IconsAreRememberedFromAddToDelete) {
    const NotifyIconData icon = Icon(1);
    EXPECT_FALSE(NotifyIcon(NotifyIconCommand::Modify, icon));
    EXPECT_FALSE(NotifyIcon(NotifyIconCommand::SetVersion, icon));
    EXPECT_TRUE(NotifyIcon(NotifyIconCommand::Add, icon));
    EXPECT_FALSE(NotifyIcon(NotifyIconCommand::Add, icon));
    EXPECT_TRUE(NotifyIcon(NotifyIconCommand::SetVersion, icon));
    EXPECT_TRUE(NotifyIcon(NotifyIconCommand::Modify, icon));
    EXPECT_FALSE(NotifyIcon(NotifyIconCommand::Modify, Icon(2)));  // another identity
    EXPECT_TRUE(NotifyIcon(NotifyIconCommand::Delete, icon));
    EXPECT_FALSE(NotifyIcon(NotifyIconCommand::Delete, icon));
    EXPECT_FALSE(NotifyIcon(NotifyIconCommand::Modify, icon));
}

TEST_F(NotifyTest, WithoutANotificationServiceABalloonShowsNothing) {
    EXPECT_FALSE(platform::ShowDesktopNotification("Sorvane::Tandro", "You got a Message"));
    // The icon operations still succeed; the balloon is simply not shown.
    const NotifyIconData icon = Icon(3, "You got a Message");
    EXPECT_TRUE(NotifyIcon(NotifyIconCommand::Add, icon));
    EXPECT_TRUE(NotifyIcon(NotifyIconCommand::Modify, icon));
    EXPECT_TRUE(NotifyIcon(NotifyIconCommand::Delete, icon));
}

TEST_F(NotifyTest, TheRecorderTakesCallsInsteadOfTheDesktop) {
    {
        platform::NotifyIconRecorder recorder;
        EXPECT_TRUE(NotifyIcon(NotifyIconCommand::Modify, Icon(4)));
        ASSERT_EQ(recorder.Calls().size(), 1u);
        EXPECT_EQ(recorder.Calls()[0].command, NotifyIconCommand::Modify);
    }
    EXPECT_FALSE(NotifyIcon(NotifyIconCommand::Modify, Icon(4)));  // nothing was added for real
}

}  // namespace

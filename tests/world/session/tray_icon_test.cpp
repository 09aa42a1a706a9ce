#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "tests/support/platform/NotifyIconRecorder.h"
#include "world/session/TrayIcon.h"

namespace {

using namespace WorldSession;
using platform::NotifyIconCommand;
using platform::NotifyIconData;

constexpr uint32_t kBase = platform::kNotifyIconShowTip | platform::kNotifyIconGuid;
constexpr uint32_t kShown =
    platform::kNotifyIconImage | platform::kNotifyIconTip | platform::kNotifyIconState;

int g_window;

uint32_t GuidFirstWord(const NotifyIconData& data) {
    uint32_t word = 0;
    std::memcpy(&word, data.guid.data(), sizeof word);
    return word;
}

// What every call carries whatever the action.
void ExpectIdentity(const NotifyIconData& data, uint32_t threadId) {
    EXPECT_EQ(data.window, &g_window);
    EXPECT_EQ(data.id, 1u);
    EXPECT_EQ(GuidFirstWord(data), threadId);
    EXPECT_EQ(0, std::memcmp(data.guid.data() + 4, kTrayIconGuidTail.data(), 12));
    EXPECT_EQ(data.tip, "Sorvane::Tandro");
    EXPECT_EQ(data.callbackMessage, 0u);
    EXPECT_EQ(data.state, 0u);
    EXPECT_EQ(data.stateMask, platform::kNotifyIconHidden | platform::kNotifyIconShared);
    EXPECT_EQ(data.infoFlags, platform::kNotifyInfoUserIcon);
    EXPECT_TRUE(data.hasImage);
}

TEST(TrayIcon, EachActionMakesItsShellCalls) {
    const uint32_t self = static_cast<uint32_t>(gettid());
    const struct {
        const char* name;
        TrayIconAction action;
        const char* text;
        std::vector<NotifyIconCommand> commands;
        uint32_t flags;
        uint32_t version;
        const char* title;
        const char* info;
    } cases[] = {
        {"add",
         TrayIconAction::Add,
         nullptr,
         {NotifyIconCommand::Add, NotifyIconCommand::SetVersion},
         kBase | platform::kNotifyIconMessage | kShown,
         4,
         "Sorvane::Tandro",
         ""},
        {"add with balloon",
         TrayIconAction::Add,
         "hello",
         {NotifyIconCommand::Add, NotifyIconCommand::SetVersion},
         kBase | platform::kNotifyIconMessage | kShown | platform::kNotifyIconInfo,
         4,
         "Sorvane::Tandro",
         "hello"},
        {"modify",
         TrayIconAction::Modify,
         "",
         {NotifyIconCommand::Modify},
         kBase | kShown,
         12,
         "",
         ""},
        {"balloon",
         TrayIconAction::Modify,
         kTelegramBalloonText,
         {NotifyIconCommand::Modify},
         kBase | platform::kNotifyIconMessage | kShown | platform::kNotifyIconInfo,
         12,
         "Sorvane::Tandro",
         "You got a Message"},
        {"delete",
         TrayIconAction::Delete,
         "ignored",
         {NotifyIconCommand::Delete},
         kBase,
         12,
         "",
         ""},
    };
    for (const auto& c : cases) {
        platform::NotifyIconRecorder recorder;
        UpdateTrayIcon(c.action, c.text, &g_window);
        const auto calls = recorder.Calls();
        ASSERT_EQ(calls.size(), c.commands.size()) << c.name;
        for (size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(calls[i].command, c.commands[i]);
            const NotifyIconData& data = calls[i].data;
            ExpectIdentity(data, self);
            EXPECT_EQ(data.flags, c.flags);
            EXPECT_EQ(data.timeoutOrVersion, c.version);
            EXPECT_EQ(data.infoTitle, c.title);
            EXPECT_EQ(data.info, c.info);
        }
    }
}

TEST(TrayIcon, AnotherThreadAddressesAnotherIcon) {
    platform::NotifyIconRecorder recorder;
    UpdateTrayIcon(TrayIconAction::Modify, nullptr, &g_window);
    std::thread other([] { UpdateTrayIcon(TrayIconAction::Modify, nullptr, &g_window); });
    other.join();
    const auto calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(GuidFirstWord(calls[0].data), GuidFirstWord(calls[1].data));
}

TEST(TrayIcon, LongBalloonTextIsCutWithoutSplittingACharacter) {
    platform::NotifyIconRecorder recorder;
    const std::string text = std::string(254, 'a') + "\xc3\xa4" + "tail";
    UpdateTrayIcon(TrayIconAction::Modify, text.c_str(), &g_window);
    const auto calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data.info, std::string(254, 'a'));
}

}  // namespace

// The desktop side of balloons, against a stand-in notification service on a private bus. Its own
// program: the process's session-bus address must be set before the first notification.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/Notify.h"
#include "tests/support/TestSupport.h"

extern char** environ;

#if defined(__SANITIZE_THREAD__)
// GLib's D-Bus worker thread synchronises inside GLib, which is not instrumented.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so\ncalled_from_lib:libgio-2.0.so\n"
           "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\n"
           "deadlock:libgobject-2.0.so\n";
}
#endif

namespace {

// dbus-run-session with the stand-in service; talks to it through its stdin and stdout.
class StandInService {
public:
    StandInService() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string script = testsupport::SourcePath("tests/platform/notify_server.py");
        const char* argv[] = {"dbus-run-session", "--", testsupport::kPython, script.c_str(),
                              nullptr};
        if (posix_spawn(&m_pid, "/usr/bin/dbus-run-session", &actions, nullptr,
                        const_cast<char**>(argv), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
    }
    ~StandInService() {
        if (m_stdin >= 0) close(m_stdin);  // the service ends, and with it its bus
        if (m_pid > 0) {
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        if (m_stdout >= 0) close(m_stdout);
    }

    // The next line the service prints, or "" after 10 s.
    std::string ReadLine() {
        std::string line;
        while (true) {
            pollfd p{m_stdout, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return {};
            char c;
            if (read(m_stdout, &c, 1) != 1) return {};
            if (c == '\n') return line;
            line += c;
        }
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
};

TEST(NotifyService, BalloonsBecomeDesktopNotifications) {
    StandInService service;
    const std::string ready = service.ReadLine();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    setenv("DBUS_SESSION_BUS_ADDRESS", ready.substr(6).c_str(), 1);

    EXPECT_TRUE(platform::ShowDesktopNotification("Sorvane::Tandro", "You got a Message"));
    EXPECT_EQ(service.ReadLine(), "notify Sorvane::Tandro|Sorvane::Tandro|You got a Message");

    // Through the icon: an added icon shows its balloon on add and on modify with a text only.
    platform::NotifyIconData icon;
    icon.flags = platform::kNotifyIconGuid | platform::kNotifyIconTip;
    icon.guid[0] = 9;
    icon.infoTitle = "Sorvane::Tandro";
    EXPECT_TRUE(platform::NotifyIcon(platform::NotifyIconCommand::Add, icon));
    EXPECT_TRUE(platform::NotifyIcon(platform::NotifyIconCommand::Modify, icon));
    icon.flags |= platform::kNotifyIconInfo;
    icon.info = "second";
    EXPECT_TRUE(platform::NotifyIcon(platform::NotifyIconCommand::Modify, icon));
    EXPECT_EQ(service.ReadLine(), "notify Sorvane::Tandro|Sorvane::Tandro|second");
    EXPECT_TRUE(platform::NotifyIcon(platform::NotifyIconCommand::Delete, icon));
    // No icon, no balloon.
    EXPECT_FALSE(platform::NotifyIcon(platform::NotifyIconCommand::Modify, icon));
    icon.info = "third";
    EXPECT_TRUE(platform::NotifyIcon(platform::NotifyIconCommand::Add, icon));
    EXPECT_EQ(service.ReadLine(), "notify Sorvane::Tandro|Sorvane::Tandro|third");
}

}  // namespace

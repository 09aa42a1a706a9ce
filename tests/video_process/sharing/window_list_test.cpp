// Window and monitor lists over the in-memory window system: the fit rule, the walk filter,
// the executable filters, labels, keys and their escaping, hosted apps.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/platform/WindowSystemFake.h"
#include "tests/video_process/sharing/ListLabels.h"
#include "video_process/sharing/WindowList.h"

namespace {

using platform::FakeWindow;
using platform::kStyleBorder;
using platform::kStyleCaption;
using platform::kStyleChild;
using platform::kStyleDialogFrame;
using platform::kStylePopup;
using platform::Rect;
using sharing::WindowList;

// Process id of the windows made by Window(); the fixture maps it to notes.exe.
constexpr uint32_t kOtherPid = 4242;

// A visible captioned window at 10,20 whose client area has the given size.
FakeWindow Window(int32_t width, int32_t height, const std::string& title = "Notes",
                  uint32_t pid = kOtherPid) {
    FakeWindow w;
    w.attributes.visible = true;
    w.attributes.style = kStyleCaption;
    w.attributes.window = Rect{10, 20, 10 + width, 20 + height};
    w.attributes.client = Rect{0, 0, width, height};
    w.className = "NotesClass";
    w.title = title;
    w.pid = pid;
    return w;
}

class WindowListTest : public ::testing::Test {
protected:
    WindowListTest() : m_scope(&m_system) {
        // Gives kOtherPid an executable path, so windows from Window() are labelled [notes].
        m_system.SetProcessPath(kOtherPid, "/usr/bin/notes.exe");
    }
    platform::FakeWindowSystem m_system;
    // Built after m_system and destroyed before it.
    platform::ScopedWindowSystem m_scope;
};

TEST_F(WindowListTest, FitRuleAndWalkFilter) {
    struct Case {
        const char* name;
        FakeWindow window;
        bool unfit;
        bool listed;
    };
    // Returns a changed copy, so each case starts from Window() and alters only what it tests.
    auto with = [](FakeWindow w, auto change) {
        change(w);
        return w;
    };
    // The limits shown: at least 352×176 outside and 64×64 client; a bare popup, a minimised or a
    // hidden window is unfit. A tool window or a child-style window is fit but still left out of
    // the list.
    const Case cases[] = {
        {"352x176 client 64x64", with(Window(352, 176), [](FakeWindow& w) { w.attributes.client = {0, 0, 64, 64}; }), false, true},
        {"351 wide", Window(351, 600), true, false},
        {"175 high", Window(600, 175), true, false},
        {"client 63 wide", with(Window(400, 300), [](FakeWindow& w) { w.attributes.client = {0, 0, 63, 64}; }), true, false},
        {"client 63 high", with(Window(400, 300), [](FakeWindow& w) { w.attributes.client = {0, 0, 64, 63}; }), true, false},
        {"bare popup", with(Window(400, 300), [](FakeWindow& w) { w.attributes.style = kStylePopup; }), true, false},
        {"popup with border", with(Window(400, 300), [](FakeWindow& w) { w.attributes.style = kStylePopup | kStyleBorder; }), false, true},
        {"popup with dialog frame", with(Window(400, 300), [](FakeWindow& w) { w.attributes.style = kStylePopup | kStyleDialogFrame; }), false, true},
        {"popup with caption", with(Window(400, 300), [](FakeWindow& w) { w.attributes.style = kStylePopup | kStyleCaption; }), false, true},
        {"no caption, no popup", with(Window(400, 300), [](FakeWindow& w) { w.attributes.style = 0; }), false, true},
        {"minimised", with(Window(400, 300), [](FakeWindow& w) { w.attributes.minimised = true; }), true, false},
        {"hidden", with(Window(400, 300), [](FakeWindow& w) { w.attributes.visible = false; }), true, false},
        {"tool window", with(Window(400, 300), [](FakeWindow& w) { w.attributes.exStyle = platform::kExStyleToolWindow; }), false, false},
        {"child style", with(Window(400, 300), [](FakeWindow& w) { w.attributes.style |= kStyleChild; }), false, false},
    };
    // Each case adds handle 0x100 alone and removes it afterwards, so the refreshed list holds at
    // most that window.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_system.AddWindow(0x100, c.window);
        // IsUnfitWindow, Accept and a full refresh must agree for each case.
        EXPECT_EQ(WindowList::IsUnfitWindow(0x100), c.unfit);
        EXPECT_EQ(WindowList::Accept(0x100), c.listed);
        EXPECT_EQ(fixture::RefreshedLabels().size(), c.listed ? 1u : 0u);
        m_system.RemoveWindow(0x100);
    }
    // An unknown handle counts as unfit.
    EXPECT_TRUE(WindowList::IsUnfitWindow(0x999));  // not a window
}

TEST_F(WindowListTest, ExecutableFilters) {
    struct Case {
        const char* path;  // nullptr: the process cannot be queried
        const char* label;  // nullptr: not listed
    };
    // Labels take the file name without its last extension; names matching a filter leave the
    // window out, and no path or a path without a slash gives [unknown].
    const Case cases[] = {
        {"/usr/bin/notes.exe", "[notes]: Notes"},
        {"/opt/Explorer.EXE", nullptr},            // substring, case ignored
        {"/opt/myconsole.exe.old", nullptr},       // substring anywhere
        {"/opt/ServiceHub.Host.exe", nullptr},     // prefix
        {"/opt/WindowsInternal.Shell", nullptr},   // prefix
        {"/opt/TIME.EXE", nullptr},                // whole name, case ignored
        {"/opt/LockApp.exe", nullptr},
        {"/opt/time.exe.bak", "[time.exe]: Notes"},  // not the whole name
        {"/opt/my.service", "[my]: Notes"},          // not a prefix
        {"/usr/bin/gedit", "[gedit]: Notes"},        // no extension: the whole name
        {"no-slash", "[unknown]: Notes"},
        {nullptr, "[unknown]: Notes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(none)");
        // Each case has its own fake system, so the fixture's notes.exe path plays no part; the
        // window belongs to process 77.
        platform::FakeWindowSystem system;
        platform::ScopedWindowSystem scope(&system);
        system.AddWindow(0x100, Window(400, 300, "Notes", 77));
        if (c.path) system.SetProcessPath(77, c.path);
        WindowList list;
        list.Refresh();
        if (!c.label) {
            EXPECT_TRUE(list.empty());
            continue;
        }
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list.begin()->second.label, c.label);
    }
}

TEST_F(WindowListTest, EntriesCarryTextsKeyAndLabelInHandleOrder) {
    // The title holds ':' and '#', the two characters the key escapes.
    FakeWindow w = Window(400, 300, "a:b#c");
    w.className = "K:1";
    m_system.SetProcessPath(kOtherPid, "/usr/bin/my.app.exe");
    m_system.AddWindow(0x500, w);
    m_system.AddWindow(0x100, Window(400, 300, "First"));
    m_system.AddWindow(0x300, Window(400, 300, ""));  // empty title: left out
    WindowList list;
    list.Refresh();
    ASSERT_EQ(list.size(), 2u);
    // Entries come in handle order: 0x100 precedes 0x500 though it was added later.
    EXPECT_EQ(list.begin()->first, 0x100u);
    const sharing::WindowInfo* info = list.Find(0x500);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->title, "a:b#c");
    EXPECT_EQ(info->className, "K:1");
    EXPECT_EQ(info->executableName, "my.app.exe");
    // Only the last extension leaves the label: my.app.exe becomes my.app.
    EXPECT_EQ(info->label, "[my.app]: a:b#c");
    // The key joins the escaped title, escaped class and executable name with ':'; ':' becomes #3A
    // and '#' becomes #22.
    EXPECT_EQ(info->key, "a#3Ab#22c:K#3A1:my.app.exe");
    EXPECT_EQ(info->window, 0x500u);
}

TEST_F(WindowListTest, OwnWindowsAndUnknownOwners) {
    // The fake gives this test's own process a path; its window is labelled [tandro] with the
    // title replaced by *THIS App.
    m_system.SetProcessPath(static_cast<uint32_t>(getpid()), "/opt/tandro/tandro.exe");
    m_system.AddWindow(0x100, Window(400, 300, "Main", static_cast<uint32_t>(getpid())));
    m_system.AddWindow(0x200, Window(400, 300, "Orphan", 0));  // no owning process: no title
    // Only the own window is listed; the orphan does not appear.
    EXPECT_EQ(fixture::RefreshedLabels(), std::vector<std::string>{"[tandro]: *THIS App"});
}

TEST_F(WindowListTest, EscapeKeyPart) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string a257(257, 'a'), a258(258, 'a'), a300(300, 'a');
    // An escaped part is cut to at most 259 bytes, stopping before the first replacement or UTF-8
    // character that would not fit whole. Worked: 257 + 3 = 260 drops "#x" entirely; 3 + 256 = 259
    // keeps 256 letters; 258 + 2 = 260 drops the two-byte character.
    const Case cases[] = {
        {"a:b#c", "a#3Ab#22c"},
        {"##", "#22#22"},
        {"::", "#3A#3A"},
        {"plain", "plain"},
        {a300, a300},                              // nothing replaced: left as it was
        {a257 + "#x", a257},                       // the replacement would pass 259 bytes
        {a258 + "\xC3\xA9" + ":", a258},           // no half character at the end
        {"#" + a300, "#22" + std::string(256, 'a')},  // a pass keeps at most 259 bytes
        {"\xE0#:", "\xE0#22#3A"},                    // a stray lead byte takes no sign along
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        WindowList::EscapeKeyPart(text);
        EXPECT_EQ(text, c.out) << c.in.substr(0, 20);
    }
}

TEST_F(WindowListTest, LongTitlesAreCutOnCharacterBoundaries) {
    // Three bytes in UTF-8.
    const std::string euro = "\xE2\x82\xAC";
    m_system.AddWindow(0x100, Window(400, 300, std::string(257, 't') + euro + "tail"));
    WindowList list;
    list.Refresh();
    ASSERT_EQ(list.size(), 1u);
    // 257 + 3 = 260 bytes is too long, so the euro sign is dropped whole, together with everything
    // after it.
    EXPECT_EQ(list.begin()->second.title, std::string(257, 't'));
}

TEST_F(WindowListTest, HostedAppReplacesItsFrame) {
    FakeWindow frame = Window(800, 600, "Calculator");
    frame.className = "ApplicationFrameWindow";
    frame.pid = 10;
    // The frame belongs to host process 10, the hosted window to process 11.
    m_system.SetProcessPath(10, "/apps/ApplicationFrameHost.exe");
    m_system.SetProcessPath(11, "/apps/CalculatorApp.exe");
    m_system.AddWindow(0x100, frame);
    // A child from the frame's own process does not replace the frame.
    FakeWindow sameProcess = Window(800, 560, "Bar", 10);
    sameProcess.parent = 0x100;
    // A child from another process takes the frame's place in the list, under its own handle,
    // label and class.
    FakeWindow hosted = Window(800, 560, "Calculator", 11);
    hosted.parent = 0x100;
    hosted.className = "Windows.UI.Core.CoreWindow";
    m_system.AddWindow(0x101, sameProcess);
    m_system.AddWindow(0x102, hosted);
    // A frame without a foreign child stands for itself (and its host is skipped by name).
    FakeWindow lonely = frame;
    lonely.pid = 12;
    m_system.SetProcessPath(12, "/apps/Frame.exe");
    m_system.AddWindow(0x200, lonely);

    WindowList list;
    list.Refresh();
    // Two entries: the hosted 0x102 in place of 0x100, and the lonely frame 0x200.
    ASSERT_EQ(list.size(), 2u);
    const sharing::WindowInfo* info = list.Find(0x102);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->label, "[CalculatorApp]: Calculator");
    EXPECT_EQ(info->className, "Windows.UI.Core.CoreWindow");
    ASSERT_NE(list.Find(0x200), nullptr);
    EXPECT_EQ(list.Find(0x200)->className, "ApplicationFrameWindow");
}

TEST_F(WindowListTest, MinimisedWindowReturnsAfterRestore) {
    m_system.AddWindow(0x100, Window(400, 300, "Editor"));
    // UpdateWindow alters the window in place, keeping its handle.
    m_system.UpdateWindow(0x100, [](FakeWindow& w) { w.attributes.minimised = true; });
    EXPECT_TRUE(fixture::RefreshedLabels().empty());
    m_system.UpdateWindow(0x100, [](FakeWindow& w) { w.attributes.minimised = false; });
    EXPECT_EQ(fixture::RefreshedLabels(), std::vector<std::string>{"[notes]: Editor"});
}

TEST_F(WindowListTest, TreeWalkServesWithoutStackingList) {
    // Without a stacking list the fake only offers the tree walk, and the window must still be
    // found.
    m_system.SetTreeWalkOnly(true);
    m_system.AddWindow(0x100, Window(400, 300, "Editor"));
    EXPECT_EQ(fixture::RefreshedLabels(), std::vector<std::string>{"[notes]: Editor"});
}

TEST_F(WindowListTest, RectanglesOfWindowsAndDesktop) {
    m_system.SetMonitors({{7, "DP-1", Rect{0, 0, 1920, 1080}}, {8, "DP-2", Rect{1920, 0, 3200, 1024}}});
    m_system.AddWindow(0x100, Window(400, 300));
    // Filled beforehand so that the zeroing on failure is visible.
    Rect rect{1, 2, 3, 4};
    EXPECT_FALSE(WindowList::WindowRect(0x999, rect));
    EXPECT_EQ(rect, Rect{});
    rect = Rect{1, 2, 3, 4};
    EXPECT_FALSE(WindowList::ClientRect(0x999, rect));
    EXPECT_EQ(rect, Rect{});
    // Handle 0 stands for the desktop and yields the first monitor's rectangle.
    EXPECT_TRUE(WindowList::WindowRect(0, rect));
    EXPECT_EQ(rect, (Rect{0, 0, 1920, 1080}));
    EXPECT_TRUE(WindowList::WindowRect(0x100, rect));
    // The window rectangle is in screen coordinates, at 10,20 as Window() places it.
    EXPECT_EQ(rect, (Rect{10, 20, 410, 320}));
    EXPECT_TRUE(WindowList::ClientRect(0x100, rect));
    // The client rectangle starts at 0,0.
    EXPECT_EQ(rect, (Rect{0, 0, 400, 300}));
    platform::Point point{5, 6};
    // The point moves by the window's origin: 5 + 10 and 6 + 20.
    EXPECT_TRUE(WindowList::ClientToScreen(0x100, point));
    EXPECT_EQ(point.x, 15);
    EXPECT_EQ(point.y, 26);
    // With a desktop present, handle 0 is fit.
    EXPECT_FALSE(WindowList::IsUnfit(0));

    sharing::MonitorList monitors;
    ASSERT_TRUE(monitors.Ok());
    // Monitors come back in the order set on the fake.
    ASSERT_EQ(monitors.Entries().size(), 2u);
    EXPECT_EQ(monitors.Entries()[0].deviceName, "DP-1");
    EXPECT_EQ(monitors.Entries()[1].monitor, 8u);

    m_system.SetDesktop(0);
    // Without a desktop, handle 0 becomes unfit.
    EXPECT_TRUE(WindowList::IsUnfit(0));
}

}  // namespace

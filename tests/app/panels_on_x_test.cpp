// The program as a user meets it: whole `tandro` processes on a private X server, against the
// local service, driven with xdotool through the items their panels record; what they drew is
// read back from the X server, judged, and kept as PNG artifacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/SessionWorldKit.h"
#include "tests/support/TestSupport.h"
#include "tools/localservice/SessionWorld.h"
// Last: Xlib and its macros.
#include "tests/app/XDriver.h"
#include "tests/support/XvfbFixture.h"

namespace {

namespace fs = std::filesystem;
using apptest::Box;
using apptest::Eventually;
using apptest::Picture;
using apptest::Program;
using apptest::XWindow;
using localservice::kUniverse;
using localservice::kWorld;
using testsupport::FieldText;

// Field ids of the messages the service receives.
constexpr uint16_t kLoginNameField = 96;
constexpr uint16_t kChatTextField = 102;
constexpr uint16_t kTelegramTextField = 142;
constexpr uint16_t kTelegramToField = 145;
constexpr uint16_t kContactNameField = 75;

// Budgets for a loaded machine; every wait ends as soon as its condition holds.
constexpr int kSignInMs = 120000;
constexpr int kStepMs = 60000;

bool IsRed(int r, int g, int b) {
    return r > 200 && g < 60 && b < 60;
}
bool IsGreen(int r, int g, int b) {
    return g > 180 && r < 110 && b < 110;
}

// Private X servers (one for each program's window, so that each window stays where it opened
// and none covers another), the local service and a folder, for one run.
class Stage {
public:
    // Screen sizes, one X server each; each server picks a free display number itself, so
    // runs in parallel never share one.
    explicit Stage(const std::vector<std::pair<int, int>>& screens)
        : world(localservice::DefaultSessionScenario(std::time(nullptr))) {
        for (const auto& [width, height] : screens)
            x.push_back(std::make_unique<testsupport::XvfbServer>(width, height));
        char pattern[] = "/tmp/tandro-onx-XXXXXX";
        if (mkdtemp(pattern)) dir = pattern;
    }
    std::string Display(int server) const { return x[static_cast<size_t>(server)]->Display(); }
    ~Stage() {
        world.Stop();
        // A failed run keeps the programs' output and item records for a look.
        if (::testing::Test::HasFailure()) std::fprintf(stderr, "kept %s\n", dir.c_str());
        else if (!dir.empty()) fs::remove_all(dir);
    }
    bool Start(std::string* error) {
        if (!std::all_of(x.begin(), x.end(), [](const auto& server) { return server->Running(); }))
            *error = "Xvfb did not start";
        else if (dir.empty()) *error = "no folder";
        else return world.Start(error);
        return false;
    }

    // A folder of the program's own (its settings, its output), and its environment.
    std::string Home(const std::string& name) {
        const std::string home = dir + "/" + name;
        fs::create_directories(home);
        return home;
    }
    // `server` < 0: no display.
    std::vector<std::string> Env(const std::string& home, int server) {
        std::vector<std::string> env = {
            "HOME=" + home,
            "XDG_CONFIG_HOME=" + home,
            "XDG_RUNTIME_DIR=" + home,
            "PATH=/usr/bin:/bin",
            "TANDRO_UNIVERSE=" + world.UniverseSetting(),
            "LSAN_OPTIONS=suppressions=" + testsupport::SourcePath("tests/app/lsan.supp"),
        };
        if (server >= 0) {
            env.push_back("DISPLAY=" + Display(server));
            env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
            env.push_back(apptest::PinnedGlDriver());
            env.push_back("TANDRO_UI_PROBE=" + home + "/items");
        }
        apptest::AddSanitizerOptions(env);
        return env;
    }

    std::vector<std::unique_ptr<testsupport::XvfbServer>> x;
    localservice::SessionWorld world;
    std::string dir;
};

// The program's window on its X server, found.
std::unique_ptr<XWindow> Find(Stage& stage, Program& program, const std::string& home,
                              int server) {
    auto window = std::make_unique<XWindow>(stage.Display(server), program, home + "/items");
    if (!window->Find()) return nullptr;
    return window;
}

// A program that ran under the sanitizers ends cleanly when the desktop asks it to.
void ExpectCleanEnd(Program& program, const char* who) {
    EXPECT_EQ(program.Terminate(), 0) << who << "\n" << program.Errors();
    const std::string errors = program.Errors();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << who << "\n" << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << who << "\n" << errors;
}

bool Received(Stage& stage, int32_t kind, uint16_t type, uint16_t field,
              const std::string& text) {
    for (const auto& message : stage.world.scripted().Received(kind, type))
        if (FieldText(message, field) == text) return true;
    return false;
}

int CountItems(const XWindow& window, const std::string& prefix, const std::string& suffix = "") {
    return static_cast<int>(window.Matching(prefix, suffix).size());
}

// One citizen signs in by typing into the login page, says a line in the room and reads one,
// reads a waiting telegram and sends one, and adds a contact; a second citizen, a program
// without a window, is in the same room. Every action is one click or one typed text, and its
// effect is awaited, never clicked for again; the window is moved on the screen on the way.
TEST(PanelsOnX, SignInChatTelegramsAndContactsThroughTheWindow) {
    Stage stage({{1280, 800}});
    std::string error;
    ASSERT_TRUE(stage.Start(&error)) << error;
    stage.world.Edit([](localservice::SessionScenario& s) {
        s.echoName.clear();  // only Bob speaks to Alice
        s.citizens.push_back({"Erin", "garden55", 1005});
    });
    // A keyboard with a Cyrillic group, so the letters have keys of their own (xdotool would
    // otherwise remap a spare key for each letter while the program may still be reading the
    // previous one).
    int status = -1;
    testsupport::RunCommand("DISPLAY=" + stage.Display(0) + " setxkbmap -layout us,ru", "", &status);
    ASSERT_EQ(status, 0) << "setxkbmap";

    const std::string aliceHome = stage.Home("alice");
    std::vector<std::string> env = stage.Env(aliceHome, 0);
    env.push_back("SDL_AUDIODRIVER=dummy");
    Program alice({TANDRO_PROGRAM}, env, aliceHome);
    auto window = Find(stage, alice, aliceHome, 0);
    ASSERT_TRUE(window) << alice.Errors();

    // The login page: the name, Enter, the password, Enter.
    ASSERT_TRUE(window->Click("Login/Name")) << window->Describe() << alice.Errors();
    window->Type("Alice");
    window->Key("Return");
    window->Type("wonderland");
    window->Shot("onx-login.png");
    window->Key("Return");
    ASSERT_TRUE(Eventually(
        [&] { return Received(stage, kUniverse, testsupport::kLoginMessage, kLoginNameField,
                              "Alice"); },
        kStepMs))
        << "no login from the window\n" << window->Describe();
    ASSERT_TRUE(window->WaitFor("Tab/Shown/Rooms", kSignInMs)) << window->Describe() << alice.Errors();

    // Bob, in the same room without a window, says what arrives on his standard input.
    const std::string bobHome = stage.Home("bob");
    Program bob({TANDRO_HEADLESS_PROGRAM, "Bob", "builder1", "--seconds", "600"},
                stage.Env(bobHome, -1), bobHome, true);
    ASSERT_TRUE(Eventually([&] { return bob.Output().find("\nstate 12 ") != std::string::npos; },
                           kSignInMs))
        << bob.Output() << bob.Errors();

    // The window moved on the screen with no window manager to tell the program: clicks still
    // land where they are aimed.
    ASSERT_TRUE(window->MoveWindow(70, 100)) << window->Describe();

    // Alice's line, with format directives, a label marker and Cyrillic, reaches Bob byte for
    // byte.
    const std::string line = "%s%n ##x \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
    ASSERT_TRUE(window->Click("Tab/Chat")) << window->Describe();
    ASSERT_TRUE(window->WaitFor("Tab/Shown/Chat", kStepMs)) << "one click on Chat\n" << window->Describe();
    ASSERT_TRUE(window->Click("Chat/Input")) << window->Describe();
    window->Type(line);
    window->Key("Return");
    EXPECT_TRUE(Eventually(
        [&] { return bob.Output().find("chat Alice:\t" + line + "\n") != std::string::npos; },
        kStepMs))
        << bob.Output();
    EXPECT_TRUE(Received(stage, kWorld, testsupport::kChatMessage, kChatTextField, line));

    // Bob's line shows in Alice's chat as one more line.
    ASSERT_TRUE(Eventually([&] { return CountItems(*window, "Chat/Line/") > 0; }, kStepMs))
        << "Alice's own line was not drawn\n" << window->Describe();
    const int linesBefore = CountItems(*window, "Chat/Line/");
    ASSERT_TRUE(bob.SendLine("Hello from Bob"));
    EXPECT_TRUE(Eventually([&] { return CountItems(*window, "Chat/Line/") > linesBefore; },
                           kStepMs))
        << "Bob's line did not appear\n" << window->Describe();
    window->Shot("onx-chat.png");

    // One click on Messages shows the journal; the telegram that waited since the login is
    // fetched when the tab opens.
    ASSERT_TRUE(window->Click("Tab/Messages")) << window->Describe();
    ASSERT_TRUE(window->WaitFor("Tab/Shown/Messages", kStepMs))
        << "one click on Messages\n" << window->Describe();
    EXPECT_TRUE(Eventually(
        [&] { return stage.world.scripted().Count(kUniverse, testsupport::kTelegramNextMessage) > 0; },
        kStepMs));
    EXPECT_TRUE(Eventually([&] { return stage.world.Current().waiting.empty(); }, kStepMs));
    // The journal's five and the one that waited.
    EXPECT_TRUE(Eventually([&] { return CountItems(*window, "Grams/Entry/", "/Header") == 6; },
                           kStepMs))
        << window->Describe();
    window->Shot("onx-journal.png");

    // A new telegram to Bob: typed, then at once a click on the recipient list (the click waits
    // behind the typed text), Bob chosen, Send.
    ASSERT_TRUE(window->Click("Grams/Text")) << window->Describe();
    window->Type("See you at the harbour");
    ASSERT_TRUE(window->Click("Grams/Recipient")) << window->Describe();
    ASSERT_TRUE(window->WaitFor("Grams/Recipient/Bob", kStepMs)) << window->Describe();
    ASSERT_TRUE(window->Click("Grams/Recipient/Bob")) << window->Describe();
    ASSERT_TRUE(window->WaitGone("Grams/Recipient/Bob", kStepMs)) << window->Describe();
    ASSERT_TRUE(window->Click("Grams/Send")) << window->Describe();
    EXPECT_TRUE(Eventually(
        [&] {
            return Received(stage, kUniverse, testsupport::kTelegramSendMessage,
                            kTelegramTextField, "See you at the harbour");
        },
        kStepMs))
        << window->Describe();
    for (const auto& m :
         stage.world.scripted().Received(kUniverse, testsupport::kTelegramSendMessage))
        EXPECT_EQ(FieldText(m, kTelegramToField), "Bob");
    EXPECT_TRUE(Eventually([&] { return CountItems(*window, "Grams/Entry/", "/Header") == 7; },
                           kStepMs))
        << "the sent telegram is not in the journal\n" << window->Describe();
    // A telegram that arrives while the tab is open is fetched at once.
    stage.world.Edit([](localservice::SessionScenario& s) {
        s.waiting.push_back({"Bob", "Harbour it is", static_cast<uint32_t>(std::time(nullptr)), 0});
    });
    ASSERT_GT(stage.world.NotifyTelegram(), 0);
    EXPECT_TRUE(Eventually([&] { return CountItems(*window, "Grams/Entry/", "/Header") == 8; },
                           kStepMs))
        << "the new telegram is not shown\n" << window->Describe();
    EXPECT_TRUE(stage.world.Current().waiting.empty());
    window->Shot("onx-messages.png");

    // One click on Contacts shows the list; a contact added from a contact's menu: the
    // add-contact window takes the name and Enter.
    ASSERT_TRUE(window->Click("Tab/Contacts")) << window->Describe();
    ASSERT_TRUE(window->WaitFor("Contacts/Row/Bob", kStepMs))
        << "one click on Contacts\n" << window->Describe();
    window->Shot("onx-contact-list.png");
    ASSERT_TRUE(window->Click("Contacts/Row/Bob")) << window->Describe();
    ASSERT_TRUE(window->WaitFor("Contacts/Menu/Add new Contact", kStepMs)) << window->Describe();
    ASSERT_TRUE(window->Click("Contacts/Menu/Add new Contact")) << window->Describe();
    ASSERT_TRUE(window->WaitFor("AddContact/Name", kStepMs)) << window->Describe();
    ASSERT_TRUE(window->Click("AddContact/Name")) << window->Describe();
    window->Type("Erin");
    window->Key("Return");
    EXPECT_TRUE(Eventually(
        [&] { return Received(stage, kUniverse, testsupport::kContactAddMessage, kContactNameField,
                              "Erin"); },
        kStepMs))
        << window->Describe();
    EXPECT_TRUE(window->WaitGone("AddContact/Name"));
    // Erin has not signed in: she is listed with the offline contacts.
    ASSERT_TRUE(window->Click("Contacts/Group/Offline Contacts")) << window->Describe();
    EXPECT_TRUE(window->WaitFor("Contacts/Row/Erin", kStepMs)) << window->Describe();
    window->Shot("onx-contacts.png");

    bob.CloseInput();
    EXPECT_EQ(bob.Wait(60), 0) << bob.Errors();
    ExpectCleanEnd(alice, "alice");
}

// Two windows in one room: Alice talks (a tone through SDL's disk audio) and shares a window of
// random noise with a red middle, large enough that its coded frames take several pieces; Bob's
// window shows her tile talking and her window in the presentations, its middle still red, in
// the renderer's byte order. One click per action.
class TwoWindowsOnX : public ::testing::TestWithParam<const char*> {};

TEST_P(TwoWindowsOnX, BobSeesAliceTalkAndHerRedWindowStaysRed) {
    // Alice and the shared window on the first X server, Bob on the second.
    Stage stage({{3800, 1080}, {1280, 800}});
    std::string error;
    ASSERT_TRUE(stage.Start(&error)) << error;
    const std::string renderer = GetParam();

    // Clear of Alice's window, which opens in the middle of the screen.
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(stage.Display(0).c_str()),
                                                         XCloseDisplay);
    ASSERT_NE(display, nullptr);
    apptest::ShowNoiseWindow(display.get(), 0, 0, 1280, 720, "Tandro Red");

    // A tone of 440 Hz for the microphone, from an independent program.
    const std::string tone = stage.dir + "/tone.raw";
    int status = -1;
    testsupport::RunCommand("sox -n -r 48000 -c 1 -b 16 -e signed-integer -t raw '" + tone +
                                "' synth 150 sine 440 vol 0.5",
                            "", &status);
    ASSERT_EQ(status, 0) << "sox";

    auto launch = [&](const std::string& name, const std::string& password,
                      const std::string& input, int screen) {
        const std::string home = stage.Home(name);
        std::vector<std::string> env = stage.Env(home, screen);
        env.push_back("TANDRO_RENDERER=" + renderer);
        env.push_back("SDL_AUDIODRIVER=disk");
        env.push_back("SDL_DISKAUDIOFILEIN=" + input);
        env.push_back("SDL_DISKAUDIOFILE=/dev/null");
        return std::make_unique<Program>(
            std::vector<std::string>{TANDRO_PROGRAM, name, password}, env, home);
    };
    auto alice = launch("Alice", "wonderland", tone, 0);
    auto bob = launch("Bob", "builder1", "/dev/null", 1);
    auto a = Find(stage, *alice, stage.dir + "/Alice", 0);
    ASSERT_TRUE(a) << alice->Errors();
    auto b = Find(stage, *bob, stage.dir + "/Bob", 1);
    ASSERT_TRUE(b) << bob->Errors();

    // Alice chooses the red window and the presentation kind in the sharing settings.
    ASSERT_TRUE(a->WaitFor("Footer/Talk", kSignInMs)) << a->Describe() << alice->Errors();
    ASSERT_TRUE(a->Click("Footer/SharingSettings")) << a->Describe();
    ASSERT_TRUE(a->WaitFor("Sharing/Screen", kStepMs)) << a->Describe();
    ASSERT_TRUE(a->Click("Sharing/Screen")) << a->Describe();
    ASSERT_TRUE(a->WaitFor("Sharing/Screen/Desktop", kStepMs)) << a->Describe();
    std::string redRow;
    ASSERT_TRUE(Eventually(
        [&] {
            const auto rows = a->Matching("Sharing/Screen/", "]: Tandro Red");
            if (!rows.empty()) redRow = rows.front();
            return !rows.empty();
        },
        kStepMs))
        << a->Describe();
    ASSERT_TRUE(a->Click(redRow)) << a->Describe();
    ASSERT_TRUE(a->WaitGone(redRow, kStepMs)) << a->Describe();
    ASSERT_TRUE(a->Click("Sharing/Type")) << a->Describe();
    ASSERT_TRUE(a->WaitFor("Sharing/Type/Presentation", kStepMs)) << a->Describe();
    ASSERT_TRUE(a->Click("Sharing/Type/Presentation")) << a->Describe();
    ASSERT_TRUE(a->WaitGone("Sharing/Type/Presentation", kStepMs)) << a->Describe();
    // A click beside the popup (on the welcome line) closes it.
    ASSERT_TRUE(a->Click("Users/Welcome")) << a->Describe();
    ASSERT_TRUE(a->WaitGone("Sharing/Screen", kStepMs)) << a->Describe();

    // She talks: one click, and the talk button turns green.
    ASSERT_TRUE(a->Click("Footer/Talk")) << a->Describe();
    EXPECT_TRUE(Eventually([&] { return a->Shot().Count(a->Item("Footer/Talk"), IsGreen) > 0; },
                           kStepMs))
        << a->Describe();

    // Bob's window: Alice's window in the presentations, red in the middle of the picture.
    ASSERT_TRUE(b->WaitFor("Presentations/Tab/Alice", kSignInMs)) << b->Describe() << bob->Errors();
    Picture shot;
    Box middle;
    EXPECT_TRUE(Eventually(
        [&] {
            // The picture's child fills the window below the tab headers, down to the zoom
            // button in its corner; the picture keeps its shape in the middle of it.
            const Box window = b->Item("Presentations/Window");
            const Box screen{window.x0, b->Item("Presentations/Tab/Alice").y1, window.x1,
                             b->Item("Presentations/Zoom").y1};
            const float w = screen.x1 - screen.x0, h = screen.y1 - screen.y0;
            middle = {screen.x0 + w * 0.3f, screen.y0 + h * 0.3f, screen.x0 + w * 0.7f,
                      screen.y0 + h * 0.7f};
            shot = b->Shot();
            return shot.Area(middle) > 1000 && shot.Count(middle, IsRed) == shot.Area(middle);
        },
        kStepMs))
        << b->Describe();
    // The picture that was judged is the one kept.
    if (!shot.Empty())
        apptest::WritePng(apptest::ArtifactDir() + "/onx-presentation-" + renderer + ".png",
                          shot.rgba, shot.width, shot.height);
    EXPECT_GT(shot.Area(middle), 1000);
    EXPECT_EQ(shot.Count(middle, IsRed), shot.Area(middle)) << "not red throughout";
    a->Shot("onx-presenter-" + renderer + ".png");

    // With the presentations folded away, Alice's tile shows her microphone green.
    ASSERT_TRUE(b->Click("Presentations/Collapse")) << b->Describe();
    ASSERT_TRUE(b->WaitGone("Presentations/Collapse", kStepMs)) << b->Describe();
    EXPECT_TRUE(Eventually([&] { return b->Shot().Count(b->Item("Users/Mic/Alice"), IsGreen) > 0; },
                           kStepMs))
        << b->Describe();
    shot = b->Shot("onx-talking-" + renderer + ".png");
    EXPECT_GT(shot.Count(b->Item("Users/Mic/Alice"), IsGreen), 0) << "Alice's microphone is not green";

    ExpectCleanEnd(*alice, "alice");
    ExpectCleanEnd(*bob, "bob");
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, TwoWindowsOnX, ::testing::Values("gl", "sdl"));

}  // namespace

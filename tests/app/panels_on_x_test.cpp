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
#include "tests/app/XvfbServer.h"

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

// Which of the panels these runs drive the program has yet; a run that needs one it lacks is
// skipped, naming it.
constexpr bool kHasLoginPage = false;
constexpr bool kHasTabs = false;          // tab container, chat, messages, contacts
constexpr bool kHasFooter = false;        // footer with the sharing settings
constexpr bool kHasUserList = false;      // user tiles and presentations

// Budgets for a loaded machine; every wait ends as soon as its condition holds.
constexpr int kSignInMs = 120000;
constexpr int kStepMs = 60000;

bool IsRed(int r, int g, int b) {
    return r > 200 && g < 60 && b < 60;
}
bool IsGreen(int r, int g, int b) {
    return g > 180 && r < 110 && b < 110;
}
// Text and glyph ink on the light panels.
bool IsInk(int r, int g, int b) {
    return r + g + b < 240;
}

// Private X servers (one for each program's window, so that each window stays where it opened
// and none covers another), the local service and a folder, for one run.
class Stage {
public:
    explicit Stage(const std::vector<std::string>& screens)
        : world(localservice::DefaultSessionScenario(std::time(nullptr))) {
        for (const std::string& screen : screens)
            x.push_back(std::make_unique<apptest::XvfbServer>(screen));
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

    std::vector<std::unique_ptr<apptest::XvfbServer>> x;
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

// Where the chat lines are drawn: between the tab headers and the input line.
Box ChatLines(const XWindow& window) {
    const Box tab = window.Item("Tab/Chat"), input = window.Item("Chat/Input");
    return {input.x0, tab.y1 + 4, input.x1, input.y0 - 4};
}

// One citizen signs in by typing into the login page, says a line in the room and reads one,
// reads a waiting telegram and sends one, and adds a contact; a second citizen, a program
// without a window, is in the same room.
TEST(PanelsOnX, SignInChatTelegramsAndContactsThroughTheWindow) {
    if (!kHasLoginPage || !kHasTabs) GTEST_SKIP() << "the login page or the tabs are not built yet";
    Stage stage({"1280x800x24"});
    std::string error;
    ASSERT_TRUE(stage.Start(&error)) << error;
    stage.world.Edit([](localservice::SessionScenario& s) {
        s.echoName.clear();  // only Bob speaks to Alice
        s.citizens.push_back({"Erin", "garden55", 1005});
    });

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
    ASSERT_TRUE(window->WaitFor("Tab/Chat", kSignInMs)) << window->Describe() << alice.Errors();

    // Bob, in the same room without a window, says what arrives on his standard input.
    const std::string bobHome = stage.Home("bob");
    Program bob({TANDRO_HEADLESS_PROGRAM, "Bob", "builder1", "--seconds", "600"},
                stage.Env(bobHome, -1), bobHome, true);
    ASSERT_TRUE(Eventually([&] { return bob.Output().find("\nstate 12 ") != std::string::npos; },
                           kSignInMs))
        << bob.Output() << bob.Errors();

    // Alice's line reaches Bob.
    ASSERT_TRUE(window->Click("Tab/Chat"));
    ASSERT_TRUE(window->Click("Chat/Input")) << window->Describe();
    window->Type("Hello from the window");
    window->Key("Return");
    EXPECT_TRUE(Eventually(
        [&] { return bob.Output().find("chat Alice:\tHello from the window\n") != std::string::npos; },
        kStepMs))
        << bob.Output();
    EXPECT_TRUE(Received(stage, kWorld, testsupport::kChatMessage, kChatTextField,
                         "Hello from the window"));

    // Bob's line shows in Alice's chat: the lines' ink grows once it has arrived.
    int inkBefore = 0;
    ASSERT_TRUE(Eventually([&] {
        const int ink = window->Shot().Count(ChatLines(*window), IsInk);
        const bool settled = ink > 0 && ink == inkBefore;
        inkBefore = ink;
        return settled;
    }, kStepMs))
        << "Alice's own line was not drawn";
    ASSERT_TRUE(bob.SendLine("Hello from Bob"));
    EXPECT_TRUE(Eventually(
        [&] { return window->Shot().Count(ChatLines(*window), IsInk) > inkBefore; }, kStepMs))
        << "Bob's line did not appear";
    window->Shot("onx-chat.png");

    // The telegram that waited since the login is fetched when the Messages tab opens, and a new
    // one goes to Bob, chosen in the recipient list.
    ASSERT_TRUE(window->Click("Tab/Messages"));
    EXPECT_TRUE(Eventually(
        [&] { return stage.world.scripted().Count(kUniverse, testsupport::kTelegramNextMessage) > 0; },
        kStepMs));
    EXPECT_TRUE(Eventually([&] { return stage.world.Current().waiting.empty(); }, kStepMs));
    ASSERT_TRUE(window->Click("Grams/Text")) << window->Describe();
    window->Type("See you at the harbour");
    ASSERT_TRUE(window->Click("Grams/Recipient"));
    ASSERT_TRUE(window->Click("Grams/Recipient/Bob")) << window->Describe();
    ASSERT_TRUE(window->Click("Grams/Send"));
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
    // A telegram that arrives while the tab is open is fetched at once.
    stage.world.Edit([](localservice::SessionScenario& s) {
        s.waiting.push_back({"Bob", "Harbour it is", static_cast<uint32_t>(std::time(nullptr)), 0});
    });
    ASSERT_GT(stage.world.NotifyTelegram(), 0);
    EXPECT_TRUE(Eventually([&] { return stage.world.Current().waiting.empty(); }, kStepMs));
    window->Shot("onx-messages.png");

    // A contact added from a contact's menu: the add-contact window takes the name and Enter.
    ASSERT_TRUE(window->Click("Tab/Contacts"));
    ASSERT_TRUE(window->Click("Contacts/Row/Bob")) << window->Describe();
    ASSERT_TRUE(window->Click("Contacts/Menu/Add new Contact")) << window->Describe();
    ASSERT_TRUE(window->Click("AddContact/Name")) << window->Describe();
    window->Type("Erin");
    window->Key("Return");
    EXPECT_TRUE(Eventually(
        [&] { return Received(stage, kUniverse, testsupport::kContactAddMessage, kContactNameField,
                              "Erin"); },
        kStepMs))
        << window->Describe();
    EXPECT_TRUE(window->WaitGone("AddContact/Name"));
    window->Shot("onx-contacts.png");

    bob.CloseInput();
    EXPECT_EQ(bob.Wait(60), 0) << bob.Errors();
    ExpectCleanEnd(alice, "alice");
}

// Two windows in one room: Alice talks (a tone through SDL's disk audio) and shares a window
// that is pure red; Bob's window shows her tile talking and her window in the presentations,
// still red, in the renderer's byte order.
class TwoWindowsOnX : public ::testing::TestWithParam<const char*> {};

TEST_P(TwoWindowsOnX, BobSeesAliceTalkAndHerRedWindowStaysRed) {
    if (!kHasFooter || !kHasUserList)
        GTEST_SKIP() << "the footer or the user list is not built yet";
    // Alice and the red window on the first X server, Bob on the second.
    Stage stage({"2560x1080x24", "1280x800x24"});
    std::string error;
    ASSERT_TRUE(stage.Start(&error)) << error;
    const std::string renderer = GetParam();

    // Clear of Alice's window, which opens in the middle of the screen.
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(stage.Display(0).c_str()),
                                                         XCloseDisplay);
    ASSERT_NE(display, nullptr);
    apptest::ShowSolidWindow(display.get(), 0, 0, 640, 360, 255, 0, 0, "Tandro Red");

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
    ASSERT_TRUE(a->Click("Footer/SharingSettings"));
    ASSERT_TRUE(a->Click("Sharing/Screen")) << a->Describe();
    std::string redRow;
    ASSERT_TRUE(Eventually([&] { return !(redRow = a->Named("Sharing/Screen/", "]: Tandro Red")).empty(); },
                           kStepMs))
        << a->Describe();
    ASSERT_TRUE(a->Click(redRow));
    ASSERT_TRUE(a->Click("Sharing/Type")) << a->Describe();
    ASSERT_TRUE(a->Click("Sharing/Type/Presentation")) << a->Describe();
    a->Key("Escape");

    // She talks: pressed until the talk button turns green (a press may first close the popup).
    ASSERT_TRUE(Eventually(
        [&] {
            const Box talk = a->Item("Footer/Talk");
            if (a->Shot().Count(talk, IsGreen) > 0) return true;
            a->Click("Footer/Talk");
            return a->Shot().Count(talk, IsGreen) > 0;
        },
        kStepMs))
        << a->Describe();

    // Bob's window: Alice's tile with the green microphone, her window in the presentations.
    ASSERT_TRUE(b->WaitFor("Presentations/Tab/Alice", kSignInMs)) << b->Describe() << bob->Errors();
    Picture shot;
    Box screen, mic;
    ASSERT_TRUE(Eventually(
        [&] {
            screen = b->Item(b->Has("Presentations/Screen/Alice") ? "Presentations/Screen/Alice"
                                                                  : "Presentations/Tab/Alice");
            mic = b->Item("Users/Mic/Alice");
            shot = b->Shot();
            // The middle of the picture, clear of any bars that keep its shape.
            const float w = screen.x1 - screen.x0, h = screen.y1 - screen.y0;
            const Box middle{screen.x0 + w * 0.4f, screen.y0 + h * 0.4f, screen.x0 + w * 0.6f,
                             screen.y0 + h * 0.6f};
            return shot.Count(mic, IsGreen) > 0 && shot.Area(middle) > 0 &&
                   shot.Count(middle, IsRed) == shot.Area(middle);
        },
        kStepMs))
        << b->Describe();
    shot = b->Shot("onx-presentation-" + renderer + ".png");
    a->Shot("onx-presenter-" + renderer + ".png");
    const float w = screen.x1 - screen.x0, h = screen.y1 - screen.y0;
    const Box middle{screen.x0 + w * 0.25f, screen.y0 + h * 0.25f, screen.x0 + w * 0.75f,
                     screen.y0 + h * 0.75f};
    EXPECT_GT(shot.Area(middle), 1000);
    EXPECT_EQ(shot.Count(middle, IsRed), shot.Area(middle)) << "not red throughout";
    EXPECT_GT(shot.Count(mic, IsGreen), 0) << "Alice's microphone is not green";

    ExpectCleanEnd(*alice, "alice");
    ExpectCleanEnd(*bob, "bob");
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, TwoWindowsOnX, ::testing::Values("gl", "sdl"));

}  // namespace

/*
 * Checks the settings file end to end: the text encoding of saved strings, the exact lines written
 * and how each is read back and bounded, password protection and its migration from the older
 * form, saves that leave the old file intact when interrupted or failing, and where the file and
 * its folders go under the XDG variables. The fixture gives each test a fresh temporary folder, a
 * file-backed key and reset AppState values. AppState is process-wide, so each test sets the
 * values it relies on before loading or saving.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/Settings.h"
#include "app/UiState.h"
#include "state/AppState.h"
#include "platform/DataProtect.h"
#include "tests/support/platform/DataProtectFake.h"

namespace {

namespace fs = std::filesystem;

// Hexadecimal of (byte + 2 i), computed apart from the code under test.
constexpr char kBob[] = "427166";
// Like kBob, the expected encoding that the password migration test loads as the older,
// unprotected form of the password.
constexpr char kWonderland[] = "7771726a6d7c786f7e76";
constexpr char kSpeakers[] = "Speakers (High Definition Audio)";
// The expected encoding of kSpeakers at a 127-byte limit; it is also decoded with a limit of 8 to
// check truncation.
constexpr char kSpeakersHex[] = "53726967736f7e81303a5c7f7f823c6285888d94919e959d9e5275ab9ca3ab67";

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the six X characters in place, so the buffer must be writable and m_dir
        // is only taken after the call succeeds.
        char pattern[] = "/tmp/tandro-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_file = m_dir + "/user_settings.ini";
        // The key lives in the temporary folder, so the password test can delete it to simulate a
        // lost key.
        m_protection = platform::MakeFileKeyProtection(m_dir + "/user_settings.key");
        // The mix level is set to 0.3 here, unlike the 0.5 that loading falls back to, so a load
        // that does not reset it would fail the table test.
        AppState::SetCaptureDevice(nullptr);
        AppState::SetPlaybackDevice(nullptr);
        AppState::SetCaptureLevel(1.0f);
        AppState::SetPlaybackLevel(1.0f);
        AppState::SetMixLevel(0.3f);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    void Write(const std::string& text) { std::ofstream(m_file, std::ios::binary) << text; }
    std::string Read() {
        std::stringstream s;
        s << std::ifstream(m_file, std::ios::binary).rdbuf();
        return s.str();
    }
    UiState Load(const std::string& text) {
        Write(text);
        UiState ui;
        ui.LoadSettingsFrom(m_file, *m_protection);
        return ui;
    }
    // Returns the text after "key=" on the first line starting with it; "<missing>" marks a key
    // absent from the file, which differs from an empty value.
    std::string Line(const std::string& key) {
        std::istringstream in(Read());
        for (std::string line; std::getline(in, line);)
            if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
        return "<missing>";
    }

    std::string m_dir, m_file;
    std::unique_ptr<platform::DataProtection> m_protection;
};

// Each byte is written as two hex digits of (byte + 2 × position) mod 256; for "Bob": 'B'
// 0x42+0=42, 'o' 0x6f+2=71, 'b' 0x62+4=66.
TEST(SettingText, EncodesEachByteWithItsPositionAndDecodesBack) {
    EXPECT_EQ(EncodeSettingText("Bob", 64), kBob);
    EXPECT_EQ(EncodeSettingText(kSpeakers, 127), kSpeakersHex);
    EXPECT_EQ(DecodeSettingText(kBob, 63), "Bob");
    EXPECT_EQ(DecodeSettingText(kSpeakersHex, 127), kSpeakers);
    // The limit counts input bytes: only "Bob" of "Bobby" is encoded.
    EXPECT_EQ(EncodeSettingText("Bobby", 3), kBob);  // cut at the limit
    EXPECT_EQ(DecodeSettingText("4271667", 63), "Bob");  // trailing odd digit ignored
    // The pair "zz" is read as 0 at position 1, so it decodes to 0 − 2 = 0xfe, while the "66" at
    // position 2 still gives 0x66 − 4 = 'b'.
    EXPECT_EQ(DecodeSettingText("42zz66", 63), "B\xfe" "b");  // a bad pair counts as 0
    // The first pair decodes to 0 at position 0, which stops decoding before "Bob" is reached.
    EXPECT_EQ(DecodeSettingText("00427166", 63), "");  // a zero byte ends the text
    EXPECT_EQ(DecodeSettingText(kSpeakersHex, 8), "Speakers");
    // Byte values wrap modulo 256 both ways.
    const std::string high = "\xff\xfe\xfd";
    // 0xff+0 = ff, 0xfe+2 = 0x100 → 00, 0xfd+4 = 0x101 → 01; decoding subtracts the same offsets
    // and wraps back.
    EXPECT_EQ(EncodeSettingText(high, 64), "ff0001");
    EXPECT_EQ(DecodeSettingText("ff0001", 63), high);
}

TEST_F(SettingsFile, SavesExactlyTheEightLinesAndLoadsThemBack) {
    UiState ui;
    std::strcpy(ui.m_name, "Bob");
    ui.m_backgroundColor[0] = 1.0f;
    ui.m_backgroundColor[1] = 0.5f;
    ui.m_backgroundColor[2] = 0.0f;
    AppState::SetCaptureDevice(kSpeakers);
    AppState::SetPlaybackDevice("Headset [USB] \t x");
    AppState::SetCaptureLevel(0.64f);
    AppState::SetPlaybackLevel(0.25f);
    AppState::SetMixLevel(0.3f);
    ASSERT_TRUE(ui.SaveSettingsTo(m_file, *m_protection));
    EXPECT_TRUE(ui.m_nameSaved);
    // The colour is written as alpha, blue, green, red; 0.5 × 255 = 127.5 comes out as 7f, so
    // reading back gives 127/255. Levels keep one decimal, so 0.64 reads back as 0.6 and 0.25 as
    // 0.2.
    EXPECT_EQ(Read(), std::string("name=427166\nauth=\nbkgColor=ff007fff\naudio_in=") +
                          kSpeakersHex + "\naudio_in_lvl=0.6\naudio_out=" +
                          EncodeSettingText("Headset [USB] \t x", 127) +
                          "\naudio_out_lvl=0.2\naudio_mix_lvl=0.3\n");
    struct stat st {};
    ASSERT_EQ(stat(m_file.c_str(), &st), 0);
    // The file holds the protected password, so only the owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Clearing the devices first proves the values seen after loading come from the file.
    AppState::SetCaptureDevice(nullptr);
    AppState::SetPlaybackDevice(nullptr);
    UiState back;
    back.LoadSettingsFrom(m_file, *m_protection);
    EXPECT_STREQ(back.m_name, "Bob");
    EXPECT_EQ(AppState::CaptureDevice(), kSpeakers);
    EXPECT_EQ(AppState::PlaybackDevice(), "Headset [USB] \t x");
    EXPECT_FLOAT_EQ(AppState::CaptureLevel(), 0.6f);
    EXPECT_FLOAT_EQ(AppState::PlaybackLevel(), 0.2f);
    EXPECT_FLOAT_EQ(back.m_backgroundColor[0], 1.0f);
    EXPECT_FLOAT_EQ(back.m_backgroundColor[1], 127.0f / 255.0f);
    EXPECT_FLOAT_EQ(back.m_backgroundColor[2], 0.0f);
}

// Each row loads one file over a stale capture device. AppState holds the levels and devices, and
// the returned UiState holds the name, password and colour.
TEST_F(SettingsFile, ValuesOnLoad) {
    struct Row {
        const char* file;
        const char* name;
        const char* captureDevice;
        float capture, playback, mix;
        float red, green, blue;  // background
    };
    const float r0 = 0.274f, g0 = 0.353f, b0 = 0.553f;
    // Out-of-range levels are clamped (1.7 → 1.0, −0.2 → 0.0), but nan, inf, 1e99 and "0.5x" fall
    // back to the defaults. A colour is taken only when its alpha pair is ff and all eight digits
    // are hex. The stray "junk" and "other=1" lines are skipped.
    const Row rows[] = {
        // Only the name line: defaults for everything else.
        {"name=427166\n", "Bob", "", 1.0f, 1.0f, 0.5f, r0, g0, b0},
        // An empty capture device keeps every later value.
        {"name=427166\nauth=\nbkgColor=ff0000ff\naudio_in=\naudio_in_lvl=0.4\n"
         "audio_out=4e\naudio_out_lvl=0.3\naudio_mix_lvl=0.2\n",
         "Bob", "", 0.4f, 0.3f, 0.2f, 1.0f, 0.0f, 0.0f},
        // A colour without the full alpha byte keeps the default.
        {"name=\nauth=\nbkgColor=80ff0000\n", "", "", 1.0f, 1.0f, 0.5f, r0, g0, b0},
        {"bkgColor=00000000\n", "", "", 1.0f, 1.0f, 0.5f, r0, g0, b0},
        {"bkgColor=ff0000zz\n", "", "", 1.0f, 1.0f, 0.5f, r0, g0, b0},
        // Levels are clamped; what is not a number is the default.
        {"audio_in_lvl=1.7\naudio_out_lvl=-0.2\naudio_mix_lvl=nan\n", "", "", 1.0f, 0.0f, 0.5f,
         r0, g0, b0},
        {"audio_in_lvl=inf\naudio_out_lvl=0.5x\naudio_mix_lvl=1e99\n", "", "", 1.0f, 1.0f, 0.5f,
         r0, g0, b0},
        // Windows line ends, other keys, an over-long name cut to 63 bytes.
        {"junk\r\nname=427166\r\naudio_in=53\r\nother=1\r\n", "Bob", "S", 1.0f, 1.0f, 0.5f, r0,
         g0, b0},
        {"", "", "", 1.0f, 1.0f, 0.5f, r0, g0, b0},
    };
    for (const Row& row : rows) {
        // Set before every load so the check that an empty or absent audio_in clears the device
        // has something to clear.
        AppState::SetCaptureDevice("stale");
        const UiState ui = Load(row.file);
        EXPECT_STREQ(ui.m_name, row.name) << row.file;
        EXPECT_STREQ(ui.m_password, "") << row.file;
        EXPECT_EQ(AppState::CaptureDevice(), row.captureDevice) << row.file;
        EXPECT_FLOAT_EQ(AppState::CaptureLevel(), row.capture) << row.file;
        EXPECT_FLOAT_EQ(AppState::PlaybackLevel(), row.playback) << row.file;
        EXPECT_FLOAT_EQ(AppState::MixLevel(), row.mix) << row.file;
        EXPECT_FLOAT_EQ(ui.m_backgroundColor[0], row.red) << row.file;
        EXPECT_FLOAT_EQ(ui.m_backgroundColor[1], row.green) << row.file;
        EXPECT_FLOAT_EQ(ui.m_backgroundColor[2], row.blue) << row.file;
        EXPECT_FLOAT_EQ(ui.m_backgroundColor[3], 1.0f) << row.file;
    }

    // The name buffer keeps 63 bytes and the playback device 127, whatever the encoded length in
    // the file.
    const UiState longName = Load("name=" + EncodeSettingText(std::string(100, 'x'), 100) + "\n");
    EXPECT_EQ(std::string(longName.m_name), std::string(63, 'x'));
    Load("audio_out=" + EncodeSettingText(std::string(300, 'd'), 300) + "\n");
    EXPECT_EQ(AppState::PlaybackDevice(), std::string(127, 'd'));
}

TEST_F(SettingsFile, ThePasswordIsWrittenOnlyProtectedAndTheOldFormMigrates) {
    // An auth value in the plain setting-text encoding is still accepted on load.
    UiState old = Load(std::string("name=427166\nauth=") + kWonderland + "\n");
    EXPECT_STREQ(old.m_password, "wonderland");

    // Saving again rewrites the password through the protection, so the plain encoding no longer
    // appears anywhere in the file.
    ASSERT_TRUE(old.SaveSettingsTo(m_file, *m_protection));
    const std::string auth = Line("auth");
    // The auth value is the protected blob in hex, starting with the header the protection writes.
    EXPECT_EQ(auth.rfind("0054445031", 0), 0u) << auth;  // the protection's magic, in hex
    EXPECT_EQ(Read().find(kWonderland), std::string::npos);
    UiState again;
    again.LoadSettingsFrom(m_file, *m_protection);
    EXPECT_STREQ(again.m_password, "wonderland");
    EXPECT_STREQ(again.m_name, "Bob");

    // The key is gone (or the file came from another machine): no password, not garbage.
    ASSERT_EQ(unlink((m_dir + "/user_settings.key").c_str()), 0);
    // Without the key the blob cannot be opened: the password is empty while the other lines still
    // load.
    UiState lost;
    lost.LoadSettingsFrom(m_file, *m_protection);
    EXPECT_STREQ(lost.m_password, "");
    EXPECT_STREQ(lost.m_name, "Bob");

    // A protection that fails writes no password at all.
    platform::FakeDataProtection failing;
    failing.SetFailProtect(true);
    // The save still reports success, with the name intact and an empty auth line, rather than the
    // password in readable form.
    ASSERT_TRUE(old.SaveSettingsTo(m_file, failing));
    EXPECT_EQ(Line("auth"), "");
    EXPECT_EQ(Line("name"), kBob);
}

// Runs `body` in a child whose files may not grow past 16 bytes; returns its wait status.
template <typename Body>
int InChildWithTinyFiles(bool ignoreSignal, Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Left at its default, SIGXFSZ kills the child on the first write past 16 bytes; ignored,
        // that write fails with EFBIG instead.
        if (ignoreSignal) signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(SettingsFile, AnInterruptedOrFailedSaveLeavesTheOldFileWhole) {
    const std::string before =
        "name=427166\nauth=\nbkgColor=ff0000ff\naudio_in=\naudio_in_lvl=0.4\n";
    Write(before);
    UiState ui;
    std::strcpy(ui.m_name, "Somebody else");
    std::strcpy(ui.m_password, "pw");

    // Killed in the middle of writing.
    const int killed = InChildWithTinyFiles(false, [&] {
        ui.SaveSettingsTo(m_file, *m_protection);
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(killed));
    EXPECT_EQ(WTERMSIG(killed), SIGXFSZ);
    // The old file is longer than the 16-byte limit, yet it must stay unchanged. So a save may not
    // write over it in place before the new content is complete.
    EXPECT_EQ(Read(), before);

    // A write that fails is reported and leaves m_nameSaved as it was.
    const int failed = InChildWithTinyFiles(true, [&] {
        const bool written = ui.SaveSettingsTo(m_file, *m_protection);
        // The exit code 0 means the save reported failure and left m_nameSaved false; 1 and 2 name
        // the two ways this can go wrong.
        return written ? 1 : ui.m_nameSaved ? 2 : 0;
    });
    ASSERT_TRUE(WIFEXITED(failed));
    EXPECT_EQ(WEXITSTATUS(failed), 0);
    EXPECT_EQ(Read(), before);
}

// Sets or unsets environment variables for one scope.
class ScopedEnv {
public:
    // Remembers the value each name had before this call, or that it was unset; a null value
    // unsets the name.
    void Set(const char* name, const char* value) {
        if (const char* old = getenv(name)) m_saved.emplace_back(name, old, true);
        else m_saved.emplace_back(name, "", false);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        // Restoring in reverse order means a name set several times ends at the value it had
        // before the first Set.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (std::get<2>(*it)) setenv(std::get<0>(*it).c_str(), std::get<1>(*it).c_str(), 1);
            else unsetenv(std::get<0>(*it).c_str());
        }
    }

private:
    std::vector<std::tuple<std::string, std::string, bool>> m_saved;
};

TEST_F(SettingsFile, LocationFollowsTheConfigFolderThenThePreferencePathThenTheWorkingFolder) {
    ScopedEnv env;
    const std::string config = m_dir + "/config";
    env.Set("XDG_CONFIG_HOME", config.c_str());
    env.Set("HOME", (m_dir + "/home").c_str());
    // The config folder exists here, but the Sorvane_Lumenreach folder inside it is made by
    // FindSettingsLocation, with owner-only rights.
    fs::create_directories(config);
    SettingsLocation at = FindSettingsLocation();
    EXPECT_EQ(at.file, config + "/Sorvane_Lumenreach/user_settings.ini");
    EXPECT_EQ(at.keyFile, config + "/Sorvane_Lumenreach/user_settings.key");
    struct stat st {};
    ASSERT_EQ(stat((config + "/Sorvane_Lumenreach").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The whole path through LoadSettings and SaveSettings, protection included.
    UiState ui;
    std::strcpy(ui.m_name, "Bob");
    std::strcpy(ui.m_password, "wonderland");
    // The no-argument save and load use FindSettingsLocation, so both go to the folder under
    // XDG_CONFIG_HOME with its key file.
    ui.SaveSettings();
    EXPECT_TRUE(ui.m_nameSaved);
    UiState back;
    back.LoadSettings();
    EXPECT_STREQ(back.m_name, "Bob");
    EXPECT_STREQ(back.m_password, "wonderland");

    // Only an absolute XDG_CONFIG_HOME counts; otherwise the path falls back to HOME/.config.
    env.Set("XDG_CONFIG_HOME", "relative/is/ignored");
    EXPECT_EQ(FindSettingsLocation().file,
              m_dir + "/home/.config/Sorvane_Lumenreach/user_settings.ini");

    env.Set("XDG_CONFIG_HOME", nullptr);
    env.Set("HOME", nullptr);
    env.Set("XDG_DATA_HOME", (m_dir + "/data").c_str());
    at = FindSettingsLocation();
    // With neither config variable set, XDG_DATA_HOME is used under a different folder pair.
    EXPECT_EQ(at.file, m_dir + "/data/Sorvane/tandro/user_settings.ini");

    env.Set("XDG_DATA_HOME", nullptr);
    at = FindSettingsLocation();
    // With no variables at all, both names are relative to the working folder.
    EXPECT_EQ(at.file, "user_settings.ini");
    EXPECT_EQ(at.keyFile, "user_settings.key");
}

// Folders the config path names that do not exist yet are made, each private to the user; a
// save that cannot be done says why on standard error, once for the same failure.
TEST_F(SettingsFile, MissingFoldersAreMadeAndAFailedSaveIsToldOnce) {
    ScopedEnv env;
    env.Set("HOME", (m_dir + "/home").c_str());
    const std::string nested = m_dir + "/x/y/z";
    env.Set("XDG_CONFIG_HOME", nested.c_str());
    UiState ui;
    std::strcpy(ui.m_name, "Bob");
    std::strcpy(ui.m_password, "wonderland");
    ::testing::internal::CaptureStderr();
    ui.SaveSettings();
    // A save that succeeds writes nothing to standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(ui.m_nameSaved);
    for (const std::string folder : {"/x", "/x/y", "/x/y/z", "/x/y/z/Sorvane_Lumenreach"}) {
        struct stat st {};
        ASSERT_EQ(stat((m_dir + folder).c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    UiState back;
    back.LoadSettings();
    EXPECT_STREQ(back.m_name, "Bob");
    EXPECT_STREQ(back.m_password, "wonderland");

    // A folder that cannot be made: the config path runs through a regular file (permissions
    // would not stop root, which the tests may run as).
    std::ofstream(m_dir + "/plain") << "x";
    env.Set("XDG_CONFIG_HOME", (m_dir + "/plain/config").c_str());
    const std::string told = "Settings not saved to " + m_dir +
                             "/plain/config/Sorvane_Lumenreach/user_settings.ini: Not a directory\n";
    UiState lost;
    std::strcpy(lost.m_name, "Bob");
    ::testing::internal::CaptureStderr();
    // The second save fails the same way, and the captured output must hold the message only once.
    lost.SaveSettings();
    lost.SaveSettings();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), told);
    EXPECT_FALSE(lost.m_nameSaved);

    // Without root's rights a read-only folder fails as well, with its own reason.
    if (geteuid() != 0) {
        const std::string locked = m_dir + "/locked";
        fs::create_directories(locked + "/Sorvane_Lumenreach");
        chmod((locked + "/Sorvane_Lumenreach").c_str(), 0500);
        env.Set("XDG_CONFIG_HOME", locked.c_str());
        ::testing::internal::CaptureStderr();
        lost.SaveSettings();
        lost.SaveSettings();
        // A different reason counts as a new failure, so it is told once even though a failure was
        // just reported.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Settings not saved to " + locked +
                      "/Sorvane_Lumenreach/user_settings.ini: Permission denied\n");
        chmod((locked + "/Sorvane_Lumenreach").c_str(), 0700);
        env.Set("XDG_CONFIG_HOME", (m_dir + "/plain/config").c_str());
    }

    // Once a save has worked again, the next failure is news and is told.
    env.Set("XDG_CONFIG_HOME", nested.c_str());
    // This save succeeds, which clears the remembered failure, so the same message is told again
    // by the failing save below.
    lost.SaveSettings();
    env.Set("XDG_CONFIG_HOME", (m_dir + "/plain/config").c_str());
    ::testing::internal::CaptureStderr();
    lost.SaveSettings();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), told);
}

}  // namespace

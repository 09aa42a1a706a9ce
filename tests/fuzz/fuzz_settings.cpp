// The settings reader: any bytes as the settings file, any bytes as the password's key file.
// Input: one byte n, n bytes of key file, then the settings file. Whatever is read, the texts
// end inside their buffers, the levels and the colour lie within 0..1, and what was read saves
// and reads back the same (levels to their one written decimal, the colour to its bytes).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/Settings.h"
#include "app/UiState.h"
#include "state/AppState.h"
#include "platform/DataProtect.h"
#include "tests/support/platform/DataProtectFake.h"
#include "tests/fuzz/FuzzInput.h"

namespace {

// A private folder for the run's files, in memory where the system has such a place; removed
// when the run ends.
const std::string& Folder() {
    static const std::string folder = [] {
        std::string pattern =
            std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz_settings.XXXXXX";
        FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
        return pattern;
    }();
    static const bool cleanup = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(Folder(), ignored);
    }) == 0;
    (void)cleanup;
    return folder;
}

void Put(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    close(fd);
}

bool InUnit(float value) {
    return value >= 0.0f && value <= 1.0f;
}

int Byte(float channel) {
    return static_cast<int>(channel * 255.0f);
}

struct Loaded {
    std::string name, password, captureDevice, playbackDevice;
    float capture, playback, mix;
    float colour[4];
};

Loaded Load(const std::string& file, platform::DataProtection& protection) {
    UiState ui;
    ui.LoadSettingsFrom(file, protection);
    FUZZ_CHECK(std::memchr(ui.m_name, 0, sizeof ui.m_name) != nullptr);
    FUZZ_CHECK(std::memchr(ui.m_password, 0, sizeof ui.m_password) != nullptr);
    Loaded out{ui.m_name,
               ui.m_password,
               AppState::CaptureDevice(),
               AppState::PlaybackDevice(),
               AppState::CaptureLevel(),
               AppState::PlaybackLevel(),
               AppState::MixLevel(),
               {}};
    std::memcpy(out.colour, ui.m_backgroundColor, sizeof out.colour);
    FUZZ_CHECK(out.captureDevice.size() <= 127 && out.playbackDevice.size() <= 127);
    FUZZ_CHECK(InUnit(out.capture) && InUnit(out.playback) && InUnit(out.mix));
    for (float channel : out.colour) FUZZ_CHECK(InUnit(channel));
    FUZZ_CHECK(out.colour[3] == 1.0f);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::vector<uint8_t> key = in.Bytes(in.Byte());
    const std::vector<uint8_t> file = in.Rest();
    const std::string& folder = Folder();
    const std::string keyFile = folder + "/user_settings.key";
    if (key.empty()) unlink(keyFile.c_str());
    else Put(keyFile, key);
    Put(folder + "/user_settings.ini", file);

    AppState::SetCaptureDevice("stale");
    AppState::SetPlaybackDevice("stale");
    auto protection = platform::MakeFileKeyProtection(keyFile);
    const Loaded first = Load(folder + "/user_settings.ini", *protection);

    // Saved and read again (the password through a protection that needs no key file).
    platform::FakeDataProtection fake;
    UiState ui;
    std::strncpy(ui.m_name, first.name.c_str(), sizeof ui.m_name - 1);
    std::strncpy(ui.m_password, first.password.c_str(), sizeof ui.m_password - 1);
    std::memcpy(ui.m_backgroundColor, first.colour, sizeof first.colour);
    FUZZ_CHECK(ui.SaveSettingsTo(folder + "/again.ini", fake));
    const Loaded again = Load(folder + "/again.ini", fake);
    FUZZ_CHECK(again.name == first.name && again.password == first.password);
    FUZZ_CHECK(again.captureDevice == first.captureDevice);
    FUZZ_CHECK(again.playbackDevice == first.playbackDevice);
    // The colour goes to the file as bytes (a default between two bytes comes back as the lower).
    for (int i = 0; i < 4; ++i) FUZZ_CHECK(Byte(again.colour[i]) == Byte(first.colour[i]));
    FUZZ_CHECK(std::fabs(again.capture - first.capture) <= 0.0501f);
    FUZZ_CHECK(std::fabs(again.playback - first.playback) <= 0.0501f);
    FUZZ_CHECK(std::fabs(again.mix - first.mix) <= 0.0501f);
    return 0;
}

// tandro-headless programs sharing through the local service: Alice shares a window of class
// "Dorq" on a private X server, Bob stores the frames he receives; his last frame, read back
// from the PNG file he wrote, shows Alice's window. Large windows of detailed content (frames
// of several pieces), alone and beside a voice call; both programs' voice transports reach
// the relay.
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "tests/support/TestSupport.h"
#include "tests/video_process/VideoTestKit.h"
#include "tests/video_process/XvfbKit.h"
#include "tests/voice/HeadlessKit.h"
#include "tools/localservice/SessionWorld.h"

namespace {

constexpr int kWidth = 640, kHeight = 360;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(HeadlessShare, BobStoresTheWindowAliceShares) {
    videotest::Xvfb x(1600, 900);
    ASSERT_TRUE(x.Ok()) << "no Xvfb";
    const auto pattern = videotest::CapturePattern(kWidth, kHeight, 0);
    x.ShowPicture(100, 80, kWidth, kHeight, pattern, "Dorq", "Dorq pattern");
    localservice::SessionWorld world(localservice::DefaultSessionScenario(std::time(nullptr)));
    std::string error;
    ASSERT_TRUE(world.Start(&error)) << error;

    const std::string dir = videotest::ArtifactDir() + "/headless_share";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string program = TANDRO_HEADLESS_PROGRAM;
    const std::string universe = "TANDRO_UNIVERSE=" + world.UniverseSetting();
    // Bob ends once he has taken five frames; Alice shares until then. A loaded machine only
    // makes this take longer.
    const std::string command =
        "DISPLAY=" + x.Name() + " " + universe + " '" + program +
        "' Alice wonderland --seconds 200 --share Dorq > '" + dir + "/alice.log' 2>&1 & alice=$!; " +
        "env -u DISPLAY " + universe + " '" + program + "' Bob builder1 --seconds 200 --frames-out '" +
        dir + "' --until-frames 5 > '" + dir + "/bob.log' 2>&1; kill $alice; wait";
    int status = -1;
    testsupport::RunCommand(command, "", &status);
    const std::string alice = ReadFile(dir + "/alice.log"), bob = ReadFile(dir + "/bob.log");
    EXPECT_NE(alice.find("share Dorq pattern\n"), std::string::npos) << alice;
    EXPECT_NE(bob.find("frame "), std::string::npos) << bob;
    const size_t count = bob.rfind("\nframes ");
    ASSERT_NE(count, std::string::npos) << bob;
    EXPECT_GE(std::atoi(bob.c_str() + count + 8), 5) << bob;

    int w = 0, h = 0, channels = 0;
    stbi_uc* png = stbi_load((dir + "/last.png").c_str(), &w, &h, &channels, 4);
    ASSERT_NE(png, nullptr) << bob;
    const std::vector<uint8_t> rgba(png, png + static_cast<size_t>(w) * h * 4);
    stbi_image_free(png);
    ASSERT_EQ(w, kWidth);
    ASSERT_EQ(h, kHeight);
    const int bgra[3] = {0, 1, 2}, order[3] = {2, 1, 0};
    EXPECT_GE(videotest::Psnr(pattern.data(), bgra, rgba.data(), order, rgba.size() / 4), 30.0);
    EXPECT_GT(videotest::MeanChannel(rgba.data(), kWidth, 40, 40, 120, 120, 0), 170);
    EXPECT_LT(videotest::MeanChannel(rgba.data(), kWidth, 40, 40, 120, 120, 2), 70);
}

// Every pixel's brightness drawn at random: nothing for the encoder to predict, so key frames
// are large. Grey, because the stream keeps colour at a quarter of the pixels: coloured noise
// cannot come through whatever the encoder does.
std::vector<uint8_t> NoisePicture(int width, int height) {
    std::mt19937 random(26);
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4, 255);
    for (size_t i = 0; i < bgra.size(); i += 4) bgra[i] = bgra[i + 1] = bgra[i + 2] = random() & 0xff;
    return bgra;
}

// Screen-like detail: a photo-like backdrop (smooth noise in several octaves and colours) and
// a page of "text", rows of glyph-sized dark strokes on a light column.
std::vector<uint8_t> DetailedPicture(int width, int height) {
    std::mt19937 random(1080);
    std::vector<float> picture(static_cast<size_t>(width) * height * 3, 0.0f);
    for (int cell = 256; cell >= 8; cell /= 2) {
        const int gw = width / cell + 2, gh = height / cell + 2;
        std::vector<float> grid(static_cast<size_t>(gw) * gh * 3);
        for (float& g : grid) g = static_cast<float>(random() % 1000) / 1000.0f - 0.5f;
        const float weight = 150.0f * std::sqrt(cell / 256.0f);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const float fx = static_cast<float>(x) / cell, fy = static_cast<float>(y) / cell;
                const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
                const float tx = fx - ix, ty = fy - iy;
                const float sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
                for (int c = 0; c < 3; ++c) {
                    const auto at = [&](int gx, int gy) { return grid[(static_cast<size_t>(gy) * gw + gx) * 3 + c]; };
                    const float top = at(ix, iy) + (at(ix + 1, iy) - at(ix, iy)) * sx;
                    const float bottom = at(ix, iy + 1) + (at(ix + 1, iy + 1) - at(ix, iy + 1)) * sx;
                    picture[(static_cast<size_t>(y) * width + x) * 3 + c] += weight * (top + (bottom - top) * sy);
                }
            }
    }
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        for (int c = 0; c < 3; ++c)
            bgra[i * 4 + c] = static_cast<uint8_t>(std::clamp(128.0f + picture[i * 3 + c], 0.0f, 255.0f));
        bgra[i * 4 + 3] = 255;
    }
    // The page: the left third, light, with lines of 8 x 14 "glyphs" of 3-pixel strokes.
    const int pageRight = width / 3;
    for (int y = 40; y < height - 40; ++y)
        for (int x = 40; x < pageRight; ++x)
            for (int c = 0; c < 3; ++c) bgra[(static_cast<size_t>(y) * width + x) * 4 + c] = 235;
    for (int line = 60; line + 14 < height - 60; line += 24)
        for (int x = 60; x + 8 < pageRight - 20; x += 10) {
            const uint32_t glyph = random();
            if (glyph % 7 == 0) continue;  // a space
            for (int stroke = 0; stroke < 4; ++stroke) {
                if (!((glyph >> (stroke + 3)) & 1)) continue;
                const bool vertical = stroke < 2;
                for (int d = 0; d < (vertical ? 14 : 8); ++d)
                    for (int t = 0; t < 3; ++t) {
                        const int px = vertical ? x + stroke * 5 + t : x + d;
                        const int py = vertical ? line + d : line + (stroke - 2) * 11 + t;
                        uint8_t* p = &bgra[(static_cast<size_t>(py) * width + px) * 4];
                        p[0] = p[1] = p[2] = 30;
                    }
            }
        }
    return bgra;
}

// The window as the X server shows it, written as a PNG (R, G, B).
bool SaveWindow(Display* display, Window window, int width, int height, const std::string& path) {
    XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return false;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto* p = reinterpret_cast<const uint8_t*>(image->data) + y * image->bytes_per_line + x * 4;
            uint8_t* q = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            q[0] = p[2], q[1] = p[1], q[2] = p[0];
        }
    XDestroyImage(image);
    return stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
}

// The number after `word` on its last line that begins with it; -1 when there is none.
long long LastNumber(const std::string& log, const std::string& word) {
    const size_t at = ("\n" + log).rfind("\n" + word + " ");
    if (at == std::string::npos) return -1;
    return std::atoll(log.c_str() + at + word.size() + 1);
}

struct LargeShare {
    const char* name;
    int width, height;
    bool detailed;
    bool voice;  // both programs are also in a call
};

class HeadlessLargeShare : public voicetest::HeadlessKit,
                           public ::testing::WithParamInterface<LargeShare> {};

// Bob stores what Alice shares at full quality and keeps up: his last frame is within 30 dB of
// Alice's window (ImageMagick's judgement; a window wider than the room's sharing width is
// scaled to it, and compared with ImageMagick's reduction by area averages), and he stores at
// least 80 % of the frames Alice sent. Both programs keep their voice transport alive after
// the join, sharing or not; in a call Bob also plays what Alice says.
TEST_P(HeadlessLargeShare, BobStoresAliceWindowAndKeepsUp) {
    const LargeShare& c = GetParam();
    videotest::Xvfb x(1920, 1200);
    ASSERT_TRUE(x.Ok()) << "no Xvfb";
    const std::vector<uint8_t> picture =
        c.detailed ? DetailedPicture(c.width, c.height) : NoisePicture(c.width, c.height);
    const Window window = x.ShowPicture(0, 0, c.width, c.height, picture, "Dorq", "Dorq large");
    const std::string dir = videotest::ArtifactDir() + "/headless_share_" + c.name;
    std::filesystem::remove_all(dir);
    const std::string shown = dir + "/alice-window.png";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(SaveWindow(x.Connection(), window, c.width, c.height, shown));

    std::string aliceVoice, bobVoice;
    if (c.voice) {
        std::vector<int16_t> tone(48000 * 40);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
        ASSERT_TRUE(testsupport::WriteRaw(dir + "/alice-in.raw", tone));
        aliceVoice = " --talk --audio-in '" + dir + "/alice-in.raw'";
        bobVoice = " --audio-out '" + dir + "/bob-out.raw'";
    }
    // Alice shares from joining until her time is up; Bob, in voice alongside, ends once she
    // has left the voice (her last pieces came before her departure) and he is told to.
    voicetest::Background bob(Command("Bob builder1 --seconds 300 --frames-out '" + dir + "'" + bobVoice,
                                      "-u DISPLAY"),
                              dir + "/bob.log");
    voicetest::Background alice(Command("Alice wonderland --seconds 25 --share Dorq" + aliceVoice,
                                        "DISPLAY=" + x.Name()),
                                dir + "/alice.log");
    EXPECT_EQ(alice.Wait(120), 0) << alice.Log();
    EXPECT_TRUE(bob.WaitForLine("users 1", 60)) << bob.Log();
    bob.Signal(SIGTERM);
    EXPECT_EQ(bob.Wait(60), 0) << bob.Log();
    const std::string aliceLog = alice.Log(), bobLog = bob.Log();

    EXPECT_NE(aliceLog.find("\nshare Dorq large\n"), std::string::npos) << aliceLog;
    const long long sent = LastNumber(aliceLog, "sent"), stored = LastNumber(bobLog, "frames");
    EXPECT_GE(sent, 10) << aliceLog;
    EXPECT_GE(stored * 10, sent * 8) << "sent " << sent << ", stored " << stored << "\n" << bobLog;
    for (const std::string* log : {&aliceLog, &bobLog}) {
        const long long session = LastNumber(*log, "session");
        EXPECT_FALSE(world.scripted().voice().KeepAlives(static_cast<int32_t>(session)).empty())
            << "no keep-alive from session " << session;
    }
    if (c.voice) {
        const size_t audio = bobLog.rfind("\naudio captured ");
        ASSERT_NE(audio, std::string::npos) << bobLog;
        std::istringstream fields(bobLog.substr(audio + 1));
        std::string word;
        long long mixed = 0;
        for (int i = 0; i < 6; ++i) fields >> word;  // "audio captured <n> sent <n> mixed"
        fields >> mixed;
        EXPECT_GT(mixed, 0) << "Bob mixed none of Alice's voice\n" << bobLog;
    }

    // ImageMagick judges: Bob's picture against the window, reduced to his size when it was
    // scaled.
    const std::string stored_png = dir + "/last.png";
    int w = 0, h = 0, channels = 0;
    ASSERT_TRUE(stbi_info(stored_png.c_str(), &w, &h, &channels)) << bobLog;
    std::string reference = shown;
    int status = -1;
    if (w != c.width || h != c.height) {
        reference = dir + "/alice-window-reduced.png";
        testsupport::RunCommand("convert '" + shown + "' -scale " + std::to_string(w) + "x" +
                                    std::to_string(h) + "! '" + reference + "'",
                                "", &status);
        ASSERT_EQ(status, 0);
    }
    const std::string psnr = testsupport::RunCommand(
        "compare -metric PSNR '" + reference + "' '" + stored_png + "' null: 2>&1", "", &status);
    EXPECT_GE(std::atof(psnr.c_str()), 30.0) << psnr << " (" << w << "x" << h << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Windows, HeadlessLargeShare,
    ::testing::Values(LargeShare{"noise_720p", 1280, 720, false, false},
                      LargeShare{"detailed_1080p", 1920, 1080, true, false},
                      LargeShare{"noise_720p_call", 1280, 720, false, true},
                      LargeShare{"detailed_1080p_call", 1920, 1080, true, true}),
    [](const ::testing::TestParamInfo<LargeShare>& info) { return std::string(info.param.name); });

}  // namespace

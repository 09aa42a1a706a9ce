// Two tandro-headless programs through the local service: Alice shares a window of class
// "Dorq" on a private X server, Bob stores the frames he receives; his last frame, read back
// from the PNG file he wrote, shows Alice's window.
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/TestSupport.h"
#include "tests/video_process/VideoTestKit.h"
#include "tests/video_process/XvfbKit.h"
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
    const std::string command =
        "DISPLAY=" + x.Name() + " " + universe + " '" + program +
        "' Alice wonderland --seconds 14 --share Dorq > '" + dir + "/alice.log' 2>&1 & " +
        "env -u DISPLAY " + universe + " '" + program + "' Bob builder1 --seconds 14 --frames-out '" +
        dir + "' > '" + dir + "/bob.log' 2>&1; wait";
    int status = -1;
    testsupport::RunCommand(command, "", &status);
    const std::string alice = ReadFile(dir + "/alice.log"), bob = ReadFile(dir + "/bob.log");
    EXPECT_NE(alice.find("share Dorq pattern\n"), std::string::npos) << alice;
    EXPECT_NE(bob.find("frame "), std::string::npos) << bob;
    EXPECT_EQ(bob.find("frames 0\n"), std::string::npos) << bob;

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

}  // namespace

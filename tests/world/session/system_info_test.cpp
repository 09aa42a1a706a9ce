#include <SDL.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "world/session/SystemInfo.h"

namespace {

using namespace WorldSession;

// Parses `json` with Python's json module (strict UTF-8); returns the keys in order and the
// values, or false when Python rejects the text.
bool ParseJson(const std::string& json, std::vector<std::string>* keys,
               std::vector<std::string>* values) {
    const std::string command = std::string(testsupport::kPython) +
                                " -c 'import json,sys\n"
                                "d=json.loads(sys.stdin.buffer.read().decode(\"utf-8\"))\n"
                                "for k,v in d.items(): print(k, v.encode(\"utf-8\").hex())'";
    int status = -1;
    const std::string out = testsupport::RunCommand(command, json, &status);
    if (status != 0) return false;
    std::istringstream lines(out);
    std::string key, hex;
    while (lines >> key) {
        hex.clear();
        if (lines.peek() == ' ') lines.get();
        std::getline(lines, hex);
        const std::vector<uint8_t> bytes = testsupport::FromHex(hex);
        keys->push_back(key);
        values->push_back(std::string(bytes.begin(), bytes.end()));
    }
    return true;
}

// Value of `key` after a round trip through Python; fails the test when the JSON is invalid.
std::string ParsedValue(const std::string& json, const std::string& key) {
    std::vector<std::string> keys, values;
    EXPECT_TRUE(ParseJson(json, &keys, &values)) << json;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return values[i];
    }
    ADD_FAILURE() << "no " << key << " in " << json;
    return {};
}

// A machine like the one the login text is usually built on.
SystemInfoValues Desktop() {
    SystemInfoValues v;
    v.platform = "Windows";
    v.logicalCpus = 8;
    v.systemRamMb = 16384;
    v.renderDriver = "direct3d11";
    v.glMajor = 0;
    v.glMinor = 0;
    v.displayWidth = 1920;
    v.displayHeight = 1080;
    v.displayRefresh = 60;
    v.hdpi = 96.0f;
    v.vdpi = 96.0f;
    v.ddpi = 101.5f;
    v.cpuidVendor = "GenuineIntel";
    v.hasMmx = v.hasRdtsc = v.hasSse = v.hasSse2 = v.hasSse3 = true;
    v.hasSse41 = v.hasSse42 = v.hasAvx = v.hasAvx2 = true;
    v.sdlMajor = 2;
    v.sdlMinor = 0;
    v.sdlPatch = 12;
    return v;
}

TEST(SystemInfoJson, WholeTextOfADesktop) {
    const std::string json = FormatSystemInfoJson(Desktop());
    EXPECT_EQ(json,
              "{ \"CPU\":\"GenuineIntel (MMX RDTSC SSE SSE2 SSE3 SSE4.1 SSE4.2 AVX AVX2 )\", "
              "\"Cores\":\"0 | 8\", \"MEM\":\"16.0GB\", "
              "\"GPU\":\"0: direct3d11 0.0 - 1920x1080 @ 60 (96.0 DPI)\", "
              "\"VRAM\":\"0MB | 0MB\", \"OS\":\"Windows  '' via SDL 2.0.12\", "
              "\"VER\":\"0.0.0.105\" }");
    std::vector<std::string> keys, values;
    ASSERT_TRUE(ParseJson(json, &keys, &values));
    EXPECT_EQ(keys, (std::vector<std::string>{"CPU", "Cores", "MEM", "GPU", "VRAM", "OS", "VER"}));
}

TEST(SystemInfoJson, CpuVendorAndFeatures) {
    const struct {
        const char* name;
        void (*change)(SystemInfoValues&);
        const char* cpu;
    } cases[] = {
        {"intel", [](SystemInfoValues&) {},
         "GenuineIntel (MMX RDTSC SSE SSE2 SSE3 SSE4.1 SSE4.2 AVX AVX2 )"},
        {"3dnow", [](SystemInfoValues& v) { v.has3DNow = true; },
         "AMD (3DNow MMX RDTSC SSE SSE2 SSE3 SSE4.1 SSE4.2 AVX AVX2 )"},
        {"neon",
         [](SystemInfoValues& v) {
             v = SystemInfoValues{};
             v.hasNeon = true;
             v.cpuidVendor = "ignored";
         },
         "ARM (NEON )"},
        {"armsimd",
         [](SystemInfoValues& v) {
             v = SystemInfoValues{};
             v.hasArmSimd = v.hasRdtsc = true;
         },
         "ARM (ARMSIMD RDTSC )"},
        {"rdtsc without vendor", [](SystemInfoValues& v) { v.cpuidVendor.clear(); },
         "Intel(guess) (MMX RDTSC SSE SSE2 SSE3 SSE4.1 SSE4.2 AVX AVX2 )"},
        {"no rdtsc", [](SystemInfoValues& v) { v.hasRdtsc = false; },
         "Intel(guess) (MMX SSE SSE2 SSE3 SSE4.1 SSE4.2 AVX AVX2 )"},
        {"nothing", [](SystemInfoValues& v) { v = SystemInfoValues{}; }, "Intel(guess) ()"},
        {"everything",
         [](SystemInfoValues& v) {
             v.hasAltiVec = v.hasAvx512f = true;
             v.cpuidVendor = "AuthenticAMD";
         },
         "AuthenticAMD (AltiVec MMX RDTSC SSE SSE2 SSE3 SSE4.1 SSE4.2 AVX AVX2 AVX512F )"},
    };
    for (const auto& c : cases) {
        SystemInfoValues v = Desktop();
        c.change(v);
        EXPECT_EQ(ParsedValue(FormatSystemInfoJson(v), "CPU"), c.cpu) << c.name;
    }
}

TEST(SystemInfoJson, MemoryCoresAndGraphics) {
    const struct {
        int32_t ramMb;
        const char* mem;
    } memory[] = {{16384, "16.0GB"}, {16000, "15.6GB"}, {0, "0.0GB"}, {512, "0.5GB"}};
    for (const auto& m : memory) {
        SystemInfoValues v = Desktop();
        v.systemRamMb = m.ramMb;
        EXPECT_EQ(ParsedValue(FormatSystemInfoJson(v), "MEM"), m.mem) << m.ramMb;
    }

    SystemInfoValues v = Desktop();
    v.logicalCpus = 0;
    EXPECT_EQ(ParsedValue(FormatSystemInfoJson(v), "Cores"), "0 | 0");

    const struct {
        const char* driver;
        int32_t glMajor, glMinor;
        float hdpi, vdpi, ddpi;
        const char* gpu;
    } graphics[] = {
        {"software", 0, 0, 96.0f, 0.0f, 0.0f, "0: d3d 0.0 - 1920x1080 @ 60 (96.0 DPI)"},
        {"", 0, 0, 96.0f, 0.0f, 0.0f, "0: d3d 0.0 - 1920x1080 @ 60 (96.0 DPI)"},
        {"opengl", 3, 3, 0.0f, 72.25f, 80.0f, "0: opengl 3.3 - 1920x1080 @ 60 (72.2 DPI)"},
        {"opengles2", 2, 1, 0.0f, 0.0f, 141.26f, "0: opengles2 2.1 - 1920x1080 @ 60 (141.3 DPI)"},
        {"Software", 0, 0, 0.0f, 0.0f, 0.0f, "0: Software 0.0 - 1920x1080 @ 60 (0.0 DPI)"},
    };
    for (const auto& g : graphics) {
        v = Desktop();
        v.renderDriver = g.driver;
        v.glMajor = g.glMajor;
        v.glMinor = g.glMinor;
        v.hdpi = g.hdpi;
        v.vdpi = g.vdpi;
        v.ddpi = g.ddpi;
        const std::string json = FormatSystemInfoJson(v);
        EXPECT_EQ(ParsedValue(json, "GPU"), g.gpu) << g.driver;
        EXPECT_EQ(ParsedValue(json, "VRAM"), "0MB | 0MB");
    }
}

TEST(SystemInfoJson, SpecialCharactersAreEscapedSoTheTextStaysJson) {
    SystemInfoValues v = Desktop();
    v.cpuidVendor = "Ven\"dor\\x\n\t\x01";
    v.renderDriver = "gl\x7f\xc3\xa4\"";
    v.platform = "Li\"nux\xff\xc3";  // a stray byte and a cut character
    const std::string json = FormatSystemInfoJson(v);
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_EQ(ParsedValue(json, "CPU"),
              "Ven\"dor\\x\n\t\x01 (MMX RDTSC SSE SSE2 SSE3 SSE4.1 SSE4.2 AVX AVX2 )");
    EXPECT_EQ(ParsedValue(json, "GPU"), "0: gl\x7f\xc3\xa4\" 0.0 - 1920x1080 @ 60 (96.0 DPI)");
    // Bytes that are not UTF-8 come through as the characters of the same number.
    EXPECT_EQ(ParsedValue(json, "OS"), "Li\"nux\xc3\xbf\xc3\x83  '' via SDL 2.0.12");
}

TEST(SystemInfoJson, LongValuesAreCutAndTheTextStaysWithinItsBuffer) {
    SystemInfoValues v = Desktop();
    v.cpuidVendor = std::string(400, 'v');
    v.renderDriver = std::string(400, '"');
    v.platform = std::string(2000, '\x02');
    v.logicalCpus = -1;
    v.systemRamMb = INT32_MIN;
    v.displayWidth = v.displayHeight = v.displayRefresh = INT32_MIN;
    v.glMajor = v.glMinor = INT32_MIN;
    v.hdpi = -3.4e38f;
    const std::string json = FormatSystemInfoJson(v);
    EXPECT_LE(json.size(), kSystemInfoJsonSize - 1);
    EXPECT_EQ(ParsedValue(json, "CPU"), std::string(127, 'v'));
    EXPECT_EQ(ParsedValue(json, "GPU"), "0: " + std::string(62, '"'));
    EXPECT_EQ(ParsedValue(json, "OS"), std::string(85, '\x02'));  // 85 escapes of 6 bytes
    EXPECT_EQ(ParsedValue(json, "VER"), "0.0.0.105");
    EXPECT_EQ(json.back(), '}');
}

TEST(SystemInfoJson, RealQueriesNeedNoWindow) {
    const SystemInfoValues v = QuerySystemInfo();
    EXPECT_GE(v.logicalCpus, 1);
    EXPECT_GT(v.systemRamMb, 0);
    EXPECT_EQ(v.platform, SDL_GetPlatform());
    EXPECT_EQ(v.sdlMajor, SDL_MAJOR_VERSION);
    EXPECT_EQ(v.sdlMinor, SDL_MINOR_VERSION);
    EXPECT_EQ(v.sdlPatch, SDL_PATCHLEVEL);
#if defined(__x86_64__)
    EXPECT_EQ(v.cpuidVendor.size(), 12u);
#endif
    // SDL's video part is not started here: the display and OpenGL values stay 0.
    EXPECT_EQ(v.displayWidth, 0);
    EXPECT_EQ(v.glMajor, 0);
    std::vector<std::string> keys, values;
    EXPECT_TRUE(ParseJson(FormatSystemInfoJson(v), &keys, &values));
}

TEST(SystemInfoJson, BuildUsesTheInstalledSource) {
    SetSystemInfoSource(Desktop);
    EXPECT_EQ(std::string(BuildSystemInfoJson()), FormatSystemInfoJson(Desktop()));
    SetSystemInfoSource(nullptr);
    const std::string real = BuildSystemInfoJson();
    EXPECT_EQ(real, FormatSystemInfoJson(QuerySystemInfo()));
}

}  // namespace

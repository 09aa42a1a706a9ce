#pragma once
// The one-line JSON description of this computer that each login carries as its application
// attribute (VX_LOGIN_APPLICATION).
#include <cstdint>
#include <functional>
#include <string>

namespace WorldSession {

// Everything the text is made of, as the platform reports it. Failed queries leave 0 or "".
struct SystemInfoValues {
    std::string platform;      // SDL's platform name
    int32_t logicalCpus = 0;   // number of logical processors
    int32_t systemRamMb = 0;   // system memory in MB
    std::string renderDriver;  // name of SDL's render driver 0
    int32_t glMajor = 0;       // OpenGL context version attributes
    int32_t glMinor = 0;
    int32_t displayWidth = 0;  // display 0's current mode
    int32_t displayHeight = 0;
    int32_t displayRefresh = 0;  // Hz
    float hdpi = 0.0f;           // display 0's DPI
    float vdpi = 0.0f;
    float ddpi = 0.0f;
    std::string cpuidVendor;  // the processor's CPUID vendor string
    // Processor features.
    bool has3DNow = false, hasAltiVec = false, hasNeon = false, hasArmSimd = false;
    bool hasMmx = false, hasRdtsc = false, hasSse = false, hasSse2 = false, hasSse3 = false;
    bool hasSse41 = false, hasSse42 = false, hasAvx = false, hasAvx2 = false, hasAvx512f = false;
    // The SDL version the program was built with.
    int32_t sdlMajor = 0, sdlMinor = 0, sdlPatch = 0;
};

// The program version sent as "VER".
constexpr const char* kProgramVersion = "0.0.0.105";
// Size of the text buffer, terminator included.
constexpr size_t kSystemInfoJsonSize = 1024;

// Asks SDL and the processor. Needs no window: the display and OpenGL queries report nothing
// (0) until SDL's video part is initialised.
SystemInfoValues QuerySystemInfo();

// Tests replace the queries; an empty function restores the real ones.
using SystemInfoSource = std::function<SystemInfoValues()>;
void SetSystemInfoSource(SystemInfoSource source);

// The JSON text for `values`: { "CPU":..., "Cores":..., "MEM":..., "GPU":..., "VRAM":...,
// "OS":..., "VER":... }, one line. Quotes, backslashes and control characters in the values are
// escaped, so the text is always valid JSON and never longer than kSystemInfoJsonSize - 1 bytes.
std::string FormatSystemInfoJson(const SystemInfoValues& values);

// Rewrites the session's text buffer from the current values and returns it. Session thread only.
const char* BuildSystemInfoJson();

}  // namespace WorldSession

#include "world/session/SystemInfo.h"

#include <SDL.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "world/session/Utf8Text.h"

namespace WorldSession {
namespace {

// Longest value texts, in bytes.
constexpr size_t kCpuValueLimit = 127;
constexpr size_t kGpuValueLimit = 127;
constexpr size_t kOsValueLimit = 511;

std::mutex g_sourceLock;
std::shared_ptr<SystemInfoSource> g_source;

char g_systemInfoJson[kSystemInfoJsonSize];

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    va_end(args);
    return text;
}

std::string CpuVendor() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return {};
    char vendor[13] = {};
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    return vendor;
#else
    return {};
#endif
}

std::string CpuValue(const SystemInfoValues& v) {
    std::string vendor;
    if (v.has3DNow) {
        vendor = "AMD";
    } else if (v.hasNeon || v.hasArmSimd) {
        vendor = "ARM";
    } else if (v.hasRdtsc && !v.cpuidVendor.empty()) {
        vendor = v.cpuidVendor;
    } else {
        vendor = "Intel(guess)";
    }
    const struct {
        bool present;
        const char* name;
    } features[] = {
        {v.has3DNow, "3DNow "},     {v.hasAltiVec, "AltiVec "}, {v.hasNeon, "NEON "},
        {v.hasArmSimd, "ARMSIMD "}, {v.hasMmx, "MMX "},         {v.hasRdtsc, "RDTSC "},
        {v.hasSse, "SSE "},         {v.hasSse2, "SSE2 "},       {v.hasSse3, "SSE3 "},
        {v.hasSse41, "SSE4.1 "},    {v.hasSse42, "SSE4.2 "},    {v.hasAvx, "AVX "},
        {v.hasAvx2, "AVX2 "},       {v.hasAvx512f, "AVX512F "},
    };
    std::string text = vendor + " (";
    for (const auto& feature : features) {
        if (feature.present) text += feature.name;
    }
    return text + ")";
}

std::string GpuValue(const SystemInfoValues& v) {
    // A software renderer (or none) reads as the Direct3D one the servers expect.
    std::string driver = v.renderDriver;
    if (driver.empty() || driver[0] == 's') driver = "d3d";
    float dpi = v.hdpi;
    if (dpi == 0.0f) dpi = v.vdpi;
    if (dpi == 0.0f) dpi = v.ddpi;
    return Format("0: %s %d.%d - %dx%d @ %d (%.01f DPI)", driver.c_str(), v.glMajor, v.glMinor,
                  v.displayWidth, v.displayHeight, v.displayRefresh, static_cast<double>(dpi));
}

}  // namespace

SystemInfoValues QuerySystemInfo() {
    SystemInfoValues v;
    if (const char* platform = SDL_GetPlatform()) v.platform = platform;
    v.logicalCpus = SDL_GetCPUCount();
    v.systemRamMb = SDL_GetSystemRAM();

    SDL_RendererInfo renderer{};
    if (SDL_GetRenderDriverInfo(0, &renderer) == 0 && renderer.name) v.renderDriver = renderer.name;
    int value = 0;
    if (SDL_GL_GetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, &value) == 0) v.glMajor = value;
    value = 0;
    if (SDL_GL_GetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, &value) == 0) v.glMinor = value;

    SDL_DisplayMode mode{};
    if (SDL_GetCurrentDisplayMode(0, &mode) == 0) {
        v.displayWidth = mode.w;
        v.displayHeight = mode.h;
        v.displayRefresh = mode.refresh_rate;
    }
    float ddpi = 0.0f, hdpi = 0.0f, vdpi = 0.0f;
    if (SDL_GetDisplayDPI(0, &ddpi, &hdpi, &vdpi) == 0) {
        v.ddpi = ddpi;
        v.hdpi = hdpi;
        v.vdpi = vdpi;
    }

    v.cpuidVendor = CpuVendor();
    v.has3DNow = SDL_Has3DNow();
    v.hasAltiVec = SDL_HasAltiVec();
    v.hasNeon = SDL_HasNEON();
    v.hasArmSimd = SDL_HasARMSIMD();
    v.hasMmx = SDL_HasMMX();
    v.hasRdtsc = SDL_HasRDTSC();
    v.hasSse = SDL_HasSSE();
    v.hasSse2 = SDL_HasSSE2();
    v.hasSse3 = SDL_HasSSE3();
    v.hasSse41 = SDL_HasSSE41();
    v.hasSse42 = SDL_HasSSE42();
    v.hasAvx = SDL_HasAVX();
    v.hasAvx2 = SDL_HasAVX2();
    v.hasAvx512f = SDL_HasAVX512F();

    v.sdlMajor = SDL_MAJOR_VERSION;
    v.sdlMinor = SDL_MINOR_VERSION;
    v.sdlPatch = SDL_PATCHLEVEL;
    return v;
}

void SetSystemInfoSource(SystemInfoSource source) {
    std::lock_guard<std::mutex> lock(g_sourceLock);
    g_source = source ? std::make_shared<SystemInfoSource>(std::move(source)) : nullptr;
}

std::string FormatSystemInfoJson(const SystemInfoValues& v) {
    const std::string cpu = JsonStringContent(CpuValue(v), kCpuValueLimit);
    const std::string gpu = JsonStringContent(GpuValue(v), kGpuValueLimit);
    const std::string os =
        JsonStringContent(Format("%s %s '%s' via SDL %d.%d.%d", v.platform.c_str(), "", "",
                                 v.sdlMajor, v.sdlMinor, v.sdlPatch),
                          kOsValueLimit);
    const float memoryGb = static_cast<float>(v.systemRamMb) * (1.0f / 1024.0f);
    // The value limits keep the whole text well inside the buffer, so the final cut never
    // lands inside an escape or drops the closing brace.
    std::string json = Format(
        "{ \"CPU\":\"%s\", \"Cores\":\"%u | %u\", \"MEM\":\"%.01fGB\", \"GPU\":\"%s\", "
        "\"VRAM\":\"%uMB | %uMB\", \"OS\":\"%s\", \"VER\":\"%s\" }",
        cpu.c_str(), 0u, static_cast<unsigned>(v.logicalCpus), static_cast<double>(memoryGb),
        gpu.c_str(), 0u, 0u, os.c_str(), kProgramVersion);
    if (json.size() > kSystemInfoJsonSize - 1) json.resize(kSystemInfoJsonSize - 1);
    return json;
}

const char* BuildSystemInfoJson() {
    std::shared_ptr<SystemInfoSource> source;
    {
        std::lock_guard<std::mutex> lock(g_sourceLock);
        source = g_source;
    }
    const std::string json = FormatSystemInfoJson(source ? (*source)() : QuerySystemInfo());
    std::snprintf(g_systemInfoJson, sizeof g_systemInfoJson, "%s", json.c_str());
    return g_systemInfoJson;
}

}  // namespace WorldSession

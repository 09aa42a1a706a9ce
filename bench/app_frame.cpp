// Cost of the window program's main loop: App::Frame's CPU time per frame with an empty frame,
// drawn off screen, and texture uploads of shared-screen sizes beside a raw glTexSubImage2D of
// the same bytes.
//
//   bench_app_frame [frames]
//
// Runs on SDL's off-screen video driver (no display needed); the software GL driver draws.
#include <SDL.h>
#include <SDL_opengl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/App.h"

namespace {

// Links to nothing: no session, no voice, no sharing.
class InertLinks : public AppLinks {
public:
    int32_t VoiceInit(void*, void*) override { return 0; }
    void VoiceTick(void*) override {}
    void VoiceShutdown(void*) override {}
    bool IsTalking(void*) override { return false; }
    void RefreshDevices(void*) override {}
    bool Login(const char*, const char*) override { return true; }
    void SetAway(bool) override {}
    void ReadSharingAttributes(int32_t* w, int32_t* f) override { *w = *f = 0; }
    bool CaptureRunning() override { return false; }
    void StopCapture() override {}
    void StartCapture(int32_t, void*, int32_t, int32_t, int32_t) override {}
    bool WindowExists(void*) override { return false; }
    void DropReceivers() override {}
};

double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double WallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    const std::string settings = std::filesystem::temp_directory_path() / "tandro-bench-settings";
    std::filesystem::create_directories(settings);
    setenv("XDG_CONFIG_HOME", settings.c_str(), 1);

    InertLinks links;
    WindowApp app(&links);
    char program[] = "bench_app_frame";
    char* args[] = {program, nullptr};
    if (!app.Init(1, args)) {
        std::fprintf(stderr, "bench_app_frame: the application did not start\n");
        return 1;
    }
    const int32_t kind = app.BackendKind();
    std::printf("back end: %s (byte order %d), video driver %s\n",
                kind == kBackendRgba ? "OpenGL 3" : "SDL_Renderer", kind,
                SDL_GetCurrentVideoDriver());

    std::vector<double> cpu;
    for (int i = 0; i < frames; ++i) {
        const double start = ThreadCpuMs();
        if (!app.Frame()) break;
        cpu.push_back(ThreadCpuMs() - start);
    }
    std::printf("App::Frame CPU time, empty frame, %zu frames: median %.3f ms, p99 %.3f ms\n",
                cpu.size(), Percentile(cpu, 0.5), Percentile(cpu, 0.99));

    if (kind != kBackendRgba) {
        std::printf("texture uploads: skipped (no OpenGL here)\n");
        return app.Shutdown();
    }
    struct Size {
        int w, h;
    };
    for (const Size size : {Size{1280, 720}, Size{4048, 2277}}) {
        std::vector<uint8_t> pixels(static_cast<size_t>(size.w) * size.h * 4);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);
        const int rounds = size.w > 2000 ? 20 : 60;

        app.UpdateTexture("bench", pixels.data(), size.w, size.h);  // made once
        std::vector<double> ours;
        for (int i = 0; i < rounds; ++i) {
            const double start = WallMs();
            app.UpdateTexture("bench", pixels.data(), size.w, size.h);
            glFinish();
            ours.push_back(WallMs() - start);
        }

        GLuint raw = 0;
        glGenTextures(1, &raw);
        glBindTexture(GL_TEXTURE_2D, raw);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, size.w, size.h, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     nullptr);
        std::vector<double> direct;
        for (int i = 0; i < rounds; ++i) {
            const double start = WallMs();
            glBindTexture(GL_TEXTURE_2D, raw);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, size.w, size.h, GL_RGBA, GL_UNSIGNED_BYTE,
                            pixels.data());
            glFinish();
            direct.push_back(WallMs() - start);
        }
        glDeleteTextures(1, &raw);
        app.RemoveTexture("bench");
        std::printf("upload %4dx%-4d  UpdateTexture median %7.3f ms   raw glTexSubImage2D median "
                    "%7.3f ms\n",
                    size.w, size.h, Percentile(ours, 0.5), Percentile(direct, 0.5));
    }
    return app.Shutdown();
}

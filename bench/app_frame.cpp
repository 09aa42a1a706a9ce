// Cost of the window program's main loop under a busy room: App::Frame's CPU time per frame
// (median and 99th percentile) at 1280 x 720 with 1000 chat lines, 1000 telegrams, 100 voice
// users and 4 presenters sending 1280 x 720 frames, beside the frame budget (33 ms), the goal
// (8 ms) and the raw baseline, an empty UI frame through the same renderer; the resident memory
// at the end of the run; and one texture upload of a shared screen beside the raw renderer call.
//
//   bench_app_frame [seconds] [--every-frame] [--still] [--opengl]
//
// seconds: the loaded run's length (default 60). The presenters' frames come as a 30 fps stream
// from a thread of their own, or with --every-frame four new frames before every UI frame. Each
// frame differs from the one before (a moving screen), or with --still every frame has the same
// bytes (a still screen, which the user list does not upload again).
//
// Runs on SDL's dummy video driver with the SDL_Renderer back end (SDL's software renderer: no
// display or GPU needed), or with --opengl on a private Xvfb with the OpenGL 3 back end (Mesa's
// software rasteriser here; LP_NUM_THREADS=0 unless set, so that its work is on the main thread
// and counted). The session is a real one, signed in to the local service's session
// world on loopback ports, which sends the chat lines and the telegram journal; the voice users
// come through the voice client's own control-message dispatch on recording ports.
#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/WindowApp.h"
#include "app/SdlUiBackend.h"
#include "bench/BenchKit.h"
#include "state/FrameStore.h"
#include "tests/support/XvfbServer.h"
#include "tests/voice/VoiceClientFakes.h"
#include "tools/localservice/SessionWorld.h"
#include "voice/VoiceClient.h"
#include "world/client/WorldClient.h"
#include "world/session/WorldSession.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kChatLines = 1000;
constexpr int kTelegrams = 1000;
constexpr int kUsers = 100;
constexpr int kPresenters = 4;
constexpr int32_t kOwnSession = 5;
constexpr int32_t kFirstPresenter = 10;
constexpr double kBudgetMs = 33;
constexpr double kGoalMs = 8;

// Links that start nothing: the session and the voice tables are set up by the bench itself.
class BenchLinks : public AppLinks {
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

// All threads of the process: with --every-frame nothing else runs while a frame does except
// the renderer's own threads (llvmpipe's) and the idle session.
double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t at =
        std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    return values[at];
}

// Resident memory of this process, in MiB.
double ResidentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        int32_t state = 0;
        WorldSession::GetStatusText(&state);  // as the UI polls it
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// The own user and 99 others, the presenters talking (flags 18), the rest allowed to (16).
std::string VoiceUserList() {
    std::string list = std::to_string(kOwnSession) + "=16~Alice;";
    for (int i = 0; i < kUsers - 1; ++i) {
        const int32_t session = kFirstPresenter + i;
        const bool presenter = i < kPresenters;
        list += std::to_string(session) + (presenter ? "=18~" : "=16~") +
                (presenter ? "Presenter" : "User") + std::to_string(i) + ";";
    }
    return list;
}

// Stores the presenters' frames: at 30 fps on its own, or one round whenever asked.
class Presenters {
public:
    Presenters(bool onRequest, bool still) : m_onRequest(onRequest), m_still(still) {
        m_pixels.resize(static_cast<size_t>(kWidth) * kHeight * 4);
        for (size_t i = 0; i < m_pixels.size(); ++i)
            m_pixels[i] = static_cast<uint8_t>(i * 7);
        m_thread = std::thread([this] { Run(); });
    }
    ~Presenters() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    // With frames on request: one round stored before this returns.
    void Round() {
        if (!m_onRequest) return;
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_asked;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return m_done == m_asked || m_stop; });
    }

private:
    void Store() {
        // A moving screen: one row band changes from each frame to the next (the decoder's
        // buffer, rewritten in place, is what the store copies from).
        if (!m_still) {
            const size_t row = static_cast<size_t>(kWidth) * 4;
            const size_t band = (m_round++ % (kHeight / 16)) * 16;
            for (size_t y = band; y < band + 16; ++y)
                for (size_t x = 0; x < row; ++x) m_pixels[y * row + x] += 1;
        }
        for (int p = 0; p < kPresenters; ++p)
            StoreDecodedFrame(kFirstPresenter + p, kWidth, kHeight, m_pixels.data());
    }
    void Run() {
        auto next = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_stop) {
            if (m_onRequest) {
                m_wake.wait(lock, [this] { return m_stop || m_asked != m_done; });
                if (m_stop) break;
                lock.unlock();
                Store();
                lock.lock();
                m_done = m_asked;
                m_wake.notify_all();
            } else {
                lock.unlock();
                Store();
                next += std::chrono::microseconds(33333);
                std::this_thread::sleep_until(next);
                lock.lock();
            }
        }
    }

    const bool m_onRequest;
    const bool m_still;
    uint64_t m_round = 0;
    std::vector<uint8_t> m_pixels;
    std::mutex m_lock;
    std::condition_variable m_wake;
    uint64_t m_asked = 0, m_done = 0;
    bool m_stop = false;
    std::thread m_thread;
};

struct FrameFigures {
    size_t frames = 0;
    double median = 0;
    double p99 = 0;
};

FrameFigures Figures(const std::vector<double>& cpu) {
    return {cpu.size(), Percentile(cpu, 0.5), Percentile(cpu, 0.99)};
}

// An empty UI frame through the application's renderer: what any frame costs before a panel.
std::vector<double> EmptyFrames(App& app, SDL_Window* window, int count) {
    std::vector<double> cpu;
    for (int i = 0; i < count; ++i) {
        const double start = ThreadCpuMs();
        int32_t error = 0;
        app.frame_begin(&error);
        SdlUiBackend::NewFrame(window);
        ImGui::NewFrame();
        ImGui::Render();
        app.frame_end(&error);
        cpu.push_back(ThreadCpuMs() - start);
        SDL_PumpEvents();
    }
    return cpu;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    bool everyFrame = false, still = false, opengl = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--every-frame") == 0)
            everyFrame = true;
        else if (std::strcmp(argv[i], "--still") == 0)
            still = true;
        else if (std::strcmp(argv[i], "--opengl") == 0)
            opengl = true;
        else
            seconds = std::max(1, std::atoi(argv[i]));
    }
    std::unique_ptr<testsupport::XvfbServer> xvfb;
    if (opengl) {
        xvfb = std::make_unique<testsupport::XvfbServer>("1600x900x24");
        if (!xvfb->Running()) {
            std::fprintf(stderr, "bench_app_frame: Xvfb did not start\n");
            return 1;
        }
        setenv("DISPLAY", xvfb->Display().c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("LP_NUM_THREADS", "0", 0);
        unsetenv("TANDRO_RENDERER");
    } else {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("TANDRO_RENDERER", "sdl", 1);
    }
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const std::string settings = std::filesystem::temp_directory_path() / "tandro-bench-settings";
    std::filesystem::create_directories(settings);
    setenv("XDG_CONFIG_HOME", settings.c_str(), 1);

    // The service: the default world with a journal of 1000 telegrams over the last days.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    localservice::SessionScenario scenario = localservice::DefaultSessionScenario(now);
    scenario.journal.clear();
    for (int i = 0; i < kTelegrams; ++i)
        scenario.journal.push_back({i % 2 ? "Carol" : "Bob", "Journal note " + std::to_string(i),
                                    static_cast<uint32_t>(now - 86400 + i * 60), 3});
    scenario.journalPage = 100;
    localservice::SessionWorld world(scenario);
    std::string error;
    if (!world.Start(&error)) {
        std::fprintf(stderr, "bench_app_frame: the local service did not start: %s\n",
                     error.c_str());
        return 1;
    }
    setenv(WC_UNIVERSE_SETTING, world.UniverseSetting().c_str(), 1);

    BenchLinks links;
    WindowApp app(&links);
    char program[] = "bench_app_frame";
    char* args[] = {program, nullptr};
    if (!app.Init(1, args)) {
        std::fprintf(stderr, "bench_app_frame: the application did not start\n");
        return 1;
    }
    SDL_SetWindowSize(app.m_ui.m_window, kWidth, kHeight);
    for (int i = 0; i < 3; ++i)
        app.Frame();
    int w = 0, h = 0;
    SDL_GetWindowSize(app.m_ui.m_window, &w, &h);
    std::printf("renderer: %s on SDL's %s video driver, window %dx%d\n",
                app.BackendKind() == kBackendBgra ? "SDL_Renderer (software)" : "OpenGL 3",
                SDL_GetCurrentVideoDriver(), w, h);
    if (app.BackendKind() == kBackendRgba)
        std::printf("OpenGL: %s, LP_NUM_THREADS=%s\n",
                    reinterpret_cast<const char*>(glGetString(GL_RENDERER)),
                    std::getenv("LP_NUM_THREADS") ? std::getenv("LP_NUM_THREADS") : "(unset)");

    const FrameFigures empty = Figures(EmptyFrames(app, app.m_ui.m_window, 300));

    // The session: signed in, in the room, then the chat lines.
    WorldSession::Start(true);
    WorldSession::Login(localservice::kDefaultCitizen, localservice::kDefaultPassword);
    if (!WaitUntil([] { return WorldSession::State() == WS_VOICE_READY; }, 60)) {
        std::fprintf(stderr, "bench_app_frame: the session did not get ready (state %d)\n",
                     WorldSession::State());
        return 1;
    }
    for (int i = 0; i < kChatLines; ++i)
        world.SendChat("Bob", "Chat line " + std::to_string(i) + " about nothing in particular", 1,
                       1);
    const bool filled = WaitUntil(
        [] {
            return WorldSession::GetChatLog().size() >= kChatLines &&
                   WorldSession::CopyTelegrams().size() >= kTelegrams;
        },
        60);
    std::printf("session: %zu chat lines, %zu telegrams, %zu contacts%s\n",
                WorldSession::GetChatLog().size(), WorldSession::CopyTelegrams().size(),
                WorldSession::CopyContacts().size(), filled ? "" : " (not all arrived)");

    // The voice tables: joined, 100 users of whom 4 present.
    voicetest::FakeWorld voiceWorld;
    voicetest::FakeEngine voiceEngine;
    VoiceClient::SetPorts(&voiceWorld, &voiceEngine);
    VoiceClient::Init(VoiceClient::GetVoiceClient(), nullptr);
    voicetest::Deliver(6, 0x1F, -7, kOwnSession, "");
    voicetest::Deliver(17, 1, 0x1F, 0, "");
    voicetest::Deliver(241, 0, 0, 0, "7=2|5|0~VXWelcome;");
    voicetest::Deliver(244, 0, 0, 0, VoiceUserList());
    {
        VoiceClient::UserMap users;
        VoiceClient::GetUsers(VoiceClient::GetVoiceClient(), &users);
        std::printf("voice: %zu users, %d presenting %dx%d %s, %s\n", users.size(), kPresenters,
                    kWidth, kHeight,
                    everyFrame ? "(new frames before every UI frame)" : "(30 fps each)",
                    still ? "still screens" : "moving screens");
    }

    std::vector<double> cpu, processCpu;
    const double rssBefore = ResidentMiB();
    {
        Presenters presenters(everyFrame, still);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            presenters.Round();
            const double start = ThreadCpuMs(), processStart = ProcessCpuMs();
            if (!app.Frame()) break;
            cpu.push_back(ThreadCpuMs() - start);
            processCpu.push_back(ProcessCpuMs() - processStart);
        }
    }
    const double rssAfter = ResidentMiB();
    const FrameFigures loaded = Figures(cpu);

    std::printf("App::Frame CPU time per frame (main thread), %d s, %zu frames:\n", seconds,
                loaded.frames);
    std::printf("  loaded frame               median %8.3f ms   p99 %8.3f ms\n", loaded.median,
                loaded.p99);
    std::printf("  raw: empty UI frame        median %8.3f ms   p99 %8.3f ms   (%zu frames)\n",
                empty.median, empty.p99, empty.frames);
    const FrameFigures process = Figures(processCpu);
    std::printf("  loaded frame, all threads  median %8.3f ms   p99 %8.3f ms%s\n", process.median,
                process.p99, everyFrame ? "" : " (the presenters' thread included)");
    std::printf("  limit %.0f ms (the frame budget), goal under %.0f ms: median %s, p99 %s\n",
                kBudgetMs, kGoalMs,
                loaded.median < kGoalMs     ? "meets the goal"
                : loaded.median < kBudgetMs ? "within the budget"
                                            : "OVER the budget",
                loaded.p99 < kGoalMs     ? "meets the goal"
                : loaded.p99 < kBudgetMs ? "within the budget"
                                         : "OVER the budget");
    std::printf("resident memory: %.1f MiB before the loaded run, %.1f MiB after %d s\n", rssBefore,
                rssAfter, seconds);
    if (const char* table = std::getenv("TANDRO_BENCH_TABLE")) {
        if (FILE* f = std::fopen(table, "a")) {
            const double ratio = empty.median > 0 ? loaded.median / empty.median : 0;
            std::fprintf(f, "App::Frame, busy room vs empty UI frame\t%.2f ms\t%.2f ms\t%.3f\t-\n",
                         loaded.median, empty.median, ratio);
            std::fclose(f);
        }
    }

    // One shared screen's upload: the texture cache against the renderer's own call.
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 13);
    SDL_Renderer* renderer = SDL_GetRenderer(app.m_ui.m_window);
    if (renderer) {
        app.UpdateTexture("bench", pixels.data(), kWidth, kHeight);  // made once
        SDL_Texture* raw = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                             SDL_TEXTUREACCESS_STREAMING, kWidth, kHeight);
        benchkit::Compare(
            "texture upload 1280x720",
            benchkit::Timed("App::UpdateTexture",
                            [&] { app.UpdateTexture("bench", pixels.data(), kWidth, kHeight); }),
            benchkit::Timed("SDL_UpdateTexture",
                            [&] { SDL_UpdateTexture(raw, nullptr, pixels.data(), kWidth * 4); }));
        SDL_DestroyTexture(raw);
        app.RemoveTexture("bench");
    } else if (app.BackendKind() == kBackendRgba) {
        app.UpdateTexture("bench", pixels.data(), kWidth, kHeight);  // made once
        GLuint raw = 0;
        glGenTextures(1, &raw);
        glBindTexture(GL_TEXTURE_2D, raw);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     pixels.data());
        benchkit::Compare(
            "texture upload 1280x720",
            benchkit::Timed("App::UpdateTexture",
                            [&] { app.UpdateTexture("bench", pixels.data(), kWidth, kHeight); }),
            benchkit::Timed("glTexSubImage2D", [&] {
                glBindTexture(GL_TEXTURE_2D, raw);
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGBA,
                                GL_UNSIGNED_BYTE, pixels.data());
            }));
        glDeleteTextures(1, &raw);
        app.RemoveTexture("bench");
    }

    VoiceClient::Shutdown(VoiceClient::GetVoiceClient());
    VoiceClient::SetPorts(nullptr, nullptr);
    WorldSession::Stop();
    const int32_t result = app.Shutdown();
    world.Stop();
    return result;
}

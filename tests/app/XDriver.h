#pragma once
// Running the real programs on a private X server and driving their windows as a user would:
// each program in its own process with its own environment, the window found and placed with
// xdotool, items found through the item record the program writes (TANDRO_UI_PROBE), clicks
// and keys sent with xdotool, and the window's pixels read back from the server.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildOfTest.h"
#include "tests/support/TestSupport.h"

// Xlib's macros clash with the test framework's names.
#undef None
#undef Bool
#undef Status

namespace apptest {

// The build folder's artifacts (kept PNG screenshots), made on first use.
inline std::string ArtifactDir() {
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() / "artifacts";
    fs::create_directories(dir);
    return dir.string();
}

inline void WritePng(const std::string& path, const std::vector<uint8_t>& rgba, int w, int h) {
    stbi_write_png(path.c_str(), w, h, 4, rgba.data(), w * 4);
}

inline std::string ReadWholeFile(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
}

// The software GL driver, loaded for good. Mesa unloads it when the display closes, and the
// leak checker then finds the driver's own memory without a module to name; kept loaded, that
// memory stays reachable. The program gets the same through LD_PRELOAD, behind the sanitizer's
// runtime, which must come first.
constexpr char kSoftwareGlDriver[] = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";

inline void PinGlDriver() {
    static void* pinned = dlopen(kSoftwareGlDriver, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    (void)pinned;
}

inline std::string PinnedGlDriver() {
    std::string preload;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t at = line.find('/');
        if (at == std::string::npos) continue;
        const std::string path = line.substr(at);
        const std::string name = std::filesystem::path(path).filename().string();
        if (name.rfind("libasan.so", 0) == 0 || name.rfind("libtsan.so", 0) == 0) {
            preload = path + " ";
            break;
        }
    }
    return "LD_PRELOAD=" + preload + kSoftwareGlDriver;
}

// The sanitizer settings of this run, for a program started with a cleared environment.
inline void AddSanitizerOptions(std::vector<std::string>& env) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
}

// One run of a program with its own environment; stdout and stderr go to files in `folder`,
// stdin is a pipe the test writes to when asked for, else /dev/null.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& folder, bool withInput = false)
        : m_out(folder + "/stdout"), m_err(folder + "/stderr") {
        // Everything the child needs is made before the fork: other threads of this process
        // may hold the allocator's lock at that moment, so the child only opens files and execs.
        std::vector<std::string> argStore = args, envStore = env;
        std::vector<char*> argv, envp;
        for (std::string& a : argStore) argv.push_back(a.data());
        for (std::string& e : envStore) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        int input[2] = {-1, -1};
        if (withInput && pipe2(input, O_CLOEXEC) != 0) input[0] = input[1] = -1;
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            testsupport::EndWithParent(parent);
            const int in = input[0] >= 0 ? input[0] : open("/dev/null", O_RDONLY);
            const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (input[0] >= 0) close(input[0]);
        m_input = input[1];
        // A program that ended early must not end the test with it when written to.
        if (m_input >= 0) signal(SIGPIPE, SIG_IGN);
    }
    ~Program() {
        CloseInput();
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
    // A line on the program's standard input.
    bool SendLine(const std::string& line) {
        if (m_input < 0) return false;
        const std::string text = line + "\n";
        return write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void CloseInput() {
        if (m_input >= 0) close(m_input);
        m_input = -1;
    }
    // Exit status, or -1 (killed by a signal or still running after the wait).
    int Wait(int seconds) {
        for (int i = 0; i < seconds * 20; ++i) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    // Asks the program to end as the desktop would, and waits for its exit status.
    int Terminate(int seconds = 60) {
        if (m_pid > 0) kill(m_pid, SIGTERM);
        return Wait(seconds);
    }
    std::string Output() const { return ReadWholeFile(m_out); }
    std::string Errors() const { return ReadWholeFile(m_err); }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    std::string m_out;
    std::string m_err;
};

// Polls `done` every 50 ms until it holds; false after `ms`. The time is a budget for a loaded
// machine, never a measurement: a wait that holds returns at once.
inline bool Eventually(const std::function<bool()>& done, int ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

struct Box {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float CentreX() const { return (x0 + x1) / 2; }
    float CentreY() const { return (y0 + y1) / 2; }
};

// An RGBA picture read from the screen.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    bool Empty() const { return rgba.empty(); }
    // Pixels of the box (clipped to the picture) for which `test`(r, g, b) holds.
    int Count(const Box& box, const std::function<bool(int, int, int)>& test) const {
        int count = 0;
        for (int y = std::max(0, int(box.y0)); y < std::min(height, int(box.y1)); ++y)
            for (int x = std::max(0, int(box.x0)); x < std::min(width, int(box.x1)); ++x) {
                const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
                if (test(p[0], p[1], p[2])) ++count;
            }
        return count;
    }
    int Area(const Box& box) const {
        return Count(box, [](int, int, int) { return true; });
    }
};

// A top-level window of random noise (so that its coded frames run to many pieces) with a red
// rectangle over its middle half, titled `title`; the server paints it from a pixmap, so it
// stays as it is whatever covers it. It lives as long as the connection `display`.
inline Window ShowNoiseWindow(Display* display, int x, int y, int width, int height,
                              const char* title) {
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const unsigned depth = static_cast<unsigned>(DefaultDepth(display, screen));
    const Pixmap pixmap = XCreatePixmap(display, root, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), depth);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), depth, ZPixmap, 0,
                                 nullptr, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 32, 0);
    image->data = static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * height));
    uint32_t state = 12345;
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            state = state * 1664525u + 1013904223u;
            unsigned long pixel = state >> 8;
            if (col >= width / 4 && col < width * 3 / 4 && row >= height / 4 && row < height * 3 / 4)
                pixel = 0xFF0000;
            XPutPixel(image, col, row, pixel);
        }
    const GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XFreeGC(display, gc);
    XDestroyImage(image);
    const Window window = XCreateSimpleWindow(display, root, x, y, static_cast<unsigned>(width),
                                              static_cast<unsigned>(height), 0, 0, 0);
    XSetWindowBackgroundPixmap(display, window, pixmap);
    XFreePixmap(display, pixmap);
    XStoreName(display, window, title);
    XMapWindow(display, window);
    XClearWindow(display, window);
    XSync(display, False);
    return window;
}

// One program's window on one X server.
class XWindow {
public:
    XWindow(std::string display, Program& program, std::string probeFile)
        : m_display(std::move(display)), m_program(program), m_probe(std::move(probeFile)) {}

    // The program's visible top-level window; false when it did not appear or the program ended.
    bool Find(int ms = 90000) {
        return Eventually(
            [&] {
                if (!m_program.Running()) return true;
                const std::string out =
                    Xdo("search --all --onlyvisible --pid " + std::to_string(m_program.Pid()) +
                        " --name '^Sorvane::Tandro$'");
                if (!out.empty()) m_window = std::stoul(out);
                return m_window != 0;
            },
            ms) &&
               m_window != 0;
    }
    // Top-left corner and size on the screen.
    bool Geometry(int* x, int* y, int* w, int* h) {
        const std::string g = Xdo("getwindowgeometry --shell " + std::to_string(m_window));
        const size_t at = g.find("X=");
        return at != std::string::npos &&
               std::sscanf(g.c_str() + at, "X=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", x, y, w, h) == 4;
    }

    // The items of the program's last frame that changed the record.
    std::map<std::string, Box> Items() const {
        std::map<std::string, Box> items;
        std::istringstream in(ReadWholeFile(m_probe));
        for (std::string line; std::getline(in, line);) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            Box box;
            if (std::sscanf(line.c_str() + tab + 1, "%f\t%f\t%f\t%f", &box.x0, &box.y0, &box.x1,
                            &box.y1) == 4)
                items[line.substr(0, tab)] = box;
        }
        // When each item was first seen where it is now.
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [name, box] : items) {
            auto it = m_seen.find(name);
            if (it == m_seen.end() || !Same(it->second.first, box)) m_seen[name] = {box, now};
        }
        return items;
    }
    bool Has(const std::string& name) const { return Items().count(name) != 0; }
    Box Item(const std::string& name) const {
        const auto items = Items();
        const auto it = items.find(name);
        return it == items.end() ? Box{} : it->second;
    }
    // The names of the items that start with `prefix` and end with `suffix`, in order.
    std::vector<std::string> Matching(const std::string& prefix,
                                      const std::string& suffix = "") const {
        std::vector<std::string> names;
        for (const auto& [name, box] : Items())
            if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(name);
        return names;
    }
    bool WaitFor(const std::string& name, int ms = 60000) {
        return Eventually([&] { return Has(name) || !m_program.Running(); }, ms) && Has(name);
    }
    bool WaitGone(const std::string& name, int ms = 60000) {
        return Eventually([&] { return !Has(name); }, ms);
    }
    // The items and the last input sent, for failure messages.
    std::string Describe() const {
        std::string out = "items:\n";
        for (const auto& [name, box] : Items())
            out += "  " + name + " " + std::to_string(int(box.x0)) + "," + std::to_string(int(box.y0)) +
                   " " + std::to_string(int(box.x1)) + "," + std::to_string(int(box.y1)) + "\n";
        out += "sent:\n";
        for (const std::string& line : m_log) out += "  xdotool " + line + "\n";
        return out;
    }

    // Keyboard focus to this window (there is no window manager to give it). SDL takes a new
    // focus as its own only some 200 ms after it arrived, and until then drops the pointer's
    // position: a click sent sooner would miss.
    void Focus() {
        if (Xdo("getwindowfocus") == std::to_string(m_window) + "\n") return;
        Xdo("windowfocus --sync " + std::to_string(m_window));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // One left click on the centre of the item, as a person gives it: the pointer moves there,
    // then the button goes down and up.
    bool Click(const std::string& name) {
        if (!WaitFor(name)) return false;
        const Box box = Settled(name);
        return ClickAt(box.CentreX(), box.CentreY());
    }
    // The item's place once it has stayed put for a second (windows that size themselves to
    // their content take a few frames to find their place, and a busy program's first frames
    // are slow).
    Box Settled(const std::string& name) {
        Box box;
        Eventually([&] {
            box = Item(name);
            const auto it = m_seen.find(name);
            return it != m_seen.end() &&
                   std::chrono::steady_clock::now() - it->second.second > std::chrono::seconds(1);
        });
        return box;
    }
    bool ClickAt(float wx, float wy) {
        int x = 0, y = 0, w = 0, h = 0;
        if (!Geometry(&x, &y, &w, &h)) return false;
        Focus();
        Xdo("mousemove --sync " + std::to_string(x + static_cast<int>(wx)) + " " +
            std::to_string(y + static_cast<int>(wy)) + " click 1");
        Pause();
        return true;
    }
    // Moves the window on the screen as the X server does it without a window manager: the
    // program is not asked.
    bool MoveWindow(int x, int y) {
        Xdo("windowmove --sync " + std::to_string(m_window) + " " + std::to_string(x) + " " +
            std::to_string(y));
        int nx = -1, ny = -1, w = 0, h = 0;
        return Geometry(&nx, &ny, &w, &h) && nx == x && ny == y;
    }
    // Text typed on the keyboard into the focused item.
    void Type(const std::string& text) {
        Focus();
        Xdo("type --delay 40 '" + text + "'");
        Pause();
    }
    // Keys by their X names: "Return", "ctrl+Return", "Escape".
    void Key(const std::string& keys) {
        Focus();
        Xdo("key --delay 40 " + keys);
        Pause();
    }

    // The window's pixels as the screen shows them; kept as artifacts/<png> when named.
    Picture Shot(const std::string& png = "") {
        Picture picture;
        int x = 0, y = 0, w = 0, h = 0;
        if (!Geometry(&x, &y, &w, &h) || w <= 0 || h <= 0) return picture;
        Display* display = XOpenDisplay(m_display.c_str());
        if (!display) return picture;
        // A window that went away mid-read is an empty picture, not the end of the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        XImage* image = XGetImage(display, DefaultRootWindow(display), x, y,
                                  static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                                  ZPixmap);
        if (image) {
            picture.width = w;
            picture.height = h;
            picture.rgba.resize(static_cast<size_t>(w) * h * 4);
            for (int row = 0; row < h; ++row)
                for (int col = 0; col < w; ++col) {
                    const unsigned long p = XGetPixel(image, col, row);
                    uint8_t* out = &picture.rgba[(static_cast<size_t>(row) * w + col) * 4];
                    out[0] = static_cast<uint8_t>((p & image->red_mask) >> 16);
                    out[1] = static_cast<uint8_t>((p & image->green_mask) >> 8);
                    out[2] = static_cast<uint8_t>(p & image->blue_mask);
                    out[3] = 255;
                }
            XDestroyImage(image);
        }
        XCloseDisplay(display);
        if (!png.empty() && !picture.Empty())
            WritePng(ArtifactDir() + "/" + png, picture.rgba, picture.width, picture.height);
        return picture;
    }

private:
    std::string Xdo(const std::string& command) {
        int status = 0;
        std::string out = testsupport::RunCommand(
            "DISPLAY=" + m_display + " timeout 20 xdotool " + command + " 2>/dev/null", "",
            &status);
        if (command.rfind("search", 0) != 0 && command.rfind("getwindow", 0) != 0) {
            m_log.push_back(command + (status == 0 ? "" : " -> " + std::to_string(status)));
            if (m_log.size() > 40) m_log.erase(m_log.begin());
        }
        return status == 0 ? out : "";
    }
    // Room for the program to take the event in a frame of its own; correctness never hangs
    // on it (the program handles at most one taken event per frame, in order).
    static void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }

    std::string m_display;
    Program& m_program;
    std::string m_probe;
    static bool Same(const Box& a, const Box& b) {
        return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
    }

    unsigned long m_window = 0;
    std::vector<std::string> m_log;  // the last input commands
    mutable std::map<std::string, std::pair<Box, std::chrono::steady_clock::time_point>> m_seen;
};

}  // namespace apptest

/*
 * Builds the list of windows offered as capture sources. Refresh holds g_windowListMutex, clears
 * the map and walks the window manager's managed top-level list; when that walk accepts nothing,
 * it walks the window tree instead. Walk passes each handle through Accept, swaps an application
 * frame for the first child owned by another process, and hands the result to Add. Add applies the
 * executable-name filters, reads the title, class and executable name (each cut to whole UTF-8
 * characters within 259 bytes) and builds the label and the escaped key. The rectangle helpers and
 * MonitorList query the same platform window system and never touch the list.
 */
#include "video_process/sharing/WindowList.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "platform/Utf8.h"

namespace sharing {

// A single global, so two separate WindowList objects refreshing at once still take turns; reads
// of a list's map do not take it.
std::mutex g_windowListMutex;

namespace {

// Executables whose windows are never offered: shell surfaces, input helpers, lock screens.
constexpr std::array<std::string_view, 9> kSkippedExecutables = {
    "startmenuexperiencehost.exe", "applicationframehost.exe", "shellexperiencehost.exe",
    "textinputhost.exe",           "hxoutlook.exe",            "searchhost.exe",
    "lockapp.exe",                 "tabtip.exe",               "time.exe"};
// Matched against the start of the lowercased name, so a name such as "Service.exe" is skipped
// whatever its case.
constexpr std::array<std::string_view, 2> kSkippedPrefixes = {"windowsinternal", "service"};
// Matched anywhere in the lowercased name and tested only after the title proved non-empty; a name
// like "myexplorer.exe" matches too.
constexpr std::array<std::string_view, 2> kSkippedSubstrings = {"explorer.exe", "console.exe"};

// Masking both bits and comparing with popup alone selects windows that have the popup style
// without a caption; a popup with a caption passes.
constexpr uint32_t kPopupCaptionMask = platform::kStylePopup | platform::kStyleCaption;
// Pixel minimums: the whole window must be at least 352 by 176 and the client area at least 64 on
// each side, or the window counts as unfit.
constexpr int32_t kMinWindowWidth = 352;
constexpr int32_t kMinWindowHeight = 176;
constexpr int32_t kMinClientSide = 64;

// Maps one byte at a time, so multibyte UTF-8 letters are left as they are; the unsigned char cast
// keeps bytes above 127 from reaching tolower as negative values, which would be undefined.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Both sides are lowercase (the tables are written that way), so exact and prefix matches ignore
// case.
bool IsSkippedExecutable(const std::string& name) {
    std::string lower = Lower(name);
    for (std::string_view skipped : kSkippedExecutables)
        if (lower == skipped) return true;
    for (std::string_view prefix : kSkippedPrefixes)
        if (lower.starts_with(prefix)) return true;
    return false;
}

bool HasSkippedSubstring(const std::string& name) {
    std::string lower = Lower(name);
    for (std::string_view part : kSkippedSubstrings)
        if (lower.find(part) != std::string::npos) return true;
    return false;
}

void CutUtf8(std::string& text, size_t maxBytes) {
    text.resize(platform::Utf8CutLength(text, maxBytes));
}

// One escape pass: every `from` becomes `to`; the result keeps at most 259 bytes and ends
// before the first replacement or character that would not fit.
void ReplaceWithin(std::string& text, char from, std::string_view to) {
    // Fast path: text without `from` is left untouched, even when longer than the cap.
    if (text.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(kWindowTextMaxBytes);
    std::string_view rest = text;
    for (;;) {
        // The text up to the next `from`, cut to whole characters where it does not fit. The
        // sign is ASCII, so it never sits inside a character, whatever bytes precede it.
        const std::string_view run = rest.substr(0, rest.find(from));
        // The room left is 259 minus what has already been written, and the run is cut to whole
        // characters within it.
        const size_t kept = platform::Utf8CutLength(run, kWindowTextMaxBytes - out.size());
        out.append(run.substr(0, kept));
        // Stops when the run had to be cut or ran to the end of the text. Example: "a#b" with '#'
        // to "#22" appends "a", then "#22", then run "b" equals the rest, so the result is
        // "a#22b".
        if (kept < run.size() || run.size() == rest.size()) break;
        // A replacement that would overflow is dropped whole, together with everything after it,
        // rather than written in part.
        if (out.size() + to.size() > kWindowTextMaxBytes) break;
        out.append(to);
        // Skips the run and the single `from` byte it stopped at.
        rest.remove_prefix(run.size() + 1);
    }
    text = std::move(out);
}

}  // namespace

// The pointer stays valid only until the next Refresh clears the map.
const WindowInfo* WindowList::Find(WindowHandle window) const {
    auto it = m_windows.find(window);
    return it == m_windows.end() ? nullptr : &it->second;
}

void WindowList::Refresh() {
    std::lock_guard lock(g_windowListMutex);
    // Cleared first, so a rebuild keeps nothing from earlier walks; if both walks accept nothing,
    // the list ends empty.
    m_windows.clear();
    platform::WindowSystem& system = platform::CurrentWindowSystem();
    // The window manager's stacking list first; without it, or when it offers nothing
    // acceptable, the root's own children.
    if (!Walk(system.TopLevelWindows(platform::TopLevelWalk::Managed)))
        Walk(system.TopLevelWindows(platform::TopLevelWalk::Tree));
}

bool WindowList::Walk(const std::vector<WindowHandle>& windows) {
    // Set for any window that passes Accept, even if Add then drops it by name, so a managed walk
    // holding only skipped executables still counts and prevents the tree fallback.
    bool accepted = false;
    for (WindowHandle window : windows) {
        if (!Accept(window)) continue;
        accepted = true;
        if (IsAppFrameWindow(window)) {
            // A hosting frame stands in for the app inside it.
            if (WindowHandle hosted = HostedAppWindow(window)) {
                Add(hosted);
                continue;
            }
        }
        Add(window);
    }
    return accepted;
}

void WindowList::Add(WindowHandle window) {
    WindowInfo info;
    info.window = window;
    // A path that cannot be read leaves "unknown", which passes both name filters.
    ProcessImageName(window, info.executableName);
    if (IsSkippedExecutable(info.executableName)) return;
    WindowTitle(window, info.title);
    // Untitled windows are dropped; windows of this process always carry kOwnWindowTitle, so only
    // their executable name can exclude them.
    if (info.title.empty()) return;
    if (HasSkippedSubstring(info.executableName)) return;
    ClassName(window, info.className);

    // Example: "app.exe" gives stem "app" and label "[app]: title"; a name without a dot, such as
    // "unknown", is used whole.
    size_t dot = info.executableName.rfind('.');
    std::string stem = dot == std::string::npos ? info.executableName : info.executableName.substr(0, dot);
    info.label = "[" + stem + "]: " + info.title;

    // Copies, so the WindowInfo fields stay unescaped and only the key carries the escaped forms.
    std::string title = info.title, className = info.className, executable = info.executableName;
    EscapeKeyPart(title);
    EscapeKeyPart(className);
    EscapeKeyPart(executable);
    // Escaping ':' in every part keeps the two separators unambiguous: title "a:b", class "C" and
    // executable "x.exe" give "a#3Ab:C:x.exe".
    info.key = title + ":" + className + ":" + executable;
    CutUtf8(info.key, kWindowKeyMaxBytes);

    m_windows.emplace(window, std::move(info));
}

bool WindowList::Accept(WindowHandle window) {
    platform::WindowAttributes attributes;
    // A window whose attributes cannot be read is rejected; IsUnfitWindow then reads them a second
    // time for its own checks.
    if (!platform::CurrentWindowSystem().Attributes(window, attributes)) return false;
    return attributes.visible && !IsUnfitWindow(window) &&
           !(attributes.exStyle & platform::kExStyleToolWindow) &&
           !(attributes.style & platform::kStyleChild) && attributes.client.right != 0 &&
           attributes.client.bottom != 0;
}

bool WindowList::IsUnfitWindow(WindowHandle window) {
    platform::WindowAttributes a;
    if (!platform::CurrentWindowSystem().Attributes(window, a)) return true;  // not a window
    if (a.minimised || !a.visible) return true;
    // Example: a window with the popup bit and the caption bit set is not caught here.
    if ((a.style & kPopupCaptionMask) == platform::kStylePopup) return true;  // bare popup
    if (a.window.Width() < kMinWindowWidth || a.window.Height() < kMinWindowHeight) return true;
    return a.client.Width() < kMinClientSide || a.client.Height() < kMinClientSide;
}

bool WindowList::IsUnfit(WindowHandle window) {
    // 0 stands for the desktop; a system without a desktop window answers unfit.
    if (window == 0) window = DesktopWindow();
    if (window == 0) return true;
    return IsUnfitWindow(window);
}

void WindowList::EscapeKeyPart(std::string& text) {
    // '#' is escaped first; done the other way round, the '#' of every "#3A" would become "#22".
    ReplaceWithin(text, '#', "#22");
    ReplaceWithin(text, ':', "#3A");
}

bool WindowList::IsAppFrameWindow(WindowHandle window) {
    std::string name = platform::CurrentWindowSystem().ClassName(window);
    // Exact, case-sensitive class-name match.
    return name.size() <= 256 && name == "ApplicationFrameWindow";
}

WindowHandle WindowList::HostedAppWindow(WindowHandle frame) {
    platform::WindowSystem& system = platform::CurrentWindowSystem();
    // The first child in ChildWindows order whose owning process differs from the frame's wins; 0
    // when every child shares the frame's process.
    uint32_t framePid = system.ProcessId(frame);
    for (WindowHandle child : system.ChildWindows(frame))
        if (system.ProcessId(child) != framePid) return child;
    return 0;
}

void WindowList::ClassName(WindowHandle window, std::string& text) {
    text = platform::CurrentWindowSystem().ClassName(window);
    CutUtf8(text, kWindowTextMaxBytes);
}

void WindowList::WindowTitle(WindowHandle window, std::string& text) {
    text.clear();
    platform::WindowSystem& system = platform::CurrentWindowSystem();
    uint32_t pid = system.ProcessId(window);
    // An owner that cannot be resolved leaves the title empty, which makes Add drop the window.
    if (pid == 0) return;
    if (pid == static_cast<uint32_t>(getpid())) {
        text = kOwnWindowTitle;
        return;
    }
    text = system.Title(window);
    CutUtf8(text, kWindowTextMaxBytes);
}

void WindowList::ProcessImageName(WindowHandle window, std::string& text) {
    text = "unknown";
    platform::WindowSystem& system = platform::CurrentWindowSystem();
    std::string path;
    if (!system.ProcessImagePath(system.ProcessId(window), path)) return;
    CutUtf8(path, kWindowTextMaxBytes);
    // Keeps the part after the last '/', e.g. "/usr/bin/app" gives "app"; with no '/' the name
    // stays "unknown".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    text = path.substr(slash + 1);
}

namespace {

// One rectangle of a window's attributes, of the desktop for 0; zero on failure.
bool ReadRect(WindowHandle window, Rect platform::WindowAttributes::*which, Rect& rect) {
    // Zeroed before any call, so every failing path leaves an empty rectangle.
    rect = Rect{};
    platform::WindowAttributes attributes;
    if (window == 0) window = WindowList::DesktopWindow();
    if (!platform::CurrentWindowSystem().Attributes(window, attributes)) return false;
    rect = attributes.*which;
    return true;
}

}  // namespace

bool WindowList::ClientRect(WindowHandle window, Rect& rect) {
    return ReadRect(window, &platform::WindowAttributes::client, rect);
}

bool WindowList::WindowRect(WindowHandle window, Rect& rect) {
    return ReadRect(window, &platform::WindowAttributes::window, rect);
}

bool WindowList::ClientToScreen(WindowHandle window, Point& point) {
    if (window == 0) window = DesktopWindow();
    return platform::CurrentWindowSystem().ClientToScreen(window, point);
}

WindowHandle WindowList::DesktopWindow() { return platform::CurrentWindowSystem().DesktopWindow(); }

MonitorList::MonitorList() {
    std::vector<platform::MonitorInfo> monitors;
    // m_ok records the enumeration's result; the entries are copied from whatever the call left in
    // the vector.
    m_ok = platform::CurrentWindowSystem().Monitors(monitors);
    for (const platform::MonitorInfo& m : monitors)
        m_entries.push_back(MonitorEntry{m.handle, m.deviceName, m.rect});
}

}  // namespace sharing

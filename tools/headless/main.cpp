// tandro-headless: signs in and enters the default room without a window.
//
//   tandro-headless NAME PASSWORD [--seconds N] [--voice | --talk] [--mute] [--audio-in FILE]
//                   [--audio-out FILE] [--share WINDOW-CLASS] [--frames-out DIR]
//                   [--until-frames M] [--until-sent M]
//
// The voice client and the audio engine run in every session, as in the window; the voice
// options (Voice.h) talk and listen, the sharing options (HeadlessShare.h) share a window and
// store what others share, and all of them go together.
// The universe server is the setting TANDRO_UNIVERSE ("host:port"). Prints one line per change
// of the session state ("state <number> <status text>") and one per new chat log line
// ("chat <text>", control characters other than tabs shown as blanks). Every line read on
// standard input is sent as chat once the voice relay is ready. The program ends after N
// seconds, on SIGTERM or SIGINT, when the session fails (refused login, room without voice), or
// at the end of the input once every line has been sent (with a second for the answers) -- or,
// when no line came and no voice or sharing option was given, once the voice relay was ready.
// Every end shuts the session down in order. Exit status 0 when the session reached the voice
// relay or a signal ended it (as the window ends on one), 1 when it did not, 2 for a wrong
// command line (--until-sent without --share or --until-frames without --frames-out among
// them: a count that nothing could reach), a frames folder that cannot be made or written, or
// a malformed TANDRO_WRAP_KEY. The password is never printed.
#include <SDL.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/SecureZero.h"
#include "tools/headless/HeadlessShare.h"
#include "tools/headless/Voice.h"
#include "world/session/SystemInfo.h"
#include "world/session/WorldSession.h"
#include "world/transport/KeyExchangeSettings.h"

namespace {

constexpr uint32_t kFrameMs = 20;
constexpr uint64_t kAnswerGraceMs = 1000;
constexpr size_t kMaxPendingInput = 1 << 20;

int Usage() {
    std::fprintf(stderr,
                 "usage: tandro-headless NAME PASSWORD [--seconds N] [--voice | --talk] [--mute] "
                 "[--audio-in FILE] [--audio-out FILE] [--share WINDOW-CLASS] "
                 "[--frames-out DIR] [--until-frames M] [--until-sent M]\n");
    return 2;
}

std::atomic<int> g_endSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnEndSignal(int signal) {
    g_endSignal = signal;
}

// SIGTERM and SIGINT end the main loop, which then shuts everything down. SDL would turn them
// into quit events for an event loop this program does not have, so it is told to leave them
// alone. A second signal, once the first has been taken, ends the program at once.
void CatchEndSignals() {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    struct sigaction action{};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// State changes as the session reports them, printed by the main loop.
std::mutex g_changesLock;
std::deque<std::pair<int32_t, std::string>> g_changes;

void OnStateChange(int32_t state) {
    // Read the status as the window does, but at every change: a failure state that the next
    // step replaces at once (a refused room entry becomes a re-entry) is still seen, so the
    // session rests at the failure instead of trying again.
    WorldSession::GetStatusText(nullptr);
    std::string text = WorldSession::StatusTextFor(state);
    std::lock_guard<std::mutex> lock(g_changesLock);
    g_changes.emplace_back(state, std::move(text));
}

std::vector<std::pair<int32_t, std::string>> TakeChanges() {
    std::lock_guard<std::mutex> lock(g_changesLock);
    std::vector<std::pair<int32_t, std::string>> out(g_changes.begin(), g_changes.end());
    g_changes.clear();
    return out;
}

std::string Printable(const std::string& line) {
    std::string out = line;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = ' ';
    return out;
}

// Standard input, read without blocking and split into lines.
class Input {
public:
    // Reads what is there; false once the input has ended.
    bool Poll(std::deque<std::string>* lines) {
        if (m_ended) return false;
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        while (poll(&fd, 1, 0) > 0) {
            char buffer[4096];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                if (!m_partial.empty()) lines->push_back(std::move(m_partial));
                m_partial.clear();
                m_ended = true;
                return false;
            }
            m_partial.append(buffer, static_cast<size_t>(got));
            size_t newline;
            while ((newline = m_partial.find('\n')) != std::string::npos) {
                std::string line = m_partial.substr(0, newline);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) lines->push_back(std::move(line));
                m_partial.erase(0, newline + 1);
            }
            if (m_partial.size() > kMaxPendingInput) m_partial.clear();  // no line that long
        }
        return true;
    }

private:
    std::string m_partial;
    bool m_ended = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (!CheckKeyExchangeSettingsAtStart("tandro-headless"))
        return KEY_EXCHANGE_SETTINGS_EXIT_STATUS;
    std::vector<char*> positional;
    long seconds = -1;
    headless::ShareOptions share;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--share") == 0 || std::strcmp(argv[i], "--frames-out") == 0) {
            if (i + 1 >= argc || !*argv[i + 1]) return Usage();
            (argv[i][2] == 's' ? share.shareClass : share.framesOut) = argv[i + 1];
            ++i;
            continue;
        }
        if (std::strcmp(argv[i], "--until-frames") == 0 || std::strcmp(argv[i], "--until-sent") == 0) {
            if (i + 1 >= argc) return Usage();
            long& count = argv[i][8] == 'f' ? share.untilFrames : share.untilSent;
            char* end = nullptr;
            count = std::strtol(argv[++i], &end, 10);
            if (!*argv[i] || *end || count < 1 || count > 1000000) return Usage();
            continue;
        }
        if (std::strcmp(argv[i], "--seconds") == 0) {
            if (i + 1 >= argc) return Usage();
            char* end = nullptr;
            seconds = std::strtol(argv[++i], &end, 10);
            if (!*argv[i] || *end || seconds < 0 || seconds > 86400 * 365) return Usage();
        } else if (const int taken = HeadlessVoice::TakeOption(argc, argv, &i); taken != 0) {
            if (taken < 0) return Usage();
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 2) return Usage();
    // A count that nothing could reach would leave the run to end some other way, if at all.
    const char* unreachable =
        share.untilSent > 0 && share.shareClass.empty()    ? "--until-sent needs --share"
        : share.untilFrames > 0 && share.framesOut.empty() ? "--until-frames needs --frames-out"
                                                           : nullptr;
    if (unreachable) {
        std::fprintf(stderr, "tandro-headless: %s\n", unreachable);
        return 2;
    }
    if (!headless::PrepareFramesFolder(share)) return 2;
    CatchEndSignals();
    const std::string name = positional[0];
    std::string password = positional[1];
    // Keep the password out of the process list from here on.
    platform::SecureZero(positional[1], std::strlen(positional[1]));

    // This computer's description is asked for once, here: SDL's queries keep per-thread state
    // that is best left on the main thread.
    const WorldSession::SystemInfoValues systemInfo = WorldSession::QuerySystemInfo();
    WorldSession::SetSystemInfoSource([systemInfo] { return systemInfo; });
    WorldSession::SetStateObserver(OnStateChange);
    headless::Begin(share);
    HeadlessVoice::Begin();  // the voice client starts the session
    WorldSession::Login(name.c_str(), password.c_str());
    platform::SecureZero(password.data(), password.size());

    const uint64_t started = platform::MonotonicMs();
    const uint64_t deadline = seconds >= 0 ? started + static_cast<uint64_t>(seconds) * 1000 : 0;
    Input input;
    std::deque<std::string> toSend;
    bool inputOpen = true;
    bool anyLine = false;
    bool reached = false;
    uint64_t chatSeen = WorldSession::ChatLinesAppended();
    uint64_t lastSend = 0;

    for (;;) {
        int32_t state = 0;
        WorldSession::GetStatusText(&state);  // reading a failure state marks the session failed
        HeadlessVoice::Frame(state);
        for (const auto& [changed, text] : TakeChanges())
            std::printf("state %d %s\n", changed, text.c_str());
        for (const std::string& line : WorldSession::GetChatLogSince(chatSeen, &chatSeen))
            std::printf("chat %s\n", Printable(line).c_str());
        std::fflush(stdout);

        if (inputOpen) {
            const size_t before = toSend.size();
            inputOpen = input.Poll(&toSend);
            anyLine = anyLine || toSend.size() > before;
        }
        if (state == WS_VOICE_READY) {
            reached = true;
            if (headless::Pass(share)) break;
            while (!toSend.empty()) {
                const int32_t reason = WorldSession::SendChat(toSend.front().c_str());
                if (reason != 0)
                    std::fprintf(stderr, "tandro-headless: chat refused (%d)\n", reason);
                toSend.pop_front();
                lastSend = platform::MonotonicMs();
            }
        }

        const uint64_t now = platform::MonotonicMs();
        if (deadline != 0 && now >= deadline) break;
        if (g_endSignal != 0) break;
        if (WorldSession::IsFailed()) break;
        if (!share.Any() && !inputOpen && reached && toSend.empty() &&
            !HeadlessVoice::Enabled() &&
            (!anyLine || now >= lastSend + kAnswerGraceMs))
            break;
        platform::SleepMs(kFrameMs);
    }

    // The last lines that arrived before the end.
    for (const auto& [changed, text] : TakeChanges())
        std::printf("state %d %s\n", changed, text.c_str());
    WorldSession::SetStateObserver(nullptr);
    // Sharing stops first, then the voice client (no more pieces dispatched), then the
    // receivers go.
    headless::StopSending();
    HeadlessVoice::End();
    headless::Finish(share);
    WorldSession::Stop();
    std::fflush(stdout);
    return reached || g_endSignal != 0 ? 0 : 1;
}

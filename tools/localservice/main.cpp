// tandro-localservice: runs the local service until interrupted.
//
//   tandro-localservice [--universe PORT] [--world PORT] [--xfer PORT] [--voipcast PORT]
//                       [--relay PORT] [--relay-version N] [--sha512] [--split] [--echo]
//                       [--session]
//
// Ports left out (or 0) are chosen free. Each listener is reported as "<kind> 127.0.0.1:<port>"
// on its own line, then "ready". --echo sends every ordinary message back to its sender.
// --session serves a whole world session: the citizen Alice (password "wonderland"), the room
// VXWelcome with its voice relay, further rooms, contacts and telegrams.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/localservice/LocalService.h"
#include "tools/localservice/SessionWorld.h"
#include "world/transport/KeyExchangeSettings.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: tandro-localservice [--universe PORT] [--world PORT] [--xfer PORT] "
                 "[--voipcast PORT] [--relay PORT] [--relay-version N] [--sha512] [--split] "
                 "[--echo] [--session]\n");
    return 2;
}

bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (!text[0] || *end || value > max) return false;
    *out = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace localservice;
    ServiceOptions options;
    // Nothing reads the program's log, and a long session would only grow it.
    options.logLimit = 0;
    bool echo = false;
    bool session = false;
    const char* kindFlags[] = {nullptr, "--universe", "--world", "--xfer", "--voipcast"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        unsigned long value = 0;
        bool takesValue = arg == "--relay" || arg == "--relay-version";
        int32_t kind = 0;
        for (int32_t k = kUniverse; k <= kVoipcast; ++k)
            if (arg == kindFlags[k]) kind = k;
        if (kind != 0) takesValue = true;
        if (takesValue) {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], 65535, &value)) return Usage();
            ++i;
        }
        if (kind != 0) {
            options.ports[kind] = static_cast<uint16_t>(value);
        } else if (arg == "--relay") {
            options.relay = true;
            options.relayPort = static_cast<uint16_t>(value);
        } else if (arg == "--relay-version") {
            options.relayAnswerVersion = static_cast<uint16_t>(value);
        } else if (arg == "--sha512") {
            options.sha3 = false;
        } else if (arg == "--split") {
            options.splitWrites = true;
        } else if (arg == "--echo") {
            echo = true;
        } else if (arg == "--session") {
            session = true;
        } else {
            return Usage();
        }
    }
    if (!CheckKeyExchangeSettingsAtStart("tandro-localservice"))
        return KEY_EXCHANGE_SETTINGS_EXIT_STATUS;

    // Wait for the signals in this thread only; the service thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    if (session) return RunSessionWorld(options, signals);
    LocalService service(options);
    if (echo) service.SetHandler(0, LocalService::Echo());
    std::string error;
    if (!service.Start(&error)) {
        std::fprintf(stderr, "tandro-localservice: %s\n", error.c_str());
        return 1;
    }
    for (int32_t kind = kUniverse; kind <= kVoipcast; ++kind)
        std::printf("%s 127.0.0.1:%u\n", KindName(kind), service.Port(kind));
    if (options.relay) std::printf("relay 127.0.0.1:%u\n", service.RelayPort());
    std::printf("ready\n");
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    service.Stop();
    for (const std::string& note : service.Notes())
        std::fprintf(stderr, "%s\n", note.c_str());
    return 0;
}

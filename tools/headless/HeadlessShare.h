#pragma once
// Screen sharing for tandro-headless: the voice client on a silent engine (control messages
// only, no sound), the process's video sender on a window chosen by its class, and the
// receivers storing what others share, with the newest frame written as a PNG file.
#include <string>

namespace headless {

struct ShareOptions {
    std::string shareClass;  // share the first window of this class; empty: do not share
    std::string framesOut;   // folder for the received frames; empty: do not receive
    bool Any() const { return !shareClass.empty() || !framesOut.empty(); }
};

// Starts the voice client, which starts the world session. Call instead of WorldSession::Start.
void StartVoice(const ShareOptions& options);
// Once per main-loop pass while the session is in voice: keeps the voice client going, starts
// sharing once joined, and writes received frames now and then.
void Pass(const ShareOptions& options);
// Stops sharing, the voice client (and with it the session) and the receivers; writes the last
// received frame. Returns the number of frames received.
int Finish(const ShareOptions& options);

}  // namespace headless

#pragma once
// Screen sharing for tandro-headless: the window's video sender on a window chosen by its
// class, and the window's receivers storing what others share, with the newest frame written
// as a PNG file; both count the frames they hand on. The voice client (Voice.h) carries both.
#include <string>

namespace headless {

struct ShareOptions {
    std::string shareClass;  // share the first window of this class; empty: do not share
    std::string framesOut;   // folder for the received frames; empty: do not receive
    long untilFrames = 0;    // with framesOut: end once this many frames came (0: never)
    bool Any() const { return !shareClass.empty() || !framesOut.empty(); }
};

// Makes the frames folder (with its parents) and checks that it takes files; false with one
// line on standard error when it cannot.
bool PrepareFramesFolder(const ShareOptions& options);
// Installs the receivers and the frame store. Call before the voice client starts.
void Begin(const ShareOptions& options);
// Once per main-loop pass while the session is in voice: starts sharing once joined with
// somebody else, takes the stored frames and writes the newest now and then. True once the
// frames asked for have come.
bool Pass(const ShareOptions& options);
// Stops sharing. Before the voice client shuts down.
void StopSending();
// Drops the receivers (after the voice client has shut down), writes the last received frame
// and prints the counts: "sent <n>" (frames that went out) when sharing, "frames <n>" (frames
// received and stored) when receiving.
void Finish(const ShareOptions& options);

}  // namespace headless

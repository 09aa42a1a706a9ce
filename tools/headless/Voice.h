#pragma once
// Voice in tandro-headless: the voice client joins the room's voice and the program prints
// "voice <state>" for its voice state (-1 off, 0 idle, 1 joining, 2 joined), "session <id>"
// once joined, "users <count>" for the number of users in voice, and "talk <session> <state>"
// for the talk state of every other user (0 silent, 1 talking to the room, 2 in a private
// call, 4 moderated, 8 holding the floor). With --talk it talks to the room once somebody
// else is in voice. With audio, "clock <ms>" tells the voice relay's clock offset (its clock
// minus ours) whenever it becomes known or changes, and the last line before the shutdown is "audio captured <n> sent
// <n> mixed <n> played <n> silent <n>": blocks the capture side queued, frames sent, blocks
// mixed for playback, blocks played and playback calls that found nothing to play.
//
//   --voice          join the voice without talking
//   --talk           join and talk to the room
//   --mute           mute every other user as soon as they are in voice ("mute <session>")
//   --audio-in FILE, --audio-out FILE
//                    raw 48 kHz mono signed 16-bit audio for capture and playback, through
//                    SDL's disk driver and the audio engine; without either the voice runs
//                    without audio (the control messages only)
#include <cstdint>

namespace HeadlessVoice {

// Takes the voice options at argv[*i] (moving *i past an option's value). 1 taken, 0 not a
// voice option, -1 a voice option that is wrong or cannot be served.
int TakeOption(int argc, char** argv, int* i);
bool Enabled();
// Starts the voice client (which starts the world session); false when voice is off, and the
// caller starts the session itself.
bool Begin();
// Once per frame with the session state: ticks the voice client and prints what changed.
void Frame(int32_t sessionState);
// Shuts the voice client down (and with it the session).
void End();

}  // namespace HeadlessVoice

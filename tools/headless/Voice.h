#pragma once
// Voice in tandro-headless. The voice client and the audio engine always run, as in the window,
// so the program joins the room's voice and its transport in every run; it prints "voice
// <state>" for its voice state (-1 off, 0 idle, 1 joining, 2 joined), "session <id>" once
// joined, "users <count>" for the number of users in voice, and "talk <session> <state>" for
// the talk state of every other user (0 silent, 1 talking to the room, 2 in a private call, 4
// moderated, 8 holding the floor). "clock <ms>" tells the voice relay's clock offset (its clock
// minus ours) whenever it becomes known or changes. With a voice option the last line before
// the shutdown is "audio captured <n> sent <n> mixed <n> played <n> silent <n>": blocks the
// capture side queued, frames sent, blocks mixed for playback, blocks played and playback calls
// that found nothing to play.
//
//   --voice          join the voice and listen
//   --talk           also talk to the room once somebody else is in voice
//   --mute           mute every other user as soon as they are in voice ("mute <session>")
//   --audio-in FILE, --audio-out FILE
//                    raw 48 kHz mono signed 16-bit audio for capture and playback, through
//                    SDL's disk driver
//
// Audio devices: with a file, SDL's disk driver (a missing one of the two reads silence or
// writes nowhere); with voice options and no file, the user's devices through the driver SDL
// picks or the one named in SDL_AUDIODRIVER; without voice options a silent device (SDL's
// dummy driver), whatever SDL_AUDIODRIVER says.
#include <cstdint>

namespace HeadlessVoice {

// Takes the voice options at argv[*i] (moving *i past an option's value). 1 taken, 0 not a
// voice option, -1 a voice option that is wrong or cannot be served.
int TakeOption(int argc, char** argv, int* i);
// A voice option was given.
bool Enabled();
// Chooses the audio driver and starts the voice client, which starts the world session and
// the audio engine. Hooks that must see the first voice message go in before this.
void Begin();
// Once per frame with the session state: ticks the voice client and prints what changed.
void Frame(int32_t sessionState);
// Shuts the voice client down (and with it the session and the audio engine).
void End();

}  // namespace HeadlessVoice

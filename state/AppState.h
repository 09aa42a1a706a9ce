#pragma once
// Process-wide values that several subsystems share: the audio levels and device names chosen in
// the settings, the user's own name as the universe reports it, the current room's name and the
// main window's native handle. Every accessor may be called from any thread.
#include <string>

namespace AppState {

// Mix levels, each kept within 0..1 (a value below 0 is stored as 0, one above 1 as 1). A NaN
// stores the level's start value: 1.0 for capture and playback, 0.3 for the mix.
float CaptureLevel();
void SetCaptureLevel(float level);
float PlaybackLevel();
void SetPlaybackLevel(float level);
// Level of other programs' sound mixed into the microphone.
float MixLevel();
void SetMixLevel(float level);

// Texts: a getter returns a copy ("" when unset); a setter stores a copy, or unsets the value
// when given null.
std::string CaptureDevice();
void SetCaptureDevice(const char* name);
std::string PlaybackDevice();
void SetPlaybackDevice(const char* name);
// The own citizen name as the universe reports it after login (it may begin with '*').
std::string OwnName();
void SetOwnName(const char* name);
// The current room's name.
std::string WorldName();
void SetWorldName(const char* name);

// The main window's native handle; null until the user interface stores it.
void* MainWindow();
void SetMainWindow(void* window);

}  // namespace AppState

#pragma once
// The UI library's platform side over SDL2: input events into the UI's input state, display
// size, time step, mouse and cursor before every UI frame, and the clipboard. Main thread only.
#include <SDL.h>

namespace SdlUiBackend {

// Takes the window; the UI context must be current. Always true.
bool Init(SDL_Window* window);
// The next event for the UI and the main loop, in queue order; false ends this frame's poll.
// An event the UI would see merged with input it has not been shown yet (a press after a
// release it has not seen, the pointer moving away from a click it has not seen) is kept back:
// the poll ends there, and the next frame's poll starts with it.
bool PollEvent(SDL_Event* event);
// Feeds one event to the UI; true when the UI took it (wheel, mouse button down, text input,
// key down or up, and a button release whose press the UI has not been shown yet). The main
// loop ends its event polling after a taken event. The pointer and its buttons follow the
// events in queue order, in the window's coordinates; a press where the UI has not seen the
// pointer reaches the UI one frame after the pointer does.
bool ProcessEvent(const SDL_Event* event);
// Per-frame preparation, before the UI's new frame.
void NewFrame(SDL_Window* window);
void PollMouse();
void PollGamepad();
const char* GetClipboardText(void* userData);
void SetClipboardText(void* userData, const char* text);
// Treats the window as having the input focus whatever SDL says: video drivers without a window
// system (the dummy one of the in-process panel tests) never give it, and the pointer is read
// only while the window has it.
void AssumeInputFocus(bool assume);
// Forgets the window, frees the clipboard text and the cursors. Safe to call twice.
void Shutdown();

// The display size the UI gets for a window of this size and these SDL flags: 0 x 0 while the
// window is minimised.
void DisplaySizeFor(Uint32 windowFlags, int width, int height, float* outWidth, float* outHeight);

}  // namespace SdlUiBackend

#pragma once
// The sharing and audio settings popups keep their choices for the life of the process.
namespace settings_panels {

// Back to the state at start: no source chosen, the window list due, thumbnail type, no device
// row remembered, other programs' sound off, nothing waiting to be saved.
void ResetForTesting();

}  // namespace settings_panels

// The sharing and audio settings popups.
#include "app/UiState.h"

void UiState::DrawSettingsSharing() {}
void UiState::DrawSettings() {}

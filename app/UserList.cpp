// The user list: the room's voice users as tiles, and the presentations window.
#include "app/UiState.h"

void UiState::DrawUserlist(bool) {}
void UiState::DrawPresentations(bool) {}

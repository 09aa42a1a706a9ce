// The chat and telegram tabs.
#include "app/UiState.h"

void UiState::DrawChatScrollingRegion() {}
void UiState::DrawGramsScrollingRegion() {}

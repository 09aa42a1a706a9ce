// The rooms tab.
#include "app/UiState.h"

void UiState::DrawGroupList() {}

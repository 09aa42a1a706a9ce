// The tab container: chat, messages, contacts and rooms, the privacy window and the dialogs.
#include "app/UiState.h"

void UiState::DrawTabContainer(bool) {}

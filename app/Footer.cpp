// The footer: talk controls, meters, the unread button and the status.
#include "app/UiState.h"

void UiState::DrawFooter(bool) {}

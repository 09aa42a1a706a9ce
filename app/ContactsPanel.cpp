// The contacts tab, the add-contact dialog and the contact-request confirmation.
#include "app/PanelCommon.h"
#include "app/UiState.h"

bool g_addContactOpen = false;

void UiState::DrawContactsList() {}
void UiState::DrawAddContact(bool) {}
void UiState::DrawContactConfirm() {}

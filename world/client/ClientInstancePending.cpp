// Operations that belong to the login and world-entry work and to the voice relay and transfer
// work. The processing pass and the key exchange already call them; until that work replaces
// these bodies they do nothing and report success.
#include "world/client/ClientInstance.h"

int32_t ClientInstance::Login() {
    return 0;
}

int32_t ClientInstance::EnterWorld(const char*, bool) {
    return 0;
}

int32_t ClientInstance::ExitWorld(bool) {
    return 0;
}

int32_t ClientInstance::RequestVoipcastTicket() {
    return 0;
}

void ClientInstance::SendWorldLogin() {}

void ClientInstance::SendXferLogin() {}

void ClientInstance::SendVoipcastLogin() {}

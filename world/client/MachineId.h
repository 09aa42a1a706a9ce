#pragma once
// The 32-bit identifier of this computer that logins and ticket requests carry.
#include <cstdint>

class MachineId {
public:
    // Computes the value once: the volume serial when nonzero, else the volume's longest name
    // component or'ed with its flags when that length is nonzero, else a random number.
    MachineId();

    uint32_t Value() const { return value_; }

private:
    uint32_t value_;
};

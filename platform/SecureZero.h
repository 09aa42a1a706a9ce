#pragma once
// Wipes memory that held key material; the compiler may not drop the stores.
#include <string.h>

#include <cstddef>

namespace platform {

inline void SecureZero(void* p, size_t n) {
    if (p && n) explicit_bzero(p, n);
}

}  // namespace platform

#pragma once
// Protection of small secrets (the saved password) for this user on this machine: only the same
// user, with the same key, can open what was protected. A protected blob begins with
// kProtectedMagic; its first byte is 0, which no text value can begin with.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr uint8_t kProtectedMagic[5] = {0x00, 'T', 'D', 'P', '1'};

// True when the blob carries the protection's magic (whether or not it can be opened).
bool IsProtectedBlob(const std::vector<uint8_t>& blob);

class DataProtection {
public:
    virtual ~DataProtection() = default;
    // Seals `plain`; false (and *blob untouched) when that cannot be done.
    virtual bool Protect(std::string_view plain, std::vector<uint8_t>* blob) = 0;
    // Opens a blob made by Protect; false when it is not one, has been altered, or its key is gone.
    virtual bool Unprotect(const std::vector<uint8_t>& blob, std::string* plain) = 0;
};

// The Linux protection: AES-256-GCM under a 32-byte key kept in `keyFile` (mode 0600). Protect
// makes the key from the kernel's random source when the file does not exist yet; Unprotect
// never makes one.
std::unique_ptr<DataProtection> MakeFileKeyProtection(std::string keyFile);

}  // namespace platform

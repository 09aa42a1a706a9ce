#pragma once
// Information about the volume that holds the current folder: the source of the machine
// identifier.
#include <cstdint>
#include <functional>

namespace platform {

struct VolumeInfo {
    uint32_t serial = 0;              // file-system id folded to 32 bits
    uint32_t maxComponentLength = 0;  // longest file-name component
    uint32_t flags = 0;               // file-system flags
};

// Queries the volume of the current folder. On failure returns false and zeroes *info.
bool QueryVolume(VolumeInfo* info);

// Tests replace the query; an empty function restores the real one.
using VolumeSource = std::function<bool(VolumeInfo*)>;
void SetVolumeSource(VolumeSource source);

}  // namespace platform

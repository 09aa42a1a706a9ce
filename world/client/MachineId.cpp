#include "world/client/MachineId.h"

#include "platform/Volume.h"
#include "world/transport/Random.h"

MachineId::MachineId() {
    platform::VolumeInfo volume;
    platform::QueryVolume(&volume);  // a failed query leaves zeros and falls through
    if (volume.serial != 0) {
        value_ = volume.serial;
    } else if (volume.maxComponentLength != 0) {
        value_ = volume.maxComponentLength | volume.flags;
    } else {
        value_ = RandomNext();
    }
}

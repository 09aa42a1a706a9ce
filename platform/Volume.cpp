#include "platform/Volume.h"

#include <sys/statvfs.h>

#include <memory>
#include <mutex>

namespace platform {
namespace {

std::mutex g_sourceLock;
std::shared_ptr<VolumeSource> g_source;

bool StatCurrentFolder(VolumeInfo* info) {
    struct statvfs st;
    if (statvfs(".", &st) != 0) return false;
    uint64_t fsid = static_cast<uint64_t>(st.f_fsid);
    info->serial = static_cast<uint32_t>(fsid ^ (fsid >> 32));
    info->maxComponentLength = static_cast<uint32_t>(st.f_namemax);
    info->flags = static_cast<uint32_t>(st.f_flag);
    return true;
}

}  // namespace

bool QueryVolume(VolumeInfo* info) {
    if (!info) return false;
    std::shared_ptr<VolumeSource> source;
    {
        std::lock_guard<std::mutex> lock(g_sourceLock);
        source = g_source;
    }
    *info = VolumeInfo{};
    bool ok = source ? (*source)(info) : StatCurrentFolder(info);
    if (!ok) *info = VolumeInfo{};
    return ok;
}

void SetVolumeSource(VolumeSource source) {
    std::lock_guard<std::mutex> lock(g_sourceLock);
    g_source = source ? std::make_shared<VolumeSource>(std::move(source)) : nullptr;
}

}  // namespace platform

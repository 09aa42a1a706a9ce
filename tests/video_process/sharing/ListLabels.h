#pragma once
// The labels of a freshly refreshed window list, in list order.
#include <string>
#include <vector>

#include "video_process/sharing/WindowList.h"

namespace fixture {

inline std::vector<std::string> RefreshedLabels() {
    sharing::WindowList list;
    list.Refresh();
    std::vector<std::string> labels;
    for (const auto& [handle, info] : list) labels.push_back(info.label);
    return labels;
}

}  // namespace fixture

#pragma once
// The user list's entries and their order: talking users first, then by icon, users without an
// icon last; within a class by name, a leading "*" (a tourist's mark) ignored.
#include <cstdint>
#include <string>

struct UserlistEntry {
    std::string name;
    int32_t session = 0;
    int32_t sortClass = 0;
};

// Sort class of a user without an icon.
constexpr int32_t kUserlistNoIconClass = 100;
// A shared picture this wide or high is a presentation rather than a thumbnail.
constexpr int32_t kPresentationSide = 401;

// a before b: smaller class first; at an equal class the name without one leading "*",
// compared bytewise (a common prefix puts the shorter first).
bool UserlistLess(const UserlistEntry& a, const UserlistEntry& b);

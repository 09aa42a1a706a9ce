#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "platform/LoopbackSource.h"

namespace {

TEST(InProcessTree, WalksParentsToTheRoot) {
    // 100 is the root; 101 its child, 102 a grandchild; 200 a stranger under init; 300 and
    // 301 point at each other (a broken table must not loop forever).
    const std::map<pid_t, pid_t> parents = {{100, 1},   {101, 100}, {102, 101}, {200, 1},
                                            {300, 301}, {301, 300}, {400, 400}};
    auto parentOf = [&](pid_t p) {
        auto it = parents.find(p);
        return it == parents.end() ? 0 : it->second;
    };
    struct Row {
        pid_t pid, root;
        bool inTree;
    } rows[] = {{100, 100, true},  {101, 100, true},  {102, 100, true}, {200, 100, false},
                {1, 100, false},   {0, 100, false},   {-5, 100, false}, {100, 101, false},
                {300, 100, false}, {400, 100, false}, {999, 100, false}};
    for (const Row& r : rows)
        EXPECT_EQ(platform::InProcessTree(r.pid, r.root, parentOf), r.inTree) << r.pid << " under " << r.root;
}

TEST(InProcessTree, ReadsLiveParentsFromProc) {
    EXPECT_EQ(platform::ParentProcess(getpid()), getppid());
    EXPECT_TRUE(platform::InProcessTree(getpid(), getppid(), &platform::ParentProcess));
    EXPECT_FALSE(platform::InProcessTree(getppid(), getpid(), &platform::ParentProcess));
}

}  // namespace

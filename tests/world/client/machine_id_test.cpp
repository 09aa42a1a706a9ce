#include <gtest/gtest.h>

#include <sstream>

#include "platform/Volume.h"
#include "tests/support/TestSupport.h"
#include "world/client/MachineId.h"
#include "world/transport/Random.h"

namespace {

class MachineIdTest : public testing::Test {
protected:
    void TearDown() override { platform::SetVolumeSource(nullptr); }
};

// The value each volume report leads to; 0 stands for "the next random number".
TEST_F(MachineIdTest, ValueFromInjectedVolume) {
    struct Case {
        const char* name;
        bool ok;
        platform::VolumeInfo volume;
        uint32_t expected;
    };
    const Case cases[] = {
        {"serial", true, {0x12345678, 255, 0x2F}, 0x12345678},
        {"serial only", true, {0xFFFFFFFF, 0, 0}, 0xFFFFFFFF},
        {"no serial", true, {0, 255, 0x2F}, 0xFF},
        {"no serial, flags beyond the length", true, {0, 14, 0x1000}, 0x100E},
        {"nothing", true, {0, 0, 0x2F}, 0},
        {"failed query", false, {7, 255, 0x2F}, 0},  // partial results are not used
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SetVolumeSource([&c](platform::VolumeInfo* info) {
            *info = c.volume;
            return c.ok;
        });
        RandomResetForTest();
        MachineId id;
        uint32_t expected = c.expected;
        if (expected == 0) {
            RandomResetForTest();
            expected = RandomNext();
        }
        EXPECT_EQ(id.Value(), expected);
        EXPECT_EQ(id.Value(), expected);  // fixed at construction
    }
    RandomResetForTest();
}

// The real query, compared with Python's statvfs of the same folder.
TEST_F(MachineIdTest, RealVolumeMatchesStatvfs) {
    platform::VolumeInfo info;
    ASSERT_TRUE(platform::QueryVolume(&info));
    int status = -1;
    std::string out = testsupport::RunCommand(
        std::string(testsupport::kPython) +
            " -c \"import os; s = os.statvfs('.'); f = s.f_fsid & 0xFFFFFFFFFFFFFFFF;"
            " print((f ^ (f >> 32)) & 0xFFFFFFFF, s.f_namemax, s.f_flag)\"",
        "", &status);
    ASSERT_EQ(status, 0);
    std::istringstream fields(out);
    uint64_t serial = 0, namemax = 0, flags = 0;
    ASSERT_TRUE(fields >> serial >> namemax >> flags) << out;
    EXPECT_EQ(info.serial, serial);
    EXPECT_EQ(info.maxComponentLength, namemax);
    EXPECT_EQ(info.flags, flags);

    MachineId id;
    if (serial != 0) {
        EXPECT_EQ(id.Value(), serial);
    } else if (namemax != 0) {
        EXPECT_EQ(id.Value(), namemax | flags);
    }
}

}  // namespace

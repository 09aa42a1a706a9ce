#include "world/transport/Md5.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestSupport.h"

namespace {

struct Md5Case {
    std::string input;
    const char* digest;
};

// RFC 1321's test suite.
const Md5Case kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, RfcTestSuiteWholeAndByteByByte) {
    for (const auto& c : kRfcSuite) {
        uint8_t d[16];
        Md5Digest(c.input.data(), c.input.size(), d);
        EXPECT_EQ(testsupport::ToHex(d, 16), c.digest) << c.input;

        Md5Context ctx;
        Md5Init(&ctx);
        for (char ch : c.input)
            Md5Update(&ctx, &ch, 1);
        Md5Final(d, &ctx);
        EXPECT_EQ(testsupport::ToHex(d, 16), c.digest) << c.input;
    }
}

TEST(Md5, FinalZeroesTheContextAndInitStartsAgain) {
    Md5Context ctx;
    Md5Init(&ctx);
    Md5Update(&ctx, "abc", 3);
    uint8_t d[16];
    Md5Final(d, &ctx);
    Md5Context zero{};
    EXPECT_EQ(0, memcmp(&ctx, &zero, sizeof ctx));
    Md5Init(&ctx);
    Md5Update(&ctx, "abc", 3);
    Md5Final(d, &ctx);
    EXPECT_EQ(testsupport::ToHex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace

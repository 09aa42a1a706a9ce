#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "world/transport/StreamCipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

std::string Hex(const Bytes& b) {
    return testsupport::ToHex(b.data(), b.size());
}

Bytes RunScript(const std::vector<std::string>& args, const Bytes& data) {
    int status = -1;
    std::string out = testsupport::RunPython("world/transport/aes_ofb.py", args,
                                             std::string(data.begin(), data.end()), &status);
    EXPECT_EQ(status, 0);
    return Bytes(out.begin(), out.end());
}

// Standard AES-256-OFB from python3-cryptography.
Bytes ReferenceOfb(const Bytes& key, const Bytes& iv, const Bytes& data) {
    return RunScript({"ofb", Hex(key), Hex(iv)}, data);
}

// The segmented stream modelled by stream offset over python3-cryptography's AES.
Bytes ReferenceSegmented(const Bytes& secret, int prePerturbs, const Bytes& data) {
    return RunScript({"segmented", Hex(secret), std::to_string(prePerturbs)}, data);
}

Bytes Apply(StreamCipher& c, Bytes data, const std::vector<int>& cuts, bool segmented) {
    size_t off = 0;
    for (int n : cuts) {
        EXPECT_EQ(c.Encrypt(data.data() + off, n, segmented), 0);
        off += static_cast<size_t>(n);
    }
    EXPECT_EQ(off, data.size());
    return data;
}

TEST(StreamCipher, KeyFoldingAndIvAgreeWithStandardOfb) {
    struct Case {
        const char* name;
        Bytes secret;
        std::function<Bytes(const Bytes&)> key;  // expected AES key from the secret
    };
    Bytes zerosThenOne(64, 0);
    zerosThenOne[63] = 1;
    const Case cases[] = {
        {"32 bytes: key is the secret reversed", Pattern(32, 1),
         [](const Bytes& s) { return Bytes(s.rbegin(), s.rend()); }},
        {"33 bytes: byte 0 gets two secret bytes", Pattern(33, 2),
         [](const Bytes& s) {
             Bytes k(32);
             k[0] = static_cast<uint8_t>(s[32] + s[0]);
             for (int i = 1; i < 32; ++i)
                 k[i] = s[32 - i];
             return k;
         }},
        {"256 bytes: each key byte sums eight", Pattern(256, 3),
         [](const Bytes& s) {
             Bytes k(32);
             for (int i = 0; i < 32; ++i)
                 for (int m = 0; m < 8; ++m)
                     k[i] = static_cast<uint8_t>(k[i] + s[255 - i - 32 * m]);
             return k;
         }},
        {"leading zeros with one nonzero byte", zerosThenOne,
         [](const Bytes&) {
             Bytes k(32, 0);
             k[0] = 1;
             return k;
         }},
    };
    const Bytes plain = Pattern(5000, 9);
    for (const auto& c : cases) {
        StreamCipher cipher;
        cipher.SetKey(c.secret.data(), static_cast<int32_t>(c.secret.size()));
        ASSERT_TRUE(cipher.isSet()) << c.name;
        const Bytes iv(c.secret.begin() + 16, c.secret.begin() + 32);
        const Bytes expected = ReferenceOfb(c.key(c.secret), iv, plain);
        // Whole-buffer mode over several calls is one OFB stream, never perturbed.
        EXPECT_EQ(Apply(cipher, plain, {7, 100, 16, 4877}, false), expected) << c.name;
        EXPECT_EQ(cipher.perturbCount(), 0u) << c.name;
    }
}

TEST(StreamCipher, UnusableSecretsLeaveTheCipherDisabled) {
    struct Case {
        const char* name;
        Bytes secret;
        int32_t length;
    };
    const Case cases[] = {
        {"31 bytes", Pattern(31, 4), 31},
        {"256 zero bytes", Bytes(256, 0), 256},
        {"negative length", Pattern(32, 5), -32},
    };
    const Bytes good = Pattern(32, 6);
    for (const auto& c : cases) {
        StreamCipher cipher;
        cipher.SetKey(good.data(), 32);
        ASSERT_TRUE(cipher.isSet());
        cipher.SetKey(c.secret.data(), c.length);
        EXPECT_FALSE(cipher.isSet()) << c.name;
        Bytes data = Pattern(40, 7);
        EXPECT_EQ(cipher.Encrypt(data.data(), 40, true), -1) << c.name;
        EXPECT_EQ(data, Pattern(40, 7)) << c.name;
    }
    StreamCipher cipher;
    cipher.SetKey(nullptr, 64);
    EXPECT_FALSE(cipher.isSet());
}

TEST(StreamCipher, DisabledOrEmptyCallsChangeNothing) {
    const Bytes plain = Pattern(64, 8);
    Bytes data = plain;
    StreamCipher cipher;
    EXPECT_FALSE(cipher.isSet());
    EXPECT_EQ(cipher.Encrypt(data.data(), 64, true), -1);
    EXPECT_EQ(cipher.Decrypt(data.data(), 64, false), -1);
    cipher.Perturb();
    EXPECT_EQ(cipher.perturbCount(), 0u);

    const Bytes secret = Pattern(32, 10);
    cipher.SetKey(secret.data(), 32);
    EXPECT_EQ(cipher.Encrypt(data.data(), 0, true), -1);
    EXPECT_EQ(cipher.Encrypt(data.data(), -4, false), -1);
    EXPECT_EQ(cipher.Encrypt(nullptr, 16, true), -1);
    EXPECT_EQ(data, plain);

    // Reset disables; keying again restarts the stream from its beginning.
    Bytes first = Apply(cipher, plain, {64}, true);
    cipher.Reset();
    EXPECT_FALSE(cipher.isSet());
    EXPECT_EQ(cipher.Encrypt(data.data(), 64, true), -1);
    EXPECT_EQ(data, plain);
    cipher.SetKey(secret.data(), 32);
    EXPECT_EQ(Apply(cipher, plain, {64}, true), first);
}

TEST(StreamCipher, SegmentedOutputDoesNotDependOnHowTheStreamIsCut) {
    const Bytes secret = Pattern(256, 11);
    const Bytes plain = Pattern(3000, 12);
    const Bytes expected = ReferenceSegmented(secret, 0, plain);
    ASSERT_EQ(expected.size(), plain.size());

    std::vector<int> ones(3000, 1);
    const std::vector<std::vector<int>> cuts = {
        {3000},      {1000, 24, 1976}, {1024, 1024, 952},
        {2048, 952}, {17, 2000, 983},  {1023, 1, 1, 1975},
        ones,
    };
    for (const auto& cut : cuts) {
        StreamCipher cipher;
        cipher.SetKey(secret.data(), 256);
        EXPECT_EQ(Apply(cipher, plain, cut, true), expected) << "calls: " << cut.size();
        EXPECT_EQ(cipher.perturbCount(), 2u) << "before offsets 1024 and 2048 only";
    }

    // A segment filled exactly is perturbed only once the next byte comes.
    StreamCipher exact;
    exact.SetKey(secret.data(), 256);
    Apply(exact, Bytes(plain.begin(), plain.begin() + 2048), {2048}, true);
    EXPECT_EQ(exact.perturbCount(), 1u);

    // Up to the first segment boundary it is plain OFB; after it the stream is perturbed.
    StreamCipher whole;
    whole.SetKey(secret.data(), 256);
    Bytes unperturbed = Apply(whole, plain, {3000}, false);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 1024, unperturbed.begin()));
    EXPECT_NE(expected[1024], unperturbed[1024]);
}

TEST(StreamCipher, DecipheringInAnotherDivisionRestoresThePlainBytes) {
    const Bytes secret = Pattern(256, 13);
    const Bytes plain = Pattern(5000, 14);
    StreamCipher sender, receiver;
    sender.SetKey(secret.data(), 256);
    receiver.SetKey(secret.data(), 256);
    Bytes wire = Apply(sender, plain, {300, 1500, 1, 1023, 2176}, true);
    EXPECT_NE(wire, plain);
    size_t off = 0;
    for (int n : {1024, 1024, 7, 2945}) {
        EXPECT_EQ(receiver.Decrypt(wire.data() + off, n, true), 0);
        off += static_cast<size_t>(n);
    }
    EXPECT_EQ(wire, plain);
}

TEST(StreamCipher, PerturbationCounterWrapsAfter3862) {
    const Bytes secret = Pattern(48, 15);
    const Bytes plain = Pattern(3000, 16);
    StreamCipher cipher;
    cipher.SetKey(secret.data(), 48);
    for (int i = 0; i < 3862; ++i)
        cipher.Perturb();
    EXPECT_EQ(cipher.perturbCount(), 3862u);
    // The perturbation before offset 1024 uses 0, the one before 2048 uses 1.
    EXPECT_EQ(Apply(cipher, plain, {3000}, true), ReferenceSegmented(secret, 3862, plain));
    EXPECT_EQ(cipher.perturbCount(), 1u);

    // Perturbing mid-block takes the next bytes from the changed register in use.
    StreamCipher early;
    early.SetKey(secret.data(), 48);
    for (int i = 0; i < 5; ++i)
        early.Perturb();
    EXPECT_EQ(Apply(early, plain, {3000}, true), ReferenceSegmented(secret, 5, plain));
}

}  // namespace

#include "platform/ByteOrder.h"
#include "world/transport/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/SystemRandom.h"

namespace {

// The generator's seeding written out step by step over the standard library's MT19937,
// whose text form is the 624 state words followed by the read index.
class ReferenceGenerator {
public:
    explicit ReferenceGenerator(uint32_t seed) {
        m_index = 1;
        Refill(seed);
        uint32_t a = m_engine();
        uint32_t b = m_engine();
        Save();
        Refill((a ^ seed) | b);
        m_engine.discard(m_engine() % 13);
        uint32_t w = m_engine();
        Save();
        Refill(w);
        m_engine.discard(m_engine() % 23);
    }

    uint32_t operator()() { return m_engine(); }

    std::vector<uint32_t> Take(size_t n) {
        std::vector<uint32_t> out(n);
        for (auto& v : out)
            v = m_engine();
        return out;
    }

private:
    void Refill(uint32_t first) {
        m_state[0] = first;
        for (size_t i = 1; i < 624; ++i)
            m_state[i] = 69069u * m_state[i - 1];
        std::stringstream ss;
        for (uint32_t w : m_state)
            ss << w << ' ';
        ss << m_index;
        ss >> m_engine;
    }
    void Save() {
        std::stringstream ss;
        ss << m_engine;
        for (uint32_t& w : m_state)
            ss >> w;
        ss >> m_index;
    }

    std::mt19937 m_engine;
    uint32_t m_state[624] = {};
    uint32_t m_index = 1;
};

std::vector<uint32_t> Draw(size_t n) {
    std::vector<uint32_t> out(n);
    for (auto& v : out)
        v = RandomNext();
    return out;
}

class RandomTest : public ::testing::Test {
protected:
    void SetUp() override { RandomResetForTest(); }
    void TearDown() override {
        platform::SetSystemRandomSource({});
        RandomResetForTest();
    }
};

TEST_F(RandomTest, SeededSequenceFollowsTheSeedingAcrossRegenerations) {
    // 2000 draws cross several regenerations of the state.
    for (uint32_t seed : {1u, 0x12345678u, 0x80000000u, 0xfffffffeu, 0xffffffffu}) {
        RandomResetForTest();
        RandomMixSeed(seed);
        RandomMixSeed(seed ^ 0x5a5a5a5au);  // already seeded: ignored
        EXPECT_EQ(Draw(2000), ReferenceGenerator(seed).Take(2000)) << seed;

        RandomResetForTest();
        RandomMixSeed(seed);
        EXPECT_EQ(Draw(50), ReferenceGenerator(seed).Take(50))
            << "same seed, same sequence " << seed;
    }
}

TEST_F(RandomTest, DrawBeforeSeedingUsesTheDefaultSeedAndLaterSeedsAreIgnored) {
    ReferenceGenerator ref(kRandomDefaultSeed);
    EXPECT_EQ(RandomNext(), ref());
    RandomMixSeed(777);
    EXPECT_EQ(Draw(700), ref.Take(700));
}

TEST_F(RandomTest, ZeroSeedDoesNotLeaveTheGeneratorStuckAtZero) {
    RandomMixSeed(0);
    std::vector<uint32_t> out = Draw(1300);
    EXPECT_NE(std::count(out.begin(), out.end(), 0u), static_cast<long>(out.size()));
    EXPECT_EQ(out, ReferenceGenerator(kRandomDefaultSeed).Take(1300));
}

TEST_F(RandomTest, FillRandomBytesLayout) {
    struct Case {
        int32_t count;
        std::vector<int> wordOffsets;  // where each output lands, in draw order
    };
    const Case cases[] = {
        {6, {0, 2}}, {16, {0, 4, 8, 12}}, {7, {0, 3}}, {4, {0}}, {3, {0}}, {1, {0}}, {0, {}},
        {-5, {}},
    };
    for (const auto& c : cases) {
        RandomResetForTest();
        RandomMixSeed(99);
        ReferenceGenerator ref(99);
        const size_t size = static_cast<size_t>(std::max(c.count, 0));
        std::vector<uint8_t> expected(size + 8, 0xee);
        for (int off : c.wordOffsets) {
            uint8_t word[4];
            platform::StoreLe32(word, ref());
            memcpy(expected.data() + off, word, std::min<size_t>(4, size - off));
        }
        std::vector<uint8_t> buf(size + 8, 0xee);
        FillRandomBytes(buf.data(), c.count);
        EXPECT_EQ(buf, expected) << "count " << c.count;
        EXPECT_EQ(RandomNext(), ref()) << "draws used by count " << c.count;
    }
}

TEST_F(RandomTest, SystemRandomBytesFailsClosedWhenTheSourceFails) {
    platform::SetSystemRandomSource([](void* buf, size_t n) {
        memset(buf, 0xaa, n / 2);  // a partial fill before failing must not survive
        return false;
    });
    RandomMixSeed(4242);
    uint8_t buf[10];
    memset(buf, 0x77, sizeof buf);
    EXPECT_EQ(SystemRandomBytes(buf, sizeof buf), 0u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + sizeof buf), std::vector<uint8_t>(sizeof buf, 0))
        << "no generator output and no partial fill stands in for the source";
    EXPECT_EQ(RandomNext(), ReferenceGenerator(4242)()) << "the generator was not drawn";
}

TEST_F(RandomTest, SystemRandomBytesUsesThePlatformSourceWhenItWorks) {
    RandomMixSeed(5);
    platform::SetSystemRandomSource([](void* buf, size_t n) {
        memset(buf, 0x5a, n);
        return true;
    });
    std::vector<uint8_t> buf(128);
    EXPECT_EQ(SystemRandomBytes(buf.data(), 128), 128u);
    EXPECT_EQ(buf, std::vector<uint8_t>(128, 0x5a));
    EXPECT_EQ(RandomNext(), ReferenceGenerator(5)()) << "the generator was not drawn";

    // The operating system's own source.
    platform::SetSystemRandomSource({});
    std::vector<uint8_t> a(256), b(256);
    EXPECT_EQ(SystemRandomBytes(a.data(), 256), 256u);
    EXPECT_EQ(SystemRandomBytes(b.data(), 256), 256u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(256, 0));
    EXPECT_EQ(SystemRandomBytes(a.data(), 0), 0u);
}

TEST_F(RandomTest, DrawsFromSeveralThreadsAcrossRegenerationsStayInTheSequence) {
    constexpr int kThreads = 4;
    constexpr size_t kPerThread = 25000;  // about 160 regenerations in all
    RandomMixSeed(31337);
    std::vector<std::vector<uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&drawn, t] { drawn[t] = Draw(kPerThread); });
    for (auto& th : threads)
        th.join();

    // Every draw took its own word of the sequence: together they are its first N outputs.
    std::vector<uint32_t> all;
    for (const auto& d : drawn)
        all.insert(all.end(), d.begin(), d.end());
    std::vector<uint32_t> expected = ReferenceGenerator(31337).Take(all.size());
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
}

}  // namespace

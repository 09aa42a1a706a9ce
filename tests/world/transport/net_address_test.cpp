#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "world/transport/NetAddress.h"

namespace {

struct TextCase {
    const char* text;
    bool ok;
    int32_t family;
    const char* printed;  // ToText after a successful parse
};

// NetAddress::FromText: characters are filtered first, then the shape decides.
const TextCase kTextCases[] = {
    {"10.1.2.3", true, NetAddress::kFamilyIPv4, "10.1.2.3"},
    {"host10.1.2.3", true, NetAddress::kFamilyIPv4, "10.1.2.3"},  // letters outside hex dropped
    {"255.255.255.255", true, NetAddress::kFamilyIPv4, "255.255.255.255"},
    {"0.0.0.0", false, 0, nullptr},
    {"1.2.3", false, 0, nullptr},  // too short without ':'
    {"1.2.3.4.5", false, 0, nullptr},
    {"2001:db8::1", true, NetAddress::kFamilyIPv6, "2001:db8::1"},
    {"1:2:3:4:5:6:7:8", true, NetAddress::kFamilyIPv6, "1:2:3:4:5:6:7:8"},
    {"fe80::1", false, 0, nullptr},  // two ':' are not enough
    {"::1", false, 0, nullptr},
    {"::", false, 0, nullptr},
    {"00:1A:7D:DA:71:13", true, NetAddress::kFamilyBluetooth, "00:1A:7D:DA:71:13"},
    {"00-1A-7D-DA-71-13", true, NetAddress::kFamilyBluetooth, "00:1A:7D:DA:71:13"},
    {"0:1:2:3:4:5", true, NetAddress::kFamilyBluetooth, "00:01:02:03:04:05"},
    {"00:00:00:00:00:00", false, 0, nullptr},   // empty
    {"10:20:30:40::50", false, 0, nullptr},     // Bluetooth shape, empty group
    {"001:1A:7D:DA:71:13", false, 0, nullptr},  // 18 characters: not Bluetooth, not IPv6
    {"00:1A-7D:DA:71:13:", false, 0, nullptr},
    {"", false, 0, nullptr},
    {"localhost", false, 0, nullptr},
};

TEST(NetAddress, FromTextTable) {
    for (const auto& c : kTextCases) {
        NetAddress a;
        EXPECT_EQ(a.FromText(c.text), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(a.Family(), c.family) << c.text;
        EXPECT_EQ(a.ToText(), c.printed) << c.text;
    }
    NetAddress a;
    EXPECT_FALSE(a.FromText(nullptr));
}

TEST(NetAddress, IPv4IsHeldMappedAndBluetoothLowByteFirst) {
    NetAddress a;
    ASSERT_TRUE(a.FromText("10.1.2.3"));
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
    EXPECT_EQ(0, std::memcmp(a.Bytes(), mapped, 16));
    EXPECT_EQ(a.IPv4(), inet_addr("10.1.2.3"));

    a.SetIPv4(0);
    EXPECT_EQ(a.Bytes()[10], 0);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.ToText(), "0.0.0.0");
    a.SetIPv4(0xFFFFFFFF);
    EXPECT_TRUE(a.IsNone());

    ASSERT_TRUE(a.FromText("00:1A:7D:DA:71:13"));
    const uint8_t bt[6] = {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00};
    EXPECT_EQ(0, std::memcmp(a.Bytes() + 8, bt, 6));
    EXPECT_EQ(a.Bluetooth(), 0x001A7DDA7113ull);

    NetAddress unset;
    EXPECT_EQ(unset.ToText(), "");
    EXPECT_TRUE(unset.IsEmpty());
}

TEST(NetAddress, SettersRenewTheCachedTextAndClearKeepsTheFamily) {
    NetAddress a;
    a.SetIPv4(inet_addr("1.2.3.4"));
    EXPECT_EQ(a.ToText(), "1.2.3.4");
    a.SetIPv4(inet_addr("5.6.7.8"));
    EXPECT_EQ(a.ToText(), "5.6.7.8");
    NetAddress b = a;
    EXPECT_TRUE(b.SameAddress(a));
    EXPECT_EQ(b.ToText(), "5.6.7.8");
    a.Clear();
    EXPECT_EQ(a.Family(), NetAddress::kFamilyIPv4);
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.ToText(), "0.0.0.0");
    EXPECT_EQ(a.ToTextBounded(), "0.0.0.0");
}

struct ResolveCase {
    const char* name;
    bool ok;
    int32_t family;
    const char* printed;
};

const ResolveCase kResolveCases[] = {
    {"10.1.2.3", true, NetAddress::kFamilyIPv4, "10.1.2.3"},
    {"255.255.255.255", false, 0, nullptr},
    {"0.0.0.0", false, 0, nullptr},
    {"", false, 0, nullptr},
    {"10.1", true, NetAddress::kFamilyIPv4, "10.0.0.1"},    // inet_addr's short form
    {"fe80::1", true, NetAddress::kFamilyIPv6, "fe80::1"},  // numeric lookup
    {"::1", true, NetAddress::kFamilyIPv6, "::1"},
    {"2001:db8::1", true, NetAddress::kFamilyIPv6, "2001:db8::1"},
    {"localhost", true, NetAddress::kFamilyIPv4, "127.0.0.1"},  // name service
    {"00:1A:7D:DA:71:13", true, NetAddress::kFamilyBluetooth, "00:1A:7D:DA:71:13"},
};

TEST(Resolve, HostAndAddressTable) {
    for (const auto& c : kResolveCases) {
        for (auto resolve : {&ResolveHost, &ResolveAddress}) {
            NetAddress a;
            EXPECT_EQ(resolve(c.name, &a), c.ok) << c.name;
            if (!c.ok) {
                EXPECT_TRUE(a.IsEmpty()) << c.name;
                continue;
            }
            EXPECT_EQ(a.Family(), c.family) << c.name;
            EXPECT_EQ(a.ToText(), c.printed) << c.name;
        }
    }
    NetAddress a;
    EXPECT_FALSE(ResolveHost(nullptr, &a));
}

TEST(Resolve, IPv4OnlyForNamesWithAnIPv4Address) {
    struct Row {
        const char* name;
        bool ok;
        uint32_t value;
    };
    const Row rows[] = {
        {"", false, 0},
        {"0.0.0.0", false, 0},
        {"localhost", true, inet_addr("127.0.0.1")},
        {"10.1.2.3", true, inet_addr("10.1.2.3")},
        // No IPv4 address: the tail of an IPv6 or Bluetooth address is not one.
        {"::1", false, 0},
        {"2001:db8::a0b:c0d", false, 0},
        {"00:1A:7D:DA:71:13", false, 0},
    };
    for (const auto& r : rows) {
        uint32_t v = 12345;
        EXPECT_EQ(ResolveHostIPv4(r.name, &v), r.ok) << r.name;
        EXPECT_EQ(v, r.value) << r.name;
    }
}

}  // namespace

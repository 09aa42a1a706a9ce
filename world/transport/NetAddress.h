#pragma once
// A socket address in one of three forms (IPv4, IPv6, Bluetooth), its text forms,
// and the name resolution used for the universe server, the proxy and the voice relay.
#include <cstdint>
#include <string>

// IPv4 values are 32-bit words holding the address bytes in network order, as
// in_addr's s_addr does: 127.0.0.1 is the bytes 7F 00 00 01 in memory.
class NetAddress {
public:
    static constexpr int32_t kFamilyUnset = 0;
    static constexpr int32_t kFamilyIPv4 = 2;
    static constexpr int32_t kFamilyIPv6 = 23;
    static constexpr int32_t kFamilyBluetooth = 32;

    NetAddress() = default;
    NetAddress(const NetAddress& other) { Copy(other); }
    NetAddress& operator=(const NetAddress& other) {
        Assign(other);
        return *this;
    }

    void SetIPv4(uint32_t address);
    void SetIPv6(const uint8_t bytes[16]);
    // 48-bit device address.
    void SetBluetooth(uint64_t address);

    // Bytes 12..15 as an IPv4 value, whatever the family.
    uint32_t IPv4() const;
    uint64_t Bluetooth() const;
    const uint8_t* Bytes() const { return m_bytes; }
    int32_t Family() const { return m_family; }

    // All 16 bytes zero, or an IPv4 address of 0.
    bool IsEmpty() const;
    // The IPv4 value is 255.255.255.255.
    bool IsNone() const;
    // Zeroes the bytes and the cached text; the family stays.
    void Clear();

    // The standard text form (no port), "%02X:...:%02X" for Bluetooth, the empty text
    // for an unset family. Cached until the next setter.
    const std::string& ToText() const;
    // ToText with the Bluetooth text bounded to 65 characters.
    std::string ToTextBounded() const;

    // Reads an address out of a text; see NetAddress.cpp for the rules.
    bool FromText(const char* text);
    // The system's literal parser, for kFamilyIPv4 and kFamilyIPv6 only.
    bool FromSystemText(int32_t family, const char* text);
    // Six hexadecimal groups separated by ':' or '-', most significant first.
    bool ParseBluetooth(const std::string& text);

    // Bytes and family, not the cached text.
    void Copy(const NetAddress& other);
    void Assign(const NetAddress& other) { Copy(other); }

    bool SameAddress(const NetAddress& other) const;

private:
    uint8_t m_bytes[16] = {};
    int32_t m_family = kFamilyUnset;
    mutable std::string m_text;
};

// Host text (literal or name) -> address. ResolveHost and ResolveAddress both hold
// g_resolverLock; ResolveAddress also brackets the call with a NetworkContext.
bool ResolveHost(const char* name, NetAddress* address);
bool ResolveAddress(const char* name, NetAddress* address);
// ResolveHost for an IPv4 address only: false and 0 when the name has none.
bool ResolveHostIPv4(const char* name, uint32_t* address);

// Holds the socket library started for its lifetime.
class NetworkContext {
public:
    NetworkContext();
    ~NetworkContext();
    NetworkContext(const NetworkContext&) = delete;
    NetworkContext& operator=(const NetworkContext&) = delete;
    bool started() const { return m_started; }

private:
    bool m_started;
};

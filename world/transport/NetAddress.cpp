#include "world/transport/NetAddress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/Net.h"
#include "world/transport/HexDigit.h"
#include "world/transport/Sock.h"

namespace {

constexpr uint32_t kAddressNone = 0xFFFFFFFFu;

}  // namespace

void NetAddress::SetIPv4(uint32_t address) {
    std::memset(m_bytes, 0, sizeof m_bytes);
    if (address != 0) m_bytes[10] = m_bytes[11] = 0xFF;
    std::memcpy(m_bytes + 12, &address, 4);
    m_family = kFamilyIPv4;
    m_text.clear();
}

void NetAddress::SetIPv6(const uint8_t bytes[16]) {
    std::memcpy(m_bytes, bytes, 16);
    m_family = kFamilyIPv6;
    m_text.clear();
}

void NetAddress::SetBluetooth(uint64_t address) {
    std::memset(m_bytes, 0, sizeof m_bytes);
    for (int i = 0; i < 6; ++i)
        m_bytes[8 + i] = static_cast<uint8_t>(address >> (8 * i));
    m_family = kFamilyBluetooth;
    m_text.clear();
}

uint32_t NetAddress::IPv4() const {
    uint32_t v;
    std::memcpy(&v, m_bytes + 12, 4);
    return v;
}

uint64_t NetAddress::Bluetooth() const {
    uint64_t v = 0;
    for (int i = 5; i >= 0; --i)
        v = (v << 8) | m_bytes[8 + i];
    return v;
}

bool NetAddress::IsEmpty() const {
    bool allZero = std::all_of(m_bytes, m_bytes + 16, [](uint8_t b) { return b == 0; });
    return allZero || (m_family == kFamilyIPv4 && IPv4() == 0);
}

bool NetAddress::IsNone() const {
    return IPv4() == kAddressNone;
}

void NetAddress::Clear() {
    std::memset(m_bytes, 0, sizeof m_bytes);
    m_text.clear();
}

void NetAddress::Copy(const NetAddress& other) {
    if (this == &other) return;
    std::memcpy(m_bytes, other.m_bytes, sizeof m_bytes);
    m_family = other.m_family;
    m_text.clear();
}

bool NetAddress::SameAddress(const NetAddress& other) const {
    return m_family == other.m_family && std::memcmp(m_bytes, other.m_bytes, 16) == 0;
}

const std::string& NetAddress::ToText() const {
    if (!m_text.empty()) return m_text;
    char text[64] = "";
    switch (m_family) {
        case kFamilyIPv4:
            platform::AddressToSystemText(platform::kFamilyInet, m_bytes + 12, text, sizeof text);
            break;
        case kFamilyIPv6:
            platform::AddressToSystemText(platform::kFamilyInet6, m_bytes, text, sizeof text);
            break;
        case kFamilyBluetooth:
            std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m_bytes[13],
                          m_bytes[12], m_bytes[11], m_bytes[10], m_bytes[9], m_bytes[8]);
            break;
        default:
            break;
    }
    m_text = text;
    return m_text;
}

std::string NetAddress::ToTextBounded() const {
    const std::string& text = ToText();
    if (m_family == kFamilyBluetooth && text.size() > 65) return text.substr(0, 65);
    return text;
}

bool NetAddress::ParseBluetooth(const std::string& text) {
    const char separator = std::count(text.begin(), text.end(), ':') == 5 ? ':' : '-';
    uint64_t value = 0;
    int groups = 0;
    int digits = 0;
    int byte = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            if (digits == 0) return false;
            value = (value << 8) | static_cast<uint64_t>(byte);
            ++groups;
            digits = byte = 0;
            continue;
        }
        int d = HexDigit(text[i]);
        if (d < 0 || ++digits > 2) return false;
        byte = byte * 16 + d;
    }
    if (groups != 6) return false;
    NetAddress parsed;
    parsed.SetBluetooth(value);
    if (parsed.IsEmpty()) return false;
    Copy(parsed);
    return true;
}

bool NetAddress::FromSystemText(int32_t family, const char* text) {
    uint8_t bytes[16] = {};
    if (family == kFamilyIPv4) {
        if (!platform::AddressFromSystemText(platform::kFamilyInet, text, bytes)) return false;
        uint32_t v;
        std::memcpy(&v, bytes, 4);
        SetIPv4(v);
        return true;
    }
    if (family == kFamilyIPv6) {
        if (!platform::AddressFromSystemText(platform::kFamilyInet6, text, bytes)) return false;
        SetIPv6(bytes);
        return true;
    }
    return false;
}

// Characters outside hexadecimal digits, '.', ':' and '-' are removed first, so a
// text whose remaining characters form an address is taken as that address.
bool NetAddress::FromText(const char* text) {
    Clear();
    if (text == nullptr) return false;
    std::string copy;
    for (const char* p = text; *p; ++p)
        if (HexDigit(*p) >= 0 || *p == '.' || *p == ':' || *p == '-') copy.push_back(*p);
    const auto colons = std::count(copy.begin(), copy.end(), ':');
    const auto dashes = std::count(copy.begin(), copy.end(), '-');
    const auto dots = std::count(copy.begin(), copy.end(), '.');
    const bool usable = colons > 0 ? copy.size() > 2 : copy.size() > 6;
    if (!usable) return false;

    if (copy.size() >= 11 && copy.size() <= 17 && (colons == 5 || dashes == 5))
        return ParseBluetooth(copy);
    if (colons > 0) {
        if (colons < 3) return false;
        return FromSystemText(kFamilyIPv6, copy.c_str()) && !IsEmpty();
    }
    if (dots == 3) return FromSystemText(kFamilyIPv4, copy.c_str()) && IPv4() != 0;
    return false;
}

namespace {

bool Resolve(const char* name, NetAddress* address) {
    if (name == nullptr || *name == '\0' || address == nullptr) return false;
    if (address->FromText(name) && !address->IsNone() && !address->IsEmpty()) return true;

    address->Clear();
    uint32_t v = platform::InetAddr(name);
    if (v != 0 && v != kAddressNone) {
        address->SetIPv4(v);
        return true;
    }
    if (platform::LookupHostIPv4(name, &v) && v != 0 && v != kAddressNone) {
        address->SetIPv4(v);
        return true;
    }
    uint8_t bytes[16];
    int family = platform::LookupNumericHost(name, bytes);
    if (family == platform::kFamilyInet) {
        std::memcpy(&v, bytes, 4);
        if (v != 0 && v != kAddressNone) address->SetIPv4(v);
    } else if (family == platform::kFamilyInet6) {
        address->SetIPv6(bytes);
    }
    if (address->IsNone()) address->Clear();
    return !address->IsEmpty();
}

}  // namespace

bool ResolveHost(const char* name, NetAddress* address) {
    std::lock_guard<std::recursive_mutex> lock(g_resolverLock);
    return Resolve(name, address);
}

bool ResolveAddress(const char* name, NetAddress* address) {
    NetworkContext context;
    // The name service is not assumed to be thread-safe: serialise with ResolveHost.
    std::lock_guard<std::recursive_mutex> lock(g_resolverLock);
    return Resolve(name, address);
}

bool ResolveHostIPv4(const char* name, uint32_t* address) {
    std::lock_guard<std::recursive_mutex> lock(g_resolverLock);
    NetAddress resolved;
    // Only a real IPv4 address will do: the tail of an IPv6 address is nobody's address.
    bool ok = ResolveHost(name, &resolved) && resolved.Family() == NetAddress::kFamilyIPv4;
    if (address) *address = ok ? resolved.IPv4() : 0;
    return ok;
}

NetworkContext::NetworkContext() : m_started(platform::NetStartup()) {}

NetworkContext::~NetworkContext() {
    if (m_started) platform::NetCleanup();
}

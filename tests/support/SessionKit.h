#pragma once
// Fixtures for the session handlers and requests of a client instance: an instance on a fake
// clock with a recorder in every event and callback slot, messages built from wire fields and
// dispatched as if they had arrived, and (for requests) the universe and world connections
// joined to WirePeers that read back what the client sent.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/platform/ClockFake.h"
#include "tests/support/ClientRecorder.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WireMessage.h"
#include "tests/support/WirePeer.h"
#include "world/client/AttributeTable.h"
#include "world/client/ClientInstance.h"
#include "world/transport/ProtocolMessage.h"

namespace testsupport {

// Keys both ciphers of a connection without a socket, so the dispatcher accepts its messages.
inline void SecureWithoutSocket(OwnedConnection& c) {
    KeyWithSeed(c.sendCipher(), 7);
    KeyWithSeed(c.recvCipher(), 7);
}

// An attribute's value as text by its type: integers in decimal, floats with six decimals,
// data as hex ("null" when absent).
inline std::string ReadBack(const AttributeTable& table, int32_t id) {
    switch (table.Type(id)) {
        case ATTR_FLOAT:
            return std::to_string(table.Float(id));
        case ATTR_STRING:
        case ATTR_LONG_STRING:
            return table.String(id);
        case ATTR_DATA:
        case ATTR_LONG_DATA: {
            uint32_t length = 0;
            const uint8_t* data = table.Data(id, &length);
            return data ? ToHex(data, length) : "null";
        }
        default:
            return std::to_string(table.Int(id));
    }
}

// A message as "type id:value ...": integers in decimal, bytes as b and the signed value,
// texts as they are, data as x and hex.
inline std::string Describe(const ProtocolMessage& message) {
    std::string out = std::to_string(message.Type());
    for (const MessageField& f : message.Fields()) {
        out += " " + std::to_string(f.Id()) + ":";
        switch (f.Type()) {
            case FIELD_TYPE_INT:
                out += std::to_string(static_cast<int32_t>(static_cast<uint32_t>(f.InlineValue())));
                break;
            case FIELD_TYPE_BYTE:
                out += "b" + std::to_string(static_cast<int8_t>(f.InlineValue()));
                break;
            case FIELD_TYPE_STRING:
                out +=
                    f.Value()
                        ? std::string(reinterpret_cast<const char*>(f.Value()),
                                      strnlen(reinterpret_cast<const char*>(f.Value()), f.Length()))
                        : "";
                break;
            default:
                out += "x" + (f.Value() ? ToHex(f.Value(), f.Length()) : std::string());
                break;
        }
    }
    return out;
}

inline std::vector<std::string> Describe(const WirePeer::Messages& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.push_back(Describe(*m));
    return out;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_handlerRecord = &record;
        RegisterAll();
        for (int32_t n = 1; n <= 4; ++n)
            SecureWithoutSocket(*instance.Connection(n));
    }
    void TearDown() override { g_handlerRecord = nullptr; }

    void RegisterAll() {
        for (int32_t id = 0; id < WC_EVENT_COUNT; ++id)
            instance.SetEvent(id, kEventRecorders[id]);
        for (int32_t id = 0; id < WC_CALLBACK_COUNT; ++id)
            instance.SetCallback(id, kCallbackRecorders[id]);
    }
    void UnregisterAll() {
        for (int32_t id = 0; id < WC_EVENT_COUNT; ++id)
            instance.SetEvent(id, nullptr);
        for (int32_t id = 0; id < WC_CALLBACK_COUNT; ++id)
            instance.SetCallback(id, nullptr);
    }

    // Hands the message made of these fields to the dispatcher as if it had arrived.
    void Dispatch(int32_t connection, uint16_t type, const std::vector<WireField>& fields = {}) {
        ProtocolMessage message;
        ASSERT_TRUE(FromWire(message, type, fields));
        instance.DispatchMessage(message, connection);
    }

    AttributeTable& attributes() { return instance.m_attributes; }

    platform::ScopedFakeClock clock;  // before the instance: it reads the clock when made
    ClientInstance instance{1938};
    HandlerRecord record;
};

// The universe and world connections joined to peers that read what the client sends.
class WiredSessionTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        ASSERT_TRUE(universePeer.Join(instance, CONNECTION_UNIVERSE));
        ASSERT_TRUE(worldPeer.Join(instance, CONNECTION_WORLD));
    }

    void LogIn(bool universe, bool world) {
        instance.m_universe.m_sessionAccepted = universe;
        instance.m_world.m_sessionAccepted = world;
    }
    std::vector<std::string> SentOnUniverse() { return Describe(universePeer.Receive()); }
    std::vector<std::string> SentOnWorld() { return Describe(worldPeer.Receive()); }

    WirePeer universePeer;
    WirePeer worldPeer;
};

}  // namespace testsupport

// World content and the administrative records through the dispatcher: what the rows do beyond
// storing their fields (cells and object positions, kinds, terrain nodes, gates, the shop's
// settling of reasons, custom-avatar data, the transfer's show result), the cell download loop on a
// real world connection, and every row under hostile field values.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RawPeer.h"
#include "tests/support/SessionKit.h"
#include "world/client/CellLoop.h"
#include "world/client/ContentSteps.h"
#include "world/client/HandlerTable.h"
#include "world/client/MessageDispatcher.h"

namespace {

using testsupport::WireField;

constexpr int32_t U = CONNECTION_UNIVERSE;
constexpr int32_t W = CONNECTION_WORLD;
constexpr int32_t X = CONNECTION_XFER;

class Content : public testsupport::SessionTest {
protected:
    void BeAdministrator(int32_t citizen = 1, int32_t privilege = 0) {
        instance.m_universe.m_citizenNumber = citizen;
        instance.m_universe.m_privilegeNumber = privilege;
    }
    std::string Hex(int32_t attribute) { return testsupport::ReadBack(attributes(), attribute); }
    uint32_t DataLength(int32_t attribute) {
        uint32_t length = 0;
        return attributes().Data(attribute, &length) ? length : 0;
    }
};

// ---- objects and cells ----

TEST_F(Content, CellBeginSetsTheCurrentCellFromTheLowSixteenBits) {
    Dispatch(W, 17,
             {WireField::Int(48, 70000), WireField::Int(49, -3), WireField::Int(124, 9),
              WireField::Int(47, 12)});
    EXPECT_EQ(attributes().Int(VX_CELL_X), 4464);
    EXPECT_EQ(attributes().Int(VX_CELL_Z), -3);
    EXPECT_EQ(attributes().Int(VX_CELL_SEQUENCE), 9);
    EXPECT_EQ(attributes().Int(VX_CELL_SIZE), 12);
    EXPECT_EQ(instance.m_cellX, 4464);
    EXPECT_EQ(record.EventCount(WC_EV_CELL_STARTED), 1);
    EXPECT_FALSE(instance.m_cellLoop.Running());

    // Objects of the cell that name no cell lie in it.
    Dispatch(W, 17, {WireField::Int(48, -3), WireField::Int(49, 7)});
    Dispatch(W, 20, {WireField::Int(115, 250), WireField::Int(118, 10)});
    EXPECT_EQ(attributes().Int(VX_OBJECT_X), 250 - 3000);
    EXPECT_EQ(attributes().Int(VX_OBJECT_Z), 10 + 7000);
    EXPECT_EQ(record.EventCount(WC_EV_CELL_OBJECT), 1);
}

TEST_F(Content, ObjectEventsSeeTheKindAndLeaveItAtZero) {
    struct Case {
        int32_t connection;
        uint16_t type;
        int32_t event;  // -1: a callback
        bool resetsKind;
    };
    const Case cases[] = {
        {W, 20, WC_EV_CELL_OBJECT, true},
        {W, 49, WC_EV_OBJECT_ADDED, true},
        {W, 51, WC_EV_OBJECT_NOTICE_51, true},
        {W, 120, WC_EV_OBJECT_NOTICE_120, true},
        {W, 144, WC_EV_ENTITY_ADDED, true},
        {W, 151, WC_EV_ENTITY_OBJECT, true},
        {W, 170, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        record.Clear();
        int32_t seen = -1;
        record.onEvent = [&](int32_t) { seen = attributes().Int(VX_OBJECT_TYPE); };
        record.onCallback = [&](int32_t, int32_t) { seen = attributes().Int(VX_OBJECT_TYPE); };
        Dispatch(c.connection, c.type, {WireField::Int(223, 2), WireField::Data(224, "abc")});
        EXPECT_EQ(seen, 2);
        EXPECT_EQ(attributes().Int(VX_OBJECT_TYPE), c.resetsKind ? 0 : 2);
        if (c.event >= 0) {
            EXPECT_EQ(record.EventCount(c.event), 1);
        } else {
            EXPECT_EQ(record.Reasons(WC_CB_WORLD_170), std::vector<int32_t>{0});
        }
    }
    record.onEvent = nullptr;
    record.onCallback = nullptr;
}

TEST_F(Content, ObjectNoticesStoreTheCellOfThePosition) {
    struct Case {
        int32_t x;
        int32_t cell;
    };
    for (uint16_t type : {51, 120}) {
        for (const Case& c :
             {Case{-1, -1}, Case{999, 0}, Case{-1000, -1}, Case{-1001, -2}, Case{32768000, -32768},
              Case{std::numeric_limits<int32_t>::min(), 15204}}) {
            Dispatch(W, type,
                     {WireField::Int(48, 0), WireField::Int(49, 0), WireField::Int(115, c.x),
                      WireField::Int(118, c.x)});
            EXPECT_EQ(attributes().Int(VX_CELL_X), c.cell) << c.x;
            EXPECT_EQ(attributes().Int(VX_CELL_Z), c.cell) << c.x;
        }
    }
}

TEST_F(Content, ObjectResultKeepsTheNumberWhenNoneIsNamed) {
    attributes().SetInt(VX_OBJECT_NUMBER, 42);
    Dispatch(W, 55, {WireField::Int(225, 3), WireField::Int(FIELD_REASON, 8)});
    EXPECT_EQ(attributes().Int(VX_OBJECT_NUMBER), 42);
    EXPECT_EQ(attributes().Int(VX_OBJECT_ID), 3);
    EXPECT_EQ(instance.m_world.m_lastReason, 8);
    EXPECT_EQ(record.Reasons(WC_CB_OBJECT_RESULT), std::vector<int32_t>{8});
    Dispatch(W, 55, {WireField::Int(109, 43)});
    EXPECT_EQ(attributes().Int(VX_OBJECT_NUMBER), 43);
}

TEST_F(Content, QueryEndsReportZeroWhateverTheReason) {
    instance.m_world.m_lastReason = 55;
    Dispatch(W, 60, {WireField::Int(FIELD_REASON, 5)});
    EXPECT_EQ(attributes().Int(VX_QUERY_COMPLETE), 1);
    Dispatch(W, 59, {WireField::Int(FIELD_REASON, 5)});
    EXPECT_EQ(attributes().Int(VX_QUERY_COMPLETE), 0);
    EXPECT_EQ(record.Reasons(WC_CB_QUERY_RESULT), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(instance.m_world.m_lastReason, 55);
}

// ---- terrain ----

TEST_F(Content, TerrainNodesFireOnlyWhenComplete) {
    attributes().SetInt(VX_TERRAIN_PAGE_X, 11);
    Dispatch(W, 82,
             {WireField::Int(161, 4), WireField::Byte(158, 0xFE), WireField::Byte(163, 2),
              WireField::Int(154, 500), WireField::Int(165, 3)});
    EXPECT_EQ(record.EventCount(WC_EV_TERRAIN_NODE), 1);
    EXPECT_EQ(attributes().Int(VX_TERRAIN_PAGE_X), 11);  // not named: kept
    EXPECT_EQ(attributes().Int(VX_TERRAIN_PAGE_Z), 4);
    EXPECT_EQ(attributes().Int(VX_TERRAIN_NODE_X), -2);
    EXPECT_EQ(attributes().Int(VX_TERRAIN_VERSION_NEEDED), 1);
    EXPECT_EQ(DataLength(VX_TERRAIN_NODE_HEIGHTS), 128u);

    Dispatch(W, 82, {WireField::Byte(163, 2), WireField::Int(165, 3)});
    EXPECT_EQ(record.EventCount(WC_EV_TERRAIN_NODE), 1);

    // The end stores completion from an integer, the next-result from a byte.
    Dispatch(W, 84, {WireField::Int(152, 1), WireField::Int(162, 77)});
    EXPECT_EQ(attributes().Int(VX_TERRAIN_COMPLETE), 1);
    EXPECT_EQ(attributes().Int(VX_TERRAIN_SEQUENCE), 77);
    Dispatch(W, 84, {WireField::Byte(152, 1)});
    EXPECT_EQ(attributes().Int(VX_TERRAIN_COMPLETE), 0);
    Dispatch(W, 86, {WireField::Byte(152, 1), WireField::Int(FIELD_REASON, 3)});
    EXPECT_EQ(attributes().Int(VX_TERRAIN_COMPLETE), 1);
    EXPECT_EQ(record.Reasons(WC_CB_TERRAIN_RESULT), std::vector<int32_t>{3});
}

// ---- world interaction ----

TEST_F(Content, InteractionValues) {
    // The warp attribute is a flag: any nonzero byte stores 1.
    Dispatch(W, 79, {WireField::Byte(146, 0x80), WireField::Text(147, "Elsewhere")});
    EXPECT_EQ(attributes().Int(VX_TELEPORT_WARP), 1);
    EXPECT_STREQ(attributes().String(VX_TELEPORT_WORLD), "Elsewhere");
    EXPECT_EQ(record.EventCount(WC_EV_TELEPORTED), 1);

    attributes().SetFloat(VX_HUD_ELEMENT_OPACITY, 0.5f);
    Dispatch(W, 164, {WireField::Int(283, 4)});
    EXPECT_EQ(attributes().Float(VX_HUD_ELEMENT_OPACITY), 0.0f);
    Dispatch(W, 164, {WireField::Float(292, 0.75f)});
    EXPECT_EQ(attributes().Float(VX_HUD_ELEMENT_OPACITY), 0.75f);

    // A clicked link's name is a long text: kept up to 3002 bytes.
    Dispatch(W, 91, {WireField::Text(172, std::string(4000, 'n'))});
    EXPECT_EQ(strlen(attributes().String(VX_URL_NAME)), 3002u);
    Dispatch(W, 90, {WireField::Text(172, std::string(4000, 'n'))});
    EXPECT_EQ(strlen(attributes().String(VX_URL_NAME)), 767u);

    instance.m_universe.m_lastReason = 9;
    Dispatch(U, 214, {WireField::Int(FIELD_REASON, 6), WireField::Int(381, 100)});
    EXPECT_EQ(record.Reasons(WC_CB_PURCHASE_RESULT), std::vector<int32_t>{6});
    EXPECT_EQ(instance.m_universe.m_lastReason, 0);
    EXPECT_EQ(attributes().Int(VX_PURCHASE_COSTS), 100);
}

// ---- licences and ejections ----

TEST_F(Content, LicenceRecordsReachOnlyTheAdministrator) {
    struct Case {
        int32_t citizen;
        int32_t privilege;
        bool stored;
    };
    for (const Case& c : {Case{5, 0, false}, Case{0, 0, false}, Case{5, 1, true}, Case{1, 0, true},
                          Case{1, 7, true}}) {
        SCOPED_TRACE(std::to_string(c.citizen) + " " + std::to_string(c.privilege));
        record.Clear();
        BeAdministrator(c.citizen, c.privilege);
        attributes().SetString(VX_LICENSE_NAME, "old");
        instance.m_universe.m_lastReason = 55;
        Dispatch(
            U, 40,
            {WireField::Text(88, "Gallery"), WireField::Int(93, 50), WireField::Text(328, "3, 1")});
        Dispatch(U, 46, {WireField::Text(88, "Gallery")});
        EXPECT_STREQ(attributes().String(VX_LICENSE_NAME), c.stored ? "Gallery" : "old");
        EXPECT_EQ(instance.m_universe.m_lastReason, c.stored ? 0 : 55);
        EXPECT_EQ(record.callbacks.size(), c.stored ? 2u : 0u);
        if (c.stored) {
            EXPECT_EQ(attributes().Int(VX_LICENSE_USERS), 50);
            EXPECT_STREQ(attributes().String(VX_LICENSE_XFER_SHOW_RIGHTS), "3 1");
        }
    }
    // A refused licence stores only its name; the show rights stay as they were.
    record.Clear();
    Dispatch(U, 40,
             {WireField::Text(88, "Other"), WireField::Int(93, 7), WireField::Text(328, "9"),
              WireField::Int(FIELD_REASON, 12)});
    EXPECT_STREQ(attributes().String(VX_LICENSE_NAME), "Other");
    EXPECT_EQ(attributes().Int(VX_LICENSE_USERS), 50);
    EXPECT_STREQ(attributes().String(VX_LICENSE_XFER_SHOW_RIGHTS), "3 1");
    EXPECT_EQ(record.Reasons(WC_CB_LICENSE_RECORD), std::vector<int32_t>{12});
}

TEST_F(Content, EjectionRepliesTakeTheirReasonOnlyWhenHandled) {
    for (bool registered : {true, false}) {
        instance.SetCallback(WC_CB_UNIVERSE_EJECTION_RECORD,
                             registered ? testsupport::kCallbackRecorders[15] : nullptr);
        Dispatch(U, 112, {WireField::Int(FIELD_REASON, 0), WireField::Text(219, "spam")});
        EXPECT_EQ(instance.m_universe.m_lastReason, 0);
        Dispatch(U, 112, {WireField::Int(FIELD_REASON, 4), WireField::Text(219, "x")});
        EXPECT_EQ(instance.m_universe.m_lastReason, registered ? 0 : 4);
        EXPECT_STREQ(attributes().String(VX_EJECTION_COMMENT), "spam");
    }
    // The world's replies settle the world connection's reason.
    instance.m_universe.m_lastReason = 33;
    Dispatch(W, 118, {WireField::Int(FIELD_REASON, 4), WireField::Int(215, 2)});
    EXPECT_EQ(instance.m_world.m_lastReason, 0);
    EXPECT_EQ(instance.m_universe.m_lastReason, 33);
    EXPECT_EQ(record.Reasons(WC_CB_WORLD_EJECTION_RESULT), std::vector<int32_t>{4});
}

// ---- shop ----

TEST_F(Content, TheShopTotalAndTransactionReachOnlyTheirCitizen) {
    struct Case {
        int32_t citizen;
        int32_t privilege;
        int32_t named;
        bool handled;  // the gate lets it in
        bool fired;
    };
    const Case cases[] = {
        {7, 0, 8, true, false}, {7, 0, 7, true, true},   {1, 0, 8, true, true},
        {7, 1, 8, true, true},  {0, 1, 8, false, false}, {0, 0, 0, false, false},
    };
    for (uint16_t type : {203, 210}) {
        const int32_t callback = type == 203 ? WC_CB_SHOP_TOTAL : WC_CB_SHOP_TRANSACTION;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(type) + ": " + std::to_string(c.citizen) + " " +
                         std::to_string(c.privilege) + " " + std::to_string(c.named));
            record.Clear();
            BeAdministrator(c.citizen, c.privilege);
            attributes().SetInt(VX_SHOPTRANS_CITIZEN, -5);
            attributes().SetInt(VX_SHOPTRANS_TOTAL, -5);
            attributes().SetInt(VX_SHOPTRANS_AMOUNT, -5);
            instance.m_universe.m_lastReason = 55;
            Dispatch(U, type,
                     {WireField::Int(FIELD_REASON, 3), WireField::Int(362, c.named),
                      WireField::Int(368, 900), WireField::Int(364, 12)});
            EXPECT_EQ(record.Reasons(callback),
                      c.fired ? std::vector<int32_t>{3} : std::vector<int32_t>{});
            EXPECT_EQ(instance.m_universe.m_lastReason, c.handled ? 0 : 55);
            if (type == 203) {
                EXPECT_EQ(attributes().Int(VX_SHOPTRANS_CITIZEN), c.handled ? c.named : -5);
                EXPECT_EQ(attributes().Int(VX_SHOPTRANS_TOTAL), c.fired ? 900 : -5);
            } else {
                EXPECT_EQ(attributes().Int(VX_SHOPTRANS_CITIZEN), c.fired ? c.named : -5);
                EXPECT_EQ(attributes().Int(VX_SHOPTRANS_AMOUNT), c.fired ? 12 : -5);
            }
        }
    }
}

TEST_F(Content, AdministratorRecordsAndListGates) {
    struct Case {
        uint16_t type;
        int32_t citizen;
        int32_t privilege;
        int32_t named;
        bool handled;
    };
    const Case cases[] = {
        {201, 5, 0, 0, false}, {201, 1, 0, 0, true}, {201, 5, 1, 0, true},  {207, 5, 0, 5, false},
        {207, 1, 0, 5, true},  {207, 0, 1, 5, true}, {208, 0, 1, 9, true},  {208, 7, 0, 7, true},
        {208, 7, 0, 8, false}, {208, 1, 0, 8, true}, {208, 0, 0, 0, false}, {208, 0, 2, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + ": " + std::to_string(c.citizen) + " " +
                     std::to_string(c.privilege) + " " + std::to_string(c.named));
        record.Clear();
        BeAdministrator(c.citizen, c.privilege);
        attributes().SetInt(VX_SHOPITEM_ID, -5);
        attributes().SetInt(VX_SHOPTRANS_ID, -5);
        instance.m_universe.m_lastReason = 55;
        Dispatch(U, c.type,
                 {WireField::Int(FIELD_REASON, 3), WireField::Int(351, 1), WireField::Int(361, 1),
                  WireField::Int(362, c.named)});
        const int32_t stored =
            c.type == 201 ? attributes().Int(VX_SHOPITEM_ID) : attributes().Int(VX_SHOPTRANS_ID);
        EXPECT_EQ(stored, c.handled ? 1 : -5);
        EXPECT_EQ(record.callbacks.size(), c.handled ? 1u : 0u);
        if (!c.handled) {
            EXPECT_EQ(instance.m_universe.m_lastReason, 55);
        }
    }
    // The list's entries carry no reason: they pass the stored one on, then clear it.
    BeAdministrator(7, 0);
    record.Clear();
    instance.m_universe.m_lastReason = 55;
    Dispatch(U, 208,
             {WireField::Int(FIELD_REASON, 3), WireField::Int(362, 7), WireField::Int(369, 4),
              WireField::Int(370, 1)});
    EXPECT_EQ(record.Reasons(WC_CB_SHOP_TRANSACTION_ENTRY), std::vector<int32_t>{55});
    EXPECT_EQ(instance.m_universe.m_lastReason, 0);
    EXPECT_EQ(attributes().Int(VX_SHOPTRANS_ITERATOR), 4);
}

TEST_F(Content, ShopItemDefinitions) {
    const std::string big(5000, 'q');
    Dispatch(U, 194, {WireField::Data(360, big)});
    EXPECT_EQ(DataLength(VX_SHOPITEM_DEFINITION), 4094u);
    Dispatch(U, 194, {WireField::Data(360, "")});
    EXPECT_EQ(DataLength(VX_SHOPITEM_DEFINITION), 0u);
    Dispatch(U, 194, {WireField::Data(360, "d")});
    // A refused item keeps what an earlier one stored.
    Dispatch(U, 194, {WireField::Int(FIELD_REASON, 2), WireField::Data(360, big)});
    EXPECT_EQ(Hex(VX_SHOPITEM_DEFINITION), "64");
    // Result 202 clears it in every case.
    Dispatch(U, 202, {WireField::Data(360, "d"), WireField::Text(356, "hats")});
    EXPECT_EQ(DataLength(VX_SHOPITEM_DEFINITION), 0u);
    EXPECT_STREQ(attributes().String(VX_SHOPITEM_CATEGORY), "hats");

    // The item entry (216) needs the administrator and its registered callback.
    Dispatch(U, 194, {WireField::Data(360, "d")});
    BeAdministrator(1, 0);
    instance.SetCallback(WC_CB_SHOP_ITEM_ENTRY, nullptr);
    Dispatch(U, 216, {WireField::Int(351, 8)});
    EXPECT_EQ(DataLength(VX_SHOPITEM_DEFINITION), 1u);
    EXPECT_NE(attributes().Int(VX_SHOPITEM_ID), 8);
    instance.SetCallback(WC_CB_SHOP_ITEM_ENTRY, testsupport::kCallbackRecorders[55]);
    instance.m_universe.m_lastReason = 44;
    Dispatch(U, 216, {WireField::Int(351, 8), WireField::Int(FIELD_REASON, 3)});
    EXPECT_EQ(DataLength(VX_SHOPITEM_DEFINITION), 0u);
    EXPECT_EQ(attributes().Int(VX_SHOPITEM_ID), 8);
    EXPECT_EQ(record.Reasons(WC_CB_SHOP_ITEM_ENTRY), std::vector<int32_t>{44});
    EXPECT_EQ(instance.m_universe.m_lastReason, 0);
}

// ---- custom avatars ----

TEST_F(Content, CustomAvatarDefinitionsOnlyFromSuccessfulReplies) {
    struct Case {
        int32_t connection;
        int32_t callback;
    };
    for (const Case& c : {Case{U, WC_CB_UNIVERSE_CAV}, Case{W, WC_CB_WORLD_CAV}}) {
        Dispatch(c.connection, 128, {WireField::Data(234, std::string(5000, 'c'))});
        EXPECT_EQ(DataLength(VX_CAV_DEFINITION), 4094u);
        Dispatch(c.connection, 128, {WireField::Data(234, "x"), WireField::Int(FIELD_REASON, 2)});
        EXPECT_EQ(DataLength(VX_CAV_DEFINITION), 0u);
        Dispatch(c.connection, 128, {WireField::Data(234, "x")});
        Dispatch(c.connection, 128, {WireField::Data(234, "")});
        EXPECT_EQ(DataLength(VX_CAV_DEFINITION), 0u);
        EXPECT_EQ(record.Reasons(c.callback), (std::vector<int32_t>{0, 2, 0, 0}));
    }
    // Unhandled, the universe keeps the reason and the world clears it.
    UnregisterAll();
    Dispatch(U, 128, {WireField::Int(FIELD_REASON, 2)});
    Dispatch(W, 128, {WireField::Int(FIELD_REASON, 2)});
    EXPECT_EQ(instance.m_universe.m_lastReason, 2);
    EXPECT_EQ(instance.m_world.m_lastReason, 0);
}

TEST_F(Content, CustomAvatarDataIsGatheredIntoTheReplyBuffer) {
    auto gathered = [this] {
        return std::string(reinterpret_cast<const char*>(instance.m_replyBuffer.data()),
                           static_cast<size_t>(instance.m_replyLength));
    };
    auto untouchedBeyondLength = [this] {
        for (size_t i = static_cast<size_t>(instance.m_replyLength); i < REPLY_BUFFER_SIZE; ++i)
            if (instance.m_replyBuffer[i] != 0) return false;
        return true;
    };
    const std::string a(30000, 'a');
    const std::string b(30000, 'b');
    const std::string c(30000, 'c');

    Dispatch(U, 192,
             {WireField::Int(233, 12), WireField::Int(235, 34), WireField::Data(1, "AB"),
              WireField::Data(2, "CD"), WireField::Data(4, "EF")});
    EXPECT_EQ(gathered(), "ABCD");
    EXPECT_EQ(attributes().Int(VX_CAV_CITIZEN), 12);
    EXPECT_EQ(attributes().Int(VX_CAV_SESSION), 34);

    // Fields 1 and 3: only field 1.
    Dispatch(U, 192, {WireField::Data(1, a), WireField::Data(3, b)});
    EXPECT_EQ(gathered(), a);
    EXPECT_TRUE(untouchedBeyondLength());

    // Three fields of 30000 bytes overflow: nothing kept, reason 17 stored and reported.
    record.Clear();
    Dispatch(U, 192, {WireField::Data(1, a), WireField::Data(2, b), WireField::Data(3, c)});
    EXPECT_EQ(instance.m_replyLength, 0);
    EXPECT_TRUE(untouchedBeyondLength());
    EXPECT_EQ(instance.m_universe.m_lastReason, RC_REPLY_TOO_LARGE);
    EXPECT_EQ(record.Reasons(WC_CB_UNIVERSE_CAV_DATA), std::vector<int32_t>{RC_REPLY_TOO_LARGE});

    // Exactly full is not an overflow; a field longer than the buffer is cut to it.
    record.Clear();
    Dispatch(U, 192,
             {WireField::Data(1, std::string(65000, 'x')), WireField::Data(2, "12345"),
              WireField::Data(3, "")});
    EXPECT_EQ(instance.m_replyLength, 65005);
    Dispatch(U, 192, {WireField::Data(1, std::string(70000, 'y'))});
    EXPECT_EQ(instance.m_replyLength, static_cast<int32_t>(REPLY_BUFFER_SIZE));
    EXPECT_EQ(record.Reasons(WC_CB_UNIVERSE_CAV_DATA), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(instance.m_universe.m_lastReason, 0);

    // A refused reply gathers nothing, reports its reason and leaves the stored reason 0.
    record.Clear();
    Dispatch(U, 192, {WireField::Int(FIELD_REASON, 9), WireField::Data(1, "AB")});
    EXPECT_EQ(instance.m_replyLength, 0);
    EXPECT_TRUE(untouchedBeyondLength());
    EXPECT_EQ(record.Reasons(WC_CB_UNIVERSE_CAV_DATA), std::vector<int32_t>{9});
    EXPECT_EQ(instance.m_universe.m_lastReason, 0);
}

// ---- transfer ----

TEST_F(Content, TransferDataShowResultAndShowData) {
    for (int32_t id : {VX_XFER_DATA2, VX_XFER_DATA3, VX_XFER_DATA4, VX_XFER_DATA5})
        attributes().SetData(id, "\x01", 1);
    Dispatch(X, 179, {WireField::Data(322, std::string(65000, 'z'))});
    EXPECT_EQ(DataLength(VX_XFER_DATA), 65000u);
    for (int32_t id : {VX_XFER_DATA2, VX_XFER_DATA3, VX_XFER_DATA4, VX_XFER_DATA5})
        EXPECT_EQ(DataLength(id), 0u);
    EXPECT_EQ(record.EventCount(WC_EV_XFER_DATA), 1);

    int32_t rcDuringCallback = -1;
    record.onCallback = [&](int32_t, int32_t) { rcDuringCallback = attributes().Int(VX_XFER_RC); };
    Dispatch(X, 182, {WireField::Int(324, 5), WireField::Text(325, "show")});
    EXPECT_EQ(record.Reasons(WC_CB_XFER_SHOW_RESULT), std::vector<int32_t>{5});
    EXPECT_EQ(rcDuringCallback, 5);
    EXPECT_EQ(attributes().Int(VX_XFER_RC), 0);
    EXPECT_STREQ(attributes().String(VX_XFER_SHOW_NAME), "show");
    Dispatch(X, 182, {WireField::Int(FIELD_REASON, 7)});
    EXPECT_EQ(record.Reasons(WC_CB_XFER_SHOW_RESULT), (std::vector<int32_t>{5, 0}));
    record.onCallback = nullptr;

    Dispatch(X, 188, {WireField::Data(322, std::string(5000, 'w'))});
    EXPECT_EQ(DataLength(VX_XFER_DATA), 4094u);
    // The transfer's texts of 182 and 188 are ordinary texts, those of 176 long ones (cut to what
    // the attribute holds).
    Dispatch(X, 176, {WireField::Text(315, std::string(4000, 't'))});
    EXPECT_EQ(strlen(attributes().String(VX_XFER_TO_WORLD_NAME)), kStringLimit);
    Dispatch(X, 188, {WireField::Text(326, std::string(4000, 't'))});
    EXPECT_EQ(strlen(attributes().String(VX_XFER_OPTIONS)), 767u);
}

// ---- every row under hostile values ----

TEST_F(Content, EveryRowSurvivesHostileFields) {
    BeAdministrator(1, 1);
    // Field ids the rows and their steps read, beyond those the rows list.
    const std::set<uint16_t> extra = {1,   2,   3,   17,  18,  46,  47,  48,  49,  104,
                                      105, 106, 107, 108, 109, 113, 114, 115, 116, 117,
                                      118, 121, 154, 156, 157, 158, 163, 165, 222, 223,
                                      224, 225, 234, 324, 328, 360, 362, 368};
    const std::vector<size_t> lengths = {0, 1, 63, 64, 65, 300, 70000};
    const int32_t ints[] = {0, -1, 1, INT32_MIN, INT32_MAX, 0x7F, 0x80, 0xFF, 0x10000};
    size_t dispatched = 0;
    for (const HandlerRow& row : ContentHandlerRows()) {
        std::set<uint16_t> ids = extra;
        for (const FieldRule& rule : row.fields)
            ids.insert(rule.field);
        for (uint16_t id : ids) {
            for (size_t n : lengths) {
                const std::string bytes(n, static_cast<char>(0xA5));
                for (uint16_t type : {FIELD_TYPE_INT, FIELD_TYPE_BYTE, FIELD_TYPE_STRING,
                                      FIELD_TYPE_DATA, FIELD_TYPE_LONG_DATA}) {
                    if (n > 8 && (type == FIELD_TYPE_INT || type == FIELD_TYPE_BYTE)) continue;
                    Dispatch(row.connection, row.type, {WireField{id, type, bytes}});
                    ++dispatched;
                }
            }
            for (int32_t v : ints) {
                Dispatch(row.connection, row.type,
                         {WireField::Int(id, v), WireField::Byte(id, static_cast<uint8_t>(v))});
                ++dispatched;
            }
        }
        // Everything at once, at its extreme.
        std::vector<WireField> all;
        for (uint16_t id : ids)
            all.push_back(WireField::Int(id, INT32_MIN));
        Dispatch(row.connection, row.type, all);
    }
    EXPECT_GT(dispatched, 10000u);
}

// ---- the routing ----

TEST(ContentRows, EveryRowIsRoutedToTheTableUnderItsName) {
    size_t rows[5] = {};
    for (const HandlerRow& row : ContentHandlerRows()) {
        SCOPED_TRACE(row.name);
        ++rows[row.connection];
        const MessageRoute* route = FindRoute(row.connection, row.type);
        ASSERT_NE(route, nullptr);
        EXPECT_STREQ(route->name, row.name);
        EXPECT_EQ(route->handler, RowHandlerOf(row.connection));
        EXPECT_EQ(FindHandlerRow(row.connection, row.type), &row);
    }
    // Objects, cells and entities 22; terrain 8; interaction 14; records 22; transfer 7.
    EXPECT_EQ(rows[U], 18u);
    EXPECT_EQ(rows[W], 48u);
    EXPECT_EQ(rows[X], 7u);
}

// ---- the cell download loop on a real world connection ----

// The world server's end of the connection: joined and keyed like WirePeer, and able to send raw
// (already serialized, possibly compressed) bytes.
class WorldServer {
public:
    bool Join(ClientInstance& instance) {
        OwnedConnection& c = instance.m_world;
        if (c.Connect(htonl(INADDR_LOOPBACK), m_peer.port()) != 0 || !m_peer.Accept()) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ClientInstance::Raw(c) != SOCK_CONNECTED) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            c.Process(platform::WallSeconds());
            platform::SleepMs(1);
        }
        if (m_peer.Read(LONG_HEADER_SIZE).size() != LONG_HEADER_SIZE) return false;
        testsupport::KeyWithSeed(c.sendCipher(), 1);
        testsupport::KeyWithSeed(c.recvCipher(), 101);
        testsupport::KeyWithSeed(m_toClient, 101);
        return true;
    }
    bool Send(std::vector<uint8_t> bytes) {
        m_toClient.Encrypt(bytes.data(), static_cast<int32_t>(bytes.size()), true);
        return m_peer.Write(bytes);
    }
    void Close() { m_peer.CloseConnection(); }

private:
    testsupport::RawPeer m_peer;
    StreamCipher m_toClient;
};

std::vector<uint8_t> Serialized(uint16_t type, const std::vector<WireField>& fields) {
    return testsupport::WireBytes(type, fields);
}

std::vector<uint8_t> Block(const std::vector<std::vector<uint8_t>>& messages) {
    std::vector<uint8_t> plain;
    for (const auto& m : messages)
        plain.insert(plain.end(), m.begin(), m.end());
    ProtocolMessage form;
    form.SetHeader(MSG_CELL_BEGIN, 0, LONG_FORM_VERSION);
    std::vector<uint8_t> block(plain.size() + 1024);
    size_t length = block.size();
    EXPECT_TRUE(form.Compress(block.data(), &length, plain.data(), plain.size()));
    block.resize(length);
    return block;
}

std::vector<uint8_t> Join(std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class CellDownload : public Content {
protected:
    void SetUp() override {
        Content::SetUp();
        ASSERT_TRUE(server.Join(instance));
        record.onEvent = [this](int32_t id) {
            if (id == WC_EV_CELL_STARTED)
                loopRunningAtStart.push_back(instance.m_cellLoop.Running());
            if (id == WC_EV_CELL_OBJECT) {
                objectX.push_back(attributes().Int(VX_OBJECT_X));
                // Where on the stack the handler runs: a loop inside a loop runs it deeper.
                volatile char probe = 0;
                objectStack.push_back(reinterpret_cast<uintptr_t>(&probe));
            }
        };
    }
    void TearDown() override {
        record.onEvent = nullptr;
        Content::TearDown();
    }
    // Pumps the world connection (each pass as the instance's processing pass would) until a cell
    // has started, at most 5 s of real time; returns the passes that took.
    int PumpUntilCellStarted() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int passes = 0;
        while (record.EventCount(WC_EV_CELL_STARTED) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            instance.m_world.Process(platform::WallSeconds());
            ++passes;
            platform::SleepMs(1);
        }
        return passes;
    }
    // Pumps until a cell has started while another thread first runs `meanwhile`, then leaves the
    // tick standing for standStillMs of real time, then moves it on by stepMs a millisecond.
    // Returns how far the tick moved while pumping.
    uint64_t PumpWhileTheTickMoves(int standStillMs, uint64_t stepMs,
                                   const std::function<void()>& meanwhile = nullptr) {
        std::atomic<bool> done{false};
        std::thread ticker([&] {
            if (meanwhile) meanwhile();
            for (int i = 0; i < standStillMs && !done; ++i)
                platform::SleepMs(1);
            while (!done) {
                clock.AdvanceMs(stepMs);
                platform::SleepMs(1);
            }
        });
        const uint64_t start = platform::MonotonicMs();
        PumpUntilCellStarted();
        const uint64_t elapsed = platform::MonotonicMs() - start;
        done = true;
        ticker.join();
        return elapsed;
    }
    static std::vector<uint8_t> CellObject(int32_t offsetX) {
        return Serialized(20, {WireField::Int(115, offsetX)});
    }

    WorldServer server;
    std::vector<bool> loopRunningAtStart;
    std::vector<uintptr_t> objectStack;
    std::vector<int32_t> objectX;
};

TEST_F(CellDownload, ABlockOfACellIsDeliveredInsideTheCellBeginInOrder) {
    ASSERT_TRUE(
        server.Send(Block({Serialized(17, {WireField::Int(48, 2), WireField::Int(49, 0)}),
                           CellObject(1), CellObject(2), CellObject(3), Serialized(18, {})})));
    PumpUntilCellStarted();
    // All of it arrived within the pass that delivered the cell begin.
    EXPECT_EQ(record.events,
              (std::vector<int32_t>{WC_EV_CELL_STARTED, WC_EV_CELL_OBJECT, WC_EV_CELL_OBJECT,
                                    WC_EV_CELL_OBJECT, WC_EV_CELL_ENDED}));
    EXPECT_EQ(objectX, (std::vector<int32_t>{2001, 2002, 2003}));
    EXPECT_FALSE(instance.m_cellLoop.Running());
    EXPECT_FALSE(instance.m_world.inflateActive());

    // Plain messages after it, in several writes, are handled the same way.
    record.Clear();
    objectX.clear();
    ASSERT_TRUE(server.Send(
        Join({Serialized(17, {WireField::Int(48, -1), WireField::Int(49, 0)}), CellObject(5)})));
    std::thread later([&] {
        platform::SleepMs(30);
        server.Send(Join({CellObject(6), Serialized(18, {})}));
    });
    PumpUntilCellStarted();
    later.join();
    EXPECT_EQ(objectX, (std::vector<int32_t>{-995, -994}));
    EXPECT_EQ(record.EventCount(WC_EV_CELL_ENDED), 1);
}

TEST_F(CellDownload, ABurstOfCellBeginsInsideALoopStartsNoLoop) {
    std::vector<std::vector<uint8_t>> messages = {Serialized(17, {})};
    for (int i = 0; i < 50; ++i) {
        messages.push_back(Serialized(17, {WireField::Int(48, i)}));
        messages.push_back(CellObject(i));
    }
    messages.push_back(Serialized(18, {}));
    ASSERT_TRUE(server.Send(Block(messages)));
    PumpUntilCellStarted();
    EXPECT_EQ(record.EventCount(WC_EV_CELL_STARTED), 51);
    EXPECT_EQ(record.EventCount(WC_EV_CELL_OBJECT), 50);
    EXPECT_EQ(record.EventCount(WC_EV_CELL_ENDED), 1);
    // Only the first started a loop: every later one arrived while it ran.
    ASSERT_EQ(loopRunningAtStart.size(), 51u);
    EXPECT_FALSE(loopRunningAtStart[0]);
    for (size_t i = 1; i < 51; ++i)
        EXPECT_TRUE(loopRunningAtStart[i]) << i;
    // Every object was handled by the one loop, at the same depth: no loop nested.
    ASSERT_EQ(objectStack.size(), 50u);
    EXPECT_EQ(std::set<uintptr_t>(objectStack.begin(), objectStack.end()).size(), 1u);
    // Each object lies in the cell of the begin before it.
    ASSERT_EQ(objectX.size(), 50u);
    for (int32_t i = 0; i < 50; ++i)
        EXPECT_EQ(objectX[i], i * 1000 + i);
}

TEST_F(CellDownload, TheLoopEndsAfterTenSecondsOfTheTickWithoutACellEnd) {
    // Only the cell begin comes; the tick is moved on from another thread.
    ASSERT_TRUE(server.Send(Serialized(17, {})));
    const uint64_t elapsed = PumpWhileTheTickMoves(0, 200);
    EXPECT_EQ(record.EventCount(WC_EV_CELL_STARTED), 1);
    EXPECT_EQ(record.EventCount(WC_EV_CELL_ENDED), 0);
    EXPECT_GE(elapsed, CELL_LOOP_LIMIT_MS);
    EXPECT_FALSE(instance.m_cellLoop.Running());

    // A cell end that comes later is an ordinary message.
    ASSERT_TRUE(server.Send(Serialized(18, {})));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (record.EventCount(WC_EV_CELL_ENDED) == 0 && std::chrono::steady_clock::now() < deadline)
        instance.m_world.Process(platform::WallSeconds());
    EXPECT_EQ(record.EventCount(WC_EV_CELL_ENDED), 1);
}

TEST_F(CellDownload, TheLoopEndsAtOnceWhenTheConnectionFails) {
    // The server goes away during the cell. The tick stands still for 3 s, so only a loop that ends
    // on the failure returns before the tick is moved past the loop's limit.
    ASSERT_TRUE(server.Send(Serialized(17, {})));
    const uint64_t elapsed = PumpWhileTheTickMoves(3000, 1000, [this] {
        platform::SleepMs(50);
        server.Close();
    });
    EXPECT_EQ(record.EventCount(WC_EV_CELL_STARTED), 1);
    EXPECT_LT(elapsed, CELL_LOOP_LIMIT_MS);
    EXPECT_FALSE(instance.m_cellLoop.Running());
}

TEST_F(CellDownload, TheLoopEndsAtOnceOnABrokenStream) {
    // A cell begin followed by bytes that are no message: nothing more can be read.
    ASSERT_TRUE(server.Send(Join({Serialized(17, {}), std::vector<uint8_t>(64, 0xEE)})));
    const uint64_t elapsed = PumpWhileTheTickMoves(3000, 1000);
    EXPECT_EQ(record.EventCount(WC_EV_CELL_STARTED), 1);
    EXPECT_LT(elapsed, CELL_LOOP_LIMIT_MS);
    EXPECT_TRUE(instance.m_world.broken());
}

}  // namespace

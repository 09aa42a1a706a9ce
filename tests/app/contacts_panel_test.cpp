// The contacts tab, the add-contact window and the contact-request confirmation, drawn alone
// against the real session and the local service's session world.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/PanelCommon.h"
#include "tests/app/DrawnText.h"
#include "tests/app/PanelSession.h"

namespace {

using apptest::Rgba;
using localservice::kUniverse;
using localservice::SessionContact;
using testsupport::FieldInt;
using testsupport::FieldText;
using testsupport::kContactAddMessage;
using testsupport::kContactChangeMessage;
using testsupport::kContactConfirmMessage;
using testsupport::kContactDeleteMessage;

constexpr ImU32 kGreen = Rgba(0, 168, 0, 255);
constexpr ImU32 kYellow = Rgba(209, 209, 0, 255);

class ContactsPanelTest : public apptest::PanelSessionFixture {
protected:
    // The contacts in one page, and own options that ask before a request is accepted (so the
    // session changes nothing of its own).
    void Contacts(std::vector<SessionContact> contacts) {
        world.Edit([&](localservice::SessionScenario& s) {
            s.contactPage = 20;
            s.ownOptions = 8197;
            if (!contacts.empty()) s.contacts = contacts;
        });
    }
    // The tab's contents as the tab container draws them, with its two dialogs.
    void Show() {
        panels->SetPanel([this] {
            UiState& ui = panels->ui();
            apptest::CaptureText([&] { ui.DrawContactsList(); }, &drawn);
            if (g_addContactOpen) ui.DrawAddContact(false);
            ui.DrawContactConfirm();
        });
        panels->Frames(2);
    }
    void SignInWith(size_t contacts) {
        SignInReady();
        ASSERT_TRUE(FramesUntil([&] { return WorldSession::CopyContacts().size() == contacts; }));
        panels->Frames(2);
    }
    float Top(const std::string& item) { return panels->Rect(item).y0; }
    bool Drawn(const std::string& text) const { return drawn.find(text) != std::string::npos; }
    // Clicks an item and lets the frames after it settle.
    void Choose(const std::string& item) {
        panels->Click(item);
        panels->Frames(2);
    }
    // The last message of a type the service received, once it has `count` of them.
    localservice::MessageRecord Last(uint16_t type, int count) {
        EXPECT_TRUE(WaitCount(kUniverse, type, count)) << type;
        const auto received = Received(kUniverse, type);
        return received.empty() ? localservice::MessageRecord{} : received.back();
    }
    int Items(const std::string& prefix) {
        int n = 0;
        for (const auto& item : ui_probe::Items())
            n += item.first.starts_with(prefix);
        return n;
    }

    std::string drawn;
};

TEST_F(ContactsPanelTest, OnlineFirstThenOfflinePendingAndBlockedGroups) {
    Contacts({
        {"Bob", 1002, 1, "VXWelcome", 0, 0},
        {"Yan", 1010, 3, "Garden", 0, 0},
        {"Carol", 1003, 0, "", 0, 0},
        {"Dave", 1004, 2, "", 0, 0},
        {"Eve", 1005, 1, "", 0xA000, 0},  // blocked and pending: blocked
        {"Finn", 1006, 0, "", 0x2000, 0},  // pending
        {"Gus", 1007, 1, "", 0x8000, 0},   // blocked
        {"Hash##Tag", 1008, 1, "Attic", 0, 0},
    });
    Show();
    // No contacts yet: nothing at all.
    EXPECT_EQ(Items("Contacts/"), 0);
    EXPECT_TRUE(drawn.empty());

    SignInWith(8);
    // Online contacts in name order, each with its room; the groups closed below them.
    for (const char* name : {"Bob", "Hash##Tag", "Yan"})
        EXPECT_TRUE(panels->Has(std::string("Contacts/Row/") + name)) << name;
    for (const char* name : {"Carol", "Dave", "Eve", "Finn", "Gus"})
        EXPECT_FALSE(panels->Has(std::string("Contacts/Row/") + name)) << name;
    EXPECT_LT(Top("Contacts/Row/Bob"), Top("Contacts/Row/Hash##Tag"));
    EXPECT_LT(Top("Contacts/Row/Hash##Tag"), Top("Contacts/Row/Yan"));
    EXPECT_LT(Top("Contacts/Row/Yan"), Top("Contacts/Group/Offline Contacts"));
    EXPECT_LT(Top("Contacts/Group/Offline Contacts"), Top("Contacts/Group/Confirm Pending"));
    EXPECT_LT(Top("Contacts/Group/Confirm Pending"), Top("Contacts/Group/Blocked Contacts"));
    EXPECT_TRUE(Drawn("Hash##Tag"));
    EXPECT_TRUE(Drawn("Attic"));
    EXPECT_TRUE(Drawn("VXWelcome"));
    EXPECT_EQ(apptest::GlyphColours(panels->Rect("Contacts/Glyph/Bob")), std::set<ImU32>{kGreen});
    EXPECT_EQ(apptest::GlyphColours(panels->Rect("Contacts/Glyph/Yan")), std::set<ImU32>{kYellow});

    // Each group opened lists its own kind, between its header and the next.
    Choose("Contacts/Group/Offline Contacts");
    Choose("Contacts/Group/Confirm Pending");
    Choose("Contacts/Group/Blocked Contacts");
    const struct {
        const char* name;
        const char* group;
        const char* next;
    } rows[] = {
        {"Carol", "Offline Contacts", "Confirm Pending"},
        {"Dave", "Offline Contacts", "Confirm Pending"},
        {"Finn", "Confirm Pending", "Blocked Contacts"},
        {"Eve", "Blocked Contacts", nullptr},
        {"Gus", "Blocked Contacts", nullptr},
    };
    for (const auto& row : rows) {
        const float top = Top(std::string("Contacts/Row/") + row.name);
        EXPECT_GT(top, Top(std::string("Contacts/Group/") + row.group)) << row.name;
        if (row.next) {
            EXPECT_LT(top, Top(std::string("Contacts/Group/") + row.next)) << row.name;
        }
    }
    EXPECT_EQ(Items("Contacts/Row/"), 8);
}

TEST_F(ContactsPanelTest, PopupEntriesReachTheService) {
    Contacts({});  // Bob online, Carol and Dave offline
    Show();
    SignInWith(3);

    Choose("Contacts/Row/Bob");
    for (const char* entry : {"Invite", "Join", "Remove Contact", "Block Contact", "Add new Contact"})
        EXPECT_TRUE(panels->Has(std::string("Contacts/Menu/") + entry)) << entry;
    EXPECT_EQ(apptest::GlyphColours(panels->Rect("Contacts/Menu/Invite")), std::set<ImU32>{kYellow});
    Choose("Contacts/Menu/Block Contact");
    auto change = Last(kContactChangeMessage, 1);
    EXPECT_EQ(FieldInt(change, 76), 1002);
    EXPECT_EQ(FieldInt(change, 77), 0x8000);
    EXPECT_FALSE(panels->Has("Contacts/Menu/Invite"));

    // Blocked now (the service said so): unblocking drops the contact.
    ASSERT_TRUE(FramesUntil([this] { return panels->Has("Contacts/Group/Blocked Contacts"); }));
    Choose("Contacts/Group/Blocked Contacts");
    Choose("Contacts/Row/Bob");
    EXPECT_EQ(Items("Contacts/Menu/"), 1);
    Choose("Contacts/Menu/Unblock Contact");
    EXPECT_EQ(FieldInt(Last(kContactDeleteMessage, 1), 76), 1002);

    // Offline contacts: no Invite or Join; a name of two bytes is dropped, a longer one added.
    Choose("Contacts/Group/Offline Contacts");
    Choose("Contacts/Row/Carol");
    EXPECT_FALSE(panels->Has("Contacts/Menu/Invite"));
    EXPECT_EQ(Items("Contacts/Menu/"), 3);
    Choose("Contacts/Menu/Add new Contact");
    ASSERT_TRUE(panels->Has("AddContact/Name"));
    panels->Type("Al");
    panels->Key(SDLK_RETURN);
    EXPECT_FALSE(panels->Has("AddContact/Name"));
    Choose("Contacts/Row/Dave");
    Choose("Contacts/Menu/Add new Contact");
    panels->Type("Zed");
    panels->Key(SDLK_RETURN);
    const auto add = Last(kContactAddMessage, 1);
    EXPECT_EQ(FieldText(add, 75), "Zed");
    EXPECT_EQ(FieldInt(add, 77), 0);
    EXPECT_EQ(Count(kUniverse, kContactAddMessage), 1);

    Choose("Contacts/Row/Dave");
    Choose("Contacts/Menu/Remove Contact");
    EXPECT_EQ(FieldInt(Last(kContactDeleteMessage, 2), 76), 1004);
}

TEST_F(ContactsPanelTest, RequestsAskedLowestNumberFirstWithoutClosingAnotherPopup) {
    Contacts({});
    Show();
    SignInWith(3);
    Choose("Contacts/Row/Bob");
    world.SendTelegram({"Twelve", std::string("\x0A\x01(12)Twelve"), 1700000100, 0}, false);
    world.SendTelegram({"Seven", std::string("\x0A\x01(7)Seven Up"), 1700000101, 0}, false);
    ASSERT_TRUE(FramesUntil([] { return WorldSession::CopyContactRequests().size() == 2; }));
    panels->Frames(3);
    // The contact's popup stays; the question waits for it.
    EXPECT_TRUE(panels->Has("Contacts/Menu/Invite"));
    EXPECT_FALSE(panels->Has("ContactConfirm/Yes"));

    Choose("Contacts/Menu/Invite");
    ASSERT_TRUE(FramesUntil([this] { return panels->Has("ContactConfirm/Yes"); }));
    // The question names the requester (its drawn width, from the library's measure of the
    // whole text, "##" and all).
    const auto width = [this] {
        const ui_probe::ItemRect r = panels->Rect("ContactConfirm/Text");
        return r.x1 - r.x0;
    };
    const auto measure = [](const char* text) {
        return ImGui::CalcTextSize(text, nullptr, false).x;
    };
    EXPECT_FLOAT_EQ(width(), measure("Seven Up wants to add you to Contacts.\nDo you want to allow this?"));
    Choose("ContactConfirm/Yes");
    auto confirm = Last(kContactConfirmMessage, 1);
    EXPECT_EQ(FieldInt(confirm, 76), 7);
    EXPECT_EQ(FieldInt(confirm, 77), 0);

    ASSERT_TRUE(FramesUntil([this] { return panels->Has("ContactConfirm/No"); }));
    EXPECT_FLOAT_EQ(width(), measure("Twelve wants to add you to Contacts.\nDo you want to allow this?"));
    Choose("ContactConfirm/No");
    confirm = Last(kContactConfirmMessage, 2);
    EXPECT_EQ(FieldInt(confirm, 76), 12);
    EXPECT_EQ(FieldInt(confirm, 77), -1);
    EXPECT_TRUE(WorldSession::CopyContactRequests().empty());
    panels->Frames(2);
    EXPECT_FALSE(panels->Has("ContactConfirm/Yes"));
}

}  // namespace

// Contact requests and the more flag of a contact list.
#include "world/client/AttributeTable.h"
#include "world/client/HandlerSteps.h"

namespace {

constexpr uint16_t MSG_CONTACT_ADD = 31;
constexpr uint16_t MSG_CONTACT_CHANGE = 32;
constexpr uint16_t MSG_CONTACT_DELETE = 33;
constexpr uint16_t MSG_CONTACT_QUERY = 34;
constexpr uint16_t MSG_AWAY = 152;
constexpr uint16_t MSG_CONTACT_CONFIRM = 163;

constexpr uint16_t FIELD_CONTACT_MORE = 74;
constexpr uint16_t FIELD_CONTACT_NAME = 75;
constexpr uint16_t FIELD_CONTACT_NUMBER = 76;
constexpr uint16_t FIELD_CONTACT_OPTIONS = 77;
constexpr uint16_t FIELD_AWAY_STATE = 261;

// Every contact request goes to the universe server of a logged-in citizen.
int32_t SendContactRequest(ClientInstance& instance, uint16_t type,
                           std::initializer_list<RequestField> fields) {
    return SendRequest(instance, Need::UniverseSession, CONNECTION_UNIVERSE, type, fields);
}

}  // namespace

int32_t ClientInstance::SendAwayState(int32_t state) {
    return SendContactRequest(*this, MSG_AWAY, {{FIELD_AWAY_STATE, FieldKind::Int, state}});
}

int32_t ClientInstance::AddContact(const char* name, int32_t options) {
    return SendContactRequest(*this, MSG_CONTACT_ADD,
                              {{FIELD_CONTACT_NAME, FieldKind::Text, 0, name},
                               {FIELD_CONTACT_OPTIONS, FieldKind::Int, options}});
}

int32_t ClientInstance::ChangeContact(int32_t number, int32_t options) {
    return SendContactRequest(*this, MSG_CONTACT_CHANGE,
                              {{FIELD_CONTACT_NUMBER, FieldKind::Int, number},
                               {FIELD_CONTACT_OPTIONS, FieldKind::Int, options}});
}

int32_t ClientInstance::ConfirmContact(int32_t number, int32_t answer) {
    return SendContactRequest(*this, MSG_CONTACT_CONFIRM,
                              {{FIELD_CONTACT_NUMBER, FieldKind::Int, number},
                               {FIELD_CONTACT_OPTIONS, FieldKind::Int, answer}});
}

int32_t ClientInstance::DeleteContact(int32_t number) {
    return SendContactRequest(*this, MSG_CONTACT_DELETE,
                              {{FIELD_CONTACT_NUMBER, FieldKind::Int, number}});
}

int32_t ClientInstance::QueryContacts(int32_t number) {
    return SendContactRequest(*this, MSG_CONTACT_QUERY,
                              {{FIELD_CONTACT_NUMBER, FieldKind::Int, number}});
}

void StoreContactMore(ClientInstance& instance, const ProtocolMessage& message) {
    AttributeTable& a = instance.m_attributes;
    if (a.Int(VX_CONTACT_NUMBER) == 0)
        a.SetInt(VX_CONTACT_MORE, FieldByte(message, FIELD_CONTACT_MORE));
}

#pragma once
// The hand-written parts of the world-content and administrative rows: objects, cells and entities;
// terrain; licences, shop and custom avatars; the transfer server (see HandlerTable.h for where a
// step, a gate and a finish run within a row).
#include "world/client/AttributeTable.h"
#include "world/client/HandlerTable.h"

// The fields of a shop transaction: its result (207), the entries of a list (208) and the session's
// own transaction (210).
inline constexpr FieldRule SHOP_TRANSACTION_FIELDS[] = {
    {361, FieldKind::Int, VX_SHOPTRANS_ID},       {362, FieldKind::Int, VX_SHOPTRANS_CITIZEN},
    {363, FieldKind::Int, VX_SHOPTRANS_ITEMID},   {364, FieldKind::Int, VX_SHOPTRANS_AMOUNT},
    {366, FieldKind::Int, VX_SHOPTRANS_SELLER},   {365, FieldKind::Int, VX_SHOPTRANS_DATE},
    {367, FieldKind::Text, VX_SHOPTRANS_COMMENT},
};

// ---- objects and cells ----

// The cell begin's cell (the low 16 bits of fields 48 and 49) becomes the current cell.
void StoreCellBegin(ClientInstance& instance, const ProtocolMessage& message);
// The cell's download loop (unless one is running already).
void DownloadCell(ClientInstance& instance, const ProtocolMessage& message, bool fired);
// The object description, in the current cell unless the message names one.
void ReadObjectDescription(ClientInstance& instance, const ProtocolMessage& message);
// The object description, then the cell of the object's position.
void ReadObjectNotice(ClientInstance& instance, const ProtocolMessage& message);
// Object events leave the kind at 0 once handled.
void ResetObjectType(ClientInstance& instance, const ProtocolMessage& message, bool fired);
// The end of an object query (incomplete or complete), reported with 0.
void MarkQueryIncomplete(ClientInstance& instance, const ProtocolMessage& message);
void MarkQueryComplete(ClientInstance& instance, const ProtocolMessage& message);

// ---- terrain ----

// A terrain node; its event fires only for a complete node.
void DecodeTerrainNode(ClientInstance& instance, const ProtocolMessage& message);

// ---- licences, shop and custom avatars ----

// The universe login's citizen number or privilege number is 1.
bool IsAdministrator(const ClientInstance& instance, const ProtocolMessage& message);
// The session has a citizen number.
bool HasOwnNumber(const ClientInstance& instance, const ProtocolMessage& message);
// The administrator, and only while the shop's item entries have a handler.
bool AdministratorWithItemEntry(const ClientInstance& instance, const ProtocolMessage& message);
// The transaction list: privilege number 1, or the session's own transactions (the administrator's
// citizen number sees all).
bool MayListTransactions(const ClientInstance& instance, const ProtocolMessage& message);

// A licence's show rights in the normal form of the rights lists (on success only).
void NormaliseShowRights(ClientInstance& instance, const ProtocolMessage& message);
void ClearShopDefinition(ClientInstance& instance, const ProtocolMessage& message);
// The total and the transaction reach their callback only when they are the session's own (or the
// administrator's); the stored reason is cleared either way.
void SettleShopTotal(ClientInstance& instance, const ProtocolMessage& message, bool fired);
void SettleShopTransaction(ClientInstance& instance, const ProtocolMessage& message, bool fired);
// A custom-avatar definition is kept only from a successful reply.
void ClearCavDefinitionOnFailure(ClientInstance& instance, const ProtocolMessage& message);
// Custom-avatar data: data fields 1, 2, 3 ... gathered into the reply buffer, then callback 46. A
// reply that does not fit leaves the buffer empty and reports RC_REPLY_TOO_LARGE.
void GatherCavData(ClientInstance& instance, const ProtocolMessage& message);

// ---- transfer ----

// A show result: callback 45 with the transfer's result code, which is then cleared.
void ReportShowResult(ClientInstance& instance, const ProtocolMessage& message);

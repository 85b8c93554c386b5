/*
 * The IPC implementations of the internal-service slots (service_bodies.h):
 * each lays its request out as pieces (the fixed head, then the caller's
 * arrays and buffers whole, without looking into them), which the segmenting
 * send carries to the agent in one packet or several, waits for the one
 * reply, copies the outputs the service returns under the conditions it
 * returns them, and deletes the reply.
 *
 * The reply comes from another process: an output is read only as far as the
 * reply's packet holds it, and copied into the caller's storage only as far
 * as the caller said there is room. On any outcome but the ones the table of
 * each service names, the caller's outputs keep what they held, except the
 * attribute errors of define and set, which always come from the reply.
 */
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "ffst.h"
#include "service_bodies.h"
#include "trace.h"
#include "zi_internal.h"
#include "zst/internal_services.h"

namespace {

constexpr int32_t kMaxIntegerSelector = 2000;
const uint8_t kSpare[4] = {0, 0, 0, 0};

uint32_t nonnegative(int32_t n) { return n > 0 ? static_cast<uint32_t>(n) : 0u; }

struct Piece {
  const void *address;
  uint32_t length;
  int32_t reason; /* the reason when the caller's area cannot be read */
};

// Sends the pieces as one request and leaves the reply in *reply; 0 when a reply came back.
ReturnCode send(PCD *pcd, std::initializer_list<Piece> pieces, HSHMEMB *reply, int32_t *compCode, int32_t *reason) {
  const void *addresses[6];
  uint32_t lengths[6];
  int32_t reasons[6];
  uint32_t n = 0;
  for (const Piece &p : pieces) {
    addresses[n] = p.address;
    lengths[n] = p.length;
    reasons[n] = p.reason;
    ++n;
  }
  *compCode = *reason = 0;
  return ziiVSendReceiveAgent(pcd, n, addresses, lengths, reasons, reply, compCode, reason);
}

// The head of a request: the connection header filled, the rest cleared.
template <typename T>
T head(const PCD *pcd, const char *id, uint32_t code) {
  T h;
  std::memset(&h, 0, sizeof h);
  ziFillConnRequest(reinterpret_cast<IpcConnRequestHeader *>(&h), pcd, id, code);
  return h;
}

// The reply's body when it holds at least length bytes; else a report and 2195.
const uint8_t *reply_bytes(const HSHMEMB &reply, uint32_t length, int32_t *compCode, int32_t *reason) {
  const uint8_t *r = ziBody(reply, length);
  if (r == nullptr) {
    const IpcPacket *p = ziPacket(reply);
    xcsFFST(ziCOMPONENT, xtrFID_INDEX(KJFN_ziiSendReceiveAgent), 4, xecF_E_UNEXPECTED_RC,
            xcsInserts(length, p != nullptr ? p->BodyLength : 0u), nullptr, 0, 0);
    ziFail(compCode, reason, KJRC_UNEXPECTED_ERROR);
  }
  return r;
}

void copy_out(void *to, const void *from, size_t n) {
  if (to != nullptr && n != 0) std::memcpy(to, from, n);
}

// The end of every slot: the reply deleted (a failed delete is a stop), the exit traced.
ReturnCode finish(FunctionId fid, PCD *pcd, HSHMEMB *reply, int32_t *compCode, int32_t *reason) {
  ziDeleteReply(pcd, reply, compCode, reason);
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
  return static_cast<ReturnCode>(*reason);
}

// A request of a selector alone: purge, rebuild object, record image.
ReturnCode selector_only(FunctionId fid, PCD *pcd, const char *id, uint32_t code, ObjectSelector *selector,
                         int32_t *compCode, int32_t *reason) {
  xtrFNC_ENTRY(fid);
  HSHMEMB reply = NULL_HSHMEMB;
  auto h = head<ziSPISelectorRequest>(pcd, id, code);
  h.Selector = *selector;
  send(pcd, {{&h, sizeof h, KJRC_UNEXPECTED_ERROR}}, &reply, compCode, reason);
  return finish(fid, pcd, &reply, compCode, reason);
}

// The header alone: resolve global transactions and prepare.
ReturnCode header_only(FunctionId fid, PCD *pcd, const char *id, uint32_t code, int32_t *compCode, int32_t *reason) {
  xtrFNC_ENTRY(fid);
  HSHMEMB reply = NULL_HSHMEMB;
  auto h = head<IpcConnRequestHeader>(pcd, id, code);
  send(pcd, {{&h, sizeof h, KJRC_UNEXPECTED_ERROR}}, &reply, compCode, reason);
  return finish(fid, pcd, &reply, compCode, reason);
}

// A scratch-pad request naming the pad: create, delete, open.
ReturnCode named_pad(PCD *pcd, const char *id, uint32_t code, const char name[48], uint32_t length,
                     int32_t dataLength, int32_t numRecords, HSHMEMB *reply, int32_t *compCode, int32_t *reason) {
  auto h = head<ziSPIPadRequest>(pcd, id, code);
  std::memcpy(h.ObjectName, name, sizeof h.ObjectName);
  h.DataLength = dataLength;
  h.NumRecords = numRecords;
  return send(pcd, {{&h, length, KJRC_UNEXPECTED_ERROR}}, reply, compCode, reason);
}

// The length of a text with its NUL, 0 for none.
uint32_t text_length(const char *text) { return text != nullptr ? static_cast<uint32_t>(std::strlen(text)) + 1 : 0; }

ReturnCode authority_request(PCD *pcd, const char *id, uint32_t code, const char qmName[48], const EntityDescriptor *entity,
                     int32_t entityType, const char objectName[48], int32_t objectType, int32_t value,
                     HSHMEMB *reply, int32_t *compCode, int32_t *reason) {
  auto h = head<ziSPIAuthorityRequest>(pcd, id, code);
  std::memcpy(h.QMgrName, qmName, sizeof h.QMgrName);
  const char *first = entity != nullptr ? entity->EntityName : nullptr;
  const char *second = entity != nullptr ? entity->Second : nullptr;
  const uint32_t l1 = text_length(first), l2 = text_length(second);
  h.Length1 = static_cast<int32_t>(l1);
  h.Length2 = static_cast<int32_t>(l2);
  h.EntityType = entityType;
  std::memcpy(h.ObjectName, objectName, sizeof h.ObjectName);
  h.ObjectType = objectType;
  h.Value = value;
  return send(pcd,
              {{&h, sizeof h, KJRC_UNEXPECTED_ERROR},
               {first, l1, KJRC_UNEXPECTED_ERROR},
               {second, l2, KJRC_UNEXPECTED_ERROR},
               {kSpare, 4, 0}},
              reply, compCode, reason);
}

// Define and set: the head with the counts filled, then the selectors, the integers and the
// characters back to back; the attribute errors come back whatever the outcome.
template <typename Head>
ReturnCode attribute_exchange(FunctionId fid, PCD *pcd, Head &h, int32_t selectorCount, int32_t *selectors,
                              int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                              int32_t *attrErrors, int32_t *compCode, int32_t *reason) {
  const uint32_t s = 4 * nonnegative(selectorCount), i = 4 * nonnegative(intAttrCount), c = nonnegative(charAttrLength);
  h.SelectorCount = selectorCount;
  h.IntAttrCount = intAttrCount;
  h.CharAttrLength = charAttrLength;
  HSHMEMB reply = NULL_HSHMEMB;
  const ReturnCode rc = send(pcd,
                             {{&h, sizeof h, KJRC_UNEXPECTED_ERROR},
                              {selectors, s, KJRC_SELECTOR_ERROR},
                              {intAttrs, i, KJRC_INT_ATTRS_ARRAY_ERROR},
                              {charAttrs, c, KJRC_CHAR_ATTRS_ERROR},
                              {kSpare, 4, 0}},
                             &reply, compCode, reason);
  if (rc == 0 && s > 0) {
    if (const uint8_t *r = reply_bytes(reply, ziSPI_HEADER_REPLY + s, compCode, reason))
      copy_out(attrErrors, r + ziSPI_HEADER_REPLY, s);
  }
  return finish(fid, pcd, &reply, compCode, reason);
}

}  // namespace

extern "C" {

ReturnCode ziiSPIDefine(PCD *pcd, int32_t options, ObjectSelector *selector, char likeName[48],
                        int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                        int32_t charAttrLength, char *charAttrs, int32_t *attrErrors, int32_t *compCode,
                        int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPIDefine;
  xtrFNC_ENTRY(fid);
  auto h = head<ziSPIDefineRequest>(pcd, "ZVDI", ipcZVDI);
  h.Options = options;
  h.Selector = *selector;
  if (likeName != nullptr) std::memcpy(h.LikeName, likeName, sizeof h.LikeName);
  else std::memset(h.LikeName, ' ', sizeof h.LikeName);
  return attribute_exchange(fid, pcd, h, selectorCount, selectors, intAttrCount, intAttrs, charAttrLength, charAttrs,
                            attrErrors, compCode, reason);
}

ReturnCode ziiSPIDelete(PCD *pcd, ObjectSelector *selector, int32_t options, int32_t *compCode,
                        int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPIDelete;
  xtrFNC_ENTRY(fid);
  auto h = head<ziSPIDeleteRequest>(pcd, "ZVDE", ipcZVDE);
  h.Options = options;
  h.Selector = *selector;
  HSHMEMB reply = NULL_HSHMEMB;
  send(pcd, {{&h, sizeof h, KJRC_UNEXPECTED_ERROR}}, &reply, compCode, reason);
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIPerf1(PCD *pcd, ObjectSelector *selector, PerfRecord *perf, int32_t *compCode,
                       int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPIPerf1;
  xtrFNC_ENTRY(fid);
  auto h = head<ziSPIPerfRequest>(pcd, "ZVPE", ipcZVPE);
  h.Selector = *selector;
  if (perf != nullptr) h.Perf = *perf;
  HSHMEMB reply = NULL_HSHMEMB;
  const ReturnCode rc = send(pcd, {{&h, sizeof h, KJRC_UNEXPECTED_ERROR}}, &reply, compCode, reason);
  if (rc == 0 && *compCode == 0) {
    if (const uint8_t *r = reply_bytes(reply, sizeof(ziSPIPerfReply), compCode, reason))
      copy_out(perf, r + offsetof(ziSPIPerfReply, Perf), sizeof(PerfRecord));
  }
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIPurge(PCD *pcd, ObjectSelector *selector, int32_t *compCode, int32_t *reason) noexcept {
  return selector_only(KJFN_ziiSPIPurge, pcd, "ZVPU", ipcZVPU, selector, compCode, reason);
}

ReturnCode ziiSPIInq1(PCD *pcd, ObjectSelector *selector, int32_t selectorCount, int32_t *selectors,
                      int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                      int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPIInq1;
  xtrFNC_ENTRY(fid);
  const uint32_t s = 4 * nonnegative(selectorCount);
  auto h = head<ziSPIInquireRequest>(pcd, "ZVI1", ipcZVI1);
  h.Selector = *selector;
  h.SelectorCount = selectorCount;
  h.IntAttrCount = intAttrCount;
  h.CharAttrLength = charAttrLength;
  HSHMEMB reply = NULL_HSHMEMB;
  const ReturnCode rc = send(pcd, {{&h, sizeof h, KJRC_UNEXPECTED_ERROR}, {selectors, s, KJRC_SELECTOR_ERROR},
                                   {kSpare, 4, 0}},
                             &reply, compCode, reason);
  if (rc == 0 && *compCode != 2) {
    const uint32_t ints = nonnegative(intAttrCount), chars = nonnegative(charAttrLength);
    const IpcPacket *p = ziPacket(reply);
    const uint32_t carried = p != nullptr ? p->BodyLength : 0;
    const uint8_t *body = ziBody(reply, 0);
    // One integer per selector not above 2000, in order, at most Intattrcount of them.
    uint32_t returned = 0;
    for (int32_t k = 0; k < selectorCount && returned < ints; ++k)
      if (selectors[k] <= kMaxIntegerSelector) ++returned;
    const uint32_t intStart = ziSPI_HEADER_REPLY, charStart = intStart + 4 * ints;
    if (body != nullptr && intStart + 4 * returned <= carried) copy_out(intAttrs, body + intStart, 4 * returned);
    // The characters run to the first zero byte of the zero-filled reply, at most Charattrlength.
    if (body != nullptr && chars > 0 && charStart < carried) {
      const uint32_t available = std::min(chars, carried - charStart);
      const void *end = std::memchr(body + charStart, 0, available);
      copy_out(charAttrs, body + charStart,
               end != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(end) - (body + charStart))
                              : available);
    }
  }
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPISet1(PCD *pcd, ObjectSelector *selector, int32_t options, int32_t selectorCount, int32_t *selectors,
                      int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                      int32_t *attrErrors, int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPISet1;
  xtrFNC_ENTRY(fid);
  auto h = head<ziSPISetRequest>(pcd, "ZVS1", ipcZVS1);
  h.Selector = *selector;
  h.Options = options;
  return attribute_exchange(fid, pcd, h, selectorCount, selectors, intAttrCount, intAttrs, charAttrLength, charAttrs,
                            attrErrors, compCode, reason);
}

ReturnCode ziiSPIInqRealName(PCD *pcd, ObjectSelector *selector, char *name1, int32_t *length1, char *name2,
                             int32_t *length2, char *kind, int32_t *kindLength, int32_t *compCode,
                             int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPIInqRealName;
  xtrFNC_ENTRY(fid);
  const int32_t asked1 = length1 != nullptr ? *length1 : 0, asked2 = length2 != nullptr ? *length2 : 0;
  auto h = head<ziSPIRealNameRequest>(pcd, "ZVIR", ipcZVIR);
  h.Selector = *selector;
  h.Length1 = asked1;
  h.Length2 = asked2;
  h.Length3 = ziSPI_KIND_LENGTH;
  HSHMEMB reply = NULL_HSHMEMB;
  const ReturnCode rc = send(pcd, {{&h, sizeof h, KJRC_UNEXPECTED_ERROR}}, &reply, compCode, reason);
  if (rc == 0 && *compCode == 0) {
    const uint32_t room1 = nonnegative(asked1), room2 = nonnegative(asked2);
    const uint32_t areas = sizeof(ziSPIRealNameReply);
    if (const uint8_t *r = reply_bytes(reply, areas + room1 + room2, compCode, reason)) {
      ziSPIRealNameReply got;
      std::memcpy(&got, r, sizeof got);
      // The third length and area are the agent's business: the caller's kind stays as it was.
      *length1 = got.Length1;
      *length2 = got.Length2;
      copy_out(name1, r + areas, std::min(room1, nonnegative(got.Length1)));
      copy_out(name2, r + areas + room1, std::min(room2, nonnegative(got.Length2)));
    }
  }
  (void)kind;
  (void)kindLength;
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIInqKJName(PCD *pcd, const char *fileName1, int32_t length1, const char *fileName2, int32_t length2,
                           char objectName[48], int32_t *objectType, int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPIInqKJName;
  xtrFNC_ENTRY(fid);
  const uint32_t l1 = nonnegative(length1), l2 = nonnegative(length2);
  auto h = head<ziSPIKJNameRequest>(pcd, "ZVIM", ipcZVIM);
  h.Length1 = length1;
  h.Length2 = length2;
  HSHMEMB reply = NULL_HSHMEMB;
  const ReturnCode rc = send(pcd,
                             {{&h, sizeof h, KJRC_UNEXPECTED_ERROR},
                              {fileName1, l1, KJRC_UNEXPECTED_ERROR},
                              {fileName2, l2, KJRC_UNEXPECTED_ERROR},
                              {kSpare, 4, 0}},
                             &reply, compCode, reason);
  if (rc == 0 && *compCode == 0) {
    if (const uint8_t *r = reply_bytes(reply, sizeof(ziSPIKJNameReply), compCode, reason)) {
      copy_out(objectName, r + offsetof(ziSPIKJNameReply, ObjectName), 48);
      copy_out(objectType, r + offsetof(ziSPIKJNameReply, ObjectType), 4);
    }
  }
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIRebuildObject(PCD *pcd, ObjectSelector *selector, int32_t *compCode, int32_t *reason) noexcept {
  return selector_only(KJFN_ziiSPIRebuildObject, pcd, "ZVRO", ipcZVRO, selector, compCode, reason);
}

ReturnCode ziiSPIRecordImage(PCD *pcd, ObjectSelector *selector, int32_t *compCode, int32_t *reason) noexcept {
  return selector_only(KJFN_ziiSPIRecordImage, pcd, "ZVRI", ipcZVRI, selector, compCode, reason);
}

ReturnCode ziiSPIEnquireTransactions(PCD *pcd, int32_t bufferLength, int32_t options, void *buffer,
                                     int32_t *dataLength, int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPIEnquireTransactions;
  xtrFNC_ENTRY(fid);
  auto h = head<ziSPIEnquireTransactionsRequest>(pcd, "ZVET", ipcZVET);
  h.BufferLength = bufferLength;
  h.Options = options;
  HSHMEMB reply = NULL_HSHMEMB;
  const ReturnCode rc = send(pcd, {{&h, sizeof h, KJRC_UNEXPECTED_ERROR}}, &reply, compCode, reason);
  if (rc == 0 && *compCode != 2) {
    const uint32_t room = nonnegative(bufferLength);
    if (const uint8_t *r = reply_bytes(reply, sizeof(ziSPIDataReply) + room, compCode, reason)) {
      copy_out(dataLength, r + offsetof(ziSPIDataReply, DataLength), 4);
      copy_out(buffer, r + sizeof(ziSPIDataReply), room);
    }
  }
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIResolveTransaction(PCD *pcd, void *transaction, int32_t action, int32_t *compCode,
                                    int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPIResolveTransaction;
  xtrFNC_ENTRY(fid);
  auto h = head<ziSPIResolveTransactionRequest>(pcd, "ZVRT", ipcZVRT);
  h.Action = action;
  std::memcpy(h.Transaction, transaction, sizeof h.Transaction);
  HSHMEMB reply = NULL_HSHMEMB;
  send(pcd, {{&h, sizeof h, KJRC_UNEXPECTED_ERROR}, {kSpare, 3, 0}}, &reply, compCode, reason);
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIInquireResourceMgrs(PCD *pcd, int32_t bufferLength, void *buffer, int32_t *dataLength,
                                     int32_t *requiredLength, int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPIInquireResourceMgrs;
  xtrFNC_ENTRY(fid);
  auto h = head<ziSPIBufferRequest>(pcd, "ZVRM", ipcZVRM);
  h.BufferLength = bufferLength;
  HSHMEMB reply = NULL_HSHMEMB;
  const ReturnCode rc =
      send(pcd, {{&h, ziSPI_RESOURCE_MANAGERS_REQUEST, KJRC_UNEXPECTED_ERROR}}, &reply, compCode, reason);
  const uint32_t room = nonnegative(bufferLength);
  if (rc == 0 && (*compCode == 0 || *reason == static_cast<int32_t>(lpiRC_BUFFER_TOO_SMALL))) {
    const bool whole = *compCode == 0;
    if (const uint8_t *r = reply_bytes(reply, sizeof(ziSPITwoWordsReply) + (whole ? room : 0), compCode, reason)) {
      if (whole) {
        copy_out(dataLength, r + offsetof(ziSPITwoWordsReply, First), 4);
        copy_out(buffer, r + sizeof(ziSPITwoWordsReply), room);
      } else {
        copy_out(requiredLength, r + offsetof(ziSPITwoWordsReply, Second), 4);
      }
    }
  }
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIInquireXATransactions(PCD *pcd, int32_t bufferLength, void *buffer, int32_t options,
                                       int32_t *dataLength, int32_t *second, int32_t *compCode,
                                       int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPIInquireXATransactions;
  xtrFNC_ENTRY(fid);
  auto h = head<ziSPIBufferRequest>(pcd, "ZVIX", ipcZVIX);
  h.BufferLength = bufferLength;
  h.Options = options;
  HSHMEMB reply = NULL_HSHMEMB;
  const ReturnCode rc = send(pcd, {{&h, sizeof h, KJRC_UNEXPECTED_ERROR}}, &reply, compCode, reason);
  if (rc == 0 && *compCode != 2) {
    const uint32_t room = nonnegative(bufferLength);
    if (const uint8_t *r = reply_bytes(reply, sizeof(ziSPITwoWordsReply) + room, compCode, reason)) {
      copy_out(dataLength, r + offsetof(ziSPITwoWordsReply, First), 4);
      copy_out(second, r + offsetof(ziSPITwoWordsReply, Second), 4);
      copy_out(buffer, r + sizeof(ziSPITwoWordsReply), room);
    }
  }
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIDeliverOutcome(PCD *pcd, uint32_t tranHigh, uint32_t tranLow, int32_t outcome, int32_t *compCode,
                                int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPIDeliverOutcome;
  xtrFNC_ENTRY(fid);
  auto h = head<ziSPIDeliverOutcomeRequest>(pcd, "ZVDO", ipcZVDO);
  h.Outcome = outcome;
  h.TranHigh = tranHigh;
  h.TranLow = tranLow;
  HSHMEMB reply = NULL_HSHMEMB;
  send(pcd, {{&h, sizeof h, KJRC_UNEXPECTED_ERROR}}, &reply, compCode, reason);
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIResolveXATransactions(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  return header_only(KJFN_ziiSPIResolveXATransactions, pcd, "ZVRX", ipcZVRX, compCode, reason);
}

ReturnCode ziiSPIAdoptUser(PCD *pcd, int32_t flags, UserContext *user, char applName[28], int32_t applType,
                           uint8_t *accountingToken, int32_t checkWord, int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPIAdoptUser;
  xtrFNC_ENTRY(fid);
  auto h = head<ziSPIAdoptUserRequest>(pcd, "ZVAU", ipcZVAU);
  h.Flags = flags;
  // Only what the flags name is taken from the caller.
  if ((flags & 0x1) != 0 && user != nullptr) h.User = *user;
  if ((flags & 0x2) != 0 && applName != nullptr) std::memcpy(h.ApplName, applName, sizeof h.ApplName);
  if ((flags & 0x4) != 0 && accountingToken != nullptr)
    std::memcpy(h.AccountingToken, accountingToken, sizeof h.AccountingToken);
  if ((flags & 0x8) != 0) h.ApplType = applType;
  h.CheckWord = checkWord;
  HSHMEMB reply = NULL_HSHMEMB;
  send(pcd, {{&h, sizeof h, KJRC_UNEXPECTED_ERROR}}, &reply, compCode, reason);
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPISetObjectAuthority(PCD *pcd, char qmName[48], EntityDescriptor *entity, int32_t entityType,
                                    char objectName[48], int32_t objectType, int32_t authority, int32_t *compCode,
                                    int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPISetObjectAuthority;
  xtrFNC_ENTRY(fid);
  HSHMEMB reply = NULL_HSHMEMB;
  authority_request(pcd, "ZVSA", ipcZVSA, qmName, entity, entityType, objectName, objectType, authority, &reply, compCode,
              reason);
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIGetObjectAuthority(PCD *pcd, char qmName[48], EntityDescriptor *entity, int32_t entityType,
                                    char objectName[48], int32_t objectType, int32_t explicitOnly, int32_t *authority,
                                    int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_ziiSPIGetObjectAuthority;
  xtrFNC_ENTRY(fid);
  HSHMEMB reply = NULL_HSHMEMB;
  const ReturnCode rc = authority_request(pcd, "ZVGA", ipcZVGA, qmName, entity, entityType, objectName, objectType,
                                    explicitOnly, &reply, compCode, reason);
  if (rc == 0 && *compCode == 0) {
    if (const uint8_t *r = reply_bytes(reply, sizeof(ziSPIWordReply), compCode, reason))
      copy_out(authority, r + offsetof(ziSPIWordReply, Word), 4);
  }
  return finish(fid, pcd, &reply, compCode, reason);
}

// The scratch pads and prepare have no trace identity of their own in the IPC client: they trace as their entry points.
ReturnCode ziiSPICreateScratchPad(PCD *pcd, char name[48], int32_t dataLength, int32_t numRecords, int32_t *compCode,
                                  int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_lpiSPICreateScratchPad;
  xtrFNC_ENTRY(fid);
  HSHMEMB reply = NULL_HSHMEMB;
  named_pad(pcd, "ZVTD", ipcZVTD, name, ziSPI_CREATE_PAD_REQUEST, dataLength, numRecords, &reply, compCode,
            reason);
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIDeleteScratchPad(PCD *pcd, char name[48], int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_lpiSPIDeleteScratchPad;
  xtrFNC_ENTRY(fid);
  HSHMEMB reply = NULL_HSHMEMB;
  named_pad(pcd, "ZVTC", ipcZVTC, name, ziSPI_NAMED_PAD_REQUEST, 0, 0, &reply, compCode, reason);
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIOpenScratchPad(PCD *pcd, char name[48], KJHOBJ *hobj, int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_lpiSPIOpenScratchPad;
  xtrFNC_ENTRY(fid);
  HSHMEMB reply = NULL_HSHMEMB;
  const ReturnCode rc =
      named_pad(pcd, "ZVTO", ipcZVTO, name, ziSPI_NAMED_PAD_REQUEST, 0, 0, &reply, compCode, reason);
  if (rc == 0 && *compCode == 0) {
    if (const uint8_t *r = reply_bytes(reply, sizeof(ziSPIWordReply), compCode, reason))
      copy_out(hobj, r + offsetof(ziSPIWordReply, Word), 4);
  }
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPICloseScratchPad(PCD *pcd, KJHOBJ *hobj, int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_lpiSPICloseScratchPad;
  xtrFNC_ENTRY(fid);
  auto h = head<ziSPIPadDataRequest>(pcd, "ZVTL", ipcZVTL);
  h.Hobj = static_cast<uint32_t>(*hobj);
  HSHMEMB reply = NULL_HSHMEMB;
  const ReturnCode rc = send(pcd, {{&h, ziSPI_CLOSE_PAD_REQUEST, KJRC_UNEXPECTED_ERROR}}, &reply, compCode, reason);
  if (rc == 0 && *compCode == 0) {
    if (const uint8_t *r = reply_bytes(reply, sizeof(ziSPIWordReply), compCode, reason))
      copy_out(hobj, r + offsetof(ziSPIWordReply, Word), 4);
  }
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIQueryScratchPad(PCD *pcd, KJHOBJ hobj, int32_t flags, int32_t *bufferLength, void *buffer,
                                 int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_lpiSPIQueryScratchPad;
  xtrFNC_ENTRY(fid);
  const int32_t asked = *bufferLength;
  const uint32_t room = nonnegative(asked);
  auto h = head<ziSPIPadDataRequest>(pcd, "ZVTQ", ipcZVTQ);
  h.Hobj = static_cast<uint32_t>(hobj);
  h.Flags = flags;
  h.BufferLength = asked;
  HSHMEMB reply = NULL_HSHMEMB;
  const ReturnCode rc = send(pcd, {{&h, sizeof h, KJRC_UNEXPECTED_ERROR}, {buffer, room, KJRC_BUFFER_ERROR},
                                   {kSpare, 3, 0}},
                             &reply, compCode, reason);
  if (rc == 0 && *compCode == 0) {
    if (const uint8_t *r = reply_bytes(reply, sizeof(ziSPIDataReply), compCode, reason)) {
      int32_t got = 0;
      std::memcpy(&got, r + offsetof(ziSPIDataReply, DataLength), 4);
      const uint32_t n = std::min(room, nonnegative(got));
      if (reply_bytes(reply, sizeof(ziSPIDataReply) + n, compCode, reason) != nullptr) {
        *bufferLength = got;
        copy_out(buffer, r + sizeof(ziSPIDataReply), n);
      }
    }
  }
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIUpdateScratchPad(PCD *pcd, KJHOBJ hobj, int32_t flags, int32_t bufferLength, void *buffer,
                                  int32_t *compCode, int32_t *reason) noexcept {
  constexpr FunctionId fid = KJFN_lpiSPIUpdateScratchPad;
  xtrFNC_ENTRY(fid);
  auto h = head<ziSPIPadDataRequest>(pcd, "ZVTU", ipcZVTU);
  h.Hobj = static_cast<uint32_t>(hobj);
  h.Flags = flags;
  h.BufferLength = bufferLength;
  HSHMEMB reply = NULL_HSHMEMB;
  send(pcd, {{&h, sizeof h, KJRC_UNEXPECTED_ERROR}, {buffer, nonnegative(bufferLength), KJRC_BUFFER_ERROR},
             {kSpare, 3, 0}},
       &reply, compCode, reason);
  return finish(fid, pcd, &reply, compCode, reason);
}

ReturnCode ziiSPIPrepare(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  return header_only(KJFN_lpiSPIPrepare, pcd, "ZVPR", ipcZVPR, compCode, reason);
}

}  // extern "C"

// Fills the internal-service slots of the IPC table (called by ziiInitialise's verb slots).
void ziiFillServiceSlots(FunctionArray *t) noexcept {
  zstServiceFn *s = t->Service;
  s[zstSPI_DEFINE] = zstServiceFnOf(&ziiSPIDefine);
  s[zstSPI_DELETE] = zstServiceFnOf(&ziiSPIDelete);
  s[zstSPI_PERF1] = zstServiceFnOf(&ziiSPIPerf1);
  s[zstSPI_PURGE] = zstServiceFnOf(&ziiSPIPurge);
  s[zstSPI_INQ1] = zstServiceFnOf(&ziiSPIInq1);
  s[zstSPI_SET1] = zstServiceFnOf(&ziiSPISet1);
  s[zstSPI_INQ_REAL_NAME] = zstServiceFnOf(&ziiSPIInqRealName);
  s[zstSPI_INQ_KJ_NAME] = zstServiceFnOf(&ziiSPIInqKJName);
  s[zstSPI_REBUILD_OBJECT] = zstServiceFnOf(&ziiSPIRebuildObject);
  s[zstSPI_RECORD_IMAGE] = zstServiceFnOf(&ziiSPIRecordImage);
  s[zstSPI_ENQUIRE_TRANSACTIONS] = zstServiceFnOf(&ziiSPIEnquireTransactions);
  s[zstSPI_RESOLVE_TRANSACTION] = zstServiceFnOf(&ziiSPIResolveTransaction);
  s[zstSPI_INQUIRE_RESOURCE_MGRS] = zstServiceFnOf(&ziiSPIInquireResourceMgrs);
  s[zstSPI_INQUIRE_XA_TRANSACTIONS] = zstServiceFnOf(&ziiSPIInquireXATransactions);
  s[zstSPI_DELIVER_OUTCOME] = zstServiceFnOf(&ziiSPIDeliverOutcome);
  s[zstSPI_RESOLVE_XA_TRANSACTIONS] = zstServiceFnOf(&ziiSPIResolveXATransactions);
  s[zstSPI_ADOPT_USER] = zstServiceFnOf(&ziiSPIAdoptUser);
  s[zstSPI_SET_OBJECT_AUTHORITY] = zstServiceFnOf(&ziiSPISetObjectAuthority);
  s[zstSPI_GET_OBJECT_AUTHORITY] = zstServiceFnOf(&ziiSPIGetObjectAuthority);
  s[zstSPI_CREATE_SCRATCH_PAD] = zstServiceFnOf(&ziiSPICreateScratchPad);
  s[zstSPI_DELETE_SCRATCH_PAD] = zstServiceFnOf(&ziiSPIDeleteScratchPad);
  s[zstSPI_OPEN_SCRATCH_PAD] = zstServiceFnOf(&ziiSPIOpenScratchPad);
  s[zstSPI_CLOSE_SCRATCH_PAD] = zstServiceFnOf(&ziiSPICloseScratchPad);
  s[zstSPI_QUERY_SCRATCH_PAD] = zstServiceFnOf(&ziiSPIQueryScratchPad);
  s[zstSPI_UPDATE_SCRATCH_PAD] = zstServiceFnOf(&ziiSPIUpdateScratchPad);
  s[zstSPI_PREPARE] = zstServiceFnOf(&ziiSPIPrepare);
}

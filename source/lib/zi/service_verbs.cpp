/*
 * The IPC implementations of the internal-service slots (service_bodies.h):
 * each lays its request out as pieces (the fixed head, then the caller's
 * arrays and buffers whole, without looking into them), which the segmenting
 * send carries to the agent in one packet or several, waits for the one
 * reply, copies the outputs the service returns under the conditions it
 * returns them, and deletes the reply. A table gives each slot its trace
 * identity, request, head length and the outcomes that have outputs; one
 * routine (exchange) does the rest, so a slot says only what its head holds,
 * what follows it and where its outputs lie in the reply.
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
#include <iterator>

#include "ffst.h"
#include "service_bodies.h"
#include "trace.h"
#include "zi_internal.h"
#include "zst/internal_services.h"

namespace {

constexpr int32_t kMaxIntegerSelector = 2000;
const uint8_t kSpare[4] = {0, 0, 0, 0};

uint32_t nonnegative(int32_t n) { return n > 0 ? static_cast<uint32_t>(n) : 0u; }

// When a slot's outputs come from its reply.
enum class When : uint8_t {
  Never,             // the service returns its codes alone
  Completed,         // CompCode 0
  NotFailed,         // CompCode 0 or 1
  CompletedOrShort,  // CompCode 0, or the buffer too small (the length it needs)
  NamesGiven,        // CompCode 0, or the file names given cut (28723) or of a damaged object (2101)
  Always,            // whatever the outcome: the attribute errors of define and set
};

// A slot: its trace identity, its request, the bytes of the fixed head it sends, when it reads its reply.
struct Slot {
  zstServiceSlot index;
  FunctionId fid;
  char id[5];
  uint32_t code;
  uint32_t headLength;
  When when;
};

// The scratch pads and prepare have no trace identity of their own in the IPC client: they trace as their entry points.
constexpr Slot kSlots[] = {
    {zstSPI_DEFINE, KJFN_ziiSPIDefine, "ZVDI", ipcZVDI, sizeof(ziSPIDefineRequest), When::Always},
    {zstSPI_DELETE, KJFN_ziiSPIDelete, "ZVDE", ipcZVDE, sizeof(ziSPIDeleteRequest), When::Never},
    {zstSPI_PERF1, KJFN_ziiSPIPerf1, "ZVPE", ipcZVPE, sizeof(ziSPIPerfRequest), When::Completed},
    {zstSPI_PURGE, KJFN_ziiSPIPurge, "ZVPU", ipcZVPU, sizeof(ziSPISelectorRequest), When::Never},
    {zstSPI_INQ1, KJFN_ziiSPIInq1, "ZVI1", ipcZVI1, sizeof(ziSPIInquireRequest), When::NotFailed},
    {zstSPI_SET1, KJFN_ziiSPISet1, "ZVS1", ipcZVS1, sizeof(ziSPISetRequest), When::Always},
    {zstSPI_INQ_REAL_NAME, KJFN_ziiSPIInqRealName, "ZVIR", ipcZVIR, sizeof(ziSPIRealNameRequest), When::NamesGiven},
    {zstSPI_INQ_KJ_NAME, KJFN_ziiSPIInqKJName, "ZVIM", ipcZVIM, sizeof(ziSPIKJNameRequest), When::Completed},
    {zstSPI_REBUILD_OBJECT, KJFN_ziiSPIRebuildObject, "ZVRO", ipcZVRO, sizeof(ziSPISelectorRequest), When::Never},
    {zstSPI_RECORD_IMAGE, KJFN_ziiSPIRecordImage, "ZVRI", ipcZVRI, sizeof(ziSPISelectorRequest), When::Never},
    {zstSPI_ENQUIRE_TRANSACTIONS, KJFN_ziiSPIEnquireTransactions, "ZVET", ipcZVET,
     sizeof(ziSPIEnquireTransactionsRequest), When::NotFailed},
    {zstSPI_RESOLVE_TRANSACTION, KJFN_ziiSPIResolveTransaction, "ZVRT", ipcZVRT,
     sizeof(ziSPIResolveTransactionRequest), When::Never},
    {zstSPI_INQUIRE_RESOURCE_MGRS, KJFN_ziiSPIInquireResourceMgrs, "ZVRM", ipcZVRM, ziSPI_RESOURCE_MANAGERS_REQUEST,
     When::CompletedOrShort},
    {zstSPI_INQUIRE_XA_TRANSACTIONS, KJFN_ziiSPIInquireXATransactions, "ZVIX", ipcZVIX, sizeof(ziSPIBufferRequest),
     When::NotFailed},
    {zstSPI_DELIVER_OUTCOME, KJFN_ziiSPIDeliverOutcome, "ZVDO", ipcZVDO, sizeof(ziSPIDeliverOutcomeRequest),
     When::Never},
    {zstSPI_RESOLVE_XA_TRANSACTIONS, KJFN_ziiSPIResolveXATransactions, "ZVRX", ipcZVRX, sizeof(IpcConnRequestHeader),
     When::Never},
    {zstSPI_ADOPT_USER, KJFN_ziiSPIAdoptUser, "ZVAU", ipcZVAU, sizeof(ziSPIAdoptUserRequest), When::Never},
    {zstSPI_SET_OBJECT_AUTHORITY, KJFN_ziiSPISetObjectAuthority, "ZVSA", ipcZVSA, sizeof(ziSPIAuthorityRequest),
     When::Never},
    {zstSPI_GET_OBJECT_AUTHORITY, KJFN_ziiSPIGetObjectAuthority, "ZVGA", ipcZVGA, sizeof(ziSPIAuthorityRequest),
     When::Completed},
    {zstSPI_CREATE_SCRATCH_PAD, KJFN_lpiSPICreateScratchPad, "ZVTD", ipcZVTD, ziSPI_CREATE_PAD_REQUEST, When::Never},
    {zstSPI_DELETE_SCRATCH_PAD, KJFN_lpiSPIDeleteScratchPad, "ZVTC", ipcZVTC, ziSPI_NAMED_PAD_REQUEST, When::Never},
    {zstSPI_OPEN_SCRATCH_PAD, KJFN_lpiSPIOpenScratchPad, "ZVTO", ipcZVTO, ziSPI_NAMED_PAD_REQUEST, When::Completed},
    {zstSPI_CLOSE_SCRATCH_PAD, KJFN_lpiSPICloseScratchPad, "ZVTL", ipcZVTL, ziSPI_CLOSE_PAD_REQUEST, When::Completed},
    {zstSPI_QUERY_SCRATCH_PAD, KJFN_lpiSPIQueryScratchPad, "ZVTQ", ipcZVTQ, sizeof(ziSPIPadDataRequest),
     When::Completed},
    {zstSPI_UPDATE_SCRATCH_PAD, KJFN_lpiSPIUpdateScratchPad, "ZVTU", ipcZVTU, sizeof(ziSPIPadDataRequest),
     When::Never},
    {zstSPI_PREPARE, KJFN_lpiSPIPrepare, "ZVPR", ipcZVPR, sizeof(IpcConnRequestHeader), When::Never},
};

// Whether the row's request code is known under the row's identifier.
constexpr bool known_request(const Slot &slot) {
  for (const IpcCodeEntry &e : zcpCodeTable)
    if (e.RequestCode == slot.code) return zcpSameId(e.Request, slot.id);
  return false;
}

constexpr bool slots_in_order() {
  for (size_t i = 0; i < std::size(kSlots); ++i)
    if (static_cast<size_t>(kSlots[i].index) != i || !known_request(kSlots[i])) return false;
  return std::size(kSlots) == zstSPI_PREPARE + 1;
}
static_assert(slots_in_order(), "one row a slot, in the order of the slots, each with its own request code");

bool reads_reply(When when, int32_t compCode, int32_t reason) {
  switch (when) {
    case When::Completed: return compCode == 0;
    case When::NotFailed: return compCode != 2;
    case When::CompletedOrShort: return compCode == 0 || reason == static_cast<int32_t>(lpiRC_BUFFER_TOO_SMALL);
    case When::NamesGiven:
      return compCode == 0 || reason == static_cast<int32_t>(lpiRC_FIELD_TOO_SHORT) || reason == KJRC_OBJECT_DAMAGED;
    case When::Always: return true;
    case When::Never: break;
  }
  return false;
}

struct Piece {
  const void *address;
  uint32_t length;
  int32_t reason; /* the reason when the caller's area cannot be read */
};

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

// The outputs most services return: fixed places of a reply that must hold need bytes (need 0: none).
struct Copies {
  struct Out {
    void *to;
    uint32_t at;
    uint32_t length;
  };
  uint32_t need;
  Out out[3];
  void operator()(const HSHMEMB &reply, int32_t *compCode, int32_t *reason) const {
    if (need == 0) return;
    if (const uint8_t *r = reply_bytes(reply, need, compCode, reason))
      for (const Out &o : out) copy_out(o.to, r + o.at, o.length);
  }
};

// One word of a reply: the authority, a pad's handle.
Copies word_of(void *to) { return Copies{sizeof(ziSPIWordReply), {{to, offsetof(ziSPIWordReply, Word), 4}}}; }

/*
 * Every slot: the entry traced; the request's fixed head cleared, its
 * connection header filled and the rest by fill; the head and the tail sent as
 * one request (the segmenting send carries them in one packet or several);
 * read given the reply when the slot's outcome has outputs; the reply deleted
 * (a failed delete is a stop) and the exit traced.
 */
template <zstServiceSlot Index, typename Head, typename Fill, typename Read = Copies>
ReturnCode exchange(PCD *pcd, int32_t *compCode, int32_t *reason, Fill fill, std::initializer_list<Piece> tail = {},
                    Read read = {}) {
  constexpr Slot slot = kSlots[Index];
  static_assert(slot.headLength <= sizeof(Head), "the head sent lies within the record");
  xtrFNC_ENTRY(slot.fid);
  Head h;
  std::memset(&h, 0, sizeof h);
  ziFillConnRequest(reinterpret_cast<IpcConnRequestHeader *>(&h), pcd, slot.id, slot.code);
  fill(h);
  const void *addresses[6] = {&h};
  uint32_t lengths[6] = {slot.headLength};
  int32_t reasons[6] = {ziPIECE_OURS};
  uint32_t n = 1;
  for (const Piece &p : tail) {
    addresses[n] = p.address;
    lengths[n] = p.length;
    reasons[n] = p.reason;
    ++n;
  }
  HSHMEMB reply = NULL_HSHMEMB;
  *compCode = *reason = 0;
  if (ziiVSendReceiveAgent(pcd, n, addresses, lengths, reasons, &reply, compCode, reason) == 0 &&
      reads_reply(slot.when, *compCode, *reason))
    read(reply, compCode, reason);
  ziDeleteReply(pcd, &reply, compCode, reason);
  xtrFNC_EXIT(slot.fid, static_cast<uint32_t>(*reason));
  return static_cast<ReturnCode>(*reason);
}

// A request that names its object by selector alone: purge, rebuild object, record image.
template <zstServiceSlot Index>
ReturnCode selector_only(PCD *pcd, ObjectSelector *selector, int32_t *compCode, int32_t *reason) {
  return exchange<Index, ziSPISelectorRequest>(pcd, compCode, reason,
                                               [&](ziSPISelectorRequest &h) { h.Selector = *selector; });
}

// The header alone: resolve global transactions and prepare.
template <zstServiceSlot Index>
ReturnCode header_only(PCD *pcd, int32_t *compCode, int32_t *reason) {
  return exchange<Index, IpcConnRequestHeader>(pcd, compCode, reason, [](IpcConnRequestHeader &) {});
}

// The length of a text with its NUL, 0 for none.
uint32_t text_length(const char *text) { return text != nullptr ? static_cast<uint32_t>(std::strlen(text)) + 1 : 0; }

// Set and get authority: the head, then the entity's two texts with their NULs.
template <zstServiceSlot Index, typename Read = Copies>
ReturnCode authority_request(PCD *pcd, const char qmName[48], const EntityDescriptor *entity, int32_t entityType,
                             const char objectName[48], int32_t objectType, int32_t value, int32_t *compCode,
                             int32_t *reason, Read read = {}) {
  const char *first = entity != nullptr ? entity->EntityName : nullptr;
  const char *second = entity != nullptr ? entity->Second : nullptr;
  const uint32_t l1 = text_length(first), l2 = text_length(second);
  return exchange<Index, ziSPIAuthorityRequest>(
      pcd, compCode, reason,
      [&](ziSPIAuthorityRequest &h) {
        std::memcpy(h.QMgrName, qmName, sizeof h.QMgrName);
        h.Length1 = static_cast<int32_t>(l1);
        h.Length2 = static_cast<int32_t>(l2);
        h.EntityType = entityType;
        std::memcpy(h.ObjectName, objectName, sizeof h.ObjectName);
        h.ObjectType = objectType;
        h.Value = value;
      },
      {{first, l1, KJRC_UNEXPECTED_ERROR}, {second, l2, KJRC_UNEXPECTED_ERROR}, {kSpare, 4, ziPIECE_OURS}}, read);
}

// Define and set: the head with the counts filled, then the selectors, the integers and the
// characters back to back; the attribute errors come back whatever the outcome.
template <zstServiceSlot Index, typename Head, typename Fill>
ReturnCode attribute_exchange(PCD *pcd, Fill fill, int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                              int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *attrErrors,
                              int32_t *compCode, int32_t *reason) {
  const uint32_t s = 4 * nonnegative(selectorCount), i = 4 * nonnegative(intAttrCount), c = nonnegative(charAttrLength);
  return exchange<Index, Head>(
      pcd, compCode, reason,
      [&](Head &h) {
        fill(h);
        h.SelectorCount = selectorCount;
        h.IntAttrCount = intAttrCount;
        h.CharAttrLength = charAttrLength;
      },
      {{selectors, s, KJRC_SELECTOR_ERROR},
       {intAttrs, i, KJRC_INT_ATTRS_ARRAY_ERROR},
       {charAttrs, c, KJRC_CHAR_ATTRS_ERROR},
       {kSpare, 4, ziPIECE_OURS}},
      s > 0 ? Copies{ziSPI_HEADER_REPLY + s, {{attrErrors, ziSPI_HEADER_REPLY, s}}} : Copies{});
}

// A scratch-pad request naming the pad: create, delete, open.
template <zstServiceSlot Index>
ReturnCode named_pad(PCD *pcd, const char name[48], int32_t dataLength, int32_t numRecords, int32_t *compCode,
                     int32_t *reason, Copies read = {}) {
  return exchange<Index, ziSPIPadRequest>(
      pcd, compCode, reason,
      [&](ziSPIPadRequest &h) {
        std::memcpy(h.ObjectName, name, sizeof h.ObjectName);
        h.DataLength = dataLength;
        h.NumRecords = numRecords;
      },
      {}, read);
}

}  // namespace

extern "C" {

ReturnCode ziiSPIDefine(PCD *pcd, int32_t options, ObjectSelector *selector, char likeName[48],
                        int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                        int32_t charAttrLength, char *charAttrs, int32_t *attrErrors, int32_t *compCode,
                        int32_t *reason) noexcept {
  return attribute_exchange<zstSPI_DEFINE, ziSPIDefineRequest>(
      pcd,
      [&](ziSPIDefineRequest &h) {
        h.Options = options;
        h.Selector = *selector;
        if (likeName != nullptr) std::memcpy(h.LikeName, likeName, sizeof h.LikeName);
        else std::memset(h.LikeName, ' ', sizeof h.LikeName);
      },
      selectorCount, selectors, intAttrCount, intAttrs, charAttrLength, charAttrs, attrErrors, compCode, reason);
}

ReturnCode ziiSPIDelete(PCD *pcd, ObjectSelector *selector, int32_t options, int32_t *compCode,
                        int32_t *reason) noexcept {
  return exchange<zstSPI_DELETE, ziSPIDeleteRequest>(pcd, compCode, reason, [&](ziSPIDeleteRequest &h) {
    h.Options = options;
    h.Selector = *selector;
  });
}

ReturnCode ziiSPIPerf1(PCD *pcd, ObjectSelector *selector, PerfRecord *perf, int32_t *compCode,
                       int32_t *reason) noexcept {
  return exchange<zstSPI_PERF1, ziSPIPerfRequest>(
      pcd, compCode, reason,
      [&](ziSPIPerfRequest &h) {
        h.Selector = *selector;
        if (perf != nullptr) h.Perf = *perf;
      },
      {}, Copies{sizeof(ziSPIPerfReply), {{perf, offsetof(ziSPIPerfReply, Perf), sizeof(PerfRecord)}}});
}

ReturnCode ziiSPIPurge(PCD *pcd, ObjectSelector *selector, int32_t *compCode, int32_t *reason) noexcept {
  return selector_only<zstSPI_PURGE>(pcd, selector, compCode, reason);
}

ReturnCode ziiSPIInq1(PCD *pcd, ObjectSelector *selector, int32_t selectorCount, int32_t *selectors,
                      int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                      int32_t *compCode, int32_t *reason) noexcept {
  // The reply is read as far as it holds the outputs, without a report when it holds fewer.
  auto read = [&](const HSHMEMB &reply, int32_t *, int32_t *) {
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
  };
  return exchange<zstSPI_INQ1, ziSPIInquireRequest>(
      pcd, compCode, reason,
      [&](ziSPIInquireRequest &h) {
        h.Selector = *selector;
        h.SelectorCount = selectorCount;
        h.IntAttrCount = intAttrCount;
        h.CharAttrLength = charAttrLength;
      },
      {{selectors, 4 * nonnegative(selectorCount), KJRC_SELECTOR_ERROR}, {kSpare, 4, ziPIECE_OURS}}, read);
}

ReturnCode ziiSPISet1(PCD *pcd, ObjectSelector *selector, int32_t options, int32_t selectorCount, int32_t *selectors,
                      int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs,
                      int32_t *attrErrors, int32_t *compCode, int32_t *reason) noexcept {
  return attribute_exchange<zstSPI_SET1, ziSPISetRequest>(
      pcd,
      [&](ziSPISetRequest &h) {
        h.Selector = *selector;
        h.Options = options;
      },
      selectorCount, selectors, intAttrCount, intAttrs, charAttrLength, charAttrs, attrErrors, compCode, reason);
}

ReturnCode ziiSPIInqRealName(PCD *pcd, ObjectSelector *selector, char *name1, int32_t *length1, char *name2,
                             int32_t *length2, char *kind, int32_t *kindLength, int32_t *compCode,
                             int32_t *reason) noexcept {
  const int32_t asked1 = length1 != nullptr ? *length1 : 0, asked2 = length2 != nullptr ? *length2 : 0;
  auto read = [&](const HSHMEMB &reply, int32_t *cc, int32_t *rs) {
    const uint32_t room1 = nonnegative(asked1), room2 = nonnegative(asked2);
    const uint32_t areas = sizeof(ziSPIRealNameReply);
    if (const uint8_t *r = reply_bytes(reply, areas + room1 + room2 + ziSPI_KIND_LENGTH, cc, rs)) {
      ziSPIRealNameReply got;
      std::memcpy(&got, r, sizeof got);
      *length1 = got.Length1;
      *length2 = got.Length2;
      copy_out(name1, r + areas, std::min(room1, nonnegative(got.Length1)));
      copy_out(name2, r + areas + room1, std::min(room2, nonnegative(got.Length2)));
      // The kind is what tells the catalogue from every other object: it reaches the caller as well.
      const uint32_t kindRoom = kindLength != nullptr ? std::min<uint32_t>(nonnegative(*kindLength), ziSPI_KIND_LENGTH) : 0;
      if (kind != nullptr && kindRoom > 0) {
        *kindLength = static_cast<int32_t>(std::min(kindRoom, nonnegative(got.Length3)));
        copy_out(kind, r + areas + room1 + room2, static_cast<uint32_t>(*kindLength));
      }
    }
  };
  return exchange<zstSPI_INQ_REAL_NAME, ziSPIRealNameRequest>(
      pcd, compCode, reason,
      [&](ziSPIRealNameRequest &h) {
        h.Selector = *selector;
        h.Length1 = asked1;
        h.Length2 = asked2;
        h.Length3 = ziSPI_KIND_LENGTH;
      },
      {}, read);
}

ReturnCode ziiSPIInqKJName(PCD *pcd, const char *fileName1, int32_t length1, const char *fileName2, int32_t length2,
                           char objectName[48], int32_t *objectType, int32_t *compCode, int32_t *reason) noexcept {
  return exchange<zstSPI_INQ_KJ_NAME, ziSPIKJNameRequest>(
      pcd, compCode, reason,
      [&](ziSPIKJNameRequest &h) {
        h.Length1 = length1;
        h.Length2 = length2;
      },
      {{fileName1, nonnegative(length1), KJRC_UNEXPECTED_ERROR},
       {fileName2, nonnegative(length2), KJRC_UNEXPECTED_ERROR},
       {kSpare, 4, ziPIECE_OURS}},
      Copies{sizeof(ziSPIKJNameReply),
             {{objectName, offsetof(ziSPIKJNameReply, ObjectName), 48},
              {objectType, offsetof(ziSPIKJNameReply, ObjectType), 4}}});
}

ReturnCode ziiSPIRebuildObject(PCD *pcd, ObjectSelector *selector, int32_t *compCode, int32_t *reason) noexcept {
  return selector_only<zstSPI_REBUILD_OBJECT>(pcd, selector, compCode, reason);
}

ReturnCode ziiSPIRecordImage(PCD *pcd, ObjectSelector *selector, int32_t *compCode, int32_t *reason) noexcept {
  return selector_only<zstSPI_RECORD_IMAGE>(pcd, selector, compCode, reason);
}

ReturnCode ziiSPIEnquireTransactions(PCD *pcd, int32_t bufferLength, int32_t options, void *buffer,
                                     int32_t *dataLength, int32_t *compCode, int32_t *reason) noexcept {
  const uint32_t room = nonnegative(bufferLength);
  return exchange<zstSPI_ENQUIRE_TRANSACTIONS, ziSPIEnquireTransactionsRequest>(
      pcd, compCode, reason,
      [&](ziSPIEnquireTransactionsRequest &h) {
        h.BufferLength = bufferLength;
        h.Options = options;
      },
      {},
      Copies{static_cast<uint32_t>(sizeof(ziSPIDataReply)) + room,
             {{dataLength, offsetof(ziSPIDataReply, DataLength), 4}, {buffer, sizeof(ziSPIDataReply), room}}});
}

ReturnCode ziiSPIResolveTransaction(PCD *pcd, void *transaction, int32_t action, int32_t *compCode,
                                    int32_t *reason) noexcept {
  return exchange<zstSPI_RESOLVE_TRANSACTION, ziSPIResolveTransactionRequest>(
      pcd, compCode, reason,
      [&](ziSPIResolveTransactionRequest &h) {
        h.Action = action;
        std::memcpy(h.Transaction, transaction, sizeof h.Transaction);
      },
      {{kSpare, 3, ziPIECE_OURS}});
}

ReturnCode ziiSPIInquireResourceMgrs(PCD *pcd, int32_t bufferLength, void *buffer, int32_t *dataLength,
                                     int32_t *requiredLength, int32_t *compCode, int32_t *reason) noexcept {
  const uint32_t room = nonnegative(bufferLength);
  // A whole answer gives the data and its length; a buffer too small only the length it needs.
  auto read = [&](const HSHMEMB &reply, int32_t *cc, int32_t *rs) {
    const bool whole = *cc == 0;
    if (const uint8_t *r = reply_bytes(reply, sizeof(ziSPITwoWordsReply) + (whole ? room : 0), cc, rs)) {
      if (whole) {
        copy_out(dataLength, r + offsetof(ziSPITwoWordsReply, First), 4);
        copy_out(buffer, r + sizeof(ziSPITwoWordsReply), room);
      } else {
        copy_out(requiredLength, r + offsetof(ziSPITwoWordsReply, Second), 4);
      }
    }
  };
  return exchange<zstSPI_INQUIRE_RESOURCE_MGRS, ziSPIBufferRequest>(
      pcd, compCode, reason, [&](ziSPIBufferRequest &h) { h.BufferLength = bufferLength; }, {}, read);
}

ReturnCode ziiSPIInquireXATransactions(PCD *pcd, int32_t bufferLength, void *buffer, int32_t options,
                                       int32_t *dataLength, int32_t *second, int32_t *compCode,
                                       int32_t *reason) noexcept {
  const uint32_t room = nonnegative(bufferLength);
  return exchange<zstSPI_INQUIRE_XA_TRANSACTIONS, ziSPIBufferRequest>(
      pcd, compCode, reason,
      [&](ziSPIBufferRequest &h) {
        h.BufferLength = bufferLength;
        h.Options = options;
      },
      {},
      Copies{static_cast<uint32_t>(sizeof(ziSPITwoWordsReply)) + room,
             {{dataLength, offsetof(ziSPITwoWordsReply, First), 4},
              {second, offsetof(ziSPITwoWordsReply, Second), 4},
              {buffer, sizeof(ziSPITwoWordsReply), room}}});
}

ReturnCode ziiSPIDeliverOutcome(PCD *pcd, uint32_t tranHigh, uint32_t tranLow, int32_t outcome, int32_t *compCode,
                                int32_t *reason) noexcept {
  return exchange<zstSPI_DELIVER_OUTCOME, ziSPIDeliverOutcomeRequest>(pcd, compCode, reason,
                                                                     [&](ziSPIDeliverOutcomeRequest &h) {
                                                                       h.Outcome = outcome;
                                                                       h.TranHigh = tranHigh;
                                                                       h.TranLow = tranLow;
                                                                     });
}

ReturnCode ziiSPIResolveXATransactions(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  return header_only<zstSPI_RESOLVE_XA_TRANSACTIONS>(pcd, compCode, reason);
}

ReturnCode ziiSPIAdoptUser(PCD *pcd, int32_t flags, UserContext *user, char applName[28], int32_t applType,
                           uint8_t *accountingToken, int32_t checkWord, int32_t *compCode, int32_t *reason) noexcept {
  return exchange<zstSPI_ADOPT_USER, ziSPIAdoptUserRequest>(pcd, compCode, reason, [&](ziSPIAdoptUserRequest &h) {
    h.Flags = flags;
    // Only what the flags name is taken from the caller.
    if ((flags & 0x1) != 0 && user != nullptr) h.User = *user;
    if ((flags & 0x2) != 0 && applName != nullptr) std::memcpy(h.ApplName, applName, sizeof h.ApplName);
    if ((flags & 0x4) != 0 && accountingToken != nullptr)
      std::memcpy(h.AccountingToken, accountingToken, sizeof h.AccountingToken);
    if ((flags & 0x8) != 0) h.ApplType = applType;
    h.CheckWord = checkWord;
  });
}

ReturnCode ziiSPISetObjectAuthority(PCD *pcd, char qmName[48], EntityDescriptor *entity, int32_t entityType,
                                    char objectName[48], int32_t objectType, int32_t authority, int32_t *compCode,
                                    int32_t *reason) noexcept {
  return authority_request<zstSPI_SET_OBJECT_AUTHORITY>(pcd, qmName, entity, entityType, objectName, objectType,
                                                        authority, compCode, reason);
}

ReturnCode ziiSPIGetObjectAuthority(PCD *pcd, char qmName[48], EntityDescriptor *entity, int32_t entityType,
                                    char objectName[48], int32_t objectType, int32_t explicitOnly, int32_t *authority,
                                    int32_t *compCode, int32_t *reason) noexcept {
  return authority_request<zstSPI_GET_OBJECT_AUTHORITY>(pcd, qmName, entity, entityType, objectName, objectType,
                                                        explicitOnly, compCode, reason, word_of(authority));
}

ReturnCode ziiSPICreateScratchPad(PCD *pcd, char name[48], int32_t dataLength, int32_t numRecords, int32_t *compCode,
                                  int32_t *reason) noexcept {
  return named_pad<zstSPI_CREATE_SCRATCH_PAD>(pcd, name, dataLength, numRecords, compCode, reason);
}

ReturnCode ziiSPIDeleteScratchPad(PCD *pcd, char name[48], int32_t *compCode, int32_t *reason) noexcept {
  return named_pad<zstSPI_DELETE_SCRATCH_PAD>(pcd, name, 0, 0, compCode, reason);
}

ReturnCode ziiSPIOpenScratchPad(PCD *pcd, char name[48], KJHOBJ *hobj, int32_t *compCode, int32_t *reason) noexcept {
  return named_pad<zstSPI_OPEN_SCRATCH_PAD>(pcd, name, 0, 0, compCode, reason, word_of(hobj));
}

ReturnCode ziiSPICloseScratchPad(PCD *pcd, KJHOBJ *hobj, int32_t *compCode, int32_t *reason) noexcept {
  return exchange<zstSPI_CLOSE_SCRATCH_PAD, ziSPIPadDataRequest>(
      pcd, compCode, reason, [&](ziSPIPadDataRequest &h) { h.Hobj = static_cast<uint32_t>(*hobj); }, {},
      word_of(hobj));
}

ReturnCode ziiSPIQueryScratchPad(PCD *pcd, KJHOBJ hobj, int32_t flags, int32_t *bufferLength, void *buffer,
                                 int32_t *compCode, int32_t *reason) noexcept {
  const int32_t asked = *bufferLength;
  const uint32_t room = nonnegative(asked);
  // The length the pad holds comes first: the data is read only as far as both it and the buffer go.
  auto read = [&](const HSHMEMB &reply, int32_t *cc, int32_t *rs) {
    if (const uint8_t *r = reply_bytes(reply, sizeof(ziSPIDataReply), cc, rs)) {
      int32_t got = 0;
      std::memcpy(&got, r + offsetof(ziSPIDataReply, DataLength), 4);
      const uint32_t n = std::min(room, nonnegative(got));
      if (reply_bytes(reply, sizeof(ziSPIDataReply) + n, cc, rs) != nullptr) {
        *bufferLength = got;
        copy_out(buffer, r + sizeof(ziSPIDataReply), n);
      }
    }
  };
  return exchange<zstSPI_QUERY_SCRATCH_PAD, ziSPIPadDataRequest>(
      pcd, compCode, reason,
      [&](ziSPIPadDataRequest &h) {
        h.Hobj = static_cast<uint32_t>(hobj);
        h.Flags = flags;
        h.BufferLength = asked;
      },
      {{buffer, room, KJRC_BUFFER_ERROR}, {kSpare, 3, ziPIECE_OURS}}, read);
}

ReturnCode ziiSPIUpdateScratchPad(PCD *pcd, KJHOBJ hobj, int32_t flags, int32_t bufferLength, void *buffer,
                                  int32_t *compCode, int32_t *reason) noexcept {
  return exchange<zstSPI_UPDATE_SCRATCH_PAD, ziSPIPadDataRequest>(
      pcd, compCode, reason,
      [&](ziSPIPadDataRequest &h) {
        h.Hobj = static_cast<uint32_t>(hobj);
        h.Flags = flags;
        h.BufferLength = bufferLength;
      },
      {{buffer, nonnegative(bufferLength), KJRC_BUFFER_ERROR}, {kSpare, 3, ziPIECE_OURS}});
}

ReturnCode ziiSPIPrepare(PCD *pcd, int32_t *compCode, int32_t *reason) noexcept {
  return header_only<zstSPI_PREPARE>(pcd, compCode, reason);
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

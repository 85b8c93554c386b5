/*
 * The receiving side of distribution lists and the channel's set-up for them
 * (list_delivery.h). Every buffer is private to the call and freed before it
 * returns; the header is read through the checked view of
 * sender/distribution_lists.h, so nothing read from the partner is used
 * before it has been bounded by the message.
 */
#include "receiver/list_delivery.h"

#include <cstring>
#include <memory>
#include <new>

#include "dates.h"
#include "definitions/channel_definitions.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "lqm/kernel/report_messages.h"
#include "queue_manager_services.h"
#include "receiver/message_delivery.h"
#include "segments/transmission_segments.h"
#include "sender/distribution_lists.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 20;
// Offsets in a transmission queue message: the remote queue name at 8, the remote queue manager
// name at 8 + 48 = 56, the inner descriptor at 56 + 48 = 104, and the distribution header after
// that descriptor.
constexpr uint32_t kXqh = rrsDH_AT;
constexpr uint32_t kInner = 104;
constexpr uint32_t kRemoteQ = 8, kRemoteQMgr = 56;
constexpr int32_t kDlh = kqiDLH_LENGTH;
// The group id's place in a descriptor extension, and the length the data must have before it is
// written there: 32 + 24 = 56 lies within 72.
constexpr uint32_t kMdeGroupId = 32, kMdeMinimum = 72;
constexpr int32_t kMultipleReasons = KJRC_MULTIPLE_REASONS;
static_assert(sizeof(KJDLH) == kqiDLH_LENGTH && sizeof(KJRR) == 8 && sizeof(KJOR) == 96,
              "dead-letter header, response and object records as the queue manager takes them");
static_assert(kInner + KJMD_LENGTH_1 == kXqh, "the inner descriptor fills the transmission header");

// Returns zeroed elements, at least one, so a null result means failure and never an empty list.
// The failure is recorded here; callers only set their return code.
template <typename T>
std::unique_ptr<T[]> allocate(ChannelWorkArea *wa, size_t n) {
  std::unique_ptr<T[]> p(new (std::nothrow) T[n > 0 ? n : 1]());
  if (p == nullptr)
    rrxError(&wa->Error, rrcE_ALLOCATE_FAILED, static_cast<int32_t>(n * sizeof(T)), 0, 0, nullptr, 0, nullptr, 0,
             nullptr);
  return p;
}

bool blank_or_empty(const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] != ' ' && s[i] != '\0') return false;
  return true;
}

bool none(const uint8_t id[24]) {
  for (int i = 0; i < 24; ++i)
    if (id[i] != 0) return false;
  return true;
}

// Marks the channel as stopping and reports the quiescing. The flag it sets makes later list puts
// leave out fail-if-quiescing, so work in hand can still be delivered.
void note_quiescing(ChannelWorkArea *wa) {
  if (wa->Session != nullptr) rriSetStopping(wa->Session->StatusEntry);
  wa->QuiescingNoticed = 1;
  rrxError(&wa->Error, rrcI_QM_TERMINATING, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  (void)rrxReportError(wa->Subpool, &wa->Error, 0);
}

// One list put; a queue manager that quiesces gets it again without fail-if-quiescing.
void put_list(ChannelWorkArea *wa, KJOD *od, KJMD *md, KJPMO *pmo, int32_t length, const void *data, int32_t *cc,
              int32_t *rs) {
  if (!wa->QuiescingNoticed) pmo->Options |= KJPMO_FAIL_IF_QUIESCING;
  KJPUT1(wa->Hconn, od, md, pmo, length, const_cast<void *>(data), cc, rs);
  // Only quiescing earns a second put, and only one; any other failure goes back to the caller in
  // cc and rs.
  if (*cc == KJCC_FAILED && *rs == KJRC_Q_MGR_QUIESCING) {
    note_quiescing(wa);
    pmo->Options &= ~KJPMO_FAIL_IF_QUIESCING;
    KJPUT1(wa->Hconn, od, md, pmo, length, const_cast<void *>(data), cc, rs);
  }
  xtr_parms("list put to %d destinations: %d %d", od->RecsPresent, *cc, *rs);
}

// The records in this machine's order: a big-endian header's feedback words turned.
std::unique_ptr<uint8_t[]> native_records(ChannelWorkArea *wa, const DistListView &h) {
  // Widened before the multiplication, so that count times record size is not computed in 32 bits.
  const size_t size = static_cast<size_t>(h.Count) * h.RecordSize;
  std::unique_ptr<uint8_t[]> r = allocate<uint8_t>(wa, size);
  if (r == nullptr) return r;
  if (size > 0) std::memcpy(r.get(), rriDistRecord(&h, 0), size);
  if (h.BigEndian)
    for (uint32_t i = 0; i < h.Count; ++i)
      if (const uint8_t *f = rriDistField(r.get() + static_cast<size_t>(i) * h.RecordSize, h.Fields, KJPMRF_FEEDBACK)) {
        uint32_t v;
        std::memcpy(&v, f, 4);
        v = __builtin_bswap32(v);
        std::memcpy(const_cast<uint8_t *>(f), &v, 4);
      }
  return r;
}

// True when the channel definition has a retry count or names a retry exit. The answer decides
// whether failed destinations are put again singly or dead-lettered as a list.
bool retries_messages(const ChannelWorkArea *wa) {
  const ChannelDefinitionRecord *d = rriSessionDefinition(wa);
  return d != nullptr && (d->MsgRetryCount > 0 || !blank_or_empty(d->MsgRetryExit, sizeof d->MsgRetryExit));
}

// Writes one field of a put message record; when the record's field mask lacks the field, nothing
// is written.
void set_field(uint8_t *record, uint32_t fields, uint32_t bit, const void *value, size_t size) {
  if (const uint8_t *p = rriDistField(record, fields, bit)) std::memcpy(const_cast<uint8_t *>(p), value, size);
}

}  // namespace

// Fills in a message id only when it is all zero; an id that is already set stays untouched. The
// new id is 4 fixed bytes, the first 12 characters of the queue manager's name and an 8-byte
// unique tag, 24 in all.
extern "C" ReturnCode rriSetMsgId(ChannelWorkArea *wa, uint8_t msgId[24]) noexcept {
  xtrFNC_ENTRY(KJFN_rriSetMsgId);
  ReturnCode rc = 0;
  if (none(msgId)) {
    // The name is part of the id, so it is fetched first when the work area does not have it yet.
    if (blank_or_empty(wa->QMgrName, sizeof wa->QMgrName)) (void)rrxQueryQMName(wa);
    UniqueTag tag{};
    rc = xcsGetUniqueTag(&tag, wa->Subpool);
    static_assert(sizeof tag == 8, "4 + 12 + 8 bytes make the id");
    std::memcpy(msgId, "AKJ ", 4);
    std::memcpy(msgId + 4, wa->QMgrName, 12);
    std::memcpy(msgId + 16, &tag, 8);
  }
  xtrFNC_EXIT(KJFN_rriSetMsgId, rc);
  return rc;
}

// Runs in two independent steps: a sender with an open transmission queue brings that queue's
// distribution list attribute into line with the partner, then any connected channel has its
// connection options altered. A failure in the first step skips the second.
extern "C" ReturnCode rriInitDistList(ChannelWorkArea *wa, const char xmitQName[48], int32_t sender) noexcept {
  xtrFNC_ENTRY(KJFN_rriInitDistList);
  ReturnCode rc = 0;
  ChannelSession *s = wa->Session;
  if (sender == rrqLIST_SENDER && s != nullptr && s->XmitQueue != -1) {
    int32_t selector = KJIA_DIST_LISTS, value = 0, cc = 0, rs = 0;
    KJINQ(wa->Hconn, s->XmitQueue, 1, &selector, 1, &value, 0, nullptr, &cc, &rs);
    if (cc == KJCC_FAILED) {
      rrxError(&wa->Error, rrcE_KJINC_FAILED, rs, 0, 48, wa->QMgrName, 0, nullptr, 0, nullptr);
      rc = rrcE_KJINC_FAILED;
      goto done;
    }
    // The queue manager puts a list to this queue as one message only while the partner takes lists.
    const int32_t wanted = (s->Flags2 & rrtID2_DISTRIBUTION_LISTS) != 0 ? KJDL_SUPPORTED : KJDL_NOT_SUPPORTED;
    // The attribute is set only when it differs. For example, a queue left at supported is
    // switched off when the new partner's session lacks the list flag, and an equal value costs no
    // KJSET.
    if (value != wanted) {
      value = wanted;
      KJSET(wa->Hconn, s->XmitQueue, 1, &selector, 1, &value, 0, nullptr, &cc, &rs);
      if (cc == KJCC_FAILED) {
        rrxError(&wa->Error, rrcE_KJSET_FAILED, rs, 0, 48, xmitQName, 0, nullptr, 0, nullptr);
        rc = rrcE_KJSET_FAILED;
        goto done;
      }
    }
  }
  if (wa->Hconn != -1) {
    // The channel's own puts and gets are not held to the uncommitted-message limit; the alteration keeps
    // the connection's identity fields as they are.
    InternalConnectOptions options;
    std::memset(&options, 0, sizeof options);
    std::memcpy(options.StrucId, "LCNO", 4);
    options.Version = zstLCNO_VERSION_1;
    options.Options = rrqCONNECT_NO_UNCOMMITTED_LIMIT;
    options.ConnectionTag = -1;
    int32_t cc = 0, rs = 0;
    // The three calls form a chain: each runs only if the one before did not fail, so the single
    // test at the end sees the first failure's reason. The alteration comes last because it needs
    // the Uuid and Offset just queried.
    lpiSPIQueryUuid(static_cast<KJHCONN>(wa->Hconn), options.Uuid, &cc, &rs);
    if (cc != KJCC_FAILED) lpiSPIQueryOffset(static_cast<KJHCONN>(wa->Hconn), &options.Offset, &cc, &rs);
    if (cc != KJCC_FAILED) lpiSPIAlter(static_cast<KJHCONN>(wa->Hconn), 1, &options, &cc, &rs);
    if (cc == KJCC_FAILED) {
      rrxError(&wa->Error, rrcE_KJCONN_FAILED, rs, 0, 48, wa->QMgrName, 0, nullptr, 0, nullptr);
      rc = rrcE_KJCONN_FAILED;
    }
  }
done:
  xtrFNC_EXIT(KJFN_rriInitDistList, rc);
  return rc;
}

// Puts a received list message with one KJPUT1 for all its destinations. Only what failed is
// handled further, by rriAddMessageListErr when the channel retries messages and otherwise by
// rriAddDLQMessageList.
extern "C" ReturnCode rriAddMessageList(ChannelWorkArea *wa, const uint8_t *message, uint32_t length,
                                        int32_t putAuthority, int32_t underSyncpoint) noexcept {
  xtrFNC_ENTRY(KJFN_rriAddMessageList);
  ReturnCode rc = 0;
  DistListView h;
  KJMD md = KJMD_DEFAULT;
  // Only the version 1 part is in the message; the fields beyond it keep their defaults.
  std::memcpy(&md, message + kInner, KJMD_LENGTH_1);
  const char *qm = reinterpret_cast<const char *>(message + kRemoteQMgr);
  const char *qn = reinterpret_cast<const char *>(message + kRemoteQ);
  if (rriReadDistHeader(message, length, &h) != 0) {
    // A header that does not fit its message is never put in part: the whole message is dead-lettered.
    rc = rriAddDLQMessage(wa, qm, qn, &md, message + kXqh, static_cast<int32_t>(length - kXqh), rrsRC_DH_ERROR,
                          underSyncpoint);
    xtrFNC_EXIT(KJFN_rriAddMessageList, rc);
    return rc;
  }
  // The user data starts behind both headers. With a distribution header of 200 bytes and a
  // message of kXqh + 250, 50 bytes of data remain.
  const uint8_t *data = message + kXqh + h.Length;
  const int32_t dataLength = static_cast<int32_t>(length - kXqh - h.Length);
  const int32_t newIds = (h.Flags & rrsDH_NEW_MSG_IDS) != 0 ? 1 : 0;
  // A cleared id lets the queue manager generate one for each destination.
  if (newIds) std::memset(md.MsgId, 0, sizeof md.MsgId);
  // The distribution header is not put, so the descriptor must now describe what followed it; that
  // format, encoding and character set stand in the header.
  std::memcpy(md.Format, h.Format, 8);
  md.Encoding = h.Encoding;
  md.CodedCharSetId = h.Ccsid;
  std::unique_ptr<KJRR[]> responses = allocate<KJRR>(wa, h.Count);
  std::unique_ptr<KJOR[]> objects = allocate<KJOR>(wa, h.Count);
  std::unique_ptr<uint8_t[]> records = native_records(wa, h);
  if (responses == nullptr || objects == nullptr || records == nullptr) {
    rc = rrcE_ALLOCATE_FAILED;
  } else {
    // Object records hold only names, so unlike the put message records they need no byte turning.
    std::memcpy(objects.get(), rriDistObject(&h, 0), static_cast<size_t>(h.Count) * sizeof(KJOR));
    KJOD od = KJOD_DEFAULT;
    od.Version = KJOD_VERSION_3;
    // A non-zero record count makes this a list put. The queue manager writes one response for
    // each destination into the response array.
    od.RecsPresent = static_cast<int32_t>(h.Count);
    od.ObjectRecPtr = objects.get();
    od.ResponseRecPtr = responses.get();
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Version = KJPMO_VERSION_2;
    // Without per-destination fields no put message records are passed, and the descriptor applies
    // to all destinations.
    if (h.Fields != 0) {
      pmo.RecsPresent = static_cast<int32_t>(h.Count);
      pmo.PutMsgRecFields = static_cast<int32_t>(h.Fields);
      pmo.PutMsgRecPtr = records.get();
    }
    const ChannelDefinitionRecord *d = rriSessionDefinition(wa);
    // Context authority comes from the argument or, when that defers to the channel, from its
    // definition. The put is then checked against the user in the message's descriptor, with the
    // security id taken from its accounting token.
    if (putAuthority == rrqAUTH_CONTEXT ||
        (putAuthority == rrqAUTH_CHANNEL && d != nullptr && d->PutAuthority == rrqAUTH_CONTEXT)) {
      pmo.Options |= KJPMO_ALTERNATE_USER_AUTHORITY;
      std::memcpy(od.AlternateUserId, md.UserIdentifier, sizeof od.AlternateUserId);
      rriSecurityIdFromToken(md.AccountingToken, od.AlternateSecurityId);
    }
    pmo.Options |= (underSyncpoint ? KJPMO_SYNCPOINT : KJPMO_NO_SYNCPOINT) | KJPMO_SET_ALL_CONTEXT;
    // The put gets a copy because KJPUT1 writes into the descriptor it is given; md has to stay as
    // received for the dead-letter path.
    KJMD put = md;
    int32_t cc = 0, rs = 0;
    put_list(wa, &od, &put, &pmo, dataLength, data, &cc, &rs);
    // A list can succeed in part. If one of three destinations is full, the reason is
    // kMultipleReasons and only the responses tell which one failed; with any other reason the
    // failure holds for all three.
    if (cc == KJCC_FAILED || rs == kMultipleReasons) {
      if (retries_messages(wa))
        rc = rriAddMessageListErr(wa, message, length, putAuthority, responses.get(), cc, rs, underSyncpoint);
      else
        rc = rriAddDLQMessageList(wa, &md, data, dataLength, h.Count, h.Fields, newIds, objects.get(),
                                  h.Fields != 0 ? records.get() : nullptr, rs == kMultipleReasons ? responses.get() : nullptr,
                                  rs, underSyncpoint);
    }
  }
  xtrFNC_EXIT(KJFN_rriAddMessageList, rc);
  return rc;
}

// Turns each failed destination into an ordinary single message and gives it to rriAddMessage with
// the codes of its failed put. Destinations that were reached are skipped, so they get no second
// copy. The first error ends the loop.
extern "C" ReturnCode rriAddMessageListErr(ChannelWorkArea *wa, const uint8_t *message, uint32_t length,
                                           int32_t putAuthority, const KJRR *responses, int32_t compCode,
                                           int32_t reason, int32_t underSyncpoint) noexcept {
  xtrFNC_ENTRY(KJFN_rriAddMessageListErr);
  ReturnCode rc = 0;
  DistListView h;
  if (rriReadDistHeader(message, length, &h) != 0) {
    rc = rrcE_INVALID_MESSAGE;
    rrxError(&wa->Error, rc, rrsRC_DH_ERROR, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    xtrFNC_EXIT(KJFN_rriAddMessageListErr, rc);
    return rc;
  }
  const uint32_t dataLength = length - kXqh - h.Length;
  const uint8_t *data = message + kXqh + h.Length;
  // One buffer serves all destinations: the transmission header and the data, without the
  // distribution header between them.
  std::unique_ptr<uint8_t[]> single = allocate<uint8_t>(wa, kXqh + dataLength);
  if (single == nullptr) rc = rrcE_ALLOCATE_FAILED;
  // Individual responses count only with kMultipleReasons; otherwise compCode and reason stand for
  // every destination.
  const bool each = reason == kMultipleReasons && responses != nullptr;
  for (uint32_t i = 0; i < h.Count && rc == 0; ++i) {
    const int32_t cc = each ? responses[i].CompCode : compCode;
    const int32_t rs = each ? responses[i].Reason : reason;
    if (cc != KJCC_FAILED) continue;
    // Fresh per destination: a group id written into the data belongs to one destination only.
    std::memcpy(single.get(), message, kXqh);
    if (dataLength > 0) std::memcpy(single.get() + kXqh, data, dataLength);
    // This must come before the descriptor is copied out and the names are used, since it writes
    // destination i's values into the single message's header.
    rriFillSingleHeader(&h, i, single.get(), dataLength);
    KJMD md = KJMD_DEFAULT;
    std::memcpy(&md, single.get() + kInner, KJMD_LENGTH_1);
    rc = rriAddMessage(wa, rrqTARGET_QUEUE, 1, reinterpret_cast<const char *>(single.get() + kRemoteQMgr),
                       reinterpret_cast<const char *>(single.get() + kRemoteQ), &md, single.get() + kXqh,
                       static_cast<int32_t>(dataLength), putAuthority, underSyncpoint, single.get(), cc, rs);
  }
  xtrFNC_EXIT(KJFN_rriAddMessageListErr, rc);
  return rc;
}

// Dead-letters the failed destinations one by one, gathers one exception report for each where the
// message asks for it, and puts the reports as a single list at the end. With the discard option
// nothing is dead-lettered but reports are still sent. An error while dead-lettering ends the call
// before any report is put.
extern "C" ReturnCode rriAddDLQMessageList(ChannelWorkArea *wa, const KJMD *md, const void *data, int32_t length,
                                           uint32_t count, uint32_t fields, int32_t newMsgIds, const KJOR *objects,
                                           const uint8_t *records, const KJRR *responses, int32_t reason,
                                           int32_t underSyncpoint) noexcept {
  xtrFNC_ENTRY(KJFN_rriAddDlqMessageList);
  ReturnCode rc = 0;
  if (length < 0) length = 0;
  // Without records there are no per-destination fields, and the field lookups below must not
  // search for any.
  if (records == nullptr) fields = 0;
  const uint32_t recordSize = rriDistRecordSize(fields);
  const bool each = responses != nullptr && reason == kMultipleReasons;
  const bool discard = (md->Report & KJRO_DISCARD_MSG) != 0;
  const bool reports = (md->Report & KJRO_EXCEPTION) != 0;
  const bool passMsgId = (md->Report & KJRO_PASS_MSG_ID) != 0;
  const bool passCorrelId = (md->Report & KJRO_PASS_CORREL_ID) != 0;
  // A report carries each destination's reason, correlation id, group id and token, and its message id
  // only when the message asked for its own to be passed.
  const uint32_t reportFields = (fields & (KJPMRF_GROUP_ID | KJPMRF_ACCOUNTING_TOKEN)) | KJPMRF_CORREL_ID |
                                KJPMRF_FEEDBACK | (passMsgId ? KJPMRF_MSG_ID : 0u);
  const uint32_t reportSize = rriDistRecordSize(reportFields);
  std::unique_ptr<KJOR[]> reportObjects;
  std::unique_ptr<uint8_t[]> reportRecords;
  std::unique_ptr<KJRR[]> reportResponses;
  std::unique_ptr<uint8_t[]> buffer;
  // Counts the report slots in use, apart from the destination index. When destinations 1 and 3 of
  // 0 to 3 failed, their reports fill slots 0 and 1, and only those two are put.
  uint32_t reported = 0;
  if (reports) {
    // Sized for the worst case in which every destination failed.
    reportObjects = allocate<KJOR>(wa, count);
    reportRecords = allocate<uint8_t>(wa, static_cast<size_t>(count) * reportSize);
    reportResponses = allocate<KJRR>(wa, count);
    if (reportObjects == nullptr || reportRecords == nullptr || reportResponses == nullptr) {
      rc = rrcE_ALLOCATE_FAILED;
      goto done;
    }
  }
  if (!discard) {
    buffer = allocate<uint8_t>(wa, static_cast<size_t>(kDlh) + static_cast<size_t>(length));
    if (buffer == nullptr) {
      rc = rrcE_ALLOCATE_FAILED;
      goto done;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (each && responses[i].CompCode != KJCC_FAILED) continue;
    const int32_t why = each ? responses[i].Reason : reason;
    const uint8_t *r = records != nullptr ? records + static_cast<size_t>(i) * recordSize : nullptr;
    // A fresh copy for each destination, so that values from one record do not carry over to the
    // next.
    KJMD own = *md;
    // The id is cleared before the records are read, so an id in the destination's own record
    // still wins over a generated one.
    if (newMsgIds) std::memset(own.MsgId, 0, sizeof own.MsgId);
    if (const uint8_t *p = rriDistField(r, fields, KJPMRF_MSG_ID)) std::memcpy(own.MsgId, p, 24);
    if (const uint8_t *p = rriDistField(r, fields, KJPMRF_CORREL_ID)) std::memcpy(own.CorrelId, p, 24);
    if (const uint8_t *p = rriDistField(r, fields, KJPMRF_FEEDBACK)) std::memcpy(&own.Feedback, p, 4);
    if (const uint8_t *p = rriDistField(r, fields, KJPMRF_ACCOUNTING_TOKEN)) std::memcpy(own.AccountingToken, p, 32);
    const uint8_t *group = rriDistField(r, fields, KJPMRF_GROUP_ID);
    uint8_t dlqId[24] = {};
    if (!discard) {
      KJDLH dlh;
      // Filled from own while that still describes the user data; only the copy made below takes
      // on the dead-letter format.
      rriFillDeadLetterHeader(&dlh, objects[i].ObjectQMgrName, objects[i].ObjectName, &own, why);
      std::memcpy(buffer.get(), &dlh, sizeof dlh);
      // Copied again for each destination, because a group id may be written into the buffer's
      // data.
      if (length > 0) std::memcpy(buffer.get() + kDlh, data, static_cast<size_t>(length));
      KJMD dl = own;
      std::memcpy(dl.Format, KJFMT_DEAD_LETTER_HEADER, 8);
      dl.Encoding = KJENC_NATIVE;
      dl.CodedCharSetId = 0;
      if (group != nullptr) {
        // A version 2 descriptor has a field for the group id. Otherwise it goes into the
        // extension at the start of the data, which now lies behind the dead-letter header.
        if (dl.Version >= KJMD_VERSION_2) {
          std::memcpy(dl.GroupId, group, 24);
        } else if (std::memcmp(own.Format, KJFMT_MD_EXTENSION, 8) == 0 &&
                   static_cast<uint32_t>(length) >= kMdeMinimum) {
          std::memcpy(buffer.get() + kDlh + kMdeGroupId, group, 24);
        } else {
          // A version-1 descriptor keeps a group id only in a KJMDE at the data's start.
          rc = rrcE_INVALID_MESSAGE;
          rrxError(&wa->Error, rc, why, 0, 48, objects[i].ObjectName, 8, own.Format, 0, nullptr);
          (void)xcsFFST(kComponent, xtrFID_INDEX(KJFN_rriAddDlqMessageList), 1, rc,
                        xcsInserts(static_cast<uint32_t>(why), 0, "Group id without a place"), nullptr, 0, 0);
          goto done;
        }
      }
      rc = rriAddMessage(wa, rrqTARGET_DLQ, 0, objects[i].ObjectQMgrName, nullptr, &dl, buffer.get(),
                         kDlh + length, rrqAUTH_DEFAULT, underSyncpoint, nullptr, 0, 0);
      if (rc != 0) goto done;
      // The id is read back after the put, so that the report refers to the message as it went to
      // the dead-letter queue.
      std::memcpy(dlqId, dl.MsgId, 24);
    }
    if (reports) {
      KJOR &o = reportObjects[reported];
      std::memcpy(o.ObjectName, md->ReplyToQ, 48);
      std::memcpy(o.ObjectQMgrName, md->ReplyToQMgr, 48);
      uint8_t *rr = reportRecords.get() + static_cast<size_t>(reported) * reportSize;
      uint8_t reportId[24];
      // A discarded message was not put anywhere, so its report falls back on the destination's
      // own id.
      std::memcpy(reportId, discard ? own.MsgId : dlqId, 24);
      uint8_t correl[24];
      if (passCorrelId) {
        std::memcpy(correl, own.CorrelId, 24);
      } else {
        std::memcpy(correl, reportId, 24);
        // The correlation id may still be zero here, for instance for a discarded message whose id
        // was to be generated. It then gets a generated value.
        if (none(correl)) (void)rriSetMsgId(wa, correl);
      }
      // Takes effect only when the message asked for its id to be passed, as otherwise
      // reportFields has no message id.
      set_field(rr, reportFields, KJPMRF_MSG_ID, reportId, 24);
      set_field(rr, reportFields, KJPMRF_CORREL_ID, correl, 24);
      if (group != nullptr) set_field(rr, reportFields, KJPMRF_GROUP_ID, group, 24);
      // Each report carries its own destination's reason, which can differ from the overall reason
      // in the descriptor.
      set_field(rr, reportFields, KJPMRF_FEEDBACK, &why, 4);
      set_field(rr, reportFields, KJPMRF_ACCOUNTING_TOKEN, own.AccountingToken, 32);
      ++reported;
    }
  }
  if (!discard && wa->Session != nullptr) wa->Session->DeadLettered = 1;
  if (reported > 0) {
    int32_t carried = 0;
    // The report options share bits, so each test compares the whole mask, and the fuller option
    // comes first because a message asking for full data can also match the smaller one. A plain
    // exception report carries no data.
    if ((md->Report & KJRO_EXCEPTION_WITH_FULL_DATA) == KJRO_EXCEPTION_WITH_FULL_DATA)
      carried = length;
    else if ((md->Report & KJRO_EXCEPTION_WITH_DATA) == KJRO_EXCEPTION_WITH_DATA)
      carried = GetKJHdrsLen(md, length, data, 100);
    // One descriptor serves all the reports; the ids, feedback and token in the put message
    // records replace its values for each destination.
    KJMD r = KJMD_DEFAULT;
    if (passMsgId) std::memcpy(r.MsgId, md->MsgId, 24);
    std::memcpy(r.CorrelId, passCorrelId ? md->CorrelId : md->MsgId, 24);
    std::memcpy(r.Format, md->Format, 8);
    r.Encoding = md->Encoding;
    r.CodedCharSetId = md->CodedCharSetId;
    r.Priority = md->Priority;
    r.Persistence = md->Persistence;
    r.MsgType = KJMT_REPORT;
    // Asking for no reports ends the recursion below: the nested call finds neither the exception
    // nor the discard option, so it only dead-letters.
    r.Report = KJRO_NONE;
    r.Expiry = KJEI_UNLIMITED;
    r.Feedback = reason;
    std::memset(r.ReplyToQ, ' ', 48);
    std::memset(r.ReplyToQMgr, ' ', 48);
    std::memcpy(r.UserIdentifier, md->UserIdentifier, 12);
    std::memcpy(r.AccountingToken, md->AccountingToken, 32);
    std::memcpy(r.ApplIdentityData, md->ApplIdentityData, 32);
    r.PutApplType = KJAT_UNIX;
    rriProgramName(r.PutApplName);
    (void)xcsQueryPutDateTime(r.PutDate, r.PutTime);
    KJOD od = KJOD_DEFAULT;
    od.Version = KJOD_VERSION_3;
    od.RecsPresent = static_cast<int32_t>(reported);
    od.ObjectRecPtr = reportObjects.get();
    od.ResponseRecPtr = reportResponses.get();
    KJPMO pmo = KJPMO_DEFAULT;
    pmo.Version = KJPMO_VERSION_2;
    // With all context set by the caller, the user, token, application and date fields filled in
    // above are used as they stand.
    pmo.Options = (underSyncpoint ? KJPMO_SYNCPOINT : KJPMO_NO_SYNCPOINT) | KJPMO_SET_ALL_CONTEXT;
    pmo.RecsPresent = static_cast<int32_t>(reported);
    pmo.PutMsgRecFields = static_cast<int32_t>(reportFields);
    pmo.PutMsgRecPtr = reportRecords.get();
    // Again a copy for the put, since r is needed unchanged if the reports themselves must be
    // dead-lettered.
    KJMD put = r;
    int32_t cc = 0, rs = 0;
    put_list(wa, &od, &put, &pmo, carried, data, &cc, &rs);
    // Reports that cannot reach the reply-to queue go to the dead-letter queue; they ask for no report.
    if (cc == KJCC_FAILED || rs == kMultipleReasons)
      rc = rriAddDLQMessageList(wa, &r, data, carried, reported, reportFields, 0, reportObjects.get(),
                                reportRecords.get(), rs == kMultipleReasons ? reportResponses.get() : nullptr, rs,
                                underSyncpoint);
  }
done:
  xtrFNC_EXIT(KJFN_rriAddDlqMessageList, rc);
  return rc;
}

/*
 * Transmission headers (transmission_headers.h): the KJXQH and the
 * transmission message's own descriptor around the store step of a put to a
 * transmission queue, the KJMDE of a message with message flags, the
 * dead-letter copy of a segment, and the connection's cluster transmission
 * queue handle.
 *
 * Crash: the header and the descriptor are in the putting thread's memory;
 * a put that dies before the store has the message leaves nothing. A
 * process that dies while it opens the cluster transmission queue leaves at
 * most a handle on the connection's list, with its path step recorded under
 * the queue's MagicRecord; the connection's clean-up closes it as any other.
 */
#include "lqm/kernel/transmission_headers.h"

#include <cstddef>
#include <cstring>

#include "dates.h"
#include "ffst.h"
#include "messages.h"
#include "name_tables.h"
#include "private_storage.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/put_message_checks.h"
#include "lqm/kernel/resolution_paths.h"
#include "shared_memory_sets.h"
#include "trace.h"

static_assert(sizeof(KJMDE) == kqiMDE_LENGTH, "the KJMDE is the 72-byte extension");
static_assert(kqiDLH_COPY_LENGTH == kqiDLH_LENGTH + kqiMDE_LENGTH, "a dead-letter copy is a KJDLH and a KJMDE");

namespace {

constexpr int32_t kEncoding = kqiXMIT_ENCODING;
constexpr char kClusterXmitQ[] = "SYSTEM.CLUSTER.TRANSMIT.QUEUE";
// Where the dead-letter header keeps the encoding, character set and format of what follows it.
constexpr uint32_t kDlhEncoding = 108, kDlhCcsid = 112, kDlhFormat = 116;
// A connection option: no error-log messages on its behalf.
constexpr uint32_t kQuietConnection = 0x1u;

// The queue manager's KJMDE template: a message in no group.
KJMDE extension_template() {
  KJMDE e{};
  std::memcpy(e.StrucId, KJMDE_STRUC_ID, 4);
  e.Version = KJMDE_VERSION_2;
  e.StrucLength = kqiMDE_LENGTH;
  e.Encoding = kEncoding;
  e.CodedCharSetId = 0;
  std::memset(e.Format, ' ', sizeof e.Format);
  e.Flags = 0;
  e.MsgSeqNumber = 1;
  e.Offset = 0;
  e.MsgFlags = 0;
  e.OriginalLength = -1;
  return e;
}

void group_fields_into(KJMDE *e, const KJMD &md) {
  std::memcpy(e->GroupId, md.GroupId, sizeof e->GroupId);
  e->MsgSeqNumber = md.MsgSeqNumber;
  e->Offset = md.Offset;
  e->MsgFlags = md.MsgFlags;
  e->OriginalLength = md.OriginalLength;
}

ReturnCode private_copy(FunctionId fid, uint32_t probe, uint32_t length, void **out) {
  *out = nullptr;
  void *p = nullptr;
  const ReturnCode rc = xcsGetMem(kqiCOMPONENT, xtrFID_INDEX(fid), length, 0, &p);
  if (rc != 0) return kqiStorageResult(fid, probe, rc);
  *out = p;
  return 0;
}

// The transmission message's own descriptor, built over the message's.
void transmission_descriptor(DapContext *context, KJMD *md) {
  const KJMD message = *md;
  KJMD &t = *md;
  std::memset(&t, 0, sizeof t);
  std::memcpy(t.StrucId, KJMD_STRUC_ID, 4);
  t.Version = KJMD_VERSION_2;
  t.Report = message.Report & ~kqiRO_NOT_ON_TRANSMISSION;
  t.MsgType = message.MsgType;
  t.Expiry = message.Expiry;
  t.Feedback = message.Feedback;
  t.Encoding = kEncoding;
  t.CodedCharSetId = kqiQMgrCCSID();
  std::memcpy(t.Format, kqiXMIT_FORMAT, 8);
  t.Priority = message.Priority;
  t.Persistence = message.Persistence;
  kqiMakeIdentifier(t.MsgId, context);
  std::memcpy(t.CorrelId, message.MsgId, sizeof t.CorrelId);
  t.BackoutCount = 0;
  std::memcpy(t.ReplyToQ, message.ReplyToQ, sizeof t.ReplyToQ);
  std::memcpy(t.ReplyToQMgr, message.ReplyToQMgr, sizeof t.ReplyToQMgr);
  // The queue manager's origin context, now; the message's identity context.
  kqiSetContext(nullptr, &t, kqiCONTEXT_QUEUE_MANAGER, NULL_HQC);
  std::memcpy(t.UserIdentifier, message.UserIdentifier, sizeof t.UserIdentifier);
  std::memcpy(t.AccountingToken, message.AccountingToken, sizeof t.AccountingToken);
  std::memcpy(t.ApplIdentityData, message.ApplIdentityData, sizeof t.ApplIdentityData);
  t.MsgSeqNumber = 1;
  t.Offset = 0;
  t.MsgFlags = 0;
  t.OriginalLength = -1;
}

}  // namespace

extern "C" void kqiTakeGroupFields(KJMD *md, const KJMDE *e) noexcept {
  std::memcpy(md->GroupId, e->GroupId, sizeof md->GroupId);
  md->MsgSeqNumber = e->MsgSeqNumber;
  md->Offset = e->Offset;
  md->MsgFlags = e->MsgFlags;
  md->OriginalLength = e->OriginalLength;
}

extern "C" ReturnCode kqiPrepareXmitMsg(ObjectHandle *h, DapContext *context, void *xqh, KJMD *md,
                                        void **mde) noexcept {
  constexpr FunctionId fid = KJFN_kqiPrepareXmitMsg;
  xtrFNC_ENTRY(fid);
  *mde = nullptr;
  auto *x = static_cast<KJXQH *>(xqh);
  std::memcpy(x->StrucId, kqiXQH_EYE, 4);
  x->Version = kqiXQH_VERSION;
  std::memcpy(x->RemoteQName, h->ResolvedQName, sizeof x->RemoteQName);
  // A destination chosen anew at each put for a blank queue-manager name names none: the
  // receiving cluster member resolves it.
  if (h->Cluster.ChooseAtPut != 0 && (h->ListFlags & kqiHF_OTHER_QMGR) != 0)
    std::memset(x->RemoteQMgrName, ' ', sizeof x->RemoteQMgrName);
  else
    std::memcpy(x->RemoteQMgrName, h->ResolvedQMgrName, sizeof x->RemoteQMgrName);
  std::memcpy(x->MsgDesc, md, KJMD_LENGTH_1);
  const int32_t version1 = KJMD_VERSION_1;
  std::memcpy(x->MsgDesc + offsetof(KJMD, Version), &version1, sizeof version1);
  ReturnCode rc = 0;
  // Without message flags the group fields are those of a message in no group: they do not travel.
  if (md->MsgFlags != 0) {
    void *area = nullptr;
    rc = private_copy(fid, 1, kqiMDE_LENGTH, &area);
    if (rc == 0) {
      KJMDE e = extension_template();
      group_fields_into(&e, *md);
      std::memcpy(area, &e, sizeof e);
      *mde = area;
    }
  }
  if (rc == 0) transmission_descriptor(context, md);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiTidyUpXmitMsg(ObjectHandle *, DapContext *, void *xqh, KJMD *md, void **mde) noexcept {
  constexpr FunctionId fid = KJFN_kqiTidyUpXmitMsg;
  xtrFNC_ENTRY(fid);
  const auto *x = static_cast<const KJXQH *>(xqh);
  // The version the KJXQH carries is the header's, 1; the caller keeps the one it gave.
  const int32_t version = reinterpret_cast<const KJMD *>(x->MsgDesc)->Version == KJMD_VERSION_1 ? md->Version : 0;
  std::memcpy(md, x->MsgDesc, KJMD_LENGTH_1);
  md->Version = version;
  if (auto *e = static_cast<KJMDE *>(*mde)) {
    md->Version = KJMD_VERSION_2;
    md->Encoding = e->Encoding;
    md->CodedCharSetId = e->CodedCharSetId;
    std::memcpy(md->Format, e->Format, sizeof md->Format);
    kqiTakeGroupFields(md, e);
    xcsFreeMem(kqiCOMPONENT, e);
    *mde = nullptr;
  }
  xtrFNC_EXIT(fid, 0);
  return 0;
}

extern "C" ReturnCode kqiCreateDLHWithMDE(KJMD *md, const void *data, int32_t dataLength, void **copy) noexcept {
  constexpr FunctionId fid = KJFN_kqiCreateDLHWithMDE;
  xtrFNC_ENTRY(fid);
  *copy = nullptr;
  ReturnCode rc = 0;
  // The message checks let a dead-letter header of a version other than 1 through from 124 bytes:
  // data that cannot hold a whole one is the application's error, not the queue manager's.
  if (data == nullptr || dataLength < kqiDLH_LENGTH) rc = lrcE_DLH_ERROR;
  void *area = nullptr;
  if (rc == 0) rc = private_copy(fid, 1, kqiDLH_COPY_LENGTH, &area);
  if (rc == 0) {
    auto *bytes = static_cast<uint8_t *>(area);
    std::memcpy(bytes, data, kqiDLH_LENGTH);
    KJMDE e = extension_template();
    // What follows the dead-letter header is named by the extension now, in the header's encoding.
    const int32_t dlhEncoding = kqiHeaderInteger(bytes + kDlhEncoding, md->Encoding);
    const int32_t dlhCcsid = kqiHeaderInteger(bytes + kDlhCcsid, md->Encoding);
    e.Encoding = dlhEncoding;
    e.CodedCharSetId = dlhCcsid;
    std::memcpy(e.Format, bytes + kDlhFormat, sizeof e.Format);
    // Written in the header's own encoding, as it was read.
    const int32_t ours[2] = {kqiQMgrCCSID(), kEncoding};
    const int32_t qmgrCcsid = kqiHeaderInteger(&ours[0], md->Encoding);
    const int32_t encoding = kqiHeaderInteger(&ours[1], md->Encoding);
    std::memcpy(bytes + kDlhFormat, kqiMDE_FORMAT, 8);
    std::memcpy(bytes + kDlhCcsid, &qmgrCcsid, 4);
    std::memcpy(bytes + kDlhEncoding, &encoding, 4);
    group_fields_into(&e, *md);
    std::memcpy(bytes + kqiDLH_LENGTH, &e, sizeof e);
    // The message put is an ordinary one that carries the segment's identity behind its header.
    std::memset(md->GroupId, 0, sizeof md->GroupId);
    md->MsgSeqNumber = 1;
    md->Offset = 0;
    md->MsgFlags = 0;
    md->OriginalLength = -1;
    *copy = area;
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode kqiOpenSysClusXQ(DapContext *context, KernelConnection *c) noexcept {
  constexpr FunctionId fid = KJFN_kqiOpenSysClusXQ;
  xtrFNC_ENTRY(fid);
  KJOD od{};
  std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
  od.Version = KJOD_VERSION_3;
  od.ObjectType = kqiOT_QUEUE;
  char name[48], here[48];
  kqaSetCharField(name, sizeof name, kClusterXmitQ);
  kqiLocalQMgrName(here);
  std::memcpy(od.ObjectName, name, sizeof od.ObjectName);
  std::memcpy(od.ObjectQMgrName, here, sizeof od.ObjectQMgrName);
  kqaSetCharField(od.DynamicQName, sizeof od.DynamicQName, "AKJ.*");
  HQC cell = NULL_HQC;
  ObjectHandle *h = nullptr;
  ReturnCode rc = kqiAllocateObjectHandle(c, &od, &cell, name, here);
  if (rc == 0) {
    h = kqiHandleAddress(cell);
    if (h == nullptr) rc = kqiUnexpected(fid, 1, xecS_E_INVALID_HQC);
  }
  HSHMEMB found = NULL_HSHMEMB;
  bool locked = false;
  if (rc == 0) {
    rc = apiEnquireObject(context, name, apiOT_QUEUE, nullptr, &found, apiENQUIRE_OBJECT_LOCK);
    locked = rc == 0 || rc == arcW_OBJECT_WOUNDED;
    if (rc == arcW_OBJECT_WOUNDED) rc = krcE_OBJECT_DAMAGED;
    rc = kqiExpect(fid, 2, rc, {krcE_UNKNOWN_OBJECT_NAME, krcE_OBJECT_DAMAGED});
  }
  QHandle *qh = rc == 0 ? kqiQHandleAt(found) : nullptr;
  if (rc == 0 && qh == nullptr) rc = kqiUnexpected(fid, 3, xecS_E_INVALID_HSMS);
  if (rc == 0 && (qh->Attributes.Queue.QueueType != kqaQT_LOCAL || qh->Attributes.Local.QueueUsage != 1))
    rc = lrcE_XMIT_Q_USAGE_ERROR;
  if (rc == 0) {
    int32_t steps = 0;
    rc = kqiTakePathStep(c, h, qh, &steps);
  }
  if (rc == 0) {
    h->Queue = found;
    h->QueueBlock = zutToLocalAddress(qh);
    h->Direct = 1;
    h->Transmission = 1;
    h->Closed = 0;
    std::memcpy(h->ResolvedQName, name, sizeof h->ResolvedQName);
    std::memcpy(h->ResolvedQMgrName, here, sizeof h->ResolvedQMgrName);
    KernelLiveQueue *lq = kqiLiveQueue(qh);
    if (lq->Loaded == 0) {
      lq->Loaded = 1;
      rc = kqiExpect(fid, 4, apiLoadQueue(context, found), {lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED});
    }
  }
  if (locked) rc = kqiCombineCodes(rc, kqiUnlockQueue(context, fid, 5, found));
  if (rc == 0) {
    c->ClusterXmitHandle = zutToLocalAddress(h);
  } else if (h != nullptr) {
    rc = kqiCombineCodes(rc, kqiDeleteQPath(context, c, h));
    rc = kqiCombineCodes(rc, kqiFreeObjectHandle(c, cell));
  }
  if (rc != 0 && !xcsIsStopCode(rc) && (c->Options & kQuietConnection) == 0) {
    char text[XTR_NAME_BUFFER] = {};
    xtrFormatRC(text, rc);
    char shown[49];
    std::memcpy(shown, name, 48);
    shown[48] = '\0';
    for (int i = 47; i >= 0 && shown[i] == ' '; --i) shown[i] = '\0';
    xcsDisplayMessageForSubpool(context->Subpool, zrcF_DEFAULTQ_NOT_OPENED, xcsInserts(rc, 0, nullptr, shown, text),
                                xcsDEST_ERRLOG_2);
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

/*
 * Put (put_message.h): kpiKJPUT, kqiPutIt and the routines it shares with
 * the distribution-list put, and the store step of a message that is not cut
 * into segments.
 *
 * Records: the caller's MessageHeader, options and data; the handle's
 * reply-to cache, resolved names and put state (the connection's thread
 * only); the target queue's attribute record, KernelLiveQueue and waiters,
 * under the queue's object lock. A persistent put in a unit of work writes
 * the unit's start record (the table mutex) before that lock is taken.
 *
 * Crash: a put that dies before the store has the message leaves nothing; the
 * store makes its own put atomic. Only a non-persistent message is handed to
 * a waiting getter, and only to one whose processes live; it is held in that
 * getter's transfer area until the getter takes it or puts it on the queue
 * (waiter_tickles.h). If the putter dies after the hand-over the getter has
 * it, if before, nobody does and the put was never acknowledged.
 */
#include "lqm/kernel/put_message.h"

#include <cstring>

#include "code_pages.h"
#include "dates.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/crash_safe_updates.h"
#include "lqm/kernel/events.h"
#include "lqm/kernel/get_group_state.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/live_queues.h"
#include "lqm/kernel/message_context.h"
#include "lqm/kernel/distribution_list_put.h"
#include "lqm/kernel/cluster_channel_start.h"
#include "lqm/kernel/report_messages.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/cluster_resolution.h"
#include "lqm/kernel/resolution_paths.h"
#include "lqm/kernel/put_group_state.h"
#include "lqm/kernel/put_message_checks.h"
#include "lqm/kernel/put_message_records.h"
#include "lqm/kernel/transmission_headers.h"
#include "lqm/kernel/triggers.h"
#include "lqm/kernel/waiter_tickles.h"
#include "lqm/transactions/unit_of_work.h"
#include "private_storage.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr int32_t kReport = 4;
constexpr int32_t kTemporaryDynamic = 3;
constexpr uint32_t kMaxPieces = 4;
constexpr uint32_t kDlhCopyLength = kqiDLH_LENGTH + kqiMDE_LENGTH;
constexpr char kClusterXmitQ[] = "SYSTEM.CLUSTER.TRANSMIT.QUEUE";
constexpr uint32_t kRefreshQMgr = 16, kRefreshQueue = 4;

HQC hqc_of(const zsqKernelHandle &h) {
  HQC out;
  std::memcpy(&out, &h, sizeof out);
  return out;
}

QHandle *queue_at(HSHMEMB block) {
  void *address = nullptr;
  return xcsHSHMEMBtoPTRFn(&block, &address) == 0 ? static_cast<QHandle *>(address) : nullptr;
}

bool is_format(const char format[8], const char (&name)[9]) { return std::memcmp(format, name, 8) == 0; }

bool blank_first(const char *name) { return name[0] == ' ' || name[0] == '\0'; }

// The header before a KJMDE names the KJMDE; the KJMDE names what the header named.
template <typename Header>
void name_through_extension(Header *h, KJMDE *extension) {
  extension->Encoding = h->Encoding;
  extension->CodedCharSetId = h->CodedCharSetId;
  std::memcpy(extension->Format, h->Format, sizeof extension->Format);
  std::memcpy(h->Format, kqiMDE_FORMAT, sizeof h->Format);
  h->CodedCharSetId = kqiQMgrCCSID();
  h->Encoding = kqiXMIT_ENCODING;
}

bool put_succeeded(ReturnCode rc) { return rc == 0 || rc == lrcW_PRIORITY_EXCEEDS_MAXIMUM; }

bool group_warning(ReturnCode rc) {
  return rc == lrcW_INCONSISTENT_PERSISTENCE || rc == lrcW_INCOMPLETE_GROUP || rc == lrcW_INCOMPLETE_MSG ||
         rc == lrcW_INCONSISTENT_UOW;
}

void set_put_time(MessageHeader *header, const uint32_t words[2]) {
  std::memcpy(header->Kernel + kqiMH_PUT_TIME_OFFSET, words, 2 * sizeof(uint32_t));
}

// Steps 14 and 15 of a put: cluster refresh requests, and the cluster's choice of destination.
ReturnCode cluster_steps(DapContext *context, KernelConnection *c, ObjectHandle *h, uint32_t putFlags, KJMD *md,
                         int32_t length, void *data, bool refresh) {
  ReturnCode rc = 0;
  ClusterHandleData &cl = h->Cluster;
  auto *qmgrRecord = static_cast<rfxCLUSTER_Q_MGR *>(zutFromLocalAddress(cl.QMgrRecord));
  auto *queueRecord = static_cast<rfxCLUSTER_Q *>(zutFromLocalAddress(cl.QueueRecord));
  // The flags words of the cached records say a refresh was asked for already.
  if (refresh && (h->OpenOptions & kqiOO_BIND_ON_OPEN) != 0 && qmgrRecord != nullptr && queueRecord != nullptr) {
    if ((qmgrRecord->Wdr.QMgrFlags & kqiQMGR_REFRESH_REQUESTED) == 0) {
      qmgrRecord->Wdr.QMgrFlags |= kqiQMGR_REFRESH_REQUESTED;
      rc = kqiSetRefreshBit(context, c, h->ObjectQMgrName, kRefreshQMgr);
    }
    if (rc == 0 && (queueRecord->Wqr.QFlags & rfxQF_REFRESH) == 0) {
      queueRecord->Wqr.QFlags |= rfxQF_REFRESH;
      rc = kqiSetRefreshBit(context, c, h->ResolvedQName, kRefreshQueue);
    }
  }
  if (cl.ChooseAtPut != 0) {
    rc = kqiFastnetSetResolvedQ(context, c, h, static_cast<int32_t>(putFlags & kqiPMO_SYNCPOINT), md, length, data);
    if (rc == lrcE_UNKNOWN_OBJECT_NAME) rc = lrcE_NO_DESTINATIONS_AVAILABLE;
    if (rc == lrcE_STOPPED_BY_CLUSTER_EXIT && (c->Options & kqiSPI_CLUSTER_DLQ) != 0) {
      char here[48];
      kqiLocalQMgrName(here);
      MessageHeader copy{};
      copy.MsgDesc = *md;
      const ReturnCode dead = kqiPut1DeadLetter(context, c, h->ObjectName, here, &copy, nullptr, length, data,
                                                static_cast<int32_t>(lrcE_STOPPED_BY_CLUSTER_EXIT & 0xFFFFu));
      if (xcsIsStopCode(dead)) rc = dead;
    }
  } else if (rc == 0 && cl.ClusterRemote != 0) {
    void *record = zutFromLocalAddress(cl.QMgrRecord);
    rc = (putFlags & kqiPMO_SYNCPOINT) != 0 ? kqiFastnetAddQmgr(context, c, record)
                                            : kqiFastnetStartChannel(context, c, record);
  }
  return rc;
}

// Step 16: a descriptor that asks for the queue's default priority or persistence gets it.
void take_defaults(const ObjectHandle *h, KJMD *md) {
  if (md->Priority != -1 && md->Persistence != 2) return;
  const QHandle *qh = kqiDefaultsQueue(h);
  if (qh == nullptr) return;
  int32_t priority = qh->Attributes.Queue.DefaultPriority, persistence = qh->Attributes.Queue.DefaultPersistence;
  if (std::memcmp(qh->Name, kClusterXmitQ, sizeof kClusterXmitQ - 1) == 0 && h->Cluster.DefPriority >= 0 &&
      h->Cluster.DefPersistence >= 0) {
    priority = h->Cluster.DefPriority;
    persistence = h->Cluster.DefPersistence;
  }
  if (md->Priority == -1) md->Priority = priority;
  if (md->Persistence == 2) md->Persistence = persistence;
}

}  // namespace

extern "C" ReturnCode kqiVerOptForPut(DapContext *context, ObjectHandle *h, KernelPutOptions *opts, const KJMD *md,
                                      int32_t put1) noexcept {
  xtrFNC_ENTRY(KJFN_kqiVerOptForPut);
  ReturnCode rc = 0;
  const uint32_t o = opts->Options;
  const int32_t open = h->OpenOptions;
  if (put1 == 0) {
    if ((open & kqiOO_OUTPUT) == 0)
      rc = lrcE_NOT_OPEN_FOR_OUTPUT;
    else if ((o & kqiPMO_PASS_IDENTITY) != 0 && (open & kqiOO_PASS_IDENTITY_OR_MORE) == 0)
      rc = lrcE_NOT_OPEN_FOR_PASS_IDENT;
    else if ((o & kqiPMO_SET_IDENTITY) != 0 && (open & kqiOO_SET_IDENTITY_OR_MORE) == 0)
      rc = lrcE_NOT_OPEN_FOR_SET_IDENT;
    else if ((o & kqiPMO_PASS_ALL) != 0 && (open & kqiOO_PASS_ALL_OR_MORE) == 0)
      rc = lrcE_NOT_OPEN_FOR_PASS_ALL;
    else if ((o & kqiPMO_SET_ALL) != 0 && (open & kqiOO_SET_ALL) == 0)
      rc = lrcE_NOT_OPEN_FOR_SET_ALL;
  }
  if (rc == 0 && (o & kqiPMO_SYNCPOINT) != 0)
    rc = kqiExpect(KJFN_kqiVerOptForPut, 1, apiSyncPointCheck(context), {lrcE_SYNCPOINT_NOT_AVAILABLE});
  if (rc == 0 && (md->Report & kqiRO_TRANSMISSION_ONLY) != 0 && h->Transmission == 0) rc = lrcE_REPORT_OPTIONS_ERROR;
  xtrFNC_EXIT(KJFN_kqiVerOptForPut, rc);
  return rc;
}

extern "C" ReturnCode kqiResolveReplyQ(DapContext *context, KJMD *md, ObjectHandle *h, MessageHeader *,
                                       int32_t put1) noexcept {
  xtrFNC_ENTRY(KJFN_kqiResolveReplyQ);
  ReturnCode rc = 0;
  // The cache: the queue and queue-manager names last given, then the queue manager and the
  // queue they resolved to (a new handle's says a blank pair means this queue manager).
  char (&cache)[4][48] = h->ReplyToCache;
  if (put1 == 0 && std::memcmp(md->ReplyToQ, cache[0], 48) == 0 && std::memcmp(md->ReplyToQMgr, cache[1], 48) == 0) {
    std::memcpy(md->ReplyToQMgr, cache[2], 48);
    std::memcpy(md->ReplyToQ, cache[3], 48);
  } else {
    if (put1 == 0) {
      std::memcpy(cache[0], md->ReplyToQ, 48);
      std::memcpy(cache[1], md->ReplyToQMgr, 48);
    }
    bool damaged = false;
    if (blank_first(md->ReplyToQMgr)) {
      if (blank_first(md->ReplyToQ)) {
        kqiLocalQMgrName(md->ReplyToQMgr);
      } else {
        HSHMEMB found = NULL_HSHMEMB;
        rc = apiEnquireObject(context, md->ReplyToQ, apiOT_REMOTE_QUEUE, nullptr, &found, apiENQUIRE_OBJECT_LOCK);
        if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
          const QHandle *qh = queue_at(found);
          if (rc == 0 && qh != nullptr) {
            std::memcpy(md->ReplyToQMgr, qh->Attributes.Remote.RemoteQMgrName, 48);
            std::memcpy(md->ReplyToQ, qh->Attributes.Remote.RemoteQueueName, 48);
          }
          damaged = rc != 0;
          const ReturnCode released = kqiUnlockQueue(context, KJFN_kqiResolveReplyQ, 1, found);
          rc = damaged ? krcE_OBJECT_DAMAGED : released;
        } else if (rc == arcE_OBJECT_NOT_FOUND) {
          rc = 0;
          kqiLocalQMgrName(md->ReplyToQMgr);
        } else {
          rc = kqiExpect(KJFN_kqiResolveReplyQ, 2, rc);
        }
      }
    }
    if (put1 == 0 && !damaged) {
      std::memcpy(cache[2], md->ReplyToQMgr, 48);
      std::memcpy(cache[3], md->ReplyToQ, 48);
    }
  }
  xtrFNC_EXIT(KJFN_kqiResolveReplyQ, rc);
  return rc;
}

extern "C" ReturnCode kqiInitForPutPutList(DapContext *context, MessageHeader *header, int32_t put1,
                                           KernelConnection *c, ObjectHandle *h, KernelPutOptions *opts) noexcept {
  xtrFNC_ENTRY(KJFN_kqiInitForPutPutList);
  KJMD *md = &header->MsgDesc;
  std::memset(header->Kernel, 0, kqiMH_EYE_OFFSET);
  std::memcpy(header->Kernel + kqiMH_EYE_OFFSET, kqiMESSAGE_HEADER_EYE, 4);
  const int32_t version = kqiMESSAGE_HEADER_VERSION;
  std::memcpy(header->Kernel + kqiMH_VERSION_OFFSET, &version, sizeof version);
  uint32_t now[2] = {};
  ReturnCode rc = xcsQueryTime(now);
  if (rc != 0) rc = kqiExpect(KJFN_kqiInitForPutPutList, 1, rc);
  set_put_time(header, now);
  if (rc == 0) rc = kqiSetContext(c, md, opts->Options, hqc_of(opts->Context));
  if (rc == 0) {
    md->BackoutCount = 0;
    if (md->CodedCharSetId == 0 || md->CodedCharSetId == -2) md->CodedCharSetId = kqiQMgrCCSID();
    rc = kqiResolveReplyQ(context, md, h, header, put1);
  }
  int32_t flags = md->MsgFlags;
  if (rc == 0 && (flags & kqiMF_IN_GROUP) != 0 && (flags & kqiMF_LAST_IN_GROUP) == 0 &&
      md->MsgSeqNumber >= kqiMAX_SEQUENCE)
    rc = lrcE_MSG_SEQ_NUMBER_ERROR;
  if (rc == 0 && md->MsgType == kReport && (flags & kqiMF_SEGMENT) != 0 &&
      md->OriginalLength < ((flags & kqiMF_LAST_SEGMENT) != 0 ? 0 : 1))
    rc = lrcE_ORIGINAL_LENGTH_ERROR;
  if (rc == 0) {
    if ((flags & kqiMF_LAST_IN_GROUP) != 0) flags |= kqiMF_IN_GROUP;
    if ((flags & kqiMF_LAST_SEGMENT) != 0) flags |= kqiMF_SEGMENT;
    md->MsgFlags = flags;
    if ((flags & kqiMF_GROUP_OR_SEGMENT) == 0) std::memset(md->GroupId, 0, sizeof md->GroupId);
    if ((flags & kqiMF_IN_GROUP) == 0) md->MsgSeqNumber = 1;
    if ((flags & kqiMF_SEGMENT) == 0) md->Offset = 0;
  }
  xtrFNC_EXIT(KJFN_kqiInitForPutPutList, rc);
  return rc;
}

extern "C" ReturnCode kqiPostPutMsg(DapContext *context, MessageHeader *header, KernelConnection *c,
                                    ObjectHandle *target, const KJMD *md, uint32_t putFlags, int32_t dataLength,
                                    const void *data, ReturnCode stored) noexcept {
  xtrFNC_ENTRY(KJFN_kqiPostPutMsg);
  ReturnCode rc = 0;
  const KJMD &own = header->MsgDesc;
  const bool listInUnit = target->ListCount > 0 && (putFlags & kqiPMO_SYNCPOINT) != 0;
  if (put_succeeded(stored) && (own.Report & kqiRO_COA) != 0 && !is_format(own.Format, "KJDEAD  ") && !listInUnit) {
    const uint8_t *from = static_cast<const uint8_t *>(data);
    int32_t length = dataLength;
    if (is_format(own.Format, "KJXMIT  ") && length >= kqiXQH_LENGTH) {
      from += kqiXQH_LENGTH;
      length -= kqiXQH_LENGTH;
    }
    int32_t reportLength = 0;
    kqiQueryReportLen(context, c, &own, length, kqiRO_COA_MASK, from, &reportLength);
    MessageHeader report{};
    kqiSetReportMD(c, context, &own, &report.MsgDesc, kqiREPORT_ARRIVAL);
    // A failed report leaves the put as it was.
    kqiPut1Report(context, c, target, md->ReplyToQ, md->ReplyToQMgr, &report, putFlags, kqiREPORT_ARRIVAL,
                  reportLength, from, 0);
  }
  if (stored == 0 && (static_cast<uint32_t>(md->Report) & kqiRO_UNKNOWN) != 0) rc = lrcW_UNKNOWN_REPORT_OPTION;
  kqiPerformanceEvent(context, c, target, kqiPERF_PUT);
  xtrFNC_EXIT(KJFN_kqiPostPutMsg, rc);
  return rc;
}

namespace {

/*
 * Steps 13 to 20 of a put, to one destination (a handle of its own, or one
 * of a distribution list's): the dead-letter copy of a segment, the
 * cluster's choice, the defaults, the transmission header, the target, the
 * store step and what follows it, and the caller's descriptor put back. A
 * list's destination (dh: its shared message's distribution header, or
 * null) makes no refresh requests and gets its message identifier here.
 */
ReturnCode put_to_destination(DapContext *context, KernelConnection *c, ObjectHandle *h, MessageHeader *header,
                              uint32_t options, uint32_t putFlags, int32_t reportFlag, int32_t bufferLength,
                              void *buffer, int32_t reportLength, bool list, void *dh, uint32_t dhLength) {
  ReturnCode rc = 0;
  KJMD *md = &header->MsgDesc;
  const void *pieces[kMaxPieces];
  uint32_t pieceLengths[kMaxPieces];
  uint32_t pieceCount = 0;
  if (dh != nullptr) {
    pieces[pieceCount] = dh;
    pieceLengths[pieceCount++] = dhLength;
    if ((md->Report & kqiRO_REPORT_LENGTH) != 0) reportLength += static_cast<int32_t>(dhLength);
  }
  auto *data = static_cast<uint8_t *>(buffer);
  int32_t dataLength = bufferLength > 0 ? bufferLength : 0;
  void *dlhCopy = nullptr;
  if ((md->MsgFlags & kqiMF_SEGMENT) != 0 && is_format(md->Format, "KJDEAD  ")) {
    rc = kqiCreateDLHWithMDE(md, buffer, bufferLength, &dlhCopy);
    if (rc == 0) {
      pieces[pieceCount] = dlhCopy;
      pieceLengths[pieceCount++] = kDlhCopyLength;
      data += kqiDLH_LENGTH;
      dataLength -= kqiDLH_LENGTH;
      if ((md->Report & kqiRO_REPORT_LENGTH) != 0) reportLength += kqiMDE_LENGTH;
    }
  }
  if (rc == 0) rc = cluster_steps(context, c, h, putFlags, md, bufferLength, buffer, !list);
  if (rc == 0) take_defaults(h, md);
  if (rc == 0 && list) kqiSetMsgID(md->MsgId, context, options);

  uint32_t headerLength = sizeof(MessageHeader);
  const KJMD *messageMd = md;
  void *mde = nullptr;
  /*
   * The transmission header is built in the put's own area, behind a copy of
   * the caller's MessageHeader: every caller (the server-side checks,
   * put-one, the queue manager's reports and dead letters) hands over a bare
   * MessageHeader, and none has room behind it.
   */
  alignas(8) uint8_t xmitArea[kqiMH_XMIT_LENGTH];
  MessageHeader *stored = header;
  uint8_t *xqh = xmitArea + sizeof(MessageHeader);
  const bool transmission = rc == 0 && h->Transmission != 0;
  if (transmission) {
    std::memcpy(xmitArea, header, sizeof(MessageHeader));
    stored = reinterpret_cast<MessageHeader *>(xmitArea);
    rc = kqiPrepareXmitMsg(h, context, xqh, &stored->MsgDesc, &mde);
    if (rc == 0) {
      headerLength = kqiMH_XMIT_LENGTH;
      auto *inner = reinterpret_cast<KJMD *>(xqh + kqiXQH_MSGDESC_OFFSET);
      messageMd = inner;
      if ((inner->Report & kqiRO_REPORT_LENGTH) != 0) {
        if (mde != nullptr) reportLength += kqiMDE_LENGTH;
        if (reportLength != 0) reportLength += kqiXQH_LENGTH;
      }
      if (mde != nullptr) {
        // What the extension names: the message's data, or, behind a distribution header, what
        // that header named, so the chain reads KJXQH, KJDH, KJMDE, data.
        if (dh != nullptr)
          name_through_extension(static_cast<KJDH *>(dh), static_cast<KJMDE *>(mde));
        else
          name_through_extension(inner, static_cast<KJMDE *>(mde));
        pieces[pieceCount] = mde;
        pieceLengths[pieceCount++] = kqiMDE_LENGTH;
      }
    }
  }

  ObjectHandle *target = h;
  if (rc == 0 && h->Cluster.ClusterRemote != 0) {
    target = static_cast<ObjectHandle *>(zutFromLocalAddress(c->ClusterXmitHandle));
    if (target == nullptr) {
      rc = kqiOpenSysClusXQ(context, c);
      target = static_cast<ObjectHandle *>(zutFromLocalAddress(c->ClusterXmitHandle));
      if (rc == 0 && target == nullptr) rc = kqiUnexpected(KJFN_kqiPutIt, 1, lrcE_UNEXPECTED_ERROR);
    }
    if (rc == 0) rc = kqiFastnetSetCorrelId(h, &stored->MsgDesc);
  }
  /*
   * A persistent put in a unit of work writes the unit's start record here,
   * not in the store under the queue's mutex, which every other connection of
   * the queue waits for. The persistence is the resolved one: a unit with
   * non-persistent messages only still writes no record. A put refused after
   * this (a full queue) leaves a logged unit without work, which commits or
   * backs out cleanly.
   */
  if (rc == 0 && (putFlags & kqiPMO_SYNCPOINT) != 0 && md->Persistence == 1) rc = atmHardenCurrent(context);
  if (rc == 0) {
    const void *areas[] = {data};
    const uint32_t areaLengths[] = {static_cast<uint32_t>(dataLength)};
    const uint32_t flags = putFlags | (reportFlag == 1 ? apiPUT_GENERATED : 0u);
    rc = kqiPutMsgSegments(context, c, target, flags, stored, headerLength, pieceCount, pieces, pieceLengths, 1, areas,
                           areaLengths, reportLength);
    const ReturnCode post = kqiPostPutMsg(context, stored, c, target, messageMd, putFlags, dataLength, data, rc);
    if (post != 0) rc = post;
  }
  if (transmission) {
    const ReturnCode tidied = kqiTidyUpXmitMsg(h, context, xqh, &stored->MsgDesc, &mde);
    if (tidied != 0) rc = tidied;
    if (mde != nullptr) xcsFreeMem(kqiCOMPONENT, mde);
    // The caller sees the header as the message was put: its own descriptor, the put time.
    std::memcpy(header, stored, sizeof(MessageHeader));
  }
  if (dlhCopy != nullptr) {
    // The caller's descriptor gets back the group and segment fields the copy's extension kept.
    kqiTakeGroupFields(md, reinterpret_cast<const KJMDE *>(static_cast<const uint8_t *>(dlhCopy) + kqiDLH_LENGTH));
    xcsFreeMem(kqiCOMPONENT, dlhCopy);
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode kqiPutMsgInList(DapContext *context, KernelConnection *c, ObjectHandle *destination,
                                      MessageHeader *header, uint32_t options, uint32_t putFlags, int32_t reportFlag,
                                      void *dh, uint32_t dhLength, int32_t bufferLength, void *buffer,
                                      int32_t reportLength) noexcept {
  xtrFNC_ENTRY(KJFN_kqiPutMsgInList);
  const ReturnCode rc = put_to_destination(context, c, destination, header, options, putFlags, reportFlag,
                                           bufferLength, buffer, reportLength, true, dh, dhLength);
  xtrFNC_EXIT(KJFN_kqiPutMsgInList, rc);
  return rc;
}

extern "C" ReturnCode kqiPutIt(DapContext *context, int32_t put1, KernelConnection *c, ObjectHandle *h,
                               MessageHeader *header, KernelPutOptions *opts, int32_t bufferLength, void *buffer,
                               int32_t reportFlag) noexcept {
  xtrFNC_ENTRY(KJFN_kqiPutIt);
  KJMD *md = &header->MsgDesc;
  ReturnCode rc = kqiVerOptForPut(context, h, opts, md, put1);
  if (rc == 0 && kqiIsNoIdentifier(md->MsgId) != 0) opts->Options |= kqiPMO_NEW_MSG_ID;
  if (rc == 0) rc = kqiInitForPutPutList(context, header, put1, c, h, opts);
  int32_t largest = 0;
  if (rc == 0) rc = kqiVerMsgForPutPutList(h, bufferLength, buffer, md, &largest);
  int32_t reportLength = 0;
  if (rc == 0 && (md->Report & kqiRO_REPORT_LENGTH) != 0)
    rc = kqiQueryReportLen(context, c, md, bufferLength, kqiRO_REPORT_LENGTH_MASK, buffer, &reportLength);
  if (rc == 0) {
    kqiSetMsgID(md->MsgId, context, opts->Options);
    kqiSetCorrelID(md->CorrelId, context, opts->Options);
  }
  uint32_t putFlags = opts->Options & (kqiPMO_SYNCPOINT | kqiPMO_NO_SYNCPOINT);
  if (putFlags == 0) putFlags = kqiPMO_NO_SYNCPOINT;
  if (rc == 0) rc = kqiQPathCheckAndSet(context, c, h, md, kqiPATH_PUT_LOCKED);
  const QHandle *final = kqiHandleQueue(h);
  // The persistence as given: one of 2 (the queue's default) is not resolved yet here.
  if (rc == 0 && md->Persistence == 1 && final != nullptr &&
      final->Attributes.Local.DefinitionKind == kTemporaryDynamic)
    rc = lrcE_PERSISTENT_NOT_ALLOWED;
  ReturnCode warning = 0;
  if (rc == 0) {
    const ReturnCode checked = kqiValidatePutGroupSegInfo(h, opts, md);
    if (group_warning(checked))
      warning = checked;
    else
      rc = checked;
  }
  if (rc == 0) rc = kqiSetMDForGroupSegPut(h, opts, md);
  if (rc == 0) {
    // A message the kernel may cut is held to the maxima by its largest header, which no cut splits.
    int64_t length = (md->MsgFlags & kqiMF_SEGMENTATION_ALLOWED) != 0 ? largest : bufferLength;
    if (h->Transmission != 0) length += md->MsgFlags == 0 ? kqiXQH_LENGTH : kqiXQH_LENGTH + kqiMDE_LENGTH;
    if (final != nullptr && final->Attributes.Local.MaxMessageLength < length)
      rc = lrcE_MSG_TOO_BIG_FOR_Q;
    else if (c->MaxMsgLength < length)
      rc = lrcE_MSG_TOO_BIG_FOR_Q_MGR;
  }
  if (rc == 0) kqiSetGroupID(md->GroupId, context, md);
  if (rc == 0)
    rc = put_to_destination(context, c, h, header, opts->Options, putFlags, reportFlag, bufferLength, buffer,
                            reportLength, false, nullptr, 0);
  if (put_succeeded(rc) || rc == lrcW_UNKNOWN_REPORT_OPTION) {
    std::memcpy(opts->ResolvedQName, h->ResolvedQName, 48);
    std::memcpy(opts->ResolvedQMgrName, h->ResolvedQMgrName, 48);
    kqiUpdatePutGroupSegState(h, opts->Options, md, 0, bufferLength > 0 ? bufferLength : 0);
  } else if (put1 == 0) {
    std::memset(h->ReplyToCache, 0, sizeof h->ReplyToCache);
  }
  if (rc != 0 && !xcsIsStopCode(rc)) {
    const ReturnCode event = kqiErrorEvent(context, c, h, 1);
    if (xcsIsStopCode(event)) rc = event;
  }
  if (rc == 0) rc = warning;
  xtrFNC_EXIT(KJFN_kqiPutIt, rc);
  return rc;
}

extern "C" ReturnCode kpiKJPUT(DapContext *context, zsqKernelHandle hconn, uint32_t connectOptions,
                               zsqKernelHandle hobj, MessageHeader *header, KernelPutOptions *opts,
                               int32_t bufferLength, void *buffer, int32_t *pCompCode, int32_t *pReason,
                               void *putMsgRecords, KJRR *responseRecords) noexcept {
  xtrFNC_ENTRY(KJFN_kpiKJPUT);
  ReturnCode returned = 0;
  KernelConnection *c = kqiConnectionAddress(hqc_of(hconn));
  ObjectHandle *h = kqiHandleAddress(hqc_of(hobj));
  ReturnCode rc = c == nullptr || h == nullptr ? kqiUnexpected(KJFN_kpiKJPUT, 1, xecS_E_INVALID_HQC) : 0;
  if (rc == 0 && connectOptions != c->Options) {
    rc = kqiSPIConnectOptions(context, c, connectOptions);
    if (rc != 0) {
      *pCompCode = KJCC_FAILED;
      *pReason = KJRC_UNEXPECTED_ERROR;
      returned = rc;
    }
  }
  if (returned == 0) {
    if (rc == 0 && h->ListCount > 0) {
      kqiPutList(context, 0, c, h, header, opts, bufferLength, buffer, 0, pCompCode, pReason, putMsgRecords,
                 responseRecords);
    } else {
      if (rc == 0) rc = opts->RecsPresent != 0 ? lrcE_RECS_PRESENT_ERROR : kqiPutIt(context, 0, c, h, header, opts,
                                                                                    bufferLength, buffer, 0);
      kqiCompleteVerb(KJFN_kpiKJPUT, 2, rc, pCompCode, pReason);
      if (*pCompCode != KJCC_FAILED) {
        if (h->Transmission != 0)
          ++opts->UnknownDestCount;
        else
          ++opts->KnownDestCount;
      }
    }
  }
  xtrFNC_EXIT(KJFN_kpiKJPUT, returned);
  return returned;
}

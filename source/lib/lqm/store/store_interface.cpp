/*
 * The store's start and stop, its connections' start and end, and the two
 * message entries (store_interface.h).
 *
 * Records: the GlobalHeap (its handle in the session area), each
 * connection's StoreThreadArea; the put and get requests on the caller's
 * stack.
 *
 * Locks: none of its own. The GlobalHeap is made and released at queue
 * manager start and stop, while no connection works on the store; a put or
 * get runs under the queue's object lock, which its caller holds.
 *
 * Crash: a put or get runs inside the operation guard; a process that dies
 * in one leaves opWord and the recovery bits for the next operation on the
 * queue, which finishes or undoes it before anything else.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/operation_guard.h"
#include "lqm/store/store_helpers.h"
#include "lqm/store/store_interface.h"
#include "quick_cells.h"
#include "trace.h"

namespace {

constexpr uint32_t kPersistenceAt = 220; /* the descriptor's persistence word in the header */

// The connection's store area as a start leaves it: started, null LSNs, nothing attached.
void initialise_area(DapContext *context) {
  DapThreadAnchor *anchor = aocThreadAnchor(context);
  if (anchor == nullptr) return;
  StoreThreadArea &t = anchor->Store;
  const DapSessionData *session = aocSessionData();
  t.State = 0;
  t.LastLSN = t.UndoNextLSN = session != nullptr ? session->NullLSN : LSN{};
  aocContextFields(context)->AttachedQueue = nullptr;
  t.Attached = 0;
  lcsStoreFence();
  t.State = 1;
}

void mark_stopped(DapContext *context) {
  if (DapThreadAnchor *anchor = aocThreadAnchor(context)) anchor->Store.State = 0;
}

struct PutWork {
  uint32_t options;
  int16_t priority;
  bool priorityReplaced;
  MessageHeader *header;
  uint32_t headerLength;
  uint32_t pieceCount;
  const void *const *pieces;
  const uint32_t *lengths;
  uint32_t reportLength;
};

ReturnCode put_body(StoreOpContext *op, QHandle *qh, void *argument) {
  const auto *w = static_cast<const PutWork *>(argument);
  const LocalQAttrs &a = qh->Attributes.Local;
  if (a.CurrentDepth >= a.MaxDepth) return arcE_Q_FULL;
  PutRequest r{};
  r.Flags = w->options;
  r.Priority = w->priority;
  r.Header = w->header;
  r.ReportLength = w->reportLength;
  uint64_t total = 0;
  // What follows the header in its buffer (a transmission header, say) travels first.
  if (w->headerLength > aqmHEADER_LENGTH) {
    r.PieceAddress[r.PieceCount] = reinterpret_cast<const uint8_t *>(w->header) + aqmHEADER_LENGTH;
    r.PieceLength[r.PieceCount++] = w->headerLength - aqmHEADER_LENGTH;
    total += w->headerLength - aqmHEADER_LENGTH;
  }
  for (uint32_t i = 0; i < w->pieceCount; ++i) {
    r.PieceAddress[r.PieceCount] = w->pieces[i];
    r.PieceLength[r.PieceCount++] = w->lengths[i];
    total += w->lengths[i];
  }
  if (total > UINT32_MAX) return arcE_BAD_PARAMETER;
  r.DataLength = static_cast<uint32_t>(total);
  ReturnCode rc = aqhPutMessage(op, qh, &r);
  if (rc == 0 && w->priorityReplaced) rc = lrcW_PRIORITY_EXCEEDS_MAXIMUM;
  return rc;
}

struct GetWork {
  HQC cursor;
  GetRequest request;
};

ReturnCode get_body(StoreOpContext *op, QHandle *qh, void *argument) {
  auto *w = static_cast<GetWork *>(argument);
  BrowseCursor *cursor = nullptr;
  if (!xstIsNullHQC(w->cursor)) {
    const ReturnCode rc = aqsCheckBcid(op, qh, w->cursor, &cursor);
    if (rc != 0) return rc;
  }
  return aqhGetMessage(op, qh, cursor, &w->request);
}

}  // namespace

extern "C" ReturnCode aqmStartup(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aqmStartup);
  ReturnCode rc = 0;
  const DapSessionData *session = aocSessionData();
  if (aqsResolveGlobalHeap() != nullptr) {
    xcsFFST(4, 0, 0, arcE_ALREADY_STARTED, xcsInserts(), nullptr, 0, 0);
    rc = arcE_ALREADY_STARTED;
  } else if (session == nullptr) {
    rc = arcE_NOT_STARTED;
  } else if ((rc = aqsInitGlobalHeap(context, session->QueueSet, 0, aqsPRIORITIES - 1)) == 0) {
    initialise_area(context);
  }
  xtrFNC_EXIT(KJFN_aqmStartup, rc);
  return rc;
}

extern "C" ReturnCode aqmShutdown(DapContext *context, uint32_t unused) noexcept {
  xtrFNC_ENTRY(KJFN_aqmShutdown);
  (void)unused;
  ReturnCode rc = 0;
  if (aqsResolveGlobalHeap() == nullptr) {
    xcsFFST(4, 1, 0, arcE_NOT_STARTED, xcsInserts(), nullptr, 0, 0);
    mark_stopped(context);
    rc = arcE_NOT_STARTED;
  } else {
    initialise_area(context);
    rc = aqsReleaseGlobalHeap(context);
  }
  xtrFNC_EXIT(KJFN_aqmShutdown, rc);
  return rc;
}

extern "C" ReturnCode aqmInitialise(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aqmInitialise);
  ReturnCode rc = 0;
  if (aqsResolveGlobalHeap() == nullptr) {
    xcsFFST(4, 2, 0, arcE_NOT_STARTED, xcsInserts(), nullptr, 0, 0);
    mark_stopped(context);
    rc = arcE_NOT_STARTED;
  } else {
    initialise_area(context);
    DapThreadAnchor *anchor = aocThreadAnchor(context);
    if (anchor != nullptr && aqs::LogUp()) rc = almAllocateSpaceHdl(context, &anchor->Store.SpaceHdl);
  }
  xtrFNC_EXIT(KJFN_aqmInitialise, rc);
  return rc;
}

extern "C" ReturnCode aqmTerminate(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aqmTerminate);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, nullptr);
  const ReturnCode rc = aqsDetachQueue(&op, aqsAttachedQueue(context));
  DapThreadAnchor *anchor = aocThreadAnchor(context);
  if (anchor != nullptr) {
    StoreThreadArea &t = anchor->Store;
    if (rc == 0 && aqs::LogUp() && !xstIsNullHQC(t.SpaceHdl)) {
      const SpaceHdl handle = t.SpaceHdl;
      t.SpaceHdl = NULL_HQC;
      almReleaseSpaceHdl(context, handle);
    }
    t.State = 0;
  }
  xtrFNC_EXIT(KJFN_aqmTerminate, rc);
  return rc;
}

extern "C" ReturnCode aqmPutMessage(DapContext *context, QHandle *qh, uint32_t options, MessageHeader *header,
                                    uint32_t headerLength, uint32_t pieceCount, const void *const *pieces,
                                    const uint32_t *lengths, uint32_t reportLength) noexcept {
  xtrFNC_ENTRY(KJFN_aqmPutMessage);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, 11, 0);
  /*
   * The request holds four pieces: a header longer than 540 bytes takes one
   * of them for what follows it, so four caller pieces cannot go with it.
   */
  const bool fits = pieceCount >= 1 && pieceCount <= aqqMAX_PIECES &&
                    (headerLength <= aqmHEADER_LENGTH || pieceCount < aqqMAX_PIECES);
  if (rc == 0 && ((qh->Store.Flags & aqsF_LOCAL_QUEUE) == 0 || !fits || header == nullptr ||
                  headerLength < aqmHEADER_LENGTH || (pieceCount > 0 && (pieces == nullptr || lengths == nullptr))))
    rc = arcE_BAD_PARAMETER;
  if (rc == 0) {
    KJMD &md = header->MsgDesc;
    if (md.Persistence != KJPER_NOT_PERSISTENT && md.Persistence != KJPER_PERSISTENT) {
      xcsFFST(4, 11, 1, arcE_BAD_PARAMETER, xcsInserts(),
              xcsDumpList({{"Pers", reinterpret_cast<const uint8_t *>(header) + kPersistenceAt, 4}}), 0, 0);
      md.Persistence = qh->Attributes.Local.Q.DefaultPersistence;
    }
    const int16_t asked = static_cast<int16_t>(md.Priority);
    const int16_t highest = static_cast<int16_t>(aqipGData != nullptr ? aqipGData->HighestPriority : 9);
    PutWork w{options, asked, false, header, headerLength, pieceCount, pieces, lengths, reportLength};
    if (asked < 0 || asked > highest) {
      w.priority = highest;
      w.priorityReplaced = true;
    }
    rc = aqsRunGuarded(&op, qh, 11, put_body, &w);
  }
  xtrFNC_EXIT(KJFN_aqmPutMessage, rc);
  return rc;
}

extern "C" ReturnCode aqmGetMessage(DapContext *context, QHandle *qh, HQC cursor, uint32_t bufferLength,
                                    uint32_t options, uint32_t matchOptions, uint32_t getFlags, MessageHeader *header,
                                    void *buffer, uint32_t *dataLength, void **auxBuffer,
                                    uint32_t *auxLength) noexcept {
  xtrFNC_ENTRY(KJFN_aqmGetMessage);
  StoreOpContext op;
  aqsBuildOpContext(&op, context, qh);
  ReturnCode rc = aqsCheckStarted(&op, 12, 0);
  if (rc == 0 && ((qh->Store.Flags & aqsF_LOCAL_QUEUE) == 0 || header == nullptr)) rc = arcE_BAD_PARAMETER;
  if (rc == 0) {
    GetWork w{cursor, GetRequest{}};
    GetRequest &r = w.request;
    r.Options = options;
    r.MatchOptions = matchOptions;
    r.GetFlags = getFlags;
    r.BufferLength = buffer != nullptr ? bufferLength : 0;
    r.DataLength = dataLength;
    r.Header = header;
    r.Buffer = buffer;
    r.AuxLength = auxLength;
    r.AuxBuffer = auxBuffer;
    rc = aqsRunGuarded(&op, qh, 12, get_body, &w);
  }
  xtrFNC_EXIT(KJFN_aqmGetMessage, rc);
  return rc;
}

/*
 * The persistence interface's entry points that only forward to the store:
 * load, unload, purge and close of a queue, browse cursors, and put and get
 * through their replaceable words. Each turns the QHandle's block handle into
 * its address and passes the store's code through the interface's filter: a
 * queue the store found damaged is marked before the code is returned, and a
 * code the entry point does not expect is reported and made the generic
 * error.
 *
 * Locks: none of their own; the caller holds the queue's object lock.
 *
 * Crash: nothing of their own; the store records its steps in the queue.
 */
#include <cstddef>

#include "ffst.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/store/scratch_pads.h"
#include "trace.h"

namespace {

constexpr auto always_passed = aocAlwaysPassed;

constexpr ReturnCode kPutCodes[] = {lrcW_PRIORITY_EXCEEDS_MAXIMUM, lrcE_UOW_ERROR, lrcE_SYNCPOINT_LIMIT_REACHED,
                                    lrcE_MSG_TOO_BIG_FOR_Q, lrcE_Q_FULL, lrcE_Q_SPACE_NOT_AVAILABLE,
                                    arcE_SYNCPOINT_NOT_AVAILABLE};
constexpr ReturnCode kGetCodes[] = {
    arcI_MSG_EXPIRED,         lrcW_TRUNCATED_MSG_ACCEPTED, lrcW_TRUNCATED_MSG_FAILED,     lrcW_INCONSISTENT_CCSIDS,
    lrcW_INCONSISTENT_ENCODINGS, lrcE_UOW_ERROR,           lrcE_SYNCPOINT_LIMIT_REACHED, lrcE_NO_MSG_AVAILABLE,
    lrcE_NO_MSG_UNDER_CURSOR, lrcE_Q_SPACE_NOT_AVAILABLE,  arcE_SYNCPOINT_NOT_AVAILABLE,  lrcE_INCONSISTENT_UOW,
    lrcE_INVALID_MSG_UNDER_CURSOR, lrcE_MATCH_OPTIONS_ERROR, lrcE_UOW_NOT_AVAILABLE,     lrcE_INCONSISTENT_BROWSE};
constexpr ReturnCode kSpaceCodes[] = {lrcE_Q_SPACE_NOT_AVAILABLE};
constexpr ReturnCode kPurgeCodes[] = {lrcE_Q_NOT_EMPTY, lrcE_Q_SPACE_NOT_AVAILABLE};
constexpr ReturnCode kUnlockCodes[] = {lrcW_NO_MSG_LOCKED};
// A pad's codes: those of a put, and the request too short (its needed size returned).
constexpr ReturnCode kPadQueryCodes[] = {lrcW_PRIORITY_EXCEEDS_MAXIMUM, lrcE_UOW_ERROR, lrcE_SYNCPOINT_LIMIT_REACHED,
                                         lrcE_MSG_TOO_BIG_FOR_Q, lrcE_Q_FULL, lrcE_Q_SPACE_NOT_AVAILABLE,
                                         arcE_SYNCPOINT_NOT_AVAILABLE, lrcE_BUFFER_LENGTH_ERROR};
constexpr ReturnCode kPadUpdateCodes[] = {lrcW_PRIORITY_EXCEEDS_MAXIMUM, lrcE_UOW_ERROR, lrcE_SYNCPOINT_LIMIT_REACHED,
                                          lrcE_MSG_TOO_BIG_FOR_Q, lrcE_Q_FULL, lrcE_Q_SPACE_NOT_AVAILABLE,
                                          arcE_SYNCPOINT_NOT_AVAILABLE, lrcE_BUFFER_LENGTH_ERROR, lrcE_OBJECT_IN_USE};

enum class Damage { Passed, Reported };

// The interface's filter for a store call on one queue.
template <size_t N>
ReturnCode filter(FunctionId fid, DapContext *context, QHandle *qh, ReturnCode rc, const ReturnCode (&passed)[N],
                  Damage damage = Damage::Passed) {
  if (always_passed(rc)) return rc;
  for (ReturnCode p : passed)
    if (rc == p) return rc;
  if (rc == arcE_OBJECT_DAMAGED && damage == Damage::Passed) {
    // Marked first, so the next lock answers the warning instead of letting work go on.
    aocMarkDamagedObject(context, qh);
    return rc;
  }
  xcsFFST(3, xtrFID_INDEX(fid), 0, rc, xcsInserts(rc), nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// Entry points with no codes of their own beside the common ones (0 passes anyway).
constexpr ReturnCode kNone[1] = {0};

enum class Trace { Component, Function };

// A store call on the queue the handle names, traced as the entry point; a handle that names no
// QHandle is reported by aocQHandleOf.
template <typename Call, size_t N>
ReturnCode on_queue(FunctionId fid, DapContext *context, HSHMEMB qhandle, const ReturnCode (&passed)[N], Call call,
                    Damage damage = Damage::Passed, Trace trace = Trace::Component) {
  if (trace == Trace::Component) xtrCEI_ENTRY(fid);
  else xtrFNC_ENTRY(fid);
  QHandle *qh = aocQHandleOf(fid, qhandle);
  const ReturnCode rc = qh != nullptr ? filter(fid, context, qh, call(qh), passed, damage) : lrcE_UNEXPECTED_ERROR;
  if (trace == Trace::Component) xtrCEI_EXIT(fid, rc);
  else xtrFNC_EXIT(fid, rc);
  return rc;
}

uint32_t length_of(int32_t length) { return length < 0 ? 0u : static_cast<uint32_t>(length); }

}  // namespace

extern "C" {
apiPutMessageEntry *apiPutMessageAddr = apiPutMessageFn;
apiGetMessageEntry *apiGetMessageAddr = apiGetMessageFn;
}

extern "C" ReturnCode apiLoadQueue(DapContext *context, HSHMEMB qhandle) noexcept {
  return on_queue(KJFN_apiLoadQueue, context, qhandle, kSpaceCodes,
                  [&](QHandle *qh) { return aqmLoadQueue(context, qh); });
}

extern "C" ReturnCode apiUnloadQueue(DapContext *context, HSHMEMB qhandle) noexcept {
  return on_queue(KJFN_apiUnloadQueue, context, qhandle, kSpaceCodes,
                  [&](QHandle *qh) { return aqmUnloadQueue(context, qh); });
}

extern "C" ReturnCode apiPurgeQueue(DapContext *context, HSHMEMB qhandle) noexcept {
  return on_queue(KJFN_apiPurgeQueue, context, qhandle, kPurgeCodes,
                  [&](QHandle *qh) { return aqmPurgeQueue(context, qh); });
}

extern "C" ReturnCode apiCloseQueue(DapContext *context, HSHMEMB qhandle) noexcept {
  // Closing is the end of the caller's work on the queue: damage found now is a fault, not news.
  return on_queue(
      KJFN_apiCloseQueue, context, qhandle, kNone, [&](QHandle *qh) { return aqmCloseQueue(context, qh); },
      Damage::Reported, Trace::Function);
}

extern "C" ReturnCode apiBrowseCreate(DapContext *context, HSHMEMB qhandle, HQC *cursor) noexcept {
  return on_queue(KJFN_apiBrowseCreate, context, qhandle, kNone,
                  [&](QHandle *qh) { return aqmBrowseCreate(context, qh, cursor); });
}

extern "C" ReturnCode apiBrowseDelete(DapContext *context, HSHMEMB qhandle, HQC cursor) noexcept {
  return on_queue(KJFN_apiBrowseDelete, context, qhandle, kNone,
                  [&](QHandle *qh) { return aqmBrowseDestroy(context, qh, cursor); });
}

extern "C" ReturnCode apiBrowseUnlock(DapContext *context, HSHMEMB qhandle, HQC cursor) noexcept {
  return on_queue(KJFN_apiBrowseUnlock, context, qhandle, kUnlockCodes,
                  [&](QHandle *qh) { return aqmBrowseUnlock(context, qh, cursor); });
}

extern "C" ReturnCode apiPutMessage(DapContext *context, HSHMEMB qhandle, uint32_t putFlags, MessageHeader *header,
                                    uint32_t headerLength, uint32_t areaCount, const void *const *areas,
                                    const uint32_t *lengths, int32_t reportLength) noexcept {
  return apiPutMessageAddr(context, qhandle, putFlags, header, headerLength, areaCount, areas, lengths, reportLength);
}

extern "C" ReturnCode apiPutMessageFn(DapContext *context, HSHMEMB qhandle, uint32_t putFlags, MessageHeader *header,
                                      uint32_t headerLength, uint32_t areaCount, const void *const *areas,
                                      const uint32_t *lengths, int32_t reportLength) noexcept {
  return on_queue(KJFN_apiPutMessage, context, qhandle, kPutCodes, [&](QHandle *qh) {
    return aqmPutMessage(context, qh, putFlags, header, headerLength, areaCount, areas, lengths,
                         length_of(reportLength));
  });
}

extern "C" ReturnCode apiGetMessage(DapContext *context, HSHMEMB qhandle, HQC cursor, int32_t bufferLength,
                                    uint32_t getOptions, uint32_t matchOptions, int32_t temporaryUnit,
                                    MessageHeader *header, void *buffer, int32_t *dataLength, void **fullCopy,
                                    int32_t *fullLength) noexcept {
  return apiGetMessageAddr(context, qhandle, cursor, bufferLength, getOptions, matchOptions, temporaryUnit, header,
                           buffer, dataLength, fullCopy, fullLength);
}

extern "C" ReturnCode apiGetMessageFn(DapContext *context, HSHMEMB qhandle, HQC cursor, int32_t bufferLength,
                                      uint32_t getOptions, uint32_t matchOptions, int32_t temporaryUnit,
                                      MessageHeader *header, void *buffer, int32_t *dataLength, void **fullCopy,
                                      int32_t *fullLength) noexcept {
  return on_queue(KJFN_apiGetMessage, context, qhandle, kGetCodes, [&](QHandle *qh) {
    // A negative length would reach the store as a huge buffer: it holds nothing.
    return aqmGetMessage(context, qh, cursor, length_of(bufferLength), getOptions, matchOptions,
                         static_cast<uint32_t>(temporaryUnit), header, buffer, reinterpret_cast<uint32_t *>(dataLength),
                         fullCopy, reinterpret_cast<uint32_t *>(fullLength));
  });
}

extern "C" ReturnCode apiQueryScratchPad(DapContext *context, HSHMEMB qhandle, uint32_t options, uint32_t *size,
                                         void *request) noexcept {
  return on_queue(KJFN_apiQueryScratchPad, context, qhandle, kPadQueryCodes,
                  [&](QHandle *qh) { return aqmQueryScratchPad(context, qh, options, size, request); });
}

extern "C" ReturnCode apiUpdateScratchPad(DapContext *context, HSHMEMB qhandle, uint32_t options, uint32_t size,
                                          void *request) noexcept {
  return on_queue(KJFN_apiUpdateScratchPad, context, qhandle, kPadUpdateCodes,
                  [&](QHandle *qh) { return aqmSetScratchPad(context, qh, options, size, request); });
}

extern "C" ReturnCode apiLoadScratchPad(DapContext *context, HSHMEMB qhandle) noexcept {
  return on_queue(KJFN_apiLoadScratchPad, context, qhandle, kNone,
                  [&](QHandle *qh) { return aqmLoadScratchPad(context, qh); });
}

extern "C" ReturnCode apiUnloadScratchPad(DapContext *context, HSHMEMB qhandle) noexcept {
  return on_queue(KJFN_apiUnloadScratchPad, context, qhandle, kNone,
                  [&](QHandle *qh) { return aqmUnloadScratchPad(context, qh); });
}

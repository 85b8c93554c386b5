/*
 * Takes the request held in the context's buffer, checks its command header and either handles it
 * by command code or sends it to the dead-letter queue. rrmProcessMsg drives the rest and marks
 * the cluster cache header for as long as the request is in work. A request that fails the checks
 * still gives 0 there, so a bad message alone does not look like a failed handler to the caller.
 * The context must have been through rrmInitContext first.
 */
#include "repository_requests.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crash_points.h"
#include "definitions/definition_fields.h"
#include "publishing_to_repositories.h"
#include "receiver/message_delivery.h"

namespace {
constexpr ReturnCode kDeadLettered = 0x00009434u, kDiscarded = 0x00009438u;
constexpr uint32_t kErrorLogAndStderr = 0xF0000002u;

}  // namespace

extern "C" void rrmInitContext(RepositoryContext *ctx) noexcept {
  std::memset(ctx, 0, sizeof *ctx);
  std::memcpy(ctx->StrucId, "RCLU", 4);
  // The memset leaves 0 here, so the closed state of both queues has to be written out as -1.
  ctx->TransmitQueue = -1;
  ctx->CommandQueue = -1;
  ctx->MaintenanceInterval = 3600;
  ctx->RepublishAge = 2332800;
  ctx->PublicationLifetime = 2592000;
  ctx->SubscriptionLifetime = 2592000;
  ctx->GracePeriod = 5184000;
  ctx->SequenceFloor = 1;
  ctx->Flags = rrmRECONCILE_AT_START | rrmRECONCILE_WHEN_EMPTY;
}

extern "C" int32_t rrmCheckRequest(const char format[8], const void *data, int32_t length) noexcept {
  if (std::memcmp(format, KJFMT_ADMIN, 8) != 0) return 1;
  // The size is cast to a signed type so that a negative length fails as well; compared unsigned,
  // -1 would pass and the copy below would read beyond the data.
  if (data == nullptr || length < static_cast<int32_t>(sizeof(RequestHeader))) return 2;
  RequestHeader h;
  std::memcpy(&h, data, sizeof h);
  if (h.StrucLength != 36) return 3;
  if (h.Type != 1) return 4;
  if (h.Version != 1) return 5;
  if (h.MsgSeqNumber != 1) return 6;
  if (h.Control != 1) return 7;
  if (h.ParameterCount < 0) return 8;
  return 0;
}

extern "C" ReturnCode rrmDeadLetter(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept {
  char queue[48];
  rriPad(queue, sizeof queue, rrmCOMMAND_QUEUE, sizeof queue);
  const ReturnCode put = rriAddDLQMessage(wa, wa->QMgrName, queue, &ctx->Descriptor, ctx->Buffer, ctx->DataLength,
                                          rrmBAD_REQUEST_REASON, 1);
  // The put's own error has to be reported before the record is cleared on the next line, or it
  // would be lost.
  if (put != 0 && wa->Error.Code != 0) (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLogAndStderr);
  rrxInitErrorRecord(&wa->Error);
  // The log says what became of the request: without a dead-letter queue (or when its put
  // failed) the request is consumed all the same, and nothing keeps it.
  (void)rrxError(&wa->Error, put == 0 ? kDeadLettered : kDiscarded, 0, 0, -1, rrmCOMMAND_QUEUE, 0, nullptr, 0,
                 nullptr);
  (void)rrxReportError(wa->Subpool, &wa->Error, kErrorLogAndStderr);
  return put;
}

extern "C" ReturnCode rrmProcessMsg(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept {
  // The cache may be absent, so both updates of the flag depend on this pointer.
  ClusterCacheHeader *header = ctx->Cache != nullptr ? ctx->Cache->Header : nullptr;
  if (header != nullptr) header->Flags |= rrmREQUEST_IN_PROGRESS;
  ReturnCode rc = 0;
  if (rrmCheckRequest(ctx->Descriptor.Format, ctx->Buffer, ctx->DataLength) != 0) {
    (void)rrmDeadLetter(wa, ctx);
  } else {
    RequestHeader h;
    std::memcpy(&h, ctx->Buffer, sizeof h);
    ctx->CurrentRequest = h.Command;
    // Empties the set of queue managers reached, so that this request does not inherit those of
    // the one before.
    rrmClearPubSet(ctx);
    if ((ctx->Flags & rrmDEBUG) != 0) {
      std::printf("Command %d received\n", static_cast<int>(h.Command));
      std::fflush(stdout);
    }
    // Stays 0 in a build without crash points, so the normal dispatch below then decides alone.
    int32_t handled = 0;
#if defined(KJM_CRASH_POINTS) && KJM_CRASH_POINTS
    rc = rrmTestFault(wa, ctx, &handled);
#endif
    if (handled != 0) {
      // The test fault stood for the handler.
    } else if (h.Command == rrmEND_REQUEST) {
      // 1022 also lies within 1000 to 1027, so it must be tested before that range. Only the flag
      // is set and 0 returned; the caller acts on it.
      wa->Flags |= rrmSTOP_FLAG;
    } else if (h.Command >= 1000 && h.Command <= 1027) {
      // A code outside the range, such as 1028, matches no branch and ends with 0.
      rc = rrmDispatchPending(wa, ctx, h.Command, ctx->Buffer, ctx->DataLength);
    }
    // Where a crash test kills or stops the process with the request's work done and not committed.
    KJM_CRASH_POINT("rrm-request-processed");
  }
  if (header != nullptr) header->Flags &= ~rrmREQUEST_IN_PROGRESS;
  return rc;
}

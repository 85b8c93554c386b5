/*
 * The repository manager's queue manager record (repository_requests.h),
 * kept as the named record "WDR RCID" on SYSTEM.CLUSTER.REPOSITORY.QUEUE
 * through the cache's record functions, under the caller's unit of work.
 *
 * Records: the context's in-memory QmgrRecord and its chain of suspended
 * names, process memory of the one thread of akjrrmfa; no locks.
 *
 * The stored form comes from the queue, so its counts are checked against
 * the length read: a record that claims more names than it holds is refused
 * with 0x20009421 and a report rather than read beyond.
 */
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cache/cache_internal.h"
#include "cache/cache_records.h"
#include "ffst.h"
#include "repository_requests.h"
#include "trace.h"

namespace {

// Length of the stored record before its suspended names. The first read offers four bytes more,
// 12320, so a record without names fits at once, while a single name already makes 12316 + 48 =
// 12364 bytes and needs the second read in rrmReadQmgrRec.
constexpr uint32_t kFixed = sizeof(QmgrRecord);  // 12316
constexpr uint32_t kName = 48;
constexpr uint16_t kComponent = 20;
constexpr uint32_t kFullRepositoryNames = 256;
constexpr uint32_t kFullRepository = 0x1, kHeardFromFull = 0x2;
constexpr uint32_t kCacheHeard = 0x10, kCacheFull = 0x40;
static_assert(kFixed == 12316 && rrmQMGR_RECORD_LENGTH == kFixed + 4);

uint32_t suspended_count(const RepositoryContext *ctx) {
  uint32_t n = 0;
  for (const SuspendedBlock *b = ctx->Suspended; b != nullptr; b = b->Next) n += static_cast<uint32_t>(b->Count);
  return n;
}

// Leaves a report and an entry in the error record, then returns the code for the caller's rc.
// count is the value that failed the check, or 0 for a record shorter than its fixed part.
ReturnCode refuse(ChannelWorkArea *wa, const void *record, uint32_t length, int32_t count) {
  DumpTripletList *dumps = nullptr;
  // The dump length is a 16-bit value, so it is capped at 200 before the cast; a longer record
  // could otherwise wrap modulo 65536.
  xcsBuildDumpPtr(&dumps, xcsDUMP_NEW, "Invalid QmgrRecord counts", record, static_cast<uint16_t>(length < 200 ? length : 200));
  xcsFFST(kComponent, xtrFID_INDEX(KJFN_rrmReadQmgrRec), 1, rrcE_INVALID_ACTION_CODE,
          xcsInserts(static_cast<uint32_t>(count), length), dumps, 0, 0);
  rrxError(&wa->Error, rrcE_INVALID_ACTION_CODE, count, static_cast<int32_t>(length), -1, rrmQMGR_RECORD_NAME, 0,
           nullptr, 0, nullptr);
  return rrcE_INVALID_ACTION_CODE;
}

// Rebuilds the chain from n names; an allocation failure keeps what was built and is recorded.
ReturnCode split_names(ChannelWorkArea *wa, RepositoryContext *ctx, const char *names, uint32_t n) {
  rrmFreeSuspended(ctx);
  SuspendedBlock **tail = &ctx->Suspended;
  for (uint32_t done = 0; done < n;) {
    // The zeroed block has a null Next, so the chain is properly ended after each append, even
    // when the next allocation fails.
    auto *b = static_cast<SuspendedBlock *>(std::calloc(1, sizeof(SuspendedBlock)));
    if (b == nullptr) {
      rrxError(&wa->Error, rrcE_REPOSITORY_ERROR, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
      return rrcE_REPOSITORY_ERROR;
    }
    const uint32_t take = n - done < rrmSUSPENDED_PER_BLOCK ? n - done : rrmSUSPENDED_PER_BLOCK;
    std::memcpy(b->Names, names + static_cast<size_t>(done) * kName, static_cast<size_t>(take) * kName);
    b->Count = static_cast<int32_t>(take);
    *tail = b;
    tail = &b->Next;
    done += take;
  }
  return 0;
}

}  // namespace

extern "C" void rrmFreeSuspended(RepositoryContext *ctx) noexcept {
  for (SuspendedBlock *b = ctx->Suspended; b != nullptr;) {
    SuspendedBlock *next = b->Next;
    std::free(b);
    b = next;
  }
  ctx->Suspended = nullptr;
}

extern "C" ReturnCode rrmWriteQmgrRec(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept {
  xtrFNC_ENTRY(KJFN_rrmWriteQmgrRec);
  const uint32_t n = suspended_count(ctx);
  const size_t length = kFixed + static_cast<size_t>(n) * kName;
  auto *stored = static_cast<uint8_t *>(std::malloc(length));
  ReturnCode rc = 0;
  if (stored == nullptr) {
    rc = rrcE_REPOSITORY_ERROR;
    rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  } else {
    // The count is taken from the chain, not from what the record last held, so it agrees with the
    // names appended below. Two suspended names give a length of 12316 + 96 = 12412, from which
    // the reader works out two names again.
    ctx->Record.SuspendedCount = static_cast<int32_t>(n);
    std::memcpy(stored, &ctx->Record, kFixed);
    uint8_t *at = stored + kFixed;
    for (const SuspendedBlock *b = ctx->Suspended; b != nullptr; b = b->Next) {
      std::memcpy(at, b->Names, static_cast<size_t>(b->Count) * kName);
      at += static_cast<size_t>(b->Count) * kName;
    }
    ctx->Record.WriteTime = static_cast<int32_t>(std::time(nullptr));
    rc = rfxWriteRecord(wa, ctx->Cache, rrmQMGR_RECORD_NAME, static_cast<uint32_t>(length), stored);
    std::free(stored);
  }
  xtrFNC_EXIT(KJFN_rrmWriteQmgrRec, rc);
  return rc;
}

extern "C" ReturnCode rrmReadQmgrRec(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept {
  xtrFNC_ENTRY(KJFN_rrmReadQmgrRec);
  uint8_t first[rrmQMGR_RECORD_LENGTH];
  // Holds the buffer's size on the way in. After a truncated read it is taken as the size of the
  // whole record, for the allocation and the second read.
  uint32_t length = sizeof first;
  ReturnCode rc = rfxReadRecord(wa, ctx->Cache, rrmQMGR_RECORD_NAME, &length, first);
  uint8_t *whole = first;
  if (rc == rrcW_TRUNCATED) {
    whole = static_cast<uint8_t *>(std::malloc(length));
    if (whole == nullptr) {
      rc = rrcE_REPOSITORY_ERROR;
      rrxError(&wa->Error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    } else {
      rc = rfxReadRecord(wa, ctx->Cache, rrmQMGR_RECORD_NAME, &length, whole);
    }
  }
  if (rc == 0) {
    QmgrRecord r;
    if (length < kFixed) {
      rc = refuse(wa, whole, length, 0);
    } else {
      std::memcpy(&r, whole, kFixed);
      // Integer division drops a remainder too short for a name: 12320 bytes give 4 / 48 = 0
      // names, 12412 give 2, and a SuspendedCount of 3 in the latter is refused.
      const uint32_t names = (length - kFixed) / kName;
      if (r.SuspendedCount < 0 || static_cast<uint32_t>(r.SuspendedCount) > names)
        rc = refuse(wa, whole, length, r.SuspendedCount);
      else if (r.FullRepositoryCount < 0 || static_cast<uint32_t>(r.FullRepositoryCount) > kFullRepositoryNames)
        rc = refuse(wa, whole, length, r.FullRepositoryCount);
    }
    if (rc == 0) {
      // The context changes only after both counts have passed, so a refused record leaves the
      // context's record and chain as they were.
      ctx->Record = r;
      rc = split_names(wa, ctx, reinterpret_cast<const char *>(whole) + kFixed,
                       static_cast<uint32_t>(r.SuspendedCount));
    }
  }
  if (whole != first) std::free(whole);
  xtrFNC_EXIT(KJFN_rrmReadQmgrRec, rc);
  return rc;
}

extern "C" ReturnCode rrmLoadQmgrRecord(ChannelWorkArea *wa, RepositoryContext *ctx) noexcept {
  ReturnCode rc = rrmReadQmgrRec(wa, ctx);
  if (rc == rrcE_NOT_FOUND) {
    // A missing record is no failure: the error left by the read is cleared and an empty record is
    // written in its place.
    rrxInitErrorRecord(&wa->Error);
    std::memset(&ctx->Record, 0, sizeof ctx->Record);
    std::memcpy(ctx->Record.StrucId, "RFQR", 4);
    ctx->Record.Version = 1;
    ctx->Record.Length = rrmQMGR_RECORD_LENGTH;
    rrmFreeSuspended(ctx);
    rc = rrmWriteQmgrRec(wa, ctx);
    if (rc == 0) {
      int32_t cc = 0, reason = 0;
      // Commits the whole unit of work on this connection, not just the new record, so nothing
      // half done may be pending when this function is called. A completion code of warning passes
      // as success.
      KJCMIT(wa->Hconn, &cc, &reason);
      if (cc == KJCC_FAILED) {
        rc = rrcE_KJPUT_FAILED;
        rrxError(&wa->Error, rc, reason, cc, 0, nullptr, 0, nullptr, 0, nullptr);
      }
    }
    return rc;
  }
  if (rc != 0) return rc;
  ClusterCacheHeader *c = ctx->Cache->Header;
  // Carries the stored states into the cache header: Flags 0x3 sets 0x10 and 0x40 there. Bits are
  // only set here, never cleared. The new record made above has no flags, which is why that path
  // returns without coming here.
  if ((ctx->Record.Flags & kHeardFromFull) != 0) rfi::set_flag(c, kCacheHeard);
  if ((ctx->Record.Flags & kFullRepository) != 0) {
    rfi::set_flag(c, kCacheFull);
    ctx->Flags |= rrmFULL_REPOSITORY;
  }
  return 0;
}

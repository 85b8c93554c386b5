/*
 * The logger's anchors (logger_anchors.h): creation and deletion of the
 * global anchor and its semaphores, the local anchors, the control block's
 * semaphores, and the small lookups every part of the logger uses.
 *
 * The anchors are built before any other thread or process uses them, so
 * building them takes no lock. A creation that fails part way deletes what
 * it made, newest first, except after the stop codes, which leave things as
 * they are for the process that stops the queue manager.
 */
#include "logger_anchors.h"

#include <cerrno>
#include <cstring>

#include "ffst.h"
#include "trace.h"

extern "C" {
// The process-wide anchor pointer at the root of the lookups below. From it sqledbcb resolves the
// global anchor's handle, hliControlBlock follows that anchor's handle to the control block, and
// hliRingPages goes on to the ring. Handles are turned into addresses at each call, because the
// shared records hold only handles. hliGlobalAnchorInit has to come first, then hliConfigureLog,
// which needs the global block. The control block's semaphores are created and deleted through
// this pointer, so it must be set before InitDBCBSems or hliTermDBCBSems runs.
KJM_EXPORT LoggerProcessAnchor *kjlz_krcbp = nullptr;
}

namespace {

// Separates the two stop codes from ordinary failures: both creation routines skip their clean-up
// when this returns true.
bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

void report(FunctionId fid, uint32_t probe, ReturnCode received, DumpTripletList *dumps = nullptr) {
  xcsFFST(hlgCOMPONENT, static_cast<uint16_t>(xtrFID_INDEX(fid)), probe, xecF_E_UNEXPECTED_RC,
          xcsInserts(received), dumps, 0, 0);
}

// Copies at most size - 1 characters and always terminates: a 12-character text in a 9-byte field
// keeps 8. The size must be at least 1, as 0 would wrap in the subtraction. Bytes behind the
// terminator keep their old content.
void copy_text(char *to, size_t size, const char *from) {
  const size_t n = std::strlen(from);
  const size_t m = n < size ? n : size - 1;
  std::memcpy(to, from, m);
  to[m] = '\0';
}

// The semaphores of a control block in the order of their creation.
struct DbcbSems {
  // These point into the control block itself, so they are usable only while it stays mapped. The
  // array has 6 + 2 + 32 = 40 entries.
  HosSem *mutexes[6 + 2 + hlgMAX_RING_PAGES];
  WaitPostArea *areas[4];
};

}  // namespace

extern "C" ReturnCode hliGlobalAnchorInit(LoggerProcessAnchor *anchor) noexcept {
  xtrFNC_ENTRY(KJFN_hliGlobalAnchorInit);
  anchor->LogFlags = 0;
  anchor->InitCount = 0;
  std::memset(anchor->Cleared, 0, sizeof anchor->Cleared);
  int made = 0;  // how far the creation got: 1 count mutex, 2 block, 3 first mutex, 4..9 areas, 10 second mutex
  HliGlobalAnchor *global = nullptr;
  ReturnCode rc = hosCreateMutexSem(anchor, &anchor->InitCountMutex);
  if (rc == 0) {
    made = 1;
    rc = hosAllocateSharedMem(anchor, sizeof(HliGlobalAnchor), 0, reinterpret_cast<void **>(&global));
    if (rc != 0) report(KJFN_hliGlobalAnchorInit, 0, rc);
  }
  if (rc == 0) {
    made = 2;
    // The handle is what other processes can use; the address in global is valid for this process,
    // so only the handle goes into the anchor.
    const HSHMEMB own = hosSharedMemHandle(global);
    std::memset(global, 0, sizeof *global);
    std::memcpy(global->StrucId, hlgGLOBAL_ANCHOR_EYE, 4);
    global->Dbcb = NULL_HSHMEMB;
    copy_text(global->LogName, sizeof global->LogName, hlgLOG_NAME);
    anchor->GlobalPresent = 1;
    anchor->GlobalAnchor = own;
    copy_text(anchor->LogPath, sizeof anchor->LogPath, hlgPLACEHOLDER_PATH);
    rc = hosCreateMutexSem(anchor, &anchor->InitMutex);
  }
  for (uint32_t i = 0; rc == 0 && i < hlgAREA_COUNT; ++i) {
    // Set before the attempt, so it counts only finished steps. If Areas[2] fails, made is 5, and
    // the undo deletes Areas[1], Areas[0], the first mutex, the block and the count mutex.
    made = 3 + static_cast<int>(i);
    rc = hosCreateWaitPostArea(anchor, &anchor->Areas[i]);
  }
  if (rc == 0) {
    made = 3 + static_cast<int>(hlgAREA_COUNT);
    rc = hosCreateMutexSem(anchor, &anchor->SecondMutex);
  }
  if (rc != 0 && !is_stop(rc)) {
    // made counts the steps that succeeded before the failing one.
    for (int step = made; step >= 1; --step) {
      if (step >= 4 && step <= 3 + static_cast<int>(hlgAREA_COUNT)) hosDeleteWaitPostArea(anchor, &anchor->Areas[step - 4]);
      else if (step == 3) hosDeleteMutexSem(anchor, &anchor->InitMutex);
      else if (step == 2) {
        // The anchor stops naming the block before the block is freed; the local pointer still
        // serves for the free.
        anchor->GlobalAnchor = NULL_HSHMEMB;
        anchor->GlobalPresent = 0;
        hosFreeSharedMem(anchor, global);
      } else if (step == 1) {
        hosDeleteMutexSem(anchor, &anchor->InitCountMutex);
      }
    }
  }
  xtrFNC_EXIT(KJFN_hliGlobalAnchorInit, rc);
  return rc;
}

// Deletes in the reverse of the creation order and carries on after a failure, so one bad
// semaphore does not keep the rest alive. With GlobalPresent at 0 nothing is deleted and the
// result is 0, which also covers a second call.
extern "C" ReturnCode hliGlobalAnchorTerm(LoggerProcessAnchor *anchor) noexcept {
  xtrFNC_ENTRY(KJFN_hliGlobalAnchorTerm);
  ReturnCode rc = 0;
  auto keep = [&rc](ReturnCode r) { rc = hlgMergeResult(rc, r); };
  if (anchor->GlobalPresent != 0) {
    keep(hosDeleteMutexSem(anchor, &anchor->SecondMutex));
    for (uint32_t i = hlgAREA_COUNT; i-- > 0;) keep(hosDeleteWaitPostArea(anchor, &anchor->Areas[i]));
    keep(hosDeleteMutexSem(anchor, &anchor->InitMutex));
    // The address comes from the handle, so the handle may be cleared only after this.
    keep(hosFreeSharedMem(anchor, hosSharedMemAddress(&anchor->GlobalAnchor)));
    keep(hosDeleteMutexSem(anchor, &anchor->InitCountMutex));
  }
  anchor->GlobalAnchor = NULL_HSHMEMB;
  anchor->GlobalPresent = 0;
  xtrFNC_EXIT(KJFN_hliGlobalAnchorTerm, rc);
  return rc;
}

extern "C" ReturnCode hliConfigureLog(LoggerProcessAnchor *anchor, const char *logPath,
                                      const LogConfig *config) noexcept {
  xtrFNC_ENTRY(KJFN_hliConfigureLog);
  ReturnCode rc = 0;
  auto *global = static_cast<HliGlobalAnchor *>(hosSharedMemAddress(&anchor->GlobalAnchor));
  if (global == nullptr) {
    report(KJFN_hliConfigureLog, 1, hrcE_UNEXPECTED_ERROR);
    // The length check keeps both path copies below whole: 247 characters pass, 248 are refused.
    // config is read without a null check and must be valid.
    rc = hrcE_UNEXPECTED_ERROR;
  } else if (logPath == nullptr || std::strlen(logPath) > hlgMAX_LOG_PATH) {
    // A path that would not fit is refused here, never cut.
    rc = hrcE_BAD_PARAMETER;
  } else {
    copy_text(global->LogPath, sizeof global->LogPath, logPath);
    copy_text(global->Text, sizeof global->Text, hlgPLACEHOLDER_TEXT);
    global->Zero2 = 0;
    global->SoftMaxPercent = config->SoftMaxPercent;
    global->Primary = config->PrimaryFiles;
    global->Secondary = config->SecondaryFiles;
    global->Pages = config->FilePages;
    copy_text(global->LogPath2, sizeof global->LogPath2, logPath);
    global->Empty[0] = '\0';
    global->Zero3 = 0;
    // Only the low 16 bits count, matching the width of the stored field: 0x10002 is taken as 2.
    const uint32_t type = config->LogType & 0xFFFFu;
    if (type == almLOG_TYPE_CIRCULAR || type == almLOG_TYPE_LINEAR || type == almLOG_TYPE_USER_EXIT) {
      global->LogType = static_cast<uint16_t>(type);
    } else {
      // An unknown type is reported with the whole configuration and returned as an error. LogType
      // then keeps its previous value, while the other settings are still stored.
      xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hliConfigureLog), 0, hrcE_BAD_PARAMETER, xcsInserts(type),
              xcsDumpList({{"Log Config", config, sizeof *config}}), 0, 0);
      rc = hrcE_BAD_PARAMETER;
    }
    global->BufferPages = config->BufferPages;
  }
  xtrFNC_EXIT(KJFN_hliConfigureLog, rc);
  return rc;
}

// On failure *handle is left untouched, so callers must go by the return code.
extern "C" ReturnCode hliCreateLocalAnchor(LoggerProcessAnchor *anchor, HliLocalAnchor **handle) noexcept {
  xtrFNC_ENTRY(KJFN_hliCreateLocalAnchor);
  HliLocalAnchor *local = nullptr;
  ReturnCode rc = hosAllocatePrivateMem(anchor, sizeof(HliLocalAnchor), reinterpret_cast<void **>(&local));
  if (rc != 0) {
    report(KJFN_hliCreateLocalAnchor, 0, rc);
  } else {
    std::memset(local, 0, sizeof *local);
    local->ProcessAnchor = anchor;
    auto *global = static_cast<HliGlobalAnchor *>(hosSharedMemAddress(&anchor->GlobalAnchor));
    // Looked up once, here: the handle keeps the control block address found at its creation.
    local->Dbcb = global != nullptr ? static_cast<SQLPDBCB *>(hosSharedMemAddress(&global->Dbcb)) : nullptr;
    *handle = local;
  }
  xtrFNC_EXIT(KJFN_hliCreateLocalAnchor, rc);
  return rc;
}

extern "C" ReturnCode hliDeleteLocalAnchor(HliLocalAnchor *handle) noexcept {
  xtrFNC_ENTRY(KJFN_hliDeleteLocalAnchor);
  ReturnCode rc = 0;
  // A null handle is accepted and gives 0. The process anchor is read from the handle before the
  // memory goes.
  if (handle != nullptr) rc = hosFreePrivateMem(handle->ProcessAnchor, handle);
  xtrFNC_EXIT(KJFN_hliDeleteLocalAnchor, rc);
  return rc;
}

namespace {

DbcbSems sems_of(SQLPDBCB *d) {
  DbcbSems s{};
  HosSem *m[] = {&d->ControlMutex, &d->WrittenMutex, &d->ForceMutex, &d->ReaderMutex,
                 &d->RecordMutex,  &d->SixthMutex,   &d->ArchiveMutex, &d->SpaceMutex};
  for (size_t i = 0; i < 8; ++i) s.mutexes[i] = m[i];
  // All 32 page mutexes are listed, whatever RingPages says, so creation and deletion cover the
  // same set.
  for (uint32_t i = 0; i < hlgMAX_RING_PAGES; ++i) s.mutexes[8 + i] = &d->PageMutex[i];
  s.areas[0] = &d->WriterRequest;
  s.areas[1] = &d->WriterReply;
  s.areas[2] = &d->WriteDone[0];
  s.areas[3] = &d->WriteDone[1];
  return s;
}

// Step i of the creation order: the first six mutexes, the four areas, then
// the archive and space mutexes and the page mutexes.
constexpr uint32_t kDbcbSteps = 6 + 4 + 2 + hlgMAX_RING_PAGES;

// Creation and deletion share this mapping, so they cannot disagree on a step. From step 10 on,
// the four areas are subtracted to get the mutex index: step 10 is mutexes[6], the archive mutex,
// step 12 is PageMutex[0], and the last, step 43, is PageMutex[31].
ReturnCode dbcb_step(void *anchor, const DbcbSems &s, uint32_t step, bool create) {
  if (step < 6) return create ? hosCreateMutexSem(anchor, s.mutexes[step]) : hosDeleteMutexSem(anchor, s.mutexes[step]);
  if (step < 10)
    return create ? hosCreateWaitPostArea(anchor, s.areas[step - 6]) : hosDeleteWaitPostArea(anchor, s.areas[step - 6]);
  return create ? hosCreateMutexSem(anchor, s.mutexes[step - 4]) : hosDeleteMutexSem(anchor, s.mutexes[step - 4]);
}

}  // namespace

extern "C" ReturnCode InitDBCBSems(SQLPDBCB *dbcb) noexcept {
  ReturnCode rc = 0;
  const DbcbSems s = sems_of(dbcb);
  uint32_t step = 0;
  for (; step < kDbcbSteps && rc == 0; ++step) rc = dbcb_step(kjlz_krcbp, s, step, true);
  if (rc != 0 && !is_stop(rc)) {
    // The loop above increments step even after a failure, so the failed step is step - 1 and
    // deletion starts one below it. If step 7 fails, step is 8 and steps 6 to 0 are deleted; if
    // step 0 fails, nothing is. Deletion results are dropped so that rc keeps the original
    // failure.
    for (uint32_t back = step - 1; back-- > 0;) dbcb_step(kjlz_krcbp, s, back, false);
  }
  return rc;
}

extern "C" ReturnCode hliTermDBCBSems(SQLPDBCB *dbcb) noexcept {
  ReturnCode rc = 0;
  const DbcbSems s = sems_of(dbcb);
  for (uint32_t step = 0; step < kDbcbSteps; ++step) {
    ReturnCode r = dbcb_step(kjlz_krcbp, s, step, false);
    // Later failures do not replace the first, and the loop still visits the remaining semaphores.
    if (rc == 0) rc = r;
  }
  return rc;
}

extern "C" ReturnCode sqledbcb(uint32_t, HliGlobalAnchor **global) noexcept {
  *global = kjlz_krcbp != nullptr ? static_cast<HliGlobalAnchor *>(hosSharedMemAddress(&kjlz_krcbp->GlobalAnchor))
                                  : nullptr;
  return 0;
}

extern "C" SQLPDBCB *hliControlBlock(void) noexcept {
  HliGlobalAnchor *global = nullptr;
  sqledbcb(0, &global);
  return global != nullptr ? static_cast<SQLPDBCB *>(hosSharedMemAddress(&global->Dbcb)) : nullptr;
}

extern "C" LogPage *hliRingPages(SQLPDBCB *dbcb) noexcept {
  return static_cast<LogPage *>(hosSharedMemAddress(&dbcb->Ring));
}

extern "C" uint32_t sqlpgchd(const SQLPDBCB *dbcb, uint32_t *offset, uint32_t *page, const LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgchd);
  uint32_t slot = 0;
  *offset = 0;
  *page = 0;
  const LFH &live = dbcb->Live;
  const uint32_t extent = hlgExtentBytes(live);
  // An LSN at or below the base, or a log without extents, yields slot, page and offset 0. The
  // extent test also prevents a division by zero below.
  if (sqlpclsn(lsn, &live.baselsn) > 0 && live.FileCount != 0 && extent != 0) {
    uint32_t d = 0;
    sqlpslsn(lsn, &live.baselsn, &d);
    // With 256 pages per extent, an LSN 600 pages and 20 bytes past the base gives slot 2, page 88
    // and offset 20. The slot is not limited to FileCount.
    slot = d / extent;
    *page = (d % extent) / hlgPAGE_SIZE;
    *offset = d % hlgPAGE_SIZE;
  }
  xtrFNC_EXIT(KJFN_sqlpgchd, slot);
  return slot;
}

extern "C" void sqlperr(uint32_t, uint32_t index, uint32_t probe, uint32_t, uint32_t length, const void *data) noexcept {
  // Saved before anything else, since the reporting call may change errno; it is dumped from this
  // copy and restored at the end, so callers can still test it.
  const int lastErrno = errno;
  // The dump length is capped at 0xFFFF bytes, and is 0 when data is null, whatever length says.
  xcsFFST(hlgCOMPONENT, static_cast<uint16_t>(index), probe, xecF_E_UNEXPECTED_RC, xcsInserts(xecSTOP_ALL),
          xcsDumpList({{"sqlt_errlog_data", data, data != nullptr ? (length > 0xFFFF ? 0xFFFFu : length) : 0},
                       {"Last (unguaranteed) errno:", &lastErrno, sizeof lastErrno}}),
          0, 0);
  errno = lastErrno;
}

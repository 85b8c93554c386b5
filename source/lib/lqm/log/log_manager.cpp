/*
 * The log manager's write interface (log_manager.h).
 *
 * Records: LogManagerGlobal, the connections' LogManagerAttach cells and the
 * SpaceHdl cells. Locks: the global mutex guards the global's flags and
 * counters, held for short updates before and after the logger's write,
 * never across it; a connection's cell and its space handles belong to
 * their owner and change without a lock. A mutex inherited from a dead
 * holder counts as taken: the counters are hints for the checkpoint
 * process, and a half-made update of them does no harm.
 *
 * A failed write leaves the space handle as it was before the call; the
 * counters raised for it stay raised (a checkpoint a little early is
 * harmless).
 */
#include "lqm/log/log_manager.h"

#include <cstring>

#include "event_semaphores.h"
#include "ffst.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

constexpr uint32_t kAttachCellsPerExtent = 10;
constexpr uint32_t kSpaceCellsPerExtent = 20;
// Added to a record's length wherever log space or written bytes are counted, since the logger
// stores its own header with each record: 480 bytes of record count as 500.
constexpr uint32_t kLoggerHeader = sizeof(HLRH);

bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

// The codes a caller may see unchanged: success, the two resource codes, the generic error and the
// stop codes.
bool passes(ReturnCode rc) {
  return rc == 0 || rc == lrcE_STORAGE_NOT_AVAILABLE || rc == lrcE_RESOURCE_PROBLEM || rc == lrcE_UNEXPECTED_ERROR ||
         is_stop(rc);
}

// A code from below the caller did not expect: reported, and the generic code.
ReturnCode unexpected(FunctionId fid, uint32_t probe, ReturnCode rc) {
  // Codes that pass, 0 included, come back without a report, so callers can hand in a result
  // without testing it first.
  if (passes(rc)) return rc;
  xcsFFST(almCOMPONENT, xtrFID_INDEX(fid), probe, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// When two codes meet: the stop-all code wins, then the higher top byte; a tie keeps the first.
ReturnCode combine(ReturnCode a, ReturnCode b) {
  // Only the top byte is compared: 0x20800893 beats 0x10806702, while 0x20800836 followed by
  // 0x20800893 stays 0x20800836.
  if (a == xecSTOP_ALL || b == 0) return a;
  if (b == xecSTOP_ALL || a == 0) return b;
  return (b >> 24) > (a >> 24) ? b : a;
}

// Null both for a handle that was never set and for a block that cannot be mapped here, so one
// null test covers the two cases.
template <typename T>
T *address_of(const HSHMEMB &block) {
  void *p = nullptr;
  if (block.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&block, &p) != 0) return nullptr;
  return static_cast<T *>(p);
}

// Without a session anchor this is the null handle, which address_of turns into a null global.
HSHMEMB global_handle() {
  HSHMEMB h = NULL_HSHMEMB;
  if (labpSessionAnchor != nullptr)
    std::memcpy(&h, reinterpret_cast<const char *>(labpSessionAnchor) + almSESSION_GLOBAL_OFFSET, sizeof h);
  return h;
}

// Needs a session anchor and does not test for one: alsInitGlobal checks it beforehand, and
// alsTermGlobal gets here only after reading a valid handle from it.
void set_global_handle(const HSHMEMB &h) {
  std::memcpy(reinterpret_cast<char *>(labpSessionAnchor) + almSESSION_GLOBAL_OFFSET, &h, sizeof h);
}

// The connection's attach cell, from its thread anchor; null when not attached.
LogManagerAttach *attach_of(const DapContext *context) {
  if (context == nullptr || context->ThreadAnchor == nullptr) return nullptr;
  zutLocalAddress a;
  // Copied bytewise because offset 132 is no multiple of 8, so the field cannot be read in place
  // as an aligned 8-byte value.
  std::memcpy(&a, static_cast<const char *>(context->ThreadAnchor) + almTHREAD_ANCHOR_OFFSET, sizeof a);
  return static_cast<LogManagerAttach *>(zutFromLocalAddress(a));
}

// The context must have a thread anchor. almInitialise tests for it, and almTerminate calls this
// only after attach_of has found a cell through it. A null cell marks the connection as detached.
void set_attach(const DapContext *context, LogManagerAttach *cell) {
  const zutLocalAddress a = zutToLocalAddress(cell);
  std::memcpy(static_cast<char *>(context->ThreadAnchor) + almTHREAD_ANCHOR_OFFSET, &a, sizeof a);
}

hlgHandle logger_of(const LogManagerAttach *a) { return static_cast<hlgHandle>(zutFromLocalAddress(a->LoggerHandle)); }

// Null for NULL_HQC and for a handle that cannot be resolved. The result points at the shared cell
// itself, so changes to Reserved through it take effect at once.
SpaceHandleCell *cell_of(const SpaceHdl &h) {
  if (xstIsNullHQC(h)) return nullptr;
  void *p = nullptr;
  if (xcsHQCtoPTRFn(h, &p) != 0) return nullptr;
  return static_cast<SpaceHandleCell *>(p);
}

// Taken even from a dead holder (its counters are hints only).
bool lock(LogManagerGlobal *g) {
  // Any other code means the mutex is not held: callers then skip their update and must not
  // release it.
  const ReturnCode rc = xcsRequestMutexSem(g->Mutex, -1);
  return rc == 0 || rc == xecL_W_SEM_OWNER_DIED;
}

// With the global mutex held: posts the checkpoint event unless a checkpoint is requested already.
void request_checkpoint(LogManagerGlobal *g, FunctionId fid) {
  // While the flag is up a further call changes nothing, so many writers crossing a limit cause
  // one post.
  if (g->Flags & almGLOBAL_CHECKPOINT_REQUESTED) return;
  g->BytesSincePost = 0;
  const ReturnCode rc = xcsPostEventSem(g->CheckpointEvent);
  // An event that is posted already still wakes its waiter, so it counts as success. After a real
  // failure the flag stays down, and a later caller tries again.
  if (rc == 0 || rc == xecL_I_ALREADY_POSTED) {
    g->Flags |= almGLOBAL_CHECKPOINT_REQUESTED;
  } else {
    xcsFFST(almCOMPONENT, xtrFID_INDEX(fid), 90, lrcE_UNEXPECTED_ERROR, xcsInserts(rc), nullptr, 0, 0);
  }
}

// After a write or a reservation: AKJ7463 once per full-log episode, and a checkpoint to free space.
void full_log_epilogue(const DapContext *context, LogManagerGlobal *g, bool full, bool wake, FunctionId fid) {
  // A first look without the mutex, which keeps the usual case, neither full nor a warning, free
  // of locking. Once the full log has been reported, further full results also end here unless
  // wake is set.
  if (!(full && (g->Flags & almGLOBAL_LOG_FULL_REPORTED) == 0) && !wake) return;
  if (!lock(g)) return;
  // Tested again under the mutex: two connections can both pass the first look, and only the one
  // that finds the flag down may show the message.
  if (full && (g->Flags & almGLOBAL_LOG_FULL_REPORTED) == 0) {
    g->Flags |= almGLOBAL_LOG_FULL_REPORTED;
    const char *name = labpSessionAnchor != nullptr ? labpSessionAnchor->QMNameString : "";
    xcsDisplayMessageForSubpool(context->Subpool, arcE_MSG_LOG_FULL, xcsInserts(0, 0, name), xcsDEST_ERRLOG_10);
  }
  // Asked for in both cases. A log that is only getting full wakes the checkpoint process without
  // a message.
  request_checkpoint(g, fid);
  xcsReleaseMutexSem(g->Mutex);
}

// Call it only with a failure, as 0 would come out as lrcE_UNEXPECTED_ERROR. Unlike unexpected(),
// it reports storage and resource shortages too; stop codes alone go through unreported.
ReturnCode map_allocation(FunctionId fid, uint32_t probe, ReturnCode rc) {
  ReturnCode mapped = rc;
  if (rc == xecS_E_NO_MEM || rc == xecS_E_NONE || rc == xecS_E_NO_SEG) mapped = lrcE_STORAGE_NOT_AVAILABLE;
  else if (rc == xecS_E_UNABLE_TO_EXTEND) mapped = lrcE_RESOURCE_PROBLEM;
  else if (!is_stop(rc)) mapped = lrcE_UNEXPECTED_ERROR;
  if (!is_stop(rc)) xcsFFST(almCOMPONENT, xtrFID_INDEX(fid), probe, mapped, xcsInserts(rc), nullptr, 0, 0);
  return mapped;
}

}  // namespace

// Looked up through the session anchor on each call, so it turns null as soon as alsTermGlobal
// takes the handle away.
extern "C" LogManagerGlobal *almGlobal(void) noexcept { return address_of<LogManagerGlobal>(global_handle()); }

extern "C" void almMarkPrivileged(const DapContext *context) noexcept {
  // Has an effect only after almInitialise, which sets the flags afresh. The mark then holds until
  // the connection detaches, and without a cell the call does nothing.
  if (LogManagerAttach *a = attach_of(context)) a->Flags |= almATTACH_PRIVILEGED;
}

extern "C" hlgHandle almLoggerHandle(const DapContext *context) noexcept {
  const LogManagerAttach *a = attach_of(context);
  // The flag is tested as well as the cell, because a connection that attached while the log was
  // not started has a cell but no logger.
  return a != nullptr && (a->Flags & almATTACH_HANDLE_OPEN) != 0 ? logger_of(a) : nullptr;
}

extern "C" uint32_t almSpaceHdlReserved(SpaceHdl handle) noexcept {
  const SpaceHandleCell *c = cell_of(handle);
  return c != nullptr ? c->Reserved : 0;
}

// Builds the block, its mutexes, the event and both pools first and puts the handle in the session
// anchor last, so almGlobal never gives a half-built block. The block comes zero filled, which
// starts the flags and both counters at 0.
extern "C" ReturnCode alsInitGlobal(const DapContext *context, HSHMEMS set, uint32_t recordLimit,
                                    uint32_t quietMinimum, uint32_t byteLimit, uint32_t logStarted) noexcept {
  xtrFNC_ENTRY(KJFN_alsInitGlobal);
  ReturnCode rc = 0;
  HSHMEMB block = NULL_HSHMEMB, carrier = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX, checkpointMutex = NULL_HMTX;
  LogManagerGlobal *g = nullptr;
  if (labpSessionAnchor == nullptr || context == nullptr) {
    // The caller receives lrcE_UNEXPECTED_ERROR here, since unexpected() replaces the not-started
    // code after reporting it.
    rc = unexpected(KJFN_alsInitGlobal, 1, arcE_NOT_STARTED);
  } else if (global_handle().Set.Valid != 0) {
    xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_alsInitGlobal), 2, arcE_ALREADY_STARTED, xcsInserts(), nullptr, 0, 0);
    rc = arcE_ALREADY_STARTED;
  } else if ((rc = xcsAllocateMemBlock(set, sizeof(LogManagerGlobal), xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX, &block,
                                       &mutex)) != 0) {
    rc = map_allocation(KJFN_alsInitGlobal, 3, rc);
  } else {
    g = address_of<LogManagerGlobal>(block);
    std::memcpy(g->StrucId, almGLOBAL_EYE, 4);
    g->Version = 1;
    g->RecordLimit = recordLimit;
    g->QuietRecordMinimum = quietMinimum;
    g->ByteLimit = byteLimit;
    g->Mutex = mutex;
    // These handles get their null values before the next step that can fail, because the cleanup
    // below decides by them what there is to free.
    g->CheckpointMutexBlock = NULL_HSHMEMB;
    g->CheckpointEvent = NULL_HEV;
    g->AttachPool = g->SpacePool = NULL_HQCB;
    // The two bytes only carry the mutex that comes with the block. The block's handle is kept so
    // that alsTermGlobal can free both together.
    rc = xcsAllocateMemBlock(set, 2, xcsMEM_BLOCK_MUTEX, &carrier, &checkpointMutex);
    if (rc == 0) {
      g->CheckpointMutexBlock = carrier;
      g->CheckpointMutex = checkpointMutex;
      rc = xcsCreateTypedEventSem(context->Subpool, xcsEVENT_DEFAULT_3, 0, &g->CheckpointEvent);
      // Renamed so that map_allocation turns it into lrcE_RESOURCE_PROBLEM and not into the
      // generic error.
      if (rc == xecL_E_TOO_MANY_HANDLES) rc = xecS_E_UNABLE_TO_EXTEND;
    }
    if (rc == 0) rc = xcsAllocateQuickCellBlock(set, sizeof(LogManagerAttach), kAttachCellsPerExtent, &g->AttachPool);
    if (rc == 0) rc = xcsAllocateQuickCellBlock(set, sizeof(SpaceHandleCell), kSpaceCellsPerExtent, &g->SpacePool);
    if (rc == 0) {
      if (logStarted) g->Flags |= almGLOBAL_LOG_STARTED;
      // From here on other callers can find the block, so nothing that can fail may follow.
      set_global_handle(block);
    } else {
      // Mapped before the frees, whose own results are dropped, so the caller learns of the first
      // failure. The space pool needs no undo: it is the last step, and if it failed it does not
      // exist.
      rc = map_allocation(KJFN_alsInitGlobal, 4, rc);
      if (g->AttachPool.Set.Valid != 0) xcsFreeQuickCellBlock(set, g->AttachPool);
      if (g->CheckpointEvent.Block.Set.Valid != 0) xcsCloseEventSem(g->CheckpointEvent);
      if (carrier.Set.Valid != 0) xcsFreeMemBlock(set, carrier);
      // Freed last, as the pool and event handles used just above are read from it.
      xcsFreeMemBlock(set, block);
    }
  }
  xtrFNC_EXIT(KJFN_alsInitGlobal, rc);
  return rc;
}

// Connections must detach before this runs: once the handle is gone almTerminate answers
// arcE_NOT_STARTED and does not free their cells. Each part is freed even when an earlier one
// failed.
extern "C" ReturnCode alsTermGlobal(const DapContext *) noexcept {
  xtrFNC_ENTRY(KJFN_alsTermGlobal);
  ReturnCode rc = 0;
  const HSHMEMB block = global_handle();
  LogManagerGlobal *g = address_of<LogManagerGlobal>(block);
  if (g == nullptr) {
    rc = unexpected(KJFN_alsTermGlobal, 1, arcE_NOT_STARTED);
  } else {
    // Taken out of the anchor before anything is freed, so no new call finds a block that is being
    // torn down.
    set_global_handle(NULL_HSHMEMB);
    g->StrucId[0] = '?';
    const HSHMEMS set = block.Set;
    // Keeps the code of the first failure only; later failures are neither returned nor reported.
    auto keep = [&rc](ReturnCode r) {
      if (r != 0 && rc == 0) rc = unexpected(KJFN_alsTermGlobal, 2, r);
    };
    keep(xcsFreeMemBlock(set, g->CheckpointMutexBlock));
    keep(xcsCloseEventSem(g->CheckpointEvent));
    keep(xcsFreeQuickCellBlock(set, g->AttachPool));
    keep(xcsFreeQuickCellBlock(set, g->SpacePool));
    // Must come last, because the handles of all the other parts are read from this block.
    keep(xcsFreeMemBlock(set, block));
  }
  xtrFNC_EXIT(KJFN_alsTermGlobal, rc);
  return rc;
}

// The cell is filled completely before its address goes into the thread anchor, so attach_of never
// finds an unfinished one. A connection that is attached already gets 0 and keeps its cell.
extern "C" ReturnCode almInitialise(const DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_almInitialise);
  ReturnCode rc = 0;
  LogManagerGlobal *g = almGlobal();
  if (g == nullptr || context == nullptr || context->ThreadAnchor == nullptr) {
    xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_almInitialise), 1, arcE_NOT_STARTED, xcsInserts(), nullptr, 0, 0);
    rc = arcE_NOT_STARTED;
  } else if (attach_of(context) == nullptr) {
    HQC cell = NULL_HQC;
    LogManagerAttach *a = nullptr;
    rc = xcsAllocateQuickCell(g->AttachPool, &cell);
    if (rc != 0) {
      rc = map_allocation(KJFN_almInitialise, 2, rc);
    } else {
      void *p = nullptr;
      xcsHQCtoPTRFn(cell, &p);
      a = static_cast<LogManagerAttach *>(p);
      std::memset(a, 0, sizeof *a);
      hlgHandle logger = nullptr;
      // Attaching works without a started log too, but the cell then has no open logger, and
      // writing or reserving through it answers arcE_NOT_STARTED.
      if (g->Flags & almGLOBAL_LOG_STARTED) {
        rc = hlgInitialise(labpSessionAnchor->DirName, labpSessionAnchor->Prefix, &logger);
        if (rc != 0) rc = unexpected(KJFN_almInitialise, 3, rc);
      }
      if (rc == 0) {
        std::memcpy(a->StrucId, almATTACH_EYE, 4);
        a->Version = 1;
        a->LoggerHandle = zutToLocalAddress(logger);
        a->Global = zutToLocalAddress(g);
        // Kept because the thread anchor holds only an address, while freeing the cell takes its
        // HQC.
        a->Self = cell;
        a->Flags = logger != nullptr ? almATTACH_HANDLE_OPEN : 0u;
        set_attach(context, a);
      } else {
        // The thread anchor has not been touched yet, so the connection stays unattached and may
        // call again.
        xcsFreeQuickCell(g->AttachPool, cell);
      }
    }
  }
  xtrFNC_EXIT(KJFN_almInitialise, rc);
  return rc;
}

// Detaching a connection that is not attached succeeds and does nothing.
extern "C" ReturnCode almTerminate(const DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_almTerminate);
  ReturnCode rc = 0;
  LogManagerGlobal *g = almGlobal();
  LogManagerAttach *a = attach_of(context);
  if (g == nullptr) {
    rc = arcE_NOT_STARTED;
  } else if (a != nullptr) {
    // Cleared first, so the connection counts as detached even if a step below fails, and
    // attach_of cannot return a freed cell.
    set_attach(context, nullptr);
    if ((a->Flags & almATTACH_HANDLE_OPEN) != 0 && (g->Flags & almGLOBAL_LOG_STARTED) != 0)
      rc = unexpected(KJFN_almTerminate, 1, hlgTerminate(logger_of(a)));
    a->StrucId[0] = '?';
    const ReturnCode r = xcsFreeQuickCell(g->AttachPool, a->Self);
    // Both steps are tried whatever the first gave, and the graver code goes back.
    rc = combine(rc, r != 0 ? unexpected(KJFN_almTerminate, 2, r) : 0u);
  }
  xtrFNC_EXIT(KJFN_almTerminate, rc);
  return rc;
}

// On failure the caller gets NULL_HQC, which almReleaseSpaceHdl accepts and ignores, so callers
// can release without remembering whether this worked.
extern "C" ReturnCode almAllocateSpaceHdl(const DapContext *, SpaceHdl *handle) noexcept {
  xtrFNC_ENTRY(KJFN_almAllocateSpaceHdl);
  ReturnCode rc = 0;
  LogManagerGlobal *g = almGlobal();
  *handle = NULL_HQC;
  if (g == nullptr) {
    rc = arcE_NOT_STARTED;
  } else if ((rc = xcsAllocateQuickCell(g->SpacePool, handle)) != 0) {
    *handle = NULL_HQC;
    rc = map_allocation(KJFN_almAllocateSpaceHdl, 1, rc);
  } else {
    SpaceHandleCell *c = cell_of(*handle);
    std::memcpy(c->StrucId, almSPACE_EYE, 4);
    // The release functions go by this count alone, so it has to start at 0 whatever the cell held
    // before.
    c->Reserved = 0;
  }
  xtrFNC_EXIT(KJFN_almAllocateSpaceHdl, rc);
  return rc;
}

extern "C" ReturnCode almReleaseSpaceHdl(const DapContext *context, SpaceHdl handle) noexcept {
  xtrFNC_ENTRY(KJFN_almReleaseSpaceHdl);
  LogManagerGlobal *g = almGlobal();
  // If the space cannot be given back the cell is kept along with its count, and the caller can
  // try again with the same handle.
  ReturnCode rc = g == nullptr ? static_cast<ReturnCode>(arcE_NOT_STARTED) : almReleaseSpace(context, handle, almRELEASE_ALL);
  // Given back first: a cell freed while it held space would lose it for good.
  if (rc == 0 && !xstIsNullHQC(handle)) {
    const ReturnCode r = xcsFreeQuickCell(g->SpacePool, handle);
    if (r != 0) rc = unexpected(KJFN_almReleaseSpaceHdl, 1, r);
  }
  xtrFNC_EXIT(KJFN_almReleaseSpaceHdl, rc);
  return rc;
}

// Adds to what the handle already holds; the count rises only after the logger has granted the
// space. The connection needs an open logger.
extern "C" ReturnCode almReserveSpace(const DapContext *context, SpaceHdl handle, uint32_t bytes, uint32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_almReserveSpace);
  ReturnCode rc = 0;
  LogManagerGlobal *g = almGlobal();
  LogManagerAttach *a = attach_of(context);
  SpaceHandleCell *c = cell_of(handle);
  bool full = false, wake = false;
  if (g == nullptr || a == nullptr || (a->Flags & almATTACH_HANDLE_OPEN) == 0) {
    rc = arcE_NOT_STARTED;
  } else if (c == nullptr || uint64_t{c->Reserved} + bytes > UINT32_MAX) {
    // Reached for an unusable handle or a sum beyond 32 bits. The sum is formed in 64 bits:
    // 0xFFFFFF00 held plus 0x200 asked would otherwise wrap to 0x100 and look small.
    xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_almReserveSpace), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(bytes),
            xcsDumpList({{"SpaceHandle", c, c != nullptr ? static_cast<uint32_t>(sizeof *c) : 0u}}), 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    // Either is enough to reach into the margin: the flag for this one call, or the connection's
    // mark from almMarkPrivileged.
    const bool privileged = (flags & almRESERVE_PRIVILEGED) != 0 || (a->Flags & almATTACH_PRIVILEGED) != 0;
    // Kept on the space handle, not on the logger handle.
    rc = hlgReserveLogSpace(logger_of(a), bytes, privileged ? (hlgRESERVE_NOT_ON_HANDLE | hlgRESERVE_MARGIN)
                                                            : hlgRESERVE_NOT_ON_HANDLE);
    // The warning still means the space was granted. It is noted for the epilogue and the caller
    // sees 0.
    if (rc == 0 || rc == hrcW_LOG_GETTING_FULL) {
      wake = rc == hrcW_LOG_GETTING_FULL;
      c->Reserved += bytes;
      rc = 0;
    } else if (rc == hrcE_DISK_FULL || rc == hrcE_LOG_FULL) {
      full = true;
      rc = lrcE_RESOURCE_PROBLEM;
    } else {
      rc = unexpected(KJFN_almReserveSpace, 2, rc);
    }
    full_log_epilogue(context, g, full, wake, KJFN_almReserveSpace);
  }
  xtrFNC_EXIT(KJFN_almReserveSpace, rc);
  return rc;
}

// A handle that holds nothing, or NULL_HQC, gives 0 even when the connection is not attached.
extern "C" ReturnCode almReleaseSpace(const DapContext *context, SpaceHdl handle, uint32_t bytes) noexcept {
  xtrFNC_ENTRY(KJFN_almReleaseSpace);
  ReturnCode rc = 0;
  SpaceHandleCell *c = cell_of(handle);
  if (c != nullptr && c->Reserved != 0) {
    LogManagerGlobal *g = almGlobal();
    LogManagerAttach *a = attach_of(context);
    if (g == nullptr || a == nullptr || (a->Flags & almATTACH_HANDLE_OPEN) == 0) {
      rc = arcE_NOT_STARTED;
    } else {
      // Never more than is held, so the count cannot go below 0: with 300 held, a request for 500
      // gives back 300 and one for 100 leaves 200.
      const uint32_t amount = bytes == almRELEASE_ALL || bytes >= c->Reserved ? c->Reserved : bytes;
      c->Reserved -= amount;
      rc = hlgReleaseLogSpace(logger_of(a), amount, hlgRELEASE_NOT_FROM_HANDLE);
      if (rc == hrcW_LOG_GETTING_FULL) rc = 0;
      if (rc != 0) {
        // The logger did not take the space back, so the handle must go on showing it.
        c->Reserved += amount;
        rc = unexpected(KJFN_almReleaseSpace, 1, rc);
      } else if ((g->Flags & almGLOBAL_LOG_FULL_REPORTED) != 0 && lock(g)) {
        // Space came back to a full log: a checkpoint may free more.
        request_checkpoint(g, KJFN_almReleaseSpace);
        xcsReleaseMutexSem(g->Mutex);
      }
    }
  }
  xtrFNC_EXIT(KJFN_almReleaseSpace, rc);
  return rc;
}

// The buffer must have room for at least an ALRH, as its ThisLSN is filled in after the read.
extern "C" ReturnCode almRetrieveLog(const DapContext *context, LSN lsn, void *buffer, uint16_t length) noexcept {
  xtrFNC_ENTRY(KJFN_almRetrieveLog);
  ReturnCode rc = 0;
  const hlgHandle logger = almLoggerHandle(context);
  if (logger == nullptr) {
    rc = arcE_NOT_STARTED;
  } else {
    rc = hlgReadLogRecord(logger, buffer, length, 0, lsn);
    if (rc == 0) {
      // almLogIt writes records with a null ThisLSN, since their place is not known until the
      // logger has put them there; the reader supplies it.
      static_cast<ALRH *>(buffer)->ThisLSN = lsn;
    } else if (rc == hrcE_LOG_RECD_NOT_FOUND) {
      rc = arcE_LOG_RECD_NOT_FOUND;
    } else {
      // A body cut short to the buffer (the warning 0x10806702) is no record to act on either: the readers give
      // the largest record's room, so a longer one is damage.
      rc = unexpected(KJFN_almRetrieveLog, 1, rc);
    }
  }
  xtrFNC_EXIT(KJFN_almRetrieveLog, rc);
  return rc;
}

// Returns 0 even if the mutex could not be taken; the weight is then simply not counted.
extern "C" ReturnCode almAdjustCheckPoint(const DapContext *, int32_t weight) noexcept {
  xtrFNC_ENTRY(KJFN_almAdjustCheckPoint);
  ReturnCode rc = 0;
  LogManagerGlobal *g = almGlobal();
  if (g == nullptr) {
    rc = arcE_NOT_STARTED;
  } else if (lock(g)) {
    // While a checkpoint is pending the weight is dropped, as there is nothing further to trigger.
    if ((g->Flags & almGLOBAL_CHECKPOINT_REQUESTED) == 0) {
      g->RecordsSinceCheckpoint += weight;
      // The limit itself does not trigger: with a limit of 1000, a count of 998 plus 2 does
      // nothing, plus 3 requests a checkpoint. The cast keeps the comparison signed, so a count
      // taken below 0 by negative weights stays small.
      if (g->RecordsSinceCheckpoint > static_cast<int32_t>(g->RecordLimit)) request_checkpoint(g, KJFN_almAdjustCheckPoint);
    }
    xcsReleaseMutexSem(g->Mutex);
  }
  xtrFNC_EXIT(KJFN_almAdjustCheckPoint, rc);
  return rc;
}

// Checks the arguments, secures the space, raises the counters, writes, and on failure restores
// the handle. The global mutex is not held during the write, and the full-log epilogue runs last.
extern "C" ReturnCode almLogIt(const DapContext *context, ALRH *record, uint32_t flags, uint32_t pieces,
                               const void *const *addresses, const uint32_t *lengths, uint32_t extra, SpaceHdl handle,
                               LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_almLogIt);
  ReturnCode rc = 0;
  const bool noHandle = xstIsNullHQC(handle);
  LogManagerGlobal *g = nullptr;
  LogManagerAttach *a = nullptr;
  uint64_t total = sizeof(ALRH);
  // These options all act on a space handle, so asking for one without a handle is refused before
  // anything is reserved.
  if (noHandle && (extra != 0 || (flags & (almLOG_USE_RESERVED | almLOG_RELEASE_AFTER)) != 0)) {
    xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_almLogIt), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
            xcsDumpList({{"SpaceHdl", &handle, sizeof handle}, {"ReserveSpace", &extra, sizeof extra},
                         {"Flags", &flags, sizeof flags}}),
            0, 0);
    rc = arcE_BAD_PARAMETER;
  } else if ((g = almGlobal()) == nullptr || (a = attach_of(context)) == nullptr ||
             (a->Flags & almATTACH_HANDLE_OPEN) == 0) {
    rc = arcE_NOT_STARTED;  // nothing is written
  } else {
    // Stops at almMAX_PIECES so that a wrong count does not run through the lengths array. The
    // total has 64 bits, so eight 32-bit lengths cannot wrap it below the limit.
    for (uint32_t i = 0; i < pieces && i < almMAX_PIECES; ++i) total += lengths[i];
    if (total > almMAX_RECORD) {
      xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_almLogIt), 2, xecF_E_INVALID_PARAMETER_VALUE,
              xcsInserts(5, static_cast<uint32_t>(total)), nullptr, 0, 0);
      rc = arcE_BAD_PARAMETER;
    } else if (pieces > almMAX_PIECES) {
      xcsFFST(almCOMPONENT, xtrFID_INDEX(KJFN_almLogIt), 3, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(3, pieces),
              nullptr, 0, 0);
      rc = arcE_BAD_PARAMETER;
    }
  }

  SpaceHandleCell *cell = noHandle ? nullptr : cell_of(handle);
  uint32_t drawn = 0, shortfall = 0, reserved = 0;
  bool full = false, wake = false;
  if (rc == 0 && cell != nullptr) {
    uint32_t toReserve = extra;
    // For example, a 480-byte record needs 500. With 300 held and extra 100, drawn is 300 and
    // shortfall 200, so 300 are reserved now; taking off the shortfall leaves 100, the extra, on
    // the handle.
    if (flags & almLOG_USE_RESERVED) {
      const uint32_t need = static_cast<uint32_t>(total) + kLoggerHeader;
      drawn = need < cell->Reserved ? need : cell->Reserved;
      shortfall = need - drawn;
      cell->Reserved -= drawn;
      toReserve = shortfall + extra;
    }
    if (toReserve != 0) {
      rc = almReserveSpace(context, handle, toReserve, (flags & almLOG_PRIVILEGED) != 0 ? almRESERVE_PRIVILEGED : 0u);
      if (rc == 0) {
        cell->Reserved -= shortfall;  // only the extra bytes stay on the handle
        reserved = toReserve;
      } else {
        // Nothing was reserved, so putting back the drawn bytes restores the old count.
        cell->Reserved += drawn;
        if (rc == lrcE_RESOURCE_PROBLEM) full = true;
      }
    }
  }
  if (rc == 0) {
    // One entry more than the pieces, because the ALRH goes to the logger as the first part.
    const void *list[almMAX_PIECES + 1];
    uint32_t sizes[almMAX_PIECES + 1];
    list[0] = record;
    sizes[0] = sizeof(ALRH);
    for (uint32_t i = 0; i < pieces; ++i) {
      list[i + 1] = pieces == 1 && addresses[0] == nullptr ? reinterpret_cast<const char *>(record) + sizeof(ALRH)
                                                          : addresses[i];
      sizes[i + 1] = lengths[i];
    }
    // The counters move by atomic adds and the block's mutex is taken only when one
    // crosses its limit, to post the checkpoint event under it as the checkpoint
    // loop's reset expects: every record of every connection passes here, and a
    // mutex taken for each one made the writers queue on it. The counters are hints
    // for when to checkpoint; an add that races with the loop's reset to 0 is lost
    // to it, as if the record had come just before the reset.
    const int32_t bytes = __atomic_add_fetch(&g->BytesSincePost, static_cast<int32_t>(total + kLoggerHeader),
                                             __ATOMIC_RELAXED);
    // With a checkpoint already requested the record count is left alone, though the bytes have
    // been added above.
    if ((__atomic_load_n(&g->Flags, __ATOMIC_ACQUIRE) & almGLOBAL_CHECKPOINT_REQUESTED) == 0) {
      const bool overBytes = bytes > static_cast<int32_t>(g->ByteLimit);
      const bool overRecords =
          !overBytes && (flags & almLOG_COUNT) != 0 &&
          __atomic_add_fetch(&g->RecordsSinceCheckpoint, 1, __ATOMIC_RELAXED) > static_cast<int32_t>(g->RecordLimit);
      if ((overBytes || overRecords) && lock(g)) {
        // Looked at again under the mutex, as another connection may have made the request in the
        // meantime.
        if ((g->Flags & almGLOBAL_CHECKPOINT_REQUESTED) == 0) request_checkpoint(g, KJFN_almLogIt);
        xcsReleaseMutexSem(g->Mutex);
      }
    }
    // Set before the write because the logger reads the header straight from the caller's record.
    record->LogRecdLen = static_cast<uint32_t>(total);
    record->ThisLSN = LSN{};
    uint32_t mapped = 0;
    if (flags & almLOG_FORCE) mapped |= hlgWRITE_FORCE;
    if (flags & almLOG_USE_RESERVED) mapped |= hlgWRITE_USE_RESERVED | hlgWRITE_RESERVED_ONLY_EXTRA;
    if ((flags & almLOG_PRIVILEGED) != 0 || (a->Flags & almATTACH_PRIVILEGED) != 0) mapped |= hlgWRITE_MARGIN;
    if (flags & almLOG_STARTS_UNIT) mapped |= hlgWRITE_STARTS_TRANSACTION;
    LSN out{};
    const ReturnCode w = hlgWriteLogRecord(logger_of(a), static_cast<uint16_t>(pieces + 1), list, sizes, mapped, 0, &out);
    // With the warning the record is in the log all the same, so the caller gets its LSN and 0.
    if (w == 0 || w == hrcW_LOG_GETTING_FULL) {
      wake = w == hrcW_LOG_GETTING_FULL;
      if (lsn != nullptr) *lsn = out;
    } else if ((mapped & (hlgWRITE_MARGIN | hlgWRITE_USE_RESERVED)) == (hlgWRITE_MARGIN | hlgWRITE_USE_RESERVED)) {
      // A record that completes work could not be written: the queue manager must stop.
      unexpected(KJFN_almLogIt, 4, w);
      rc = xecSTOP_ALL;
    } else if (w == hrcE_DISK_FULL || w == hrcE_LOG_FULL) {
      full = true;
      rc = lrcE_RESOURCE_PROBLEM;
    } else {
      rc = unexpected(KJFN_almLogIt, 5, w);
    }
    if (rc != 0 && cell != nullptr) {
      // The handle holds again what it held before the call.
      cell->Reserved += shortfall;
      ReturnCode r = reserved != 0 ? almReleaseSpace(context, handle, reserved) : 0u;
      if (r == 0) cell->Reserved += drawn;
      rc = combine(rc, r);
    }
    // Gives back whatever is left, extra bytes included. A failure here is returned although the
    // record has been written and *lsn set.
    if (rc == 0 && (flags & almLOG_RELEASE_AFTER) != 0) rc = almReleaseSpace(context, handle, almRELEASE_ALL);
  }
  // Needs an attached connection because it reads the context's subpool, and a cell was found only
  // if the context is not null.
  if (g != nullptr && a != nullptr) full_log_epilogue(context, g, full, wake, KJFN_almLogIt);
  xtrFNC_EXIT(KJFN_almLogIt, rc);
  return rc;
}

extern "C" ReturnCode almSetOldestTranLSN(const DapContext *context, LSN lsn) noexcept {
  xtrFNC_ENTRY(KJFN_almSetOldestTranLSN);
  ReturnCode rc = 0;
  LogManagerGlobal *g = almGlobal();
  LogManagerAttach *a = attach_of(context);
  if (g == nullptr || a == nullptr || (a->Flags & almATTACH_HANDLE_OPEN) == 0) {
    rc = arcE_NOT_STARTED;
  } else {
    rc = hlgSetLogRestartLSN(logger_of(a), &lsn, hlgRESTART_OLDEST_TRANSACTION);
    // The restart point has moved in spite of the warning, so the caller sees success.
    if (rc == hrcW_LOG_GETTING_FULL) rc = 0;
    rc = unexpected(KJFN_almSetOldestTranLSN, 1, rc);
    // The flag is a hint read without the lock; the request itself is made under it.
    if (rc == 0 && (g->Flags & almGLOBAL_LOG_FULL_REPORTED) != 0 && lock(g)) {
      request_checkpoint(g, KJFN_almSetOldestTranLSN);
      xcsReleaseMutexSem(g->Mutex);
    }
  }
  xtrFNC_EXIT(KJFN_almSetOldestTranLSN, rc);
  return rc;
}

namespace {
// Common body of the two force calls. It traces and reports under almLogIt's function id, where
// probe 6 stands apart from the write's own 1 to 5.
ReturnCode force_log(const DapContext *context, const LSN *lsn, bool upTo) {
  xtrFNC_ENTRY(KJFN_almLogIt);
  ReturnCode rc = 0;
  const LogManagerAttach *a = almGlobal() != nullptr ? attach_of(context) : nullptr;
  if (a == nullptr || (a->Flags & almATTACH_HANDLE_OPEN) == 0) {
    rc = arcE_NOT_STARTED;
  } else {
    // A record already placed that cannot be made durable: the work it completes is not safe.
    const ReturnCode w = upTo ? hlgForceLogUpTo(logger_of(a), lsn) : hlgForceLog(logger_of(a), lsn);
    // Any answer but 0, a warning or plain stop code included, becomes the stop-all code.
    if (w != 0) {
      unexpected(KJFN_almLogIt, 6, w);
      rc = xecSTOP_ALL;
    }
  }
  xtrFNC_EXIT(KJFN_almLogIt, rc);
  return rc;
}
}  // namespace

extern "C" ReturnCode almForceLog(const DapContext *context, const LSN *lsn) noexcept {
  return force_log(context, lsn, false);
}

// The mark has to be taken with almRecordsMark after the last record that must be durable; records
// written later are not covered by it.
extern "C" ReturnCode almForceOwnRecords(const DapContext *context, const LSN *mark) noexcept {
  return force_log(context, mark, true);
}

extern "C" LSN almRecordsMark(const DapContext *context) noexcept {
  const LogManagerAttach *a = almGlobal() != nullptr ? attach_of(context) : nullptr;
  // Without an open logger the mark is the null LSN, and almForceOwnRecords on that connection
  // would answer arcE_NOT_STARTED.
  return a != nullptr && (a->Flags & almATTACH_HANDLE_OPEN) != 0 ? hlgLastByteWritten(logger_of(a)) : LSN{};
}

/*
 * Log space (logger_interface.h, log_engine.h): the account of record bytes
 * in use, reservations, the head of the log and the reclaim of extents
 * behind it.
 *
 * Counts are record bytes (4078 a page). capacity grows by ExtSize * 4078
 * per extent added (one page less for the first of an empty account) and
 * shrinks when an extent is given up; used grows with every reservation and
 * shrinks with every release and by ExtSize * 4078 per extent reclaimed,
 * never below 0; the margin (2 % of the primary capacity) is kept for
 * records that finish work.
 *
 * Locks: the account and the restart points change only under the
 * control-file mutex; adding an extent is serialised by the force mutex
 * (one caller asks the writer); moving the head by the space mutex. The
 * writer does the file work of reclaim and add. A head that would move
 * backwards is refused without change (0x40406110).
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ffst.h"
#include "log_engine.h"
#include "logger_interface.h"
#include "platform_wrappers.h"
#include "trace.h"

namespace {

bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

// The time of this process's last log-full report of a reservation.
time_t hlgLogFullTimeFFST = 0;
constexpr time_t kLogFullReportSeconds = 3600;

/*
 * used is changed by atomic operations: a reservation that fits takes its
 * bytes without the control-file mutex (every record makes one, so that
 * mutex would otherwise be the most contended lock of the log); capacity
 * and margin change only under the mutex and are read as single words.
 */
uint32_t used_of(const SQLPDBCB *d) { return __atomic_load_n(&d->Used, __ATOMIC_ACQUIRE); }

bool fits(const SQLPDBCB *d, uint32_t used, uint32_t bytes, uint32_t margin) {
  const uint32_t capacity = __atomic_load_n(&d->Capacity, __ATOMIC_ACQUIRE);
  const uint32_t held = __atomic_load_n(&d->Margin, __ATOMIC_ACQUIRE);
  const uint64_t want = uint64_t{used} + bytes;
  if (want >= capacity) return false;
  return margin != 0 || want < uint64_t{capacity} - (held < capacity ? held : capacity);
}

// Takes the bytes when they fit; false when they do not.
bool take_if_enough(SQLPDBCB *d, uint32_t bytes, uint32_t margin) {
  uint32_t used = used_of(d);
  while (fits(d, used, bytes, margin))
    if (__atomic_compare_exchange_n(&d->Used, &used, used + bytes, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
  return false;
}

// Gives bytes back; false when fewer were in use (used is then 0).
bool give_back(SQLPDBCB *d, uint32_t bytes) {
  uint32_t used = used_of(d);
  for (;;) {
    const uint32_t next = bytes > used ? 0u : used - bytes;
    if (__atomic_compare_exchange_n(&d->Used, &used, next, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return bytes <= used;
  }
}

bool linear(const LFH &lfh) { return (lfh.hflag1 & (hlgLFH_LOG_RETAIN | hlgLFH_USER_EXIT)) != 0; }

bool may_add_extent(const SQLPDBCB *d, uint32_t margin) {
  const LFH &l = d->Live;
  return l.FileCount < uint32_t{l.logactive} + l.loginactive || (linear(l) && l.FileCount < hlgMAX_EXTENTS - 1) ||
         (margin != 0 && l.FileCount < hlgMAX_EXTENTS);
}

uint64_t extent_end(const ExtentControl *e) { return hlgLSNValue(e->Header.firstlsn) + uint64_t{e->Header.ExtSize} * hlgPAGE_SIZE; }

ExtentControl *extent_in(SQLPDBCB *d, uint32_t slot) {
  return static_cast<ExtentControl *>(hosSharedMemAddress(&d->Live.Extents[slot].Control));
}

}  // namespace

extern "C" ReturnCode hliLogFullWarning(const SQLPDBCB *dbcb, const LoggerProcessAnchor *anchor) noexcept {
  const uint32_t used = used_of(dbcb);
  const bool pressed = dbcb->LogFull != 0 || dbcb->Live.FileCount > dbcb->Live.logactive;
  if ((anchor->WarnWholeLog != 0 && used >= anchor->WarnWholeLog) ||
      (pressed && anchor->WarnPerExtent != 0 && uint64_t{used} >= uint64_t{anchor->WarnPerExtent} * dbcb->Live.FileCount))
    return hrcW_LOG_GETTING_FULL;
  return 0;
}

extern "C" void sqlpgafs(SQLPDBCB *dbcb, uint32_t pages) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgafs);
  dbcb->Capacity += (dbcb->Capacity == 0 && pages > 0 ? pages - 1 : pages) * hlgPAGE_DATA;
  dbcb->LogFull = 0;
  xtrFNC_EXIT(KJFN_sqlpgafs, 0);
}

extern "C" ReturnCode sqlpgcfg(SQLPDBCB *dbcb) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgcfg);
  HliGlobalAnchor *global = static_cast<HliGlobalAnchor *>(hosSharedMemAddress(&dbcb->GlobalAnchor));
  LFH &l = dbcb->Live;
  if (global != nullptr) {
    // A smaller log is not applied while the log still needs recovery.
    const bool recovering = dbcb->LogState != 0;
    if (global->Primary != 0 && global->Primary != l.logactive) {
      if (global->Primary > l.logactive || !recovering) l.logactive = global->Primary;
      else dbcb->ConfigRefused = 1;
    }
    if (global->Secondary != l.loginactive) {
      if (global->Secondary > l.loginactive || !recovering) l.loginactive = global->Secondary;
      else dbcb->ConfigRefused = 1;
    }
    const uint64_t softmax = uint64_t{l.logsize} * global->SoftMaxPercent * hlgPAGE_SIZE / 100u;
    l.softmax = softmax > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(softmax);
  }
  xtrFNC_EXIT(KJFN_sqlpgcfg, 0);
  return 0;
}

extern "C" ReturnCode sqlpgrsp(SQLPDBCB *dbcb, uint32_t operation, uint32_t bytes, uint32_t margin) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgrsp);
  void *anchor = kjlz_krcbp;
  ReturnCode rc = 0;
  if (operation == hlgSPACE_RELEASE) {
    hosMutexGuard cf(anchor, &dbcb->ControlMutex);
    rc = cf.rc;
    if (rc == 0) {
      if (!give_back(dbcb, bytes)) {
        const int e = errno;
        xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgrsp), 0, xecF_E_UNEXPECTED_RC, xcsInserts(bytes),
                xcsDumpList({{"Released too much", &bytes, sizeof bytes}, {"Last (unguaranteed) errno:", &e, sizeof e}}),
                0, 0);
      }
      dbcb->LogFull = 0;
    }
  } else if (bytes != 0 && !take_if_enough(dbcb, bytes, margin)) {
    rc = hosRequestMutexSem(anchor, &dbcb->ControlMutex);
    bool holding = rc == 0;
    bool granted = rc == 0 && take_if_enough(dbcb, bytes, margin);
    if (rc == 0 && !granted) {
      // First the head: checkpoints may have freed extents behind it.
      hosReleaseMutexSem(anchor, &dbcb->ControlMutex);
      holding = false;
      {
        hosMutexGuard space(anchor, &dbcb->SpaceMutex);
        rc = space.rc;
        if (rc == 0) rc = sqlptrsp(dbcb);
      }
      if (rc == 0) {
        rc = hosRequestMutexSem(anchor, &dbcb->ControlMutex);
        holding = rc == 0;
        granted = rc == 0 && take_if_enough(dbcb, bytes, margin);
      }
    }
    while (rc == 0 && !granted) {
      if (!may_add_extent(dbcb, margin)) {
        dbcb->LogFull = 1;
        rc = hrcE_SQLP_NOSPACE;
        break;
      }
      hosReleaseMutexSem(anchor, &dbcb->ControlMutex);
      holding = false;
      hosMutexGuard force(anchor, &dbcb->ForceMutex);
      rc = force.rc;
      if (rc == 0) {
        rc = hosRequestMutexSem(anchor, &dbcb->ControlMutex);
        holding = rc == 0;
      }
      granted = rc == 0 && take_if_enough(dbcb, bytes, margin);
      if (rc == 0 && !granted) {
        // Nobody added one meanwhile: the writer adds it.
        hosReleaseMutexSem(anchor, &dbcb->ControlMutex);
        holding = false;
        const ReturnCode added = sqlpgpst(dbcb, hlgREQ_ADD_EXTENT);
        rc = hosRequestMutexSem(anchor, &dbcb->ControlMutex);
        holding = rc == 0;
        if (rc == 0 && added == hrcE_SQLP_NOSPACE) {
          dbcb->LogFull = 1;
          rc = hrcE_SQLP_NOSPACE;
        } else if (rc == 0) {
          rc = added;
        }
        granted = rc == 0 && take_if_enough(dbcb, bytes, margin);
      }
    }
    if (holding) hosReleaseMutexSem(anchor, &dbcb->ControlMutex);
  }
  xtrFNC_EXIT(KJFN_sqlpgrsp, rc);
  return rc;
}

extern "C" ReturnCode sqlptrsp(SQLPDBCB *dbcb) noexcept {
  xtrFNC_ENTRY(KJFN_sqlptrsp);
  void *anchor = kjlz_krcbp;
  hosMutexGuard cf(anchor, &dbcb->ControlMutex);
  ReturnCode rc = cf.rc;
  LFH &l = dbcb->Live;
  LSN head{};
  if (rc == 0) {
    head = !hlgIsNullLSN(l.lowtranlsn) && sqlpclsn(&l.lowtranlsn, &l.minbufflsn) <= 0 ? l.lowtranlsn : l.minbufflsn;
    if (sqlpclsn(&head, &l.headlsn) < 0) {
      xtr_data(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlptrsp), dbcb, sizeof(SQLPDBCB) > 4000 ? 4000 : sizeof(SQLPDBCB));
      rc = xecSTOP_ALL;
    }
  }
  if (rc == 0) {
    uint32_t offset = 0, page = 0;
    const uint32_t newSlot = sqlpgchd(dbcb, &offset, &page, &head);
    const uint32_t oldSlot = sqlpgchd(dbcb, &offset, &page, &l.headlsn);
    if (newSlot == oldSlot) {
      l.headlsn = head;
      uint32_t moved = 0;
      sqlpslsn(&head, &dbcb->Snapshot.headlsn, &moved);
      if (sqlpclsn(&head, &dbcb->Snapshot.headlsn) > 0 && moved > l.softmax) dbcb->ControlDirty = 1;
    } else {
      // UpdateLastCId: the head enters another extent; those behind it may go.
      // A restart point may name a record not yet written, in an extent the
      // writer has not entered: that extent's header still carries its last
      // round's first LSN. It is judged once the log is written to its tail.
      const LSN tail = l.taillsn;
      cf.Release();
      uint32_t written = 0;
      rc = sqlpgild(dbcb, &tail, &written, 1);
      if (rc == 0) rc = hosRequestMutexSem(anchor, &dbcb->ControlMutex);
      if (rc == 0) {
        // The extent table moves only in the reclaim, which the caller's space mutex keeps out.
        const ExtentControl *e = newSlot < l.FileCount ? extent_in(dbcb, newSlot) : nullptr;
        const uint64_t h = hlgLSNValue(head);
        if (e == nullptr || hlgLSNValue(e->Header.firstlsn) > h || h >= extent_end(e)) {
          hosReleaseMutexSem(anchor, &dbcb->ControlMutex);
          sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlptrsp), 1, 0, sizeof head, &head);
          rc = xecSTOP_ALL;
        } else {
          l.LastCId = e->Header.PId;
          l.headlsn = head;
          hosReleaseMutexSem(anchor, &dbcb->ControlMutex);
          hosMutexGuard force(anchor, &dbcb->ForceMutex);
          rc = force.rc;
          if (rc == 0) rc = sqlpgpst(dbcb, hlgREQ_RECLAIM);
        }
      }
    }
  }
  if (rc != 0 && !is_stop(rc)) sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlptrsp), 2, 0, sizeof rc, &rc);
  xtrFNC_EXIT(KJFN_sqlptrsp, rc);
  return rc;
}

extern "C" ReturnCode sqlpgspr(SQLPDBCB *dbcb) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgspr);
  void *anchor = kjlz_krcbp;
  ReturnCode rc = 0;
  LFH &l = dbcb->Live;
  // A circular log's extent goes round to the end: one pass moves each at
  // most once, and never the one after all the others, which holds the
  // head in a sound log. Extent headers that disagree with the head (a disk
  // that lost their writes) would otherwise send the extents round forever.
  const uint32_t turns = l.FileCount;
  for (uint32_t turn = 1; rc == 0 && l.FileCount > 0; ++turn) {
    ExtentControl *e = extent_in(dbcb, 0);
    if (e == nullptr || extent_end(e) > hlgLSNValue(l.headlsn) || (!linear(l) && turn >= turns)) {
      hosMutexGuard cf(anchor, &dbcb->ControlMutex);
      rc = cf.rc;
      if (rc == 0) dbcb->ControlDirty = 1;
      break;
    }
    const bool isLinear = linear(l);
    const uint32_t bytes = e->Header.ExtSize * hlgPAGE_DATA;
    bool giveUp = (e->Header.state & (hlgXHDR_GIVE_UP | hlgXHDR_RETRIEVED)) != 0;
    if (!isLinear && l.FileCount > l.logactive && e->Header.ExtNum == l.FileCount - 1u &&
        bytes < dbcb->Capacity - (used_of(dbcb) < dbcb->Capacity ? used_of(dbcb) : dbcb->Capacity))
      giveUp = true;
    const uint32_t number = e->Header.ExtNum;
    if (isLinear || giveUp) {
      rc = hpiCloseExtent(dbcb, e);
      l.Extents[0].Control = NULL_HSHMEMB;
      if (rc == 0 && isLinear && giveUp) {
        char name[hlgEXTENT_NAME_LENGTH];
        hlgExtentFileName(number, name);
        char path[sqloMAX_PATH];
        std::snprintf(path, sizeof path, "%s%s", dbcb->ExtentDir, name);
        rc = sqlodelete(path);
        if (rc == 0) rc = sqlosyncdir(dbcb->ExtentDir);
      }
    }
    if (rc != 0) break;
    hosMutexGuard cf(anchor, &dbcb->ControlMutex);
    rc = cf.rc;
    if (rc != 0) break;
    if (!isLinear && giveUp) {
      // Removed only after the next control-file write no longer lists it.
      if ((dbcb->DeleteFlags & hlgDELETE_WAITING) == 0) {
        dbcb->DeleteFirst = dbcb->DeleteLast = number;
        dbcb->DeleteFlags |= hlgDELETE_WAITING;
      } else {
        dbcb->DeleteFirst = number;
      }
    }
    const LogExtentEntry first = l.Extents[0];
    std::memmove(&l.Extents[0], &l.Extents[1], (l.FileCount - 1u) * sizeof(LogExtentEntry));
    if (dbcb->CurrentSlot > 0) --dbcb->CurrentSlot;
    if (isLinear || giveUp) {
      l.Extents[l.FileCount - 1u].ExtNum = hlgFREE_SLOT;
      l.Extents[l.FileCount - 1u].Control = NULL_HSHMEMB;
      --l.FileCount;
      dbcb->Capacity = bytes < dbcb->Capacity ? dbcb->Capacity - bytes : 0;
    } else {
      l.Extents[l.FileCount - 1u] = first;  // kept for reuse: it goes round to the end
    }
    if (!give_back(dbcb, bytes))
      xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgspr), 204, xecF_E_UNEXPECTED_RC, xcsInserts(bytes),
              xcsDumpList({{"Reclaim too much", &bytes, sizeof bytes}}), 0, 0);
    dbcb->LogFull = 0;
    if (l.FileCount > 0) {
      const ExtentControl *now = extent_in(dbcb, 0);
      if (now != nullptr) {
        l.baselsn = now->Header.firstlsn;
        l.logsize = static_cast<uint16_t>(now->Header.ExtSize);
        l.HeadExtentID = now->Header.ExtNum;
      }
    }
    dbcb->ControlDirty = 1;
  }
  xtrFNC_EXIT(KJFN_sqlpgspr, rc);
  return rc;
}

extern "C" ReturnCode hlgReserveLogSpace(hlgHandle handle, uint32_t bytes, uint32_t flags) noexcept {
  xtrCEI_ENTRY(KJFN_hlgReserveLogSpace);
  ReturnCode rc = 0;
  SQLPDBCB *dbcb = handle != nullptr ? handle->Dbcb : nullptr;
  LoggerProcessAnchor *anchor = handle != nullptr ? handle->ProcessAnchor : nullptr;
  if (dbcb == nullptr || (anchor->LogFlags & hlgFLAG_STARTED) == 0) {
    rc = hrcE_NOT_STARTED;
  } else if ((flags & hlgRESERVE_NOT_ON_HANDLE) == 0 && uint64_t{handle->Reserved} + bytes > UINT32_MAX) {
    xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgReserveLogSpace), 0, hrcE_UNEXPECTED_ERROR,
            xcsInserts(bytes, handle->Reserved), nullptr, 0, 0);
    rc = hrcE_UNEXPECTED_ERROR;
  } else {
    const uint32_t margin = (flags & hlgRESERVE_MARGIN) != 0 ? 1u : 0u;
    rc = sqlpgrsp(dbcb, hlgSPACE_RESERVE, bytes, margin);
    if (rc == hrcE_SQLP_NOSPACE) {
      xcsSleep(1);
      rc = sqlpgrsp(dbcb, hlgSPACE_RESERVE, bytes, margin);
      if (rc == hrcE_SQLP_NOSPACE) {
        const time_t now = time(nullptr);
        if (now - hlgLogFullTimeFFST > kLogFullReportSeconds) {
          hlgLogFullTimeFFST = now;
          const int e = errno;
          xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgReserveLogSpace), 4, hrcE_LOG_FULL, xcsInserts(bytes),
                  xcsDumpList({{"sqlt_alert_errlog_data", dbcb, sizeof *dbcb}, {"Last (unguaranteed) errno:", &e, sizeof e}}),
                  0, 0);
        }
        rc = hrcE_LOG_FULL;
      }
    }
    if (rc == 0) {
      if ((flags & hlgRESERVE_NOT_ON_HANDLE) == 0) handle->Reserved += bytes;
      rc = hliLogFullWarning(dbcb, anchor);
    } else if (rc == hrcE_SQLO_DISK) {
      {
        hosMutexGuard cf(anchor, &dbcb->ControlMutex);
        if ((dbcb->DeleteFlags & hlgDISK_FULL_REPORTED) == 0) {
          dbcb->DeleteFlags |= hlgDISK_FULL_REPORTED;
          hosDisplayMessage(anchor, hrcE_DISK_FULL, dbcb->ExtentDir, "");
        }
      }
      rc = hrcE_DISK_FULL;
    } else if (rc != hrcE_LOG_FULL && !is_stop(rc)) {
      xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgReserveLogSpace), 2, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
      rc = hrcE_UNEXPECTED_ERROR;
    }
  }
  xtrCEI_EXIT(KJFN_hlgReserveLogSpace, rc);
  return rc;
}

extern "C" ReturnCode hlgReleaseLogSpace(hlgHandle handle, uint32_t bytes, uint32_t flags) noexcept {
  xtrCEI_ENTRY(KJFN_hlgReleaseLogSpace);
  ReturnCode rc = 0;
  SQLPDBCB *dbcb = handle != nullptr ? handle->Dbcb : nullptr;
  if (dbcb == nullptr) {
    rc = hrcE_NOT_STARTED;
  } else {
    uint32_t amount = bytes;
    const bool fromHandle = (flags & hlgRELEASE_NOT_FROM_HANDLE) == 0;
    if (fromHandle) {
      if ((flags & hlgRELEASE_ALL) != 0 || handle->Reserved < amount) amount = handle->Reserved;
      handle->Reserved -= amount;
    }
    if (amount != 0) rc = sqlpgrsp(dbcb, hlgSPACE_RELEASE, amount, 0);
    if (rc != 0) {
      if (fromHandle) handle->Reserved += amount;
      if (!is_stop(rc)) {
        xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgReleaseLogSpace), 1, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr,
                0, 0);
        rc = hrcE_UNEXPECTED_ERROR;
      }
    } else {
      rc = hliLogFullWarning(dbcb, handle->ProcessAnchor);
    }
  }
  xtrCEI_EXIT(KJFN_hlgReleaseLogSpace, rc);
  return rc;
}

extern "C" ReturnCode hlgSetLogRestartLSN(hlgHandle handle, const LSN *lsn, uint32_t type) noexcept {
  xtrCEI_ENTRY(KJFN_hlgSetLogRestartLsn);
  ReturnCode rc = 0;
  SQLPDBCB *dbcb = handle != nullptr ? handle->Dbcb : nullptr;
  LoggerProcessAnchor *anchor = handle != nullptr ? handle->ProcessAnchor : nullptr;
  bool changed = false;
  if (dbcb == nullptr || (anchor->LogFlags & hlgFLAG_STARTED) == 0) {
    rc = hrcE_NOT_STARTED;
  } else if (type != hlgRESTART_CHECKPOINT && type != hlgRESTART_OLDEST_TRANSACTION) {
    xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgSetLogRestartLsn), 3, hrcE_BAD_PARAMETER, xcsInserts(type), nullptr, 0, 0);
    rc = hrcE_BAD_PARAMETER;
  } else {
    hosMutexGuard cf(anchor, &dbcb->ControlMutex);
    rc = cf.rc;
    LFH &l = dbcb->Live;
    if (rc == 0 && !(hlgIsNullLSN(*lsn) && type == hlgRESTART_OLDEST_TRANSACTION) && sqlpclsn(lsn, &l.headlsn) < 0) {
      xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgSetLogRestartLsn), 1, hrcE_BAD_PARAMETER, xcsInserts(type),
              xcsDumpList({{"Restart LSN", lsn, sizeof *lsn}, {"Head LSN", &l.headlsn, sizeof l.headlsn},
                           {"Flags", &type, sizeof type}}),
              0, 0);
      rc = hrcE_BAD_PARAMETER;
    } else if (rc == 0) {
      LSN &field = type == hlgRESTART_OLDEST_TRANSACTION ? l.lowtranlsn : l.minbufflsn;
      changed = sqlpclsn(&field, lsn) != 0;
      field = *lsn;
      if (type == hlgRESTART_CHECKPOINT) dbcb->ControlDirty = 1;
    }
  }
  if (rc == 0 && changed) {
    hosMutexGuard space(anchor, &dbcb->SpaceMutex);
    rc = space.rc;
    if (rc == 0) rc = sqlptrsp(dbcb);
    if (rc != 0 && !is_stop(rc)) {
      xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgSetLogRestartLsn), 4, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
      rc = hrcE_UNEXPECTED_ERROR;
    }
  }
  if (rc == 0) rc = hliLogFullWarning(dbcb, anchor);
  xtrCEI_EXIT(KJFN_hlgSetLogRestartLsn, rc);
  return rc;
}

extern "C" ReturnCode hlgQueryLogRestartLSN(hlgHandle handle, uint32_t type, LSN *lsn) noexcept {
  xtrCEI_ENTRY(KJFN_hlgQueryLogRestartLsn);
  ReturnCode rc = 0;
  SQLPDBCB *dbcb = handle != nullptr ? handle->Dbcb : nullptr;
  LoggerProcessAnchor *anchor = handle != nullptr ? handle->ProcessAnchor : nullptr;
  if (dbcb == nullptr || (anchor->LogFlags & hlgFLAG_STARTED) == 0) {
    rc = hrcE_NOT_STARTED;
  } else if (type > hlgRESTART_NEXT) {
    xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgQueryLogRestartLsn), 1, hrcE_BAD_PARAMETER, xcsInserts(type), nullptr, 0, 0);
    rc = hrcE_BAD_PARAMETER;
  } else {
    hosMutexGuard cf(anchor, &dbcb->ControlMutex);
    rc = cf.rc;
    if (rc == 0)
      *lsn = type == hlgRESTART_CHECKPOINT ? dbcb->Live.minbufflsn
             : type == hlgRESTART_OLDEST_TRANSACTION ? dbcb->Live.lowtranlsn : dbcb->Live.nextlsn;
  }
  if (rc == 0) rc = hliLogFullWarning(dbcb, anchor);
  xtrCEI_EXIT(KJFN_hlgQueryLogRestartLsn, rc);
  return rc;
}

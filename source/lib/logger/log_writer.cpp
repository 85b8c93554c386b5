/*
 * The log writer (log_engine.h): the loop kjlpgasn that the program
 * akjhasmx runs, one process per queue manager, and everything it does to
 * the log's files: writing ring pages, the control file, reading pages for
 * the readers, adding, reclaiming and closing extents.
 *
 * Write order, which recovery relies on:
 *   - the control file goes to disk before any page whose place it
 *     describes: before the first page after a clean start (CONSISTENT
 *     cleared), and whenever it is dirty (an extent rotated to the end of a
 *     circular log, an extent added) before the next pages, so a crash can
 *     never leave the control file pointing recovery at pages already
 *     overwritten by newer ones; only the stop writes it CONSISTENT;
 *   - a run of pages that begins with a page written partial before writes
 *     that page alone first: its newest copy may lie one position on;
 *   - an extent's header (its new firstlsn) goes before its first page;
 *   - a partial last page is rewritten alternately one position beyond its
 *     own and in its own, so the last durable copy is never overwritten in
 *     place; a reader takes the newer of the two. Beyond an extent's last
 *     page is the page after it: the extent file grows by that page;
 *   - the round that fills a page written partial before, and begins the
 *     next (two pages), writes the full page in its own position and the
 *     next one position beyond its own, once the full page's newest copy
 *     lies in the position between (written there first, in a sync of its
 *     own, when it lay in its own). Neither of the two overwrites a copy
 *     still needed, so they share one sync: written through a descriptor
 *     without O_DSYNC, then one fdatasync, and only then counted as
 *     written. The next page's own position keeps the older copy of the
 *     full page until its next version goes there; a reader that finds
 *     that copy where a page should be looks one position on. Both pages
 *     lie in one extent file (at an extent's end the order before serves);
 *   - files of extents given up are deleted only after a control-file
 *     write that no longer lists them.
 * A failed write or sync of an extent or the control file marks the log
 * unusable (0x20806758): the writer then serves only the stop and
 * control-file requests, and every record write fails. No page is ever
 * written where no extent slot is prepared for it.
 *
 * Locks: the control-file mutex in short sections; the written-LSN mutex to
 * publish the written LSN; page mutexes while scanning and writing (two
 * while a partial page is copied forward). A page handed back may be filled
 * again at once by callers that wrap the ring: what a write publishes is
 * taken before its pages go back. Crash: the writer's death stops the log;
 * the next start finds it not CONSISTENT and recovery cuts the log at its
 * last valid page.
 *
 * Extents of a linear log that have left the table are read through the
 * readers' extent; with the archive exit a missing one is asked back from
 * the archive, and an archived one becomes the next extent the log needs.
 */
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "log_engine.h"
#include "lqm/log/log_archive.h"
#include "logger_interface.h"
#include "processes.h"
#include "trace.h"

namespace {

bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

// Set when the writer has just entered an extent it wrote before (a circular
// log's reused extent); the next page write into it passes the crash point.
bool enteringReusedExtent = false;

// Set while the newest durable copy of the page last written partial lies one
// position beyond its own, as this writer put it there: only then may the
// round that fills it put the next page one position beyond its own (see
// sqlpgwlp). Clear, as at every start, the order that needs no such copy serves.
bool partialBeyond = false;

LogPage *write_pages(SQLPDBCB *d) { return hliRingPages(d) + hlgREAD_PAGES; }

// A request already waiting when a write ends is served at once, its post
// (which comes or came) then making one idle round. The writer does not watch
// for the next request: a watch spends the processor for its whole length,
// more than the write it saves a wake-up for; the wait on the request area
// spins briefly and then sleeps. True when a request is waiting.
bool request_waiting(const SQLPDBCB *d) {
  return __atomic_load_n(&d->OtherRequest, __ATOMIC_ACQUIRE) != 0 ||
         __atomic_load_n(&d->WritePending, __ATOMIC_ACQUIRE) != 0;
}

/*
 * The image of the control file that a running log writes, under the
 * control-file mutex. It is never marked consistent: records may already be
 * placed beyond the pages on disk, and a start that trusted its end would put
 * new records over them. Only the stop, with every page written, writes a
 * consistent one.
 */
void take_running_snapshot(SQLPDBCB *d) {
  d->Live.hflag1 &= static_cast<uint16_t>(~hlgLFH_CONSISTENT);
  d->ControlDirty = 0;
  d->Snapshot = d->Live;
}

// A write of the log failed: the failure goes into the error word before the
// state tells of it, so that a waiter that finds the log damaged finds the
// failure of its write there too.
void damaged(SQLPDBCB *d, ReturnCode rc) {
  __atomic_store_n(&d->WriterError, rc, __ATOMIC_RELEASE);
  __atomic_store_n(&d->LogState, static_cast<ReturnCode>(hrcE_SQLP_BADLOG), __ATOMIC_RELEASE);
}

ExtentControl *extent_in(SQLPDBCB *d, uint32_t slot) {
  return static_cast<ExtentControl *>(hosSharedMemAddress(&d->Live.Extents[slot].Control));
}

bool linear(const LFH &l) { return (l.hflag1 & (hlgLFH_LOG_RETAIN | hlgLFH_USER_EXIT)) != 0; }

// Page check codes of a page read from the position whose data LSNs are [low, high).
enum PageCheck { kFullPage = 0, kPartialPage = 1, kNotWritten = 2 };

PageCheck check_page(const LogPage &p, uint64_t low, uint64_t high) {
  const uint64_t lsn = hlgLSNValue(p.pageLSN);
  if (p.used == 0 || p.used > hlgPAGE_DATA || lsn < low || lsn >= high) return kNotWritten;
  return p.used == hlgPAGE_DATA ? kFullPage : kPartialPage;
}

ReturnCode read_page(const ExtentControl *e, uint32_t page, LogPage *into) {
  ReturnCode rc = sqloseek(e->Desc.Fd, static_cast<int32_t>(hlgEXTENT_HEADER_BYTES + page * hlgPAGE_SIZE), sqloSEEK_SET,
                           nullptr);
  if (rc == 0) rc = sqloread(e->Desc.Fd, into, hlgPAGE_SIZE, nullptr);
  return rc;
}

void report_read(uint32_t probe, ReturnCode rc, const ExtentControl *e) {
  const int err = errno;
  xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgarl), probe, rc, xcsInserts(rc),
          xcsDumpList({{"sqlt_alert_errlog_data", e, sizeof *e}, {"Last (unguaranteed) errno:", &err, sizeof err}}),
          0x3100, 0);
}

/*
 * Writes of one round that overwrite no copy still needed share one sync:
 * they go through the extent's plain descriptor (without O_DSYNC), and only
 * once one fdatasync has covered them all does any of them count as written
 * (the written LSN moves, a forcing caller returns). Every write of a group
 * lies in one extent file, so that one sync covers them.
 */
struct SyncGroup {
  ExtentControl *extent = nullptr;  // the file the group writes
  int32_t fd = -1;                  // its plain descriptor; -1: the writes are synchronous each
  bool unsynced = false;            // bytes written through fd that no sync has covered yet
  bool any = false;                 // written, LSNs below set
  LSN written{};
  LSN tail{};
};

// By value: what is published was taken before the pages went back (see WriteBuffers).
ReturnCode publish_written(SQLPDBCB *dbcb, const LSN written, const LSN tail) {
  hosMutexGuard w(kjlz_krcbp, &dbcb->WrittenMutex);
  if (w.rc == 0) {
    dbcb->WrittenLSN = written;
    if (sqlpclsn(&tail, &dbcb->WrittenLSN) <= 0) dbcb->FlushedTail = tail;
  }
  return w.rc;
}

// Ends a group: its one sync, then what it wrote counts as written. A failed
// sync may have dropped the pages: nothing of the group counts, and the
// caller marks the log unusable.
ReturnCode finish_group(SQLPDBCB *dbcb, SyncGroup &group) {
  ReturnCode rc = 0;
  if (group.unsynced) {
    KJM_CRASH_POINT("logger-group-before-sync");
#if !(defined(KJM_LOG_OMIT_SYNC) && KJM_LOG_OMIT_SYNC == 3)
    rc = sqlodatasync(group.fd);
#endif
    if (rc != 0) sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgwlp), 83, 0, sizeof rc, &rc);
    else KJM_CRASH_POINT("logger-group-synced");
    group.unsynced = false;
  }
  if (rc == 0 && group.any) rc = publish_written(dbcb, group.written, group.tail);
  return rc;
}

/*
 * Writes ring pages first .. first + count - 1 at the current extent
 * position, moving on through the extents. unlock: the pages are handed back
 * (full ones free, partial ones unfrozen); advance: the position may move to
 * the next slot first. group: the write joins that group and counts as
 * written only when the group ends.
 */
ReturnCode WriteBuffers(SQLPDBCB *dbcb, uint32_t first, uint32_t count, bool *held, bool unlock, bool copied,
                        bool advance, const LSN tail, SyncGroup *group = nullptr) {
  void *anchor = kjlz_krcbp;
  LogPage *ring = write_pages(dbcb);
  ReturnCode rc = 0;
  uint32_t index = first, remaining = count;
  while (rc == 0 && remaining > 0) {
    ExtentControl *extent = nullptr;
    uint32_t slot = 0, page = 0, n = 0;
    bool writeControl = false;
    {
      hosMutexGuard cf(anchor, &dbcb->ControlMutex);
      rc = cf.rc;
      if (rc != 0) break;
      LFH &l = dbcb->Live;
      slot = dbcb->CurrentSlot;
      extent = slot < l.FileCount ? extent_in(dbcb, slot) : nullptr;
      if (extent == nullptr) {
        xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgwlp), 80, xecF_E_UNEXPECTED_RC, xcsInserts(slot, l.FileCount),
                nullptr, 0, 0);
        rc = hrcE_SQLP_BADLOG;
        break;
      }
      if (dbcb->CurrentPage >= extent->Header.ExtSize && advance) {
        ExtentControl *next = slot + 1 < l.FileCount ? extent_in(dbcb, slot + 1) : nullptr;
        if (next == nullptr) {
          // No slot is ready for these pages: nothing may be written over what the log keeps.
          xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgwlp), 81, xecF_E_UNEXPECTED_RC, xcsInserts(slot, l.FileCount),
                  xcsDumpList({{"SQLPDBCB", dbcb, 4000}}), 0, 0);
          rc = hrcE_SQLP_BADLOG;
          break;
        }
        const LogPage &p = ring[index];
        LSN start;
        sqlpdlsn(&p.pageLSN, p.used - 1u + hlgPAGE_HEADER, &start);
        enteringReusedExtent = sqlpclsn(&next->Header.firstlsn, &start) != 0;
        next->Header.firstlsn = start;
        rc = sqlpgulf(&next->Header, &next->Desc);
        if (rc != 0) break;
        KJM_CRASH_POINT("logger-extent-header-before-pages");
        dbcb->CurrentSlot = ++slot;
        dbcb->CurrentPage = 0;
        extent = next;
      }
      page = dbcb->CurrentPage;
      // Without advance the page after the extent's last is a place too: the
      // newer copy of a partial last page.
      n = page < extent->Header.ExtSize ? extent->Header.ExtSize - page : !advance && page == extent->Header.ExtSize;
      if (n > remaining) n = remaining;
      if (n == 0) {
        rc = hrcE_SQLP_BADLOG;
        break;
      }
      if ((l.hflag1 & hlgLFH_CONSISTENT) != 0 || dbcb->ControlDirty) {
        take_running_snapshot(dbcb);
        writeControl = true;
      }
    }
    if (writeControl) {
      rc = sqlpgsck(dbcb);
      if (rc != 0) break;
      KJM_CRASH_POINT("logger-control-file-before-pages");
    }
    if (enteringReusedExtent) {
      KJM_CRASH_POINT("logger-reused-extent-pages");
      enteringReusedExtent = false;
    }
    int32_t fd = extent->Desc.Fd;
    if (group != nullptr) {
      if (group->extent == nullptr) {
        group->extent = extent;
        group->fd = hliPlainExtentDescriptor(dbcb, extent);
      }
      // A write into another file than the group's is synchronous: one sync covers one file.
      if (group->extent == extent && group->fd >= 0) fd = group->fd;
    }
    rc = sqloseek(fd, static_cast<int32_t>(hlgEXTENT_HEADER_BYTES + page * hlgPAGE_SIZE), sqloSEEK_SET, nullptr);
    if (rc == 0) rc = sqlowrite(fd, &ring[index], n * hlgPAGE_SIZE, nullptr);
    if (rc != 0) {
      sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgwlp), 82, 0, sizeof rc, &rc);
      break;
    }
    if (fd != extent->Desc.Fd) group->unsynced = true;
    KJM_CRASH_POINT("logger-pages-before-written-lsn");
    // Everything the write publishes is taken before its pages go back: a page
    // handed back may be filled again at once by callers that wrap the ring,
    // and the LSN of those new bytes, never written, must not be published as
    // written (their forcers would return, and the scan of the next write
    // would pass over the pages for good).
    const LogPage &last = ring[index + n - 1];
    const LSN lastLSN = last.pageLSN;
    const bool lastPartial = last.used != hlgPAGE_DATA;
    for (uint32_t k = index; k < index + n && rc == 0; ++k) {
      LogPage &p = ring[k];
      const bool full = p.used == hlgPAGE_DATA;
      if (full) dbcb->StateFlags &= ~hlgSTATE_LAST_PAGE_PARTIAL;
      else dbcb->StateFlags |= hlgSTATE_LAST_PAGE_PARTIAL;
      if (unlock) {
        // Handed back under its mutex; it was frozen (full) while written, so
        // no caller touched it in between.
        if (!held[k]) {
          rc = hosRequestMutexSem(anchor, &dbcb->PageMutex[k]);
          if (rc != 0) break;
          held[k] = true;
        }
        p.flags = static_cast<uint16_t>(p.flags & ~hlgPAGE_FULL);
        if (full || copied) p.flags |= hlgPAGE_FREE;
        hosReleaseMutexSem(anchor, &dbcb->PageMutex[k]);
        held[k] = false;
      }
    }
    if (rc != 0) break;
    if (group != nullptr) {
      if (!group->any || sqlpclsn(&lastLSN, &group->written) > 0) group->written = lastLSN;
      group->any = true;
      group->tail = tail;
    } else {
      rc = publish_written(dbcb, lastLSN, tail);
    }
    bool completed = false;
    if (rc == 0) {
      hosMutexGuard cf(anchor, &dbcb->ControlMutex);
      rc = cf.rc;
      if (rc == 0 && advance) {
        dbcb->CurrentPage += n - (lastPartial ? 1u : 0u);
        if (dbcb->CurrentPage == extent->Header.ExtSize) {
          completed = true;
          ExtentControl *next = slot + 1 < dbcb->Live.FileCount ? extent_in(dbcb, slot + 1) : nullptr;
          // Without a next slot the position stays at the end; the next write
          // moves on once space management has added one.
          if (next != nullptr) {
            LSN start;
            sqlpalsn(&lastLSN, 5, &start);
            enteringReusedExtent = sqlpclsn(&next->Header.firstlsn, &start) != 0;
            next->Header.firstlsn = start;
            rc = sqlpgulf(&next->Header, &next->Desc);
            KJM_CRASH_POINT("logger-extent-header-after-full-extent");
            dbcb->CurrentSlot = slot + 1;
            dbcb->CurrentPage = 0;
          }
          if (linear(dbcb->Live)) hliExtentFilled(dbcb, slot);
          dbcb->ControlDirty = 1;
        }
      }
    }
    (void)completed;
    index += n;
    remaining -= n;
  }
  return rc;
}

}  // namespace

/*
 * With the archive exit an extent that is missing is asked back from the
 * archive; one that cannot be used (no valid header, or one that names
 * another extent) is deleted and asked back likewise. In crash recovery the
 * writer waits for the copy (nothing else is written meanwhile) and opens it
 * again, marked as a copy that goes when it is closed; at any other time the
 * request stays queued, and the open fails now (a later one finds the copy).
 */
extern "C" ReturnCode hpiOpenExtent(SQLPDBCB *dbcb, uint32_t number, uint32_t readOnly,
                                    ExtentControl **extent) noexcept {
  xtrFNC_ENTRY(KJFN_hpiOpenExtent);
  ReturnCode rc = sqlpgole(dbcb, extent, number, readOnly);
  const bool unusable = rc == hrcE_SQLP_BADLOG || rc == hrcE_SQLP_EXT_BAD_FORMAT;
  if ((dbcb->Live.hflag1 & hlgLFH_USER_EXIT) != 0 && (unusable || rc == hrcE_SQLO_FNEX)) {
    char name[hlgEXTENT_NAME_LENGTH];
    hlgExtentFileName(number, name);
    char path[sqloMAX_PATH];
    std::snprintf(path, sizeof path, "%s%s", dbcb->ExtentDir, name);
    ReturnCode r = unusable ? sqlodelete(path) : 0;
    if (unusable && r == 0) r = sqlosyncdir(dbcb->ExtentDir);
    // Crash recovery from the writer's own start on (the log state says it before record writes are refused).
    const bool recovery = (dbcb->StateFlags & hlgSTATE_WRITES_REFUSED) != 0 || dbcb->LogState == hrcE_SQLP_RECOVERY;
    if (r == 0) r = hliRetrieveExtent(dbcb, number, recovery ? 1u : 0u);
    if (r == xecSTOP_ALL) {
      rc = r;
    } else if (r == 0 && recovery) {
      rc = sqlpgole(dbcb, extent, number, 0);
      if (rc == 0) {
        (*extent)->Header.state |= hlgXHDR_RETRIEVED;
        rc = sqlpgulf(&(*extent)->Header, &(*extent)->Desc);
        if (rc != 0) {
          sqlpgcle(dbcb, *extent);
          *extent = nullptr;
        }
      }
    }
  }
  if (rc != 0 && rc != xecSTOP_ALL) {
    char name[hlgEXTENT_NAME_LENGTH];
    hlgExtentFileName(number, name);
    char path[sqloMAX_PATH];
    std::snprintf(path, sizeof path, "%s%s", dbcb->ExtentDir, name);
    hosDisplayMessage(kjlz_krcbp, hrcE_SQLP_EXT_CANT_OPEN, path, "");
    rc = hrcE_SQLP_BADLOG;
  }
  xtrFNC_EXIT(KJFN_hpiOpenExtent, rc);
  return rc;
}

extern "C" ReturnCode hpiCloseExtent(SQLPDBCB *dbcb, ExtentControl *extent) noexcept {
  xtrFNC_ENTRY(KJFN_hpiCloseExtent);
  ReturnCode rc = 0;
  if (extent != nullptr) {
    const bool retrieved = (extent->Header.state & hlgXHDR_RETRIEVED) != 0;
    char path[sqloMAX_PATH];
    if (retrieved) {
      char name[hlgEXTENT_NAME_LENGTH];
      hlgExtentFileName(extent->Header.ExtNum, name);
      std::snprintf(path, sizeof path, "%s%s", dbcb->ExtentDir, name);
    }
    rc = sqlpgcle(dbcb, extent);
    if (retrieved) {
      // A copy that came back after a crash would be taken for the extent itself.
      ReturnCode r = sqlodelete(path);
      if (r == 0) r = sqlosyncdir(dbcb->ExtentDir);
      if (rc == 0 && r != hrcE_SQLO_FNEX) rc = r;
    }
  }
  xtrFNC_EXIT(KJFN_hpiCloseExtent, rc);
  return rc;
}

extern "C" ReturnCode sqlpgcfs(SQLPDBCB *dbcb) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgcfs);
  ReturnCode rc = 0;
  for (LogExtentEntry &e : dbcb->Live.Extents) {
    auto *extent = static_cast<ExtentControl *>(hosSharedMemAddress(&e.Control));
    if (extent != nullptr) {
      ReturnCode r = hpiCloseExtent(dbcb, extent);
      if (r != 0) rc = r;
    }
    e.Control = NULL_HSHMEMB;
  }
  if (auto *reader = static_cast<ExtentControl *>(hosSharedMemAddress(&dbcb->ReaderExtent))) {
    ReturnCode r = hpiCloseExtent(dbcb, reader);
    if (r != 0) rc = r;
  }
  dbcb->ReaderExtent = NULL_HSHMEMB;
  xtrFNC_EXIT(KJFN_sqlpgcfs, rc);
  return rc;
}

extern "C" ReturnCode sqlpgsck(SQLPDBCB *dbcb) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgsck);
  void *anchor = kjlz_krcbp;
  ReturnCode rc = sqlpgulf(&dbcb->Snapshot, &dbcb->ControlDesc);
  if (rc == 0) {
    hosMutexGuard cf(anchor, &dbcb->ControlMutex);
    rc = cf.rc;
    if (rc == 0) {
      dbcb->Live.counter1 = dbcb->Live.counter2 = dbcb->Snapshot.counter1;
      if (dbcb->DeleteFlags & hlgDELETE_WAITING) {
        KJM_CRASH_POINT("logger-control-file-before-extent-deletion");
        // The control file just written no longer lists these extents.
        for (uint32_t n = dbcb->DeleteFirst; rc == 0; n = (n + 1) % hlgEXTENT_NUMBER_MODULUS) {
          char name[hlgEXTENT_NAME_LENGTH];
          hlgExtentFileName(n, name);
          char path[sqloMAX_PATH];
          std::snprintf(path, sizeof path, "%s%s", dbcb->ExtentDir, name);
          ReturnCode r = sqlodelete(path);
          if (r != 0 && r != hrcE_SQLO_FNEX) rc = r;
          if (n == dbcb->DeleteLast) break;
        }
        if (rc == 0) rc = sqlosyncdir(dbcb->ExtentDir);
        if (rc == 0) dbcb->DeleteFlags &= ~hlgDELETE_WAITING;
      }
    }
  } else {
    damaged(dbcb, rc);
  }
  xtrFNC_EXIT(KJFN_sqlpgsck, rc);
  return rc;
}

extern "C" ReturnCode sqlpgwlp(SQLPDBCB *dbcb) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgwlp);
  void *anchor = kjlz_krcbp;
  LogPage *ring = write_pages(dbcb);
  const uint32_t pages = dbcb->RingPages;
  bool held[hlgMAX_RING_PAGES] = {};
  bool controlAsked = false;
  LSN tail{}, target{}, written{};
  ReturnCode rc = 0;
  {
    hosMutexGuard cf(anchor, &dbcb->ControlMutex);
    rc = cf.rc;
    if (rc == 0 && dbcb->ControlDirty) {
      take_running_snapshot(dbcb);
      controlAsked = true;
    }
    tail = dbcb->FullPageTail;
  }
  // Written before the pages it may describe the place of.
  if (rc == 0 && controlAsked) rc = sqlpgsck(dbcb);
  if (rc == 0 && controlAsked) KJM_CRASH_POINT("logger-dirty-control-file-before-pages");
  const uint32_t other = (dbcb->WriteAreaIndex & 1u) ^ 1u;
  if (rc == 0) rc = hosResetWaitPostArea(anchor, &dbcb->WriteDone[other]);
  if (rc == 0) {
    hosMutexGuard w(anchor, &dbcb->WrittenMutex);
    rc = w.rc;
    dbcb->DeferredForceCount = 0;
    __atomic_store_n(&dbcb->WriteAreaIndex, other, __ATOMIC_RELEASE);
    target = dbcb->ForceLSN;
    written = dbcb->WrittenLSN;
    // Callers from now on wait for the next write and ask for it.
    dbcb->WritePending = 0;
  }
  while (rc == 0 && sqlpclsn(&written, &target) < 0) {
    const uint32_t first = dbcb->NextPageToWrite;
    uint32_t count = 0, i = first;
    int frozen = -1;
    bool revisits = false;  // the run's first page holds bytes written before
    for (; i < pages; ++i) {
      rc = hosRequestMutexSem(anchor, &dbcb->PageMutex[i]);
      if (rc != 0) break;
      held[i] = true;
      LogPage &p = ring[i];
      if ((p.flags & hlgPAGE_FREE) != 0 || p.used == 0 || sqlpclsn(&written, &p.pageLSN) >= 0) {
        hosReleaseMutexSem(anchor, &dbcb->PageMutex[i]);
        held[i] = false;
        break;
      }
      if (i == first) {
        LSN firstByte;
        sqlpdlsn(&p.pageLSN, p.used - 1u, &firstByte);
        revisits = sqlpclsn(&firstByte, &written) <= 0;
      }
      if (p.used == hlgPAGE_DATA) {
        p.checksum = sqlpgsum(&p);
        ++count;
        continue;
      }
      LSN firstByte;
      sqlpdlsn(&p.pageLSN, p.used - 1u, &firstByte);
      if (sqlpclsn(&p.pageLSN, &target) >= 0 && (sqlpclsn(&target, &firstByte) >= 0 || controlAsked)) {
        // Frozen against further copying while it is written.
        p.flags |= hlgPAGE_FULL;
        p.checksum = sqlpgsum(&p);
        tail = p.pageLSN;
        frozen = static_cast<int>(i);
        ++count;
      } else {
        hosReleaseMutexSem(anchor, &dbcb->PageMutex[i]);
        held[i] = false;
      }
      break;
    }
    if (rc != 0 || count == 0) break;
    const bool reachedEnd = frozen < 0 && first + count == pages;
    bool copied = false;
    if (frozen >= 0 && count < pages) {
      // Callers go on filling a copy in the next page while this one is written.
      const uint32_t next = static_cast<uint32_t>(frozen) + 1 == pages ? 0u : static_cast<uint32_t>(frozen) + 1;
      rc = hosRequestMutexSem(anchor, &dbcb->PageMutex[next]);
      if (rc == 0) {
        LogPage &from = ring[frozen];
        LogPage &to = ring[next];
        std::memcpy(&to, &from, hlgPAGE_HEADER + from.used);
        to.flags = 0;
        __atomic_store_n(&dbcb->CurrentRingPage, static_cast<uint16_t>(next), __ATOMIC_RELEASE);
        hosReleaseMutexSem(anchor, &dbcb->PageMutex[next]);
        copied = true;
      }
      if (rc != 0) break;
    }
    // The run's pages are frozen (full): callers leave them alone, so they are
    // written without their mutexes, and a caller that waited for the one
    // copied forward finds the new current page at once instead of waiting
    // out the disk write while it holds the record mutex.
    for (uint32_t k = first; k < first + count; ++k)
      if (held[k]) {
        hosReleaseMutexSem(anchor, &dbcb->PageMutex[k]);
        held[k] = false;
      }
    bool skip = false;
    bool newestBeyond = partialBeyond;  // the run's first page's newest copy lies one position on
    partialBeyond = false;
    // The extent written now: the write one position beyond below stays in it.
    const ExtentControl *current =
        dbcb->CurrentSlot < dbcb->Live.FileCount ? extent_in(dbcb, dbcb->CurrentSlot) : nullptr;
    if (dbcb->StateFlags & hlgSTATE_LAST_PAGE_PARTIAL) {
      // The page last written partial gets its new version one position
      // beyond, so its last durable copy is not overwritten in place, where a
      // write torn by a crash would take the forced records it holds. At the
      // end of an extent that position is the page after the extent's last,
      // and the file grows by it; a reader looks there as anywhere else.
      if (current != nullptr && dbcb->CurrentPage < current->Header.ExtSize) {
        ++dbcb->CurrentPage;
        rc = WriteBuffers(dbcb, first, 1, held, false, copied, false, tail);
        --dbcb->CurrentPage;
        KJM_CRASH_POINT("logger-partial-page-beyond-written");
        if (rc == 0 && (dbcb->StateFlags & hlgSTATE_LAST_PAGE_PARTIAL) != 0) {
          rc = hosRequestMutexSem(anchor, &dbcb->PageMutex[first]);
          if (rc == 0) {
            LogPage &p = ring[first];
            p.flags = static_cast<uint16_t>(p.flags & ~hlgPAGE_FULL);
            if (copied) p.flags |= hlgPAGE_FREE;
            hosReleaseMutexSem(anchor, &dbcb->PageMutex[first]);
          }
          skip = true;
          partialBeyond = true;
        }
        newestBeyond = rc == 0;
      }
      dbcb->StateFlags &= ~hlgSTATE_LAST_PAGE_PARTIAL;
    }
    if (rc == 0 && !skip && revisits && newestBeyond && count == 2 && frozen == static_cast<int>(first + 1) &&
        current != nullptr && dbcb->CurrentPage + 1 < current->Header.ExtSize) {
      // The page that filled, its newest copy one position on (written there
      // now, if not before), and the new partial page after it: the new page
      // goes one position beyond its own, which holds that copy, so neither
      // write overwrites a copy still needed and both share one sync. Its next
      // version goes to its own position, over the copy of the full page,
      // which is durable in its own by then. (Two extent files would need two
      // syncs: at an extent's end the order below serves.)
      SyncGroup group;
      rc = WriteBuffers(dbcb, first, 1, held, true, copied, true, tail, &group);
      KJM_CRASH_POINT("logger-group-full-page-written");
      if (rc == 0) {
        ++dbcb->CurrentPage;
        rc = WriteBuffers(dbcb, first + 1, 1, held, true, copied, false, tail, &group);
        --dbcb->CurrentPage;
      }
      if (rc == 0) rc = finish_group(dbcb, group);
      dbcb->StateFlags &= ~hlgSTATE_LAST_PAGE_PARTIAL;
      partialBeyond = rc == 0;
    } else if (rc == 0 && !skip && revisits && count > 1) {
      // The page was written partial before, and its newest copy may lie one
      // position on, where the run's next page goes: that position is written
      // only once the page is durable in its own, so a write torn by a crash
      // can never take both copies.
      rc = WriteBuffers(dbcb, first, 1, held, true, copied, true, tail);
      if (rc == 0) rc = WriteBuffers(dbcb, first + 1, count - 1, held, true, copied, true, tail);
    } else if (rc == 0 && !skip) {
      rc = WriteBuffers(dbcb, first, count, held, true, copied, true, tail);
    }
    if (rc != 0) break;
    uint32_t next = first + count - (frozen >= 0 && !copied ? 1u : 0u);
    if (next >= pages) next = 0;
    dbcb->NextPageToWrite = static_cast<uint16_t>(next);
    {
      hosMutexGuard w(anchor, &dbcb->WrittenMutex);
      rc = w.rc;
      written = dbcb->WrittenLSN;
    }
    if (!reachedEnd) break;
  }
  if (rc != 0) {
    for (uint32_t i = 0; i < pages; ++i)
      if (held[i]) hosReleaseMutexSem(anchor, &dbcb->PageMutex[i]);
    if (!is_stop(rc)) sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgwlp), 1, 0, sizeof rc, &rc);
    damaged(dbcb, rc);
  }
  xtrFNC_EXIT(KJFN_sqlpgwlp, rc);
  return rc;
}

/*
 * The readers' extent: one extent of a linear log that has left the table,
 * kept open read-only for the reads of it that follow; another is closed
 * first (a copy the exit brought back goes with it).
 */
extern "C" ReturnCode hliReaderExtent(SQLPDBCB *dbcb, uint32_t number, ExtentControl **extent) noexcept {
  ReturnCode rc = 0;
  auto *reader = static_cast<ExtentControl *>(hosSharedMemAddress(&dbcb->ReaderExtent));
  *extent = nullptr;
  if (reader != nullptr && reader->Header.ExtNum == number) {
    *extent = reader;
    return 0;
  }
  if (reader != nullptr) {
    dbcb->ReaderExtent = NULL_HSHMEMB;
    rc = hpiCloseExtent(dbcb, reader);
  }
  if (rc == 0) rc = hpiOpenExtent(dbcb, number, 1, extent);
  if (rc == xecSTOP_ALL) {
    sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgarl), 31, 0, sizeof rc, &rc);
  } else if (rc != 0 && *extent == nullptr) {
    sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgarl), 30, 0, sizeof rc, &rc);
    rc = hrcE_SQLP_BADLOG;
  }
  if (rc == 0) dbcb->ReaderExtent = hosSharedMemHandle(*extent);
  return rc;
}

extern "C" ReturnCode sqlpgarl(SQLPDBCB *dbcb) noexcept {
  // While record writes are refused the reads are crash recovery's (log_reading.cpp).
  if (dbcb->StateFlags & hlgSTATE_WRITES_REFUSED) return sqlpgrra(dbcb);
  xtrFNC_ENTRY(KJFN_sqlpgarl);
  ReturnCode rc = 0;
  LogPage *ring = hliRingPages(dbcb);
  const LFH &l = dbcb->Live;
  const uint32_t target = dbcb->ReadTargetPage;
  const uint32_t wanted = dbcb->ReadPageCount;
  dbcb->PagesRead = 0;
  const uint64_t extentBytes = hlgExtentBytes(l);
  // Below the table lie extents of a linear log that have left it: read from the readers' extent.
  ExtentControl *left = nullptr;
  LSN base = l.baselsn;
  if (l.FileCount == 0 || extentBytes == 0) {
    sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgarl), 11, 0, 0, nullptr);
    rc = hrcE_SQLP_BADLOG;
  } else if (sqlpclsn(&dbcb->ReadLSN, &l.baselsn) < 0) {
    rc = hliReaderExtent(dbcb, static_cast<uint32_t>(hlgLSNValue(dbcb->ReadLSN) / extentBytes % hlgEXTENT_NUMBER_MODULUS),
                         &left);
    if (rc == 0) {
      base = left->Header.firstlsn;
      const uint64_t from = hlgLSNValue(base);
      // An extent named by the number whose pages are not those of the LSN holds nothing of it.
      if (hlgLSNValue(dbcb->ReadLSN) < from || hlgLSNValue(dbcb->ReadLSN) >= from + extentBytes) rc = hrcE_SQLP_BADLSN;
    }
  }
  if (rc == 0) {
    uint32_t d = 0;
    sqlpslsn(&dbcb->ReadLSN, &base, &d);
    // The readers' extent alone: no wrap into another, the read ends with its last page.
    const uint64_t span = left != nullptr ? extentBytes : extentBytes * l.FileCount;
    uint64_t position = d % span;
    uint64_t low = hlgLSNValue(base) + (d - d % hlgPAGE_SIZE) + hlgPAGE_HEADER;
    const uint64_t readLSN = hlgLSNValue(dbcb->ReadLSN);
    dbcb->StateFlags |= hlgSTATE_READ_OWN_POSITION;
    uint32_t got = 0;
    bool triedNext = false;
    while (rc == 0 && got < wanted && target + got < hlgREAD_PAGES + dbcb->RingPages) {
      const uint32_t slot = static_cast<uint32_t>(position / extentBytes);
      const uint32_t page = static_cast<uint32_t>((position % extentBytes) / hlgPAGE_SIZE) + (triedNext ? 1u : 0u);
      const ExtentControl *e = left != nullptr ? left : slot < l.FileCount ? extent_in(dbcb, slot) : nullptr;
      // The newer copy of an extent's partial last page lies after the extent's last page.
      if (e == nullptr || page > e->Header.ExtSize || (page == e->Header.ExtSize && !triedNext)) break;
      LogPage &p = ring[target + got];
      rc = read_page(e, page, &p);
      if (rc == hrcE_SQLO_EOF && page == e->Header.ExtSize) {
        rc = 0;  // that copy was never written
        break;
      }
      if (rc != 0) {
        report_read(17, rc, e);
        rc = xecSTOP_ALL;
        break;
      }
      const PageCheck code = check_page(p, low, low + hlgPAGE_DATA);
      p.flags = hlgPAGE_FREE;  // a copy for reading
      if (code == kNotWritten && !triedNext && hliHoldsPreviousCopy(p, low)) {
        // The page's every copy lies one position on.
        triedNext = true;
        dbcb->StateFlags &= ~hlgSTATE_READ_OWN_POSITION;
        continue;
      }
      if (code == kNotWritten) break;
      if (code == kFullPage) {
        ++got;
        low += hlgPAGE_SIZE;
        if (left != nullptr && position + hlgPAGE_SIZE >= span) break;  // the rest lies in the next extent
        position = (position + hlgPAGE_SIZE) % span;
        triedNext = false;
        continue;
      }
      if (hlgLSNValue(p.pageLSN) >= readLSN) {
        ++got;
        break;
      }
      if (triedNext) {
        report_read(19, hrcE_SQLP_BADLSN, e);
        rc = hrcE_SQLP_BADLSN;
        break;
      }
      // This copy ends before the wanted byte: the newer one may lie one position on.
      triedNext = true;
      dbcb->StateFlags &= ~hlgSTATE_READ_OWN_POSITION;
    }
    dbcb->PagesRead = got;
    if (rc == 0 && got == 0) rc = hrcE_SQLP_BADLSN;
  }
  xtrFNC_EXIT(KJFN_sqlpgarl, rc);
  return rc;
}

namespace {

/*
 * The identity of the extent that joins the end of the table next: its
 * number, the chain identity of the extent before it and its first LSN.
 */
void next_extent(SQLPDBCB *dbcb, XHDR *h) {
  const LFH &l = dbcb->Live;
  if (l.FileCount == 0) {
    h->ExtNum = l.HeadExtentID;
    h->PId = 0;
    h->firstlsn = l.baselsn;
  } else {
    const ExtentControl *last = extent_in(dbcb, l.FileCount - 1u);
    const uint32_t lastNumber = l.Extents[l.FileCount - 1u].ExtNum;
    h->ExtNum = linear(l) ? (lastNumber + 1) % hlgEXTENT_NUMBER_MODULUS : l.FileCount;
    h->PId = last != nullptr ? last->Header.CId : 0;
    sqlpalsn(last != nullptr ? &last->Header.firstlsn : &l.baselsn, hlgExtentBytes(l), &h->firstlsn);
  }
  if ((dbcb->DeleteFlags & hlgDELETE_WAITING) != 0 && h->ExtNum == dbcb->DeleteFirst) {
    // Made again before its old file was removed: it leaves the delete range.
    if (dbcb->DeleteFirst == dbcb->DeleteLast) dbcb->DeleteFlags &= ~hlgDELETE_WAITING;
    else dbcb->DeleteFirst = (dbcb->DeleteFirst + 1) % hlgEXTENT_NUMBER_MODULUS;
  }
}

// An open extent joins the end of the table.
ReturnCode append_extent(SQLPDBCB *dbcb, ExtentControl *extent) {
  LFH &l = dbcb->Live;
  hosMutexGuard cf(kjlz_krcbp, &dbcb->ControlMutex);
  if (cf.rc == 0) {
    LogExtentEntry &e = l.Extents[l.FileCount];
    e.ExtNum = extent->Header.ExtNum;
    e.Control = hosSharedMemHandle(extent);
    l.LastEID = extent->Header.CId;
    ++l.FileCount;
    sqlpgafs(dbcb, extent->Header.ExtSize);
  }
  return cf.rc;
}

// Formats a new extent at the end of the table and keeps it open.
ReturnCode Call_GIFL(SQLPDBCB *dbcb) {
  const LFH &l = dbcb->Live;
  ExtentControl *extent = nullptr;
  ReturnCode rc = sqlpgile(dbcb, &extent);
  if (rc != 0) return rc;
  XHDR &h = extent->Header;
  next_extent(dbcb, &h);
  h.LogID = l.LogId;
  h.ExtSize = l.logsize;
  rc = sqlpgifl(dbcb, dbcb->ExtentDir, extent, 0);
  if (rc != 0) {
    hosFreeSharedMem(kjlz_krcbp, extent);
    return rc;
  }
  KJM_CRASH_POINT("logger-extent-formatted-before-table");
  return append_extent(dbcb, extent);
}

bool extent_path(const SQLPDBCB *dbcb, uint32_t number, char *out, size_t size) {
  char name[hlgEXTENT_NAME_LENGTH];
  hlgExtentFileName(number, name);
  const int n = std::snprintf(out, size, "%s%s", dbcb->ExtentDir, name);
  return n >= 0 && static_cast<size_t>(n) < size;
}

/*
 * An extent the archive exit has archived, that has left the table, becomes
 * the next extent instead of a newly formatted one: its header rewritten for
 * the new number (formatted, nothing else), the file renamed to it, the
 * directory synced, then reopened and appended. Its old pages stay: their
 * LSNs belong to no position of the new extent, so no reader takes them.
 * *reused 0 when its size is not the log's (the file is deleted and the
 * caller formats one). A crash before the rename leaves a file under the old
 * number whose header names the new one: no reader takes it for the old
 * extent (it is retrieved from the archive instead), and the next start
 * formats the new one again. The extent may be the readers' one (opened to
 * read what left the table): that is closed first.
 */
ReturnCode reuse_archived(SQLPDBCB *dbcb, uint32_t number, uint32_t *reused) {
  void *anchor = kjlz_krcbp;
  const LFH &l = dbcb->Live;
  *reused = 0;
  ReturnCode rc = 0;
  if (auto *reader = static_cast<ExtentControl *>(hosSharedMemAddress(&dbcb->ReaderExtent));
      reader != nullptr && reader->Header.ExtNum == number) {
    rc = hpiCloseExtent(dbcb, reader);
    dbcb->ReaderExtent = NULL_HSHMEMB;
  }
  ExtentControl *e = nullptr;
  if (rc == 0) rc = sqlpgole(dbcb, &e, number, 0);
  if (rc != 0) return rc;
  char from[sqloMAX_PATH], to[sqloMAX_PATH];
  XHDR &h = e->Header;
  const uint32_t pages = h.ExtSize;
  if (pages != l.logsize || h.PageCount != l.logsize) {
    sqlpgcle(dbcb, e);
    if (!extent_path(dbcb, number, from, sizeof from)) return hrcE_SQLO_PATH;
    rc = sqlodelete(from);
    if (rc == 0 || rc == hrcE_SQLO_FNEX) rc = sqlosyncdir(dbcb->ExtentDir);
    return rc;
  }
  XHDR next{};
  next_extent(dbcb, &next);
  h.state = hlgXHDR_FORMATTED;
  h.ExtNum = next.ExtNum;
  h.PId = next.PId;
  h.firstlsn = next.firstlsn;
  h.CId = 0;
  sqlogmt(&h.CId);
  rc = sqlpgulf(&h, &e->Desc);
  const ReturnCode closed = sqlpgcle(dbcb, e);
  if (rc == 0) rc = closed;
  if (rc == 0 && (!extent_path(dbcb, number, from, sizeof from) || !extent_path(dbcb, next.ExtNum, to, sizeof to)))
    rc = hrcE_SQLO_PATH;
  KJM_CRASH_POINT("logger-archived-extent-before-rename");
  if (rc == 0) {
    rc = sqlomove(from, to);
    if (rc == sqloFILE_EXISTED) {
      rc = sqlodelete(to);
      if (rc == 0) rc = sqlomove(from, to);
    }
  }
  // Listed in the control file before the next pages: its new name must last.
  if (rc == 0) rc = sqlosyncdir(dbcb->ExtentDir);
  e = nullptr;
  if (rc == 0) rc = sqlpgole(dbcb, &e, next.ExtNum, 0);
  if (rc == 0) rc = append_extent(dbcb, e);
  if (rc == 0) *reused = 1;
  else if (e != nullptr) sqlpgcle(dbcb, e);
  (void)anchor;
  return rc;
}

/*
 * With the archive exit the next extent is an archived one taken back when
 * the exit has one that left the table (its reply says so), else a new one.
 * One reply is taken; the others wait for the next extent or the stop.
 */
ReturnCode add_with_exit(SQLPDBCB *dbcb, uint32_t *taken) {
  uint32_t number = 0xFFFFFFFFu;
  ReturnCode rc = sqlpgmrp(dbcb, &number);
  *taken = 0;
  if (rc == hrcE_SQLP_NOT_IN_ARRAY) {
    rc = reuse_archived(dbcb, number, taken);
  } else if (rc != 0 && !is_stop(rc)) {
    // None to take back (no reply, one still in the table, a failed archive): a new one is formatted.
    xtrPARMS(KJFN_sqlpgadf, 0, "no archived extent taken back rc 0x%08x", rc);
    rc = 0;
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode sqlpgadf(SQLPDBCB *dbcb) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgadf);
  ReturnCode rc = 0;
  if (dbcb->Live.FileCount >= hlgMAX_EXTENTS) {
    dbcb->LogFull = 1;
    rc = hrcE_SQLP_NOSPACE;
  } else {
    // A linear log takes the formatter's extent, or the archive replies first; else the writer formats.
    uint32_t taken = 0;
    if (linear(dbcb->Live)) {
      rc = (dbcb->Live.hflag1 & hlgLFH_USER_EXIT) != 0 ? add_with_exit(dbcb, &taken) : hliTakeFormattedExtent(dbcb, &taken);
    }
    if (rc == 0 && taken == 0) rc = Call_GIFL(dbcb);
    if (rc == 0) {
      hosMutexGuard cf(kjlz_krcbp, &dbcb->ControlMutex);
      rc = cf.rc;
      dbcb->ControlDirty = 1;
    } else if (rc != hrcE_SQLO_DISK && !is_stop(rc)) {
      sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgadf), 1, 0, sizeof rc, &rc);
    }
  }
  xtrFNC_EXIT(KJFN_sqlpgadf, rc);
  return rc;
}

extern "C" ReturnCode sqlpghck(SQLPDBCB *dbcb) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpghck);
  void *anchor = kjlz_krcbp;
  ReturnCode rc = 0;
  LSN last{};
  bool pending = false;
  if (linear(dbcb->Live)) rc = hliDrainFormatterReplies(dbcb);
  if (rc == 0) {
    hosMutexGuard cf(anchor, &dbcb->ControlMutex);
    rc = cf.rc;
    sqlpdlsn(&dbcb->Live.nextlsn, 1, &last);
  }
  if (rc == 0) {
    hosMutexGuard w(anchor, &dbcb->WrittenMutex);
    rc = w.rc;
    if (rc == 0 && sqlpclsn(&last, &dbcb->WrittenLSN) > 0) {
      dbcb->ForceLSN = last;
      pending = true;
    }
  }
  if (rc == 0 && pending) rc = sqlpgwlp(dbcb);
  if (rc == 0 && dbcb->CurrentSlot != dbcb->StartSlot && (dbcb->StateFlags & hlgSTATE_LAST_PAGE_PARTIAL) == 0) {
    // Moved to another extent since the start, the last page written full:
    // the write is asked for once more from one byte before the written LSN.
    // Every page up to nextlsn is on disk by now and handed back, so it finds
    // nothing new to write; it writes the control file when that is dirty.
    {
      hosMutexGuard w(anchor, &dbcb->WrittenMutex);
      rc = w.rc;
      if (rc == 0 && !hlgIsNullLSN(dbcb->WrittenLSN)) {
        dbcb->ForceLSN = dbcb->WrittenLSN;
        sqlpdlsn(&dbcb->WrittenLSN, 1, &dbcb->WrittenLSN);
        pending = true;
      } else {
        pending = false;
      }
    }
    if (rc == 0 && pending) rc = sqlpgwlp(dbcb);
  }
  if (rc == 0) {
    LFH &l = dbcb->Live;
    const LSN head = !hlgIsNullLSN(l.lowtranlsn) && sqlpclsn(&l.lowtranlsn, &l.minbufflsn) < 0 ? l.lowtranlsn : l.minbufflsn;
    if (sqlpclsn(&head, &l.headlsn) > 0) l.headlsn = head;
    rc = sqlpgspr(dbcb);
  }
  ReturnCode r = sqlpgcfs(dbcb);
  if (rc == 0) rc = r;
  KJM_CRASH_POINT("logger-stop-before-consistent");
  if (rc == 0) {
    // Only now, with every page on disk, is the log consistent.
    dbcb->Live.hflag1 |= hlgLFH_CONSISTENT;
    rc = sqlpgulf(&dbcb->Live, &dbcb->ControlDesc);
  }
  xtrFNC_EXIT(KJFN_sqlpghck, rc);
  return rc;
}

extern "C" ReturnCode kjlpgasn(void) noexcept {
  xtrFNC_ENTRY(KJFN_kjlpgasn);
  void *anchor = kjlz_krcbp;
  LoggerProcessAnchor *process = kjlz_krcbp;
  SQLPDBCB *dbcb = hliControlBlock();
  ReturnCode rc = 0;
  if (dbcb == nullptr) {
    if (process != nullptr) hosPostWaitPostArea(anchor, &process->Areas[hlgAREA_STARTUP], xecSTOP_ALL);
    rc = xecSTOP_ALL;
  } else {
    hosResetWaitPostArea(anchor, &dbcb->WriterRequest);
    hosResetWaitPostArea(anchor, &dbcb->WriterReply);
    hosResetWaitPostArea(anchor, &dbcb->WriteDone[0]);
    hosResetWaitPostArea(anchor, &dbcb->WriteDone[1]);
    // Who waits for this writer tells by these whether it still lives (log_write_path.cpp).
    uint64_t start = 0;
    const pid_t self = sqlogetmypid();
    xcsQueryProcessStartTime(self, &start);
    process->WriterStart[0] = static_cast<uint32_t>(start);
    process->WriterStart[1] = static_cast<uint32_t>(start >> 32);
    __atomic_store_n(&process->WriterPid, static_cast<int32_t>(self), __ATOMIC_RELEASE);
    rc = sqlpgilt(dbcb);
    if (rc != 0) {
      dbcb->LogState = hrcE_SQLP_BADLOG;
      sqlpgcfs(dbcb);
      hliCloseFormatterQueues(dbcb);
      sqlpgclf(&dbcb->ControlDesc);
      hosPostWaitPostArea(anchor, &process->Areas[hlgAREA_STARTUP], rc);
    } else {
      dbcb->WriterRunning = 1;
      hosPostWaitPostArea(anchor, &process->Areas[hlgAREA_STARTUP], 0);
      uint32_t request = 0, index = 0;
      bool stopped = false;
      ReturnCode result = 0;
      for (;;) {
        request = 0;
        if (request_waiting(dbcb)) {
          // Seen before its post arrives: the post, when it comes, only makes one idle round.
          request = hlgREQ_WRITE;
        } else {
          if (hosWaitWaitPostArea(anchor, &dbcb->WriterRequest, -1, &request) != 0) break;
          if (hosResetWaitPostArea(anchor, &dbcb->WriterRequest) != 0) break;
        }
        index = __atomic_load_n(&dbcb->WriteAreaIndex, __ATOMIC_ACQUIRE) & 1u;
        // A request of sqlpgpst keeps its code aside: a write posted meanwhile may have replaced it.
        const uint32_t other = __atomic_exchange_n(&dbcb->OtherRequest, 0u, __ATOMIC_ACQ_REL);
        // Every request but a write sets its code aside before it posts, so a
        // code posted without one is the late post of a request the spin saw
        // and served already: run again, a read would overwrite pages its
        // caller has moved on with, leave a second reply for the next
        // requester and a second failure for the next writer of a record.
        if (other == 0) request = hlgREQ_WRITE;
        bool write = request == hlgREQ_WRITE;
        if (other != 0) {
          write = write || __atomic_load_n(&dbcb->WritePending, __ATOMIC_ACQUIRE) != 0;
          request = other;
        }
        if (dbcb->LogState == hrcE_SQLP_BADLOG && request != hlgREQ_CONTROL_FILE && request != hlgREQ_STOP &&
            request != hlgREQ_WRITE) {
          result = hrcE_SQLP_BADLOG;
        } else {
          switch (request) {
            case hlgREQ_WRITE: result = 0; break;
            case hlgREQ_CONTROL_FILE: {
              {
                hosMutexGuard cf(anchor, &dbcb->ControlMutex);
                take_running_snapshot(dbcb);
              }
              result = sqlpgsck(dbcb);
              break;
            }
            case hlgREQ_READ: result = sqlpgarl(dbcb); break;
            case hlgREQ_STOP: result = dbcb->LogState == 0 ? sqlpghck(dbcb) : sqlpgcfs(dbcb); break;
            case hlgREQ_RECLAIM: result = sqlpgspr(dbcb); break;
            case hlgREQ_ADD_EXTENT: result = sqlpgadf(dbcb); break;
            case hlgREQ_REWRITE_HEADER: {
              ExtentControl *e = dbcb->Live.FileCount > 0 ? extent_in(dbcb, 0) : nullptr;
              result = e != nullptr ? sqlpgulf(&e->Header, &e->Desc) : 0;
              if (result != 0) dbcb->LogState = hrcE_SQLP_BADLOG;
              break;
            }
            default: xtrPARMS(KJFN_kjlpgasn, 0, "request %u ignored", request); result = 0;
          }
        }
        if (result != 0) __atomic_store_n(&dbcb->WriterError, result, __ATOMIC_RELEASE);
        if (request == hlgREQ_STOP) {
          // The stop's requester frees the control block once it has the
          // reply: nothing of it is touched after this post.
          hliCloseFormatterQueues(dbcb);
          sqlpgclf(&dbcb->ControlDesc);
          dbcb->WriterRunning = 0;
          stopped = true;
          hosPostWaitPostArea(anchor, &dbcb->WriterReply, result);
          break;
        }
        if (request != hlgREQ_WRITE) hosPostWaitPostArea(anchor, &dbcb->WriterReply, result);
        if (write) {
          // Every caller waiting on this round's area is woken, written or not: each checks again.
          const bool unusable = dbcb->LogState == hrcE_SQLP_BADLOG;
          const ReturnCode w = unusable ? static_cast<ReturnCode>(hrcE_SQLP_BADLOG) : sqlpgwlp(dbcb);
          if (unusable) {
            // The request is taken although nothing is written, or the writer
            // would find it pending again at once and spin until the stop.
            {
              hosMutexGuard written(anchor, &dbcb->WrittenMutex);
              dbcb->WritePending = 0;
            }
            // Without taking the place of the failure that made the log
            // unusable, while nobody has received that yet. (A failure of
            // sqlpgwlp is in the error word already.)
            uint32_t none = 0;
            __atomic_compare_exchange_n(&dbcb->WriterError, &none, w, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
          }
          __atomic_add_fetch(&dbcb->WriteCompletions, 1u, __ATOMIC_ACQ_REL);
          hosPostWaitPostArea(anchor, &dbcb->WriteDone[index], w);
          request = 0;
        }
      }
      if (!stopped) {
        dbcb->LogState = hrcE_SQLP_BADLOG;
        sqlpgcfs(dbcb);
        // Whoever waits for a write learns that none will come.
        hosPostWaitPostArea(anchor, &dbcb->WriteDone[0], hrcE_SQLP_BADLOG);
        hosPostWaitPostArea(anchor, &dbcb->WriteDone[1], hrcE_SQLP_BADLOG);
        hliCloseFormatterQueues(dbcb);
        sqlpgclf(&dbcb->ControlDesc);
        dbcb->WriterRunning = 0;
        hosPostWaitPostArea(anchor, &dbcb->WriterReply, result);
      }
      rc = result;
    }
  }
  xtrFNC_EXIT(KJFN_kjlpgasn, rc);
  return rc;
}

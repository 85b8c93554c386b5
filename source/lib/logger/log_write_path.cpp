/*
 * The log write path (logger_interface.h, log_engine.h): a record is given
 * its LSN, copied into the shared ring of log pages and, when the caller
 * forces it or the ring runs short, the log writer is asked to write the
 * pages and the caller waits until its record is on disk. An unforced
 * record that wraps the ring or nears its end asks for the write and does
 * not wait for it. No queue-manager process writes a log file itself.
 *
 * Records and locks: the record mutex is held from a record's first byte to
 * its last, so records never interleave; nextlsn and taillsn (control-file
 * mutex) change only when a record is complete; each ring page changes under
 * its page mutex, one at a time. The written-LSN and force mutexes are taken
 * only after the record mutex is released; force mutex -> written-LSN mutex.
 * One forcing caller at a time asks the writer (force mutex); every caller
 * whose record lies in the pages of that write is then done without asking,
 * which is what gathers many commits into one disk write.
 *
 * Crash: a process that dies in the middle of a record leaves the record
 * mutex to the next writer as 0x40406110 and the logger stops; the record's
 * bytes are beyond nextlsn and are cut by crash recovery. A writer process
 * that dies is noticed by whoever waits for it (its process id and start
 * time in the process anchor): the log becomes unusable, the waiter gets a
 * failure instead of waiting for ever, and the next start recovers the log.
 */

#include <cerrno>
#include <cstring>

#include "crash_points.h"
#include "event_semaphores.h"
#include "ffst.h"
#include "log_engine.h"
#include "logger_interface.h"
#include "messages.h"
#include "platform_wrappers.h"
#include "processes.h"
#include "trace.h"

namespace {

bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

constexpr int32_t kForceWaitSliceMs = 20;
constexpr int32_t kReplyWaitSliceMs = 200;

/*
 * Whether the writer has died: it will never answer, and whoever waits for
 * it would wait for ever (the stop of the log among them). The log is then
 * unusable, as after any failure of the writer, and the next start recovers
 * it. A writer not recorded yet counts as alive.
 */
bool writer_gone(SQLPDBCB *dbcb) {
  const LoggerProcessAnchor *p = kjlz_krcbp;
  const int32_t pid = p != nullptr ? __atomic_load_n(&p->WriterPid, __ATOMIC_ACQUIRE) : 0;
  if (pid <= 0 || xcsCheckProcessIdentity(pid, hlgWriterStart(*p)) == 0) return false;
  __atomic_store_n(&dbcb->LogState, static_cast<ReturnCode>(hrcE_SQLP_BADLOG), __ATOMIC_RELEASE);
  return true;
}
// The bytes of one record: the header, then the pieces in order.
struct RecordSource {
  const unsigned char *header;
  uint32_t headerLeft;
  uint16_t pieces;
  const void *const *addresses;
  const uint32_t *lengths;
  uint16_t piece;
  uint32_t offset;

  void Take(unsigned char *to, uint32_t n) {
    while (n > 0 && headerLeft > 0) {
      const uint32_t k = n < headerLeft ? n : headerLeft;
      std::memcpy(to, header + (sizeof(HLRH) - headerLeft), k);
      headerLeft -= k;
      to += k;
      n -= k;
    }
    while (n > 0 && piece < pieces) {
      const uint32_t left = lengths[piece] - offset;
      const uint32_t k = n < left ? n : left;
      if (k > 0) std::memcpy(to, static_cast<const unsigned char *>(addresses[piece]) + offset, k);
      offset += k;
      to += k;
      n -= k;
      if (offset == lengths[piece]) {
        ++piece;
        offset = 0;
      }
    }
  }
};

LogPage *write_pages(SQLPDBCB *dbcb) { return hliRingPages(dbcb) + hlgREAD_PAGES; }

void report(uint32_t probe, ReturnCode reason, ReturnCode received, DumpTripletList *dumps = nullptr) {
  xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgWriteLogRecord), probe, reason, xcsInserts(received), dumps, 0, 0);
}

/*
 * Asks the writer for a write up to lsn, as a forcing caller would, and
 * returns without waiting for it. A failure of the writer is left for the
 * next caller that waits, which receives it.
 */
ReturnCode ask_for_write(SQLPDBCB *dbcb, const LSN *lsn) {
  void *anchor = kjlz_krcbp;
  bool post = false;
  ReturnCode rc = 0;
  {
    hosMutexGuard w(anchor, &dbcb->WrittenMutex);
    rc = w.rc;
    if (rc == 0 && sqlpclsn(&dbcb->WrittenLSN, lsn) < 0 &&
        __atomic_load_n(&dbcb->LogState, __ATOMIC_ACQUIRE) != hrcE_SQLP_BADLOG) {
      if (sqlpclsn(&dbcb->ForceLSN, lsn) < 0) dbcb->ForceLSN = *lsn;
      post = dbcb->WritePending == 0;
      dbcb->WritePending = 1;
    }
  }
  if (rc == 0 && post) rc = hosPostWaitPostArea(anchor, &dbcb->WriterRequest, hlgREQ_WRITE);
  return rc;
}

}  // namespace

/*
 * Requests other than writes: one caller at a time (the force mutex), its
 * code kept in OtherRequest so that a write request posted meanwhile cannot
 * take its place on the request area.
 */
extern "C" ReturnCode sqlpgpst(SQLPDBCB *dbcb, uint32_t request) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgpst);
  ReturnCode rc = 0;
  void *anchor = kjlz_krcbp;
  if (request == hlgREQ_WRITE) {
    // Writes are asked for through sqlpgild, which many callers share.
    LSN lsn;
    uint32_t written = 0;
    {
      hosMutexGuard w(anchor, &dbcb->WrittenMutex);
      rc = w.rc;
      lsn = dbcb->ForceLSN;
    }
    if (rc == 0) rc = sqlpgild(dbcb, &lsn, &written, 1);
  } else if (request == hlgREQ_STOP || __atomic_load_n(&dbcb->WriterError, __ATOMIC_ACQUIRE) == 0) {
    // A failure not yet received answers any other request, but never keeps
    // the stop from the writer: a writer not told to stop runs on, and whoever
    // stops the log waits for its end.
    rc = hosResetWaitPostArea(anchor, &dbcb->WriterReply);
    __atomic_store_n(&dbcb->OtherRequest, request, __ATOMIC_RELEASE);
    if (rc == 0) rc = hosPostWaitPostArea(anchor, &dbcb->WriterRequest, request);
    // In slices: a writer that died never posts the reply.
    while (rc == 0 && (rc = hosWaitWaitPostArea(anchor, &dbcb->WriterReply, kReplyWaitSliceMs, nullptr)) ==
                          hrcE_SQLO_SEM_TIMEOUT) {
      rc = 0;
      // The reply posted as the writer ended (the stop's) still counts.
      if (writer_gone(dbcb) && hosWaitWaitPostArea(anchor, &dbcb->WriterReply, 0, nullptr) != 0) rc = hrcE_SQLO_SEMA;
    }
  }
  // One requester receives each failure of the writer.
  if (rc == 0) rc = __atomic_exchange_n(&dbcb->WriterError, 0u, __ATOMIC_ACQ_REL);
  xtrFNC_EXIT(KJFN_sqlpgpst, rc);
  return rc;
}

/*
 * Group commit: a caller raises the force LSN to its own under the
 * written-LSN mutex and waits on the completion area of the next write; the
 * first caller of each round posts the writer, the others only wait. The
 * writer takes the force LSN as its target when it starts a write, so every
 * caller that raised it before is covered by that write; a caller that comes
 * later waits for the next one, which follows at once. Nobody holds a mutex
 * while the disk works.
 */
extern "C" ReturnCode sqlpgild(SQLPDBCB *dbcb, const LSN *lsn, uint32_t *written, uint8_t force) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgild);
  ReturnCode rc = 0;
  void *anchor = kjlz_krcbp;
  *written = 0;
  while (rc == 0) {
    uint32_t index = 0;
    bool post = false;
    {
      hosMutexGuard w(anchor, &dbcb->WrittenMutex);
      rc = w.rc;
      if (rc != 0) break;
      if (sqlpclsn(&dbcb->WrittenLSN, lsn) >= 0) {
        *written = 1;
        break;
      }
      if (!force) break;
      if (__atomic_load_n(&dbcb->LogState, __ATOMIC_ACQUIRE) == hrcE_SQLP_BADLOG) {
        // The writer's failure, when nobody has received it yet: the write
        // this caller waits for may be the one that failed.
        rc = __atomic_exchange_n(&dbcb->WriterError, 0u, __ATOMIC_ACQ_REL);
        if (rc == 0) rc = hrcE_SQLP_BADLOG;
        break;
      }
      if (sqlpclsn(&dbcb->ForceLSN, lsn) < 0) dbcb->ForceLSN = *lsn;
      index = __atomic_load_n(&dbcb->WriteAreaIndex, __ATOMIC_ACQUIRE) & 1u;
      post = dbcb->WritePending == 0;
      dbcb->WritePending = 1;
    }
    if (post) rc = hosPostWaitPostArea(anchor, &dbcb->WriterRequest, hlgREQ_WRITE);
    // Every caller sleeps on the round's area (its wait spins only briefly): a
    // watch for the end of the write would spend the processor for the whole
    // disk write, more than the rest of a commit costs.
    // In slices: the writer resets an area for the round after next, so a
    // caller that comes to wait only after its write was posted and the area
    // reset again would otherwise sleep until some later write; it looks at
    // the written LSN again instead.
    if (rc == 0) {
      rc = hosWaitWaitPostArea(anchor, &dbcb->WriteDone[index], kForceWaitSliceMs, nullptr);
      // A writer that died never writes: the next round finds the log unusable.
      if (rc == hrcE_SQLO_SEM_TIMEOUT) {
        rc = 0;
        writer_gone(dbcb);
      }
    }
    // However the end of the write was seen, a failure of it reaches this
    // caller, not some later requester of the writer.
    if (rc == 0) rc = __atomic_exchange_n(&dbcb->WriterError, 0u, __ATOMIC_ACQ_REL);
  }
  xtrFNC_EXIT(KJFN_sqlpgild, rc);
  return rc;
}

extern "C" ReturnCode sqlpgwlg(SQLPDBCB *dbcb, uint8_t flags, const HLRH *header, uint32_t bodyLength,
                               uint16_t pieces, const void *const *addresses, const uint32_t *lengths,
                               LSN *lsn) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgwlg);
  void *anchor = kjlz_krcbp;
  LogPage *ring = write_pages(dbcb);
  const uint32_t ringPages = dbcb->RingPages;
  RecordSource source{reinterpret_cast<const unsigned char *>(header), sizeof(HLRH), pieces, addresses, lengths, 0, 0};
  uint32_t left = bodyLength + static_cast<uint32_t>(sizeof(HLRH));
  bool setLowTran = false, placedAny = false, wrapped = false, lastPageFull = false, firstPage = true;
  LSN recordLSN{}, cursor{}, lastByte{};

  hosMutexGuard record(anchor, &dbcb->RecordMutex);
  ReturnCode rc = record.rc;
  if (rc == 0 && dbcb->LogState == hrcE_SQLP_BADLOG) rc = hrcE_SQLP_BADLOG;
  // nextlsn changes only under the record mutex held here (and the
  // control-file mutex, for those who copy the image): it is read without the latter.
  if (rc == 0) recordLSN = cursor = dbcb->Live.nextlsn;
  while (rc == 0 && left > 0) {
    LSN waitFor{};
    bool ringFull = false;
    {
      uint32_t current = __atomic_load_n(&dbcb->CurrentRingPage, __ATOMIC_ACQUIRE);
      HosSem *pageMutex = &dbcb->PageMutex[current];
      rc = hosRequestMutexSem(anchor, pageMutex);
      // The writer may have moved the current page on while this caller waited.
      while (rc == 0 && current != __atomic_load_n(&dbcb->CurrentRingPage, __ATOMIC_ACQUIRE)) {
        hosReleaseMutexSem(anchor, pageMutex);
        current = __atomic_load_n(&dbcb->CurrentRingPage, __ATOMIC_ACQUIRE);
        pageMutex = &dbcb->PageMutex[current];
        rc = hosRequestMutexSem(anchor, pageMutex);
      }
      if (rc != 0) break;
      LogPage &page = ring[current];
      if (page.flags & hlgPAGE_FULL) {
        // Filled and not yet written: the ring is full until the writer frees it.
        ringFull = true;
        waitFor = page.pageLSN;
      } else {
        if (page.flags & hlgPAGE_FREE) {
          page.flags = 0;
          page.used = 0;
          page.firstRecord = 0;
          page.pageLSN = LSN{};
        }
        if (firstPage && page.firstRecord == 0) page.firstRecord = static_cast<uint16_t>(page.used + hlgPAGE_HEADER);
        firstPage = false;
        const uint32_t room = hlgPAGE_DATA - page.used;
        const uint32_t n = left < room ? left : room;
        source.Take(page.data + page.used, n);
        if (page.used == 0) sqlpalsn(&cursor, n - 1, &page.pageLSN);
        else sqlpalsn(&page.pageLSN, n, &page.pageLSN);
        page.used = static_cast<uint16_t>(page.used + n);
        left -= n;
        placedAny = true;
        lastByte = page.pageLSN;
        lastPageFull = page.used == hlgPAGE_DATA;
        if (lastPageFull) {
          page.flags |= hlgPAGE_FULL;
          sqlpalsn(&page.pageLSN, hlgPAGE_STEP, &cursor);
          const uint32_t next = current + 1 == ringPages ? 0u : current + 1;
          if (next == 0) wrapped = true;
          __atomic_store_n(&dbcb->CurrentRingPage, static_cast<uint16_t>(next), __ATOMIC_RELEASE);
          hosMutexGuard cf(anchor, &dbcb->ControlMutex);
          rc = cf.rc;
          if (rc == 0) dbcb->FullPageTail = dbcb->Live.taillsn;
        } else {
          sqlpalsn(&page.pageLSN, 1, &cursor);
        }
      }
      ReturnCode r = hosReleaseMutexSem(anchor, pageMutex);
      if (rc == 0) rc = r;
    }
    if (rc == 0 && ringFull) {
      uint32_t written = 0;
      rc = sqlpgild(dbcb, &waitFor, &written, 1);
    }
  }
  if (rc == 0) {
    hosMutexGuard cf(anchor, &dbcb->ControlMutex);
    rc = cf.rc;
    if (rc == 0) {
      *lsn = dbcb->Live.nextlsn;
      dbcb->Live.taillsn = lastByte;
      dbcb->Live.nextlsn = cursor;
      if (lastPageFull) dbcb->FullPageTail = lastByte;
      if ((flags & hlgPLACE_STARTS_TRANSACTION) != 0 && hlgIsNullLSN(dbcb->Live.lowtranlsn)) {
        dbcb->Live.lowtranlsn = recordLSN;
        setLowTran = true;
      }
    }
  } else if (!is_stop(rc) && rc != hrcE_SQLP_BADLOG) {
    // A record placed in part can never be completed: nothing after it may follow it.
    if (placedAny) {
      dbcb->Live.nextlsn = recordLSN;
      sqlpdlsn(&recordLSN, 1, &dbcb->Live.taillsn);
    }
    if (left > 0) dbcb->LogState = hrcE_SQLP_BADLOG;
  }
  ReturnCode r = record.Release();
  if (rc == 0) rc = r;

  if (rc == 0 && (flags & hlgPLACE_FORCE) != 0) {
    uint32_t written = 0;
    rc = sqlpgild(dbcb, &lastByte, &written, 1);
  } else if (rc == 0) {
    /*
     * A record that wraps the ring, or one near its end with many pages
     * unwritten, asks the writer to make room ahead of the callers, but an
     * unforced record does not wait for that write: its caller may hold a
     * queue's mutex or the commit mutex, and every other connection of that
     * queue would wait a disk round behind it. A caller that does reach a
     * page not yet written waits for it above.
     */
    bool needed = wrapped;
    // The written-LSN mutex that every forcing caller and the writer take is
    // taken here only near the ring's end, not for every record.
    if (!needed && uint32_t{__atomic_load_n(&dbcb->CurrentRingPage, __ATOMIC_ACQUIRE)} + 3 >= ringPages) {
      hosMutexGuard w(anchor, &dbcb->WrittenMutex);
      rc = w.rc;
      uint32_t unwritten = 0;
      sqlpslsn(&lastByte, &dbcb->WrittenLSN, &unwritten);
      unwritten /= hlgPAGE_SIZE;
      const uint32_t current = __atomic_load_n(&dbcb->CurrentRingPage, __ATOMIC_ACQUIRE);
      needed = unwritten > 32 && current + 3 >= ringPages;
    }
    if (rc == 0 && needed) {
      rc = ask_for_write(dbcb, &lastByte);
      // Placed, the write asked for and not waited for: a queue's mutex or the commit mutex may be held here.
      KJM_CRASH_POINT("logger-write-asked");
    }
  }
  if (rc == 0 && setLowTran) {
    hosMutexGuard space(anchor, &dbcb->SpaceMutex);
    rc = space.rc;
    if (rc == 0) rc = sqlptrsp(dbcb);
  }
  xtrFNC_EXIT(KJFN_sqlpgwlg, rc);
  return rc;
}

extern "C" ReturnCode hlgWriteLogRecord(hlgHandle handle, uint16_t pieces, const void *const *addresses,
                                        const uint32_t *lengths, uint32_t flags, uint32_t extra, LSN *lsn) noexcept {
  xtrCEI_ENTRY(KJFN_hlgWriteLogRecord);
  ReturnCode rc = 0;
  LoggerProcessAnchor *anchor = handle != nullptr ? handle->ProcessAnchor : nullptr;
  SQLPDBCB *dbcb = handle != nullptr ? handle->Dbcb : nullptr;
  if (anchor == nullptr || dbcb == nullptr || (anchor->LogFlags & hlgFLAG_STARTED) == 0) {
    rc = hrcE_NOT_STARTED;
  } else if (anchor->LogFlags & hlgFLAG_RECOVERY_PENDING) {
    rc = hrcE_CRASH_RECOVERY;
  }
  if (rc == 0 && (anchor->LogFlags & hlgFLAG_RECOVERY_START) != 0) {
    dbcb->StateFlags &= ~hlgSTATE_RECOVERY_BITS;
    anchor->LogFlags &= ~hlgFLAG_RECOVERY_START;
  }
  if (rc == 0 && (dbcb->StateFlags & hlgSTATE_WRITES_REFUSED) != 0) {
    report(1, hrcE_UNEXPECTED_ERROR, dbcb->StateFlags);
    rc = hrcE_UNEXPECTED_ERROR;
  } else if (rc == 0 && dbcb->LogState == hrcE_SQLP_BADLOG) {
    // The writer gave up on this log: nothing more can be made durable in it.
    rc = hrcE_LOG_DAMAGED;
  }

  uint64_t body = 0;
  for (uint16_t i = 0; rc == 0 && i < pieces; ++i) body += lengths[i];
  if (rc == 0 && body + sizeof(HLRH) > UINT32_MAX) rc = hrcE_BAD_PARAMETER;
  HLRH header{};
  header.lrecsize = static_cast<uint32_t>(body + sizeof(HLRH));
  std::memcpy(header.Eyecatcher, hlgHLRH_EYE, 4);
  header.Version = hlgHLRH_VERSION;

  // Space: drawn from the handle's reservation, reserved now, or both.
  uint32_t drawn = 0, reserve = 0;
  bool reserved = false;
  const bool useReserved = (flags & hlgWRITE_USE_RESERVED) != 0;
  const bool onlyExtra = useReserved && (flags & hlgWRITE_RESERVED_ONLY_EXTRA) != 0;
  if (rc == 0) {
    if (useReserved && !onlyExtra) {
      drawn = header.lrecsize < handle->Reserved ? header.lrecsize : handle->Reserved;
      handle->Reserved -= drawn;
      reserve = header.lrecsize - drawn + extra;
    } else if (onlyExtra) {
      reserve = extra;
    } else {
      reserve = header.lrecsize + extra;
    }
    if (reserve != 0) {
      const uint32_t margin = (flags & hlgWRITE_MARGIN) != 0 ? 1u : 0u;
      ReturnCode r = sqlpgrsp(dbcb, hlgSPACE_RESERVE, reserve, margin);
      if (r == hrcE_SQLP_NOSPACE) {
        xcsSleep(1);
        r = sqlpgrsp(dbcb, hlgSPACE_RESERVE, reserve, margin);
        if (r == hrcE_SQLP_NOSPACE) {
          const int e = errno;
          report(9, hrcE_LOG_FULL, r,
                 xcsDumpList({{"sqlt_alert_errlog_data", dbcb, sizeof *dbcb}, {"Last (unguaranteed) errno:", &e, sizeof e}}));
          rc = hrcE_LOG_FULL;
        }
      }
      if (r == 0) {
        reserved = true;
        if (!onlyExtra) handle->Reserved += extra;
      } else if (r == hrcE_SQLO_DISK) {
        hosMutexGuard cf(anchor, &dbcb->ControlMutex);
        if ((dbcb->DeleteFlags & hlgDISK_FULL_REPORTED) == 0) {
          dbcb->DeleteFlags |= hlgDISK_FULL_REPORTED;
          hosDisplayMessage(anchor, hrcE_DISK_FULL, dbcb->ExtentDir, "");
          const int e = errno;
          report(8, hrcE_DISK_FULL, r,
                 xcsDumpList({{"Extent directory", dbcb->ExtentDir, static_cast<uint32_t>(std::strlen(dbcb->ExtentDir))},
                              {"Last (unguaranteed) errno:", &e, sizeof e}}));
        }
        rc = hrcE_DISK_FULL;
      } else if (is_stop(r)) {
        rc = r;
      } else if (r != hrcE_SQLP_NOSPACE) {
        report(4, xecF_E_UNEXPECTED_RC, r);
        rc = hrcE_UNEXPECTED_ERROR;
      }
    }
  }
  if (rc == 0) {
    uint8_t place = 0;
    if (flags & hlgWRITE_FORCE) place |= hlgPLACE_FORCE;
    if (flags & hlgWRITE_STARTS_TRANSACTION) place |= hlgPLACE_STARTS_TRANSACTION;
    LSN out{};
    ReturnCode r = sqlpgwlg(dbcb, place, &header, static_cast<uint32_t>(body), pieces, addresses, lengths, &out);
    if (r == 0) {
      if (lsn != nullptr) *lsn = out;
      sqlpalsn(&out, header.lrecsize - 1, &handle->LastByte);
    } else if (r == hrcE_SQLP_BADLOG) {
      rc = hrcE_LOG_DAMAGED;
    } else if (is_stop(r)) {
      rc = r;
    } else {
      report(5, xecF_E_UNEXPECTED_RC, r);
      rc = hrcE_UNEXPECTED_ERROR;
    }
  }
  if (rc != 0) {
    // The record was not written: the handle holds what it held before.
    if (reserved) {
      if (!onlyExtra) handle->Reserved -= extra;
      ReturnCode r = sqlpgrsp(dbcb, hlgSPACE_RELEASE, reserve, 0);
      if (r != 0 && !is_stop(r)) report(6, xecF_E_UNEXPECTED_RC, r);
    }
    if (handle != nullptr) handle->Reserved += drawn;
  } else {
    if (flags & hlgWRITE_RELEASE_AFTER) rc = hlgReleaseLogSpace(handle, 0, hlgRELEASE_ALL);
    if (rc == 0) rc = hliLogFullWarning(dbcb, anchor);
  }
  xtrCEI_EXIT(KJFN_hlgWriteLogRecord, rc);
  return rc;
}

/*
 * The force of records placed earlier without it. The target is the last
 * byte placed so far (taillsn moves only when a record is complete), so the
 * caller's record and everything before it is covered; the wait is
 * sqlpgild's, shared with every other forcing caller of the round.
 */
extern "C" ReturnCode hlgForceLog(hlgHandle handle, const LSN *lsn) noexcept {
  xtrCEI_ENTRY(KJFN_sqlpgild);
  ReturnCode rc = 0;
  LoggerProcessAnchor *anchor = handle != nullptr ? handle->ProcessAnchor : nullptr;
  SQLPDBCB *dbcb = handle != nullptr ? handle->Dbcb : nullptr;
  if (anchor == nullptr || dbcb == nullptr || (anchor->LogFlags & hlgFLAG_STARTED) == 0) {
    rc = hrcE_NOT_STARTED;
  } else if (dbcb->LogState == hrcE_SQLP_BADLOG) {
    rc = hrcE_LOG_DAMAGED;
  }
  // Before crash recovery has finished nothing has been placed that is not on disk already.
  const bool recovering =
      rc == 0 && ((anchor->LogFlags & hlgFLAG_RECOVERY_PENDING) != 0 || (dbcb->StateFlags & hlgSTATE_WRITES_REFUSED) != 0);
  LSN target{};
  if (rc == 0 && !recovering) {
    hosMutexGuard cf(anchor, &dbcb->ControlMutex);
    rc = cf.rc;
    target = dbcb->Live.taillsn;
  }
  // A record at or beyond the tail was never placed: nothing can make it durable.
  if (rc == 0 && lsn != nullptr && !hlgIsNullLSN(*lsn) && sqlpclsn(lsn, &target) > 0) rc = hrcE_BAD_PARAMETER;
  if (rc == 0 && !hlgIsNullLSN(target)) {
    uint32_t written = 0;
    const ReturnCode r = sqlpgild(dbcb, &target, &written, 1);
    if (r == hrcE_SQLP_BADLOG) {
      rc = hrcE_LOG_DAMAGED;
    } else if (r != 0 && !is_stop(r)) {
      report(10, xecF_E_UNEXPECTED_RC, r);
      rc = hrcE_UNEXPECTED_ERROR;
    } else {
      rc = r;
    }
  }
  xtrCEI_EXIT(KJFN_sqlpgild, rc);
  return rc;
}

extern "C" ReturnCode hlgForceLogUpTo(hlgHandle handle, const LSN *lastByte) noexcept {
  SQLPDBCB *dbcb = handle != nullptr ? handle->Dbcb : nullptr;
  if (dbcb != nullptr && lastByte != nullptr) {
    if (hlgIsNullLSN(*lastByte)) return 0;
    hosMutexGuard w(kjlz_krcbp, &dbcb->WrittenMutex);
    if (w.rc == 0 && sqlpclsn(&dbcb->WrittenLSN, lastByte) >= 0) return 0;
  }
  return hlgForceLog(handle, nullptr);
}

extern "C" LSN hlgLastByteWritten(hlgHandle handle) noexcept { return handle != nullptr ? handle->LastByte : LSN{}; }

/*
 * Reading the log back (logger_interface.h, log_engine.h): one record at an
 * LSN, and the forward scan that the redo pass runs at every start, which is
 * also the logger's crash recovery.
 *
 * Normal reading (the log in use): a record's bytes that have not reached
 * the disk are copied from the write ring; the others from the four read
 * pages, which the log writer fills on request (request 3). Queue-manager
 * processes never read the extent files themselves.
 *
 * Recovery reading (record writes refused after a start that found the log
 * not stopped cleanly): the scan reads ahead a ring's worth of pages at a
 * time into the write pages, which nothing else uses then, and moves nextlsn
 * and taillsn behind every record it returns. Where the pages run out is the
 * end of the log: a torn last record is cut off its first page and that page
 * written again, and the log is opened for writing.
 *
 * Recovery trusts a page only when its position's LSN range, its used count
 * and its checksum agree. The last page's newest copy may lie one position
 * on: the newer of the two is taken, and a page whose own position holds an
 * older copy of the page before lies only there (log_writer.cpp). A bad
 * page with nothing valid beyond it is the torn end of the last write; a bad page with valid log data further on than
 * one write can reach (the ring's page count) is damage in the middle of the
 * log, and the start fails rather than cut acknowledged records away. A torn
 * record whose first page cannot be read again fails the start the same way.
 *
 * Locks: the control-file mutex only to compare LSNs and move positions; the
 * written-LSN mutex to copy the written LSN; one ring page mutex at a time
 * while its bytes are copied; the reader mutex for the read pages, and
 * inside it the force mutex around each writer request. Log flag 0x8 (one
 * scan in the queue manager) changes under the initialisation-count mutex.
 */
#include <cerrno>
#include <cstring>

#include "ffst.h"
#include "log_engine.h"
#include "logger_interface.h"
#include "trace.h"

namespace {

bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

uint64_t value(const LSN &l) { return hlgLSNValue(l); }

LogPage *ring_of(SQLPDBCB *d) { return hliRingPages(d); }

ExtentControl *extent_in(SQLPDBCB *d, uint32_t slot) {
  return static_cast<ExtentControl *>(hosSharedMemAddress(&d->Live.Extents[slot].Control));
}

bool circular(const LFH &l) { return (l.hflag1 & (hlgLFH_LOG_RETAIN | hlgLFH_USER_EXIT)) == 0; }

constexpr uint16_t kReadIndex = xtrFID_INDEX(KJFN_sqlpgrlg);
constexpr uint16_t kPageIndex = xtrFID_INDEX(KJFN_sqlpgarl);

void report(uint16_t index, uint32_t probe, ReturnCode reason, uint32_t insert, const char *label = nullptr,
            const void *data = nullptr, uint32_t length = 0) {
  const int err = errno;
  DumpTripletList *dumps = nullptr;
  if (label != nullptr) {
    dumps = xcsDumpList({{label, data, static_cast<uint16_t>(length > 0xFFFF ? 0xFFFF : length)},
                         {"Last (unguaranteed) errno:", &err, sizeof err}});
  }
  xcsFFST(hlgCOMPONENT, index, probe, reason, xcsInserts(insert), dumps, 0, 0);
  errno = err;
}

/* ---- one record out of pages ---- */

struct ReadContext {
  unsigned char *buffer;
  uint32_t written;       // body bytes placed in the buffer
  HLRH *header;
  uint32_t headerHave;
  uint32_t headerNeeded;  // 20 at the start
  uint32_t bodyNeeded;
  bool incomplete;
  uint32_t capacity;
  bool checkStart;
  bool truncated;
  bool consumed;          // this call took bytes of the record
};

// 1 when the page holds data and the LSN is one of its bytes.
bool IsLSNInBuffer(const LogPage &p, uint64_t lsn) {
  if (p.used == 0 || p.used > hlgPAGE_DATA) return false;
  const uint64_t last = value(p.pageLSN);
  return last + 1 >= p.used && last - p.used + 1 <= lsn && lsn <= last;
}

/*
 * Takes the record's bytes at *lsn out of one page; *lsn moves past them,
 * *lastByte is the LSN of the last byte taken. 0x20806751 when a random read
 * does not start at a record, 0x20806758 when the header read is impossible.
 */
ReturnCode BuildRecord(const LogPage &p, uint64_t *lsn, uint64_t *lastByte, ReadContext &c) {
  const uint64_t last = value(p.pageLSN);
  const uint64_t first = last - (p.used - 1u);
  uint32_t offset = static_cast<uint32_t>(hlgPAGE_HEADER + (*lsn - first));
  if (c.checkStart) {
    c.checkStart = false;
    bool found = false;
    uint32_t at = p.firstRecord;
    const uint32_t end = hlgPAGE_HEADER + p.used;
    while (at != 0 && at < end && !found) {
      if (at == offset) {
        found = true;
        break;
      }
      if (at + 4 > end) break;
      uint32_t size = 0;
      std::memcpy(&size, reinterpret_cast<const unsigned char *>(&p) + at, 4);
      if (size < sizeof(HLRH)) break;
      // A record running off the page: its successor lies on a later page.
      at += size;
    }
    if (!found) {
      report(kReadIndex, 120, hrcE_UNEXPECTED_ERROR, static_cast<uint32_t>(*lsn));
      return hrcE_SQLP_BADLSN;
    }
  }
  const auto *bytes = reinterpret_cast<const unsigned char *>(&p);
  uint32_t available = static_cast<uint32_t>(last - *lsn + 1);
  uint32_t taken = 0;
  while (c.headerNeeded > 0 && available > 0) {
    const uint32_t n = c.headerNeeded < available ? c.headerNeeded : available;
    std::memcpy(reinterpret_cast<unsigned char *>(c.header) + c.headerHave, bytes + offset, n);
    c.headerHave += n;
    c.headerNeeded -= n;
    offset += n;
    available -= n;
    taken += n;
    if (c.headerNeeded == 0) {
      if (c.header->lrecsize < sizeof(HLRH)) return hrcE_SQLP_BADLOG;
      c.bodyNeeded = c.header->lrecsize - static_cast<uint32_t>(sizeof(HLRH));
      c.header->lrecsize = c.bodyNeeded;
      c.truncated = c.bodyNeeded > c.capacity;
      c.written = 0;
    }
  }
  if (c.headerNeeded == 0) {
    const uint32_t n = c.bodyNeeded < available ? c.bodyNeeded : available;
    const uint32_t room = c.capacity - c.written;
    const uint32_t copy = n < room ? n : room;
    if (copy > 0) std::memcpy(c.buffer + c.written, bytes + offset, copy);
    c.written += copy;
    c.bodyNeeded -= n;
    offset += n;
    taken += n;
    if (c.bodyNeeded == 0) c.incomplete = false;
  }
  if (taken > 0) c.consumed = true;
  *lsn += taken;
  *lastByte = *lsn - 1;
  if (offset == hlgPAGE_DATA_END) {
    // The page's checksum and the next page's header lie in between.
    *lsn += hlgPAGE_STEP - 1;
  }
  return 0;
}

ReturnCode StartRead(SQLPDBCB *dbcb) {
  hosMutexGuard force(kjlz_krcbp, &dbcb->ForceMutex);
  if (force.rc != 0) return force.rc;
  return sqlpgpst(dbcb, hlgREQ_READ);
}

/* ---- positions ---- */

ReturnCode SetNextAndTail(SQLPDBCB *dbcb, const LSN &next, const LSN &tail) {
  LFH &l = dbcb->Live;
  hosMutexGuard cf(kjlz_krcbp, &dbcb->ControlMutex);
  if (cf.rc != 0) return cf.rc;
  l.nextlsn = next;
  l.taillsn = tail;
  dbcb->FullPageTail = tail;
  {
    hosMutexGuard w(kjlz_krcbp, &dbcb->WrittenMutex);
    if (w.rc != 0) return w.rc;
    dbcb->WrittenLSN = tail;
    dbcb->FlushedTail = tail;
  }
  uint64_t base = value(l.baselsn), extent = hlgExtentBytes(l);
  uint32_t slot0 = 0;
  if (!circular(l)) {
    for (uint32_t i = 0; i < l.FileCount; ++i)
      if (l.Extents[i].ExtNum == l.HeadExtentID) {
        const ExtentControl *e = extent_in(dbcb, i);
        if (e != nullptr) {
          base = value(e->Header.firstlsn);
          extent = uint64_t{e->Header.ExtSize} * hlgPAGE_SIZE;
        }
        slot0 = i;
        break;
      }
  }
  const uint64_t span = extent * (l.FileCount > slot0 ? l.FileCount - slot0 : 0u);
  if (span == 0) return hrcE_SQLP_BADLOG;
  const uint64_t d = static_cast<uint32_t>(value(next) - base) % span;
  dbcb->CurrentSlot = dbcb->StartSlot = slot0 + static_cast<uint32_t>(d / extent);
  dbcb->CurrentPage = dbcb->StartPage = static_cast<uint32_t>((d % extent) / hlgPAGE_SIZE);
  return 0;
}

// The space the log holds up to nextlsn, as a cleanly stopped log is counted at its start.
void SetUsed(SQLPDBCB *dbcb) {
  const LFH &l = dbcb->Live;
  if (!circular(l)) {
    dbcb->Used = (dbcb->CurrentSlot * l.logsize + dbcb->CurrentPage) * hlgPAGE_DATA;
    return;
  }
  uint32_t n = 0;
  sqlpslsn(&l.nextlsn, &l.baselsn, &n);
  const uint32_t used = n % hlgPAGE_SIZE + n / hlgPAGE_SIZE * hlgPAGE_DATA;
  dbcb->Used = used > hlgPAGE_HEADER ? used - hlgPAGE_HEADER : 0;
}

/* ---- normal reading ---- */

void DumpAfterBadLSN(SQLPDBCB *dbcb, uint64_t asked, uint64_t reached) {
  hosMutexGuard cf(kjlz_krcbp, &dbcb->ControlMutex);
  report(kReadIndex, 140, hrcE_UNEXPECTED_ERROR, 0, "sqlt_system_error data", dbcb, sizeof *dbcb);
  report(kReadIndex, 143, hrcE_UNEXPECTED_ERROR, 0, "sqlt_system_error data", &reached, sizeof reached);
  report(kReadIndex, 147, hrcE_UNEXPECTED_ERROR, 0, "sqlt_system_error data", &asked, sizeof asked);
}

ReturnCode RandomRead(SQLPDBCB *dbcb, ReadContext &c, uint64_t *lsn, uint64_t *lastByte) {
  void *anchor = kjlz_krcbp;
  LogPage *ring = ring_of(dbcb);
  const uint32_t pages = dbcb->RingPages;
  const uint64_t asked = *lsn;
  c.checkStart = true;
  ReturnCode rc = 0;
  while (rc == 0 && c.incomplete) {
    LSN written;
    {
      hosMutexGuard w(anchor, &dbcb->WrittenMutex);
      rc = w.rc;
      written = dbcb->WrittenLSN;
    }
    if (rc != 0) break;
    bool found = false;
    // A new log's written LSN is its first byte, not yet written: the ring is
    // searched from that byte on.
    if (*lsn >= value(written)) {
      // Not on disk yet: the ring holds it, oldest page first.
      const uint32_t current = __atomic_load_n(&dbcb->CurrentRingPage, __ATOMIC_ACQUIRE);
      for (uint32_t k = 1; k <= pages && rc == 0 && !found; ++k) {
        const uint32_t i = (current + k) % pages;
        hosMutexGuard page(anchor, &dbcb->PageMutex[i]);
        rc = page.rc;
        const LogPage &p = ring[hlgREAD_PAGES + i];
        if (rc == 0 && IsLSNInBuffer(p, *lsn)) {
          found = true;
          rc = BuildRecord(p, lsn, lastByte, c);
          if (rc == hrcE_SQLP_BADLSN) DumpAfterBadLSN(dbcb, asked, *lsn);
        }
      }
      if (found || rc != 0) continue;
    }
    hosMutexGuard reader(anchor, &dbcb->ReaderMutex);
    rc = reader.rc;
    if (rc != 0) break;
    const uint32_t base = dbcb->ReaderWord;
    for (uint32_t k = 0; k < hlgREAD_PAGES && !found; ++k) {
      const LogPage &p = ring[(base + k) % hlgREAD_PAGES];
      if (IsLSNInBuffer(p, *lsn)) {
        found = true;
        rc = BuildRecord(p, lsn, lastByte, c);
      }
    }
    if (!found) {
      uint32_t count = 1;
      if (c.headerNeeded == 0) {
        count = (c.bodyNeeded + hlgPAGE_DATA - 1) / hlgPAGE_DATA;
        if (count == 0) count = 1;
        if (count > hlgREAD_PAGES) count = hlgREAD_PAGES;
      }
      dbcb->ReadPageCount = count;
      dbcb->ReadTargetPage = base;
      dbcb->ReadLSN = hlgMakeLSN(*lsn);
      rc = StartRead(dbcb);
      for (uint32_t k = 0; rc == 0 && k < dbcb->PagesRead && c.incomplete; ++k) {
        const LogPage &p = ring[(base + k) % hlgREAD_PAGES];
        if (!IsLSNInBuffer(p, *lsn)) {
          rc = hrcE_SQLP_BADLSN;
          break;
        }
        rc = BuildRecord(p, lsn, lastByte, c);
      }
    }
    if (rc == hrcE_SQLP_BADLSN) DumpAfterBadLSN(dbcb, asked, *lsn);
  }
  return rc;
}

/* ---- recovery reading ---- */

// Runs one recovery read through the writer (in the writer itself while it opens the log).
ReturnCode RecoveryRequest(SQLPDBCB *dbcb, uint64_t lsn, uint32_t count, uint32_t target, uint32_t mode) {
  dbcb->ReadLSN = hlgMakeLSN(lsn);
  dbcb->ReadPageCount = count;
  dbcb->ReadTargetPage = target;
  dbcb->ReadMode = mode;
  ReturnCode rc = StartRead(dbcb);
  dbcb->ReadMode = hlgREAD_AHEAD;
  return rc;
}

// Asks the writer to write the ring's pages up to the page LSN given (a write request).
ReturnCode WritePage(SQLPDBCB *dbcb, const LSN &pageLSN) {
  void *anchor = kjlz_krcbp;
  hosMutexGuard force(anchor, &dbcb->ForceMutex);
  if (force.rc != 0) return force.rc;
  {
    hosMutexGuard w(anchor, &dbcb->WrittenMutex);
    if (w.rc != 0) return w.rc;
    dbcb->WrittenLSN = LSN{};
    dbcb->ForceLSN = pageLSN;
  }
  return sqlpgpst(dbcb, hlgREQ_WRITE);
}

bool CopyTakesNextPosition(SQLPDBCB *dbcb, uint64_t lsn);

/*
 * The end of the log in recovery reading: the last page read again into the
 * first write page, a torn last record cut off it and the page written again.
 */
ReturnCode EndOfLog(SQLPDBCB *dbcb, ReadContext &c, uint64_t recordStart) {
  LogPage *write = ring_of(dbcb) + hlgREAD_PAGES;
  for (uint32_t i = 0; i < dbcb->RingPages; ++i) {
    std::memset(&write[i], 0, sizeof write[i]);
    write[i].flags = hlgPAGE_FREE;
  }
  const bool torn = c.consumed;
  const uint64_t reload = torn ? recordStart : value(dbcb->Live.taillsn);
  const uint32_t saved = dbcb->StateFlags & (hlgSTATE_END_REACHED | hlgSTATE_NOTHING_MORE);
  dbcb->StateFlags &= ~(hlgSTATE_END_REACHED | hlgSTATE_NOTHING_MORE | hlgSTATE_LAST_PAGE_PARTIAL);
  dbcb->StateFlags |= hlgSTATE_READ_OWN_POSITION;
  ReturnCode rc = RecoveryRequest(dbcb, reload, 1, hlgREAD_PAGES, hlgREAD_RELOAD);
  dbcb->StateFlags |= saved;
  LogPage &page = write[0];
  const bool loaded = rc == 0 && dbcb->PagesRead == 1;
  if (rc == hrcE_SQLP_BADLSN || (rc == 0 && !loaded)) {
    std::memset(&page, 0, sizeof page);
    page.flags = hlgPAGE_FREE;
    rc = 0;
  }
  if (rc != 0) return rc;
  dbcb->NextPageToWrite = 0;
  __atomic_store_n(&dbcb->CurrentRingPage, uint16_t{0}, __ATOMIC_RELEASE);
  if (loaded && page.used != hlgPAGE_DATA) page.flags = 0;
  if (torn && (!loaded || !IsLSNInBuffer(page, recordStart))) {
    // Cutting without the record's first page would lose the records before it in that page.
    uint64_t at = recordStart;
    report(kReadIndex, 130, hrcE_LOG_DAMAGED, static_cast<uint32_t>(recordStart), "Torn record's first page LSN", &at,
           sizeof at);
    return hrcE_SQLP_BADLOG;
  }
  if (torn && (dbcb->Live.hflag1 & hlgLFH_FWD_REC)) return hrcI_SQLP_TEMP_END_OF_LOG;
  if (torn) {
    const uint64_t last = value(page.pageLSN);
    const uint32_t n = static_cast<uint32_t>(last - recordStart + 1);
    const uint32_t keep = page.used - n;
    std::memset(page.data + keep, 0, n);
    page.used = static_cast<uint16_t>(keep);
    page.pageLSN = hlgMakeLSN(last - n);
    if (keep + hlgPAGE_HEADER == page.firstRecord) page.firstRecord = 0;
    // Nothing of the page stays: the next record begins it afresh.
    page.flags = keep == 0 ? hlgPAGE_FREE : 0;
    rc = SetNextAndTail(dbcb, hlgMakeLSN(recordStart), hlgMakeLSN(recordStart - 1));
    if (rc != 0) return rc;
  }
  const LSN next = dbcb->Live.nextlsn, tail = dbcb->Live.taillsn;
  const bool partial = loaded && page.used != 0 && page.used != hlgPAGE_DATA;
  // Where the end's page lies: its first byte, or where the next record goes when none is kept.
  uint64_t end = loaded && page.used != 0 ? value(page.pageLSN) - (page.used - 1u) : value(next);
  if (partial) {
    // The last page in both its positions, first the one that does not hold
    // its newest copy, then the other: a crash in between leaves that copy,
    // and the next recovery finds the same end. (The newest copy rewritten
    // first, a torn write of a page cut shorter could take the forced
    // records that only it holds.) The next version goes where the second
    // write did not.
    if (dbcb->StateFlags & hlgSTATE_READ_OWN_POSITION) dbcb->StateFlags |= hlgSTATE_LAST_PAGE_PARTIAL;
    else dbcb->StateFlags &= ~hlgSTATE_LAST_PAGE_PARTIAL;
    rc = WritePage(dbcb, page.pageLSN);
    if (rc == 0) rc = WritePage(dbcb, page.pageLSN);
    if (rc == 0) rc = SetNextAndTail(dbcb, next, tail);
    if (CopyTakesNextPosition(dbcb, end)) end += hlgPAGE_SIZE;
  } else {
    dbcb->StateFlags &= ~hlgSTATE_LAST_PAGE_PARTIAL;
  }
  if (loaded && page.used != 0) end += hlgPAGE_SIZE;
  // A write cut short may have left pages beyond the end that look valid in
  // their place; new records reuse their LSNs, so they are cleared before
  // any new record could be read together with them. One write reaches a
  // ring's worth of pages on, but no further than the positions of the
  // pages the log keeps: in a circular log those follow the end's, and a
  // clear that ran on into them would wipe out the log's oldest records. A
  // linear log does not wrap: past its table's last extent comes a new
  // extent, never the table's first, whose pages (kept for the archive, or
  // open only for reading once archived) a clear must not touch.
  const LFH &l = dbcb->Live;
  const uint64_t base = value(l.baselsn);
  const uint64_t keptPage = value(l.headlsn) > base ? (value(l.headlsn) - base) / hlgPAGE_SIZE : 0;
  const uint64_t endPage = end > base ? (end - base) / hlgPAGE_SIZE : 0;
  const uint64_t ahead = circular(l) ? (endPage > keptPage ? endPage - keptPage : 0) : endPage;
  const uint64_t positions = uint64_t{l.FileCount} * l.logsize;
  uint32_t clear = dbcb->RingPages;
  if (ahead >= positions) clear = 0;
  else if (positions - ahead < clear) clear = static_cast<uint32_t>(positions - ahead);
  if (rc == 0 && clear > 0) rc = RecoveryRequest(dbcb, end, clear, hlgREAD_PAGES, hlgREAD_CLEAR);
  return rc == 0 ? static_cast<ReturnCode>(hrcE_SQLP_LASTLOG) : rc;
}

ReturnCode ReadOnly(SQLPDBCB *dbcb, ReadContext &c, uint64_t *lsn, uint64_t *lastByte) {
  LogPage *ring = ring_of(dbcb);
  ReturnCode rc = 0;
  const uint64_t recordStart = *lsn;
  if ((dbcb->StateFlags & hlgSTATE_RECOVERY_STARTED) == 0) {
    dbcb->ReadAheadLSN = hlgMakeLSN(*lsn);
    rc = SetNextAndTail(dbcb, dbcb->Live.headlsn, dbcb->Live.headlsn);
    c.checkStart = true;
  }
  while (rc == 0 && c.incomplete && (dbcb->StateFlags & hlgSTATE_END_REACHED) == 0) {
    if (dbcb->BufferedPages == 0) {
      if (dbcb->StateFlags & hlgSTATE_NOTHING_MORE) {
        dbcb->StateFlags |= hlgSTATE_END_REACHED;
        break;
      }
      const uint64_t from = value(dbcb->ReadAheadLSN);
      rc = RecoveryRequest(dbcb, from, dbcb->RingPages, hlgREAD_PAGES, hlgREAD_AHEAD);
      if (rc != 0) break;
      dbcb->BufferedPages = dbcb->PagesRead;
      dbcb->BufferedPage = hlgREAD_PAGES;
      dbcb->ReadAheadLSN = hlgMakeLSN(from + uint64_t{dbcb->PagesRead} * hlgPAGE_SIZE);
      if (dbcb->PagesRead == 0 && (dbcb->StateFlags & hlgSTATE_NOTHING_MORE) == 0) {
        rc = xecSTOP_ALL;
        break;
      }
      continue;
    }
    const LogPage &p = ring[dbcb->BufferedPage];
    if (*lsn > value(p.pageLSN)) {
      ++dbcb->BufferedPage;
      --dbcb->BufferedPages;
      continue;
    }
    if (!IsLSNInBuffer(p, *lsn)) {
      rc = hrcE_SQLP_BADLSN;
      break;
    }
    rc = BuildRecord(p, lsn, lastByte, c);
    if (rc == 0 && *lsn > value(p.pageLSN)) {
      ++dbcb->BufferedPage;
      --dbcb->BufferedPages;
    }
  }
  if (rc != 0) return rc;
  if (!c.incomplete) return SetNextAndTail(dbcb, hlgMakeLSN(*lsn), hlgMakeLSN(*lastByte));
  return EndOfLog(dbcb, c, recordStart);
}

}  // namespace

extern "C" ReturnCode sqlpgrlg(SQLPDBCB *dbcb, const LSN *lsn, uint16_t length, void *buffer, HLRH *header,
                               void **body, LSN *recordLSN, LSN *nextLSN) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgrlg);
  xtrPARMS(KJFN_sqlpgrlg, 0, "LSN %016llx", static_cast<unsigned long long>(value(*lsn)));
  ReturnCode rc = 0;
  void *anchor = kjlz_krcbp;
  const bool recovery = (dbcb->StateFlags & hlgSTATE_WRITES_REFUSED) != 0;
  ReadContext c{static_cast<unsigned char *>(buffer), 0, header, 0, sizeof(HLRH), 0, true, length, false, false, false};
  uint64_t at = value(*lsn), lastByte = 0;
  if (dbcb->LogState == hrcE_SQLP_BADLOG) {
    rc = hrcE_SQLP_BADLOG;
  } else if (dbcb->LogState == hrcE_SQLP_RECOVERY && !recovery) {
    report(kReadIndex, 111, hrcE_UNEXPECTED_ERROR, dbcb->StateFlags);
    rc = xecSTOP_ALL;
  } else {
    {
      hosMutexGuard cf(anchor, &dbcb->ControlMutex);
      rc = cf.rc;
      const LFH &l = dbcb->Live;
      if (rc == 0 && recovery) {
        if (circular(l) && at < value(l.headlsn)) {
          report(kReadIndex, 112, hrcE_UNEXPECTED_ERROR, static_cast<uint32_t>(at));
          rc = hrcE_SQLP_BADLSN;
        }
      } else if (rc == 0) {
        if (at > value(l.taillsn)) {
          if (at == value(l.nextlsn)) {
            rc = hrcE_SQLP_LASTLOG;
          } else {
            report(kReadIndex, 113, hrcE_UNEXPECTED_ERROR, static_cast<uint32_t>(at));
            rc = hrcE_SQLP_BADLSN;
          }
        } else if (circular(l) && at < value(l.headlsn)) {
          report(kReadIndex, 114, hrcE_UNEXPECTED_ERROR, static_cast<uint32_t>(at));
          rc = hrcE_SQLP_BADLSN;
        }
      }
    }
    if (rc == 0) rc = recovery ? ReadOnly(dbcb, c, &at, &lastByte) : RandomRead(dbcb, c, &at, &lastByte);
    if (recovery && rc == hrcE_SQLP_LASTLOG) SetUsed(dbcb);
  }
  if (rc == 0) {
    *recordLSN = *lsn;
    *nextLSN = hlgMakeLSN(at);
    *body = buffer;
    if (c.truncated) rc = hrcW_LOG_RECD_TRUNCATED;
  } else {
    *recordLSN = LSN{};
    *nextLSN = LSN{};
    *body = nullptr;
  }
  xtrFNC_EXIT(KJFN_sqlpgrlg, rc);
  return rc;
}

namespace {

/* ---- pages for recovery, in the writer ---- */

enum PageCheck { kFullPage = 0, kPartialPage = 1, kNotWritten = 2, kBadPage = 3 };

bool checksum_ok(const LogPage &p) {
  LogPage copy = p;
  return sqlpgsum(&copy) == p.checksum;
}

// The page check of the position whose data LSNs start at low, with the checksum.
PageCheck CheckPage(const LogPage &p, uint64_t low) {
  const uint64_t lsn = value(p.pageLSN);
  if (p.used == 0 || p.used > hlgPAGE_DATA || lsn < low || lsn >= low + hlgPAGE_DATA) return kNotWritten;
  // The last byte must lie where the used count puts it, or the header itself is torn.
  if (lsn - (p.used - 1u) < low || !checksum_ok(p)) return kBadPage;
  return p.used == hlgPAGE_DATA ? kFullPage : kPartialPage;
}

struct Position {
  ExtentControl *extent;
  uint32_t slot;
  uint32_t page;
};

// The extent position of log byte offset d (from baselsn) in the table; extent null when none.
Position PositionOf(SQLPDBCB *dbcb, uint64_t d) {
  const LFH &l = dbcb->Live;
  const uint64_t extent = hlgExtentBytes(l);
  const uint64_t span = extent * l.FileCount;
  const uint64_t at = static_cast<uint32_t>(d) % span;
  Position p{nullptr, static_cast<uint32_t>(at / extent), static_cast<uint32_t>((at % extent) / hlgPAGE_SIZE)};
  if (p.slot < l.FileCount) p.extent = extent_in(dbcb, p.slot);
  if (p.extent != nullptr && p.page >= p.extent->Header.ExtSize) p.extent = nullptr;
  return p;
}

ReturnCode ReadPages(const ExtentControl *e, uint32_t page, uint32_t count, LogPage *into, uint32_t *got) {
  *got = 0;
  ReturnCode rc = sqloseek(e->Desc.Fd, static_cast<int32_t>(hlgEXTENT_HEADER_BYTES + page * hlgPAGE_SIZE),
                           sqloSEEK_SET, nullptr);
  if (rc != 0) return rc;
  int32_t bytes = 0;
  rc = sqloread(e->Desc.Fd, into, count * hlgPAGE_SIZE, &bytes);
  if (rc == hrcE_SQLO_EOF || (rc == 0 && bytes >= 0)) {
    *got = static_cast<uint32_t>(bytes) / hlgPAGE_SIZE;
    rc = 0;
  }
  return rc;
}

void ReportReadError(uint32_t probe, ReturnCode rc, const ExtentControl *e) {
  const int err = errno;
  xcsFFST(hlgCOMPONENT, kPageIndex, probe, rc, xcsInserts(rc),
          xcsDumpList({{"sqlt_alert_errlog_data", e, sizeof *e}, {"Last (unguaranteed) errno:", &err, sizeof err}}),
          0x3100, 0);
}

void ReportBadPage(uint32_t probe, uint32_t probe2, ReturnCode rc, const ExtentControl *e, const LogPage &page) {
  ReportReadError(probe, rc, e);
  const int err = errno;
  xcsFFST(hlgCOMPONENT, kPageIndex, probe2, xecF_E_UNEXPECTED_RC, xcsInserts(rc),
          xcsDumpList({{"Bad page", &page, sizeof page}, {"Last (unguaranteed) errno:", &err, sizeof err}}), 0x3100, 0);
}

// The page at byte offset d of the log, checked against the range that starts at low.
PageCheck PeekPage(SQLPDBCB *dbcb, uint64_t d, uint64_t low, LogPage *into, bool *beyond, ReturnCode *rc) {
  const Position at = PositionOf(dbcb, d);
  *beyond = at.extent == nullptr;
  if (at.extent == nullptr) return kNotWritten;
  uint32_t got = 0;
  *rc = ReadPages(at.extent, at.page, 1, into, &got);
  if (*rc != 0) {
    ReportReadError(13, *rc, at.extent);
    *rc = xecSTOP_ALL;
    return kNotWritten;
  }
  if (got == 0) {
    *beyond = true;
    return kNotWritten;
  }
  return CheckPage(*into, low);
}

// Whether the other copy of the page holding lsn lies in the next page's position:
// not behind an extent's last page, whose copy lies past the extent in its own file.
bool CopyTakesNextPosition(SQLPDBCB *dbcb, uint64_t lsn) {
  const Position own = PositionOf(dbcb, lsn - value(dbcb->Live.baselsn));
  return own.extent == nullptr || own.page + 1 < own.extent->Header.ExtSize;
}

/*
 * The other copy of the page at byte offset d: in the position after its own.
 * For an extent's last page that is the page after it in the same file (the
 * writer grows the file by it), not the next extent's first.
 */
PageCheck PeekCopy(SQLPDBCB *dbcb, uint64_t d, uint64_t low, LogPage *into, bool *beyond, ReturnCode *rc) {
  const Position own = PositionOf(dbcb, d);
  if (own.extent == nullptr || own.page + 1 < own.extent->Header.ExtSize)
    return PeekPage(dbcb, d + hlgPAGE_SIZE, low, into, beyond, rc);
  *beyond = false;
  uint32_t got = 0;
  *rc = ReadPages(own.extent, own.page + 1, 1, into, &got);
  if (*rc != 0) {
    ReportReadError(13, *rc, own.extent);
    *rc = xecSTOP_ALL;
    return kNotWritten;
  }
  if (got == 0) {
    *beyond = true;  // the file ends before it: no copy was ever written there
    return kNotWritten;
  }
  return CheckPage(*into, low);
}

}  // namespace

extern "C" ReturnCode sqlpgrra(SQLPDBCB *dbcb) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgarl);
  ReturnCode rc = 0;
  LogPage *ring = ring_of(dbcb);
  const LFH &l = dbcb->Live;
  const uint32_t target = dbcb->ReadTargetPage;
  uint32_t wanted = dbcb->ReadPageCount;
  const bool reload = dbcb->ReadMode != hlgREAD_AHEAD;
  if (target + wanted > hlgREAD_PAGES + dbcb->RingPages) wanted = hlgREAD_PAGES + dbcb->RingPages - target;
  dbcb->PagesRead = 0;
  if (!reload && (dbcb->StateFlags & hlgSTATE_RECOVERY_STARTED) == 0) {
    dbcb->StateFlags |= hlgSTATE_RECOVERY_STARTED;
    dbcb->StateFlags &= ~hlgSTATE_LAST_PAGE_PARTIAL;
  }
  const uint64_t extentBytes = hlgExtentBytes(l);
  if (l.FileCount == 0 || extentBytes == 0) {
    sqlperr(hlgCOMPONENT, kPageIndex, 11, 0, 0, nullptr);
    rc = hrcE_SQLP_BADLOG;
  } else if (!reload && (dbcb->StateFlags & (hlgSTATE_END_REACHED | hlgSTATE_NOTHING_MORE)) != 0) {
    rc = 0;
  } else if (sqlpclsn(&dbcb->ReadLSN, &l.baselsn) < 0) {
    // Extents that have left the table are not read back by recovery.
    rc = hrcE_SQLP_BADLSN;
  } else if (dbcb->ReadMode == hlgREAD_CLEAR) {
    static const LogPage zero{};
    uint64_t d = value(dbcb->ReadLSN) - value(l.baselsn);
    d -= d % hlgPAGE_SIZE;
    uint32_t done = 0;
    for (; done < dbcb->ReadPageCount && rc == 0; ++done, d += hlgPAGE_SIZE) {
      const Position at = PositionOf(dbcb, d);
      if (at.extent == nullptr) break;
      rc = sqloseek(at.extent->Desc.Fd, static_cast<int32_t>(hlgEXTENT_HEADER_BYTES + at.page * hlgPAGE_SIZE),
                    sqloSEEK_SET, nullptr);
      if (rc == 0) rc = sqlowrite(at.extent->Desc.Fd, &zero, hlgPAGE_SIZE, nullptr);
      if (rc != 0) {
        ReportReadError(15, rc, at.extent);
        rc = xecSTOP_ALL;
      }
    }
    dbcb->PagesRead = done;
  } else {
    uint64_t d = value(dbcb->ReadLSN) - value(l.baselsn);
    d -= d % hlgPAGE_SIZE;
    uint64_t low = value(l.baselsn) + d + hlgPAGE_HEADER;
    uint32_t got = 0;
    bool stop = false;
    while (rc == 0 && !stop && got < wanted) {
      const Position at = PositionOf(dbcb, d);
      if (at.extent == nullptr) {
        dbcb->StateFlags |= hlgSTATE_NOTHING_MORE;
        break;
      }
      uint32_t chunk = at.extent->Header.ExtSize - at.page;
      if (chunk > wanted - got) chunk = wanted - got;
      uint32_t inFile = 0;
      rc = ReadPages(at.extent, at.page, chunk, &ring[target + got], &inFile);
      if (rc != 0) {
        ReportReadError(13, rc, at.extent);
        rc = xecSTOP_ALL;
        break;
      }
      if (inFile < chunk) {
        chunk = inFile;
        stop = true;
        dbcb->StateFlags |= hlgSTATE_NOTHING_MORE;
      }
      for (uint32_t k = 0; k < chunk && rc == 0; ++k) {
        LogPage &p = ring[target + got];
        const PageCheck code = CheckPage(p, low);
        p.flags = hlgPAGE_FREE;
        if (code == kFullPage) {
          ++got;
          d += hlgPAGE_SIZE;
          low += hlgPAGE_SIZE;
          continue;
        }
        stop = true;
        dbcb->StateFlags |= hlgSTATE_NOTHING_MORE;
        // Its own position holding the page before's older copy: the page, if
        // written at all, lies one position on.
        const bool displaced = code == kNotWritten && hliHoldsPreviousCopy(p, low);
        if (code == kNotWritten && !displaced) break;
        // The last page with data, or a bad one: its other copy may lie one position on.
        LogPage next;
        bool beyond = false;
        const PageCheck copy = PeekCopy(dbcb, d, low, &next, &beyond, &rc);
        if (rc != 0) break;
        if (copy == kFullPage || (copy == kPartialPage && (code != kPartialPage || next.used >= p.used))) {
          dbcb->StateFlags &= ~hlgSTATE_READ_OWN_POSITION;
          std::memcpy(&p, &next, sizeof p);
          p.flags = hlgPAGE_FREE;
          if (copy == kFullPage) {
            // The full copy goes back into its own position, where a reader looks for a full page.
            const Position own = PositionOf(dbcb, d);
            p.checksum = sqlpgsum(&p);
            rc = sqloseek(own.extent->Desc.Fd, static_cast<int32_t>(hlgEXTENT_HEADER_BYTES + own.page * hlgPAGE_SIZE),
                          sqloSEEK_SET, nullptr);
            if (rc != 0) {
              ReportReadError(14, rc, own.extent);
            } else if ((rc = sqlowrite(own.extent->Desc.Fd, &p, hlgPAGE_SIZE, nullptr)) != 0 ||
                       (rc = sqlobufreset(own.extent->Desc.Fd)) != 0) {
              ReportReadError(15, rc, own.extent);
            }
            if (rc != 0) {
              rc = xecSTOP_ALL;
              break;
            }
          }
          ++got;
          if (copy == kFullPage) {
            // Full now in its own position, the page is not the last with data:
            // the round that filled it may have put the next one a position
            // beyond its own, which holds this copy (log_writer.cpp). Whatever a
            // read reaches beyond must not depend on whether an earlier read
            // wrote the copy back already.
            stop = false;
            dbcb->StateFlags &= ~hlgSTATE_NOTHING_MORE;
            d += hlgPAGE_SIZE;
            low += hlgPAGE_SIZE;
            continue;
          }
          break;
        }
        // Displaced and no valid copy: the write that began it was cut.
        if (displaced) break;
        if (code == kPartialPage) {
          if (beyond) dbcb->StateFlags |= hlgSTATE_LAST_PAGE_PARTIAL;
          else if (copy == kPartialPage) dbcb->StateFlags |= hlgSTATE_LAST_PAGE_PARTIAL;
          ++got;
          break;
        }
        // A bad page without a copy: the torn end of the last write, unless the
        // log goes on further than one write can reach.
        const uint32_t reach = dbcb->RingPages;
        LogPage far;
        const PageCheck after =
            PeekPage(dbcb, d + uint64_t{reach} * hlgPAGE_SIZE, low + uint64_t{reach} * hlgPAGE_SIZE, &far, &beyond, &rc);
        if (rc != 0) break;
        if (after == kFullPage || after == kPartialPage) {
          ReportBadPage(22, 42, hrcE_SQLP_BADLOG, at.extent, p);
          rc = hrcE_SQLP_BADLOG;
        }
        break;
      }
      if (rc == 0 && !stop) {
        // The next chunk begins in the next extent.
        continue;
      }
    }
    dbcb->PagesRead = got;
    if (rc == 0 && got == 0 && reload) rc = hrcE_SQLP_BADLSN;
  }
  xtrFNC_EXIT(KJFN_sqlpgarl, rc);
  return rc;
}

/* ---- the interface ---- */

namespace {

ReturnCode unexpected(uint16_t index, ReturnCode rc) {
  xcsFFST(hlgCOMPONENT, index, 2, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
  return hrcE_UNEXPECTED_ERROR;
}

ReturnCode attached(hlgHandle handle) {
  if (handle == nullptr || handle->Attached != 1 || handle->Dbcb == nullptr) return hrcE_NOT_STARTED;
  if ((handle->ProcessAnchor->LogFlags & hlgFLAG_STARTED) == 0) return hrcE_NOT_STARTED;
  return 0;
}

}  // namespace

extern "C" ReturnCode hlgReadLogRecord(hlgHandle handle, void *buffer, uint16_t length, uint32_t, LSN lsn) noexcept {
  xtrCEI_ENTRY(KJFN_hlgReadLogRecord);
  ReturnCode rc = attached(handle);
  if (rc == 0) {
    HLRH header;
    void *body = nullptr;
    LSN at, next;
    rc = sqlpgrlg(handle->Dbcb, &lsn, length, buffer, &header, &body, &at, &next);
    if (rc == hrcE_SQLP_BADLSN) {
      rc = hrcE_LOG_RECD_NOT_FOUND;
    } else if (rc == hrcE_SQLP_BADLOG) {
      rc = hrcE_LOG_DAMAGED;
    } else if (rc == hrcE_SQLP_LASTLOG) {
      const uint64_t v = value(lsn);
      xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgReadLogRecord), 1, hrcE_LOG_RECD_NOT_FOUND, xcsInserts(),
              xcsDumpList({{"LSN past end of log", &v, sizeof v}}), 0, 0);
      rc = hrcE_LOG_RECD_NOT_FOUND;
    } else if (rc != 0 && rc != hrcW_LOG_RECD_TRUNCATED && rc != hrcE_LOG_RECD_NOT_FOUND && !is_stop(rc)) {
      rc = unexpected(xtrFID_INDEX(KJFN_hlgReadLogRecord), rc);
    }
  }
  xtrCEI_EXIT(KJFN_hlgReadLogRecord, rc);
  return rc;
}

extern "C" ReturnCode hlgScanLogBegin(hlgHandle handle, LSN lsn, uint32_t reserved) noexcept {
  xtrCEI_ENTRY(KJFN_hlgScanLogBegin);
  ReturnCode rc = attached(handle);
  bool mine = false;
  LoggerProcessAnchor *anchor = rc == 0 ? handle->ProcessAnchor : nullptr;
  if (rc == 0 && reserved != 0) {
    rc = hrcE_BAD_PARAMETER;
  } else if (rc == 0 && ((handle->ScanWord & 0x1u) != 0 || (anchor->LogFlags & hlgFLAG_SCAN_ACTIVE) != 0)) {
    rc = hrcE_SCAN_ALREADY_ACTIVE;
  } else if (rc == 0) {
    hosMutexGuard count(anchor, &anchor->InitCountMutex);
    rc = count.rc;
    if (rc == 0 && (anchor->LogFlags & hlgFLAG_SCAN_ACTIVE) != 0) {
      rc = hrcE_SCAN_ALREADY_ACTIVE;
    } else if (rc == 0) {
      anchor->LogFlags |= hlgFLAG_SCAN_ACTIVE;
      mine = true;
    }
  }
  if (rc == 0) {
    SQLPDBCB *dbcb = handle->Dbcb;
    HLRH header;
    void *body = nullptr;
    LSN at, next;
    rc = sqlpgrlg(dbcb, &lsn, 0, nullptr, &header, &body, &at, &next);
    if (rc == 0 || rc == hrcW_LOG_RECD_TRUNCATED) {
      rc = 0;
    } else if (rc == hrcE_SQLP_BADLSN || rc == hrcE_SQLP_LASTLOG) {
      rc = hrcE_LOG_RECD_NOT_FOUND;
    } else if (rc == hrcE_SQLP_BADLOG) {
      rc = hrcE_LOG_DAMAGED;
    } else if (!is_stop(rc)) {
      rc = unexpected(xtrFID_INDEX(KJFN_hlgScanLogBegin), rc);
    }
    if (rc == 0) {
      handle->ScanLSN = lsn;
      handle->ScanWord |= 0x1u;
      if (dbcb->StateFlags & hlgSTATE_WRITES_REFUSED) {
        // The scan's first record is read again: the recovery read starts over.
        dbcb->StateFlags &= ~(hlgSTATE_RECOVERY_STARTED | hlgSTATE_END_REACHED | hlgSTATE_NOTHING_MORE);
        dbcb->BufferedPages = 0;
      }
    }
  }
  if (rc != 0 && mine) {
    hosMutexGuard count(anchor, &anchor->InitCountMutex);
    if (count.rc != 0 && !is_stop(rc)) rc = hrcE_UNEXPECTED_ERROR;
    anchor->LogFlags &= ~hlgFLAG_SCAN_ACTIVE;
  }
  xtrCEI_EXIT(KJFN_hlgScanLogBegin, rc);
  return rc;
}

extern "C" ReturnCode hlgScanLogRecord(hlgHandle handle, void *buffer, uint32_t length, uint32_t flags,
                                       LSN *lsn) noexcept {
  xtrCEI_ENTRY(KJFN_hlgScanLogRecord);
  ReturnCode rc = attached(handle);
  if (rc == 0 && (handle->ScanWord & 0x1u) == 0) rc = hrcE_SCAN_NOT_ACTIVE;
  if (rc == 0) {
    SQLPDBCB *dbcb = handle->Dbcb;
    LoggerProcessAnchor *anchor = handle->ProcessAnchor;
    HLRH header;
    void *body = nullptr;
    LSN at, next;
    rc = sqlpgrlg(dbcb, &handle->ScanLSN, static_cast<uint16_t>(length), buffer, &header, &body, &at, &next);
    if (rc == 0) {
      *lsn = at;
      handle->ScanLSN = next;
    } else if (rc == hrcW_LOG_RECD_TRUNCATED) {
      *lsn = at;
      if (flags & hlgSCAN_SKIP_TRUNCATED) handle->ScanLSN = next;
    } else if (rc == hrcE_SQLP_BADLSN) {
      const LSN bad = handle->ScanLSN;
      xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgScanLogRecord), 1, xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(),
              xcsDumpList({{"Bad lsn passed to sqlpgrlg()", &bad, sizeof bad}}), 0, 0);
      rc = hrcE_LOG_DAMAGED;
    } else if (rc == hrcE_SQLP_BADLOG) {
      rc = hrcE_LOG_DAMAGED;
    } else if (rc == hrcE_SQLP_LASTLOG) {
      handle->ScanLSN = LSN{};
      *lsn = LSN{};
      rc = hrcI_END_OF_LOG;
    } else if (!is_stop(rc)) {
      rc = unexpected(xtrFID_INDEX(KJFN_hlgScanLogRecord), rc);
    }
    if (rc == hrcI_END_OF_LOG && (anchor->LogFlags & hlgFLAG_RECOVERY_PENDING) != 0) {
      // The end of the log is found: it is open for writing from here on.
      dbcb->StateFlags &= ~(hlgSTATE_WRITES_REFUSED | hlgSTATE_END_REACHED | hlgSTATE_NOTHING_MORE |
                            hlgSTATE_RECOVERY_STARTED);
      dbcb->BufferedPages = 0;
      dbcb->LogState = 0;
      // The read pages may hold bytes of the record that was cut.
      std::memset(ring_of(dbcb), 0, hlgREAD_AREA_BYTES);
      rc = hlgMergeResult(rc, sqlpgcfg(dbcb));
      anchor->LogFlags &= ~hlgFLAG_RECOVERY_PENDING;
    }
  }
  xtrCEI_EXIT(KJFN_hlgScanLogRecord, rc);
  return rc;
}

extern "C" ReturnCode hlgScanLogEnd(hlgHandle handle) noexcept {
  xtrCEI_ENTRY(KJFN_hlgScanLogEnd);
  ReturnCode rc = attached(handle);
  if (rc == 0 && (handle->ScanWord & 0x1u) == 0) rc = hrcE_SCAN_NOT_ACTIVE;
  if (rc == 0) {
    LoggerProcessAnchor *anchor = handle->ProcessAnchor;
    hosMutexGuard count(anchor, &anchor->InitCountMutex);
    rc = count.rc;
    anchor->LogFlags &= ~hlgFLAG_SCAN_ACTIVE;
    handle->ScanWord &= ~0x3u;
    handle->ScanLSN = LSN{};
  }
  xtrCEI_EXIT(KJFN_hlgScanLogEnd, rc);
  return rc;
}

/*
 * Starting, attaching to and stopping the log (logger_interface.h,
 * log_engine.h): the shared control block built from the control file, the
 * log writer process started and waited for, the users attached and
 * detached, and, in the writer, every extent reopened and the log
 * positioned at its end.
 *
 * Records: the LoggerProcessAnchor's log flags, initialisation count and
 * start-up area; the SQLPDBCB. Locks: the sqlpinit mutex while the control
 * block is built; the initialisation-count mutex while users attach and
 * detach (hlgInitialise tests the log flags under it).
 *
 * A start that fails undoes everything and destroys the logger's set. A log
 * not stopped cleanly starts with record writes refused and flags 0x7 until
 * crash recovery has found its end; a cleanly stopped log is reopened at its
 * end, appending into its partial last page.
 *
 * A linear log also gets the formatter process (lqm/log/log_archive.h) in
 * slot 2, started before the writer so that the writer finds its queue: for
 * log retention it formats extents ahead of need, for the archive user exit
 * it archives filled ones.
 */
#include <cstdio>
#include <cstring>

#include "async_process_slots.h"
#include "ffst.h"
#include "log_engine.h"
#include "logger_interface.h"
#include "lqm/log/log_archive.h"
#include "processes.h"
#include "trace.h"

namespace {

// This is the length of one wait, not a limit on start-up: start_program waits again after each
// timeout as long as the program still runs.
constexpr int32_t kStartSliceMs = 5000;
constexpr uint32_t kWriterSlot = 1;
constexpr uint32_t kFormatterSlot = 2;
constexpr uint32_t kStopWaitSeconds = 5;

bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

// Text that is too long is cut to size - 1 bytes, and the result always ends in a NUL. The size
// must be at least 1, since size - 1 would wrap at 0.
void copy_text(char *to, size_t size, const char *from) {
  const size_t n = std::strlen(from);
  const size_t m = n < size ? n : size - 1;
  std::memcpy(to, from, m);
  to[m] = '\0';
}

// The strict comparison leaves room for the NUL: 7 characters fit a size of 8, 8 do not. Null is
// refused here so that callers can pass their arguments unchecked.
bool fits(const char *text, size_t size) { return text != nullptr && std::strlen(text) < size; }

// The ring memory starts with hlgREAD_PAGES pages for reading; the pages for writing follow them.
// Index 0 here is therefore ring page hlgREAD_PAGES.
LogPage *write_pages(SQLPDBCB *d) { return hliRingPages(d) + hlgREAD_PAGES; }

bool linear(const LFH &l) { return (l.hflag1 & (hlgLFH_LOG_RETAIN | hlgLFH_USER_EXIT)) != 0; }

/* Positions a cleanly stopped log at its end: the write position after the
   last byte, and its partial last page back in the ring to append to. */
ReturnCode position_at_end(SQLPDBCB *dbcb, bool isLinear) {
  LFH &l = dbcb->Live;
  LSN read;
  // The position is worked out from one byte before nextlsn. If nextlsn lies exactly on a page
  // boundary, the last page written is found, not the one after it.
  sqlpdlsn(&l.nextlsn, 1, &read);
  uint32_t d = 0;
  sqlpslsn(&read, &l.baselsn, &d);
  const uint32_t extent = hlgExtentBytes(l);
  // The distance d from the log's base splits into a slot and a page. If it covers two extents,
  // three pages and ten bytes, the slot is 2 and the page 3. An extent size of 0 gives 0 for both
  // instead of a division by zero.
  dbcb->CurrentSlot = dbcb->StartSlot = extent != 0 ? d / extent : 0;
  dbcb->CurrentPage = dbcb->StartPage = extent != 0 ? (d % extent) / hlgPAGE_SIZE : 0;
  if (isLinear) {
    // Used counts the payload of the whole pages before the current one. With slot 2, 100 pages
    // per extent and page 3 that is 203 times hlgPAGE_DATA.
    dbcb->Used = (dbcb->CurrentSlot * l.logsize + dbcb->CurrentPage) * hlgPAGE_DATA;
  } else {
    uint32_t n = 0;
    sqlpslsn(&l.nextlsn, &l.baselsn, &n);
    // Here n counts raw bytes, headers included, while Used counts payload. Whole pages contribute
    // hlgPAGE_DATA and the last one its bytes less the header: two pages and 100 bytes give 2 *
    // hlgPAGE_DATA + 100 - hlgPAGE_HEADER. The test before the subtraction keeps the unsigned
    // value from wrapping when less than a header is used.
    const uint32_t used = n % hlgPAGE_SIZE + n / hlgPAGE_SIZE * hlgPAGE_DATA;
    dbcb->Used = used > hlgPAGE_HEADER ? used - hlgPAGE_HEADER : 0;
  }
  ReturnCode rc = 0;
  if (l.FileCount > 0) {
    dbcb->ReadLSN = read;
    dbcb->ReadPageCount = 1;
    // The target is the ring index of the first write page, so the single page read lands in
    // write_pages(dbcb)[0] and needs no copy.
    dbcb->ReadTargetPage = hlgREAD_PAGES;
    rc = sqlpgarl(dbcb);
    LogPage &page = write_pages(dbcb)[0];
    // A bad LSN in the last page is not a failed start. The page is cleared and marked free, and
    // the log goes on without a partial page; other errors are returned.
    if (rc == hrcE_SQLP_BADLSN) {
      std::memset(&page, 0, sizeof page);
      page.flags = hlgPAGE_FREE;
      rc = 0;
    } else if (rc == 0 && page.used != hlgPAGE_DATA) {
      // Clearing the flags takes the page out of the free state, and CurrentRingPage 0 names it as
      // the page to append to. A page whose payload is full does not come here, since nothing more
      // can go into it.
      page.flags = 0;
      dbcb->CurrentRingPage = 0;
      if (dbcb->StateFlags & hlgSTATE_READ_OWN_POSITION) {
        // Its newest copy lies in its own position: the next version goes one beyond.
        dbcb->StateFlags |= hlgSTATE_LAST_PAGE_PARTIAL;
        // StartPage alone moves; CurrentPage stays on the page found. Both at 3 before means
        // StartPage 4 and CurrentPage 3 after.
        ++dbcb->StartPage;
      }
    }
  }
  return rc;
}

// Opens the extents of a circular log. Slots from FileCount on are marked free; the loop ends at
// the first extent that cannot be opened, after sqlpgcfs has run.
ReturnCode sqlpgicl(SQLPDBCB *dbcb) {
  LFH &l = dbcb->Live;
  ReturnCode rc = 0;
  for (uint32_t slot = 0; slot < hlgMAX_EXTENTS && rc == 0; ++slot) {
    if (slot >= l.FileCount) {
      l.Extents[slot].ExtNum = hlgFREE_SLOT;
      l.Extents[slot].Control = NULL_HSHMEMB;
      continue;
    }
    ExtentControl *extent = nullptr;
    rc = hpiOpenExtent(dbcb, l.Extents[slot].ExtNum, 0, &extent);
    if (rc == 0) {
      l.Extents[slot].Control = hosSharedMemHandle(extent);
      sqlpgafs(dbcb, l.logsize);
    } else {
      sqlpgcfs(dbcb);
    }
  }
  // Only a consistent control file has an end that can be relied on. For an inconsistent one the
  // position is left alone, and sqlpgint has already reported that recovery is needed.
  if (rc == 0 && (l.hflag1 & hlgLFH_CONSISTENT) != 0) rc = position_at_end(dbcb, false);
  return rc;
}

// Opens the extents of a linear log. The caller's probe is moved along with the work, so that the
// error record written by sqlpgilt tells a failed open (60) from a failed first extent (61).
ReturnCode Init_Recoverable(SQLPDBCB *dbcb, uint32_t *probe) {
  LFH &l = dbcb->Live;
  uint32_t offset = 0, page = 0;
  const uint32_t headSlot = sqlpgchd(dbcb, &offset, &page, &l.headlsn);
  *probe = 60;
  // The formatter's queues first: an extent missing at the opens below is asked back through them.
  ReturnCode rc = hliOpenFormatterQueues(dbcb);
  for (uint32_t slot = 0; slot < l.FileCount && rc == 0; ++slot) {
    ExtentControl *extent = nullptr;
    // Extents before the one that holds headlsn are opened with flag 1 and are not passed to
    // sqlpgafs. With the head in slot 2, slots 0 and 1 are opened this way and slot 2 onwards
    // normally.
    rc = hpiOpenExtent(dbcb, l.Extents[slot].ExtNum, slot < headSlot ? 1u : 0u, &extent);
    if (rc == 0) {
      l.Extents[slot].Control = hosSharedMemHandle(extent);
      // The size comes from the extent's own header here, where the circular case uses logsize
      // from the control file.
      if (slot >= headSlot) sqlpgafs(dbcb, extent->Header.ExtSize);
    }
  }
  // This runs even after a failed open, so the slots beyond FileCount are marked free in either
  // case.
  for (uint32_t slot = l.FileCount; slot < hlgMAX_EXTENTS; ++slot) {
    l.Extents[slot].ExtNum = hlgFREE_SLOT;
    l.Extents[slot].Control = NULL_HSHMEMB;
  }
  if (rc == 0) {
    if (l.FileCount > 0) {
      // Extent numbers wrap: after hlgEXTENT_NUMBER_MODULUS - 1 comes 0.
      dbcb->NextExtentNumber = (l.Extents[l.FileCount - 1u].ExtNum + 1) % hlgEXTENT_NUMBER_MODULUS;
    } else {
      // 0xFFFFFFFF stands for no number recorded; the numbering then goes on from HeadExtentID.
      if (l.nextArcFile == 0xFFFFFFFFu) l.nextArcFile = l.HeadExtentID;
      dbcb->NextExtentNumber = l.nextArcFile;
      // An empty table gets its first extent now.
      *probe = 61;
      // The table is empty, so the extent about to be added is also its head.
      l.HeadExtentID = l.nextArcFile;
      rc = sqlpgadf(dbcb);
    }
  }
  if (rc == 0 && (l.hflag1 & hlgLFH_CONSISTENT) != 0) rc = position_at_end(dbcb, true);
  if (rc == 0 && (l.hflag1 & hlgLFH_USER_EXIT) != 0 && (dbcb->StateFlags & 0x1040u) == 0 && l.FirstArchNum != 0xFFFFFFFFu) {
    if ((l.hflag1 & hlgLFH_CONSISTENT) != 0) {
      // Archived again: the replies of the last run may never have come.
      for (uint32_t n = l.FirstArchNum, last = l.LastArchNum; rc == 0; n = (n + 1) % hlgEXTENT_NUMBER_MODULUS) {
        rc = sqlpgmar(dbcb, n);
        // The end is tested after the call, not in the loop head, because the range may wrap. From
        // modulus - 1 to 1 the numbers are modulus - 1, 0 and 1, and a range of one extent is
        // still handled once.
        if (n == last) break;
      }
    } else {
      // For an inconsistent log nothing is archived at this point; the flag records that the work
      // is still to be done.
      dbcb->StateFlags |= hlgSTATE_ARCHIVE_PENDING;
    }
  }
  return rc;
}

// Starts one log program and waits for its start result on the start-up area.
ReturnCode start_program(uint32_t type) {
  LoggerProcessAnchor *anchor = kjlz_krcbp;
  WaitPostArea *startup = &anchor->Areas[hlgAREA_STARTUP];
  ReturnCode rc = 0;
  if (type != 1 && type != 2) return xecSTOP_ALL;
  // The start-up area is shared by both programs, so it is reset before the program runs. A post
  // left from an earlier start would otherwise be taken for this one's result, and a reset after
  // the start could lose a quick post. Two starts must not overlap.
  if (hosResetWaitPostArea(anchor, startup) != 0) return hrcE_SQLO_SEMA;
  const char *name = type == 1 ? hlgWRITER_PROGRAM : hlgFORMATTER_PROGRAM;
  char program[sqloMAX_PATH];
  // A path cut short by snprintf is refused, since it would name some other program.
  const int n = std::snprintf(program, sizeof program, "%s%s", anchor->ProgramDir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof program) return hrcE_BAD_PARAMETER;
  // The program's arguments: its name, the instance name and data, each ended by a NUL, then an empty one.
  char arguments[sizeof hlgWRITER_PROGRAM + hlgINSTANCE_NAME_BYTES + hlgINSTANCE_DATA_BYTES + 1];
  size_t at = 0;
  // The buffer is sized on the writer's name, so the formatter's name must not be longer. The
  // instance name and data fit because hlgStartLog checked them against the same limits.
  for (const char *part : {name, static_cast<const char *>(anchor->InstanceName), static_cast<const char *>(anchor->InstanceData)}) {
    const size_t k = std::strlen(part) + 1;
    std::memcpy(arguments + at, part, k);
    at += k;
  }
  arguments[at] = '\0';
  pid_t pid = 0;
  rc = hosExecProgram(anchor, program, arguments, 0, &pid);
  // With this warning the wait goes on, but the program is neither registered nor checked for
  // having ended, so the wait has no limit until something is posted.
  const bool debug = rc == hrcW_USER_EXEC_REQUESTED;
  if (rc == 0) rc = zllRegisterAsyncProcess(type == 1 ? kWriterSlot : kFormatterSlot, pid);
  if (rc != 0 && !debug) return rc;
  uint32_t posted = 0;
  for (;;) {
    rc = hosWaitWaitPostArea(anchor, startup, kStartSliceMs, &posted);
    if (rc != hrcE_SQLO_SEM_TIMEOUT) break;
    // A program that ended without posting will never post.
    if (!debug && (zlliReapChild(pid) != 0 || xcsCheckProcess(pid) != 0)) {
      rc = hrcE_SQLO_SEMA;
      break;
    }
  }
  if (rc != 0) return hrcE_SQLO_SEMA;
  // The posted value is the program's own result, so a failure inside the new process reaches the
  // caller as this function's return code.
  return posted;
}

}  // namespace

extern "C" ReturnCode sqlp_start_thread(uint32_t type) noexcept { return start_program(type); }

// Stops the formatter in a fixed order: a stop message to its queues, a wait for its end, then
// removal of what it left. Failures on the way are traced or passed over, as there is no result to
// return.
extern "C" void sqlp_term_gart(SQLPDBCB *dbcb, uint32_t) noexcept {
  pid_t pid = 0;
  uint32_t active = 0;
  zllLookupAsyncProcess(kFormatterSlot, &pid, &active);
  xtrPARMS(KJFN_sqlpgith, 0, "Process Id of akjharmx is %ld, status is %lu", static_cast<long>(pid),
           static_cast<unsigned long>(active));
  // With no active formatter the queue names and FormatterPid stay as they are.
  if (active == 0) return;
  LoggerProcessAnchor *anchor = kjlz_krcbp;
  for (char *name : anchor->FormatterQueues) {
    SqloQueueHandle queue{};
    if (name[0] == '\0' || sqlooque(&queue, name, 1) != 0) continue;
    HlgStopMessage stop;
    std::memset(&stop, 0, sizeof stop);
    // The length does not count the Length field itself: a 16-byte message with a 4-byte Length
    // carries 12.
    stop.Length = sizeof stop - sizeof stop.Length;
    stop.Type = hlgMSG_STOP;
    const ReturnCode r = sqlowque(&queue, &stop, 15);
    if (r != 0) xtrPARMS(KJFN_sqlpgith, 0, "stop of queue %s not sent rc 0x%08x", name, r);
    sqlocque(&queue);
  }
  // The formatter holds the archive mutex for its whole run: taking it waits for its end.
  { hosMutexGuard archive(kjlz_krcbp, &dbcb->ArchiveMutex); }
  zllWaitForAsyncProcess(kFormatterSlot, kStopWaitSeconds);
  // A formatter that ended by itself removed its queue; one that was killed left it behind.
  for (char *name : anchor->FormatterQueues) {
    SqloQueueHandle queue{};
    if (name[0] != '\0' && sqlooque(&queue, name, 1) == 0) sqlodque(&queue);
    // The name is cleared whether or not the queue was there, so a later call skips this entry.
    name[0] = '\0';
  }
  anchor->FormatterPid = 0;
}

// Starts or stops the log programs by flag bits. 0x1 stops the formatter; 0x2 and 0x4 start it for
// retention or for the user exit, followed by the writer; 0 starts the writer alone. Other bits
// alone, such as 0x8, give xecSTOP_ALL. The writer is not stopped here but in sqlpterm.
extern "C" ReturnCode sqlpgith(SQLPDBCB *dbcb, uint32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgith);
  ReturnCode rc = 0;
  if ((flags & 0x1u) != 0) {
    sqlp_term_gart(dbcb, flags & 0x6u);
  } else if (flags != 0 && (flags & 0x6u) == 0 && (flags & 0x100u) == 0) {
    rc = xecSTOP_ALL;
  } else {
    LoggerProcessAnchor *anchor = kjlz_krcbp;
    uint32_t started = 0;
    for (const uint32_t role : {0x2u, 0x4u}) {
      // One formatter serves one role. With 0x6 the retention role is taken first, and 0x4 is then
      // skipped because FormatterRole is set.
      if ((flags & role) == 0 || anchor->FormatterRole != 0 || rc != 0) continue;
      // The role is in the shared anchor before the formatter runs, and is taken back if the start
      // fails so that a later call can try again.
      anchor->FormatterRole = static_cast<uint8_t>(role == 0x2u ? hlgROLE_LOG_RETAIN : hlgROLE_USER_EXIT);
      rc = sqlp_start_thread(2);
      if (rc == 0) started |= role;
      else anchor->FormatterRole = 0;
    }
    if (rc == 0) rc = sqlp_start_thread(1);
    if (rc != 0 && (flags & 0x100u) != 0) sqloexit(-2, 0);
    // Only a formatter started by this call is stopped when the writer fails; one that was already
    // running is left alone.
    if (rc != 0 && started != 0) sqlp_term_gart(dbcb, started);
  }
  xtrFNC_EXIT(KJFN_sqlpgith, rc);
  return rc;
}

// Loads the control file and reopens the extents it lists. ControlDesc is not closed here on
// success. The probe in the error record names the stage: 60 and 61 for a linear log, 62 for a
// circular one, 63 for the control file update.
extern "C" ReturnCode sqlpgilt(SQLPDBCB *dbcb) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgilt);
  dbcb->Capacity = 0;
  sqlpgihb(&dbcb->ControlDesc);
  char path[sqloMAX_PATH];
  std::snprintf(path, sizeof path, "%s%s", dbcb->LogPath, hlgCONTROL_FILE_NAME);
  uint32_t probe = 60;
  ReturnCode rc = sqlpgolf(path, &dbcb->Live, &dbcb->ControlDesc);
  if (rc == 0) {
    // Handles stored on disk mean nothing in this process.
    for (LogExtentEntry &e : dbcb->Live.Extents) e.Control = NULL_HSHMEMB;
    if (linear(dbcb->Live)) {
      rc = Init_Recoverable(dbcb, &probe);
    } else {
      probe = 62;
      rc = sqlpgicl(dbcb);
    }
  }
  if (rc == 0) {
    probe = 63;
    rc = sqlpgulf(&dbcb->Live, &dbcb->ControlDesc);
  }
  if (rc == 0) {
    // The snapshot is taken only after the update succeeded, so it does not hold a state that
    // failed to reach the control file.
    dbcb->Snapshot = dbcb->Live;
  } else {
    sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgilt), probe, 0, sizeof rc, &rc);
  }
  xtrFNC_EXIT(KJFN_sqlpgilt, rc);
  return rc;
}

// Fills the control block from the control file, allocates the page ring and starts the log
// programs. hrcE_SQLP_RECOVERY is returned only after the whole set-up has succeeded: the log is
// then running but needs crash recovery.
extern "C" ReturnCode sqlpgint(SQLPDBCB *dbcb) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgint);
  void *anchor = kjlz_krcbp;
  auto *global = static_cast<HliGlobalAnchor *>(hosSharedMemAddress(&dbcb->GlobalAnchor));
  dbcb->WriterRunning = 0;
  sqlpgihb(&dbcb->ControlDesc);
  char path[sqloMAX_PATH];
  std::snprintf(path, sizeof path, "%s%s", dbcb->LogPath, hlgCONTROL_FILE_NAME);
  ReturnCode rc = sqlpgolf(path, &dbcb->Live, &dbcb->ControlDesc);
  // The need for recovery is kept apart from rc, because a nonzero rc would skip the remaining
  // steps.
  ReturnCode started = 0;
  if (rc == 0) {
    rc = hliExtentDirectory(dbcb->LogPath, dbcb->ExtentDir, sizeof dbcb->ExtentDir);
    char probe[sqloMAX_PATH];
    if (rc == 0) {
      // The dot turns the directory name into a path that exists only if the directory does:
      // "logs/" is looked up as "logs/.".
      std::snprintf(probe, sizeof probe, "%s.", dbcb->ExtentDir);
      rc = sqlosearchpath(0, nullptr, probe, nullptr, 0);
    }
    if (rc != 0) {
      // The normal close further down is skipped once rc is set, so the control file is closed
      // here. Whatever the cause, the caller sees hrcE_SQLO_PATH, which hlgStartLog reports as an
      // invalid location.
      sqlpgclf(&dbcb->ControlDesc);
      rc = hrcE_SQLO_PATH;
    }
  }
  if (rc == 0) {
    LFH &l = dbcb->Live;
    if (l.hflag1 & hlgLFH_CONSISTENT) {
      dbcb->LogState = 0;
    } else {
      dbcb->LogState = started = hrcE_SQLP_RECOVERY;
    }
    sqlpgcfg(dbcb);
    // The margin is two percent of the primary extents' payload, multiplied in 64 bits so that the
    // product does not overflow. Dividing first rounds down: 1,000,050 bytes give 10,000 and then
    // 20,000.
    dbcb->Margin = static_cast<uint32_t>(uint64_t{l.logactive} * l.logsize * hlgPAGE_DATA / 100u * 2u);
    l.hflag1 &= static_cast<uint16_t>(~hlgLFH_NO_RETRY);
    dbcb->WrittenLSN = l.taillsn;
    // The requested ring size is brought into the permitted range, and the minimum is used without
    // a global anchor. hlgStartLog hands the resulting value back to its caller.
    uint32_t pages = global != nullptr ? global->BufferPages : hlgMIN_RING_PAGES;
    if (pages < hlgMIN_RING_PAGES) pages = hlgMIN_RING_PAGES;
    if (pages > hlgMAX_RING_PAGES) pages = hlgMAX_RING_PAGES;
    dbcb->RingPages = pages;
    void *ring = nullptr;
    rc = hosAllocateSharedMem(anchor, hlgREAD_AREA_BYTES + pages * hlgPAGE_SIZE, 0, &ring);
    if (rc == 0) {
      std::memset(ring, 0, hlgREAD_AREA_BYTES + pages * hlgPAGE_SIZE);
      dbcb->Ring = hosSharedMemHandle(ring);
      LogPage *w = write_pages(dbcb);
      // The cleared ring needs this mark on its write pages before the writer starts; the read
      // pages in front stay zero.
      for (uint32_t i = 0; i < pages; ++i) w[i].flags = hlgPAGE_FREE;
    }
    if (rc == 0) rc = sqlpgulf(&l, &dbcb->ControlDesc);
    // The file is closed even if an earlier step failed, and the first error is the one kept. This
    // comes before the programs start, as sqlpgilt opens the file again through the same
    // ControlDesc.
    ReturnCode r = sqlpgclf(&dbcb->ControlDesc);
    if (rc == 0) rc = r;
  }
  if (rc == 0) {
    dbcb->SecondaryInUse = 0;
    const uint16_t f = dbcb->Live.hflag1;
    // The user exit wins when both bits are set; a circular log passes 0 and gets no formatter.
    rc = sqlpgith(dbcb, (f & hlgLFH_USER_EXIT) != 0 ? 0x4u : (f & hlgLFH_LOG_RETAIN) != 0 ? 0x2u : 0u);
  }
  if (rc == 0) rc = started;
  xtrFNC_EXIT(KJFN_sqlpgint, rc);
  return rc;
}

// Builds the control block under InitMutex, which is held until the log programs have started or
// failed. After a failure in sqlpgint the block stays reachable through global->Dbcb, and the
// caller must clean up with sqlpterm.
extern "C" ReturnCode sqlpinit(HliGlobalAnchor *global) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpinit);
  LoggerProcessAnchor *anchor = kjlz_krcbp;
  hosMutexGuard guard(anchor, &anchor->InitMutex);
  ReturnCode rc = guard.rc;
  SQLPDBCB *dbcb = nullptr;
  if (rc == 0) rc = hosAllocateSharedMem(anchor, sizeof(SQLPDBCB), 0, reinterpret_cast<void **>(&dbcb));
  if (rc == 0) {
    std::memset(dbcb, 0, sizeof *dbcb);
    rc = InitDBCBSems(dbcb);
    // Without its semaphores the block cannot be given to sqlpterm, so it is freed here, before
    // its handle is stored. After a stop code it is left alone.
    if (rc != 0 && !is_stop(rc)) {
      hosFreeSharedMem(anchor, dbcb);
      dbcb = nullptr;
    }
  }
  if (rc == 0) {
    global->Dbcb = hosSharedMemHandle(dbcb);
    std::memcpy(dbcb->StrucId, hlgDBCB_EYE, sizeof hlgDBCB_EYE);
    dbcb->GlobalAnchor = anchor->GlobalAnchor;
    copy_text(dbcb->LogPath, sizeof dbcb->LogPath, global->LogPath);
    copy_text(anchor->LogPath, sizeof anchor->LogPath, global->LogPath);
    copy_text(dbcb->LogName, sizeof dbcb->LogName, global->LogName);
    // Trailing blanks are removed: "ABC  " becomes "ABC", and a name of blanks becomes empty.
    for (size_t n = std::strlen(dbcb->LogName); n > 0 && dbcb->LogName[n - 1] == ' '; --n) dbcb->LogName[n - 1] = '\0';
    dbcb->StartWord = anchor->StartWord = 0;
    dbcb->Zero = global->Zero1;
    dbcb->DeleteFirst = dbcb->DeleteLast = 0;
    dbcb->ReaderExtent = NULL_HSHMEMB;
    dbcb->Ring = NULL_HSHMEMB;
    for (LogExtentEntry &e : dbcb->Live.Extents) e.Control = NULL_HSHMEMB;
    rc = sqlpgint(dbcb);
  }
  xtrFNC_EXIT(KJFN_sqlpinit, rc);
  return rc;
}

extern "C" ReturnCode sqlpterm(HliGlobalAnchor *global) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpterm);
  void *anchor = kjlz_krcbp;
  ReturnCode rc = 0;
  auto *dbcb = static_cast<SQLPDBCB *>(hosSharedMemAddress(&global->Dbcb));
  if (dbcb != nullptr) {
    // A stop request is sent only to a writer that reported itself running. If the request fails,
    // the error is recorded and returned, but the clean-up still goes on.
    if (dbcb->WriterRunning == 1) {
      ReturnCode r = sqlpgpst(dbcb, hlgREQ_STOP);
      if (r != 0) {
        sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpterm), 128, 0, sizeof r, &r);
        rc = r;
      }
      zllWaitForAsyncProcess(kWriterSlot, kStopWaitSeconds);
    }
    hliTermDBCBSems(dbcb);
    // The ring goes first because its handle is kept inside the control block.
    if (void *ring = hosSharedMemAddress(&dbcb->Ring)) hosFreeSharedMem(anchor, ring);
    hosFreeSharedMem(anchor, dbcb);
    global->Dbcb = NULL_HSHMEMB;
  }
  xtrFNC_EXIT(KJFN_sqlpterm, rc);
  return rc;
}

// Creates the logger's shared set, configures the log and brings it up, then detaches so that
// users can attach with hlgInitialise. hrcI_CRASH_REC_REQUIRED counts as a start that worked. If
// hosInitialise fails, for instance because the logger is already started, nothing further is
// touched.
extern "C" ReturnCode hlgStartLog(const char *instanceName, const char *instanceData, const char *logPath,
                                  const char *programDirectory, LogConfig *config) noexcept {
  xtrCEI_ENTRY(KJFN_hlgStartLog);
  void *area = nullptr;
  ReturnCode rc = 0;
  if (!fits(instanceName, hlgINSTANCE_NAME_BYTES) || !fits(instanceData, hlgINSTANCE_DATA_BYTES) ||
      !fits(programDirectory, hlgPROGRAM_DIR_BYTES - sizeof hlgWRITER_PROGRAM) || logPath == nullptr || config == nullptr) {
    // Names that would not fit the anchor are refused, never cut.
    rc = hrcE_BAD_PARAMETER;
  } else {
    rc = hosInitialise(instanceName, instanceData, hosCREATE, sizeof(LoggerProcessAnchor), &area);
    if (rc != 0 && rc != hrcE_ALREADY_STARTED && rc != hrcE_STORAGE_NOT_AVAILABLE && rc != hrcE_UNEXPECTED_ERROR &&
        !is_stop(rc)) {
      xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgStartLog), 0, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
      rc = hrcE_UNEXPECTED_ERROR;
    }
  }
  if (rc == 0) {
    auto *anchor = static_cast<LoggerProcessAnchor *>(area);
    kjlz_krcbp = anchor;
    copy_text(anchor->InstanceName, sizeof anchor->InstanceName, instanceName);
    copy_text(anchor->InstanceData, sizeof anchor->InstanceData, instanceData);
    copy_text(anchor->ProgramDir, sizeof anchor->ProgramDir, programDirectory);
    // Descriptor 0 is a valid one, so closed descriptors are marked with -1.
    anchor->DeleteFds[0] = anchor->DeleteFds[1] = -1;
    anchor->Creation.ControlFd = anchor->Creation.MarkerFd = -1;
    HliLocalAnchor *local = nullptr;
    bool reachedInit = false;
    if (std::strlen(logPath) > hlgMAX_LOG_PATH) {
      rc = hrcE_SQLO_PATH;  // too long for the control block: the location cannot be used
    } else if ((rc = hliGlobalAnchorInit(anchor)) == 0 && (rc = hliCreateLocalAnchor(anchor, &local)) == 0 &&
               (rc = hliConfigureLog(anchor, logPath, config)) == 0) {
      auto *global = static_cast<HliGlobalAnchor *>(hosSharedMemAddress(&anchor->GlobalAnchor));
      // From here on a control block may exist even if sqlpinit fails, and the failure path below
      // has to call sqlpterm for it.
      reachedInit = true;
      rc = sqlpinit(global);
      if (rc == 0) {
        // hlgInitialise refuses users until this flag is set, so it comes after the set-up is
        // complete.
        anchor->LogFlags = hlgFLAG_STARTED;
      } else if (rc == hrcE_SQLP_RECOVERY) {
        anchor->LogFlags = hlgFLAG_STARTED | hlgFLAG_RECOVERY_PENDING | hlgFLAG_RECOVERY_START;
        // Writes are refused before this function returns, so the first user to attach already
        // finds the log closed to new records.
        if (auto *dbcb = static_cast<SQLPDBCB *>(hosSharedMemAddress(&global->Dbcb))) dbcb->StateFlags |= hlgSTATE_WRITES_REFUSED;
        rc = hrcI_CRASH_REC_REQUIRED;
      }
    }
    if (rc == hrcE_SQLP_BADLOG || rc == hrcE_SQLO_FNEX) {
      rc = hrcE_LOG_DAMAGED;
    } else if (rc == hrcE_SQLO_PATH) {
      hosDisplayMessage(anchor, hrcE_LOCATION_INVALID, logPath, "");
      xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgStartLog), 4, hrcE_LOCATION_INVALID, xcsInserts(0, 0, logPath), nullptr,
              0, 0);
      rc = hrcE_LOCATION_INVALID;
    } else if (rc != 0 && rc != hrcI_CRASH_REC_REQUIRED && rc != hrcE_BAD_PARAMETER && !is_stop(rc)) {
      xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgStartLog), 1, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
      rc = hrcE_UNEXPECTED_ERROR;
    }
    auto *global = static_cast<HliGlobalAnchor *>(hosSharedMemAddress(&anchor->GlobalAnchor));
    auto *dbcb = global != nullptr ? static_cast<SQLPDBCB *>(hosSharedMemAddress(&global->Dbcb)) : nullptr;
    if (rc == 0 || rc == hrcI_CRASH_REC_REQUIRED) {
      // The configuration in force goes back to the caller.
      const LFH &l = dbcb->Live;
      // The values come from the control file, not from the request, so the caller's structure may
      // change. BufferPages can differ as well, since sqlpgint limits it.
      config->PrimaryFiles = l.logactive;
      config->SecondaryFiles = l.loginactive;
      config->FilePages = l.logsize;
      config->BufferPages = static_cast<uint16_t>(dbcb->RingPages);
      config->LogType = (l.hflag1 & hlgLFH_USER_EXIT) ? almLOG_TYPE_USER_EXIT
                        : (l.hflag1 & hlgLFH_LOG_RETAIN) ? almLOG_TYPE_LINEAR : almLOG_TYPE_CIRCULAR;
      anchor->WarnPercent = 90;
      // One page less than the extent is counted, and 90 percent taken of that. Dividing first
      // keeps the product in 32 bits: 100,000,000 * 90 would overflow, while 1,000,000 * 90 does
      // not. The cost is rounding down, so 1,000,050 gives 900,000.
      anchor->WarnPerExtent = (uint32_t{l.logsize} * hlgPAGE_DATA - hlgPAGE_DATA) / 100u * 90u;
      anchor->WarnWholeLog = (uint32_t{l.logactive} + l.loginactive) * anchor->WarnPerExtent;
      rc = hlgMergeResult(rc, hliDeleteLocalAnchor(local));
      // Without hosFINAL the shared set outlives this call, which the users need in order to
      // attach.
      hosTerminate(anchor, 0);
    } else if (!is_stop(rc)) {
      if (reachedInit && dbcb != nullptr) {
        ReturnCode r = sqlpterm(global);
        if (r != 0 && !is_stop(r)) {
          xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgStartLog), 3, xecF_E_UNEXPECTED_RC, xcsInserts(r), nullptr, 0, 0);
          r = hrcE_UNEXPECTED_ERROR;
        }
        rc = hlgMergeResult(rc, r);
      }
      if (local != nullptr) hliDeleteLocalAnchor(local);
      ReturnCode r = anchor->GlobalPresent ? hliGlobalAnchorTerm(anchor) : 0;
      // Other errors from this step are dropped, so that the caller sees why the start failed and
      // not what went wrong while undoing it.
      if (is_stop(r)) rc = hlgMergeResult(rc, r);
      hosTerminate(anchor, hosFINAL);
    }
    kjlz_krcbp = nullptr;
  }
  xtrCEI_EXIT(KJFN_hlgStartLog, rc);
  return rc;
}

// Takes the log down in the reverse order of its start: formatter, writer and control block, then
// the global anchor and the shared set. An error on the way does not end the sequence; the results
// are merged.
extern "C" ReturnCode hlgStopLog(const char *instanceName, const char *instanceData) noexcept {
  xtrCEI_ENTRY(KJFN_hlgStopLog);
  void *area = nullptr;
  ReturnCode rc = hosInitialise(instanceName, instanceData, hosCONNECT, sizeof(LoggerProcessAnchor), &area);
  if (rc != 0 && rc != hrcE_NOT_STARTED && rc != hrcE_STORAGE_NOT_AVAILABLE && rc != hrcE_UNEXPECTED_ERROR &&
      !is_stop(rc)) {
    xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgStopLog), 0, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
    rc = hrcE_UNEXPECTED_ERROR;
  }
  if (rc == 0) {
    auto *anchor = static_cast<LoggerProcessAnchor *>(area);
    kjlz_krcbp = anchor;
    HliGlobalAnchor *global = nullptr;
    sqledbcb(0, &global);
    if (global != nullptr) {
      auto *dbcb = static_cast<SQLPDBCB *>(hosSharedMemAddress(&global->Dbcb));
      if (dbcb != nullptr && linear(dbcb->Live))
        sqlpgith(dbcb, 0x1u | ((dbcb->Live.hflag1 & hlgLFH_USER_EXIT) != 0 ? 0x4u : 0x2u));
      ReturnCode r = sqlpterm(global);
      if (r != 0 && !is_stop(r)) {
        xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgStopLog), 2, xecF_E_UNEXPECTED_RC, xcsInserts(r), nullptr, 0, 0);
        r = hrcE_UNEXPECTED_ERROR;
      }
      rc = hlgMergeResult(rc, r);
    }
    // With the flags cleared, a process that still connects gets hrcE_NOT_STARTED.
    anchor->LogFlags = 0;
    rc = hlgMergeResult(rc, hliGlobalAnchorTerm(anchor));
    rc = hlgMergeResult(rc, hosTerminate(anchor, hosFINAL));
    kjlz_krcbp = nullptr;
  }
  xtrCEI_EXIT(KJFN_hlgStopLog, rc);
  return rc;
}

extern "C" ReturnCode hlgInitialise(const char *instanceName, const char *instanceData, hlgHandle *handle) noexcept {
  xtrCEI_ENTRY(KJFN_hlgInitialise);
  void *area = nullptr;
  *handle = nullptr;
  ReturnCode rc = hosInitialise(instanceName, instanceData, hosCONNECT, 0, &area);
  if (rc != 0 && rc != hrcE_NOT_STARTED && rc != hrcE_STORAGE_NOT_AVAILABLE && rc != hrcE_UNEXPECTED_ERROR &&
      !is_stop(rc)) {
    xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgInitialise), 0, xecF_E_UNEXPECTED_RC, xcsInserts(rc), nullptr, 0, 0);
    rc = hrcE_UNEXPECTED_ERROR;
  }
  if (rc == 0) {
    auto *anchor = static_cast<LoggerProcessAnchor *>(area);
    HliLocalAnchor *local = nullptr;
    // Connecting can succeed while hlgStartLog is still at work, because the shared set exists
    // before the log does; the flag tells the two apart.
    if ((anchor->LogFlags & hlgFLAG_STARTED) == 0) {
      rc = hrcE_NOT_STARTED;
    } else {
      kjlz_krcbp = anchor;
      rc = hliCreateLocalAnchor(anchor, &local);
    }
    if (rc == 0) {
      // The test and the increment are done under one mutex. Otherwise two users could both see a
      // count of 0 during pending recovery and both attach.
      hosMutexGuard count(anchor, &anchor->InitCountMutex);
      rc = count.rc;
      // While crash recovery is pending only the one user that runs it may attach.
      if (rc == 0 && (anchor->LogFlags & hlgFLAG_RECOVERY_PENDING) != 0 && anchor->InitCount >= 1) {
        rc = hrcE_CRASH_RECOVERY;
      } else if (rc == 0) {
        ++anchor->InitCount;
        local->Attached = 1;
        *handle = local;
      }
    }
    if (rc != 0) {
      // The local anchor is deleted before the shared set is detached, and *handle stays null.
      if (local != nullptr) rc = hlgMergeResult(rc, hliDeleteLocalAnchor(local));
      rc = hlgMergeResult(rc, hosTerminate(anchor, 0));
    }
  }
  xtrCEI_EXIT(KJFN_hlgInitialise, rc);
  return rc;
}

extern "C" ReturnCode hlgTerminate(hlgHandle handle) noexcept {
  xtrCEI_ENTRY(KJFN_hlgTerminate);
  ReturnCode rc = 0;
  if (handle == nullptr || handle->Attached != 1) {
    xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hlgTerminate), 1, hrcE_UNEXPECTED_ERROR, xcsInserts(), nullptr, 0, 0);
    rc = hrcE_UNEXPECTED_ERROR;
  } else {
    LoggerProcessAnchor *anchor = handle->ProcessAnchor;
    if ((anchor->LogFlags & hlgFLAG_STARTED) == 0) {
      rc = hrcE_NOT_STARTED;
    } else if (handle->Reserved != 0) {
      // Space still reserved is given back while the handle is attached. The warning that the log
      // is getting full says nothing about the detach, so it is not returned.
      rc = hlgMergeResult(rc, hlgReleaseLogSpace(handle, 0, hlgRELEASE_ALL));
      if (rc == hrcW_LOG_GETTING_FULL) rc = 0;
    }
    {
      // The block ends the guard before hosTerminate below detaches the memory in which the mutex
      // lies.
      hosMutexGuard count(anchor, &anchor->InitCountMutex);
      rc = hlgMergeResult(rc, count.rc);
      handle->Attached = 0;
      if (anchor->InitCount > 0) --anchor->InitCount;
    }
    // The handle must not be used after this.
    rc = hlgMergeResult(rc, hliDeleteLocalAnchor(handle));
    rc = hlgMergeResult(rc, hosTerminate(anchor, 0));
  }
  xtrCEI_EXIT(KJFN_hlgTerminate, rc);
  return rc;
}

// Compares the extents that hold the two LSNs, not the LSNs themselves. With extents of 1000
// bytes, 1000 and 1999 are equal and 999 is less than 1000. Without a handle or an extent size the
// result is 0, the same as for equal extents.
extern "C" int hlgCompareExtentLSNs(hlgHandle handle, const LSN *a, const LSN *b) noexcept {
  xtrCEI_ENTRY(KJFN_hlgCompareExtentLsns);
  const uint32_t extent = handle != nullptr && handle->Dbcb != nullptr ? hlgExtentBytes(handle->Dbcb->Live) : 0;
  int result = 0;
  if (extent != 0) {
    const uint64_t x = hlgLSNValue(*a) / extent, y = hlgLSNValue(*b) / extent;
    result = x < y ? -1 : x > y ? 1 : 0;
  }
  xtrCEI_EXIT(KJFN_hlgCompareExtentLsns, 0);
  return result;
}

extern "C" ReturnCode hlgLSNToExtentName(hlgHandle handle, const LSN *lsn, char name[hlgEXTENT_NAME_LENGTH]) noexcept {
  xtrCEI_ENTRY(KJFN_hlgLSNToExtentName);
  ReturnCode rc = 0;
  SQLPDBCB *dbcb = handle != nullptr ? handle->Dbcb : nullptr;
  if (dbcb == nullptr || (handle->ProcessAnchor->LogFlags & hlgFLAG_STARTED) == 0) {
    rc = hrcE_NOT_STARTED;
  } else {
    // The mutex keeps Live from changing between the test against taillsn and the use of the
    // extent size.
    hosMutexGuard cf(kjlz_krcbp, &dbcb->ControlMutex);
    rc = cf.rc;
    // A null LSN or one beyond taillsn has no extent to name; name is then left unwritten.
    if (rc == 0 && !hlgIsNullLSN(*lsn) && sqlpclsn(lsn, &dbcb->Live.taillsn) <= 0) {
      LSN extentNumber;
      uint32_t remainder = 0;
      // The first division gives the running extent number, and the second leaves its remainder,
      // the number used in file names. With 1000-byte extents and a modulus of 10, LSN 12345 gives
      // 12 and then 2.
      hliBigFatDivide(lsn, hlgExtentBytes(dbcb->Live), &extentNumber, &remainder);
      hliBigFatDivide(&extentNumber, hlgEXTENT_NUMBER_MODULUS, &extentNumber, &remainder);
      std::memcpy(name, hlgEXTENT_NAME_TEMPLATE, hlgEXTENT_NAME_LENGTH);
      sqlpgufn(name, remainder);
    } else if (rc == 0) {
      rc = hrcE_LOG_RECD_NOT_FOUND;
    }
  }
  xtrCEI_EXIT(KJFN_hlgLSNToExtentName, rc);
  return rc;
}

/*
 * The log writer's side of the formatter's queues (log_archive.h): format
 * and archive requests, their replies, and the writer's hooks that use them.
 *
 * Runs in the log writer process only, on its one thread. The formatter's
 * next number (FormatterNextNumber) is the extent number the next request
 * asks for, and FormatRequestsOut counts the requests not yet answered. The
 * writer never formats an extent itself while a request is out and the
 * formatter lives: both could write the same file, and the formatter's
 * truncation would wipe pages the writer had already put there. It waits for
 * the reply instead, and formats itself only when nothing is out or the
 * formatter has ended.
 *
 * sqlpgmar and sqlpgmfm run with the control-file mutex held (from the
 * writer's page writing); sqlpgmrf and sqlpgmrp take it only to change the
 * table and the archive range.
 */
#include <cstdio>
#include <cstring>

#include "logger/log_engine.h"
#include "logger/logger_codes.h"
#include "lqm/log/log_archive.h"
#include "processes.h"
#include "trace.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kArchiveText = hlgARCHIVE_MESSAGE_BYTES - sizeof(uint32_t);
constexpr uint32_t kFormatText = hlgFORMAT_MESSAGE_BYTES - sizeof(uint32_t);
constexpr int32_t kReplySliceSeconds = 1;

bool user_exit(const LFH &l) { return (l.hflag1 & hlgLFH_USER_EXIT) != 0; }
bool log_retain(const LFH &l) { return (l.hflag1 & hlgLFH_LOG_RETAIN) != 0 && !user_exit(l); }

uint32_t following(uint32_t number) { return (number + 1) % hlgEXTENT_NUMBER_MODULUS; }

// The number the next extent of the table gets.
uint32_t next_in_table(const LFH &l) {
  return l.FileCount == 0 ? (l.nextArcFile != kNone ? l.nextArcFile : l.HeadExtentID)
                          : following(l.Extents[l.FileCount - 1u].ExtNum);
}

bool requests_out(const SQLPDBCB *dbcb) {
  return dbcb->FormatRequestsOut != 0 && dbcb->FormatterNextNumber < hlgEXTENT_NUMBER_MODULUS;
}

ExtentControl *extent_in(SQLPDBCB *d, uint32_t slot) {
  return static_cast<ExtentControl *>(hosSharedMemAddress(&d->Live.Extents[slot].Control));
}

bool extent_path(const SQLPDBCB *dbcb, uint32_t number, char *out, size_t size) {
  char name[hlgEXTENT_NAME_LENGTH];
  hlgExtentFileName(number, name);
  const int n = std::snprintf(out, size, "%s%s", dbcb->ExtentDir, name);
  return n >= 0 && static_cast<size_t>(n) < size;
}

void copy_text(char *to, size_t size, const char *from) {
  const size_t n = std::strlen(from);
  const size_t m = n < size ? n : size - 1;
  std::memcpy(to, from, m);
  to[m] = '\0';
}

// The number leaves the range of extents with archive requests outstanding.
void leave_archive_range(LFH &l, uint32_t number) {
  if (number != l.FirstArchNum) return;
  if (l.FirstArchNum == l.LastArchNum) l.FirstArchNum = l.LastArchNum = kNone;
  else l.FirstArchNum = following(l.FirstArchNum);
}

// Whether the formatter process still runs: by its identity, so that neither
// a zombie nor another process under a reused pid counts.
bool formatter_alive() {
  const LoggerProcessAnchor *p = kjlz_krcbp;
  return p != nullptr && p->FormatterPid > 0 && xcsCheckProcessIdentity(p->FormatterPid, hlgFormatterStart(*p)) == 0;
}

ReturnCode delete_extent_file(SQLPDBCB *dbcb, uint32_t number) {
  char path[sqloMAX_PATH];
  if (!extent_path(dbcb, number, path, sizeof path)) return hrcE_SQLO_PATH;
  ReturnCode rc = sqlodelete(path);
  if (rc == hrcE_SQLO_FNEX) rc = 0;
  if (rc == 0) rc = sqlosyncdir(dbcb->ExtentDir);
  return rc;
}

// Gives an extent formatted under another number the number the table expects.
ReturnCode renumber(SQLPDBCB *dbcb, uint32_t from, uint32_t to) {
  ExtentControl *e = nullptr;
  ReturnCode rc = sqlpgole(dbcb, &e, from, 0);
  if (rc != 0) return rc;
  e->Header.ExtNum = to;
  rc = sqlpgulf(&e->Header, &e->Desc);
  const ReturnCode closed = sqlpgcle(dbcb, e);
  if (rc == 0) rc = closed;
  char source[sqloMAX_PATH], target[sqloMAX_PATH];
  if (rc == 0 && (!extent_path(dbcb, from, source, sizeof source) || !extent_path(dbcb, to, target, sizeof target)))
    rc = hrcE_SQLO_PATH;
  if (rc == 0) {
    rc = sqlomove(source, target);
    if (rc == sqloFILE_EXISTED) {
      rc = sqlodelete(target);
      if (rc == 0) rc = sqlomove(source, target);
    }
  }
  if (rc == 0) rc = sqlosyncdir(dbcb->ExtentDir);
  return rc;
}

// An archive or retrieve request for an extent, its reply to come to the writer's queue.
void archive_message(const SQLPDBCB *dbcb, uint16_t type, uint32_t number, HlgArchiveMessage *m) {
  std::memset(m, 0, sizeof *m);
  m->Length = kArchiveText;
  m->Type = type;
  copy_text(m->ReplyQueue, sizeof m->ReplyQueue, dbcb->ReplyQueueName);
  m->ExtNum = number;
  copy_text(m->LogPath, sizeof m->LogPath, dbcb->LogPath);
  copy_text(m->LogName, sizeof m->LogName, dbcb->LogName);
  std::memcpy(m->PathPrefix, m->LogPath, 2);
  copy_text(m->ExtentDir, sizeof m->ExtentDir, dbcb->ExtentDir);
  hlgExtentFileName(number, m->FileName);
}

// The formatter's next request goes beyond number, unless requests are still out (they go on from their own).
void resume_after(SQLPDBCB *dbcb, uint32_t number) {
  if (!requests_out(dbcb)) dbcb->FormatterNextNumber = following(number);
}

bool in_table(const LFH &l, uint32_t number) {
  for (uint32_t s = 0; s < l.FileCount; ++s)
    if (l.Extents[s].ExtNum == number) return true;
  return false;
}

/*
 * The exit brought a copy of an extent back that no longer is in the table:
 * it is marked as such (XHDR state 0x10), so that it is deleted when it is
 * closed after its reading, as a copy retrieved in crash recovery is. The
 * readers' extent may have it open already: its image is marked too.
 */
void mark_retrieved(SQLPDBCB *dbcb, uint32_t number) {
  if (in_table(dbcb->Live, number)) return;
  if (auto *reader = static_cast<ExtentControl *>(hosSharedMemAddress(&dbcb->ReaderExtent));
      reader != nullptr && reader->Header.ExtNum == number)
    reader->Header.state |= hlgXHDR_RETRIEVED;
  ExtentControl *e = nullptr;
  if (sqlpgole(dbcb, &e, number, 0) != 0) return;
  e->Header.state |= hlgXHDR_RETRIEVED;
  sqlpgulf(&e->Header, &e->Desc);
  sqlpgcle(dbcb, e);
}

}  // namespace

extern "C" ReturnCode hliRetrieveExtent(SQLPDBCB *dbcb, uint32_t number, uint32_t wait) noexcept {
  xtrFNC_ENTRY(KJFN_hpiOpenExtent);
  ReturnCode rc = 0;
  uint32_t waiting = 0;
  if (!dbcb->ArchiveQueueOpen || dbcb->ReplyQueueName[0] == '\0') {
    rc = hrcE_SQLO_QUE_NOT_EXIST;
  } else if (sqloqque(&dbcb->ArchiveQueue, &waiting) != 0 || waiting >= hlgMAX_RETRIEVE_WAITING) {
    dbcb->RetrieveResult = 28;
    rc = hrcE_SQLO_QUE_NOT_SENT;
  } else {
    HlgArchiveMessage m;
    archive_message(dbcb, hlgMSG_RETRIEVE, number, &m);
    rc = sqlowque(&dbcb->ArchiveQueue, &m, 15u | sqloQUE_SEND_NO_WAIT);
    if (rc == hrcE_SQLO_QUE_NOT_SENT) dbcb->RetrieveResult = 28;
  }
  while (rc == 0 && wait) {
    HlgArchiveMessage m;
    std::memset(&m, 0, sizeof m);
    m.Length = kArchiveText;
    rc = sqlorque2(&dbcb->ReplyQueue, &m, sqloQUE_TRUNCATE, kReplySliceSeconds);
    if (rc == hrcE_SQLO_QUE_TIMEOUT) {
      // A formatter that has ended never answers: the extent stays missing.
      rc = formatter_alive() ? 0u : static_cast<ReturnCode>(hrcE_SQLO_QUE_NO_MSG);
      continue;
    }
    if (rc == 0 && m.Type != hlgMSG_RETRIEVE) {
      sqlperr(hlgCOMPONENT, 74, 200, 0, sizeof m.Type, &m.Type);
      rc = xecSTOP_ALL;
    } else if (rc == 0) {
      if (m.Result != 0) dbcb->RetrieveResult = m.Result;
      break;
    }
  }
  xtrFNC_EXIT(KJFN_hpiOpenExtent, rc);
  return rc;
}

extern "C" ReturnCode hliOpenFormatterQueues(SQLPDBCB *dbcb) noexcept {
  const LoggerProcessAnchor *p = kjlz_krcbp;
  const LFH &l = dbcb->Live;
  ReturnCode rc = 0;
  dbcb->FormatterNextNumber = kNone;
  dbcb->FormatRequestsOut = 0;
  dbcb->FormatQueueOpen = dbcb->ArchiveQueueOpen = 0;
  dbcb->ReplyQueueName[0] = '\0';
  const bool exit = user_exit(l);
  if (p == nullptr || (!exit && !log_retain(l))) return 0;
  const char *name = p->FormatterQueues[exit ? hlgQUEUE_USER_EXIT : hlgQUEUE_LOG_RETAIN];
  // Without a formatter (none was started for this log) the writer formats every extent itself.
  if (name[0] == '\0') return 0;
  rc = sqlooque(exit ? &dbcb->ArchiveQueue : &dbcb->FormatQueue, name, 1);
  if (rc == 0) {
    if (exit) dbcb->ArchiveQueueOpen = 1;
    else dbcb->FormatQueueOpen = 1;
    rc = sqloique(&dbcb->ReplyQueue, dbcb->ReplyQueueName);
  }
  if (rc == 0 && !exit && (l.hflag1 & hlgLFH_CONSISTENT) != 0) {
    // A log stopped cleanly gets its primary extents back ahead of need.
    for (uint32_t have = l.FileCount; have < l.logactive; ++have)
      if (sqlpgmfm(dbcb) != 0) break;
  }
  if (rc != 0) sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgilt), 64, 0, sizeof rc, &rc);
  return rc;
}

extern "C" void hliCloseFormatterQueues(SQLPDBCB *dbcb) noexcept {
  if (dbcb->ReplyQueueName[0] != '\0') {
    sqlodque(&dbcb->ReplyQueue);
    dbcb->ReplyQueueName[0] = '\0';
  }
  if (dbcb->FormatQueueOpen) sqlocque(&dbcb->FormatQueue);
  if (dbcb->ArchiveQueueOpen) sqlocque(&dbcb->ArchiveQueue);
  dbcb->FormatQueueOpen = dbcb->ArchiveQueueOpen = 0;
}

extern "C" ReturnCode sqlpgmfm(SQLPDBCB *dbcb) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgmfm);
  ReturnCode rc = 0;
  const LFH &l = dbcb->Live;
  if (!dbcb->FormatQueueOpen) {
    rc = hrcE_SQLO_QUE_NOT_EXIST;
  } else if (l.FileCount >= uint32_t{l.logactive} + l.loginactive) {
    rc = hrcE_SQLP_NOSPACE;
  } else {
    const uint32_t number = requests_out(dbcb) ? dbcb->FormatterNextNumber : next_in_table(l);
    HlgFormatMessage m;
    std::memset(&m, 0, sizeof m);
    m.Length = kFormatText;
    m.Type = hlgMSG_FORMAT;
    copy_text(m.ReplyQueue, sizeof m.ReplyQueue, dbcb->ReplyQueueName);
    m.ExtNum = number;
    m.ExtSize = l.logsize;
    m.LogId = l.LogId;
    copy_text(m.ExtentDir, sizeof m.ExtentDir, dbcb->ExtentDir);
    // Never waits: the caller holds the control-file mutex.
    rc = sqlowque(&dbcb->FormatQueue, &m, sqloQUE_SEND_NO_WAIT);
    if (rc == 0) {
      dbcb->FormatterNextNumber = following(number);
      ++dbcb->FormatRequestsOut;
    }
  }
  xtrFNC_EXIT(KJFN_sqlpgmfm, rc);
  return rc;
}

extern "C" ReturnCode sqlpgmar(SQLPDBCB *dbcb, uint32_t number) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgmar);
  ReturnCode rc = 0;
  LFH &l = dbcb->Live;
  char path[sqloMAX_PATH];
  if (!extent_path(dbcb, number, path, sizeof path)) {
    rc = hrcE_SQLO_PATH;
  } else if (sqlosearchpath(0, nullptr, path, nullptr, 0) != 0) {
    leave_archive_range(l, number);
  } else {
    if (l.FirstArchNum == kNone) l.FirstArchNum = number;
    l.LastArchNum = number;
    uint32_t waiting = 0;
    const bool refused = (l.hflag1 & hlgLFH_NO_RETRY) != 0 || (dbcb->StateFlags & 0x1840u) != 0;
    if (!refused && dbcb->ArchiveQueueOpen && sqloqque(&dbcb->ArchiveQueue, &waiting) == 0 &&
        waiting <= hlgMAX_ARCHIVE_WAITING) {
      HlgArchiveMessage m;
      archive_message(dbcb, hlgMSG_ARCHIVE, number, &m);
      rc = sqlowque(&dbcb->ArchiveQueue, &m, sqloQUE_SEND_NO_WAIT);
      // A full queue is no failure: the range keeps the number, and a restart asks again.
      if (rc == hrcE_SQLO_QUE_NOT_SENT) rc = 0;
    }
  }
  xtrFNC_EXIT(KJFN_sqlpgmar, rc);
  return rc;
}

extern "C" ReturnCode sqlpgmrf(SQLPDBCB *dbcb, uint32_t wait) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgmrf);
  void *anchor = kjlz_krcbp;
  LFH &l = dbcb->Live;
  ReturnCode rc = 0;
  uint32_t expected;
  {
    hosMutexGuard cf(anchor, &dbcb->ControlMutex);
    rc = cf.rc;
    expected = next_in_table(l);
  }
  HlgFormatMessage m;
  while (rc == 0) {
    std::memset(&m, 0, sizeof m);
    m.Length = kFormatText;
    ReturnCode r = wait ? sqlorque2(&dbcb->ReplyQueue, &m, 0, kReplySliceSeconds)
                        : sqlorque2(&dbcb->ReplyQueue, &m, sqloQUE_NO_WAIT, 0);
    if (r == hrcE_SQLO_QUE_TIMEOUT) {
      if (formatter_alive()) continue;
      // The formatter has ended: what it was asked is never answered, and the writer formats from here on.
      dbcb->FormatRequestsOut = 0;
      r = hrcE_SQLO_QUE_NO_MSG;
    }
    if (r == 0 && dbcb->FormatRequestsOut > 0) --dbcb->FormatRequestsOut;
    if (r != 0) {
      rc = r;
    } else if (m.Length != kFormatText || m.Type != hlgMSG_FORMAT) {
      rc = xecSTOP_ALL;
    } else if (m.Result == hrcE_SQLO_DISK) {
      // With nothing more out, the next request asks for the expected number again.
      if (!requests_out(dbcb)) dbcb->FormatterNextNumber = expected;
      rc = hrcE_DISK_FULL;
    } else if (m.Result != 0) {
      xtrPARMS(KJFN_sqlpgmrf, 0, "extent %u not formatted rc 0x%08x", m.ExtNum, m.Result);
      // Waiting on only while requests are still out.
      if (!requests_out(dbcb)) wait = 0;
    } else {
      break;
    }
  }
  if (rc == 0 && m.ExtNum != expected) {
    rc = renumber(dbcb, m.ExtNum, expected);
    if (rc == 0) resume_after(dbcb, expected);
  }
  ExtentControl *e = nullptr;
  if (rc == 0) rc = sqlpgole(dbcb, &e, expected, 0);
  if (rc == 0 && (e->Header.ExtSize != l.logsize || l.FileCount >= hlgMAX_EXTENTS)) {
    // Formatted for another size (or with no slot left): the writer makes its own.
    sqlpgcle(dbcb, e);
    e = nullptr;
    rc = delete_extent_file(dbcb, expected);
    if (rc == 0) rc = hrcE_SQLO_QUE_NO_MSG;
  }
  if (rc == 0) {
    XHDR &h = e->Header;
    if (l.FileCount == 0) {
      h.PId = l.LastEID;
      h.firstlsn = l.baselsn;
    } else {
      const ExtentControl *last = extent_in(dbcb, l.FileCount - 1u);
      h.PId = last != nullptr ? last->Header.CId : 0;
      sqlpalsn(last != nullptr ? &last->Header.firstlsn : &l.baselsn, hlgExtentBytes(l), &h.firstlsn);
    }
    rc = sqlpgulf(&h, &e->Desc);
    if (rc != 0) {
      sqlpgcle(dbcb, e);
      e = nullptr;
    }
  }
  if (rc == 0) {
    hosMutexGuard cf(anchor, &dbcb->ControlMutex);
    rc = cf.rc;
    if (rc == 0) {
      LogExtentEntry &entry = l.Extents[l.FileCount];
      entry.ExtNum = expected;
      entry.Control = hosSharedMemHandle(e);
      l.LastEID = e->Header.CId;
      ++l.FileCount;
      sqlpgafs(dbcb, e->Header.ExtSize);
    }
  }
  if (rc != 0 && rc != hrcE_SQLO_QUE_NO_MSG && rc != hrcE_DISK_FULL)
    sqlperr(hlgCOMPONENT, xtrFID_INDEX(KJFN_sqlpgmrf), 1, 0, sizeof rc, &rc);
  xtrFNC_EXIT(KJFN_sqlpgmrf, rc);
  return rc;
}

extern "C" ReturnCode sqlpgmrp(SQLPDBCB *dbcb, uint32_t *number) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgmrp);
  void *anchor = kjlz_krcbp;
  LFH &l = dbcb->Live;
  HlgArchiveMessage m;
  std::memset(&m, 0, sizeof m);
  m.Length = kArchiveText;
  ReturnCode rc = dbcb->ReplyQueueName[0] == '\0' ? static_cast<ReturnCode>(hrcE_SQLO_QUE_NO_MSG)
                                                   : sqlorque2(&dbcb->ReplyQueue, &m, sqloQUE_NO_WAIT, 0);
  // The reply to a retrieval the writer did not wait for (outside crash
  // recovery, hpiOpenExtent) comes here too: it only tells that the copy is
  // back (or not), which the next open of that extent finds for itself.
  while (rc == 0 && m.Length == kArchiveText && m.Type == hlgMSG_RETRIEVE) {
    xtrPARMS(KJFN_sqlpgmrp, 0, "retrieval of extent %u answered rc %u", m.ExtNum, m.Result);
    if (m.Result == 0) mark_retrieved(dbcb, m.ExtNum);
    std::memset(&m, 0, sizeof m);
    m.Length = kArchiveText;
    rc = sqlorque2(&dbcb->ReplyQueue, &m, sqloQUE_NO_WAIT, 0);
  }
  if (rc == 0 && (m.Length != kArchiveText || m.Type != hlgMSG_ARCHIVE)) {
    rc = xecSTOP_ALL;
  } else if (rc == 0 && m.Result != 0) {
    rc = m.Result;
  } else if (rc == 0) {
    *number = m.ExtNum;
    xtrPARMS(KJFN_sqlpgmrp, 0, "extent %u archived", m.ExtNum);
    hosMutexGuard cf(anchor, &dbcb->ControlMutex);
    rc = cf.rc;
    uint32_t slot = hlgMAX_EXTENTS;
    if (rc == 0) {
      leave_archive_range(l, m.ExtNum);
      for (uint32_t s = 0; s < l.FileCount; ++s)
        if (l.Extents[s].ExtNum == m.ExtNum) slot = s;
    }
    if (rc == 0 && slot == hlgMAX_EXTENTS) {
      rc = hrcE_SQLP_NOT_IN_ARRAY;
    } else if (rc == 0) {
      // Reopened for writing (an extent below the head is open read-only), marked archived.
      if (ExtentControl *old = extent_in(dbcb, slot)) rc = sqlpgcle(dbcb, old);
      l.Extents[slot].Control = NULL_HSHMEMB;
      ExtentControl *e = nullptr;
      if (rc == 0) rc = sqlpgole(dbcb, &e, m.ExtNum, 0);
      if (rc == 0) {
        e->Header.state |= hlgXHDR_GIVE_UP;
        rc = sqlpgulf(&e->Header, &e->Desc);
        if (rc == 0) l.Extents[slot].Control = hosSharedMemHandle(e);
        else sqlpgcle(dbcb, e);
      }
      if (rc == 0) rc = hrcE_SQLP_ABOVE_HEAD;
      dbcb->ControlDirty = 1;
    }
  }
  xtrFNC_EXIT(KJFN_sqlpgmrp, rc);
  return rc;
}

extern "C" void hliExtentFilled(SQLPDBCB *dbcb, uint32_t slot) noexcept {
  LFH &l = dbcb->Live;
  ReturnCode rc = 0;
  if (user_exit(l)) {
    if ((dbcb->StateFlags & hlgSTATE_ARCHIVE_PENDING) != 0 && l.FirstArchNum != kNone) {
      for (uint32_t n = l.FirstArchNum, last = l.LastArchNum; rc == 0; n = following(n)) {
        rc = sqlpgmar(dbcb, n);
        if (n == last) break;
      }
      dbcb->StateFlags &= ~hlgSTATE_ARCHIVE_PENDING;
    }
    if (rc == 0) rc = sqlpgmar(dbcb, l.Extents[slot].ExtNum);
  } else if (log_retain(l) && dbcb->FormatQueueOpen) {
    rc = sqlpgmfm(dbcb);
    if (rc == hrcE_SQLP_NOSPACE) rc = 0;
  }
  // Asking ahead is never worth failing a write for: the writer formats itself when it must.
  if (rc != 0) xtrPARMS(KJFN_sqlpgwlp, 0, "request for extent after slot %u not sent rc 0x%08x", slot, rc);
}

extern "C" ReturnCode hliTakeFormattedExtent(SQLPDBCB *dbcb, uint32_t *taken) noexcept {
  LFH &l = dbcb->Live;
  ReturnCode rc = 0;
  *taken = 0;
  if (!log_retain(l) || !dbcb->FormatQueueOpen) return 0;
  const uint32_t next = next_in_table(l);
  if (requests_out(dbcb)) {
    rc = sqlpgmrf(dbcb, 1);
    if (rc == 0) *taken = 1;
    else if (rc == hrcE_SQLO_QUE_NO_MSG) rc = 0;
  }
  if (rc == 0 && *taken == 0) {
    // The writer makes this one itself: the formatter's next request goes beyond it.
    resume_after(dbcb, next);
  }
  return rc;
}

extern "C" ReturnCode hliDrainFormatterReplies(SQLPDBCB *dbcb) noexcept {
  const LFH &l = dbcb->Live;
  ReturnCode rc = 0;
  if (log_retain(l) && dbcb->FormatQueueOpen) {
    while ((rc = sqlpgmrf(dbcb, 0)) == 0) {
    }
    if (rc == hrcE_SQLO_QUE_NO_MSG || rc == hrcE_DISK_FULL || rc == hrcE_SQLP_NOSPACE) rc = 0;
  } else if (user_exit(l) && dbcb->ArchiveQueueOpen) {
    for (;;) {
      uint32_t number = kNone;
      rc = sqlpgmrp(dbcb, &number);
      if (rc == hrcE_SQLP_NOT_IN_ARRAY) {
        // Archived and already out of the table: its file is not needed here any more.
        rc = delete_extent_file(dbcb, number);
        if (rc != 0) break;
      } else if (rc != hrcE_SQLP_ABOVE_HEAD && rc != hrcE_SQLP_NO_RETRY) {
        break;
      }
    }
    if (rc == hrcE_SQLO_QUE_NO_MSG) rc = 0;
  }
  return rc;
}

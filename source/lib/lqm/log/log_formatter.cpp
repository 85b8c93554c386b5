/*
 * The log formatter process (log_archive.h): the loop akjharmx runs, the
 * formatting of an extent ahead of need, and the archive user exit with its
 * retry.
 *
 * One thread. It creates its own request queue, publishes its name in the
 * process anchor for the role the starter chose, takes the archive mutex for
 * its whole run and posts its start result. Every request is answered on the
 * reply queue it names, except an archive the exit asked to retry: that one
 * goes back on the formatter's own queue and comes round again, at most one
 * attempt per 300 seconds of the formatter's clock.
 *
 * The exit is run by its absolute path in the logger's program directory,
 * with an environment of our own, never found through PATH and never given
 * the queue manager's environment: whoever can change PATH or the
 * environment of a queue-manager start must not choose what runs here.
 *
 * Nothing here is kept across a crash: a request in the queue when the
 * formatter dies is lost with the queue, and the writer formats that extent
 * itself (log_archive_requests.cpp).
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "logger/log_engine.h"
#include "logger/logger_codes.h"
#include "lqm/log/log_archive.h"
#include "paths.h"
#include "processes.h"
#include "trace.h"

namespace {

uint32_t system_now() {
  uint32_t t = 0;
  sqlogmt(&t);
  return t;
}
void system_rest(uint32_t seconds) { sqlorest(seconds); }

HlgArchiveClock clock_in_use{system_now, system_rest};

constexpr uint32_t kFid = xtrFID_INDEX(KJFN_kjlpgart);
constexpr uint32_t kArchiveText = hlgARCHIVE_MESSAGE_BYTES - sizeof(uint32_t);
constexpr uint32_t kFormatText = hlgFORMAT_MESSAGE_BYTES - sizeof(uint32_t);

// A received message: the largest kind, read as either.
union Request {
  HlgArchiveMessage archive;
  HlgFormatMessage format;
  HlgStopMessage stop;
  uint8_t bytes[hlgARCHIVE_MESSAGE_BYTES];
};

template <size_t N>
void terminate(char (&text)[N]) {
  text[N - 1] = '\0';
}

// Sends the message back on the reply queue it names; failures are traced only.
void reply(char (&queue)[hlgREPLY_QUEUE_BYTES], void *message, uint32_t textLength) {
  terminate(queue);
  SqloQueueHandle handle{};
  ReturnCode rc = sqlooque(&handle, queue, 1);
  if (rc == 0) {
    std::memcpy(message, &textLength, sizeof textLength);
    rc = sqlowque(&handle, message, 0);
    sqlocque(&handle);
  }
  if (rc != 0) xtrPARMS(KJFN_kjlpgart, 0, "reply to queue %s failed rc 0x%08x", queue, rc);
}

// Formats the extent the message names in the log's extent directory, closed.
void format_extent(SQLPDBCB *dbcb, HlgFormatMessage *m) {
  void *anchor = kjlz_krcbp;
  ExtentControl extent;
  std::memset(&extent, 0, sizeof extent);
  extent.Header.ExtNum = m->ExtNum;
  extent.Header.ExtSize = m->ExtSize;
  extent.Header.LogID = m->LogId;
  // The number, size and identity come from the request; the directory is the
  // control block's own, so a request can only ever write an extent of this log.
  ReturnCode rc = m->ExtSize == 0 || m->ExtNum >= hlgEXTENT_NUMBER_MODULUS
                      ? static_cast<ReturnCode>(hrcE_BAD_PARAMETER)
                      : sqlpgifl(dbcb, dbcb->ExtentDir, &extent, 1);
  if (rc == hrcE_SQLO_DISK) {
    const int lastErrno = errno;
    hosMutexGuard cf(anchor, &dbcb->ControlMutex);
    if (cf.rc == 0 && (dbcb->DeleteFlags & hlgDISK_FULL_REPORTED) == 0) {
      hosDisplayMessage(anchor, hrcE_DISK_FULL, dbcb->ExtentDir, "");
      dbcb->DeleteFlags |= hlgDISK_FULL_REPORTED;
      xcsFFST(hlgCOMPONENT, kFid, 110, hrcE_SQLO_DISK, xcsInserts(xecSTOP_ALL),
              xcsDumpList({{"sqlt_errlog_data", dbcb->ExtentDir, static_cast<uint32_t>(std::strlen(dbcb->ExtentDir))},
                           {"Last (unguaranteed) errno:", &lastErrno, sizeof lastErrno}}),
              0, 0);
    }
  }
  m->Result = rc;
}

// The first-failure report of an exit that failed (probe by its code).
void Alert(const HlgArchiveMessage *m, uint32_t probe, uint32_t code) {
  const int lastErrno = errno;
  char text[700];
  const int n = std::snprintf(text, sizeof text, "User Exit returned error on %s%.2s %s %s %s %10d",
                              m->Type == hlgMSG_ARCHIVE ? "ARCHIVE  " : "RETRIEVE ", m->PathPrefix, m->ExtentDir,
                              m->FileName, m->LogName, static_cast<int>(code));
  const uint32_t length = n < 0 ? 0u : static_cast<uint32_t>(n) < sizeof text ? static_cast<uint32_t>(n) : sizeof text - 1;
  xcsFFST(hlgCOMPONENT, kFid, probe, xecSTOP_ALL, xcsInserts(xecSTOP_ALL),
          xcsDumpList({{"sqlt_alert_errlog_data", text, length},
                       {"Last (unguaranteed) errno:", &lastErrno, sizeof lastErrno}}),
          0, 0);
}

void set_no_retry(SQLPDBCB *dbcb) {
  hosMutexGuard cf(kjlz_krcbp, &dbcb->ControlMutex);
  if (cf.rc == 0) dbcb->Live.hflag1 |= hlgLFH_NO_RETRY;
}

// Puts the message back on the formatter's own queue; false when it could not.
bool requeue(SqloQueueHandle *own, HlgArchiveMessage *m) {
  m->Length = kArchiveText;
  return sqlowque(own, m, 0) == 0;
}

/*
 * One archive or retrieve request: the exit is run unless its earliest next
 * attempt lies ahead. true when the message was kept for a later attempt
 * (no reply now).
 */
bool call_user_exit(SQLPDBCB *dbcb, SqloQueueHandle *own, HlgArchiveMessage *m, uint32_t *deferredInRow) {
  const uint32_t now = clock_in_use.Now();
  // Not before the earliest time (a clock set back waits until it passes it again).
  if (m->NextAttempt != 0 && uint64_t{now} < uint64_t{m->NextAttempt} + hlgRETRY_SECONDS) {
    uint32_t waiting = 0;
    sqloqque(own, &waiting);
    if (!requeue(own, m)) {
      set_no_retry(dbcb);
      m->Result = m->Type == hlgMSG_ARCHIVE ? static_cast<uint32_t>(hrcE_SQLP_NO_RETRY) : 4u;
      return false;
    }
    // Once every waiting message came round without being due, the next would
    // come straight back: pause, unless a new request arrives meanwhile.
    if (++*deferredInRow > waiting) {
      for (uint32_t s = 0; s < hlgRETRY_PAUSE_SECONDS; ++s) {
        uint32_t count = 0;
        if (sqloqque(own, &count) != 0 || count > waiting + 1) break;
        clock_in_use.Rest(1);
      }
      *deferredInRow = 0;
    }
    return true;
  }
  *deferredInRow = 0;
  const ReturnCode failed = sqlpgiue(m);
  if (failed != 0) {
    xtrPARMS(KJFN_kjlpgart, 0, "running the exit failed rc 0x%08x", failed);
    set_no_retry(dbcb);
  }
  const uint32_t code = m->Result;
  uint32_t probe = 0;
  switch (code) {
    case 0: return false;
    case 4: break;
    case 8: probe = 18; break;
    case 12: probe = 19; break;
    case 16: probe = 20; break;
    case 20: probe = 21; break;
    case 28: probe = 23; break;
    case 32: probe = 22; break;
    default: probe = 24;
  }
  if (probe != 0) Alert(m, probe, code);
  if (code == 4 || code == 8) {
    m->NextAttempt = now;
    if (requeue(own, m)) return true;
    set_no_retry(dbcb);
    m->Result = m->Type == hlgMSG_ARCHIVE ? static_cast<uint32_t>(hrcE_SQLP_NO_RETRY) : code;
    return false;
  }
  if (m->Type == hlgMSG_ARCHIVE) {
    set_no_retry(dbcb);
    m->Result = hrcE_SQLP_NO_RETRY;
  }
  return false;
}

}  // namespace

extern "C" void hlgSetArchiveClock(const HlgArchiveClock *clock) noexcept {
  clock_in_use = clock != nullptr && clock->Now != nullptr && clock->Rest != nullptr ? *clock
                                                                                      : HlgArchiveClock{system_now, system_rest};
}

extern "C" ReturnCode sqlpgiue(HlgArchiveMessage *m) noexcept {
  xtrFNC_ENTRY(KJFN_sqlpgiue);
  ReturnCode rc = 0;
  const char *verb = m->Type == hlgMSG_ARCHIVE ? "ARCHIVE" : m->Type == hlgMSG_RETRIEVE ? "RETRIEVE" : nullptr;
  const LoggerProcessAnchor *anchor = kjlz_krcbp;
  char program[hlgPROGRAM_DIR_BYTES + sizeof hlgUSER_EXIT_PROGRAM];
  int n = anchor != nullptr ? std::snprintf(program, sizeof program, "%s%s", anchor->ProgramDir, hlgUSER_EXIT_PROGRAM) : -1;
  if (n >= static_cast<int>(sqloMAX_PATH)) n = -1;
  if (verb == nullptr) {
    rc = xecSTOP_ALL;
  } else if (n < 0 || static_cast<size_t>(n) >= sizeof program || program[0] != '/') {
    // Only an absolute path is run: a relative one would depend on where the formatter stands.
    m->Result = 24;
  } else {
    terminate(m->LogName);
    terminate(m->ExtentDir);
    terminate(m->FileName);
    // The arguments: the program name, the verb, the log name, the extent directory and file, then an empty one.
    char arguments[sizeof hlgUSER_EXIT_PROGRAM + 9 + sizeof m->LogName + sizeof m->ExtentDir + sizeof m->FileName + 1];
    size_t at = 0;
    for (const char *part : {static_cast<const char *>(hlgUSER_EXIT_PROGRAM), verb, static_cast<const char *>(m->LogName),
                             static_cast<const char *>(m->ExtentDir), static_cast<const char *>(m->FileName)}) {
      const size_t k = std::strlen(part) + 1;
      std::memcpy(arguments + at, part, k);
      at += k;
    }
    arguments[at] = '\0';
    // The exit's whole environment: a fixed search path and the system's two roots.
    char dataRoot[XCS_MAX_PATH + 16], installRoot[XCS_MAX_PATH + 20];
    std::snprintf(dataRoot, sizeof dataRoot, "AKJ_DATA_ROOT=%s", xcsDataRoot());
    std::snprintf(installRoot, sizeof installRoot, "AKJ_INSTALL_ROOT=%s", xcsInstallRoot());
    char environment[sizeof dataRoot + sizeof installRoot + 64];
    at = 0;
    for (const char *part : {"PATH=/usr/bin:/bin", static_cast<const char *>(dataRoot), static_cast<const char *>(installRoot)}) {
      const size_t k = std::strlen(part) + 1;
      std::memcpy(environment + at, part, k);
      at += k;
    }
    environment[at] = '\0';
    pid_t pid = 0;
    SqloChildResult child{0, 0};
    const ReturnCode started = sqloexec2(program, arguments, environment, 6, 0, 0, &pid, &child);
    switch (started) {
      case 0:
        m->Result = child.Termination == 0 ? static_cast<uint32_t>(child.ExitCode) : child.Termination == 0x102 ? 32u : 28u;
        break;
      case hrcE_SQLO_PROCESS_LIMIT:
      case hrcE_SQLO_MEMORY_LIMIT:
      case hrcE_SQLO_ACCD: m->Result = 28; break;
      case hrcE_SQLO_NORES: m->Result = 4; break;
      case hrcE_SQLO_NOTFOUND: m->Result = 24; break;
      default:
        m->Result = 28;
        rc = started;
    }
    xtrPARMS(KJFN_sqlpgiue, 0, "%s %s %s: exit code %u", verb, m->ExtentDir, m->FileName, m->Result);
  }
  xtrFNC_EXIT(KJFN_sqlpgiue, rc);
  return rc;
}

extern "C" ReturnCode kjlpgart(void) noexcept {
  xtrFNC_ENTRY(KJFN_kjlpgart);
  LoggerProcessAnchor *process = kjlz_krcbp;
  void *anchor = process;
  SQLPDBCB *dbcb = hliControlBlock();
  ReturnCode rc = 0;
  if (process == nullptr || dbcb == nullptr) {
    if (process != nullptr) hosPostWaitPostArea(anchor, &process->Areas[hlgAREA_STARTUP], xecSTOP_ALL);
    rc = xecSTOP_ALL;
  } else {
    // The starter chose the role; the exit's role goes first when both are asked for.
    const uint32_t slot = (process->FormatterRole & hlgROLE_USER_EXIT) != 0 ? hlgQUEUE_USER_EXIT : hlgQUEUE_LOG_RETAIN;
    process->FormatterRole &= static_cast<uint8_t>(~(slot == hlgQUEUE_USER_EXIT ? hlgROLE_USER_EXIT : hlgROLE_LOG_RETAIN));
    SqloQueueHandle own{};
    char name[sqloQUEUE_NAME_LENGTH] = "";
    rc = sqloique(&own, name);
    const bool created = rc == 0;
    if (created) {
      std::memcpy(process->FormatterQueues[slot], name, sizeof name);
      uint64_t start = 0;
      xcsQueryProcessStartTime(getpid(), &start);
      process->FormatterStart[0] = static_cast<uint32_t>(start);
      process->FormatterStart[1] = static_cast<uint32_t>(start >> 32);
      process->FormatterPid = static_cast<int32_t>(getpid());
    }
    {
      hosMutexGuard archive(anchor, &dbcb->ArchiveMutex);
      if (rc == 0) rc = archive.rc;
      hosPostWaitPostArea(anchor, &process->Areas[hlgAREA_STARTUP], rc);
      uint32_t deferredInRow = 0;
      while (rc == 0) {
        Request m;
        std::memset(&m, 0, sizeof m);
        m.archive.Length = kArchiveText;
        const ReturnCode r = sqlorque2(&own, &m, sqloQUE_TRUNCATE, -1);
        if (r != 0) {
          xtrPARMS(KJFN_kjlpgart, 0, "receive failed rc 0x%08x", r);
          rc = r == hrcE_SQLO_QUE_BAD_HANDLE ? 0 : r;
          break;
        }
        const uint32_t got = m.archive.Length;
        const uint16_t type = m.archive.Type;
        if (got >= sizeof(uint32_t) && type == hlgMSG_STOP) break;
        if ((type == hlgMSG_ARCHIVE || type == hlgMSG_RETRIEVE) && got == kArchiveText) {
          if (!call_user_exit(dbcb, &own, &m.archive, &deferredInRow)) reply(m.archive.ReplyQueue, &m.archive, kArchiveText);
        } else if (type == hlgMSG_FORMAT && got == kFormatText) {
          deferredInRow = 0;
          format_extent(dbcb, &m.format);
          reply(m.format.ReplyQueue, &m.format, kFormatText);
        } else if (got >= offsetof(HlgFormatMessage, ExtNum) - sizeof(uint32_t)) {
          m.archive.Result = xecSTOP_ALL;
          reply(m.archive.ReplyQueue, &m.archive, got);
        }
      }
    }
    if (created) {
      process->FormatterQueues[slot][0] = '\0';
      sqlodque(&own);
    }
  }
  xtrFNC_EXIT(KJFN_kjlpgart, rc);
  return rc;
}

/*
 * The channel initiator's services (control/channel_services.h): the start
 * of the channel a trigger message asks for, the report of an agent's
 * completion message, the housekeeping pass over the status table and the
 * start of an initiator program.
 *
 * Locks: the housekeeping holds the status table lock for its whole pass,
 * agents' starts included (a started thread claims its entry after the pass);
 * the trigger takes it only inside the claim of the entry.
 *
 * Crash: an initiator that dies during a pass leaves entries initializing or
 * retrying; the next initiator's pass starts an initializing entry again once
 * its agent is gone a minute, and a retrying one at its interval.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "control/channel_control.h"
#include "definitions/definition_fields.h"
#include "events/channel_events.h"
#include "ffst.h"
#include "initiator/channel_start_throttle.h"
#include "kjm_fn.h"
#include "messages.h"
#include "processes.h"
#include "receiver/message_delivery.h"
#include "control/channel_services.h"
#include "timing/channel_clock.h"
#include "trace.h"

namespace {

using namespace rriControl;

constexpr char kInitiatorProgram[] = "runkjchi";
constexpr int32_t kNoWait = 3600;          // seconds: nothing needs the initiator before its next message
constexpr int32_t kDeadCheckAge = 300;     // seconds of quiet before an active entry's owner is checked
constexpr int32_t kInitializingWait = 60;  // seconds an initializing entry gets before it is started again
constexpr int32_t kStartingWait = 60;      // the longest wait after a start, so that its result is seen
constexpr uint32_t kErrorLogOnly = 0xF0000002u;
constexpr uint32_t kErrorLogAndConsole = 0xF0000010u;
// The public trigger message's fields.
constexpr int32_t kTriggerQueueName = 8, kTriggerData = 104, kUserData = 556, kTriggerLength = 684;
// The completion message's fields.
constexpr int32_t kCompletionPid = 28, kCompletionError = 60, kCompletionLength = 852;

static_assert(kCompletionError + sizeof(ChannelErrorRecord) <= static_cast<size_t>(kCompletionLength),
              "the error record inside a completion message");

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

// A nominal wait in seconds under the test time scale.
int32_t scaled(int32_t seconds) {
  if (seconds <= 0) return seconds;
  return static_cast<int32_t>(std::max<uint64_t>(1, rrxScaledMs(static_cast<uint64_t>(seconds) * 1000) / 1000));
}

bool names_a_channel(const char *field) { return field[0] != ' ' && field[0] != '\0'; }

void start_time_of(ChannelStatusEntry *e, pid_t pid) {
  uint64_t started = 0;
  if (xcsQueryProcessStartTime(pid, &started) != 0) started = 0;
  e->Status.OwnerProcess = static_cast<int32_t>(pid);
  e->Status.OwnerStartTime[0] = static_cast<uint32_t>(started);
  e->Status.OwnerStartTime[1] = static_cast<uint32_t>(started >> 32);
}

// Starts the entry's agent; the entry already initializing. 0 or the start's failure (then retrying).
ReturnCode start_entry(ChannelStatusEntry *e, ChannelWorkArea *wa) {
  const uint16_t flags = wa->Flags;
  if ((e->Status.Flags & rrxSF_CLUSTER) != 0) wa->Flags |= rrxWA_CLUSTER_DEF;
  int32_t owner = 0;
  ReturnCode rc = rriStartChannel(nullptr, e->Status.Definition.MCAType == rrxMCA_THREAD ? 1 : 0,
                                  e->Status.Definition.ChannelName, &owner, wa);
  wa->Flags = flags;
  if (rc == 0) {
    e->StartTime = now();
    // The agent's process owns the initializing entry until the agent claims it.
    start_time_of(e, static_cast<pid_t>(owner));
  } else if (rc == rrcE_CHANNEL_IN_USE) {
    rrxInitErrorRecord(&wa->Error);
    rc = 0;
  } else {
    e->Status.State = rrxCS_RETRYING;
  }
  return rc;
}

// ---- the trigger ----

// The first definition in name order on the transmission queue whose channel is not stopped.
ReturnCode channel_of_queue(ChannelDefFile *file, const char queue[48], ChannelDefinitionRecord *chosen,
                            ChannelStatusEntry **entry, bool verbose, ChannelWorkArea *wa) {
  std::vector<uint8_t> buffer(UINT16_MAX);
  uint16_t length = UINT16_MAX;
  ReturnCode rc = rrxGetFirstChannelDef(file, nullptr, &length, buffer.data(), wa);
  while (rc == 0) {
    const auto *d = reinterpret_cast<const ChannelDefinitionRecord *>(buffer.data());
    if (std::memcmp(d->XmitQName, queue, sizeof d->XmitQName) == 0) {
      std::memcpy(chosen, d, sizeof *chosen);
      chosen->ExitListsLength = 0;
      if (verbose) std::printf("  Channel '%.20s'\n", chosen->ChannelName);
      const ReturnCode claim = rriAddStatusEntry(chosen, rrxADD_INITIATOR, entry, wa);
      if (claim != rrcE_CHANNEL_DISABLED) return claim;
      rrxInitErrorRecord(&wa->Error);
    }
    length = UINT16_MAX;
    rc = rrxGetNextChannelDef(file, &length, buffer.data(), wa);
  }
  rrxInitErrorRecord(&wa->Error);
  return record(wa, rrcE_CHANNEL_NOT_AVAILABLE, 0, 48, queue);
}

ReturnCode trigger(ChannelWorkArea *wa, const char *message, int32_t length, bool verbose) {
  if (verbose) std::printf("Trigger:");
  if (message == nullptr || length < kTriggerLength) return record(wa, rrcE_BAD_PARAMETER, length, 0, nullptr);
  const char *queue = message + kTriggerQueueName;
  const char *name = nullptr;
  if (names_a_channel(message + kUserData)) {
    name = message + kUserData;
    if (verbose) std::printf("UserData Channel '%.20s'\n", name);
  } else if (names_a_channel(message + kTriggerData)) {
    name = message + kTriggerData;
    if (verbose) std::printf("TriggerData Channel '%.20s'\n", name);
  } else if (verbose) {
    std::printf("Xmitq '%.48s'\n", queue);
  }
  ChannelDefFile *file = nullptr;
  ReturnCode rc = rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &file, wa);
  if (rc != 0) return rc;
  ChannelDefinitionRecord d;
  ChannelStatusEntry *e = nullptr;
  if (name != nullptr) {
    char padded[20];
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, name, strnlen(name, sizeof padded));
    ChannelDefinitionRecord *found = nullptr;
    rc = rriGetChannelDef(file, padded, 0, nullptr, &found, wa);
    if (rc == 0 && found != nullptr) {
      std::memcpy(&d, found, sizeof d);
      d.ExitListsLength = 0;
      xcsFreeMem(kComponent, found);
      rc = rriAddStatusEntry(&d, rrxADD_INITIATOR, &e, wa);
    }
  } else {
    rc = channel_of_queue(file, queue, &d, &e, verbose, wa);
  }
  {
    const ErrorSnapshot keep(wa);
    (void)rrxCloseChannelDef(file, wa);
  }
  // In use, already initializing, or no active slot: nothing starts now.
  if (rc != 0 || e == nullptr) return rc;
  if ((rc = rriLockStatusTable(wa)) != 0) return rc;
  if (rriStartIntervalSet() == 0 || CheckChannelStart(verbose ? 1 : 0) == 0) {
    e->Status.StateTime = now();
    e->Status.State = rrxCS_INITIALIZING;
    rc = start_entry(e, wa);
  } else {
    e->Status.State = rrxCS_RESTART;  // the next pass starts it
  }
  rriUnlockStatusTable(wa);
  return rc;
}

// ---- the housekeeping ----

struct Pass {
  ChannelWorkArea *wa;
  bool verbose;
  int32_t now;
  int32_t budget;
  int32_t wait = kNoWait;
  int32_t waiting = 0;
  std::vector<ChannelStatusEntry *> due;  // largest overdue first
};

void lower_wait(Pass &p, int32_t seconds) {
  if (seconds < p.wait) p.wait = seconds;
}

// An active entry quiet for long whose owner has gone: told to the error log and freed.
bool ended_with_owner(Pass &p, ChannelStatusEntry *e) {
  const int32_t age = scaled(kDeadCheckAge);
  if (e->Status.Active == 0 || p.now - e->Status.LastActivityTime <= age || p.now - e->StartTime <= age) return false;
  if (rriOwnerAlive(e) != 0) {
    e->StartTime = p.now;
    return false;
  }
  ChannelErrorRecord ended;
  rrxInitErrorRecord(&ended);
  rrxError(&ended, rrcE_ABNORMAL_CHANNEL_END, 0, 0, rrxCHANNEL_NAME_LENGTH, e->Status.Definition.ChannelName, 0,
           nullptr, 0, nullptr);
  (void)rrxReportError(p.wa->Subpool, &ended, kErrorLogOnly);
  rriFreeEndedEntry(e);
  return true;
}

bool retries_left(const ChannelStatusEntry *e) { return e->Status.ShortRetriesLeft > 0 || e->Status.LongRetriesLeft > 0; }

void set_stopped(ChannelStatusEntry *e) { e->Status.State = rrxCS_STOPPED; }

// Seconds until the entry needs action (negative), how long it is overdue (0 or more), or kNoAction.
constexpr int32_t kNoAction = -kNoWait;
int32_t need_of(Pass &p, ChannelStatusEntry *e) {
  const ChannelStatus &s = e->Status;
  const int32_t since = p.now - s.StateTime;
  const bool active = s.Active != 0;
  switch (s.State) {
    case rrxCS_STOPPING:
      return active ? -10 : kNoAction;
    case rrxCS_RETRYING: {
      if (active) return -10;
      if (!retries_left(e)) {
        set_stopped(e);
        return kNoAction;
      }
      const int32_t interval = s.ShortRetriesLeft > 0 ? s.Definition.ShortRetryInterval : s.Definition.LongRetryInterval;
      return since - scaled(interval);
    }
    case rrxCS_STARTING:
      if (active) return -10;
      ++p.waiting;
      return since;
    case rrxCS_INITIALIZING: {
      if (active) return -60;
      const int32_t n = since - scaled(kInitializingWait);
      return n >= 0 && rriOwnerAlive(e) != 0 ? kNoAction : n;
    }
    case rrxCS_RESTART:
      if (active) return -5;
      ++p.waiting;
      return 0;
    default:
      return kNoAction;
  }
}

ReturnCode visit(ChannelStatusEntry *e, void *context) {
  Pass &p = *static_cast<Pass *>(context);
  if (ended_with_owner(p, e)) return 0;
  const ChannelStatus &s = e->Status;
  if (p.verbose) {
    char when[20];
    const time_t t = s.StateTime;
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    std::printf("%c%s%s %20.20s %19.19s", s.Active != 0 ? '*' : ' ', (s.Flags & rrxSF_CLUSTER) != 0 ? ">>" : "  ",
                rriStateLabel(s.State), s.Definition.ChannelName, when);
  }
  if (s.Active != 0 || s.State == rrxCS_INITIALIZING) --p.budget;
  const int32_t n = need_of(p, e);
  if (n < 0) {
    lower_wait(p, -n);
    if (p.verbose) std::printf(" Next Event = %ld\n", static_cast<long>(-n));
    return 0;
  }
  if (p.verbose) std::printf(" Overdue    = %ld\n", static_cast<long>(n));
  e->Overdue = n;
  auto at = std::find_if(p.due.begin(), p.due.end(), [n](const ChannelStatusEntry *d) { return d->Overdue <= n; });
  p.due.insert(at, e);
  return 0;
}

// One due entry: started, left waiting for a slot, or stopped; false ends the work through the list.
bool act_on(Pass &p, ChannelStatusEntry *e) {
  ChannelStatus &s = e->Status;
  if (!retries_left(e) && s.State == rrxCS_RETRYING) {
    set_stopped(e);
    return true;
  }
  const bool inactive = s.Active == 0;
  const bool startable = inactive && (s.State == rrxCS_RETRYING || s.State == rrxCS_RESTART || s.State == rrxCS_STARTING);
  if ((startable && p.budget > 0) || s.State == rrxCS_INITIALIZING) {
    if (rriStartIntervalSet() != 0) {
      if (const int32_t r = CheckChannelStart(p.verbose ? 1 : 0); r > 0) {
        lower_wait(p, r);
        return false;
      }
    }
    if (p.verbose) std::printf("Starting %20.20s Slots(%ld)\n", s.Definition.ChannelName, static_cast<long>(p.budget));
    if (p.wait > kStartingWait) p.wait = kStartingWait;
    if (s.State == rrxCS_STARTING) {
      const ErrorSnapshot keep(p.wa);
      (void)rriEvent(rrxEV_ACTIVATED, 0, s.Definition.ChannelName, nullptr, p.wa, e);
    }
    s.StateTime = p.now;
    if (s.State != rrxCS_INITIALIZING) --p.budget;
    s.State = rrxCS_INITIALIZING;
    s.WaitingForSlot = 0;
    if (s.ShortRetriesLeft > 0) --s.ShortRetriesLeft;
    else if (s.LongRetriesLeft > 0) --s.LongRetriesLeft;
    if (start_entry(e, p.wa) != 0) {
      // Told to the error log now: the next start of the channel is its retry.
      if (p.wa->Error.Code != 0) (void)rrxReportError(p.wa->Subpool, &p.wa->Error, 0);
    }
  } else if (inactive && (s.State == rrxCS_RETRYING || s.State == rrxCS_RESTART)) {
    const ErrorSnapshot keep(p.wa);
    (void)rriEvent(rrxEV_NOT_ACTIVATED, 0, s.Definition.ChannelName, nullptr, p.wa, e);
    s.State = rrxCS_STARTING;
    s.WaitingForSlot = 1;
    s.StateTime = p.now - e->Overdue;  // its wait for a slot keeps counting
    ++p.waiting;
  }
  if (p.verbose) {
    char when[20];
    const time_t t = s.StateTime;
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    std::printf("%c%s %20.20s %19.19s \n", s.Active != 0 ? '*' : ' ', rriStateLabel(s.State), s.Definition.ChannelName,
                when);
  }
  return true;
}

ReturnCode check_channels(ChannelWorkArea *wa, InitiatorEntry *own, int32_t *waitMs, bool verbose) {
  if (rrxAccessStatusTable(1, wa) != 0 || rriLockStatusTable(wa) != 0) {
    rrxError(&wa->Error, rrcE_STATUS_TABLE_ERROR, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    *waitMs = kNoWait * 1000;
    return 0;
  }
  SetPerformanceVariables(verbose ? 1 : 0);
  Pass p{wa, verbose, now(), 0};
  if (own != nullptr) own->WakeCount = 0;
  if (verbose) {
    char when[20];
    const time_t t = p.now;
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    std::printf("CheckChannels %19.19s\n", when);
  }
  ChannelStatusHeader *t = wa->StatusTable;
  if (wa->Config.ActiveGiven != 0) {
    p.budget = wa->Config.MaxActiveChannels;
    t->ActiveLimit = wa->Config.MaxActiveChannels;
  } else {
    p.budget = static_cast<int32_t>((t->TableSize - t->HeaderLength) / sizeof(ChannelStatusEntry)) + 1;
  }
  ReturnCode rc = rriVisitEntries(wa, visit, &p);
  if (verbose) std::printf("Slots(%ld) Waiting(%d)\n", static_cast<long>(p.budget), p.waiting);
  if (rc == 0)
    for (ChannelStatusEntry *e : p.due)
      if (!act_on(p, e)) break;
  p.wait = std::max(p.wait, rriMinimumWait());
  if (wa->Config.ChinitDiscint > 0) p.wait = std::min(p.wait, wa->Config.ChinitDiscint);
  t->Waiting = static_cast<uint16_t>(std::max(0, p.waiting));
  if (own != nullptr) own->NextScanTime = p.now + p.wait;
  rriUnlockStatusTable(wa);
  if (verbose) std::printf("Slots(%ld) Waiting(%d) Sleep(%d)\n", static_cast<long>(p.budget), p.waiting, p.wait);
  *waitMs = p.wait * 1000;
  return 0;
}

// ---- the completion message and the initiator's start ----

ReturnCode completion(const KJMD *md, const char *message, int32_t length) {
  if (md == nullptr || md->Feedback == 0 || md->Feedback == KJFB_CHANNEL_COMPLETED) return 0;
  if (message == nullptr || length < kCompletionLength) return rrcE_BAD_PARAMETER;
  ChannelErrorRecord e;
  std::memcpy(&e, message + kCompletionError, sizeof e);
  // The texts live as long as the inserts that point at them; each is bounded by its own length.
  const std::string text1(e.Text1, std::min<size_t>(e.Text1Length, rrxERROR_TEXT_MAX)),
      text2(e.Text2, std::min<size_t>(e.Text2Length, rrxERROR_TEXT_MAX)),
      text3(e.Text3, std::min<size_t>(e.Text3Length, rrxERROR_TEXT_MAX));
  const MessageInserts inserts = xcsInserts(static_cast<uint32_t>(e.Number1), static_cast<uint32_t>(e.Number2),
                                            text1.c_str(), text2.c_str(), text3.c_str());
  const ReturnCode rc = xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, e.Code, inserts, kErrorLogOnly);
  if (md->Feedback != KJFB_CHANNEL_FAIL_RETRY) {
    (void)xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, e.Code, inserts, kErrorLogAndConsole);
    char name[21];
    std::snprintf(name, sizeof name, "%.20s", message);
    if (char *blank = std::strchr(name, ' ')) *blank = '\0';
    char pid[31];
    std::snprintf(pid, sizeof pid, "%.30s", message + kCompletionPid);
    (void)xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, rrcE_ABNORMAL_CHANNEL_END, xcsInserts(0, 0, name, pid),
                                      kErrorLogAndConsole);
  }
  return rc;
}

ReturnCode start_initiator(const char queue[48], ChannelWorkArea *wa) {
  ControlConnection connection{wa};
  ReturnCode rc = connection.Open();
  if (rc != 0) return rc;
  if (wa->QMgrName[0] == ' ' || wa->QMgrName[0] == '\0') (void)rrxQueryQMName(wa);
  // An initiator that serves the queue holds it for exclusive input.
  KJOD od = queue_descriptor(queue);
  KJHOBJ hobj = 0;
  int32_t cc = 0, rs = 0;
  KJOPEN(wa->Hconn, &od, KJOO_INPUT_EXCLUSIVE | KJOO_FAIL_IF_QUIESCING, &hobj, &cc, &rs);
  if (cc == KJCC_FAILED) return record(wa, rrcE_KJOPEN_FAILED, rs, 48, queue, 48, wa->QMgrName);
  KJCLOSE(wa->Hconn, &hobj, KJCO_NONE, &cc, &rs);
  const std::string directory = program_directory(wa);
  const std::string path = directory.empty() ? kInitiatorProgram : directory + "/" + kInitiatorProgram;
  std::string arguments;
  for (const std::string &a : {std::string(kInitiatorProgram), std::string("-q"), std::string(queue, 48),
                               std::string("-m"), std::string(wa->QMgrName, 48)})
    arguments.append(a).push_back('\0');
  arguments.push_back('\0');
  pid_t pid = 0;
  rc = xcsExecProgram(path.c_str(), xcsEXEC_NORMAL, arguments.data(), nullptr, xcsEXEC_DETACHED, 0, &pid);
  if (rc != 0) return record(wa, rc, 0, static_cast<int32_t>(path.size()), path.c_str());
  return 0;
}

}  // namespace

extern "C" ReturnCode riiTriggerMessage(ChannelWorkArea *wa, const KJMD *, const void *message, int32_t length,
                                        int32_t debug) noexcept {
  xtrFNC_ENTRY(KJFN_riiTriggerMessage);
  const bool verbose = debug != 0 || (wa->Flags & rrxWA_VERBOSE) != 0;
  const ReturnCode rc = trigger(wa, static_cast<const char *>(message), length, verbose);
  xtrFNC_EXIT(KJFN_riiTriggerMessage, rc);
  return rc;
}

extern "C" ReturnCode riiCompletionMessage(const KJMD *descriptor, const void *message, int32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_riiCompletionMessage);
  const ReturnCode rc = completion(descriptor, static_cast<const char *>(message), length);
  xtrFNC_EXIT(KJFN_riiCompletionMessage, rc);
  return rc;
}

extern "C" ReturnCode riiCheckChannels(ChannelWorkArea *wa, InitiatorEntry *entry, int32_t *waitMs,
                                       int32_t debug) noexcept {
  xtrFNC_ENTRY(KJFN_riiCheckChannels);
  int32_t ignored = 0;
  const ReturnCode rc = check_channels(wa, entry, waitMs != nullptr ? waitMs : &ignored, debug != 0);
  xtrFNC_EXIT(KJFN_riiCheckChannels, rc);
  return rc;
}

extern "C" ReturnCode rrxStartChannelInitiator(const char queueName[48], ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxStartChannelInitiator);
  const ReturnCode rc = start_initiator(queueName, wa);
  xtrFNC_EXIT(KJFN_rrxStartChannelInitiator, rc);
  return rc;
}

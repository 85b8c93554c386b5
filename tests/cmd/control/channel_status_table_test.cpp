// The channel status table against a running queue manager: applications that
// are children of this binary attach the table through their connections,
// claim entries as the agents and the initiator do, die holding them, and read
// entries while another process changes them.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "application.h"
#include "channel_checks.h"
#include "control/channel_stop.h"
#include "exit_status.h"
#include "kjm_rc.h"
#include "mutex_semaphores.h"
#include "processes.h"
#include "session/channel_session.h"
#include "status/channel_status_table.h"
#include "timing/channel_clock.h"

namespace {

using kjmtest::Application;
using kjmtest::Child;
using kjmtest::Padded;
using kjmtest::QueueManagerFixture;

constexpr const char *kTimeScale = "0.05";

using Checks = kjmtest::ChannelChecks;

// A child's connection and its channel work area on it.
struct Agent {
  Application app;
  ChannelWorkArea wa;
  bool Connect() {
    if (app.Connect().compCode != 0) return false;
    rrxInitWorkArea(&wa, kjmtest::kQM);
    wa.Hconn = static_cast<int32_t>(app.hconn);
    return true;
  }
  ~Agent() {
    (void)rrxReleaseStatusTable(&wa);
    int32_t cc = 0, rs = 0;
    if (app.hconn != KJHC_UNUSABLE_HCONN) KJDISC(&app.hconn, &cc, &rs);
  }
};

ChannelDefinitionRecord Definition(const std::string &name, int32_t type, const std::string &connection = "") {
  ChannelDefinitionRecord d;
  rriDefaultDefinition(&d);
  std::memcpy(d.ChannelName, Padded(name, 20).data(), 20);
  d.ChannelType = type;
  std::memcpy(d.ConnectionName, Padded(connection, 264).data(), 264);
  d.LongRetryCount = 7;
  d.ShortRetryCount = 3;
  return d;
}

// The entry of a channel as the table holds it, in use or not (the last one with the name).
ChannelStatusEntry *RawEntry(ChannelWorkArea &wa, const std::string &name) {
  auto *t = wa.StatusTable;
  auto *base = reinterpret_cast<uint8_t *>(t);
  ChannelStatusEntry *found = nullptr;
  for (int32_t at = t->HeaderLength; at < t->HighWater; at += static_cast<int32_t>(sizeof(ChannelStatusEntry))) {
    auto *e = reinterpret_cast<ChannelStatusEntry *>(base + at);
    if (std::memcmp(e->Status.Definition.ChannelName, Padded(name, 20).data(), 20) == 0) found = e;
  }
  return found;
}

int InUseCount(ChannelWorkArea &wa) {
  int count = 0;
  HCHLSTATUS h = nullptr;
  ChannelStatus s;
  for (;;) {
    HCHLSTATUS previous = h;
    const ReturnCode rc = rrxGetNextStatusEntry(&h, &s, &wa);
    if (h != previous) (void)rrxReleaseStatusEntry(previous, &wa);
    if (rc != 0) break;
    ++count;
  }
  (void)rrxReleaseStatusEntry(h, &wa);
  return count;
}

// ---- claims as one table -------------------------------------------------------------------

KJM_CHILD(claims) {
  Checks c;
  Agent a;
  if (!a.Connect()) return 100;
  ChannelWorkArea &wa = a.wa;
  // A walk without a connection (as an end command's walk that could not connect) is told so.
  ChannelWorkArea unconnected;
  rrxInitWorkArea(&unconnected, kjmtest::kQM);
  HCHLSTATUS none = nullptr;
  ChannelStatus status;
  c.Code(rrxGetNextStatusEntry(&none, &status, &unconnected), KJRC_HCONN_ERROR, "a walk without a connection");
  // The queue manager's start makes the table when it restores the saved channel status.
  c.Code(rrxAccessStatusTable(0, &wa), 0, "attach without creation finds the table the start made");
  (void)rrxReleaseStatusTable(&wa);
  c.Code(rrxAccessStatusTable(1, &wa), 0, "attach with creation");
  if (wa.StatusTable == nullptr) return 101;
  const ChannelStatusHeader *t = wa.StatusTable;
  c.Expect(t->HeaderLength == sizeof(ChannelStatusHeader) + 3 * sizeof(InitiatorEntry), "three initiator slots");
  c.Expect(t->TableSize == t->HeaderLength + 100 * static_cast<int32_t>(sizeof(ChannelStatusEntry)),
           "room for 100 entries: " + std::to_string(t->TableSize));
  c.Expect(t->Generation == rrxSTATUS_FIRST_GENERATION && std::memcmp(t->StrucId, "RSTH", 4) == 0, "a fresh header");

  // Initiator slots: found only once claimed; three of them.
  InitiatorEntry *slot = nullptr;
  c.Code(rriAccessInitEntry(Padded("INITQ.NONE", 48).data(), 0, &slot, &wa), rrcE_INIT_NOT_FOUND, "no slot yet");
  for (const char *q : {"INITQ.1", "INITQ.2", "INITQ.3"})
    c.Code(rriAccessInitEntry(Padded(q, 48).data(), 1, &slot, &wa), 0, std::string("claim ") + q);
  c.Code(rriAccessInitEntry(Padded("INITQ.4", 48).data(), 1, &slot, &wa), rrcE_INIT_TABLE_FULL, "a fourth slot");
  c.Code(rriAccessInitEntry(Padded("INITQ.2", 48).data(), 0, &slot, &wa), 0, "find a claimed slot");
  c.Expect(slot != nullptr && slot->ProcessId == static_cast<int32_t>(getpid()), "the slot names its initiator");

  // Which initiator an ending agent wakes for a retry at now + 60.
  InitiatorEntry *slots = reinterpret_cast<InitiatorEntry *>(wa.StatusTable + 1);
  const int32_t now = static_cast<int32_t>(time(nullptr));
  struct Wake {
    const char *what;
    int32_t scans[3];
    int woken;
    int32_t send;
  } wakes[] = {
      {"one scans soon enough by itself", {now - 10, now + 30, now + 500}, 1, 0},
      {"none scans in time: the latest is sent a message", {now - 10, now + 900, now + 500}, 1, 1},
      {"none scans after now: the latest is sent a message", {now - 30, now - 10, now - 20}, 1, 1},
  };
  for (const Wake &w : wakes) {
    for (int i = 0; i < 3; ++i) slots[i].NextScanTime = w.scans[i];
    InitiatorEntry *woken = nullptr;
    int32_t send = -1;
    c.Code(rriCheckInitiators(&woken, now + 60, &send, &wa), 0, w.what);
    c.Expect(woken == &slots[w.woken] && send == w.send,
             std::string(w.what) + ": slot " + std::to_string(woken - slots) + " send " + std::to_string(send));
  }

  struct Claim {
    const char *what;
    const char *name;
    int32_t type;
    const char *connection;
    int32_t mode;
    ReturnCode rc;
    int state;  // -1: no entry
  };
  // MaxActiveChannels is 2.
  const Claim claims[] = {
      {"a receiver", "RCVR.A", rrxCT_RECEIVER, "host.one", rrxADD_RESPONDER, 0, rrxCS_BINDING},
      {"a second instance from another partner", "RCVR.A", rrxCT_RECEIVER, "host.two", rrxADD_RESPONDER, 0,
       rrxCS_BINDING},
      {"a second instance from the same partner", "RCVR.A", rrxCT_RECEIVER, "host.one", rrxADD_RESPONDER,
       rrcE_CHANNEL_IN_USE, -1},
      {"a third active channel, a sender", "SDR.WAIT", rrxCT_SENDER, "", rrxADD_CALLER, rrcE_MAX_ACTIVE_CHANNELS,
       rrxCS_STARTING},
      {"a third active channel, a receiver", "RCVR.B", rrxCT_RECEIVER, "host.one", rrxADD_RESPONDER,
       rrcE_MAX_ACTIVE_CHANNELS, -1},
      {"a ping without an active slot", "SDR.PING", rrxCT_SENDER, "", rrxADD_PING, 0, rrxCS_BINDING},
  };
  for (const Claim &k : claims) {
    rrxInitErrorRecord(&wa.Error);
    ChannelDefinitionRecord d = Definition(k.name, k.type, k.connection);
    ChannelStatusEntry *e = nullptr;
    c.Code(rriAddStatusEntry(&d, k.mode, &e, &wa), k.rc, k.what);
    c.Expect((e == nullptr) == (k.state < 0), std::string(k.what) + ": an entry or none as expected");
    if (e != nullptr) {
      c.Expect(e->Status.State == k.state, std::string(k.what) + ": state " + std::to_string(e->Status.State));
      c.Expect(e->Status.OwnerProcess == static_cast<int32_t>(getpid()) && e->InUse == 1, "owned and in use");
      c.Expect(e->Status.LongRetriesLeft == 7 && e->Status.ShortRetriesLeft == 3, "retries from the definition");
    }
    if (k.rc == rrcE_MAX_ACTIVE_CHANNELS) c.Expect(wa.Error.Number1 == 2, "MaxActiveChannels as the first insert");
  }
  ChannelStatusEntry *waiting = RawEntry(wa, "SDR.WAIT");
  c.Expect(waiting != nullptr && waiting->Status.WaitingForSlot == 1 && waiting->Status.Active == 0,
           "the waiting sender is marked so");

  // Two ends free their active slots (stopping and inactive entries are freed, a retrying one stays).
  ChannelStatusEntry *one = RawEntry(wa, "RCVR.A");
  ChannelStatusEntry *ping = RawEntry(wa, "SDR.PING");
  one->Status.State = rrxCS_STOPPING;
  c.Code(rriDeleteStatusEntry(one, &wa), 0, "the end of a stopping agent");
  c.Expect(one->InUse == 0, "a stopping agent's entry is freed");
  ping->Status.State = rrxCS_RETRYING;
  c.Code(rriDeleteStatusEntry(ping, &wa), 0, "the end of a retrying agent");
  c.Expect(ping->InUse == 1 && ping->Status.State == rrxCS_RETRYING, "a retrying entry stays");
  ping->Status.Active = 0;

  // A running sender, started again; then stopped.
  ChannelDefinitionRecord sdr = Definition("SDR.RUN", rrxCT_SENDER);
  ChannelStatusEntry *run = nullptr;
  c.Code(rriAddStatusEntry(&sdr, rrxADD_CALLER, &run, &wa), 0, "a sender starts");
  ChannelStatusEntry *again = nullptr;
  c.Code(rriAddStatusEntry(&sdr, rrxADD_CALLER, &again, &wa), rrcE_CHANNEL_IN_USE, "a second start of it");
  c.Expect(std::string(wa.Error.Text1) == "SDR.RUN", "the channel named: " + std::string(wa.Error.Text1));
  run->Status.State = rrxCS_STOPPED;
  run->Status.Active = 0;
  for (int32_t mode : {rrxADD_CALLER, rrxADD_RESPONDER, rrxADD_INITIATOR}) {
    ChannelStatusEntry *e = nullptr;
    c.Code(rriAddStatusEntry(&sdr, mode, &e, &wa), rrcE_CHANNEL_DISABLED, "a stopped channel in mode " + std::to_string(mode));
  }
  ChannelStatusEntry *stop = nullptr;
  c.Code(rriAddStatusEntry(&sdr, rrxADD_PING, &stop, &wa), 0, "a ping of a stopped channel");
  c.Expect(stop == run && stop->Status.State == rrxCS_STOPPED, "the ping keeps the stopped state in its entry");
  stop->Status.Active = 0;
  ChannelStatusEntry *restore = nullptr;
  c.Code(rriAddStatusEntry(&sdr, rrxADD_STOP_OR_RESTORE, &restore, &wa), 0, "a status restore of it");
  c.Expect(restore == run && run->Status.State == rrxCS_BINDING, "takes the stopped entry");
  run->Status.State = rrxCS_INACTIVE;
  c.Code(rriDeleteStatusEntry(run, &wa), 0, "its end");

  // The initiator's start of a channel it is already starting.
  ChannelDefinitionRecord init = Definition("SDR.INIT", rrxCT_SENDER);
  ChannelStatusEntry *starting = nullptr;
  c.Code(rriAddStatusEntry(&init, rrxADD_INITIATOR, &starting, &wa), 0, "the initiator prepares a start");
  c.Expect(starting != nullptr && starting->Status.State == rrxCS_INITIALIZING && starting->Status.Active == 0,
           "initializing and not active");
  ChannelStatusEntry *twice = nullptr;
  c.Code(rriAddStatusEntry(&init, rrxADD_INITIATOR, &twice, &wa), rrcW_ALREADY_STARTED, "and again");
  c.Expect(twice == nullptr && starting->Status.State == rrxCS_INITIALIZING, "nothing changed");

  // Fill the table: every claim takes an entry (waiting senders too) until 100 are in use.
  ReturnCode rc = 0;
  int made = 0;
  for (int i = 0; i < 200 && rc != rrcE_STATUS_TABLE_FULL; ++i) {
    ChannelDefinitionRecord d = Definition("FILL." + std::to_string(i), rrxCT_SENDER);
    ChannelStatusEntry *e = nullptr;
    rc = rriAddStatusEntry(&d, rrxADD_CALLER, &e, &wa);
    if (e != nullptr) ++made;
  }
  c.Code(rc, rrcE_STATUS_TABLE_FULL, "a claim beyond MaxChannels");
  c.Expect(InUseCount(wa) == 100, "100 entries in use: " + std::to_string(InUseCount(wa)));

  // A damaged entry stops a claim with the report.
  ChannelStatusEntry *damaged = RawEntry(wa, "FILL.3");
  std::memcpy(damaged->StrucId, "XXXX", 4);
  ChannelDefinitionRecord late = Definition("LATE", rrxCT_SENDER);
  ChannelStatusEntry *e = nullptr;
  c.Code(rriAddStatusEntry(&late, rrxADD_CALLER, &e, &wa), rrcE_STATUS_TABLE_CORRUPT, "a claim over a damaged entry");
  std::memcpy(damaged->StrucId, "RSTE", 4);
  return c.failures;
}

// Attaches with creation at the same moment as the others and claims a channel of its own.
KJM_CHILD(attach_at_once) {
  Agent a;
  if (!a.Connect()) return 100;
  const std::string go = argv[1];
  while (access(go.c_str(), F_OK) != 0) usleep(1000);
  if (rrxAccessStatusTable(1, &a.wa) != 0) return 101;
  ChannelDefinitionRecord d = Definition(std::string("AT.ONCE.") + argv[2], rrxCT_SENDER);
  ChannelStatusEntry *e = nullptr;
  if (rriAddStatusEntry(&d, rrxADD_CALLER, &e, &a.wa) != 0) return 102;
  kjmtest::ChildSignal("claimed");
  pause();
  return 0;
}

// Two threads of one process, as a listener's responders: the first attaches the table and
// claims a channel, the second claims another; the first releases its work area and ends. The
// second thread's entry must still be there to read and the table to walk.
KJM_CHILD(threads_share_the_table) {
  std::atomic<int> step{0};
  int first = 0;
  std::thread earlier([&] {
    {
      Agent a;
      ChannelDefinitionRecord d = Definition("FIRST.THREAD", rrxCT_SENDER);
      ChannelStatusEntry *e = nullptr;
      if (!a.Connect()) first = 100;
      else if (rriAddStatusEntry(&d, rrxADD_CALLER, &e, &a.wa) != 0) first = 101;
      step = 1;
      while (step.load() < 2) usleep(1000);
    }
    step = 3;
  });
  while (step.load() < 1) usleep(1000);
  Agent b;
  ChannelDefinitionRecord d = Definition("SECOND.THREAD", rrxCT_SENDER);
  ChannelStatusEntry *e = nullptr;
  const bool claimed = first == 0 && b.Connect() && rriAddStatusEntry(&d, rrxADD_CALLER, &e, &b.wa) == 0;
  step = 2;
  earlier.join();
  if (!claimed) return first != 0 ? first : 102;
  if (std::memcmp(e->Status.Definition.ChannelName, Padded("SECOND.THREAD", 20).data(), 20) != 0) return 103;
  return InUseCount(b.wa) == 2 ? 0 : 104;
}

KJM_CHILD(count_entries) {
  Agent a;
  if (!a.Connect()) return 100;
  return InUseCount(a.wa);
}

// ---- dead owners --------------------------------------------------------------------------

// Claims a channel (or takes the table's mutex) and waits to be killed.
KJM_CHILD(owner) {
  Agent a;
  if (!a.Connect()) return 100;
  if (std::string(argv[1]) == "mutex") {
    if (rrxAccessStatusTable(1, &a.wa) != 0 || xcsRequestMutexSem(a.wa.StatusMutex, -1) != 0) return 101;
  } else {
    ChannelDefinitionRecord d = Definition(argv[1], rrxCT_SENDER);
    ChannelStatusEntry *e = nullptr;
    if (rriAddStatusEntry(&d, rrxADD_CALLER, &e, &a.wa) != 0) return 102;
  }
  kjmtest::ChildSignal("claimed");
  pause();
  return 0;
}

KJM_CHILD(after_death) {
  Checks c;
  Agent a;
  if (!a.Connect()) return 100;
  ChannelWorkArea &wa = a.wa;
  c.Code(rrxAccessStatusTable(0, &wa), 0, "attach");
  if (wa.StatusTable == nullptr) return 101;
  ChannelStatusEntry *dead = RawEntry(wa, "DEAD.SDR");
  c.Expect(dead != nullptr && dead->InUse == 1, "the killed owner's entry is in use until someone looks");
  HCHLSTATUS h = nullptr;
  c.Code(rrxAccessStatusEntry(Padded("DEAD.SDR", 20).data(), &h, &wa), rrcE_NOT_FOUND, "the killed owner's channel");
  c.Expect(dead->InUse == 0 && dead->Status.State == rrxCS_ENDED && dead->Status.SavedState == rrxCS_ENDED,
           "freed with state 255");
  ChannelDefinitionRecord d = Definition("DEAD.SDR", rrxCT_SENDER);
  ChannelStatusEntry *e = nullptr;
  c.Code(rriAddStatusEntry(&d, rrxADD_CALLER, &e, &wa), 0, "a new start of the channel");

  // Owners named by the id of a live process: dead unless its start time is theirs too.
  uint64_t parentStart = 0;
  (void)xcsQueryProcessStartTime(getppid(), &parentStart);
  struct Case {
    const char *name;
    uint64_t start;
    ReturnCode rc;
  } cases[] = {{"REUSED.SDR", parentStart + 1, rrcE_NOT_FOUND}, {"LIVE.SDR", parentStart, 0}};
  for (const Case &k : cases) {
    ChannelDefinitionRecord kd = Definition(k.name, rrxCT_SENDER);
    ChannelStatusEntry *ke = nullptr;
    c.Code(rriAddStatusEntry(&kd, rrxADD_CALLER, &ke, &wa), 0, std::string("claim ") + k.name);
    if (ke == nullptr) continue;
    ke->Status.OwnerProcess = static_cast<int32_t>(getppid());
    ke->Status.OwnerStartTime[0] = static_cast<uint32_t>(k.start);
    ke->Status.OwnerStartTime[1] = static_cast<uint32_t>(k.start >> 32);
    HCHLSTATUS kh = nullptr;
    c.Code(rrxAccessStatusEntry(Padded(k.name, 20).data(), &kh, &wa), k.rc, std::string("find ") + k.name);
    (void)rrxReleaseStatusEntry(kh, &wa);
  }
  return c.failures;
}

// ---- readers without the mutex ---------------------------------------------------------------

// The statistics as the owner writes them: every byte of both areas holds one value.
bool Consistent(const ChannelStatus &s) {
  for (uint8_t b : s.Statistics1)
    if (b != s.Statistics1[0]) return false;
  for (uint8_t b : s.Statistics2)
    if (b != s.Statistics1[0]) return false;
  return true;
}

KJM_CHILD(updater) {
  Agent a;
  if (!a.Connect()) return 100;
  ChannelDefinitionRecord d = Definition("BUSY.SDR", rrxCT_SENDER);
  ChannelStatusEntry *e = nullptr;
  if (rriAddStatusEntry(&d, rrxADD_CALLER, &e, &a.wa) != 0) return 101;
  kjmtest::ChildSignal("claimed");
  const std::string stop = argv[1];
  // Half of the time in the middle of a change, so that many first copies are torn.
  for (uint8_t v = 1; access(stop.c_str(), F_OK) != 0; ++v) {
    rriBeginStatusUpdate(e);
    for (uint8_t &b : e->Status.Statistics1) std::atomic_ref<uint8_t>(b).store(v, std::memory_order_relaxed);
    usleep(300);
    for (uint8_t &b : e->Status.Statistics2) std::atomic_ref<uint8_t>(b).store(v, std::memory_order_relaxed);
    rriEndStatusUpdate(e);
    usleep(300);
  }
  return 0;
}

// 0 when every copy was whole; 1 when one was torn. A read may fail (0x20009522) rather than give
// a torn copy when the owner stays in the middle of a change through every retry (a loaded machine).
KJM_CHILD(reader) {
  Agent a;
  if (!a.Connect()) return 100;
  HCHLSTATUS h = nullptr;
  if (rrxAccessStatusEntry(Padded("BUSY.SDR", 20).data(), &h, &a.wa) != 0) return 101;
  int torn = 0;
  for (int i = 0; i < 1000; ++i) {
    ChannelStatus s;
    const ReturnCode rc = rrxQueryStatusEntry(h, &s, &a.wa);
    if (rc == rrcE_STATUS_TABLE_ERROR) continue;
    if (rc != 0) return 102;
    if (!Consistent(s)) ++torn;
  }
  (void)rrxReleaseStatusEntry(h, &a.wa);
  return torn > 0 ? 1 : 0;
}

// ---- a requester's partner ---------------------------------------------------------------

// Holds a requester's entry in state 6 until the file argv[1] appears, then ends.
KJM_CHILD(requesting) {
  Agent a;
  if (!a.Connect()) return 100;
  ChannelDefinitionRecord d = Definition("RQST.1", rrxCT_REQUESTER, "host.r");
  ChannelStatusEntry *e = nullptr;
  if (rriAddStatusEntry(&d, rrxADD_RESPONDER, &e, &a.wa) != 0) return 101;
  e->Status.State = rrxCS_REQUESTING;
  kjmtest::ChildSignal("requesting");
  while (access(argv[1], F_OK) != 0) usleep(10000);
  e->Status.State = rrxCS_INACTIVE;
  if (rriDeleteStatusEntry(e, &a.wa) != 0) return 102;
  kjmtest::ChildSignal("ended");
  pause();
  return 0;
}

// A new session of the requester: 0 when it got the entry, 14 when the channel was in use.
KJM_CHILD(request_again) {
  Agent a;
  if (!a.Connect()) return 100;
  ChannelDefinitionRecord d = Definition("RQST.1", rrxCT_REQUESTER, "host.r");
  ChannelStatusEntry *e = nullptr;
  kjmtest::ChildSignal("claiming");
  const ReturnCode rc = rriAddStatusEntry(&d, rrxADD_RESPONDER, &e, &a.wa);
  return rc == 0 ? 0 : rc == rrcE_CHANNEL_IN_USE ? 14 : 99;
}

// ---- adoption of an orphaned agent ---------------------------------------------------------

constexpr const char *kXmitQ = "ADOPT.XMITQ";

ChannelDefinitionRecord AdoptedDefinition(const std::string &type, const std::string &connection) {
  const bool sender = type == "sdr";
  ChannelDefinitionRecord d = Definition(sender ? "ADOPT.SDR" : "ADOPT.RCVR", sender ? rrxCT_SENDER : rrxCT_RECEIVER,
                                         connection);
  if (sender) std::memcpy(d.XmitQName, Padded(kXmitQ, 48).data(), 48);
  return d;
}

// A clock that counts the nominal waits asked of it and passes a twentieth of each.
struct CountingClock {
  static inline int sleeps = 0;
  static inline uint64_t slept = 0;
  static inline void (*onSleep)(uint64_t) = nullptr;
  static uint64_t Now(void *) { return slept; }
  static void Sleep(void *, uint64_t ms) {
    ++sleeps;
    slept += ms;
    if (onSleep != nullptr) onSleep(ms);
    usleep(static_cast<useconds_t>(ms * 50));
  }
  static void Install() {
    static const ChannelClock clock{&Now, &Sleep, nullptr};
    rrxSetChannelClock(&clock);
  }
};

// The agent that runs the channel now: argv type ("rcvr", "sdr"), connection name, partner name,
// "polite" (ends when asked: a sender once its gets are inhibited) or "stubborn" (never ends), and
// "thread" when its entry is to say that it runs as a thread of its process.
KJM_CHILD(old_agent) {
  Agent a;
  if (!a.Connect()) return 100;
  const std::string type = argv[1], behaviour = argv[4];
  ChannelDefinitionRecord d = AdoptedDefinition(type, argv[2]);
  a.app.queue = kXmitQ;
  if (type == "sdr" && a.app.Open(KJOO_INPUT_EXCLUSIVE | KJOO_INQUIRE | KJOO_SET).compCode != 0) return 104;
  ChannelStatusEntry *e = nullptr;
  if (rriAddStatusEntry(&d, type == "sdr" ? rrxADD_CALLER : rrxADD_RESPONDER, &e, &a.wa) != 0) return 105;
  std::memcpy(e->Status.Sync + 68, Padded(argv[3], 48).data(), 48);
  e->Status.State = rrxCS_RUNNING;
  if (std::string(argv[5]) == "thread") e->Status.Flags |= rrxSF_THREAD;
  kjmtest::ChildSignal("claimed");
  bool asked = false;
  for (;;) {
    // A sender ends at the get the stop inhibited (the stop asks before it inhibits), a receiver when
    // it is asked.
    bool ends = false;
    if (type == "sdr") {
      const kjmtest::Outcome got = a.app.Get(KJGMO_WAIT | KJGMO_NO_SYNCPOINT, nullptr, 20);
      ends = got.reason == KJRC_GET_INHIBITED;
      if (ends && behaviour != "polite") usleep(10000);
    } else {
      usleep(10000);
    }
    if (!asked && std::atomic_ref<int32_t>(e->Status.StopRequested).load(std::memory_order_acquire) != 0) {
      asked = true;
      kjmtest::ChildSignal("asked");
    }
    if (type != "sdr") ends = asked;
    if (ends && behaviour == "polite") break;
  }
  if (type == "sdr") a.app.Close();
  e->Status.State = rrxCS_STOPPING;
  if (rriDeleteStatusEntry(e, &a.wa) != 0) return 106;
  kjmtest::ChildSignal("ended");
  pause();
  return 0;
}

// A new session of the channel from the partner argv[3] (argv[5] "no-adopt": one that asks to be left
// out of adoption): 0 when it took the old agent's place, 2 when
// it runs beside it (not adopted), 14 when the channel was in use, 50 when the old agent could not be
// ended; 20 and up for what else went wrong.
// A sender also needs its transmission queue inhibited by the stop. The waits the claim made go to the
// file argv[4] as "<count> <nominal ms>".
KJM_CHILD(new_agent) {
  Agent a;
  if (!a.Connect()) return 100;
  CountingClock::Install();
  const std::string type = argv[1];
  ChannelSession session{};
  std::memcpy(session.StrucId, "RSES", 4);
  std::memcpy(session.PartnerQMgrName, Padded(argv[3], 48).data(), 48);
  if (std::string(argv[5]) == "no-adopt") session.Flags |= rrsFLAG_NO_ADOPT;
  a.wa.Session = &session;
  ChannelDefinitionRecord d = AdoptedDefinition(type, argv[2]);
  ChannelStatusEntry *e = nullptr;
  const ReturnCode rc = rriAddStatusEntry(&d, type == "sdr" ? rrxADD_CALLER : rrxADD_RESPONDER, &e, &a.wa);
  kjmtest::WriteFile(argv[4], std::to_string(CountingClock::sleeps) + " " + std::to_string(CountingClock::slept));
  if (rc == rrcE_CHANNEL_IN_USE) return 14;
  if (rc == rrcE_STOP_NOT_AVAILABLE) return 50;
  if (rc != 0 || e == nullptr) return 20;
  if (e->Status.OwnerProcess != static_cast<int32_t>(getpid()) || e->Status.State != rrxCS_BINDING) return 21;
  int active = 0, asked = 0;
  auto *base = reinterpret_cast<uint8_t *>(a.wa.StatusTable);
  for (int32_t at = a.wa.StatusTable->HeaderLength; at < a.wa.StatusTable->HighWater;
       at += static_cast<int32_t>(sizeof(ChannelStatusEntry))) {
    auto *other = reinterpret_cast<ChannelStatusEntry *>(base + at);
    if (other->InUse == 0 || other->Status.Active == 0 || std::memcmp(other->Status.Definition.ChannelName, d.ChannelName, 20) != 0)
      continue;
    ++active;
    if (other != e && other->Status.StopRequested != 0) ++asked;
  }
  if (type == "sdr") {
    a.app.queue = kXmitQ;
    std::vector<int32_t> values(1, -1);
    if (a.app.Open(KJOO_INQUIRE).compCode != 0 || a.app.Inquire({KJIA_INHIBIT_GET}, &values, nullptr).compCode != 0)
      return 22;
    if (values[0] != KJQA_GET_INHIBITED) return 23;
  }
  if (active == 1) return 0;
  return active == 2 && asked == 0 ? 2 : 24;
}

// Waits for the transmission queue while another process holds it: argv[1] "free", "let-go" (the holder
// closes it at the first wait: argv[2] asks it to, argv[3] says it did) or "held" (never). The waits and
// the result go to the file argv[4] as "<count> <nominal ms> <code>".
KJM_CHILD(xmitq_check) {
  Agent a;
  if (!a.Connect()) return 100;
  CountingClock::Install();
  static std::string letGo, closed;
  letGo = argv[2];
  closed = argv[3];
  if (std::string(argv[1]) == "let-go")
    CountingClock::onSleep = [](uint64_t) {
      kjmtest::WriteFile(letGo, "");
      while (access(closed.c_str(), F_OK) != 0) usleep(5000);
    };
  ChannelDefinitionRecord d = AdoptedDefinition("sdr", "");
  const ReturnCode rc = rriCheckXmitQueue(&d, &a.wa);
  char code[16];
  std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(rc));
  kjmtest::WriteFile(argv[4], std::to_string(CountingClock::sleeps) + " " + std::to_string(CountingClock::slept) + " " +
                                  code);
  // The check closed the queue again: another exclusive open gets it once the holder let go.
  a.app.queue = kXmitQ;
  if (std::string(argv[1]) != "held" && a.app.Open(KJOO_INPUT_EXCLUSIVE).compCode != 0) return 1;
  return 0;
}

// The sender's transmission queue, and both channels in the definition file, where a stop reads them.
KJM_CHILD(define_channels) {
  Agent a;
  if (!a.Connect() || a.app.Define(kXmitQ, {{12, 1}}).compCode != 0) return 100;
  ChannelDefFile *file = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, &a.wa) != 0) return 101;
  for (const char *type : {"rcvr", "sdr"}) {
    ChannelDefinitionRecord d = AdoptedDefinition(type, "host.one");
    if (rrxWriteChannelDef(file, &d, &a.wa) != 0) return 102;
  }
  return rrxCloseChannelDef(file, &a.wa) == 0 ? 0 : 103;
}

// Holds the transmission queue open for exclusive input until the file argv[1] appears, then closes it
// and makes the file argv[2].
KJM_CHILD(xmitq_holder) {
  Application app;
  if (app.Connect().compCode != 0) return 100;
  app.queue = kXmitQ;
  if (app.Open(KJOO_INPUT_EXCLUSIVE).compCode != 0) return 102;
  kjmtest::ChildSignal("holding");
  while (access(argv[1], F_OK) != 0) usleep(5000);
  app.Close();
  kjmtest::WriteFile(argv[2], "");
  pause();
  return 0;
}

class ChannelStatusTable : public QueueManagerFixture {
 protected:
  void SetUp() override {
    QueueManagerFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    setenv("KJM_CHANNEL_TIME_SCALE", kTimeScale, 1);
  }
  void TearDown() override {
    unsetenv("KJM_CHANNEL_TIME_SCALE");
    unsetenv("KJREQUESTER_TIMEOUT");
    QueueManagerFixture::TearDown();
  }
  void CreateWithChannels(const std::string &stanza) {
    Create();
    const std::string ini = path(std::string("qmgrs/") + kjmtest::kDir + "/qm.ini");
    kjmtest::WriteFile(ini, kjmtest::ReadFile(ini) + "CHANNELS:\n" + stanza);
    Start();
  }
  static int Exit(Child &child) { return kjmtest::ExitCode(child.Wait()); }
};

// An agent moves its own entry's state without the table's lock, in one step that leaves the
// states other processes set meanwhile: an operator's stop is never overwritten by the agent's end.
TEST(ChannelStatusMoves, AnAgentsOwnChangeKeepsTheStatesOthersSet) {
  struct Case {
    uint8_t from, to;
    uint32_t keep;
    uint8_t after;
  } cases[] = {
      {rrxCS_RUNNING, rrxCS_STOPPING, rrxKEEP(rrxCS_STOPPED), rrxCS_STOPPING},
      {rrxCS_STOPPED, rrxCS_STOPPING, rrxKEEP(rrxCS_STOPPED), rrxCS_STOPPED},
      {rrxCS_RETRYING, rrxCS_STOPPING, rrxKEEP_AT_END, rrxCS_RETRYING},
      {rrxCS_STARTING, rrxCS_STOPPING, rrxKEEP_AT_END, rrxCS_STARTING},
      {rrxCS_RESTART, rrxCS_STOPPING, rrxKEEP_AT_END, rrxCS_RESTART},
      {rrxCS_RUNNING, rrxCS_STOPPING, rrxKEEP_AT_END, rrxCS_STOPPING},
      {rrxCS_RUNNING, rrxCS_RETRYING, rrxKEEP(rrxCS_STOPPED) | rrxKEEP(rrxCS_STARTING), rrxCS_RETRYING},
      {rrxCS_STOPPED, rrxCS_RETRYING, rrxKEEP(rrxCS_STOPPED) | rrxKEEP(rrxCS_STARTING), rrxCS_STOPPED},
      // Only a retrying channel without an initiator to retry it becomes stopping.
      {rrxCS_RETRYING, rrxCS_STOPPING, ~rrxKEEP(rrxCS_RETRYING), rrxCS_STOPPING},
      {rrxCS_STOPPED, rrxCS_STOPPING, ~rrxKEEP(rrxCS_RETRYING), rrxCS_STOPPED},
      {rrxCS_ENDED, rrxCS_STOPPING, 0, rrxCS_ENDED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " to " + std::to_string(c.to));
    ChannelStatusEntry e{};
    e.Status.State = c.from;
    EXPECT_EQ(rriMoveState(&e, c.to, c.keep), c.after != c.from ? 1 : 0);
    EXPECT_EQ(e.Status.State, c.after);
  }
}

TEST_F(ChannelStatusTable, ClaimsFollowTheTableTypesModesAndLimits) {
  CreateWithChannels("   MaxChannels=100\n   MaxInitiators=3\n   MaxActiveChannels=2\n");
  ExpectFfst("RM027001");
  Child claims = Child::Start("claims");
  EXPECT_EQ(Exit(claims), 0) << "the differences are on standard error";
  End();
}

TEST_F(ChannelStatusTable, ProcessesAttachingAtOnceShareOneTable) {
  CreateWithChannels("   MaxChannels=10\n");
  std::vector<Child> children;
  for (int i = 0; i < 4; ++i) children.push_back(Child::Start("attach_at_once", {path("go"), std::to_string(i)}));
  kjmtest::WriteFile(path("go"), "");
  for (Child &child : children) ASSERT_TRUE(child.WaitFor("claimed"));
  Child count = Child::Start("count_entries");
  EXPECT_EQ(Exit(count), 4) << "the four claims are in one table";
  for (Child &child : children) child.Kill();
  for (Child &child : children) child.Wait();
  End();
}

// The thread that attached first may end first: the others' entries stay mapped.
TEST_F(ChannelStatusTable, AThreadsEntryOutlivesTheThreadThatAttachedTheTableFirst) {
  CreateWithChannels("   MaxChannels=10\n");
  Child threads = Child::Start("threads_share_the_table");
  const int status = threads.Wait();
  EXPECT_EQ(kjmtest::ExitCode(status), 0) << "status " << status;
  End();
}

TEST_F(ChannelStatusTable, AKilledOwnersEntryIsFreedWithStateTwoHundredFiftyFiveAtTheNextAccess) {
  CreateWithChannels("   MaxChannels=20\n");
  Child owner = Child::Start("owner", {"DEAD.SDR"});
  ASSERT_TRUE(owner.WaitFor("claimed"));
  owner.Kill();
  owner.Wait();
  Child after = Child::Start("after_death");
  EXPECT_EQ(Exit(after), 0) << "the differences are on standard error";
  End();
}

TEST_F(ChannelStatusTable, AProcessKilledHoldingTheTableMutexHandsItOn) {
  CreateWithChannels("   MaxChannels=20\n");
  for (const char *p : {"XC027042", "XC027048", "XC027049"}) AllowFfst(p);
  Child holder = Child::Start("owner", {"mutex"});
  ASSERT_TRUE(holder.WaitFor("claimed"));
  holder.Kill();
  holder.Wait();
  Child next = Child::Start("owner", {"AFTER.HOLDER"});
  EXPECT_TRUE(next.WaitFor("claimed")) << "a claim after the holder's death";
  next.Kill();
  next.Wait();
  End();
}

TEST_F(ChannelStatusTable, AReaderNeverGetsACopyTornByTheOwnersUpdate) {
  CreateWithChannels("   MaxChannels=20\n");
  Child updater = Child::Start("updater", {path("stop")});
  ASSERT_TRUE(updater.WaitFor("claimed"));
  Child reader = Child::Start("reader");
  EXPECT_EQ(Exit(reader), 0) << "1: a torn copy was returned";
  kjmtest::WriteFile(path("stop"), "");
  EXPECT_EQ(Exit(updater), 0);
  End();
}

TEST_F(ChannelStatusTable, AClaimWaitsForARequestingEntryUntilTheRequesterTimeout) {
  CreateWithChannels("   MaxChannels=20\n");
  struct Case {
    const char *timeout;
    bool ends;
    int exit;
  } cases[] = {{"400", true, 0}, {"1", false, 14}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.timeout);
    setenv("KJREQUESTER_TIMEOUT", k.timeout, 1);
    const std::string release = path(std::string("release.") + k.timeout);
    Child holder = Child::Start("requesting", {release});
    ASSERT_TRUE(holder.WaitFor("requesting"));
    Child claim = Child::Start("request_again");
    ASSERT_TRUE(claim.WaitFor("claiming"));
    if (k.ends) {
      // The claim is waiting now (a claim that did not wait would have found the channel in use).
      std::this_thread::sleep_for(std::chrono::seconds(1));
      kjmtest::WriteFile(release, "");
      EXPECT_TRUE(holder.WaitFor("ended"));
    }
    EXPECT_EQ(Exit(claim), k.exit);
    holder.Kill();
    holder.Wait();
  }
  End();
}

// The waits a child recorded: count and nominal milliseconds (and, for the check, its code).
struct Waits {
  int count = -1;
  uint64_t ms = 0;
  std::string code;
};
Waits ReadWaits(const std::string &file) {
  Waits w;
  std::istringstream in(kjmtest::ReadFile(file));
  in >> w.count >> w.ms >> w.code;
  return w;
}

TEST_F(ChannelStatusTable, AnOrphanedAgentIsAskedToEndThenEndedAndItsPartnersNewSessionTakesItsPlace) {
  // The default check: the partner's queue-manager name when known, and the connection name.
  CreateWithChannels("   MaxChannels=20\n   AdoptNewMCA=RCVR,SDR\n   AdoptNewMCATimeout=20\n");
  Child define = Child::Start("define_channels");
  ASSERT_EQ(Exit(define), 0);
  enum Fate { kEnds, kIsEnded, kRunsOn, kDiedBefore, kCannotBeEnded };
  struct Case {
    const char *what, *type, *behaviour, *connection, *partner;
    Fate fate;
    int exit;
    const char *option = "";
  } cases[] = {
      {"a receiver that ends when asked", "rcvr", "polite", "host.one", "QM.OLD", kEnds, 0},
      {"a receiver that does not end", "rcvr", "stubborn", "host.one", "QM.OLD", kIsEnded, 0},
      {"a session from a partner of another name", "rcvr", "polite", "host.one", "QM.OTHER", kRunsOn, 2},
      {"a session from another connection name", "rcvr", "polite", "host.two", "QM.OLD", kRunsOn, 2},
      {"a session that asks not to adopt", "rcvr", "polite", "host.one", "QM.OLD", kRunsOn, 14, "no-adopt"},
      {"an old agent that was killed", "rcvr", "stubborn", "host.one", "QM.OLD", kDiedBefore, 0},
      {"a sender that ends at the inhibited get", "sdr", "polite", "", "", kEnds, 0},
      {"a sender that does not end", "sdr", "stubborn", "", "", kIsEnded, 0},
      // Its process runs other agents too: it is never killed for one of them.
      {"an agent that is a thread and does not end", "rcvr", "stubborn", "host.one", "QM.OLD", kCannotBeEnded, 50,
       "thread"},
  };
  int round = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const bool sender = std::string(k.type) == "sdr";
    Child old = Child::Start("old_agent",
                             {k.type, sender ? "" : "host.one", sender ? "" : "QM.OLD", k.behaviour, k.option});
    ASSERT_TRUE(old.WaitFor("claimed")) << Exit(old);
    if (k.fate == kDiedBefore) {
      old.Kill();
      old.Wait();
    }
    const std::string waitsFile = path("waits." + std::to_string(++round));
    Child newer = Child::Start("new_agent", {k.type, k.connection, k.partner, waitsFile, k.option});
    EXPECT_EQ(Exit(newer), k.exit);
    const Waits w = ReadWaits(waitsFile);
    switch (k.fate) {
      case kEnds:
        EXPECT_TRUE(old.WaitFor("asked"));
        EXPECT_TRUE(old.WaitFor("ended"));
        EXPECT_TRUE(w.count >= 0 && w.count <= 21) << w.count << " waits";
        break;
      case kIsEnded:
        // Asked, waited for the whole timeout and one second more, then ended by force.
        EXPECT_TRUE(old.WaitFor("asked"));
        EXPECT_EQ(Exit(old), 128 + SIGKILL);
        if (!sender) {
          EXPECT_EQ(w.ms, 21u * 1000u) << w.count << " waits";
        }
        break;
      case kRunsOn:
      case kDiedBefore:
        EXPECT_EQ(w.count, 0) << "nothing was waited for";
        break;
      case kCannotBeEnded: {
        EXPECT_TRUE(old.WaitFor("asked"));
        std::string stat = kjmtest::ReadFile("/proc/" + std::to_string(old.pid()) + "/stat");
        const size_t close = stat.rfind(')');
        EXPECT_TRUE(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
            << "the old agent's process still runs: " << stat;
        EXPECT_EQ(w.ms, 21u * 1000u) << w.count << " waits";
        break;
      }
    }
    old.Kill();
    old.Wait();
  }
  End();
}

TEST_F(ChannelStatusTable, TheTransmissionQueueCheckTriesSixTimesTenSecondsApart) {
  CreateWithChannels("   MaxChannels=20\n");
  Child define = Child::Start("define_channels");
  ASSERT_EQ(Exit(define), 0);
  struct Case {
    const char *holder;
    int waits;
  } cases[] = {{"free", 0}, {"let-go", 1}, {"held", 5}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.holder);
    const std::string letGo = path(std::string("let-go.") + k.holder), closed = path(std::string("closed.") + k.holder);
    const std::string waitsFile = path(std::string("waits.") + k.holder);
    std::vector<Child> holder;
    if (std::string(k.holder) != "free") {
      holder.push_back(Child::Start("xmitq_holder", {letGo, closed}));
      ASSERT_TRUE(holder.back().WaitFor("holding"));
    }
    Child check = Child::Start("xmitq_check", {k.holder, letGo, closed, waitsFile});
    EXPECT_EQ(Exit(check), 0);
    const Waits w = ReadWaits(waitsFile);
    EXPECT_EQ(w.count, k.waits);
    EXPECT_EQ(w.ms, static_cast<uint64_t>(k.waits) * 10000u);
    EXPECT_EQ(w.code, "00000000") << "six failed opens end the wait without an error";
    for (Child &h : holder) {
      h.Kill();
      h.Wait();
    }
  }
  End();
}

}  // namespace

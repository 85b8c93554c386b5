/*
 * The channel status table (channel_status_table.h): attaching and creating
 * the set, claiming and freeing entries, dead-owner marking, handles and their
 * lock-free copies, and the initiator slots.
 *
 * Locks, in order: the process's attach mutex (only around the process's own
 * table address and attach count), then the table's set mutex, taken through
 * lock()/unlock() with the work area's nesting. Waits (a requester's partner,
 * an initiator's scan) release the set mutex completely and take it again.
 *
 * Crash: a creator that dies before the header is complete leaves a set whose
 * mutex the next attacher inherits (with the warning) and whose eye-catcher is
 * missing: that attacher refuses it with 0x20009522 rather than guess. A claim
 * cut short leaves an entry not yet in use, or in use with a dead owner; both
 * are what the next scan expects to find.
 */
#include "status/channel_status_table.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_set>

#include "configuration/comms_configuration.h"
#include "control/channel_stop.h"
#include "control/cluster_channel.h"
#include "ffst.h"
#include "internal_services.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "session/channel_session.h"
#include "shared_memory_sets.h"
#include "timing/channel_clock.h"
#include "trace.h"
#include "unix/linux/owner_identity.h"

namespace {

constexpr uint16_t kComponent = 20;
constexpr uint32_t kSetClass = 12;   // the allocation granule, passed as the set service takes it
constexpr uint32_t kSetSpare = 512;  // room beyond the table: the definition mutex's block
constexpr ReturnCode kMutexTakenOver = 0x10806079;
constexpr ReturnCode kAlreadyConnected = 0x10806085;
constexpr ReturnCode kSetNotFound = 0x20806034;
constexpr ReturnCode kSetExists = 0x20806038;
constexpr int kCopyRetries = 15;
constexpr uint64_t kCopyRetryMs = 100;
constexpr int32_t kRequesterTimeoutDefault = 15;
constexpr uint64_t kRequesterConflictWaitMs = 5000;

// The process's attachment, shared by its work areas. The common services count a set's
// connections by thread and take the set away from the process when its last connected thread
// leaves it or ends; so every thread that attaches a work area connects itself, and leaves once
// its own last work area is released. Were only the first thread connected, its end would unmap
// the table under the pointers of every other thread's session.
struct ProcessTable {
  std::mutex lock;
  ChannelStatusHeader *table = nullptr;
  HMTX mutex{};
  HSHMEMS set{};
  int attached = 0;
};
ProcessTable &process_table() {
  static ProcessTable *p = new ProcessTable;  // lives as long as the process: threads may end after main
  return *p;
}
thread_local int threadAttached = 0;  // this thread's attached work areas, under the process table's lock

// Handles given out and not yet released, so that a stale or made-up one is refused.
std::mutex handleMutex;
std::unordered_set<const ChannelStatusHandle *> *liveHandles = nullptr;  // guarded by handleMutex

bool handle_live(const ChannelStatusHandle *h) {
  std::lock_guard<std::mutex> guard(handleMutex);
  return h != nullptr && liveHandles != nullptr && liveHandles->count(h) != 0 &&
         std::memcmp(h->StrucId, "RHST", 4) == 0;
}

bool is_error(ReturnCode rc) { return rc != 0 && rrxCLASS(rc) != 0x10; }

bool same_subpool(const SubpoolHandle &a, const SubpoolHandle &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

ReturnCode fail(ChannelWorkArea *wa, ReturnCode rc, int32_t n1 = 0, const char *text = nullptr, int32_t length = -1) {
  rrxError(&wa->Error, rc, n1, 0, text != nullptr ? length : 0, text, 0, nullptr, 0, nullptr);
  return rc;
}

// ---- the table mutex with the work area's nesting ----

ReturnCode lock(ChannelWorkArea *wa) {
  if (wa->LockNesting == 0) {
    const ReturnCode rc = xcsRequestMutexSem(wa->StatusMutex, -1);
    if (rc != 0 && rc != kMutexTakenOver && is_error(rc)) return fail(wa, rrcE_STATUS_TABLE_ERROR, static_cast<int32_t>(rc));
  }
  ++wa->LockNesting;
  return 0;
}

void unlock(ChannelWorkArea *wa) {
  ReturnCode rc = 0;
  if (wa->LockNesting == 1) rc = xcsReleaseMutexSem(wa->StatusMutex);
  if (rc == 0 && wa->LockNesting > 0) --wa->LockNesting;
}

// Gives the mutex up completely for a wait, and takes it back with the nesting it had.
struct FullRelease {
  ChannelWorkArea *wa;
  int16_t nesting;
  explicit FullRelease(ChannelWorkArea *w) : wa(w), nesting(w->LockNesting) {
    if (nesting > 0) {
      (void)xcsReleaseMutexSem(wa->StatusMutex);
      wa->LockNesting = 0;
    }
  }
  ReturnCode Retake() {
    if (nesting == 0) return 0;
    ReturnCode rc = lock(wa);
    if (rc == 0) wa->LockNesting = nesting;
    nesting = 0;
    return rc;
  }
};

// ---- the table's layout ----

ChannelStatusEntry *first_entry(ChannelStatusHeader *t) {
  return reinterpret_cast<ChannelStatusEntry *>(reinterpret_cast<uint8_t *>(t) + t->HeaderLength);
}
ChannelStatusEntry *high_water(ChannelStatusHeader *t) {
  return reinterpret_cast<ChannelStatusEntry *>(reinterpret_cast<uint8_t *>(t) + t->HighWater);
}
// The entry a handle names, in this work area's attachment; null when the offset is not an entry's.
ChannelStatusEntry *entry_of(ChannelWorkArea *wa, const ChannelStatusHandle *h) {
  ChannelStatusHeader *t = wa->StatusTable;
  const uint32_t at = h->EntryOffset;
  if (at < t->HeaderLength || at + sizeof(ChannelStatusEntry) > static_cast<uint32_t>(t->HighWater) ||
      (at - t->HeaderLength) % sizeof(ChannelStatusEntry) != 0)
    return nullptr;
  return reinterpret_cast<ChannelStatusEntry *>(reinterpret_cast<uint8_t *>(t) + at);
}
InitiatorEntry *initiators(ChannelStatusHeader *t) { return reinterpret_cast<InitiatorEntry *>(t + 1); }
int32_t initiator_count(ChannelStatusHeader *t) {
  return static_cast<int32_t>((t->HeaderLength - sizeof(ChannelStatusHeader)) / sizeof(InitiatorEntry));
}

// A damaged entry: the report with the entry dumped, and the code.
ReturnCode corrupt(ChannelWorkArea *wa, FunctionId fid, ChannelStatusEntry *e) {
  xcsFFST(kComponent, xtrFID_INDEX(fid), 1, rrcE_STATUS_TABLE_CORRUPT, xcsInserts(0, 0, "Status Table corruption"),
          xcsDumpList({{"Status Table corruption", e, static_cast<uint32_t>(sizeof *e)}}), 0, 0);
  return fail(wa, rrcE_STATUS_TABLE_CORRUPT);
}

bool intact(const ChannelStatusEntry *e) { return std::memcmp(e->StrucId, "RSTE", 4) == 0; }

bool named(const ChannelStatusEntry *e, const char *name) {
  return std::memcmp(e->Status.Definition.ChannelName, name, rrxCHANNEL_NAME_LENGTH) == 0;
}

void free_entry(ChannelStatusEntry *e) {
  std::atomic_ref<int32_t>(e->InUse).store(0, std::memory_order_release);
  ++e->Generation;
}

uint64_t owner_start(const ChannelStatusEntry *e) {
  return uint64_t{e->Status.OwnerStartTime[1]} << 32 | e->Status.OwnerStartTime[0];
}

// An active entry whose owner process has gone is freed with state 255.
void mark_if_dead(ChannelStatusEntry *e) {
  if (e->InUse == 0 || e->Status.Active == 0) return;
  if (rrlOwnerAlive(e->Status.OwnerProcess, owner_start(e)) != 0) return;
  rriFreeEndedEntry(e);
}

// One copy of the status part; true when the owner was not changing it meanwhile.
bool copy_once(const ChannelStatusEntry *e, ChannelStatus *out) {
  auto *entry = const_cast<ChannelStatusEntry *>(e);
  const uint16_t end = std::atomic_ref<uint16_t>(entry->UpdateEnd).load(std::memory_order_acquire);
  std::memcpy(out, &e->Status, sizeof *out);
  std::atomic_thread_fence(std::memory_order_acquire);
  const uint16_t begin = std::atomic_ref<uint16_t>(entry->UpdateBegin).load(std::memory_order_relaxed);
  return begin == end;
}

/*
 * A consistent copy with the mutex held: the owner changes its statistics
 * without the mutex, so the copy is still checked; an owner that died between
 * its two counts is freed and its counts evened, an owner that stays in the
 * middle of a change for the whole wait makes the read fail rather than
 * return a torn copy.
 */
ReturnCode copy_locked(ChannelWorkArea *wa, ChannelStatusEntry *e, ChannelStatus *out) {
  for (int i = 0; i <= kCopyRetries; ++i) {
    if (copy_once(e, out)) return 0;
    if (rrlOwnerAlive(e->Status.OwnerProcess, owner_start(e)) == 0) {
      mark_if_dead(e);
      std::atomic_ref<uint16_t>(e->UpdateEnd).store(e->UpdateBegin, std::memory_order_release);
      (void)copy_once(e, out);
      return 0;
    }
    rrxClockSleepMs(kCopyRetryMs);
  }
  return fail(wa, rrcE_STATUS_TABLE_ERROR, static_cast<int32_t>(e->UpdateBegin - e->UpdateEnd));
}

// Without the mutex first; after kCopyRetries torn copies, under it.
ReturnCode copy_status(ChannelWorkArea *wa, ChannelStatusEntry *e, ChannelStatus *out) {
  for (int i = 0; i < kCopyRetries; ++i) {
    if (copy_once(e, out)) return 0;
    rrxClockSleepMs(kCopyRetryMs);
  }
  ReturnCode rc = lock(wa);
  if (rc == 0) {
    rc = copy_locked(wa, e, out);
    unlock(wa);
  }
  return rc;
}

// The first in-use entry of the channel, its dead owners marked on the way (the mutex held).
ReturnCode find_in_use(ChannelWorkArea *wa, FunctionId fid, const char *name, ChannelStatusEntry **found) {
  ChannelStatusHeader *t = wa->StatusTable;
  *found = nullptr;
  for (ChannelStatusEntry *e = first_entry(t); e < high_water(t); ++e) {
    if (!intact(e)) return corrupt(wa, fid, e);
    if (e->InUse == 0 || !named(e, name)) continue;
    mark_if_dead(e);
    if (e->InUse != 0 && *found == nullptr) *found = e;
  }
  return *found != nullptr ? 0 : rrcE_NOT_FOUND;
}

ReturnCode new_handle(ChannelWorkArea *wa, ChannelStatusEntry *e, HCHLSTATUS *out) {
  void *memory = nullptr;
  if (xcsGetMem(kComponent, KJFN_rrxAccessStatusEntry, sizeof(ChannelStatusHandle), 0, &memory) != 0 ||
      memory == nullptr)
    return fail(wa, rrcE_FAILED_TO_ACQUIRE_STORAGE, static_cast<int32_t>(sizeof(ChannelStatusHandle)));
  auto *h = static_cast<ChannelStatusHandle *>(memory);
  std::memcpy(h->StrucId, "RHST", 4);
  h->Version = rrxSTATUS_VERSION;
  h->Generation = e->Generation;
  std::memcpy(h->ChannelName, e->Status.Definition.ChannelName, sizeof h->ChannelName);
  h->EntryOffset = static_cast<uint32_t>(reinterpret_cast<uint8_t *>(e) - reinterpret_cast<uint8_t *>(wa->StatusTable));
  {
    std::lock_guard<std::mutex> guard(handleMutex);
    if (liveHandles == nullptr) liveHandles = new std::unordered_set<const ChannelStatusHandle *>;
    liveHandles->insert(h);
  }
  *out = h;
  return 0;
}

ReturnCode bad_handle(ChannelWorkArea *wa, FunctionId fid, const void *h) {
  xcsFFST(kComponent, xtrFID_INDEX(fid), 1, rrcE_BAD_PARAMETER,
          xcsInserts(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)), 0, "Invalid Handle"), nullptr, 0, 0);
  return fail(wa, rrcE_BAD_PARAMETER, 0, "Invalid Handle");
}

// The set's subpool: the work area's, or the connection's when it names none of its own.
ReturnCode subpool_of(ChannelWorkArea *wa, SubpoolHandle *subpool) {
  if (!same_subpool(wa->Subpool, xcsIC_SYSTEM_SUBPOOL) && !same_subpool(wa->Subpool, xcsIC_NULL_SUBPOOL)) {
    *subpool = wa->Subpool;
    return 0;
  }
  // Without a connection there is no subpool to look in: the answer callers without one expect.
  if (wa->Hconn == -1) return KJRC_HCONN_ERROR;
  int32_t compCode = 0, reason = 0;
  lpiQueryHpool(wa->Hconn, subpool, &compCode, &reason);
  if (compCode == KJCC_FAILED) {
    rrxError(&wa->Error, rrcE_KJCONN_FAILED, reason, 0, 48, wa->QMgrName, 0, nullptr, 0, nullptr);
    return rrcE_KJCONN_FAILED;
  }
  return 0;
}

// A new table: header, zeroed slots, the definition mutex. Runs with the set mutex held.
ReturnCode fill_table(HSHMEMS set, ChannelStatusHeader *t, const ChannelConfig &config, uint32_t headerLength,
                      uint32_t tableSize) {
  std::memset(t, 0, tableSize);
  std::memcpy(t->StrucId, "RSTH", 4);
  t->Version = rrxSTATUS_VERSION;
  t->HeaderLength = static_cast<uint16_t>(headerLength);
  t->Generation = rrxSTATUS_FIRST_GENERATION;
  t->TableSize = static_cast<int32_t>(tableSize);
  t->ActiveLimit = config.MaxActiveChannels;
  t->HighWater = static_cast<int32_t>(headerLength);
  t->Waiting = 0;
  HSHMEMB block = NULL_HSHMEMB;
  HMTX definition = NULL_HMTX;
  const ReturnCode rc = xcsAllocateMemBlock(set, 8, xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX, &block, &definition);
  if (rc == 0) t->DefinitionMutex = definition;
  return rc;
}

ReturnCode attach(int32_t create, ChannelWorkArea *wa) {
  SubpoolHandle subpool{};
  ReturnCode rc = subpool_of(wa, &subpool);
  if (rc != 0) return rc;
  ProcessTable &p = process_table();
  std::lock_guard<std::mutex> guard(p.lock);
  if (p.attached > 0 && threadAttached == 0) {
    // The process has the table: this thread connects to the same set, so that it holds the
    // mapping for as long as its work areas use it, whichever thread ends first.
    HSHMEMS set{};
    HSHMEMB control = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    rc = xcsConnectSharedMem(subpool, rrxSTATUS_SET_NAME, kSetClass, &set, &control, &mutex);
    if (rc != 0 && rc != kAlreadyConnected) return fail(wa, rrcE_STATUS_TABLE_ERROR, static_cast<int32_t>(rc));
  } else if (p.attached == 0) {
    for (int round = 0;; ++round) {
      HSHMEMS set{};
      HSHMEMB control = NULL_HSHMEMB;
      HMTX mutex = NULL_HMTX;
      rc = xcsConnectSharedMem(subpool, rrxSTATUS_SET_NAME, kSetClass, &set, &control, &mutex);
      if (rc == 0 || rc == kAlreadyConnected) {
        void *address = nullptr;
        if (xcsHSHMEMBtoPTRFn(&control, &address) != 0 || address == nullptr) {
          // Its creator is still making the header block: try again in a moment.
          (void)xcsDisconnectSharedMem(set);
          if (round > 1000) return fail(wa, rrcE_STATUS_TABLE_ERROR, static_cast<int32_t>(rc));
          rrxClockSleepMs(5);
          continue;
        }
        // The creator holds the mutex until the header is complete.
        rc = xcsRequestMutexSem(mutex, -1);
        if (rc != 0 && rc != kMutexTakenOver) return fail(wa, rrcE_STATUS_TABLE_ERROR, static_cast<int32_t>(rc));
        auto *t = static_cast<ChannelStatusHeader *>(address);
        const bool complete = std::memcmp(t->StrucId, "RSTH", 4) == 0;
        (void)xcsReleaseMutexSem(mutex);
        if (!complete) {
          (void)xcsDisconnectSharedMem(set);
          return fail(wa, rrcE_STATUS_TABLE_ERROR, 0);
        }
        p.table = t;
        p.mutex = mutex;
        p.set = set;
        break;
      }
      // A subpool that has gone (its queue manager ended) holds no table either.
      if (create == 0 && (rc == kSetNotFound || rc == xecI_E_NO_SUCH_SUBPOOL)) return rrcE_NOT_FOUND;
      if (rc != kSetNotFound) return fail(wa, rrcE_STATUS_TABLE_ERROR, static_cast<int32_t>(rc));
      rc = cccGetConfig(wa->QMgrName, &wa->Config, &wa->Error);
      if (rc != 0) return rc;
      const uint64_t headerLength = sizeof(ChannelStatusHeader) +
                                    uint64_t(wa->Config.MaxInitiators > 0 ? wa->Config.MaxInitiators : 0) *
                                        sizeof(InitiatorEntry);
      const uint64_t tableSize = headerLength + uint64_t(wa->Config.MaxChannels > 0 ? wa->Config.MaxChannels : 0) *
                                                    sizeof(ChannelStatusEntry);
      if (headerLength > UINT16_MAX || tableSize + kSetSpare > INT32_MAX)
        return fail(wa, rrcE_STATUS_TABLE_ERROR, static_cast<int32_t>(xecS_E_INVALID_SIZE));
      rc = xcsCreateSharedMemSet(subpool, rrxSTATUS_SET_NAME, kSetClass, static_cast<uint32_t>(tableSize + kSetSpare),
                                 static_cast<uint32_t>(tableSize),
                                 xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX | xcsMEM_MUTEX_OWNED, &set, &control, &mutex);
      if (rc == kSetExists) continue;  // another process made it meanwhile: connect to that one
      if (rc != 0) return fail(wa, rrcE_STATUS_TABLE_ERROR, static_cast<int32_t>(rc));
      void *address = nullptr;
      rc = xcsHSHMEMBtoPTRFn(&control, &address);
      if (rc == 0)
        rc = fill_table(set, static_cast<ChannelStatusHeader *>(address), wa->Config,
                        static_cast<uint32_t>(headerLength), static_cast<uint32_t>(tableSize));
      if (rc != 0) {
        (void)xcsReleaseMutexSem(mutex);
        (void)xcsDestroySharedMemSet(set, xcsDESTROY_ALWAYS);
        return fail(wa, rrcE_STATUS_TABLE_ERROR, static_cast<int32_t>(rc));
      }
      (void)xcsReleaseMutexSem(mutex);
      p.table = static_cast<ChannelStatusHeader *>(address);
      p.mutex = mutex;
      p.set = set;
      break;
    }
  }
  ++p.attached;
  ++threadAttached;
  wa->StatusTable = p.table;
  wa->StatusMutex = p.mutex;
  wa->StatusSet = p.set;
  wa->DefinitionMutex = p.table->DefinitionMutex;
  return 0;
}

// Attached already, or attached now without creating the table.
ReturnCode ensure_attached(ChannelWorkArea *wa, int32_t create) {
  if (wa->StatusTable != nullptr) return 0;
  return attach(create, wa);
}

// The budget of active channels for a claim.
int32_t active_budget(ChannelWorkArea *wa) {
  ChannelErrorRecord ignored;
  rrxInitErrorRecord(&ignored);
  (void)cccGetConfig(wa->QMgrName, &wa->Config, &ignored);
  const auto *t = wa->StatusTable;
  const int32_t slots = static_cast<int32_t>((t->TableSize - t->HeaderLength) / sizeof(ChannelStatusEntry));
  return wa->Config.ActiveGiven != 0 ? wa->Config.MaxActiveChannels : slots + 1;
}

int32_t requester_timeout() {
  const char *v = std::getenv("KJREQUESTER_TIMEOUT");
  if (v == nullptr || *v == '\0') return kRequesterTimeoutDefault;
  return std::atoi(v);
}

bool sends(int32_t type) { return type == rrxCT_SENDER || type == rrxCT_SERVER || type == rrxCT_CLUSSDR; }

// Whether a new instance of the definition conflicts with the active entry of the same name.
bool conflicts(const ChannelStatusEntry *e, const ChannelDefinitionRecord *d, const ChannelWorkArea *wa) {
  if (sends(d->ChannelType)) return true;
  if (std::memcmp(e->Status.Definition.ConnectionName, d->ConnectionName, sizeof d->ConnectionName) != 0) return false;
  const ChannelSession *s = wa->Session;
  if (s == nullptr || s->PartnerQMgrName[0] == ' ' || s->PartnerQMgrName[0] == '\0') return true;
  return std::memcmp(e->Status.Sync + 68, s->PartnerQMgrName, sizeof s->PartnerQMgrName) == 0;
}

// Waits, without the mutex, for a requesting entry to end or be reused; true when it did.
bool wait_for_requester(ChannelWorkArea *wa, ChannelStatusEntry *e, ReturnCode *rc) {
  const uint16_t generation = e->Generation;
  FullRelease released(wa);
  bool ended = false;
  for (int32_t s = requester_timeout(); s > 0 && !ended; --s) {
    rrxClockSleepMs(1000);
    ended = e->InUse == 0 || e->Status.Active == 0 || e->Generation != generation;
  }
  *rc = released.Retake();
  return ended;
}

// ---- adoption ----

// The bit of AdoptNewMCA that lets a new instance of the channel type take over an old one; 0: none does.
uint16_t adoption_bit(int32_t type) {
  switch (type) {
    case rrxCT_SENDER: return cccADOPT_SDR;
    case rrxCT_SERVER: return cccADOPT_SVR;
    case rrxCT_RECEIVER: return cccADOPT_RCVR;
    case rrxCT_CLUSRCVR: return cccADOPT_CLUSRCVR;
    default: return 0;
  }
}

// Whether a new instance of the definition may take over the active entry. Only a new session of an
// agent does: a ping, a stop, a status restore or the initiator's preparation never ends a running
// agent. A stanza that could not be read adopts nothing: its fields are "not given" (all bits).
bool may_adopt(const ChannelStatusEntry *e, const ChannelDefinitionRecord *d, int32_t mode,
               const ChannelWorkArea *wa) {
  const uint16_t bit = adoption_bit(d->ChannelType);
  const uint16_t adopt = wa->Config.AdoptNewMCA;
  const ChannelSession *s = wa->Session;
  if (wa->Config.Loaded == 0 || bit == 0 || (adopt & bit) == 0) return false;
  if ((mode != rrxADD_CALLER && mode != rrxADD_RESPONDER) || s == nullptr || (s->Options & rrsOPT_PING) != 0)
    return false;
  if ((adopt & cccADOPT_FASTPATH) == 0 && (e->Status.Flags & rrxSF_FASTPATH) != 0) return false;
  // Either session may have asked to be left out of adoption.
  return (s->Flags & rrsFLAG_NO_ADOPT) == 0 && (e->Status.Flags & rrxSF_NO_ADOPT) == 0;
}

// AdoptNewMCACheck: the partner's queue-manager name (bit 1 when the new session knows it, QM always)
// and the connection name must be the old agent's.
bool adoption_checks_pass(const ChannelStatusEntry *e, const ChannelDefinitionRecord *d, const ChannelWorkArea *wa) {
  const uint16_t check = wa->Config.AdoptNewMCACheck;
  const ChannelSession *s = wa->Session;
  const bool known = s != nullptr && s->PartnerQMgrName[0] != ' ' && s->PartnerQMgrName[0] != '\0';
  const bool samePartner = known && std::memcmp(e->Status.Sync + 68, s->PartnerQMgrName, sizeof s->PartnerQMgrName) == 0;
  if ((check & 1u) != 0 && known && !samePartner) return false;
  if ((check & cccCHECK_QM) != 0 && !samePartner) return false;
  if ((check & cccCHECK_ADDRESS) != 0 &&
      std::memcmp(e->Status.Definition.ConnectionName, d->ConnectionName, sizeof d->ConnectionName) != 0)
    return false;
  return true;
}

// The old agent has let its entry go: ended, freed, reused, or its process gone.
bool let_go(const ChannelStatusEntry *e, uint16_t generation) {
  return e->InUse == 0 || e->Status.Active == 0 || e->Generation != generation ||
         rrlOwnerAlive(e->Status.OwnerProcess, owner_start(e)) == 0;
}

void init_entry(ChannelWorkArea *wa, ChannelStatusEntry *e, const ChannelDefinitionRecord *d, int32_t generation) {
  std::memset(e, 0, sizeof *e);
  std::memcpy(e->StrucId, "RSTE", 4);
  e->Version = rrxSTATUS_VERSION;
  e->EntryLength = sizeof *e;
  e->Generation = static_cast<uint16_t>(generation);
  const bool noRetries = wa->Session != nullptr && (wa->Session->Options & rrsOPT_NEVER_RETRY) != 0;
  e->Status.LongRetriesLeft = noRetries ? 0 : d->LongRetryCount;
  e->Status.ShortRetriesLeft = noRetries ? 0 : d->ShortRetryCount;
  e->Status.State = rrxCS_STARTING;
}

// The refresh of every claimed entry: name, definition, times and statistics.
void refresh_entry(ChannelStatusEntry *e, const ChannelDefinitionRecord *d) {
  std::memcpy(e->Status.Sync + 48, d->ChannelName, rrxCHANNEL_NAME_LENGTH);
  std::memcpy(&e->Status.Definition, d, sizeof e->Status.Definition);
  e->Status.Definition.ExitListsLength = 0;
  e->Status.StateTime = now();
  e->Status.StatusLength = static_cast<uint16_t>(sizeof e->Status);
  std::memset(e->Status.Statistics1, 0, sizeof e->Status.Statistics1);
  std::memset(e->Status.Statistics2, 0, sizeof e->Status.Statistics2);
}

void set_owner(ChannelStatusEntry *e) {
  e->Status.OwnerProcess = rrlProcessId();
  e->Status.OwnerThread = rrlThreadNumber();
  const uint64_t started = rrlProcessStartTime();
  e->Status.OwnerStartTime[0] = static_cast<uint32_t>(started);
  e->Status.OwnerStartTime[1] = static_cast<uint32_t>(started >> 32);
}

uint8_t flags_of(const ChannelWorkArea *wa) {
  uint8_t f = 0;
  if ((wa->Flags & rrxWA_THREAD) != 0) f |= rrxSF_THREAD;
  if ((wa->Flags & rrxWA_CLUSTER_DEF) != 0) f |= rrxSF_CLUSTER;
  if ((wa->Flags & rrxWA_FASTPATH) != 0) f |= rrxSF_FASTPATH;
  if (wa->Session != nullptr && (wa->Session->Flags & rrsFLAG_NO_ADOPT) != 0) f |= rrxSF_NO_ADOPT;
  return f;
}

// A client connection's entry: the same layout, private to its thread, never shared.
ReturnCode private_entry(ChannelWorkArea *wa, const ChannelDefinitionRecord *d, ChannelStatusEntry **out) {
  void *memory = nullptr;
  if (xcsGetMem(kComponent, KJFN_rriAddStatusEntry, sizeof(ChannelStatusEntry), 0, &memory) != 0 || memory == nullptr)
    return fail(wa, rrcE_FAILED_TO_ACQUIRE_STORAGE, static_cast<int32_t>(sizeof(ChannelStatusEntry)));
  auto *e = static_cast<ChannelStatusEntry *>(memory);
  init_entry(wa, e, d, rrxSTATUS_FIRST_GENERATION);
  refresh_entry(e, d);
  e->Status.State = rrxCS_BINDING;
  e->Status.Active = 1;
  e->Status.Flags = flags_of(wa);
  e->StartTime = now();
  set_owner(e);
  e->InUse = 1;
  *out = e;
  return 0;
}

bool is_private(const ChannelStatusEntry *e) { return e->Status.Definition.ChannelType == rrxCT_CLNTCONN; }

struct Scan {
  int32_t used = 0;
  ChannelStatusEntry *reuse = nullptr;
  ChannelStatusEntry *freeSlot = nullptr;
  bool restart = false;
};

// Adoption of the channel's active entry, the lock held; *rescan when the entry was let go.
ReturnCode adopt_entry(ChannelWorkArea *wa, const ChannelDefinitionRecord *d, ChannelStatusEntry *e, bool *rescan) {
  int32_t held = 1, adopted = 0;
  ReturnCode rc = rriAdoptMCA(d, e, &held, &adopted, wa);
  if (rc != 0) return rc;
  if (d->ChannelType == rrxCT_SENDER || d->ChannelType == rrxCT_SERVER) {
    // The wait is a minute at most: everyone else may use the table meanwhile.
    FullRelease released(wa);
    rc = rriCheckXmitQueue(d, wa);
    const ReturnCode retaken = released.Retake();
    if (rc == 0) rc = retaken;
  }
  *rescan = adopted != 0;
  return rc;
}

// One pass of a claim over the table; a non-zero result ends the claim.
ReturnCode claim_scan(ChannelWorkArea *wa, const ChannelDefinitionRecord *d, int32_t mode, Scan *s,
                      bool *requesterWaited, bool *conflictWaited, bool *adoptionTried) {
  ChannelStatusHeader *t = wa->StatusTable;
  *s = Scan{};
  for (ChannelStatusEntry *e = first_entry(t); e < high_water(t); ++e) {
    if (!intact(e)) return corrupt(wa, KJFN_rriAddStatusEntry, e);
    if (e->InUse == 0) {
      if (s->freeSlot == nullptr) s->freeSlot = e;
      continue;
    }
    const bool same = named(e, d->ChannelName);
    if (same) mark_if_dead(e);
    if (e->InUse == 0) {
      if (s->freeSlot == nullptr) s->freeSlot = e;
      continue;
    }
    if (e->Status.Active != 0 || e->Status.State == rrxCS_INITIALIZING) ++s->used;
    if (!same) continue;
    if (e->Status.Active != 0) {
      if (e->Status.State == rrxCS_REQUESTING && !*requesterWaited) {
        *requesterWaited = true;
        ReturnCode rc = 0;
        const bool ended = wait_for_requester(wa, e, &rc);
        if (rc != 0) return rc;
        if (ended) {
          s->restart = true;
          return 0;
        }
      }
      // One adoption per claim: an entry taken again meanwhile by a third agent is a conflict.
      if (e->Status.Active != 0 && e->InUse != 0 && !*adoptionTried && may_adopt(e, d, mode, wa)) {
        *adoptionTried = true;
        bool rescan = false;
        if (ReturnCode rc = adopt_entry(wa, d, e, &rescan); rc != 0) return rc;
        if (rescan) {
          s->restart = true;
          return 0;
        }
      }
      if (e->Status.Active != 0 && e->InUse != 0 && conflicts(e, d, wa)) {
        if (d->ChannelType == rrxCT_REQUESTER && !*conflictWaited) {
          *conflictWaited = true;
          FullRelease released(wa);
          rrxClockSleepMs(kRequesterConflictWaitMs);
          if (ReturnCode rc = released.Retake(); rc != 0) return rc;
          s->restart = true;
          return 0;
        }
        if (mode == rrxADD_INITIATOR) {
          if (e->Status.State == rrxCS_STOPPING) e->Status.State = rrxCS_RESTART;
          return rrcE_CHANNEL_IN_USE;
        }
        return fail(wa, rrcE_CHANNEL_IN_USE, 0, d->ChannelName, rrxCHANNEL_NAME_LENGTH);
      }
      continue;
    }
    if (e->Status.State == rrxCS_STOPPED && mode != rrxADD_STOP_OR_RESTORE && mode != rrxADD_PING)
      return fail(wa, rrcE_CHANNEL_DISABLED, 0, d->ChannelName, rrxCHANNEL_NAME_LENGTH);
    if (s->reuse == nullptr) s->reuse = e;
  }
  return 0;
}

ReturnCode add_entry(const ChannelDefinitionRecord *d, int32_t mode, ChannelStatusEntry **out, ChannelWorkArea *wa) {
  ReturnCode rc = ensure_attached(wa, 1);
  if (rc != 0) return rc;
  rc = lock(wa);
  if (rc != 0) return rc;
  ChannelStatusHeader *t = wa->StatusTable;
  const int32_t budget = active_budget(wa);
  Scan s;
  bool requesterWaited = false, conflictWaited = false, adoptionTried = false;
  do {
    rc = claim_scan(wa, d, mode, &s, &requesterWaited, &conflictWaited, &adoptionTried);
  } while (rc == 0 && s.restart);
  ChannelStatusEntry *e = nullptr;
  if (rc == 0) {
    if (s.reuse != nullptr) {
      if (mode == rrxADD_INITIATOR && s.reuse->Status.State == rrxCS_INITIALIZING) rc = rrcW_ALREADY_STARTED;
      e = s.reuse;
    } else if (s.freeSlot != nullptr) {
      e = s.freeSlot;
    } else if (t->HighWater + static_cast<int32_t>(sizeof(ChannelStatusEntry)) <= t->TableSize) {
      e = high_water(t);
      std::memset(e, 0, sizeof *e);
      std::memcpy(e->StrucId, "RSTE", 4);  // counted as allocated from here on: it must be intact
      t->HighWater += static_cast<int32_t>(sizeof(ChannelStatusEntry));
    } else {
      rc = fail(wa, rrcE_STATUS_TABLE_FULL, static_cast<int32_t>(wa->Config.MaxChannels));
    }
  }
  if (rc == 0 && e != s.reuse) {
    init_entry(wa, e, d, ++t->Generation);
  }
  if (rc == 0) {
    refresh_entry(e, d);
    if (s.used < budget || e->Status.State == rrxCS_INITIALIZING || mode == rrxADD_PING) {
      e->Status.WaitingForSlot = 0;
      if (mode == rrxADD_INITIATOR) {
        e->Status.State = rrxCS_INITIALIZING;
        e->Status.Active = 0;
      } else {
        const uint8_t state = e->Status.State;
        if (!(mode == rrxADD_PING && (state == rrxCS_STOPPED || state == rrxCS_RETRYING))) e->Status.State = rrxCS_BINDING;
        e->Status.Active = 1;
        e->Status.Flags = flags_of(wa);
        e->StartTime = now();
      }
    } else {
      // No active slot: a sender waits in state 7 for the initiator; other types get no entry.
      rc = rrcE_MAX_ACTIVE_CHANNELS;
      if (mode != rrxADD_INITIATOR) (void)fail(wa, rc, wa->Config.MaxActiveChannels);
      if (sends(d->ChannelType)) {
        e->Status.WaitingForSlot = 1;
        e->Status.State = rrxCS_STARTING;
      } else {
        if (e->InUse != 0) free_entry(e);
        e = nullptr;
      }
    }
  }
  if (e != nullptr && (rc == 0 || rc == rrcE_MAX_ACTIVE_CHANNELS)) {
    e->Status.StopRequested = 0;
    set_owner(e);
    std::atomic_ref<int32_t>(e->InUse).store(1, std::memory_order_release);
    *out = e;
  }
  unlock(wa);
  return rc;
}

}  // namespace

extern "C" ReturnCode rrxAccessStatusTable(int32_t create, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxAccessStatusTable);
  const ReturnCode rc = ensure_attached(wa, create);
  xtrFNC_EXIT(KJFN_rrxAccessStatusTable, rc);
  return rc;
}

extern "C" ReturnCode rrxReleaseStatusTable(ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxReleaseStatusTable);
  if (wa->StatusTable != nullptr) {
    ProcessTable &p = process_table();
    std::lock_guard<std::mutex> guard(p.lock);
    // The thread's own connection goes with its last work area; the set leaves the process with
    // the last connected thread.
    if (threadAttached > 0 && --threadAttached == 0) (void)xcsDisconnectSharedMem(p.set);
    if (p.attached > 0 && --p.attached == 0) {
      p.table = nullptr;
      p.mutex = NULL_HMTX;
      p.set = HSHMEMS{};
    }
    wa->StatusTable = nullptr;
    wa->StatusMutex = NULL_HMTX;
    wa->StatusSet = HSHMEMS{};
    wa->LockNesting = 0;
  }
  xtrFNC_EXIT(KJFN_rrxReleaseStatusTable, 0);
  return 0;
}

extern "C" ReturnCode rrxAccessStatusEntry(const char name[20], HCHLSTATUS *handle, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxAccessStatusEntry);
  ReturnCode rc = ensure_attached(wa, 0);
  if (rc == 0) rc = lock(wa);
  if (rc == 0) {
    ChannelStatusEntry *found = nullptr;
    rc = find_in_use(wa, KJFN_rrxAccessStatusEntry, name, &found);
    if (rc == 0) rc = new_handle(wa, found, handle);
    unlock(wa);
  }
  xtrFNC_EXIT(KJFN_rrxAccessStatusEntry, rc);
  return rc;
}

extern "C" ReturnCode rrxQueryStatusEntry(HCHLSTATUS handle, ChannelStatus *status, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxQueryStatusEntry);
  ReturnCode rc = 0;
  if (!handle_live(handle)) rc = bad_handle(wa, KJFN_rrxQueryStatusEntry, handle);
  if (rc == 0) rc = ensure_attached(wa, 0);
  if (rc == 0) {
    ChannelStatusEntry *e = entry_of(wa, handle);
    if (e != nullptr && e->Generation == handle->Generation && e->InUse != 0) {
      rc = copy_status(wa, e, status);
    } else if ((rc = lock(wa)) == 0) {
      // The instance the handle named has gone: move it to the channel's current one.
      ChannelStatusEntry *found = nullptr;
      rc = find_in_use(wa, KJFN_rrxQueryStatusEntry, handle->ChannelName, &found);
      if (rc == 0) {
        handle->EntryOffset =
            static_cast<uint32_t>(reinterpret_cast<uint8_t *>(found) - reinterpret_cast<uint8_t *>(wa->StatusTable));
        handle->Generation = found->Generation;
        rc = copy_locked(wa, found, status);
        if (rc == 0) rc = rrcW_CHANNEL_CHANGED;
      }
      unlock(wa);
    }
  }
  xtrFNC_EXIT(KJFN_rrxQueryStatusEntry, rc);
  return rc;
}

extern "C" ReturnCode rrxGetNextStatusEntry(HCHLSTATUS *handle, ChannelStatus *status,
                                            ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxGetNextStatusEntry);
  ReturnCode rc = 0;
  const HCHLSTATUS from = *handle;
  if (from != nullptr && !handle_live(from)) rc = bad_handle(wa, KJFN_rrxGetNextStatusEntry, from);
  if (rc == 0) rc = ensure_attached(wa, 0);
  if (rc == 0) rc = lock(wa);
  if (rc == 0) {
    ChannelStatusHeader *t = wa->StatusTable;
    ChannelStatusEntry *after = from != nullptr ? entry_of(wa, from) : nullptr;
    ChannelStatusEntry *e = after != nullptr ? after + 1 : first_entry(t);
    rc = rrcE_NOT_FOUND;
    for (; e < high_water(t); ++e) {
      if (!intact(e)) {
        // The damaged entry ends the walk, and later scans stop short of it.
        (void)corrupt(wa, KJFN_rrxGetNextStatusEntry, e);
        t->HighWater = static_cast<int32_t>(reinterpret_cast<uint8_t *>(e) - reinterpret_cast<uint8_t *>(t));
        rc = rrcE_NOT_FOUND;
        break;
      }
      mark_if_dead(e);
      if (e->InUse == 0) continue;
      HCHLSTATUS next = nullptr;
      rc = new_handle(wa, e, &next);
      if (rc == 0) rc = copy_locked(wa, e, status);
      if (rc == 0) {
        *handle = next;
      } else if (next != nullptr) {
        (void)rrxReleaseStatusEntry(next, wa);
      }
      break;
    }
    unlock(wa);
  }
  xtrFNC_EXIT(KJFN_rrxGetNextStatusEntry, rc);
  return rc;
}

extern "C" ReturnCode rrxReleaseStatusEntry(HCHLSTATUS handle, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxReleaseStatusEntry);
  ReturnCode rc = 0;
  if (handle != nullptr) {
    bool known = false;
    {
      std::lock_guard<std::mutex> guard(handleMutex);
      known = liveHandles != nullptr && std::memcmp(handle->StrucId, "RHST", 4) == 0 && liveHandles->erase(handle) != 0;
    }
    if (!known) {
      rc = bad_handle(wa, KJFN_rrxReleaseStatusEntry, handle);
    } else {
      handle->StrucId[0] = '?';
      (void)xcsFreeMem(kComponent, handle);
    }
  }
  xtrFNC_EXIT(KJFN_rrxReleaseStatusEntry, rc);
  return rc;
}

extern "C" ReturnCode rrxWalkStatusTable(ChannelWorkArea *wa, rrxStatusVisitor visit, void *context) noexcept {
  HCHLSTATUS handle = nullptr;
  ChannelStatus status;
  ReturnCode rc = 0;
  while (rc == 0) {
    const HCHLSTATUS previous = handle;
    rc = rrxGetNextStatusEntry(&handle, &status, wa);
    // Each step hands out a new handle; the one it moved on from is the walk's to release.
    if (handle != previous) (void)rrxReleaseStatusEntry(previous, wa);
    if (rc == 0) rc = visit(&status, context);
  }
  (void)rrxReleaseStatusEntry(handle, wa);
  return rc;
}

extern "C" ReturnCode rriAddStatusEntry(const ChannelDefinitionRecord *definition, int32_t mode,
                                        ChannelStatusEntry **entry, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriAddStatusEntry);
  *entry = nullptr;
  const ReturnCode rc = definition->ChannelType == rrxCT_CLNTCONN ? private_entry(wa, definition, entry)
                                                                    : add_entry(definition, mode, entry, wa);
  xtrFNC_EXIT(KJFN_rriAddStatusEntry, rc);
  return rc;
}

extern "C" ReturnCode rriDeleteStatusEntry(ChannelStatusEntry *entry, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriDeleteStatusEntry);
  ReturnCode rc = 0;
  if (entry != nullptr && is_private(entry)) {
    entry->StrucId[0] = '?';
    (void)xcsFreeMem(kComponent, entry);
  } else if (entry != nullptr) {
    // The cluster cache keeps a cluster sender's state for the choice among destinations: an
    // ended channel must read inactive there, not stopping, or it ranks below every running one
    // and is never chosen (nor started) again.
    const bool cluster = entry->Status.Definition.ChannelType == rrxCT_CLUSSDR;
    char name[rrxCHANNEL_NAME_LENGTH];
    std::memcpy(name, entry->Status.Definition.ChannelName, sizeof name);
    int32_t told = rriCacheStatus(entry->Status.State);
    if (entry->Status.State == rrxCS_STOPPING || entry->Status.State == rrxCS_INACTIVE) {
      rc = ensure_attached(wa, 0);
      if (rc == 0) rc = lock(wa);
      if (rc == 0) {
        // Retrying, stopped and waiting states stay for the initiator and for display.
        if (entry->InUse != 0 && (entry->Status.State == rrxCS_STOPPING || entry->Status.State == rrxCS_INACTIVE)) {
          entry->Status.Active = 0;
          free_entry(entry);
          told = rriCacheStatus(rrxCS_INACTIVE);
        } else if (entry->InUse != 0) {
          // A stop that came meanwhile keeps the entry: the cache hears the state it kept.
          told = rriCacheStatus(entry->Status.State);
        }
        unlock(wa);
      }
    }
    if (cluster) (void)rriUpdateCacheChannel(wa, name, told);
  }
  xtrFNC_EXIT(KJFN_rriDeleteStatusEntry, rc);
  return rc;
}

extern "C" ReturnCode rriAdoptMCA(const ChannelDefinitionRecord *definition, ChannelStatusEntry *entry,
                                  int32_t *lockHeld, int32_t *adopted, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriAdoptMCA);
  *adopted = 0;
  ReturnCode rc = 0;
  ChannelErrorRecord ignored;
  rrxInitErrorRecord(&ignored);
  (void)cccGetConfig(wa->QMgrName, &wa->Config, &ignored);
  if (adoption_checks_pass(entry, definition, wa)) {
    const uint16_t generation = entry->Generation;
    char name[rrxCHANNEL_NAME_LENGTH];
    std::memcpy(name, entry->Status.Definition.ChannelName, sizeof name);
    rc = rrxStopChannel(name, 0, rrxSTOP_ADOPT, entry, 0, wa, nullptr);
    if (!is_error(rc)) {
      rc = 0;
      // Asked to end: the old agent gets the timeout to do so, without the lock.
      const int32_t timeout = wa->Config.AdoptNewMCATimeout;
      bool gone = let_go(entry, generation);
      if (!gone && timeout >= 0) {
        FullRelease released(wa);
        for (int32_t second = 0; second <= timeout && !gone; ++second) {
          rrxClockSleepMs(1000);
          gone = let_go(entry, generation);
        }
        rc = released.Retake();
      }
      if (rc == 0 && gone) {
        mark_if_dead(entry);
        *adopted = 1;
      } else if (rc == 0) {
        // It did not end: it is ended, unless it let go between the last look and the lock.
        mark_if_dead(entry);
        if (entry->InUse != 0 && entry->Status.Active != 0 && entry->Generation == generation) {
          const ReturnCode forced = rrxStopChannel(name, 0, rrxSTOP_ADOPT_FORCE, entry, 0, wa, nullptr);
          if (is_error(forced)) rc = forced;
        }
        if (rc == 0) *adopted = 1;
      }
    }
  }
  *lockHeld = wa->LockNesting > 0 ? 1 : 0;
  xtrFNC_EXIT(KJFN_rriAdoptMCA, rc);
  return rc;
}

// The old sender holds its transmission queue open for exclusive input until it has ended.
extern "C" ReturnCode rriCheckXmitQueue(const ChannelDefinitionRecord *definition, ChannelWorkArea *wa) noexcept {
  constexpr int kTries = 6;
  constexpr uint64_t kBetweenTriesMs = 10000;
  KJOD od = KJOD_DEFAULT;
  std::memcpy(od.ObjectName, definition->XmitQName, sizeof od.ObjectName);
  std::memset(od.ObjectQMgrName, ' ', sizeof od.ObjectQMgrName);
  ReturnCode rc = 0;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    KJHOBJ queue = 0;
    int32_t cc = 0, rs = 0;
    KJOPEN(wa->Hconn, &od, KJOO_INPUT_EXCLUSIVE | KJOO_INQUIRE | KJOO_SET, &queue, &cc, &rs);
    if (cc != KJCC_FAILED) {
      KJCLOSE(wa->Hconn, &queue, KJCO_NONE, &cc, &rs);
      if (cc == KJCC_FAILED) {
        rrxError(&wa->Error, rrcE_KJOPEN_FAILED, rs, 0, 48, definition->XmitQName, 48, wa->QMgrName, 0, nullptr);
        rc = rrcE_KJOPEN_FAILED;
      }
      break;
    }
    // Still held after the last try: the claim goes on and finds out for itself.
    if (attempt < kTries) rrxClockSleepMs(kBetweenTriesMs);
  }
  return rc;
}

extern "C" ReturnCode rriLockStatusTable(ChannelWorkArea *wa) noexcept {
  ReturnCode rc = ensure_attached(wa, 0);
  if (rc == 0) rc = lock(wa);
  return rc;
}

extern "C" void rriUnlockStatusTable(ChannelWorkArea *wa) noexcept { unlock(wa); }

extern "C" ReturnCode rriAccessInitEntry(const char initQName[48], int32_t claim, InitiatorEntry **slot,
                                         ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriAccessInitEntry);
  *slot = nullptr;
  ReturnCode rc = ensure_attached(wa, 1);
  const bool locked = rc == 0 && claim != 0 && (rc = lock(wa)) == 0;
  if (rc == 0) {
    ChannelStatusHeader *t = wa->StatusTable;
    InitiatorEntry *slots = initiators(t);
    const int32_t count = initiator_count(t);
    InitiatorEntry *found = nullptr, *freeSlot = nullptr;
    for (int32_t i = 0; i < count && found == nullptr; ++i) {
      if (slots[i].InitQName[0] == '\0') {
        if (freeSlot == nullptr) freeSlot = &slots[i];
      } else if (std::memcmp(slots[i].InitQName, initQName, sizeof slots[i].InitQName) == 0) {
        found = &slots[i];
      }
    }
    if (found == nullptr && claim != 0 && freeSlot != nullptr) {
      found = freeSlot;
      std::memcpy(found->InitQName, initQName, sizeof found->InitQName);
    }
    if (found == nullptr) {
      rc = claim != 0 ? fail(wa, rrcE_INIT_TABLE_FULL, count, initQName, 48) : rrcE_INIT_NOT_FOUND;
    } else {
      if (claim != 0) {
        found->ProcessId = rrlProcessId();
        found->NextScanTime = 0;
        found->WakeCount = 0;
      }
      *slot = found;
    }
  }
  if (locked) unlock(wa);
  xtrFNC_EXIT(KJFN_rriAccessInitEntry, rc);
  return rc;
}

extern "C" ReturnCode rriCheckInitiators(InitiatorEntry **slot, int32_t retryTime, int32_t *send,
                                         ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rriCheckInitiators);
  *slot = nullptr;
  *send = 0;
  ReturnCode rc = ensure_attached(wa, 1);
  if (rc == 0) rc = lock(wa);
  if (rc == 0) {
    ChannelStatusHeader *t = wa->StatusTable;
    const int32_t current = now();
    if (t->Waiting > 0) {
      retryTime = current;
      *send = 1;
    }
    InitiatorEntry *slots = initiators(t);
    InitiatorEntry *latest = nullptr;
    for (int32_t i = 0; i < initiator_count(t); ++i) {
      InitiatorEntry *s = &slots[i];
      if (s->InitQName[0] == '\0') continue;
      // One that scans after now and soon enough after the retry time wakes by itself.
      if (s->NextScanTime > current && s->NextScanTime < retryTime + 5) {
        *slot = s;
        break;
      }
      if (latest == nullptr || s->NextScanTime > latest->NextScanTime) latest = s;
    }
    if (*slot == nullptr && latest != nullptr) {
      *slot = latest;
      *send = 1;
    }
    if (*slot == nullptr) *send = 0;
    unlock(wa);
  }
  xtrFNC_EXIT(KJFN_rriCheckInitiators, rc);
  return rc;
}

extern "C" int32_t rriCacheStatus(int32_t state) noexcept {
  switch (state) {
    case rrxCS_BINDING: return 1;
    case rrxCS_RUNNING: return 3;
    case rrxCS_STOPPING: return 4;
    case rrxCS_RETRYING: return 5;
    case rrxCS_STOPPED: return 6;
    case rrxCS_REQUESTING: return 7;
    case rrxCS_STARTING: return 2;
    case rrxCS_PAUSED: return 8;
    case rrxCS_INITIALIZING: return 13;
    case rrxCS_RESTART: return 2;
    default: return 0;
  }
}

extern "C" const char *rriStateLabel(int32_t state) noexcept {
  switch (state) {
    case rrxCS_INACTIVE: return "Stopped  ";
    case rrxCS_BINDING: return "Binding  ";
    case rrxCS_RUNNING: return "Ready    ";
    case rrxCS_STOPPING: return "Closing  ";
    case rrxCS_RETRYING: return "Retry    ";
    case rrxCS_STOPPED: return "Disabled ";
    case rrxCS_REQUESTING: return "Request. ";
    case rrxCS_STARTING: return "Starting ";
    case rrxCS_PAUSED: return "Paused   ";
    case rrxCS_INITIALIZING: return "Started  ";
    case rrxCS_RESTART: return "Restart  ";
    case rrxCS_ENDED: return "No.Stat  ";
    default: return "Unknown  ";
  }
}

extern "C" ReturnCode rriFreeChannelEntries(const char name[20], int32_t keepClusterSender,
                                            ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxDeleteChannel);
  ReturnCode rc = wa->StatusTable == nullptr ? static_cast<ReturnCode>(rrcE_STATUS_TABLE_ERROR) : 0;
  for (ChannelStatusEntry *e = rc == 0 ? first_entry(wa->StatusTable) : nullptr;
       rc == 0 && e != nullptr && e < high_water(wa->StatusTable); ++e) {
    if (!intact(e)) {
      rc = corrupt(wa, KJFN_rrxDeleteChannel, e);
      break;
    }
    if (e->InUse == 0 || !named(e, name)) continue;
    mark_if_dead(e);
    if (e->InUse == 0) continue;
    if (e->Status.Active != 0) {
      rc = fail(wa, rrcE_CHANNEL_IN_USE, 0, name, rrxCHANNEL_NAME_LENGTH);
    } else if (keepClusterSender == 0 || e->Status.Definition.ChannelType != rrxCT_CLUSSDR) {
      free_entry(e);
    }
  }
  xtrFNC_EXIT(KJFN_rrxDeleteChannel, rc);
  return rc;
}

extern "C" ReturnCode rriStopChannelEntries(const char name[20], int32_t ending, int32_t stopType, int32_t *found,
                                            int32_t *active, int32_t *running, ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxStopChannel);
  *found = *active = *running = 0;
  ReturnCode rc = wa->StatusTable == nullptr ? static_cast<ReturnCode>(rrcE_STATUS_TABLE_ERROR) : 0;
  for (ChannelStatusEntry *e = rc == 0 ? first_entry(wa->StatusTable) : nullptr;
       rc == 0 && e != nullptr && e < high_water(wa->StatusTable); ++e) {
    if (!intact(e)) {
      rc = corrupt(wa, KJFN_rrxStopChannel, e);
      break;
    }
    if (!named(e, name)) continue;
    // While the queue manager ends its agents are ending too: a gone owner is no news then.
    if (ending == 0) mark_if_dead(e);
    if (e->InUse == 0 && e->Status.State != rrxCS_RUNNING) continue;
    if (e->Status.State == rrxCS_RUNNING) {
      *running = 1;
      std::atomic_ref<int32_t>(e->InUse).store(1, std::memory_order_release);
    }
    *found = 1;
    if (e->Status.Active != 0) *active = 1;
    (void)rriStopChannel(e, 0, stopType, wa);
  }
  xtrFNC_EXIT(KJFN_rrxStopChannel, rc);
  return rc;
}

extern "C" ReturnCode rriStartChannelEntries(const char name[20], int32_t byCommand, int32_t cluster,
                                             int32_t *running, int32_t *wasStopped, int32_t *deadOwner,
                                             uint8_t lifted[432], ChannelWorkArea *wa) noexcept {
  xtrFNC_ENTRY(KJFN_rrxStartChannel);
  *running = *wasStopped = *deadOwner = 0;
  ReturnCode rc = wa->StatusTable == nullptr ? static_cast<ReturnCode>(rrcE_STATUS_TABLE_ERROR) : 0;
  for (ChannelStatusEntry *e = rc == 0 ? first_entry(wa->StatusTable) : nullptr;
       rc == 0 && e != nullptr && e < high_water(wa->StatusTable); ++e) {
    if (!intact(e)) {
      rc = corrupt(wa, KJFN_rrxStartChannel, e);
      break;
    }
    if (e->InUse == 0 || !named(e, name)) continue;
    if (e->Status.Active != 0 && rrlOwnerAlive(e->Status.OwnerProcess, owner_start(e)) == 0) {
      mark_if_dead(e);
      *deadOwner = 1;
      continue;
    }
    ChannelStatus &s = e->Status;
    if (s.Active != 0) {
      if (s.State == rrxCS_STOPPED) {
        s.State = rrxCS_RUNNING;
        s.StopRequested = 0;
        *running = 1;
        continue;
      }
      // A requester may run more than once.
      if (s.Definition.ChannelType == rrxCT_REQUESTER) continue;
      if (cluster != 0) {
        if (s.State == rrxCS_STOPPING && byCommand == 0) s.State = rrxCS_RESTART;
        *running = 1;
        break;
      }
      rc = fail(wa, rrcE_CHANNEL_IN_USE, 0, name, rrxCHANNEL_NAME_LENGTH);
      break;
    }
    if (s.State == rrxCS_STOPPED) {
      s.State = rrxCS_ENDED;
      s.SavedState = rrxCS_ENDED;
      std::memcpy(lifted, s.Sync, 432);
      // The saved record keeps its state two bytes behind the entry's own field.
      lifted[418] = rrxCS_ENDED;
      *wasStopped = 1;
      free_entry(e);
    }
  }
  xtrFNC_EXIT(KJFN_rrxStartChannel, rc);
  return rc;
}

extern "C" ReturnCode rriVisitEntries(ChannelWorkArea *wa, rrxEntryVisitor visit, void *context) noexcept {
  if (wa->StatusTable == nullptr) return rrcE_STATUS_TABLE_ERROR;
  for (ChannelStatusEntry *e = first_entry(wa->StatusTable); e < high_water(wa->StatusTable); ++e) {
    if (!intact(e)) return corrupt(wa, KJFN_riiCheckChannels, e);
    if (e->InUse == 0) continue;
    if (const ReturnCode rc = visit(e, context); rc != 0) return rc;
  }
  return 0;
}

extern "C" void rriFreeEndedEntry(ChannelStatusEntry *entry) noexcept {
  entry->Status.State = rrxCS_ENDED;
  entry->Status.SavedState = rrxCS_ENDED;
  entry->Status.Active = 0;
  free_entry(entry);
}

extern "C" int32_t rriOwnerAlive(const ChannelStatusEntry *entry) noexcept {
  return rrlOwnerAlive(entry->Status.OwnerProcess, owner_start(entry)) != 0 ? 1 : 0;
}

extern "C" ReturnCode rriSetStatusSync(HCHLSTATUS handle, const void *sync, ChannelWorkArea *wa) noexcept {
  ReturnCode rc =
      handle_live(handle) && wa->StatusTable != nullptr ? 0 : static_cast<ReturnCode>(rrcE_STATUS_TABLE_ERROR);
  ChannelStatusEntry *e = rc == 0 ? entry_of(wa, handle) : nullptr;
  if (e == nullptr || e->Generation != handle->Generation) {
    rc = rrcE_STATUS_TABLE_ERROR;
  } else {
    rriBeginStatusUpdate(e);
    std::memcpy(e->Status.Sync, sync, sizeof e->Status.Sync);
    rriEndStatusUpdate(e);
  }
  return rc;
}

extern "C" ReturnCode rriReleaseProcessEntries(int32_t mode, int32_t thread) noexcept {
  xtrFNC_ENTRY(KJFN_rrxReleaseRQMResource);
  ReturnCode rc = 0;
  ProcessTable &p = process_table();
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, nullptr);
  {
    std::lock_guard<std::mutex> guard(p.lock);
    wa.StatusTable = p.table;
    wa.StatusMutex = p.mutex;
  }
  ChannelStatusHeader *t = wa.StatusTable;
  const int32_t pid = rrlProcessId();
  if (t != nullptr && mode != 2) rc = lock(&wa);
  if (t != nullptr && rc == 0) {
    if (mode != 2) {
      InitiatorEntry *slots = initiators(t);
      for (int32_t i = 0; i < initiator_count(t); ++i)
        if (slots[i].InitQName[0] != 0 && slots[i].ProcessId == pid) slots[i].InitQName[0] = 0;
    }
    for (ChannelStatusEntry *e = first_entry(t); e < high_water(t); ++e) {
      if (!intact(e) || e->InUse == 0 || e->Status.OwnerProcess != pid) continue;
      ChannelStatus &s = e->Status;
      if (mode == 2) {
        // Only a flag the agent itself reads: its locks and the rest of its entry stay its own.
        if (s.OwnerThread == thread && s.Active != 0)
          std::atomic_ref<int32_t>(s.StopRequested).store(1, std::memory_order_release);
        continue;
      }
      switch (s.State) {
        case rrxCS_RETRYING:
        case rrxCS_STOPPED:
        case rrxCS_STARTING:
        case rrxCS_INITIALIZING:
        case rrxCS_RESTART:
          // The initiator and the display still need these: only nobody runs them now.
          s.Active = 0;
          break;
        default:
          s.Active = 0;
          free_entry(e);
          break;
      }
    }
    if (mode != 2) unlock(&wa);
  }
  xtrFNC_EXIT(KJFN_rrxReleaseRQMResource, rc);
  return rc;
}

extern "C" void rriBeginStatusUpdate(ChannelStatusEntry *entry) noexcept {
  std::atomic_ref<uint16_t>(entry->UpdateBegin).fetch_add(1, std::memory_order_acq_rel);
  std::atomic_thread_fence(std::memory_order_release);
}

extern "C" void rriEndStatusUpdate(ChannelStatusEntry *entry) noexcept {
  std::atomic_ref<uint16_t>(entry->UpdateEnd).fetch_add(1, std::memory_order_release);
}

/*
 * Shared subpools: connecting to and creating them (persistent and
 * non-persistent kinds), registering the processes that work in them, the
 * checks that destroy a subpool whose owner or users are dead, detaching,
 * destroying, and the list of live processes.
 *
 * Records: the SubpoolControlBlock in the first extent of the subpool's
 * "SUBPOOL" set, and its process list, a chain of SubpoolProcessEntry quick
 * cells from a pool of the same set (subpool_control_block.h).
 *
 * Locks: everything here except xcsGetProcessListForSubpool runs under the
 * machine-wide subpools lock taken by xcsInitialize or xcsTerminate, which is
 * what serialises creation, validation, registration and destruction across
 * processes; the process list is changed only under it. Below it: the
 * process's SetListMutex (held only for lookups here, never while a mutex or
 * a block is made, because those take quick-cell locks that come first), a
 * subpool's SPList lock and a set's chain lock.
 *
 * Crash: a creator that dies half-way leaves a "SUBPOOL" set in state 1 and
 * files under the shmem directory; the next creation removes the files and
 * the segments they key. A non-persistent subpool whose creator died, or a
 * persistent one whose registered processes are all dead, is destroyed by
 * the next process that connects to it or detaches from it. Entries of
 * processes that died stay in the list; every test of them checks the
 * process's start time as well as its id, because ids are reused.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "block_allocation.h"
#include "common_services.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "extents.h"
#include "ffst.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "platform_wrappers.h"
#include "private_storage.h"
#include "processes.h"
#include "quick_cells.h"
#include "semaphore_anchor.h"
#include "semaphore_sets.h"
#include "shared_memory_sets.h"
#include "shared_subpools.h"
#include "stanza_files.h"
#include "subpool_control_block.h"
#include "thread_mutexes.h"
#include "threads.h"
#include "trace.h"

namespace {

constexpr uint32_t kSubpoolExtentSize = 163352;
constexpr uint32_t kProcessCellsPerBlock = 1024;
constexpr const char *kSystemSubpool = "@SYSTEM";


uint64_t join_words(uint32_t low, uint32_t high) { return (uint64_t{high} << 32) | low; }

uint64_t own_start_time() {
  uint64_t start = 0;
  if (xcsQueryProcessStartTime(getpid(), &start) != 0) start = 0;
  return start;
}

uint32_t own_tid() {
  ThreadControlBlock *t = xihPeekThreadEntry();
  return t != nullptr ? t->Tid : 0;
}

SubpoolProcessEntry *entry_at(const HQC &h) {
  void *p = nullptr;
  return xcsHQCtoPTRFn(h, &p) == 0 ? static_cast<SubpoolProcessEntry *>(p) : nullptr;
}

bool has_anchor(const SubpoolControlBlock *sp) { return sp->SemaphoreAnchor.Set.Valid != 0; }

// The first four bytes of the name, as the creation's reports show them.
struct NameDump {
  char bytes[4] = {};
  explicit NameDump(const char *name) { std::memcpy(bytes, name, strnlen(name, sizeof bytes)); }
};

void report_creation(uint32_t probe, ReturnCode rc, const char *name) {
  NameDump dump(name);
  xcsFFSTUnexpectedRC(KJFN_CreateSharedSubpool, probe, rc,
                      xcsDumpList({{"Initialisation Name", dump.bytes, sizeof dump.bytes}}));
}

/*
 * A subpool name becomes a directory below "<prefix>/qmgrs" whose shmem
 * directory is emptied when the subpool is created, so it must stay below
 * qmgrs: no absolute name, no "." or ".." component, no empty component.
 */
bool valid_subpool_name(const char *name) {
  if (name == nullptr) return false;
  const size_t n = strnlen(name, xihSUBPOOL_NAME_LENGTH);
  if (n == 0 || n >= xihSUBPOOL_NAME_LENGTH) return false;
  const char *part = name;
  for (;;) {
    const char *slash = std::strchr(part, '/');
    const size_t len = slash != nullptr ? static_cast<size_t>(slash - part) : std::strlen(part);
    if (len == 0 || (len == 1 && part[0] == '.') || (len == 2 && part[0] == '.' && part[1] == '.'))
      return false;
    if (slash == nullptr) return true;
    part = slash + 1;
  }
}

// The set identifiers of the subpool's set list, read under its lock.
struct SetIds {
  int32_t ids[xstMAX_SETS_PER_SUBPOOL];
  uint32_t count = 0;
  const int32_t *begin() const { return ids; }
  const int32_t *end() const { return ids + count; }
};

SetIds set_ids_of(SubpoolControlBlock *sp) {
  SetIds out;
  if (xstSerialiseSPList(&sp->Sets) != 0) return out;
  const uint32_t count = sp->Sets.Count <= xstMAX_SETS_PER_SUBPOOL ? sp->Sets.Count : 0;
  for (uint32_t i = 0; i < count; ++i)
    if (sp->Sets.Entries[i].SetId != -1) out.ids[out.count++] = sp->Sets.Entries[i].SetId;
  xstReleaseSPListSerialisation(&sp->Sets);
  return out;
}

// The process's connection to a set: its control block and extent list.
bool connection_to(int32_t setId, SetControlBlock **set, ConnExtentList **cel) {
  xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
  ConnSet *known = nullptr;
  if (guard.rc != 0 || xihGetSetConnDetailsFromListByID(setId, &known) != 0) return false;
  *set = known->ControlBlock;
  *cel = known->Extents;
  return true;
}

/*
 * Attaches a set the process has no connection to, privately, for its
 * destruction; the caller ends it with detach_private. A set that an earlier
 * destroyer, killed half-way, removed already is simply not there.
 */
bool attach_private(SubpoolControlBlock *sp, int32_t setId, SetControlBlock **set, ConnExtentList **cel) {
  if (xstCreateConnExtentList(cel) != 0) return false;
  HSHMEMS hsms{};
  if (xstConnRemainsOfSet(setId, *cel, sp->Prefix, sp->Name, &hsms, set) == 0) return true;
  xstDestroyConnExtentList(*cel);
  *cel = nullptr;
  return false;
}

void detach_private(SetControlBlock *set, ConnExtentList *cel) {
  xstDisconnectFromSet(set, cel);
  xstDestroyConnExtentList(cel);
}

bool registered_alive(const SubpoolControlBlock *sp) {
  for (HQC h = sp->ProcessListHead; !xstIsNullHQC(h);) {
    const SubpoolProcessEntry *e = entry_at(h);
    if (e == nullptr) return false;
    if (xihIsRegisteredProcessAlive(e)) return true;
    h = e->Next;
  }
  return false;
}

bool creator_alive(const SubpoolControlBlock *sp) {
  const uint64_t start = join_words(sp->CreatorStartLow, sp->CreatorStartHigh);
  if (sp->CreatorPid == getpid() && (start == 0 || start == own_start_time())) return true;
  if (start != 0) return xcsCheckProcessIdentity(sp->CreatorPid, start) == 0;
  return xcsCheckProcess(sp->CreatorPid) == 0;
}

/*
 * The processes of a non-persistent subpool die with its creator. Only a
 * process that is still the one registered (same id and start time) is
 * killed: an id read from shared memory may since have gone to a stranger.
 */
void kill_registered(const SubpoolControlBlock *sp) {
  const pid_t self = getpid();
  for (HQC h = sp->ProcessListHead; !xstIsNullHQC(h);) {
    const SubpoolProcessEntry *e = entry_at(h);
    if (e == nullptr) break;
    const pid_t pid = static_cast<pid_t>(e->Pid);
    const uint64_t start = join_words(e->StartLow, e->StartHigh);
    h = e->Next;
    if (pid == self) continue;
    if (start == 0) {
      xtrPARMS(KJFN_DestroyInvalidSubpool, 0, "pid(%d) has no start time and is not killed",
               static_cast<int>(pid));
      continue;
    }
    if (xcsKillProcessChecked(pid, start, SIGKILL) == 0) xcsSleep(1);
  }
}

// Destroys one set, through the process's connection or a private attachment;
// false when the set cannot be reached.
bool destroy_set(SubpoolControlBlock *sp, int32_t setId) {
  bool done = false;
  {
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    ConnSet *known = nullptr;
    if (guard.rc == 0 && xihGetSetConnDetailsFromListByID(setId, &known) == 0) {
      SetControlBlock *set = known->ControlBlock;
      ConnExtentList *cel = known->Extents;
      xstDestroySet(set, cel);
      xihRemoveCurrentSetConnFromList(setId);
      xstDestroyConnExtentList(cel);
      done = true;
    }
  }
  if (!done) {
    SetControlBlock *set = nullptr;
    ConnExtentList *cel = nullptr;
    if (attach_private(sp, setId, &set, &cel)) {
      xstDestroySet(set, cel);
      xstDestroyConnExtentList(cel);
      done = true;
    }
  }
  return done;
}

/*
 * Gives every block of the set except the set's own control block a mutex.
 * Each block is found under the chain lock and its mutex made outside it:
 * making a mutex allocates in the subpool's set, which takes that lock and
 * puts new blocks at the head of the chain. The walk therefore starts at the
 * head as it was on entry, so that those newer blocks are left alone. Nobody
 * frees blocks meanwhile: the subpool is not ready yet.
 */
ReturnCode create_sems_for_blocks(SubpoolControlBlock *sp, SetControlBlock *set, ConnExtentList *cel) {
  xtrCEI_ENTRY(KJFN_xstCreateSemsForBlocksInSet);
  ReturnCode rc = xllSpinLockRequest(&set->ChainLock, -1);
  const HSHMEMB first = set->ChainHead;
  if (rc == 0) xllSpinLockRelease(&set->ChainLock);
  for (bool more = rc == 0; more;) {
    more = false;
    if ((rc = xllSpinLockRequest(&set->ChainLock, -1)) != 0) break;
    HSHMEMB target = NULL_HSHMEMB;
    for (HSHMEMB cur = first; cur.Set.Valid != 0;) {
      void *header = nullptr;
      if (xstExtractBlockHdrAddrFromBH(&cur, cel, &header, nullptr) != 0 || header == nullptr) {
        xcsFFSTUnexpectedRC(KJFN_xstSharedMemInitPhase2, 6, xecS_E_INVALID_HSMB,
                            xcsDumpList({{"Block handle", &cur, sizeof cur}}));
        rc = xecSTOP;
        break;
      }
      auto *b = static_cast<BlockHeader *>(header);
      if (reinterpret_cast<char *>(b) + sizeof(BlockHeader) != reinterpret_cast<char *>(set) &&
          xstIsNullHQC(b->Mutex)) {
        target = cur;
        break;
      }
      cur = b->Link;
    }
    xllSpinLockRelease(&set->ChainLock);
    if (rc != 0 || target.Set.Valid == 0) break;

    HMTX mutex = NULL_HMTX;
    ReturnCode m = xclCSCreateMutex(sp, 0, &mutex, 0);
    if (m != 0) {
      if (!xcsIsStopCode(m)) xcsFFSTUnexpectedRC(KJFN_xstSharedMemInitPhase2, 5, m);
      rc = xcsIsStopCode(m) ? m : xecSTOP;
      break;
    }
    if ((rc = xllSpinLockRequest(&set->ChainLock, -1)) != 0) {
      xclDeleteMutexMem(mutex);
      break;
    }
    void *header = nullptr;
    if (xstExtractBlockHdrAddrFromBH(&target, cel, &header, nullptr) == 0 && header != nullptr) {
      static_cast<BlockHeader *>(header)->Mutex = mutex;
      more = true;
    } else {
      rc = xecSTOP;
    }
    xllSpinLockRelease(&set->ChainLock);
    if (rc != 0) xclDeleteMutexMem(mutex);
  }
  xtrCEI_EXIT(KJFN_xstCreateSemsForBlocksInSet, rc);
  return rc;
}

// The exit path of the queue manager the calling thread connects to, once per subpool.
void read_exit_path(SubpoolControlBlock *sp, FunctionId fid) {
  ThreadControlBlock *t = xihPeekThreadEntry();
  if (t == nullptr || t->QMName[0] == '\0' || sp->ExitPathRead != 0) return;
  char qm[sizeof t->QMName];
  std::snprintf(qm, sizeof qm, "%.*s", static_cast<int>(sizeof t->QMName - 1), t->QMName);
  char path[xihSUBPOOL_PREFIX_LENGTH] = {};
  uint32_t found = 0;
  (void)xcsReadQMini(qm, "EXITPATH:", "EXITSDEFAULTPATH", path, sizeof path, &found);
  if (found) std::memcpy(sp->ExitPath, path, sizeof sp->ExitPath);
  // Found first, then read: a process of the subpool that sees it read finds the path complete.
  sp->ExitPathState = found ? 1u : 0u;
  __atomic_store_n(&sp->ExitPathRead, 1u, __ATOMIC_RELEASE);
  xtrPARMS(fid, 0, "Exitpath :%s", sp->ExitPath);
}

enum class Kind { Persistent, NonPersistent };

ReturnCode init_shared(Kind kind, FunctionId fid, uint16_t mode, uint16_t attributes, const char *name,
                       const char *prefix, SubpoolControlBlock **block) {
  xtrCEI_ENTRY(fid);
  ReturnCode rc = 0;
  SubpoolControlBlock *sp = nullptr;
  *block = nullptr;
  if (!valid_subpool_name(name) || prefix == nullptr ||
      strnlen(prefix, xihSUBPOOL_PREFIX_LENGTH) >= xihSUBPOOL_PREFIX_LENGTH) {
    xtr_text("Subpool name or prefix refused");
    rc = xecI_S_FAIL;
  }
  bool create = false, enrol = false;
  if (rc == 0) {
    const ReturnCode found = ConnectToSharedSubpool(name, prefix, attributes, &sp);
    const bool connected = found == 0, missing = found == xecI_E_NO_SUCH_SUBPOOL,
               already = found == xecI_E_SUBPOOL_ALREADY_CONNECTED;
    if (!connected && !missing && !already) {
      rc = found;
    } else if (mode == xcsINIT_CREATE) {
      if (missing) {
        create = enrol = true;
      } else {
        // It exists: this call must not take it over.
        if (connected) DisconnectFromSharedSubpool(&sp);
        rc = xecI_S_FAIL;
      }
    } else if (mode == xcsINIT_CONNECT) {
      if (missing)
        rc = xecI_S_FAIL;
      else
        enrol = true;
    } else if (mode == xcsINIT_CONNECT_OR_CREATE && kind == Kind::Persistent) {
      create = missing;
      enrol = true;
    } else {
      // An attachment made for a mode that is refused would stay without a connection.
      if (connected) DisconnectFromSharedSubpool(&sp);
      rc = xecI_S_INVALID_SOURCE;
    }
  }
  if (rc == 0 && create) rc = CreateSharedSubpool(name, attributes, prefix, &sp);
  if (rc == 0 && enrol) rc = RegisterConnection(sp);
  if (rc == 0) {
    read_exit_path(sp, fid);
    *block = sp;
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

}  // namespace

/* ---- small services -------------------------------------------------------------------- */

extern "C" uint32_t xcsSubpoolAccessMode(uint32_t attributes, int *productGroup) noexcept {
  const bool restricted = CSCtrl != nullptr && CSCtrl->QMIniRead != 0 && CSCtrl->RestrictedMode != 0;
  *productGroup = 0;
  if ((attributes & xcsATTR_MODE_0666) != 0 && !restricted) return 0666u;
  if (!restricted && (attributes & xcsATTR_KIND_MASK) == xcsATTR_NON_PERSISTENT_SHARED) *productGroup = 1;
  return 0660u;
}

extern "C" SubpoolHandle xcsSubpoolHandleOf(const SubpoolControlBlock *block) noexcept {
  return block != nullptr ? block->Handle : xcsIC_NULL_SUBPOOL;
}

extern "C" uint32_t xcsSubpoolNumberOf(const SubpoolControlBlock *block) noexcept {
  return block != nullptr ? block->Number : 0u;
}

extern "C" ReturnCode xcsQuerySubpoolIdentity(const SubpoolControlBlock *block,
                                              SubpoolIdentity *identity) noexcept {
  if (block == nullptr || identity == nullptr) return xecU_E_ATTR_NOT_FOUND;
  const size_t prefix = strnlen(block->Prefix, sizeof identity->Prefix - 1);
  std::memcpy(identity->Prefix, block->Prefix, prefix);
  identity->Prefix[prefix] = '\0';
  const size_t name = strnlen(block->Name, sizeof block->Name - 1);
  std::memcpy(identity->Name, block->Name, name);
  identity->Name[name] = '\0';
  identity->Creator = block->CreatorPid;
  return 0;
}

extern "C" uint32_t *xihThreadSubpoolCount(ThreadControlBlock *thread, const SubpoolControlBlock *block,
                                           int add) noexcept {
  if (thread == nullptr || block == nullptr) return nullptr;
  XihThreadSubpool *free = nullptr;
  for (XihThreadSubpool &s : thread->Subpools) {
    if (s.Count != 0 && s.Shmid == block->Handle.Shmid) return &s.Count;
    if (s.Count == 0 && free == nullptr) free = &s;
  }
  if (!add || free == nullptr) return nullptr;
  free->Shmid = block->Handle.Shmid;
  return &free->Count;
}

extern "C" int xihIsRegisteredProcessAlive(const SubpoolProcessEntry *entry) noexcept {
  const uint64_t start = join_words(entry->StartLow, entry->StartHigh);
  const pid_t pid = static_cast<pid_t>(entry->Pid);
  if (start != 0) return xcsCheckProcessIdentity(pid, start) == 0;
  return xcsCheckProcess(pid) == 0;
}

/* ---- connecting ------------------------------------------------------------------------ */

extern "C" ReturnCode InitPersistentSharedSubpool(uint16_t mode, uint16_t attributes, const char *name,
                                                  const char *prefix,
                                                  SubpoolControlBlock **block) noexcept {
  return init_shared(Kind::Persistent, KJFN_InitPersistentSharedSubpool, mode, attributes, name, prefix,
                     block);
}

extern "C" ReturnCode InitNonPersistentSharedSubpool(uint16_t mode, uint16_t attributes,
                                                     const char *name, const char *prefix,
                                                     SubpoolControlBlock **block) noexcept {
  return init_shared(Kind::NonPersistent, KJFN_InitNonPersistentSharedSubpool, mode, attributes, name,
                     prefix, block);
}

extern "C" ReturnCode ConnectToSharedSubpool(const char *name, const char *prefix, uint16_t attributes,
                                             SubpoolControlBlock **block) noexcept {
  xtrCEI_ENTRY(KJFN_ConnectToSharedSubpool);
  ReturnCode rc = 0;
  SubpoolControlBlock *sp = nullptr;
  *block = nullptr;
  if (xihGetConnSPDetailsFromListByName(name, nullptr, &sp) == 0 && sp != nullptr) {
    *block = sp;
    rc = xecI_E_SUBPOOL_ALREADY_CONNECTED;
  } else {
    sp = nullptr;
    rc = ConnectToSubpoolSharedMem(name, prefix, attributes, &sp);
    if (rc == 0) {
      ReturnCode valid = DestroyInvalidSubpool(sp);
      if (valid == xecI_E_NO_SUCH_SUBPOOL) {
        sp = nullptr;  // destroyed, and with it this process's attachment
        rc = valid;
      } else if (valid != 0) {
        rc = valid;
      } else if (sp->State != xihSUBPOOL_STATE_READY) {
        rc = xecC_E_NOT_INIT;
      }
      if (rc != 0 && sp != nullptr) {
        if (has_anchor(sp)) xllTidyUpSems(sp, static_cast<uint32_t>(getpid()), own_tid());
        xstAgentSharedMemTerm(sp);
      } else if (rc == 0) {
        *block = sp;
      }
    }
  }
  xtrCEI_EXIT(KJFN_ConnectToSharedSubpool, rc);
  return rc;
}

/* ---- creating --------------------------------------------------------------------------- */

extern "C" ReturnCode xstSharedMemInitPhase1(const char *name, uint16_t attributes, const char *prefix,
                                             SubpoolControlBlock **block) noexcept {
  xtrCEI_ENTRY(KJFN_xstSharedMemInitPhase1);
  ReturnCode rc = 0;
  const uint32_t kind = (attributes & 7u) == 7u ? xcsSUBPOOL_KIND_SYSTEM : xcsSUBPOOL_KIND_SHARED;
  ConnExtentList *cel = nullptr;
  SetControlBlock *set = nullptr;
  SubpoolControlBlock *sp = nullptr;
  HSHMEMS hsms{};
  bool setListed = false, subpoolListed = false;
  *block = nullptr;

  xstCleanUpFileTree(prefix, name);
  rc = xstCreateConnExtentList(&cel);
  // The set may grow: the semaphore pools of the subpool live in it as well.
  if (rc == 0)
    rc = xstCreateSet(prefix, name, xstSUBPOOL_SET_NAME, kSubpoolExtentSize, xcsMEM_SET_MAY_GROW,
                      attributes, cel, &hsms, &set);
  HSHMEMB own = NULL_HSHMEMB;
  if (rc == 0)
    rc = xstAllocBlockInExtent(hsms.Shmid, sizeof(SubpoolControlBlock), xcsMEM_ZERO_FILL, cel, hsms, &own,
                               nullptr);
  void *p = nullptr;
  if (rc == 0) rc = xstCvtBHToAddrInExtent(&own, cel, &p);
  if (rc == 0) {
    sp = static_cast<SubpoolControlBlock *>(p);
    std::memset(static_cast<void *>(sp), 0, sizeof *sp);
    std::memcpy(sp->StrucId, xihSUBPOOL_EYE, 4);
    sp->Length = sizeof *sp;
    std::snprintf(sp->Name, sizeof sp->Name, "%s", name);
    std::snprintf(sp->Prefix, sizeof sp->Prefix, "%s", prefix);
    sp->Number = attributes & xcsATTR_NUMBER_MASK;
    sp->Mutex = NULL_HMTX;
    sp->AnonCounter = 0;
    sp->SemaphoreAnchor = NULL_HSHMEMB;
    sp->Attributes = attributes;
    sp->CreatorPid = getpid();
    sp->CreatorEuid = geteuid();
    const uint64_t start = own_start_time();
    sp->CreatorStartLow = static_cast<uint32_t>(start);
    sp->CreatorStartHigh = static_cast<uint32_t>(start >> 32);
    sp->ProcessListHead = NULL_HQC;
    sp->ProcessListBlock = NULL_HQCB;
    sp->State = xihSUBPOOL_STATE_BUILDING;
    sp->Handle = SubpoolHandle{kind, own.Offset, attributes, hsms.Shmid};
    // Every handle of the subpool's set carries the subpool, so that
    // allocations in it find the subpool again.
    hsms.Subpool = sp->Handle;
    sp->Self = HSHMEMB{own.Offset, own.Shmid, hsms};
    sp->TagEpoch = sp->TagCounter = 0;
    xllSpinLockInit(&sp->TagLock);
    sp->ExitPathRead = sp->ExitPathState = 0;

    // A process that attaches "SUBPOOL" by name finds this block through these.
    rc = xllSpinLockRequest(&set->ChainLock, -1);
    if (rc == 0) {
      set->Subpool = sp->Handle;
      set->SubpoolBlock = sp->Self;
      set->ChainHead.Set = hsms;
      xllSpinLockRelease(&set->ChainLock);
    }
  }
  if (rc == 0) {
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    rc = guard.rc == 0 ? xihAddSetConnToList(sp->Handle, set, hsms, hsms.Shmid, cel) : guard.rc;
    setListed = rc == 0;
  }
  if (rc == 0) {
    rc = xihAddSPConnToList(sp, sp->Handle);
    subpoolListed = rc == 0;
  }
  if (rc == 0) {
    xstInitSPList(&sp->Sets);
    rc = xstAddSetToSPList(&sp->Sets, hsms.Shmid, xstSUBPOOL_SET_NAME);
  }
  if (rc == 0)
    rc = xstAddConnProcessToList(&set->Processes, set, cel, hsms, getpid(), prefix, name);

  if (rc == 0) {
    *block = sp;
  } else {
    if (subpoolListed) xihRemoveSPConnFromList(sp->Handle);
    if (setListed) {
      xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
      xihRemoveCurrentSetConnFromList(hsms.Shmid);
    }
    if (set != nullptr) xstDestroySet(set, cel);
    if (cel != nullptr) xstDestroyConnExtentList(cel);
  }
  xtrCEI_EXIT(KJFN_xstSharedMemInitPhase1, rc);
  return rc;
}

extern "C" ReturnCode xstSharedMemInitPhase2(SubpoolControlBlock *sp) noexcept {
  xtrCEI_ENTRY(KJFN_xstSharedMemInitPhase2);
  ReturnCode rc = 0;
  bool walked = false;
  HMTX mutex = NULL_HMTX;
  ReturnCode m = xclCSCreateMutex(sp, 0, &mutex, 0);
  if (m != 0) {
    if (!xcsIsStopCode(m)) xcsFFSTUnexpectedRC(KJFN_xstSharedMemInitPhase2, 2, m);
    rc = xcsIsStopCode(m) ? m : xecSTOP;
    sp->Mutex = NULL_HMTX;
  } else {
    sp->Mutex = mutex;
  }
  if (rc == 0) {
    // A set whose blocks cannot all have their mutexes is reported and the
    // others still get theirs.
    for (int32_t id : set_ids_of(sp)) {
      SetControlBlock *set = nullptr;
      ConnExtentList *cel = nullptr;
      if (!connection_to(id, &set, &cel)) {
        xcsFFSTUnexpectedRC(KJFN_xstSharedMemInitPhase2, 3, xecS_E_NOT_CONNECTED,
                            xcsDumpList({{"Set identifier", &id, sizeof id}}));
        continue;
      }
      (void)create_sems_for_blocks(sp, set, cel);
    }
    walked = true;
  }
  if (rc == 0)
    rc = xcsAllocateQuickCellBlock(sp->Self.Set, sizeof(SubpoolProcessEntry), kProcessCellsPerBlock,
                                   &sp->ProcessListBlock);
  if (rc == 0) {
    sp->State = xihSUBPOOL_STATE_READY;
  } else {
    if (sp->ProcessListBlock.Set.Valid != 0) xcsFreeQuickCellBlock(sp->Self.Set, sp->ProcessListBlock);
    sp->ProcessListBlock = NULL_HQCB;
    if (walked) xstDestroySemsForBlocksInAllSets(sp);
    if (!xstIsNullHQC(sp->Mutex)) xclDeleteMutexMem(sp->Mutex);
    sp->Mutex = NULL_HMTX;
  }
  xtrCEI_EXIT(KJFN_xstSharedMemInitPhase2, rc);
  return rc;
}

extern "C" ReturnCode CreateSharedSubpool(const char *name, uint16_t attributes, const char *prefix,
                                          SubpoolControlBlock **block) noexcept {
  xtrCEI_ENTRY(KJFN_CreateSharedSubpool);
  ReturnCode rc = 0;
  SubpoolControlBlock *sp = nullptr;
  bool phase1 = false, sems = false, phase2 = false;
  *block = nullptr;

  // The tree may not have been laid out by a queue manager command (the IPC
  // subpool, "@SYSTEM"): what the subpool itself needs is made here.
  if (xstCreateSubpoolDirectories(prefix, name) != 0) rc = xecI_S_FAIL;

  if (rc == 0) {
    ReturnCode r = xstSharedMemInitPhase1(name, attributes, prefix, &sp);
    if (r == 0) {
      phase1 = true;
    } else if (r == xecS_E_NO_MEM) {
      rc = r;
    } else {
      if (!xcsIsStopCode(r)) report_creation(91, r, name);
      rc = xecI_S_FAIL;
    }
  }
  if (rc == 0) {
    ReturnCode r = xllSemsInit(sp);
    if (r == 0) {
      sems = true;
    } else if (r == xecS_E_NONE) {
      rc = r;
    } else {
      if (r != xecSTOP_ALL) report_creation(92, r, name);
      rc = xecI_S_FAIL;
    }
  }
  if (rc == 0) {
    ReturnCode r = xstSharedMemInitPhase2(sp);
    if (r == 0) {
      phase2 = true;
    } else if (r == xecS_E_NO_MEM) {
      rc = r;
    } else {
      if (!xcsIsStopCode(r)) report_creation(93, r, name);
      rc = xecI_S_FAIL;
    }
  }
  if (rc == 0) {
    ReturnCode r = xeeInitialize(sp);
    if (r == xecF_E_UNEXPECTED_SYSTEM_RC) {
      rc = r;
    } else if (r != 0) {
      xcsFFSTUnexpectedRC(KJFN_CreateSharedSubpool, 94, r);
      rc = xecI_S_FAIL;
    }
  }
  if (rc == 0) {
    *block = sp;
  } else {
    if (phase2) xstSharedMemTermPhase1(sp);
    if (sems) xllSemsTerm(sp);
    if (phase1) xstSharedMemTermPhase2(sp);
  }
  xtrCEI_EXIT(KJFN_CreateSharedSubpool, rc);
  return rc;
}

/* ---- registering ------------------------------------------------------------------------ */

extern "C" ReturnCode RegisterProcWithSubpool(SubpoolControlBlock *sp) noexcept {
  xtrCEI_ENTRY(KJFN_RegisterProcWithSubpool);
  ReturnCode rc = 0;
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const uint64_t start = own_start_time();
  bool found = false;
  for (HQC h = sp->ProcessListHead; !xstIsNullHQC(h) && !found;) {
    SubpoolProcessEntry *e = entry_at(h);
    if (e == nullptr) {
      xcsFFSTUnexpectedRC(KJFN_RegisterProcWithSubpool, 1, xecS_E_INVALID_HQC,
                          xcsDumpList({{"Process list entry", &h, sizeof h}}));
      rc = xecSTOP;
      break;
    }
    if (e->Pid == pid) {
      found = true;
      const uint64_t recorded = join_words(e->StartLow, e->StartHigh);
      if (recorded != 0 && start != 0 && recorded != start) {
        // A process that had this id before and died registered: its threads are gone.
        e->Count = 1;
        e->StartLow = static_cast<uint32_t>(start);
        e->StartHigh = static_cast<uint32_t>(start >> 32);
      } else {
        ++e->Count;
      }
    }
    h = e->Next;
  }
  if (rc == 0 && !found) {
    // Before the first live process enters, whatever the dead ones left is tidied.
    (void)xllHousekeepSubpool(sp);
    HQC h{};
    rc = xcsAllocateQuickCell(sp->ProcessListBlock, &h);
    SubpoolProcessEntry *e = rc == 0 ? entry_at(h) : nullptr;
    if (rc == 0 && e == nullptr) {
      xcsFFSTUnexpectedRC(KJFN_RegisterProcWithSubpool, 2, xecS_E_INVALID_HQC);
      xcsFreeQuickCell(sp->ProcessListBlock, h);
      rc = xecSTOP;
    }
    if (rc == 0) {
      e->Count = 1;
      e->Pid = pid;
      e->StartLow = static_cast<uint32_t>(start);
      e->StartHigh = static_cast<uint32_t>(start >> 32);
      e->Next = sp->ProcessListHead;
      sp->ProcessListHead = h;
    }
  }
  xtrCEI_EXIT(KJFN_RegisterProcWithSubpool, rc);
  return rc;
}

extern "C" ReturnCode UnRegisterProcFromSubpool(SubpoolControlBlock *sp,
                                                uint32_t *stillRegistered) noexcept {
  xtrCEI_ENTRY(KJFN_UnRegisterProcFromSubpool);
  ReturnCode rc = 0;
  if (std::strcmp(sp->Name, kSystemSubpool) == 0) CSCtrl->SystemSubpool = nullptr;
  *stillRegistered = 0;
  ThreadControlBlock *t = xihPeekThreadEntry();
  const uint32_t *own = xihThreadSubpoolCount(t, sp, 0);
  const uint32_t threadConnections = own != nullptr ? *own : 0;
  const uint32_t pid = static_cast<uint32_t>(getpid());
  HQC h = sp->ProcessListHead;
  SubpoolProcessEntry *e = nullptr, *previous = nullptr;
  while (!xstIsNullHQC(h)) {
    e = entry_at(h);
    if (e == nullptr || e->Pid == pid) break;
    previous = e;
    h = e->Next;
  }
  if (e != nullptr && e->Pid == pid && !xstIsNullHQC(h)) {
    if (threadConnections == 0) rc = xstDisconnectThreadFromSets(sp);
    if (rc == 0) {
      if (e->Count > 0) --e->Count;
      if (e->Count > 0) {
        *stillRegistered = 1;
      } else if (threadConnections > 0) {
        // The process's last count went while this thread still holds a connection.
        xcsFFST(xtrFID_COMPONENT(KJFN_UnRegisterProcFromSubpool),
                xtrFID_INDEX(KJFN_UnRegisterProcFromSubpool), 98, xecSTOP, xcsInserts(),
                xcsDumpList({{"Thread", t, sizeof *t},
                             {"connector", e, sizeof *e},
                             {"Subpool", sp, sizeof *sp}}),
                0, 0);
        rc = xecSTOP;
      } else {
        if (previous == nullptr)
          sp->ProcessListHead = e->Next;
        else
          previous->Next = e->Next;
        xcsFreeQuickCell(sp->ProcessListBlock, h);
        (void)xllHousekeepSubpool(sp);
      }
    }
  }
  xtrCEI_EXIT(KJFN_UnRegisterProcFromSubpool, rc);
  return rc;
}

/* ---- checking, detaching, destroying ---------------------------------------------------- */

extern "C" ReturnCode DestroyInvalidSubpool(SubpoolControlBlock *sp) noexcept {
  xtrCEI_ENTRY(KJFN_DestroyInvalidSubpool);
  ReturnCode rc = 0;
  const uint32_t kind = sp->Attributes & xcsATTR_KIND_MASK;
  bool invalid = false;
  if (kind == xcsATTR_NON_PERSISTENT_SHARED)
    invalid = !creator_alive(sp);
  else if (kind == xcsATTR_PERSISTENT_SHARED_ALT)
    invalid = !registered_alive(sp);
  if (invalid) {
    if (sp->CreatorEuid != geteuid()) {
      // Another user's subpool: neither its processes nor its memory are ours to end.
      xtr_text("Invalid subpool belongs to another user");
      rc = xecI_S_FAIL;
    } else {
      xtr_text("Destroying invalid subpool");
      if (kind == xcsATTR_NON_PERSISTENT_SHARED) kill_registered(sp);
      DestroySharedSubpool(&sp);
      rc = xecI_E_NO_SUCH_SUBPOOL;
    }
  }
  xtrCEI_EXIT(KJFN_DestroyInvalidSubpool, rc);
  return rc;
}

extern "C" ReturnCode xstAgentSharedMemTerm(SubpoolControlBlock *sp) noexcept {
  xtrCEI_ENTRY(KJFN_xstAgentSharedMemTerm);
  ReturnCode rc = 0;
  // The process's own record of the subpool: a destroyer may have zeroed the block.
  const int32_t own = xihConnectedSubpoolHandle(sp).Shmid;
  const int32_t subpool = own;
  SetIds ids;
  {
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    ConnSetList *l = CSCtrl->ConnectedSets;
    for (uint32_t i = 0;
         guard.rc == 0 && l != nullptr && i < l->Count && ids.count < xstMAX_SETS_PER_SUBPOOL; ++i)
      if (l->Entries[i]->Subpool.Shmid == subpool && l->Entries[i]->SetId != own)
        ids.ids[ids.count++] = l->Entries[i]->SetId;
  }
  for (int32_t id : ids) {
    xcsThreadMutexGuard guard(CSCtrl->SetListMutex);
    ConnSet *known = nullptr;
    if (guard.rc != 0 || xihGetSetConnDetailsFromListByID(id, &known) != 0) continue;
    ConnExtentList *cel = known->Extents;
    ReturnCode r = xstDisconnectFromSetInSP(sp, known->ControlBlock, cel);
    if (r == 0 || r == xecS_I_NO_OTHER_CONNS) {
      xihRemoveCurrentSetConnFromList(id);
      xstDestroyConnExtentList(cel);
    } else if (rc == 0) {
      rc = r;
    }
  }
  ReturnCode r = DisconnectFromSubpoolSharedMem(sp);
  if (rc == 0) rc = r;
  xtrCEI_EXIT(KJFN_xstAgentSharedMemTerm, rc);
  return rc;
}

extern "C" ReturnCode DisconnectFromSharedSubpool(SubpoolControlBlock **block) noexcept {
  xtrCEI_ENTRY(KJFN_DisconnectFromSharedSubpool);
  ReturnCode rc = 0;
  if (block == nullptr || *block == nullptr) {
    rc = xecI_S_INVALID_SCOPE;
  } else {
    SubpoolControlBlock *sp = *block;
    if (DestroyInvalidSubpool(sp) != xecI_E_NO_SUCH_SUBPOOL) {
      rc = xstAgentSharedMemTerm(sp);
      if (rc != 0 && rc != xecS_I_NO_OTHER_CONNS) {
        xcsFFSTUnexpectedRC(KJFN_xcsTerminate, 2, rc);
        rc = xecI_S_FAIL;
      }
    }
    *block = nullptr;
  }
  xtrCEI_EXIT(KJFN_DisconnectFromSharedSubpool, rc);
  return rc;
}

extern "C" ReturnCode xstDestroySemsForBlocksInAllSets(SubpoolControlBlock *sp) noexcept {
  xtrCEI_ENTRY(KJFN_xstDestroySemsForBlocksInAllSets);
  ReturnCode rc = 0;
  for (int32_t id : set_ids_of(sp)) {
    SetControlBlock *set = nullptr;
    ConnExtentList *cel = nullptr;
    ReturnCode r = 0;
    if (connection_to(id, &set, &cel)) {
      r = xstDestroySemsForBlocksInSet(set, cel);
    } else if (attach_private(sp, id, &set, &cel)) {
      r = xstDestroySemsForBlocksInSet(set, cel);
      detach_private(set, cel);
    } else {
      r = xecS_E_MEM_SET_NOT_FOUND;
    }
    if (rc == 0) rc = r;
  }
  xtrCEI_EXIT(KJFN_xstDestroySemsForBlocksInAllSets, rc);
  return rc;
}

extern "C" ReturnCode xstSharedMemTermPhase1(SubpoolControlBlock *sp) noexcept {
  xtrCEI_ENTRY(KJFN_xstSharedMemTermPhase1);
  sp->State = xihSUBPOOL_STATE_BUILDING;
  ReturnCode rc = xstDestroySemsForBlocksInAllSets(sp);
  if (rc == 0 && !xstIsNullHQC(sp->Mutex)) {
    rc = xclDeleteMutexMem(sp->Mutex);
    sp->Mutex = NULL_HMTX;
  }
  xtrCEI_EXIT(KJFN_xstSharedMemTermPhase1, rc);
  return rc;
}

extern "C" ReturnCode xstSharedMemTermPhase2(SubpoolControlBlock *sp) noexcept {
  xtrCEI_ENTRY(KJFN_xstSharedMemTermPhase2);
  ReturnCode rc = 0;
  // The control block goes with the "SUBPOOL" set: what is needed after it is copied first.
  const SubpoolHandle handle = sp->Handle;
  const int32_t own = sp->Self.Set.Shmid;
  char name[xihSUBPOOL_NAME_LENGTH];
  char prefix[xihSUBPOOL_PREFIX_LENGTH];
  std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof name - 1), sp->Name);
  std::snprintf(prefix, sizeof prefix, "%.*s", static_cast<int>(sizeof prefix - 1), sp->Prefix);
  for (int32_t id : set_ids_of(sp))
    if (id != own) destroy_set(sp, id);
  if (!destroy_set(sp, own)) rc = xecS_E_NOT_CONNECTED;
  ReturnCode r = xihRemoveSPConnFromList(handle);
  if (rc == 0) rc = r;
  xstCleanUpFileTree(prefix, name);
  xtrCEI_EXIT(KJFN_xstSharedMemTermPhase2, rc);
  return rc;
}

extern "C" ReturnCode DestroySharedSubpool(SubpoolControlBlock **block) noexcept {
  xtrCEI_ENTRY(KJFN_DestroySharedSubpool);
  ReturnCode rc = 0;
  if (block == nullptr || *block == nullptr) {
    rc = xecI_S_INVALID_SCOPE;
  } else {
    SubpoolControlBlock *sp = *block;
    if (CSCtrl->SystemSubpool == sp) CSCtrl->SystemSubpool = nullptr;
    // Every step runs whatever the one before gave: a damaged subpool goes as far as it can.
    if (has_anchor(sp)) (void)xllTidyUpSems(sp, static_cast<uint32_t>(getpid()), own_tid());
    (void)xstSharedMemTermPhase1(sp);
    (void)xllSemsTerm(sp);
    (void)xstSharedMemTermPhase2(sp);
    *block = nullptr;
  }
  xtrCEI_EXIT(KJFN_DestroySharedSubpool, rc);
  return rc;
}

/* ---- the process list ------------------------------------------------------------------- */

extern "C" ReturnCode xcsGetProcessListForSubpool(SubpoolHandle handle,
                                                  SubpoolProcessList **list) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetProcessListForSubpool);
  ReturnCode rc = 0;
  *list = nullptr;
  SubpoolControlBlock *sp = nullptr;
  if (CSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else {
    rc = xihGetConnSPDetailsFromList(handle, nullptr, &sp, nullptr);
  }
  SubpoolProcessList **tail = list;
  for (HQC h = sp != nullptr && rc == 0 ? sp->ProcessListHead : NULL_HQC; !xstIsNullHQC(h);) {
    const SubpoolProcessEntry *e = entry_at(h);
    if (e == nullptr) break;
    if (xihIsRegisteredProcessAlive(e)) {
      void *p = nullptr;
      rc = xcsGetMem(xtrFID_COMPONENT(KJFN_xcsGetProcessListForSubpool),
                     xtrFID_INDEX(KJFN_xcsGetProcessListForSubpool), sizeof(SubpoolProcessList), 0, &p);
      if (rc != 0) break;
      auto *node = static_cast<SubpoolProcessList *>(p);
      node->Next = nullptr;
      node->Pid = e->Pid;
      *tail = node;
      tail = &node->Next;
    }
    h = e->Next;
  }
  xtrCEI_EXIT(KJFN_xcsGetProcessListForSubpool, rc);
  return rc;
}

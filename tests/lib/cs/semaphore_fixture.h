/*
 * The fixture of the semaphore tests: the test subpool with its family
 * directories and (unless a test says otherwise) its semaphores started; and
 * what stands in for the mutex and event code in the tests of the layers
 * below them: listed SCBs of the System V and spin kinds, built as those
 * creations leave them, and entries of the subpool's process list; and what
 * the mutex and event tests share: handles passed to children, mutexes of a
 * chosen kind, the queue of a process-shared mutex.
 */
#ifndef KJM_SEMAPHORE_FIXTURE_H
#define KJM_SEMAPHORE_FIXTURE_H

#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control_blocks.h"
#include "event_semaphores.h"
#include "mutex_semaphores.h"
#include "processes.h"
#include "quick_cells.h"
#include "semaphore_anchor.h"
#include "semaphore_control_blocks.h"
#include "semaphore_sets.h"
#include "subpool_fixture.h"
#include "threads.h"
#include "waiter_blocks.h"

namespace kjmtest {

inline std::string FamilyDir(const std::string &prefix, const char *family) {
  return prefix + "/qmgrs/" + kTestSubpoolName + "/" + family;
}

inline void MakeFamilies(const std::string &prefix) {
  for (const char *f : {"isem", "msem", "esem", "ssem"}) MakeDirs(FamilyDir(prefix, f));
}

template <typename T>
T *CellAddress(const HQC &h) {
  void *p = nullptr;
  return xcsHQCtoPTRFn(h, &p) == 0 ? static_cast<T *>(p) : nullptr;
}

inline uint32_t ThisTid() { return xihPeekThreadEntry()->Tid; }

// A listed SCB of the kind: a mutex held by pid/tid (0/0 free), or an event created by them.
inline ReturnCode MakeScb(SubpoolControlBlock *sp, uint32_t kind, uint32_t pid, uint32_t tid, HQC *out) {
  SemaphoreAnchor *a = xllFindAnchor(sp);
  if (a == nullptr) return xecL_E_INVALID_HANDLE;
  const bool mutex = (kind & 0x100u) != 0;
  HQCB &pool = mutex ? a->MutexPool : a->EventPool;
  ReturnCode rc = 0;
  if (pool.Set.Valid == 0 &&
      (rc = xcsAllocateQuickCellBlock(a->Set, xllSCB_CELL_SIZE, xllSCB_CELLS_PER_EXTENT, &pool)) != 0)
    return rc;
  HQC h{};
  if ((rc = xcsAllocateQuickCell(pool, &h)) != 0) return rc;
  auto *scb = CellAddress<SemaphoreControlBlock>(h);
  std::memset(scb, 0, sizeof *scb);
  std::memcpy(scb->StrucId, xllSCB_EYE, 4);
  scb->xllSCBNext = NULL_HQC;
  scb->xllSCBWaiter = NULL_HQC;
  scb->xllSCBSemType = kind;
  scb->xllSCBSubpool = sp->Handle;
  scb->xllSCBOwningPID = pid;
  scb->xllSCBOwningTID = tid;
  xllSpinLockInit(&scb->xllSCBSpinLock);
  if (kind == xllSYSVMUTEX || kind == xllSYSVEVENT) {
    const uint32_t guard = mutex ? xllGUARD_MUTEX_SEM : xllGUARD_EVENT_SEM;
    if ((rc = xllSemReq(a->GuardId, guard, -1, -1)) != 0) return rc;
    const std::string dir = FamilyDir(sp->Prefix, mutex ? "msem" : "esem");
    rc = xllAllocSemNum(sp, dir.c_str(), mutex ? &a->MutexSets : &a->EventSets, &scb->xllSCBSemKey,
                        &scb->xllSCBSemId, &scb->xllSCBSemNum);
    // A held mutex has taken its semaphore; an event starts reset.
    if (rc == 0) rc = xllSemSetVal(scb->xllSCBSemId, scb->xllSCBSemNum, mutex && pid != 0 ? 0 : 1);
    xllSemRel(a->GuardId, guard);
    if (rc != 0) return rc;
  } else if (kind == xllSPINMUTEX && pid != 0) {
    if ((rc = xllSpinLockRequest(&scb->xllSCBSpinLock, -1)) != 0) return rc;
  }
  SpinLock &lock = mutex ? a->MutexListLock : a->EventListLock;
  HQC &head = mutex ? a->MutexHead : a->EventHead;
  HQC &tail = mutex ? a->MutexTail : a->EventTail;
  if ((rc = xllSpinLockRequest(&lock, -1)) != 0) return rc;
  if (xstIsNullHQC(head))
    head = h;
  else
    CellAddress<SemaphoreControlBlock>(tail)->xllSCBNext = h;
  tail = h;
  xllSpinLockRelease(&lock);
  *out = h;
  return 0;
}

// Enters a process at the head of the subpool's process list.
inline ReturnCode RegisterProcess(SubpoolControlBlock *sp, uint32_t pid) {
  ReturnCode rc = 0;
  if (sp->ProcessListBlock.Set.Valid == 0 &&
      (rc = xcsAllocateQuickCellBlock(sp->Self.Set, sizeof(SubpoolProcessEntry), 16, &sp->ProcessListBlock)) != 0)
    return rc;
  HQC h{};
  if ((rc = xcsAllocateQuickCell(sp->ProcessListBlock, &h)) != 0) return rc;
  auto *e = CellAddress<SubpoolProcessEntry>(h);
  uint64_t start = 0;
  if (xcsQueryProcessStartTime(static_cast<pid_t>(pid), &start) != 0) start = 0;
  e->Pid = pid;
  e->Count = 1;
  e->StartLow = static_cast<uint32_t>(start);
  e->StartHigh = static_cast<uint32_t>(start >> 32);
  e->Next = sp->ProcessListHead;
  sp->ProcessListHead = h;
  return 0;
}

inline int SemValue(int32_t semid, uint32_t semnum) { return semctl(semid, static_cast<int>(semnum), GETVAL); }
inline bool SemSetExists(int32_t semid) {
  return semctl(semid, 0, GETVAL) != -1 || (errno != EINVAL && errno != EIDRM);
}

class SemaphoreTest : public SubpoolTest {
 protected:
  void SetUp() override {
    SubpoolTest::SetUp();
    MakeFamilies(root());
    if (startSems_) {
      ASSERT_EQ(xllSemsInit(subpool_), 0u);
    }
    anchor_ = xllFindAnchor(subpool_);
  }
  void TearDown() override {
    if (subpool_ != nullptr && subpool_->SemaphoreAnchor.Set.Valid != 0) {
      EXPECT_EQ(xllSemsTerm(subpool_), 0u);
    }
    SubpoolTest::TearDown();
  }
  std::string Family(const char *family) const { return FamilyDir(root(), family); }

  bool startSems_ = true;
  SemaphoreAnchor *anchor_ = nullptr;
};

// In a child: the common services, the test subpool and its anchor.
inline SubpoolControlBlock *JoinSemaphores(char **argv, SubpoolHandle *mini) {
  SubpoolControlBlock *sp = JoinTestSubpool(argv, mini);
  return sp != nullptr && xllFindAnchor(sp) != nullptr ? sp : nullptr;
}

inline HQC HandleFrom(const char *text);

// The body of a child that waits on the event in argv[2] from argv[3] threads at once,
// each for at most timeout ms: 0 when every wait ended with a post.
inline int WaitOnEventFromThreads(char **argv, int32_t timeout) {
  SubpoolHandle mini{};
  if (JoinSemaphores(argv, &mini) == nullptr) return 10;
  const HEV event = HandleFrom(argv[2]);
  const int n = std::atoi(argv[3]);
  std::atomic<int> posted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&] {
      if (xcsWaitEventSem(event, timeout) == 0) ++posted;
    });
  ChildSignal("waiting");
  for (auto &t : threads) t.join();
  return posted == n ? 0 : 1;
}

// A cell handle as one argument of a child, and back.
inline std::string HandleText(const HQC &h) {
  const auto *w = reinterpret_cast<const uint32_t *>(&h);
  std::string text;
  for (size_t i = 0; i < sizeof h / 4; ++i) text += (i ? "," : "") + std::to_string(w[i]);
  return text;
}
inline HQC HandleFrom(const char *text) {
  HQC h{};
  auto *w = reinterpret_cast<uint32_t *>(&h);
  for (size_t i = 0; i < sizeof h / 4 && *text != '\0'; ++i) {
    char *end = nullptr;
    w[i] = static_cast<uint32_t>(std::strtoul(text, &end, 10));
    text = *end == ',' ? end + 1 : end;
  }
  return h;
}

// A mutex of the kind (an SCB kind word) whatever this platform's default is.
inline ReturnCode CreateMutexOfKind(SubpoolControlBlock *sp, uint32_t kind, uint32_t owned, HMTX *h) {
  const uint32_t saved = CSCtrl->ProcessSharedPthreads;
  CSCtrl->ProcessSharedPthreads = kind == xllPTHREADMUTEX ? 1 : 0;
  ReturnCode rc = xclCSCreateMutex(sp, owned, h, kind == xllSPINMUTEX ? 3u : 0u);
  CSCtrl->ProcessSharedPthreads = saved;
  return rc;
}

// The waiters queued on a process-shared mutex, read under its internal mutex.
inline uint32_t QueuedWaiters(const HQC &mutex) {
  auto *scb = CellAddress<SemaphoreControlBlock>(mutex);
  bool inherited = false;
  if (scb == nullptr || xllLockSCBMutex(scb, &inherited) != 0) return 0;
  uint32_t n = 0;
  for (HQC h = scb->Kind.xllSCBWaitQueue; !xstIsNullHQC(h) && n < 1000; ++n) {
    auto *w = CellAddress<WaiterBlock>(h);
    if (w == nullptr) break;
    h = w->Next;
  }
  pthread_mutex_unlock(xllSCBMutex(scb));
  return n;
}

// Waits (at most 30 s) until that many waiters are queued.
inline bool AwaitQueued(const HQC &mutex, uint32_t n) {
  for (int i = 0; i < 3000; ++i) {
    if (QueuedWaiters(mutex) == n) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace kjmtest

#endif

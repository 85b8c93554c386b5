/*
 * The logger's services layer (logger_services.h) on the common services.
 *
 * Records: the HosHeader at the start of "HMEMSET"'s control block. Locks:
 * the set mutex, held by the creator while it fills the header and by a
 * connecting process while it reads started. A thread's connections are
 * counted here so that a thread holding two logger handles stays attached
 * to the set until it has ended both.
 */
#include "logger_services.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common_services.h"
#include "event_semaphores.h"
#include "ffst.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "processes.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// Each operation here wraps a few common services calls and turns their results into the logger's
// hrc codes, while the two stop codes pass through to the caller where they are returned.
// hosInitialise creates or joins the shared set and hands out the anchor; operations that need the
// set or the subpool step back from that anchor to the HosHeader and read the handles stored
// there. Blocks, mutexes and events made through the anchor live in shared storage, so other
// connected processes can use them by handle. hosTerminate undoes one hosInitialise, and a
// thread-local count decides when the thread really leaves the set. Unexpected results are
// recorded with a first-failure report before they are translated.
constexpr uint32_t kSubpoolMode = xcsINIT_CONNECT;
constexpr uint16_t kSubpoolAttributes = 0x2003;
constexpr uint32_t kSemBlockBytes = 2;
constexpr MemBlockOptions kSemBlockOptions = xcsMEM_BLOCK_MUTEX | xcsMEM_MUTEX_KIND_3;
// Zero filling keeps Started at 0 until the creator sets it, and the mutex is already owned when
// the set appears. A process that connects early therefore blocks on the mutex instead of reading
// a half-filled header.
constexpr MemBlockOptions kSetControlOptions = xcsMEM_ZERO_FILL | xcsMEM_MUTEX_OWNED;
// One round of the wait in hosTerminate. With hosTERMINATION_WAIT_MS at 50000 this gives at most
// 50000 / 200 = 250 rounds.
constexpr int32_t kTerminationSliceMs = 200;

// Connections of this thread to "HMEMSET" that are not ended yet.
thread_local uint32_t threadConnections = 0;
// A final termination made while this process still had connections of its own left the set to
// them: the last of them to leave destroys it, as nobody waits for it to go.
std::atomic<bool> finalLeftToUs{false};

// The report carries the fixed code xecF_E_UNEXPECTED_RC, and the result actually received goes in
// as an insert. The function and the probe number lead back to the call site, so a new call should
// take a probe its function does not use yet.
void report(FunctionId fid, uint32_t probe, ReturnCode received, DumpTripletList *dumps = nullptr) {
  xcsFFST(hlgCOMPONENT, static_cast<uint16_t>(xtrFID_INDEX(fid)), probe, xecF_E_UNEXPECTED_RC, xcsInserts(received),
          dumps, 0, 0);
}

// Stop codes must reach the caller unchanged, because hlgMergeResult ranks them above other
// failures. Callers test this before they replace a result with an hrc code.
bool is_stop(ReturnCode rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

// The address is valid in the calling process only, so shared records hold handles and resolve
// them here. The failure code is dropped: callers see null and report xecS_E_MEM_NOT_ALLOC
// instead.
void *block_address(const HSHMEMB &block) {
  void *p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&block, &p) != 0) return nullptr;
  return p;
}

/*
 * Destroys the set unless a live process still uses it; whether it is gone.
 * The destruction answers 0 also when it only let this process go because
 * others still use the set, so only a set its name no longer finds counts
 * as destroyed (the look-up joins it again when it is there, and leaves).
 */
bool destroy_if_unused(SubpoolHandle hsp, HSHMEMS set) {
  // Any failure counts as "still there", which lets hosTerminate try again in its next round.
  if (xcsDestroySharedMemSet(set, xcsDESTROY_IF_UNUSED) != 0) return false;
  HSHMEMS again = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  const ReturnCode r = xcsConnectSharedMem(hsp, hosSET_NAME, hosSET_KIND, &again, &control, &mutex);
  if (r == xecS_E_MEM_SET_NOT_FOUND) return true;
  // The look-up connected this process again, so that connection is given back; otherwise the
  // check itself would keep the set in use.
  if (r == 0 || r == xecS_W_ALREADY_CONNECTED) xcsDisconnectSharedMem(again);
  return false;
}

}  // namespace

// Pure address arithmetic without a check: the anchor must be one that hosInitialise returned.
// Header and area are one block, so the result holds for the anchor in any connected process.
extern "C" HosHeader *hosHeaderOf(void *anchor) noexcept {
  return reinterpret_cast<HosHeader *>(static_cast<char *>(anchor) - hosHEADER_BYTES);
}

// Brings up the common services, then creates the set (hosCREATE) or joins an existing one, and
// returns the address behind the header. A success adds one to the thread's connection count and
// needs one hosTerminate later. Ordinary failures are rolled back here, so the caller has nothing
// to end; after a stop code no clean-up is attempted.
extern "C" ReturnCode hosInitialise(const char *instanceName, const char *instanceData, uint32_t flags,
                                    uint32_t size, void **anchor) noexcept {
  SubpoolHandle hsp{};
  ReturnCode rc = xcsInitialize(static_cast<uint16_t>(kSubpoolMode), kSubpoolAttributes, instanceName,
                                instanceData, &hsp);
  // Remembers that xcsInitialize took effect, because rc is overwritten below and the failure path
  // must know whether an xcsTerminate is due.
  const bool csUp = rc == 0 || rc == xecI_I_ALREADY_INIT;
  if (rc == xecI_I_ALREADY_INIT) rc = 0;
  xtrFNC_ENTRY(KJFN_hosInitialise);
  if (anchor != nullptr) *anchor = nullptr;
  if (rc == xecI_S_FAIL) {
    rc = xecSTOP;
  } else if (rc != 0 && !is_stop(rc)) {
    report(KJFN_hosInitialise, 1, rc);
    rc = hrcE_UNEXPECTED_ERROR;
  }

  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  bool created = false, connected = false;
  HosHeader *header = nullptr;
  if (rc == 0 && (flags & hosCREATE) != 0) {
    // The header is added to the caller's size: an area of 1000 bytes asks for a control block of
    // 1136.
    rc = xcsCreateSharedMemSet(hsp, hosSET_NAME, hosSET_KIND, hosSET_EXTENT_SIZE, size + hosHEADER_BYTES,
                               kSetControlOptions, &set, &control, &mutex);
    if (rc == 0) {
      created = true;
      header = static_cast<HosHeader *>(block_address(control));
      if (header == nullptr) {
        report(KJFN_hosInitialise, 2, xecS_E_MEM_NOT_ALLOC);
        rc = hrcE_UNEXPECTED_ERROR;
      } else {
        // These handles are what the other operations later find through the anchor, so they are
        // stored before Started is set.
        header->Subpool = hsp;
        header->Set = set;
        header->SetMutex = mutex;
        HEV event = NULL_HEV;
        ReturnCode r = xcsCreateTypedEventSem(hsp, xcsEVENT_DEFAULT_3, 0, &event);
        if (r != 0) {
          report(KJFN_hosInitialise, 5, r);
          rc = is_stop(r) ? r : hrcE_UNEXPECTED_ERROR;
        } else {
          header->TerminationEvent = event;
          // Set last, while the mutex is still owned. If creating the event fails, Started stays 0
          // and a process that connects meanwhile gets hrcE_NOT_STARTED.
          header->Started = 1;
        }
      }
      // Released on the failure paths too, since connecting processes wait for this mutex without
      // a time limit.
      xcsReleaseMutexSem(mutex);
    } else if (rc == xecS_E_SET_EXISTS) {
      // Also the answer when an earlier final termination gave up waiting and left its set behind.
      rc = hrcE_ALREADY_STARTED;
    } else if (rc == xecS_E_NO_SEG) {
      rc = hrcE_STORAGE_NOT_AVAILABLE;
    } else if (!is_stop(rc)) {
      report(KJFN_hosInitialise, 2, rc);
      rc = hrcE_UNEXPECTED_ERROR;
    }
  } else if (rc == 0) {
    rc = xcsConnectSharedMem(hsp, hosSET_NAME, hosSET_KIND, &set, &control, &mutex);
    // Being connected already is normal: another thread, or another handle of this thread, may
    // have joined the set before.
    if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
    if (rc == 0) {
      connected = true;
      ReturnCode r = xcsRequestMutexSem(mutex, -1);
      // A dead owner is tolerated here because Started tells how far it got: a creator that died
      // before setting it leaves the zero fill, and the check below answers hrcE_NOT_STARTED.
      if (r != 0 && r != xecL_W_SEM_OWNER_DIED) {
        if (!is_stop(r)) report(KJFN_hosInitialise, 3, r);
        rc = r;
      } else {
        header = static_cast<HosHeader *>(block_address(control));
        // Started is also 0 once a final termination has begun, so late arrivals are turned away
        // although the set still exists.
        if (header == nullptr || header->Started != 1) rc = hrcE_NOT_STARTED;
        xcsReleaseMutexSem(mutex);
      }
    } else if (rc == xecS_E_MEM_SET_NOT_FOUND) {
      rc = hrcE_NOT_STARTED;
    } else if (!is_stop(rc)) {
      report(KJFN_hosInitialise, 4, rc);
      rc = hrcE_UNEXPECTED_ERROR;
    }
  }

  if (rc == 0) {
    // Counted only after everything succeeded; the failure branch below relies on the count
    // covering earlier handles alone.
    ++threadConnections;
    *anchor = reinterpret_cast<char *>(header) + hosHEADER_BYTES;
  } else if (!is_stop(rc)) {
    // Undo in the reverse order of the work; a set this call made goes only
    // when no other process has connected to it meanwhile.
    if (connected && threadConnections == 0) xcsDisconnectSharedMem(set);
    // The event handle is tested because the header may exist without an event; the zero fill
    // makes Valid 0 in that case. The disconnect is skipped while an earlier handle of this thread
    // still uses the set.
    if (created) {
      if (header != nullptr && header->TerminationEvent.Block.Set.Valid != 0) xcsCloseEventSem(header->TerminationEvent);
      if (threadConnections == 0) xcsDisconnectSharedMem(set);
      xcsDestroySharedMemSet(set, xcsDESTROY_IF_UNUSED);
    }
  }
  xtrFNC_EXIT(KJFN_hosInitialise, rc);
  // Gives back the xcsInitialize made above. On success that connection is kept, and hosTerminate
  // returns it.
  if (rc != 0 && !is_stop(rc) && csUp) xcsTerminate(hsp, xcsTERM_DISCONNECT);
  return rc;
}

// Ends one hosInitialise. An ordinary call leaves the set when the thread's last handle ends and
// wakes a waiting owner if nobody else is connected. With hosFINAL it closes the set to newcomers,
// waits for the other users and destroys it. The result is 0 in every case: failures of the wait
// are reported but not returned.
extern "C" ReturnCode hosTerminate(void *anchor, uint32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_hosTerminate);
  HosHeader *header = hosHeaderOf(anchor);
  // The handles are copied out first, because the header lies in the set and must not be read
  // after the disconnect.
  const SubpoolHandle hsp = header->Subpool;
  const HSHMEMS set = header->Set;
  const HEV event = header->TerminationEvent;
  // The test keeps the unsigned count from wrapping below 0.
  if (threadConnections > 0) --threadConnections;
  if ((flags & hosFINAL) != 0) {
    // Cleared before the disconnect and the wait, so that processes trying to join get
    // hrcE_NOT_STARTED and the number of users can only run down.
    header->Started = 0;
    // If the thread still holds another handle, the disconnect is skipped and the "no other
    // connections" answer is put in its place. That bypasses the wait, which this thread's own
    // remaining handle would otherwise keep going until the time-out.
    ReturnCode r = threadConnections == 0 ? xcsDisconnectSharedMem(set) : static_cast<ReturnCode>(xecS_I_NO_OTHER_CONNS);
    bool destroyed = false;
    if (r == 0) {
      // Others are still connected: the last of them posts on its way out. A
      // process that died connected never posts, so between slices of the
      // wait the set is destroyed as soon as only dead processes hold it.
      for (int32_t waited = 0; waited < hosTERMINATION_WAIT_MS && !destroyed; waited += kTerminationSliceMs) {
        r = xcsWaitEventSem(event, kTerminationSliceMs);
        // A time-out is the ordinary end of a round and still leads to a destroy attempt; other
        // failures end the wait.
        if (r != 0 && r != xecL_W_TIMEOUT) {
          if (!is_stop(r)) report(KJFN_hosTerminate, 1, r);
          break;
        }
        // Posted or not, a process may have joined meanwhile: only a set that is gone ends the wait.
        if (r == 0) xcsResetEventSem(event);
        // Tried after the reset, not before: a post that arrives during the attempt then stays
        // pending and ends the next round's wait at once.
        destroyed = destroy_if_unused(hsp, set);
      }
    }
    xcsCloseEventSem(event);
    // Still connected through another handle of this thread: the set stays for it (a set this
    // process uses is never destroyed under it), with started = 0, until that handle ends.
    if (!destroyed && threadConnections > 0)
      finalLeftToUs = true;
    else if (!destroyed)
      destroy_if_unused(hsp, set);
  } else if (threadConnections == 0) {
    // Only the last one out acts. Processes that leave earlier get a different answer and stay
    // silent, so the owner is not woken for nothing.
    if (xcsDisconnectSharedMem(set) == xecS_I_NO_OTHER_CONNS) {
      // The exchange reads and clears the flag in one step, so if several threads get here only
      // one of them takes over the destruction. Otherwise an owner may be waiting, and it is
      // posted instead.
      if (finalLeftToUs.exchange(false))
        destroy_if_unused(hsp, set);
      else
        xcsPostEventSem(event);
    }
  }
  // Matches the xcsInitialize of the hosInitialise that produced this anchor. It comes after the
  // work on the set, which still needs the subpool handle.
  xcsTerminate(hsp, xcsTERM_DISCONNECT);
  xtrFNC_EXIT(KJFN_hosTerminate, 0);
  return 0;
}

// Works without an anchor as well, so messages can be issued before the set exists; they then go
// through the mini subpool. xecE_E_NO_DISP_MSG counts as success and is not reported.
extern "C" ReturnCode hosDisplayMessage(void *anchor, uint32_t message, const char *text1,
                                        const char *text2) noexcept {
  xtrFNC_ENTRY(KJFN_hosDisplayMessage);
  ReturnCode rc = 0;
  const SubpoolHandle hsp = anchor != nullptr ? hosHeaderOf(anchor)->Subpool : xcsIC_MINI_SUBPOOL;
  ReturnCode r = xcsDisplayMessageForSubpool(hsp, message, xcsInserts(0, 0, text1, text2), xcsDEST_ERRLOG_10);
  if (r != 0 && !is_stop(r) && r != xecE_E_NO_DISP_MSG) {
    report(KJFN_hosDisplayMessage, 0, r, xcsDumpList({{"Message number", &message, sizeof message}}));
    rc = hrcE_UNEXPECTED_ERROR;
  } else if (is_stop(r)) {
    rc = r;
  }
  xtrFNC_EXIT(KJFN_hosDisplayMessage, rc);
  return rc;
}

// Starts the program and stores its process id. *pid is 0 unless a child was really started,
// including when the result is hrcW_USER_EXEC_REQUESTED. The anchor is not used.
extern "C" ReturnCode hosExecProgram(void *, const char *program, const char *arguments, uint32_t,
                                     pid_t *pid) noexcept {
  xtrFNC_ENTRY(KJFN_hosExecProgram);
  ReturnCode rc = 0;
  if (pid != nullptr) *pid = 0;
  if (program == nullptr || pid == nullptr) {
    rc = hrcE_BAD_PARAMETER;
  } else if (std::getenv("KJSLOGDEBUG") != nullptr) {
    // Whoever debugs a log process starts it by hand; the starter waits for its post.
    std::printf("User program invocation requested. Command line:\n");
    // Steps through the list by string length plus one. For "abc\0de\0\0" it prints "abc", moves 4
    // bytes on, prints " de", moves 3 more and stops at the empty string.
    if (arguments != nullptr) {
      const char *sep = "";
      for (const char *a = arguments; *a != '\0'; a += std::strlen(a) + 1) {
        std::printf("%s%s", sep, a);
        sep = " ";
      }
      std::printf("\n");
    } else {
      std::printf("%s\n", program);
    }
    std::fflush(stdout);
    // Not 0, so the caller can tell that no process was started and that *pid holds nothing to
    // wait for or signal.
    rc = hrcW_USER_EXEC_REQUESTED;
  } else {
    pid_t child = 0;
    ReturnCode r = xcsExecProgram(program, xcsEXEC_NORMAL, arguments, nullptr, xcsEXEC_ATTACHED, 0, &child);
    switch (r) {
      case 0:
        *pid = child;
        break;
      case xecP_E_PGM_NOT_FOUND:
      case xecP_E_PROC_LIMIT:
      case xecP_E_ACCESS_DENIED:
        // Reported under the translated code with the received one as an insert. The program name
        // is dumped too, since a wrong path or missing permission is found through it.
        xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hosExecProgram), 0, hrcE_PROGRAM_EXEC_FAILED,
                xcsInserts(r, 0, program),
                xcsDumpList({{"Program Name", program, static_cast<uint32_t>(std::strlen(program))}}), 0, 0);
        rc = hrcE_PROGRAM_EXEC_FAILED;
        break;
      case xecP_E_INVALID_ATTR:
      case xecP_E_INVALID_EXECFLAG:
      case xecP_E_INVALID_PID:
      case xecP_E_INVALID_PGMNAME:
        xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hosExecProgram), 1, hrcE_BAD_PARAMETER, xcsInserts(r), nullptr, 0, 0);
        rc = hrcE_BAD_PARAMETER;
        break;
      // A shortage of resources is returned without a first-failure report, unlike the bad
      // attributes above and the unknown codes below.
      case xecP_E_NO_RESOURCE:
        rc = hrcE_STORAGE_NOT_AVAILABLE;
        break;
      default:
        if (is_stop(r)) {
          rc = r;
        } else {
          xcsFFST(hlgCOMPONENT, xtrFID_INDEX(KJFN_hosExecProgram), 2, hrcE_UNEXPECTED_ERROR, xcsInserts(r), nullptr,
                  0, 0);
          rc = hrcE_UNEXPECTED_ERROR;
        }
    }
  }
  xtrFNC_EXIT(KJFN_hosExecProgram, rc);
  return rc;
}

// Allocates room for the block's own handle in front of the data. Because of that prefix the block
// can later be freed, or passed to another process, knowing only its data address.
extern "C" ReturnCode hosAllocateSharedMem(void *anchor, uint32_t length, uint32_t, void **address) noexcept {
  xtrFNC_ENTRY(KJFN_hosAllocateSharedMem);
  ReturnCode rc = 0;
  *address = nullptr;
  HSHMEMB block = NULL_HSHMEMB;
  const uint32_t total = length + static_cast<uint32_t>(sizeof(HSHMEMB));
  // Catches the 32-bit wrap: a length of 0xFFFFFFF0 plus 36 gives 20, which is less than the
  // length, so the request is refused instead of yielding a tiny block.
  if (total < length) {
    rc = hrcE_STORAGE_NOT_AVAILABLE;
  } else {
    rc = xcsAllocateMemBlock(hosHeaderOf(anchor)->Set, total, 0, &block, nullptr);
  }
  if (rc == 0) {
    auto *p = static_cast<char *>(block_address(block));
    if (p == nullptr) {
      report(KJFN_hosAllocateSharedMem, 1, xecS_E_MEM_NOT_ALLOC);
      // Freed by handle directly, as the prefix that hosFreeSharedMem would read has not been
      // written.
      xcsFreeMemBlock(hosHeaderOf(anchor)->Set, block);
      rc = hrcE_UNEXPECTED_ERROR;
    } else {
      std::memcpy(p, &block, sizeof block);
      *address = p + sizeof block;
    }
  } else if (rc == xecS_E_NO_MEM || rc == xecS_E_MEM_NOT_ALLOC) {
    rc = hrcE_STORAGE_NOT_AVAILABLE;
  } else if (rc != hrcE_STORAGE_NOT_AVAILABLE && !is_stop(rc)) {
    report(KJFN_hosAllocateSharedMem, 0, rc);
  }
  xtrFNC_EXIT(KJFN_hosAllocateSharedMem, rc);
  return rc;
}

// The address must come from hosAllocateSharedMem or hosSharedMemAddress; for any other, the 36
// bytes in front are not a handle. Copying with memcpy avoids assuming an alignment for them.
extern "C" HSHMEMB hosSharedMemHandle(const void *address) noexcept {
  HSHMEMB block;
  std::memcpy(&block, static_cast<const char *>(address) - sizeof block, sizeof block);
  return block;
}

// The inverse of hosSharedMemHandle: it skips the same 36-byte prefix. Use it to reach a block
// that another process allocated, as its address there need not be valid here.
extern "C" void *hosSharedMemAddress(const HSHMEMB *handle) noexcept {
  if (handle == nullptr || handle->Set.Valid == 0) return nullptr;
  auto *p = static_cast<char *>(block_address(*handle));
  return p != nullptr ? p + sizeof(HSHMEMB) : nullptr;
}

// A null address is accepted and gives 0, so clean-up code can call this for blocks it never got.
extern "C" ReturnCode hosFreeSharedMem(void *anchor, void *address) noexcept {
  xtrFNC_ENTRY(KJFN_hosFreeSharedMem);
  ReturnCode rc = 0;
  if (address != nullptr) {
    rc = xcsFreeMemBlock(hosHeaderOf(anchor)->Set, hosSharedMemHandle(address));
    if (rc != 0 && !is_stop(rc)) report(KJFN_hosFreeSharedMem, 0, rc);
  }
  xtrFNC_EXIT(KJFN_hosFreeSharedMem, rc);
  return rc;
}

extern "C" ReturnCode hosAllocatePrivateMem(void *, uint32_t length, void **address) noexcept {
  xtrFNC_ENTRY(KJFN_hosAllocatePrivateMem);
  ReturnCode rc = xcsGetMem(hlgCOMPONENT, xtrFID_INDEX(KJFN_hosAllocatePrivateMem), length, 0, address);
  if (rc == xecS_E_NONE) {
    rc = hrcE_STORAGE_NOT_AVAILABLE;
  } else if (rc != 0 && !is_stop(rc)) {
    report(KJFN_hosAllocatePrivateMem, 0, rc);
  }
  xtrFNC_EXIT(KJFN_hosAllocatePrivateMem, rc);
  return rc;
}

// Null is accepted and gives 0, as in hosFreeSharedMem.
extern "C" ReturnCode hosFreePrivateMem(void *, void *address) noexcept {
  xtrFNC_ENTRY(KJFN_hosFreePrivateMem);
  ReturnCode rc = 0;
  if (address != nullptr) {
    ReturnCode r = xcsFreeMem(hlgCOMPONENT, address);
    if (r != 0) {
      report(KJFN_hosFreePrivateMem, 0, r);
      rc = is_stop(r) ? r : hrcE_UNEXPECTED_ERROR;
    }
  }
  xtrFNC_EXIT(KJFN_hosFreePrivateMem, rc);
  return rc;
}

// The 2-byte block serves only to carry a mutex. *sem is written on success alone, so a record
// that was zeroed before stays recognisable to hosDeleteMutexSem as having no mutex.
extern "C" ReturnCode hosCreateMutexSem(void *anchor, HosSem *sem) noexcept {
  xtrFNC_ENTRY(KJFN_hosCreateMutexSem);
  HSHMEMB block = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  ReturnCode rc = xcsAllocateMemBlock(hosHeaderOf(anchor)->Set, kSemBlockBytes, kSemBlockOptions, &block, &mutex);
  if (rc == 0) {
    sem->Block = block;
    sem->Mutex = mutex;
  } else if (rc == xecS_E_NO_MEM || rc == xecS_E_MEM_NOT_ALLOC) {
    rc = hrcE_STORAGE_NOT_AVAILABLE;
  } else if (!is_stop(rc)) {
    report(KJFN_hosCreateMutexSem, 0, rc);
    rc = hrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_hosCreateMutexSem, rc);
  return rc;
}

extern "C" ReturnCode hosDeleteMutexSem(void *anchor, HosSem *sem) noexcept {
  xtrFNC_ENTRY(KJFN_hosDeleteMutexSem);
  ReturnCode rc = 0;
  if (sem->Block.Set.Valid != 0) {
    ReturnCode r = xcsFreeMemBlock(hosHeaderOf(anchor)->Set, sem->Block);
    if (r != 0) {
      if (!is_stop(r)) report(KJFN_hosDeleteMutexSem, 0, r);
      rc = is_stop(r) ? r : hrcE_UNEXPECTED_ERROR;
    }
    // Cleared even when the free failed, so a second delete finds Valid 0 and does nothing.
    sem->Block = NULL_HSHMEMB;
    sem->Mutex = NULL_HMTX;
  }
  xtrFNC_EXIT(KJFN_hosDeleteMutexSem, rc);
  return rc;
}

// Waits without limit and starts again when interrupted. A result of 0 means the mutex is held.
// xecSTOP_ALL can also mean that, when it was inherited from a dead holder, so a caller that gets
// it must find out before leaving; hosMutexGuard does.
extern "C" ReturnCode hosRequestMutexSem(void *, HosSem *sem) noexcept {
  xtrFNC_ENTRY(KJFN_hosRequestMutexSem);
  ReturnCode rc;
  do {
    rc = xcsRequestMutexSem(sem->Mutex, -1);
  } while (rc == xecL_E_INTERRUPT);
  if (rc == xecL_W_SEM_OWNER_DIED) {
    // Held now, but what the dead holder guarded may be half changed.
    report(KJFN_hosRequestMutexSem, 0, rc);
    rc = xecSTOP_ALL;
  } else if (rc != 0 && !is_stop(rc)) {
    report(KJFN_hosRequestMutexSem, 1, rc);
    rc = hrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_hosRequestMutexSem, rc);
  return rc;
}

extern "C" ReturnCode hosReleaseMutexSem(void *, HosSem *sem) noexcept {
  xtrFNC_ENTRY(KJFN_hosReleaseMutexSem);
  ReturnCode rc = xcsReleaseMutexSem(sem->Mutex);
  // Releasing a mutex the caller does not own has a code of its own and is not reported here.
  if (rc == xecL_E_NOT_OWNER) {
    rc = hrcE_SQLO_SEMA;
  } else if (rc != 0 && !is_stop(rc)) {
    report(KJFN_hosReleaseMutexSem, 0, rc);
    rc = hrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_hosReleaseMutexSem, rc);
  return rc;
}

extern "C" ReturnCode hosCreateWaitPostArea(void *anchor, WaitPostArea *area) noexcept {
  xtrFNC_ENTRY(KJFN_hosCreateWaitPostArea);
  HEV event = NULL_HEV;
  ReturnCode rc = xcsCreateTypedEventSem(hosHeaderOf(anchor)->Subpool, xcsEVENT_DEFAULT_3, 0, &event);
  // The area is filled only on success, with Value starting at 0 until the first post.
  if (rc == 0) {
    area->Event = event;
    area->Value = 0;
  } else if (rc == xecS_E_NONE) {
    rc = hrcE_STORAGE_NOT_AVAILABLE;
  } else if (!is_stop(rc)) {
    report(KJFN_hosCreateWaitPostArea, 0, rc);
    rc = hrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_hosCreateWaitPostArea, rc);
  return rc;
}

// Does nothing for an area without an event, and nulls the handle even if the close failed, so
// repeating the call is harmless.
extern "C" ReturnCode hosDeleteWaitPostArea(void *, WaitPostArea *area) noexcept {
  xtrFNC_ENTRY(KJFN_hosDeleteWaitPostArea);
  ReturnCode rc = 0;
  if (area->Event.Block.Set.Valid != 0) {
    ReturnCode r = xcsCloseEventSem(area->Event);
    if (r != 0) {
      if (!is_stop(r)) report(KJFN_hosDeleteWaitPostArea, 0, r);
      rc = is_stop(r) ? r : hrcE_UNEXPECTED_ERROR;
    }
    area->Event = NULL_HEV;
  }
  xtrFNC_EXIT(KJFN_hosDeleteWaitPostArea, rc);
  return rc;
}

// Returns once the event is posted. The event is not reset here, so another wait returns at once
// until hosResetWaitPostArea is called. *value is stored only on success.
extern "C" ReturnCode hosWaitWaitPostArea(void *, WaitPostArea *area, int32_t timeout, uint32_t *value) noexcept {
  xtrFNC_ENTRY(KJFN_hosWaitWaitPostArea);
  const int32_t limit = timeout < 0 ? -1 : timeout;
  ReturnCode rc;
  // An interrupted wait begins again with the full limit: with 1000 ms and an interrupt after 900,
  // the call can last about 1900 ms.
  do {
    rc = xcsWaitEventSem(area->Event, limit);
  } while (rc == xecL_E_INTERRUPT);
  if (rc == 0) {
    // The acquire load pairs with the release store in hosPostWaitPostArea, so what the poster
    // wrote before posting is visible too. If several posts came in between, this is the value of
    // a later one.
    if (value != nullptr) *value = __atomic_load_n(&area->Value, __ATOMIC_ACQUIRE);
  } else if (rc == xecL_W_TIMEOUT) {
    rc = hrcE_SQLO_SEM_TIMEOUT;
  } else if (!is_stop(rc)) {
    report(KJFN_hosWaitWaitPostArea, 0, rc);
    rc = hrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_hosWaitWaitPostArea, rc);
  return rc;
}

extern "C" ReturnCode hosPostWaitPostArea(void *, WaitPostArea *area, uint32_t value) noexcept {
  xtrFNC_ENTRY(KJFN_hosPostWaitPostArea);
  // Stored before the event is posted; in the other order a woken waiter could read the value of
  // an earlier post.
  __atomic_store_n(&area->Value, value, __ATOMIC_RELEASE);
  ReturnCode rc = xcsPostEventSem(area->Event);
  // Posts do not queue up: a second post before a reset only replaces Value, and that counts as
  // success.
  if (rc == xecL_I_ALREADY_POSTED) {
    rc = 0;
  } else if (rc != 0 && !is_stop(rc)) {
    report(KJFN_hosPostWaitPostArea, 0, rc);
    rc = hrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_hosPostWaitPostArea, rc);
  return rc;
}

// Resets the event only; Value keeps what the last post stored.
extern "C" ReturnCode hosResetWaitPostArea(void *, WaitPostArea *area) noexcept {
  xtrFNC_ENTRY(KJFN_hosResetWaitPostArea);
  ReturnCode rc = xcsResetEventSem(area->Event);
  if (rc != 0 && !is_stop(rc)) {
    report(KJFN_hosResetWaitPostArea, 0, rc);
    rc = hrcE_UNEXPECTED_ERROR;
  }
  xtrFNC_EXIT(KJFN_hosResetWaitPostArea, rc);
  return rc;
}

// A constructor cannot return a result, so the scope must check rc before touching what the mutex
// guards. held_ is tracked apart from rc because xecSTOP_ALL may come with or without the mutex;
// in that case the ownership query decides whether a release is due.
hosMutexGuard::hosMutexGuard(void *anchor, HosSem *sem) noexcept : anchor_(anchor), sem_(sem) {
  rc = hosRequestMutexSem(anchor, sem);
  uint32_t owned = 0;
  // A mutex inherited from a dead holder is held although the request failed.
  held_ = rc == 0 || (rc == xecSTOP_ALL && xcsQueryMutexSem(sem->Mutex, &owned) == 0 && owned == 1);
}

hosMutexGuard::~hosMutexGuard() { Release(); }

// Clears held_ before releasing, so the destructor does not release a second time, even if this
// release fails. Calling it again, or when the mutex was never obtained, gives 0.
ReturnCode hosMutexGuard::Release() noexcept {
  if (!held_) return 0;
  held_ = false;
  return hosReleaseMutexSem(anchor_, sem_);
}

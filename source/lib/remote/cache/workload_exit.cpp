/*
 * The cluster-workload exit calls (workload_exit.h): the exit's one
 * initialisation call, a call in the choosing process (fast mode), and a call
 * through the workload-manager server (safe mode), whose request block the
 * server rebases into its own mapping with rfxFixupWLMParms.
 *
 * Records: the WLMset header's Flags (0x2 initialised, 0x10 suppressed, set
 * with atomic or), the chain of WLMRequest blocks from FirstRequest.
 *
 * Locks: InitMutex around the initialisation call; ChainMutex while a block
 * is taken from or appended to the chain, while its state goes to submitted,
 * and while a caller gives up on a block. Neither is held across a wait. A
 * mutex taken over from a dead holder counts as taken: the chain is only
 * ever linked at its end with one store, so it is whole at every point.
 *
 * Crash: a requester that dies leaves its block submitted or served and its
 * event; the server posts an event it cannot find to no one and frees the
 * block for reuse. A server that dies while it calls the exit leaves the
 * block being served: the waiting requester notices the server is gone (its
 * pid and start time) and ends the call with 0x108008da, taking the block back
 * first so that no later server serves it; the controller starts a new server
 * for later calls.
 */
#include "cache/workload_exit.h"

#include <atomic>
#include <cstring>

#include "cache/cache_internal.h"
#include "event_semaphores.h"
#include "failure_reports.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "processes.h"
#include "shared_memory_sets.h"
#include "timing/channel_clock.h"
#include "trace.h"

namespace {

constexpr ReturnCode kStop = xecSTOP;
constexpr ReturnCode kExitFailed = rrcW_SUPPRESS_FUNCTION;   // 0x10809909
constexpr ReturnCode kServerGone = lrcW_CLUSTER_EXIT_ERROR;  // 0x108008da
constexpr int32_t kFirstWaitMs = 30000;
constexpr uint64_t kCheckSliceMs = 1000;  // how often a waiting caller looks at the server

// A semaphore, mutex or set failure: reported unless it passes through, and the stop code.
ReturnCode stop(ReturnCode rc, FunctionId fid, uint32_t probe) {
  if (!rfw::pass_through(rc)) zutDoFFSTOnCSError(rc, rfi::kComponent, xtrFID_INDEX(fid), probe, nullptr);
  return kStop;
}

class Lock {
 public:
  explicit Lock(HMTX mutex) : mutex_(mutex) {
    rc_ = xcsRequestMutexSem(mutex_, -1);
    if (rc_ == xecL_W_SEM_OWNER_DIED) rc_ = 0;
  }
  ~Lock() { (void)Release(); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
  ReturnCode rc() const { return rc_; }
  ReturnCode Release() {
    if (rc_ != 0 || released_) return 0;
    released_ = true;
    return xcsReleaseMutexSem(mutex_);
  }

 private:
  HMTX mutex_;
  ReturnCode rc_ = 0;
  bool released_ = false;
};

// The exit's block from the caller's: all in front of the arrays, this call's identifier and user area.
void set_parms(const WLMCallHeader *header, const KJWXP *caller, int32_t count, KJWDR **destinations, KJWQR **queues,
               KJWXP *block) {
  xtrFNC_ENTRY(KJFN_rfiSetWLMParms);
  std::memcpy(block, caller, rfxWXP_COPIED_LENGTH);
  block->ExitId = rfxWXP_EXIT_ID_CLUSTER;
  if (header->UserArea != nullptr) std::memcpy(block->ExitUserArea, header->UserArea, sizeof block->ExitUserArea);
  block->DestinationCount = count;
  block->DestinationArrayPtr = destinations;
  block->QArrayPtr = queues;
  xtrFNC_EXIT(KJFN_rfiSetWLMParms, 0);
}

// What the exit leaves for the caller.
void copy_back(const WLMCallHeader *header, const KJWXP *block, KJWXP *caller) {
  if (header->UserArea != nullptr) std::memcpy(header->UserArea, block->ExitUserArea, sizeof block->ExitUserArea);
  caller->DestinationChosen = block->DestinationChosen;
  caller->ExitResponse = block->ExitResponse;
}

ReturnCode call_fast(WLMCallHeader *header, KJWXP *parms, int32_t count, KJWDR **destinations, KJWQR **queues) {
  xtrFNC_ENTRY(KJFN_rfiCallWLMFast);
  if (header->ExitEntry != nullptr) {
    KJWXP block;
    set_parms(header, parms, count, destinations, queues, &block);
    xtr_parms("About to call the CLWL EXIT");
    header->ExitEntry(&block);
    xtr_parms("Returned from the CLWL EXIT");
    copy_back(header, &block, parms);
  }
  xtrFNC_EXIT(KJFN_rfiCallWLMFast, 0);
  return 0;
}

// The block in the set: offsets of the cache records in its slots, the descriptor and data copied.
void make_shared_block(WLMCallHeader *header, KJWXP *parms, int32_t count, KJWDR **destinations, KJWQR **queues,
                       int32_t length, WLMRequest *r) {
  xtrFNC_ENTRY(KJFN_rfiMakeSharedWLMParmBlock);
  r->HasMsgDesc = r->HasMsgData = r->HasQueueArray = 0;
  r->CacheBase = 0;
  uint8_t *slots = reinterpret_cast<uint8_t *>(r) + rfxWLM_REQUEST_FIXED;
  ClusterCacheHeader *cache = header->Cache != nullptr ? header->Cache->Header : nullptr;
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t d = cache != nullptr ? rfi::offset_of(cache, destinations[i]) : 0;
    std::memcpy(slots + rfxWLM_SLOT * i, &d, sizeof d);
    if (queues != nullptr) {
      const uint64_t q = cache != nullptr ? rfi::offset_of(cache, queues[i]) : 0;
      std::memcpy(slots + rfxWLM_SLOT * (count + i), &q, sizeof q);
    }
  }
  if (queues != nullptr && count > 0) r->HasQueueArray = 1;
  if (parms->MsgDescPtr != nullptr) {
    std::memcpy(r->MsgDescCopy, parms->MsgDescPtr, rfxMSG_DESC_LENGTH);
    r->HasMsgDesc = 1;
  }
  if (parms->MsgPtr != nullptr && length > 0) {
    std::memcpy(slots + 2 * rfxWLM_SLOT * count, parms->MsgPtr, static_cast<size_t>(length));
    r->HasMsgData = 1;
  }
  // The caller's own addresses mean nothing to the server; it sets them in its fix-up.
  set_parms(header, parms, count, nullptr, nullptr, &r->Parms);
  r->Parms.MsgDescPtr = r->Parms.MsgPtr = nullptr;
  xtrFNC_EXIT(KJFN_rfiMakeSharedWLMParmBlock, 0);
}

// The server as the caller last saw it: a pid and the start time that makes it that process.
struct ServerSeen {
  int32_t pid = 0;
  uint64_t start = 0;
};

// False once the server that may hold the request has ended and none can serve it.
bool server_lives(const WLMSetHeader *s, ServerSeen *seen) {
  const int32_t now = std::atomic_ref<const int32_t>(s->ServerPid).load();
  if (seen->pid != 0 && xcsCheckProcessIdentity(seen->pid, seen->start) != 0) return false;
  if (now != 0 && now != seen->pid) {
    uint64_t start = 0;
    if (xcsQueryProcessStartTime(now, &start) != 0) return false;
    seen->pid = now;
    seen->start = start;
  }
  // Nobody runs and nobody will: the server is being stopped or could not load the exit.
  return !(seen->pid == 0 && now == 0 && (rfw::flags(s) & zlwFLAG_NO_EXIT) != 0);
}

// Waits for the server, 30 s and then doubling between messages, looking at the server every second.
ReturnCode wait_served(WLMSetHeader *s, WLMRequest *r, bool *gone) {
  ServerSeen seen;
  const uint64_t start = rrxClockNowMs();
  uint64_t next = kFirstWaitMs, step = kFirstWaitMs;
  for (;;) {
    const uint64_t waited = rrxClockNowMs() - start;
    if (waited >= next) {
      // The insert is the wait the message stands for: 30, 90, 210 ... seconds.
      xcsDisplayMessageForSubpool(s->RequestSubpool, lrcW_WAITING_FOR_WLM_SERVER,
                                  xcsInserts(static_cast<uint32_t>(next / 1000)), xcsDEST_ERRLOG_2);
      step *= 2;
      next += step;
      continue;
    }
    const uint64_t slice = next - waited < kCheckSliceMs ? next - waited : kCheckSliceMs;
    const ReturnCode rc = xcsWaitEventSem(r->ReplyEvent, static_cast<int32_t>(rrxScaledMs(slice)));
    if (rc == 0) return 0;
    if (rc != xecL_W_TIMEOUT) return stop(rc, KJFN_rfiCallWLMSafe, 5);
    if (!server_lives(s, &seen) && rfw::state(r) <= rfxWLM_SERVING) {
      *gone = true;
      return 0;
    }
  }
}

ReturnCode call_safe(WLMCallHeader *header, KJWXP *parms, int32_t count, KJWDR **destinations, KJWQR **queues) {
  xtrFNC_ENTRY(KJFN_rfiCallWLMSafe);
  WLMSetHeader *s = header->SetHeader;
  ReturnCode rc = 0;
  if ((rfw::flags(s) & zlwFLAG_NO_EXIT) != 0) {
    xtrFNC_EXIT(KJFN_rfiCallWLMSafe, 0);
    return 0;
  }
  const int32_t length = parms->MsgPtr != nullptr && parms->MsgBufferLength > 0 ? parms->MsgBufferLength : 0;
  const uint32_t needed = rfxWLMRequestSize(count, length) + rfxWLM_ALIGN_SLACK;
  WLMRequest *r = nullptr;
  bool made = false;
  Lock chain(s->ChainMutex);
  if (chain.rc() != 0) rc = stop(chain.rc(), KJFN_rfiCallWLMSafe, 1);
  HSHMEMB *link = &s->FirstRequest;
  while (rc == 0 && r == nullptr && link->Set.Valid != 0) {
    WLMRequest *b = rfw::request_of(*link);
    if (b == nullptr) {
      rc = stop(xecS_E_MEM_NOT_ALLOC, KJFN_rfiCallWLMSafe, 2);
    } else if (rfw::state(b) == rfxWLM_FREE && b->Size >= needed) {
      r = b;
    } else {
      link = &b->Next;
    }
  }
  if (rc == 0 && r == nullptr) {
    // A new block at the end of the chain, linked only once it is whole.
    const uint32_t size = (needed + 255u) & ~255u;
    HSHMEMB block = NULL_HSHMEMB;
    rc = xcsAllocateMemBlock(s->RequestSet, size, xcsMEM_ZERO_FILL, &block, nullptr);
    if (rc == 0 && (r = rfw::request_of(block)) == nullptr) rc = xecS_E_MEM_NOT_ALLOC;
    if (rc != 0) {
      rc = stop(rc, KJFN_rfiCallWLMSafe, 3);
    } else {
      std::memcpy(r->StrucId, "ZLWR", 4);
      r->Size = size;
      r->State = rfxWLM_FREE;
      r->Next = NULL_HSHMEMB;
      *link = block;
      made = true;
    }
  }
  if (rc == 0) {
    make_shared_block(header, parms, count, destinations, queues, length, r);
    r->ReplyEvent = NULL_HEV;
    if (ReturnCode e = xcsCreateTypedEventSem(s->RequestSubpool, xcsEVENT_DEFAULT_3, 0, &r->ReplyEvent); e != 0)
      rc = stop(e, KJFN_rfiCallWLMSafe, 4);
    else
      rfw::set_state(r, rfxWLM_SUBMITTED);
  }
  if (ReturnCode released = chain.Release(); released != 0 && rc == 0) rc = stop(released, KJFN_rfiCallWLMSafe, 6);
  if (rc == 0 && r != nullptr) {
    if (ReturnCode posted = xcsPostEventSem(s->ServerEvent); posted != 0 && posted != xecL_I_ALREADY_POSTED)
      rc = stop(posted, KJFN_rfiCallWLMSafe, 7);
    bool gone = false;
    if (rc == 0) rc = wait_served(s, r, &gone);
    // A caller that gives up takes the block back under the mutex, so that a
    // server started later neither serves it nor posts its closed event.
    Lock back(s->ChainMutex);
    if (gone && rfw::state(r) == rfxWLM_SERVED) gone = false;
    const uint32_t state = gone ? rfxWLM_SERVING : rfw::state(r);
    if (rc == 0 && state == rfxWLM_SERVED) copy_back(header, &r->Parms, parms);
    (void)xcsResetEventSem(r->ReplyEvent);
    (void)xcsCloseEventSem(r->ReplyEvent);
    r->ReplyEvent = NULL_HEV;
    if (rc == 0 && state == rfxWLM_SERVING) rc = kServerGone;
    rfw::set_state(r, made && r->Size > rfxWLM_KEEP_LIMIT ? rfxWLM_RELEASE : rfxWLM_FREE);
  }
  xtrFNC_EXIT(KJFN_rfiCallWLMSafe, rc);
  return rc;
}

ReturnCode call_mode(WLMCallHeader *header, KJWXP *parms, int32_t count, KJWDR **destinations, KJWQR **queues) {
  const WLMSetHeader *s = header->SetHeader;
  return s == nullptr || (rfw::flags(s) & zlwFLAG_FAST_MODE) != 0
             ? call_fast(header, parms, count, destinations, queues)
             : call_safe(header, parms, count, destinations, queues);
}

ReturnCode init_wlm(WLMCallHeader *header, KJWXP *parms) {
  xtrFNC_ENTRY(KJFN_rfiInitWLM);
  WLMSetHeader *s = header->SetHeader;
  ReturnCode rc = 0;
  Lock once(s->InitMutex);
  if (once.rc() != 0) {
    rc = stop(once.rc(), KJFN_rfiInitWLM, 1);
  } else if ((rfw::flags(s) & zlwFLAG_EXIT_INITIALISED) == 0) {
    KJWXP init = *parms;
    init.ExitReason = rfxWXP_REASON_INIT;
    init.ExitResponse = 0;
    init.MsgDescPtr = init.MsgPtr = nullptr;
    init.MsgBufferLength = init.MsgLength = 0;
    rc = call_mode(header, &init, 0, nullptr, nullptr);
    if (rc == 0) rfw::set_flags(s, zlwFLAG_EXIT_INITIALISED);
  }
  if (ReturnCode released = once.Release(); released != 0 && rc == 0) rc = stop(released, KJFN_rfiInitWLM, 2);
  xtrFNC_EXIT(KJFN_rfiInitWLM, rc);
  return rc;
}

}  // namespace

namespace rfi {

ReturnCode call_wlm(WLMCallHeader *header, KJWXP *parms, int32_t, int32_t count, KJWDR **destinations, KJWQR **queues) {
  xtr_parms("DestinationCount:%ld DestinationChosen:%ld", static_cast<long>(count),
            static_cast<long>(parms->DestinationChosen));
  WLMSetHeader *s = header->SetHeader;
  ReturnCode rc = 0;
  if (s != nullptr && (rfw::flags(s) & zlwFLAG_EXIT_INITIALISED) == 0) rc = init_wlm(header, parms);
  if (rc == 0) {
    parms->ExitResponse = 0;
    rc = call_mode(header, parms, count, destinations, queues);
  }
  if (rc == 0 && parms->ExitResponse == rfxWXP_RESPONSE_SUPPRESS && s != nullptr) rfw::set_flags(s, zlwFLAG_SUPPRESSED);
  if (rc == 0 && parms->ExitResponse == rfxWXP_RESPONSE_FAILED) rc = kExitFailed;
  xtr_parms("DestinationChosen:%ld", static_cast<long>(parms->DestinationChosen));
  return rc;
}

}  // namespace rfi

extern "C" uint32_t rfxWLMRequestSize(int32_t count, int32_t length) noexcept {
  return rfxWLM_REQUEST_FIXED + 2 * rfxWLM_SLOT * static_cast<uint32_t>(count > 0 ? count : 0) +
         static_cast<uint32_t>(length > 0 ? length : 0);
}

extern "C" ReturnCode rfxCallWLM(WLMCallHeader *header, KJWXP *parms, int32_t repository, int32_t count,
                                 KJWDR **destinations, KJWQR **queues) noexcept {
  xtrFNC_ENTRY(KJFN_rfxCallWLM);
  const ReturnCode rc = rfi::call_wlm(header, parms, repository, count, destinations, queues);
  xtrFNC_EXIT(KJFN_rfxCallWLM, rc);
  return rc;
}

extern "C" ReturnCode rfxFixupWLMParms(WLMRequest *r, CacheHandle *cache) noexcept {
  xtrFNC_ENTRY(KJFN_rfxFixUpWLMParms);
  const uint64_t base = cache != nullptr ? reinterpret_cast<uint64_t>(cache->Header) : 0;
  const uint64_t delta = base - r->CacheBase;
  KJWXP &p = r->Parms;
  p.MsgDescPtr = p.MsgPtr = nullptr;
  p.DestinationArrayPtr = nullptr;
  p.QArrayPtr = nullptr;
  uint8_t *slots = reinterpret_cast<uint8_t *>(r) + rfxWLM_REQUEST_FIXED;
  const int32_t count = p.DestinationCount > 0 ? p.DestinationCount : 0;
  if (r->HasMsgDesc == 1) p.MsgDescPtr = r->MsgDescCopy;
  auto rebase = [&](uint8_t *array) {
    for (int32_t i = 0; i < count; ++i) {
      uint64_t v = 0;
      std::memcpy(&v, array + rfxWLM_SLOT * i, sizeof v);
      v += delta;
      std::memcpy(array + rfxWLM_SLOT * i, &v, sizeof v);
    }
  };
  if (count > 0) {
    rebase(slots);
    p.DestinationArrayPtr = reinterpret_cast<KJWDR **>(slots);
    if (r->HasQueueArray == 1) {
      rebase(slots + rfxWLM_SLOT * count);
      p.QArrayPtr = reinterpret_cast<KJWQR **>(slots + rfxWLM_SLOT * count);
    }
  }
  if (r->HasMsgData == 1) p.MsgPtr = slots + 2 * rfxWLM_SLOT * count;
  r->CacheBase = base;
  xtrFNC_EXIT(KJFN_rfxFixUpWLMParms, 0);
  return 0;
}

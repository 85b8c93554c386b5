/*
 * Connecting to the cluster cache, owning it, the registrations of a process
 * and the owner's garbage collection (cluster_cache.h).
 *
 * Records: the process's CacheHandle (private), its RegistrationArea in the
 * set, the header's registration chain, flag 0x8 with the collector's pid
 * and start time.
 *
 * Locks: the cache mutex around every change of the registration chain and
 * around every move of a process's slots (compression, enlargement, a new
 * descriptor carved); the collection walks the chain under it, letting go
 * only to wait for a query to end; it holds it while it scans the areas with
 * CheckFree and frees objects, so no slot moves under its scan. A plain
 * register or release writes its slots without the mutex: slots first, then
 * NoRegs with release order, which the scan reads with acquire order first.
 *
 * The query handshake is a store-then-load on both sides (the reader adds to
 * Queries and then reads flag 0x8; the collector sets 0x8 and then reads
 * Queries), so those four operations are sequentially consistent: with
 * acquire and release alone both sides could miss the other's store.
 *
 * Crash: a reader that dies leaves its area, Queries perhaps above 0; the
 * collector frees it once its pid and start time name no live process. A
 * collector that dies leaves flag 0x8 set: a waiter that finds the recorded
 * collector dead clears it.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache/cache_internal.h"
#include "cache/cache_records.h"
#include "ffst.h"
#include "internal_services.h"
#include "kjmc.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "shared_memory_sets.h"
#include "timing/channel_clock.h"
#include "trace.h"
#include "unix/linux/owner_identity.h"

namespace {

using rfi::at;
using rfi::load;
using rfi::offset_of;
using rfi::store;

constexpr uint32_t kSetClass = 12;
constexpr uint32_t kSetSpare = 4096;  // the set's own control data beside the cache
constexpr ReturnCode kAlreadyConnected = 0x10806085;
constexpr ReturnCode kSetExists = 0x20806038;
constexpr uint32_t kMsgBufferMinimum = 5000;
constexpr int kOversizeChecks = 11;
constexpr int kQueryWaits = 10;
constexpr int32_t kOpenRepository = 28;  // exclusive input, browse, output
constexpr const char *kRepositoryQueue = "SYSTEM.CLUSTER.REPOSITORY.QUEUE";

// ---- the slot space ----

RegistrationSet *descriptor(RegistrationArea *r, int32_t index) {
  return reinterpret_cast<RegistrationSet *>(r->Slots + r->Size + 4 * index);
}
int32_t lowest_descriptor(const RegistrationArea *r) { return -static_cast<int32_t>((r->Size - r->MaxRegs) / 4); }
uint32_t atomic_slot(RegistrationArea *r, uint32_t i) {
  return std::atomic_ref<uint32_t>(r->Slots[i]).load(std::memory_order_relaxed);
}
void set_slot(RegistrationArea *r, uint32_t i, uint32_t v) {
  std::atomic_ref<uint32_t>(r->Slots[i]).store(v, std::memory_order_relaxed);
}

void init_head(RegistrationArea *r, int32_t index) {
  RegistrationSet *d = descriptor(r, index);
  d->First = d->End = 0;
  d->Next = d->Previous = index;
}
void unlink_descriptor(RegistrationArea *r, int32_t index) {
  RegistrationSet *d = descriptor(r, index);
  descriptor(r, d->Previous)->Next = d->Next;
  descriptor(r, d->Next)->Previous = d->Previous;
}
void append_descriptor(RegistrationArea *r, int32_t head, int32_t index) {
  RegistrationSet *h = descriptor(r, head), *d = descriptor(r, index);
  d->Previous = h->Previous;
  d->Next = head;
  descriptor(r, h->Previous)->Next = index;
  h->Previous = index;
}
bool on_list(RegistrationArea *r, int32_t head, int32_t index) {
  for (int32_t i = descriptor(r, head)->Next; i != head; i = descriptor(r, i)->Next)
    if (i == index) return true;
  return false;
}
// One past the last slot of the multi-entry sets.
uint32_t multi_end(RegistrationArea *r) {
  const int32_t tail = descriptor(r, -1)->Previous;
  return tail == -1 ? 0 : static_cast<uint32_t>(descriptor(r, tail)->End);
}
// The lowest slot of the single-entry sets (MaxRegs when there is none).
uint32_t single_low(RegistrationArea *r) {
  const int32_t tail = descriptor(r, -2)->Previous;
  return tail == -2 ? r->MaxRegs : static_cast<uint32_t>(static_cast<int32_t>(r->MaxRegs) + descriptor(r, tail)->First);
}

// Packs the multi-entry sets from slot 0 and the single-entry ones down from MaxRegs - 1.
void compress(RegistrationArea *r) {
  uint32_t pos = 0;
  for (int32_t i = descriptor(r, -1)->Next; i != -1; i = descriptor(r, i)->Next) {
    RegistrationSet *d = descriptor(r, i);
    const uint32_t n = static_cast<uint32_t>(d->End - d->First);
    for (uint32_t k = 0; k < n; ++k) set_slot(r, pos + k, atomic_slot(r, static_cast<uint32_t>(d->First) + k));
    d->First = static_cast<int32_t>(pos);
    d->End = static_cast<int32_t>(pos + n);
    pos += n;
  }
  uint32_t top = r->MaxRegs;
  for (int32_t i = descriptor(r, -2)->Next; i != -2; i = descriptor(r, i)->Next) {
    RegistrationSet *d = descriptor(r, i);
    --top;
    set_slot(r, top, atomic_slot(r, static_cast<uint32_t>(static_cast<int32_t>(r->MaxRegs) + d->First)));
    d->First = static_cast<int32_t>(top) - static_cast<int32_t>(r->MaxRegs);
    d->End = d->First + 1;
  }
  for (uint32_t k = pos; k < top; ++k) set_slot(r, k, 0);
}

void trace_area(const char *label, const RegistrationArea *r) {
  if (r == nullptr) {
    xtr_parms("%s%p", label, static_cast<const void *>(r));
    return;
  }
  xtr_parms("%s%p:{Pid:%lu,Next:%ld,Queries:%lu,NoRegs:%lu,MaxRegs:%lu,Size:%lu,FreeHandles:%lu}", label,
               static_cast<const void *>(r), static_cast<unsigned long>(r->Pid), static_cast<long>(r->Next),
               static_cast<unsigned long>(r->Queries), static_cast<unsigned long>(r->NoRegs),
               static_cast<unsigned long>(r->MaxRegs), static_cast<unsigned long>(r->Size),
               static_cast<unsigned long>(r->FreeHandles));
}

uint64_t start_of(const uint32_t (&words)[2]) { return uint64_t{words[1]} << 32 | words[0]; }
bool area_alive(const RegistrationArea *r) { return rrlOwnerAlive(static_cast<int32_t>(r->Pid), start_of(r->StartTime)) != 0; }

// Unlinks an area from the header's chain; false when it is not on it. Under the mutex.
bool unlink_area(ClusterCacheHeader *c, RegistrationArea *r) {
  const uint32_t me = offset_of(c, r);
  for (uint32_t *link = &c->Registrations; *link != 0; link = &at<RegistrationArea>(c, *link)->Next) {
    if (*link == me) {
      store(*link, r->Next);
      return true;
    }
  }
  return false;
}

ReturnCode subpool_of(ChannelWorkArea *wa, SubpoolHandle *subpool) {
  auto same = [](const SubpoolHandle &a, const SubpoolHandle &b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  if (!same(wa->Subpool, xcsIC_SYSTEM_SUBPOOL) && !same(wa->Subpool, xcsIC_NULL_SUBPOOL)) {
    *subpool = wa->Subpool;
    return 0;
  }
  if (wa->Hconn == -1) return rfi::fail(wa, rrcE_REPOSITORY_ERROR, KJRC_HCONN_ERROR);
  int32_t compCode = 0, reason = 0;
  lpiQueryHpool(wa->Hconn, subpool, &compCode, &reason);
  if (compCode == KJCC_FAILED) return rfi::fail(wa, rrcE_REPOSITORY_ERROR, reason);
  return 0;
}

void free_handle(CacheHandle *h) {
  if (h->MsgBuffer != nullptr) xcsFreeMem(rfi::kComponent, h->MsgBuffer);
  xcsFreeMem(rfi::kComponent, h);
}

// The owner gives the repository queue up (its close is not checked: the handle goes either way).
void close_repository(ChannelWorkArea *wa, CacheHandle *h) {
  if (!rfi::owner(h)) return;
  int32_t cc = 0, reason = 0;
  KJHOBJ queue = h->RepositoryQueue;
  KJCLOSE(wa->Hconn, &queue, 0, &cc, &reason);
  h->RepositoryQueue = -1;
}

// A dead collector's flag 0x8 is cleared by whoever finds it.
void clear_dead_collector(ClusterCacheHeader *c) {
  const uint32_t pid = load(c->CollectorPid);
  if (pid == 0) return;
  const uint64_t started = uint64_t{load(c->CollectorStart[1])} << 32 | load(c->CollectorStart[0]);
  if (rrlOwnerAlive(static_cast<int32_t>(pid), started) != 0) return;
  uint32_t expected = pid;
  if (std::atomic_ref<uint32_t>(c->CollectorPid).compare_exchange_strong(expected, 0)) rfi::clear_flag(c, rfxHF_COLLECTING);
}

}  // namespace

namespace rfi {

void collect_objects(ChannelWorkArea *wa, CacheHandle *h);  // cache_objects.cpp

ReturnCode new_handle(ChannelWorkArea *wa, CacheHandle **out) {
  CacheHandle *h = nullptr;
  const ReturnCode rc = xcsGetMemT(kComponent, xtrFID_INDEX(KJFN_rfxConnectCache), sizeof(CacheHandle), &h);
  if (rc != 0) return fail(wa, rc);
  std::memset(h, 0, sizeof *h);
  h->Set = NULL_HSHMEMS;
  h->RepositoryQueue = -1;
  *out = h;
  return 0;
}

ReturnCode add_registration_area(ChannelWorkArea *wa, CacheHandle *h) {
  ClusterCacheHeader *c = h->Header;
  MutexHold hold(h);
  if (hold.rc() != 0) return fail(wa, rrcE_REPOSITORY_ERROR, static_cast<int32_t>(hold.rc()));
  void *area = nullptr;
  const ReturnCode rc = alloc_area(wa, h, 4 * (rfxREG_FIELDS + rfxREG_FIRST_SIZE), &area);
  if (rc != 0) return rc;
  auto *r = static_cast<RegistrationArea *>(area);
  std::memset(r, 0, 4 * (rfxREG_FIELDS + rfxREG_FIRST_SIZE));
  r->Size = rfxREG_FIRST_SIZE;
  r->MaxRegs = rfxREG_FIRST_MAX;
  for (int32_t i = -1; i >= -3; --i) init_head(r, i);
  r->Pid = static_cast<uint32_t>(rrlProcessId());
  const uint64_t started = rrlProcessStartTime();
  r->StartTime[0] = static_cast<uint32_t>(started);
  r->StartTime[1] = static_cast<uint32_t>(started >> 32);
  r->Next = c->Registrations;
  store(c->Registrations, offset_of(c, r));
  h->Regs = r;
  return 0;
}

ReturnCode connect_cache(ChannelWorkArea *wa, CacheHandle **out, int32_t force, const char *) {
  *out = nullptr;
  CacheHandle *h = nullptr;
  ReturnCode rc = new_handle(wa, &h);
  if (rc != 0) return rc;
  SubpoolHandle subpool{};
  rc = subpool_of(wa, &subpool);
  HSHMEMB control = NULL_HSHMEMB;
  if (rc == 0) {
    const ReturnCode got = xcsConnectSharedMem(subpool, rfxCACHE_SET_NAME, kSetClass, &h->Set, &control, &h->Mutex);
    void *address = nullptr;
    if ((got != 0 && got != kAlreadyConnected) || xcsHSHMEMBtoPTRFn(&control, &address) != 0 || address == nullptr)
      rc = fail(wa, rrcE_REPOSITORY_ERROR, static_cast<int32_t>(got));
    else
      h->Header = static_cast<ClusterCacheHeader *>(address);
  }
  // Not ready yet: the caller treats the cache as unavailable; nothing is recorded.
  if (rc == 0 && force == 0 && (flags(h->Header) & rfxHF_READY) == 0) rc = rrcE_REPOSITORY_ERROR;
  if (rc == 0 && std::getenv("FASTNETDBG") != nullptr) set_flag(h->Header, rfxHF_DEBUG);
  if (rc == 0) rc = add_registration_area(wa, h);
  if (rc != 0) {
    free_handle(h);
    return rc;
  }
  h->SetConnected = 1;
  *out = h;
  return 0;
}

ReturnCode disconnect_cache(ChannelWorkArea *wa, CacheHandle *h) {
  if (h == nullptr) return 0;
  close_repository(wa, h);
  ClusterCacheHeader *c = h->Header;
  if (c != nullptr) {
    MutexHold hold(h);
    trace_area("pCache->pRegs:", h->Regs);
    bool found = false;
    for (auto *r = at<RegistrationArea>(c, c->Registrations); r != nullptr; r = at<RegistrationArea>(c, r->Next)) {
      trace_area("pReg:         ", r);
      if (r == h->Regs) found = true;
    }
    if (found) {
      (void)unlink_area(c, h->Regs);
      (void)free_area(wa, h, h->Regs);
    } else if (h->Regs != nullptr) {
      xcsFFST(kComponent, xtrFID_INDEX(KJFN_rfxDisconnectCache), 1, rrcE_REPOSITORY_ERROR,
              xcsInserts(0, 0, "Registration area not in chain"),
              xcsDumpList({{"Cache Handle", h, static_cast<uint32_t>(sizeof *h)},
                           {"Registration Area (not in chain)", h->Regs, 4 * (rfxREG_FIELDS + h->Regs->Size)}}),
              0, 0);
    }
    h->Regs = nullptr;
  }
  free_handle(h);
  return 0;
}

ReturnCode register_set(ChannelWorkArea *wa, CacheHandle *h, int32_t count, void **objects, int32_t *set) {
  xtr_parms("rfxRegister pWork:%p hCache:%p Items:%lu pObjects:%p", static_cast<void *>(wa),
               static_cast<void *>(h), static_cast<unsigned long>(count), static_cast<void *>(objects));
  *set = 0;
  if (count <= 0) return 0;
  const uint32_t n = static_cast<uint32_t>(count);
  RegistrationArea *r = h->Regs;
  ClusterCacheHeader *c = h->Header;
  const uint32_t needed = n + (r->FreeHandles == 0 ? 4 : 0);
  if (single_low(r) - multi_end(r) < needed) {
    MutexHold moving(h);
    if (moving.rc() != 0) return fail(wa, rrcE_REPOSITORY_ERROR, static_cast<int32_t>(moving.rc()));
    const uint32_t want = r->NoRegs + n + (r->Size - r->MaxRegs) + 4;
    if (uint64_t{r->Size} * 4 > uint64_t{want} * 5) {
      compress(r);
    } else {
      const ReturnCode rc = rfxEnlargeRegistration(wa, h, want + 64);
      if (rc != 0) return rc;
      r = h->Regs;
    }
  }
  int32_t index = 0;
  if (r->FreeHandles > 0) {
    index = descriptor(r, -3)->Next;
    unlink_descriptor(r, index);
    --r->FreeHandles;
  } else {
    // A new descriptor below the others: the single-entry slots move down by four.
    MutexHold moving(h);
    const uint32_t low = single_low(r), oldMax = r->MaxRegs;
    for (uint32_t k = low; k < oldMax; ++k) set_slot(r, k - 4, atomic_slot(r, k));
    std::atomic_ref<uint32_t>(r->MaxRegs).store(oldMax - 4, std::memory_order_release);
    index = (static_cast<int32_t>(oldMax) - static_cast<int32_t>(r->Size) - 4) / 4;
    std::memset(descriptor(r, index), 0, sizeof(RegistrationSet));
  }
  const uint32_t first = multi_end(r);
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t value = 0;
    if (objects[k] != nullptr) {
      value = offset_of(c, objects[k]);
    } else {
      xcsFFST(kComponent, xtrFID_INDEX(KJFN_rfxRegister), 1, rrcE_REPOSITORY_ERROR,
              xcsInserts(k, n, "Null registration pointer"),
              xcsDumpList({{"Registration Pointers", objects, static_cast<uint32_t>(n * sizeof(void *))}}), 0, 0);
    }
    set_slot(r, first + k, value);
  }
  RegistrationSet *d = descriptor(r, index);
  d->First = static_cast<int32_t>(first);
  d->End = static_cast<int32_t>(first + n);
  append_descriptor(r, -1, index);
  std::atomic_ref<uint32_t>(r->NoRegs).fetch_add(n, std::memory_order_release);
  *set = index;
  xtr_parms("rfxRegister --> *pSet:%d", static_cast<int>(*set));
  return 0;
}

ReturnCode deregister_set(ChannelWorkArea *wa, CacheHandle *h, int32_t except, int32_t *set) {
  xtr_parms("rfxDeregister pWork:%p hCache:%p Except:%ld, *pSet:%ld", static_cast<void *>(wa),
               static_cast<void *>(h), static_cast<long>(except), static_cast<long>(*set));
  const int32_t index = *set;
  if (index == 0) return 0;
  RegistrationArea *r = h->Regs;
  const bool single = index < -3 && index >= lowest_descriptor(r) && on_list(r, -2, index);
  const bool multi = !single && index < -3 && index >= lowest_descriptor(r) && on_list(r, -1, index);
  if (!single && !multi) {
    // Not a set of this process: reported, and nothing changes.
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_rfxDeRegister), 1, rrcE_REPOSITORY_ERROR,
            xcsInserts(static_cast<uint32_t>(index), 0, "Invalid registration set"),
            xcsDumpList({{"pSet", set, 4}, {"pReg", r, 4 * rfxREG_FIELDS}}), 0, 0);
    return 0;
  }
  RegistrationSet *d = descriptor(r, index);
  auto noRegs = std::atomic_ref<uint32_t>(r->NoRegs);
  if (single) {
    set_slot(r, static_cast<uint32_t>(static_cast<int32_t>(r->MaxRegs) + d->First), 0);
    unlink_descriptor(r, index);
    noRegs.fetch_sub(1, std::memory_order_release);
    append_descriptor(r, -3, index);
    ++r->FreeHandles;
    *set = 0;
  } else if (except < 0 || except >= d->End - d->First) {
    const uint32_t n = static_cast<uint32_t>(d->End - d->First);
    for (int32_t k = d->First; k < d->End; ++k) set_slot(r, static_cast<uint32_t>(k), 0);
    unlink_descriptor(r, index);
    noRegs.fetch_sub(n, std::memory_order_release);
    append_descriptor(r, -3, index);
    ++r->FreeHandles;
    *set = 0;
  } else {
    // The kept entry moves to a single-entry slot; slots may move, so the collector's scan is kept out.
    MutexHold moving(h);
    const uint32_t kept = atomic_slot(r, static_cast<uint32_t>(d->First + except));
    const uint32_t n = static_cast<uint32_t>(d->End - d->First);
    for (int32_t k = d->First; k < d->End; ++k) set_slot(r, static_cast<uint32_t>(k), 0);
    unlink_descriptor(r, index);
    noRegs.fetch_sub(n, std::memory_order_release);
    if (single_low(r) == 0 || single_low(r) - 1 < multi_end(r)) compress(r);
    const uint32_t slot = single_low(r) - 1;
    set_slot(r, slot, kept);
    d->First = static_cast<int32_t>(slot) - static_cast<int32_t>(r->MaxRegs);
    d->End = d->First + 1;
    append_descriptor(r, -2, index);
    noRegs.fetch_add(1, std::memory_order_release);
  }
  xtr_parms("rfxRegister --> *pSet:%d", static_cast<int>(*set));
  return 0;
}

ReturnCode wait_collection(ChannelWorkArea *, CacheHandle *h) {
  ClusterCacheHeader *c = h->Header;
  auto queries = std::atomic_ref<uint32_t>(h->Regs->Queries);
  auto flagWord = std::atomic_ref<uint32_t>(c->Flags);
  for (;;) {
    while ((flagWord.load(std::memory_order_seq_cst) & rfxHF_COLLECTING) != 0) {
      clear_dead_collector(c);
      if ((flagWord.load(std::memory_order_seq_cst) & rfxHF_COLLECTING) == 0) break;
      if (debug(c)) std::printf("Waiting for garbage collection\n");
      rrxClockSleepMs(1000);
    }
    queries.fetch_add(1, std::memory_order_seq_cst);
    if ((flagWord.load(std::memory_order_seq_cst) & rfxHF_COLLECTING) == 0) return 0;
    queries.fetch_sub(1, std::memory_order_seq_cst);
  }
}

void end_query(CacheHandle *h) { std::atomic_ref<uint32_t>(h->Regs->Queries).fetch_sub(1, std::memory_order_release); }

ReturnCode check_register(ChannelWorkArea *wa, CacheHandle *h) {
  ClusterCacheHeader *c = h->Header;
  auto flagWord = std::atomic_ref<uint32_t>(c->Flags);
  bool setHere = false;
  if ((flagWord.load(std::memory_order_seq_cst) & rfxHF_COLLECTING) != 0) clear_dead_collector(c);
  // Who collects is in the header before the flag, so a waiter never finds the flag without its owner.
  if ((flagWord.load(std::memory_order_seq_cst) & rfxHF_COLLECTING) == 0) {
    const uint64_t started = rrlProcessStartTime();
    store(c->CollectorStart[0], static_cast<uint32_t>(started));
    store(c->CollectorStart[1], static_cast<uint32_t>(started >> 32));
    store(c->CollectorPid, static_cast<uint32_t>(rrlProcessId()));
    flagWord.fetch_or(rfxHF_COLLECTING, std::memory_order_seq_cst);
    setHere = true;
  }
  auto finish = [&]() {
    if (!setHere) return;
    store(c->CollectorPid, 0);
    flagWord.fetch_and(~rfxHF_COLLECTING, std::memory_order_seq_cst);
  };
  if (setHere) {
    // Areas of dead processes go; live ones must have no query in progress. The chain changes
    // under the mutex (an area enlarged, a process's own area freed at its disconnect), so it is
    // walked under it: a link read without it may lead into an area freed and reused meanwhile.
    // The mutex is let go only to wait for a query, and the walk then starts again at the head.
    int waits = 0;
    uint32_t waitedFor = 0;
    for (;;) {
      uint32_t busy = 0;
      {
        MutexHold hold(h);
        for (uint32_t at_ = load(c->Registrations); at_ != 0 && busy == 0;) {
          auto *r = at<RegistrationArea>(c, at_);
          at_ = load(r->Next);
          if (r == h->Regs) continue;
          if (!area_alive(r)) {
            if (unlink_area(c, r)) (void)free_area(wa, h, r);
          } else if (std::atomic_ref<uint32_t>(r->Queries).load(std::memory_order_seq_cst) > 0) {
            busy = r->Pid != 0 ? r->Pid : UINT32_MAX;
          }
        }
      }
      if (busy == 0) break;
      waits = busy == waitedFor ? waits + 1 : 1;
      waitedFor = busy;
      if (waits > kQueryWaits) {
        finish();
        return fail(wa, rrcE_ACTIVE_CACHE_QUERY, static_cast<int32_t>(busy));
      }
      if (debug(c)) std::printf("Waiting for PID %d\n", static_cast<int>(busy));
      rrxClockSleepMs(1000);
    }
  }
  {
    MutexHold hold(h);
    collect_objects(wa, h);
  }
  finish();
  return 0;
}

}  // namespace rfi

extern "C" ReturnCode rfxConnectCache(ChannelWorkArea *wa, CacheHandle **h, int32_t force) noexcept {
  xtrFNC_ENTRY(KJFN_rfxConnectCache);
  const ReturnCode rc = rfi::connect_cache(wa, h, force, nullptr);
  xtrFNC_EXIT(KJFN_rfxConnectCache, rc);
  return rc;
}

extern "C" ReturnCode rfxOwnCache(ChannelWorkArea *wa, CacheHandle *h) noexcept {
  xtrFNC_ENTRY(KJFN_rfxOwnCache);
  KJOD od = KJOD_DEFAULT;
  std::strncpy(od.ObjectName, kRepositoryQueue, sizeof od.ObjectName);
  KJHOBJ queue = -1;
  int32_t cc = 0, reason = 0;
  KJOPEN(wa->Hconn, &od, kOpenRepository, &queue, &cc, &reason);
  ReturnCode rc = 0;
  if (cc == KJCC_FAILED) {
    rrxError(&wa->Error, rrcE_KJOPEN_FAILED, reason, 0, -1, kRepositoryQueue, 0, nullptr, 0, nullptr);
    rc = rrcE_KJOPEN_FAILED;
  } else {
    h->RepositoryQueue = queue;
  }
  xtrFNC_EXIT(KJFN_rfxOwnCache, rc);
  return rc;
}

extern "C" ReturnCode rfxDisconnectCache(ChannelWorkArea *wa, CacheHandle *h) noexcept {
  xtrFNC_ENTRY(KJFN_rfxDisconnectCache);
  const ReturnCode rc = rfi::disconnect_cache(wa, h);
  xtrFNC_EXIT(KJFN_rfxDisconnectCache, rc);
  return rc;
}

namespace {

// Hardens the cache when the handle owns it, closes its repository queue, lets its registration
// go and removes the set as the type says (a set another process still uses stays with
// xcsDESTROY_IF_UNUSED). The result of removing the set.
ReturnCode release_cache(ChannelWorkArea *wa, CacheHandle *h, uint32_t type) {
  ReturnCode rc = 0;
  if (h != nullptr) {
    // The owner leaves a checkpoint behind, from which the next start restores the cache.
    if (rfi::owner(h) && h->Header != nullptr) rc = rfiHardenCache(wa, h);
    close_repository(wa, h);
    if (h->Header != nullptr) {
      {
        rfi::MutexHold hold(h);
        if (h->Regs != nullptr && unlink_area(h->Header, h->Regs)) (void)rfi::free_area(wa, h, h->Regs);
      }
      (void)xcsDisconnectSharedMem(h->Set);
      ReturnCode destroyed = xcsDestroySharedMemSet(h->Set, type);
      if (destroyed == xecS_I_NO_OTHER_CONNS) destroyed = 0;
      if (rc == 0) rc = destroyed;
    }
    free_handle(h);
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode rfxDestroyCache(ChannelWorkArea *wa, CacheHandle *h) noexcept {
  xtrFNC_ENTRY(KJFN_rfxDestoryCache);
  const ReturnCode rc = release_cache(wa, h, xcsDESTROY_ALWAYS);
  xtrFNC_EXIT(KJFN_rfxDestoryCache, rc);
  return rc;
}

extern "C" ReturnCode rfxReleaseCache(ChannelWorkArea *wa, CacheHandle *h) noexcept {
  xtrFNC_ENTRY(KJFN_rfxReleaseCache);
  const ReturnCode rc = release_cache(wa, h, xcsDESTROY_IF_UNUSED);
  xtrFNC_EXIT(KJFN_rfxReleaseCache, rc);
  return rc;
}

extern "C" ReturnCode rfxRegister(ChannelWorkArea *wa, CacheHandle *h, int32_t count, void **objects,
                                  int32_t *set) noexcept {
  xtrFNC_ENTRY(KJFN_rfxRegister);
  const ReturnCode rc = rfi::register_set(wa, h, count, objects, set);
  xtrFNC_EXIT(KJFN_rfxRegister, rc);
  return rc;
}

extern "C" ReturnCode rfxDeregister(ChannelWorkArea *wa, CacheHandle *h, int32_t except, int32_t *set) noexcept {
  xtrFNC_ENTRY(KJFN_rfxDeRegister);
  const ReturnCode rc = rfi::deregister_set(wa, h, except, set);
  xtrFNC_EXIT(KJFN_rfxDeRegister, rc);
  return rc;
}

extern "C" void rfxCompressRegistration(CacheHandle *h) noexcept {
  xtrFNC_ENTRY(KJFN_rfxCompressRegistration);
  rfi::MutexHold hold(h);
  compress(h->Regs);
  xtrFNC_EXIT(KJFN_rfxCompressRegistration, 0);
}

extern "C" ReturnCode rfxEnlargeRegistration(ChannelWorkArea *wa, CacheHandle *h, uint32_t size) noexcept {
  xtrFNC_ENTRY(KJFN_rfxEnlargeRegistration);
  ClusterCacheHeader *c = h->Header;
  RegistrationArea *old = h->Regs;
  void *area = nullptr;
  rfi::MutexHold hold(h);
  ReturnCode rc = rfi::alloc_area(wa, h, 4 * (rfxREG_FIELDS + size), &area);
  if (rc == 0) {
    compress(old);
    auto *r = static_cast<RegistrationArea *>(area);
    std::memset(r, 0, 4 * (rfxREG_FIELDS + size));
    std::memcpy(r, old, 4 * rfxREG_FIELDS);
    const uint32_t grow = size - old->Size;
    r->MaxRegs = old->MaxRegs + grow;
    r->Size = size;
    const uint32_t multi = multi_end(old), low = single_low(old);
    std::memcpy(r->Slots, old->Slots, 4 * multi);
    std::memcpy(r->Slots + low + grow, old->Slots + low, 4 * (old->MaxRegs - low));
    std::memcpy(r->Slots + r->MaxRegs, old->Slots + old->MaxRegs, 4 * (old->Size - old->MaxRegs));
    // The new area is on the chain before the old one goes, so the collector always finds the registrations.
    r->Next = c->Registrations;
    rfi::store(c->Registrations, offset_of(c, r));
    h->Regs = r;
    if (unlink_area(c, old)) (void)rfi::free_area(wa, h, old);
  }
  xtrFNC_EXIT(KJFN_rfxEnlargeRegistration, rc);
  return rc;
}

extern "C" ReturnCode rfxWaitCollection(ChannelWorkArea *wa, CacheHandle *h) noexcept {
  xtrFNC_ENTRY(KJFN_rfxWaitCollection);
  const ReturnCode rc = rfi::wait_collection(wa, h);
  xtrFNC_EXIT(KJFN_rfxWaitCollection, rc);
  return rc;
}

extern "C" void rfiEndQuery(CacheHandle *h) noexcept { rfi::end_query(h); }

extern "C" ReturnCode rfxCheckRegister(ChannelWorkArea *wa, CacheHandle *h) noexcept {
  xtrFNC_ENTRY(KJFN_rfxCheckRegister);
  const ReturnCode rc = rfi::check_register(wa, h);
  xtrFNC_EXIT(KJFN_rfxCheckRegister, rc);
  return rc;
}

extern "C" int32_t CheckFree(ClusterCacheHeader *c, uint32_t bodyOffset) noexcept {
  for (auto *r = at<RegistrationArea>(c, load(c->Registrations)); r != nullptr; r = at<RegistrationArea>(c, load(r->Next))) {
    const uint32_t noRegs = std::atomic_ref<uint32_t>(r->NoRegs).load(std::memory_order_acquire);
    const uint32_t maxRegs = load(r->MaxRegs);
    uint32_t seen = 0;
    for (uint32_t k = 0; k < maxRegs && seen < noRegs; ++k) {
      const uint32_t v = atomic_slot(r, k);
      if (v == 0) continue;
      ++seen;
      if (v == bodyOffset) return 0;
    }
  }
  return 1;
}

extern "C" ReturnCode rfiCheckMsgBuffer(ChannelWorkArea *wa, CacheHandle *h, uint32_t size) noexcept {
  xtrFNC_ENTRY(KJFN_rfiCheckMsgBuffer);
  ReturnCode rc = 0;
  if (size < kMsgBufferMinimum) size = kMsgBufferMinimum;
  if (h->MsgBuffer != nullptr && h->MsgBufferSize > kMsgBufferMinimum && h->MsgBufferSize / 2 > size) {
    if (++h->OversizeChecks >= kOversizeChecks) {
      xcsFreeMem(rfi::kComponent, h->MsgBuffer);
      h->MsgBuffer = nullptr;
      h->MsgBufferSize = 0;
      h->OversizeChecks = 0;
    }
  } else {
    h->OversizeChecks = 0;
  }
  if (h->MsgBuffer == nullptr || h->MsgBufferSize < size) {
    if (h->MsgBuffer != nullptr) xcsFreeMem(rfi::kComponent, h->MsgBuffer);
    h->MsgBuffer = nullptr;
    h->MsgBufferSize = 0;
    void *buffer = nullptr;
    rc = xcsGetMem(rfi::kComponent, xtrFID_INDEX(KJFN_rfiCheckMsgBuffer), size, 0, &buffer);
    if (rc == 0) {
      h->MsgBuffer = static_cast<uint8_t *>(buffer);
      h->MsgBufferSize = size;
    } else {
      rc = rfi::fail(wa, rc);
    }
  }
  xtrFNC_EXIT(KJFN_rfiCheckMsgBuffer, rc);
  return rc;
}

extern "C" ReturnCode rfiFreeMsgBuffer(ChannelWorkArea *, CacheHandle *h) noexcept {
  xtrFNC_ENTRY(KJFN_rfiFreeMsgBuffer);
  if (h->MsgBuffer != nullptr) xcsFreeMem(rfi::kComponent, h->MsgBuffer);
  h->MsgBuffer = nullptr;
  h->MsgBufferSize = 0;
  h->OversizeChecks = 0;
  xtrFNC_EXIT(KJFN_rfiFreeMsgBuffer, 0);
  return 0;
}

extern "C" ReturnCode rfiCreateCacheSet(ChannelWorkArea *wa, uint32_t size, CacheHandle **out) noexcept {
  xtrFNC_ENTRY(KJFN_zxcCreateCacheShell);
  *out = nullptr;
  CacheHandle *h = nullptr;
  SubpoolHandle subpool{};
  ReturnCode rc = subpool_of(wa, &subpool);
  if (rc == 0) rc = rfi::new_handle(wa, &h);
  if (rc == 0) {
    HSHMEMB control = NULL_HSHMEMB;
    ReturnCode made = xcsCreateSharedMemSet(subpool, rfxCACHE_SET_NAME, kSetClass, size + kSetSpare, size,
                                            xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX | xcsMEM_MUTEX_OWNED, &h->Set,
                                            &control, &h->Mutex);
    if (made == kSetExists) {
      xcsFreeMem(rfi::kComponent, h);
      rc = rfi::connect_cache(wa, out, 1, nullptr);
      xtrFNC_EXIT(KJFN_zxcCreateCacheShell, rc);
      return rc;
    }
    void *address = nullptr;
    if (made != 0 || xcsHSHMEMBtoPTRFn(&control, &address) != 0 || address == nullptr) {
      rc = rfi::fail(wa, rrcE_REPOSITORY_ERROR, static_cast<int32_t>(made));
      xcsFreeMem(rfi::kComponent, h);
      h = nullptr;
    } else {
      // The creator holds the set's mutex from its creation until the header and its own area are in.
      h->Flags |= rfxCH_MUTEX_HELD;
      h->Header = static_cast<ClusterCacheHeader *>(address);
      rfi::format_header(h->Header, size);
      rc = rfi::add_registration_area(wa, h);
      h->Flags &= ~rfxCH_MUTEX_HELD;
      (void)xcsReleaseMutexSem(h->Mutex);
      if (rc != 0) {
        (void)xcsDestroySharedMemSet(h->Set, xcsDESTROY_ALWAYS);
        free_handle(h);
        h = nullptr;
      } else {
        h->SetConnected = 1;
        *out = h;
      }
    }
  }
  xtrFNC_EXIT(KJFN_zxcCreateCacheShell, rc);
  return rc;
}

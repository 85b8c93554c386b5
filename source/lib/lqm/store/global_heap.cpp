/*
 * The store's global anchor (GlobalHeap) and the store's tuning values.
 *
 * Records: the "AQMG" block in the queue set with its pool of BrowseCursor
 * cells; its handle in the session area, its address in aqipGData. Made once
 * at queue-manager start and released at stop, while no connection works on
 * the store; nothing locks it. A start that dies half way leaves blocks of
 * the queue set that nobody names; they go with the set.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/store/store_memory.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

GlobalHeap *aqipGData = nullptr;

namespace {

constexpr int64_t kNotGiven = -1;

struct Tuning {
  uint32_t word;
  int64_t defaultValue; /* kNotGiven: stays not given */
  int64_t multiple;     /* 0: no rounding; -1: the granularity settled before */
  int64_t lowest;
  int64_t highest;
};

// The order matters: the buffer size rounds to the granularity settled before it.
constexpr Tuning kTuning[] = {
    {aqsTUNE_Q_GRANULARITY, 512, 512, 512, 4096},
    {aqsTUNE_MSG_CACHE_SIZE, 512, 4, 100, 64000},
    {aqsTUNE_Q_BUFFER_SIZE, 65536, -1, 32768, 104857600},
    {aqsTUNE_Q_FILE_SIZE, 2147483647, 0, 20971520, 2147483647},
    {aqsTUNE_UNLOAD_PHASE1, 5, 0, 0, 1000},
    {aqsTUNE_UNLOAD_PHASE2, 20, 0, 0, 1000},
    {aqsTUNE_Q_MEM_SET_SIZE, 300000, 10000, 30000, 3000000},
    {aqsTUNE_SET_MSG_CACHE_SIZE, kNotGiven, 4, 100, 64000},
    {aqsTUNE_GROUP_CELL_COUNT, 2048, 64, 64, 32768},
};

int64_t round_down(int64_t value, int64_t multiple) {
  if (multiple <= 0) return value;
  int64_t rest = value % multiple;
  if (rest < 0) rest += multiple;
  return value - rest;
}

}  // namespace

extern "C" void aqsSettleTuning(TuningParameters *tuning) noexcept {
  for (const Tuning &t : kTuning) {
    uint32_t &word = tuning->Word[t.word];
    // The words are written as signed numbers; -1 is "not given".
    int64_t v = static_cast<int32_t>(word);
    if (v == kNotGiven) {
      if (t.defaultValue == kNotGiven) continue;
      v = t.defaultValue;
    }
    v = round_down(v, t.multiple < 0 ? tuning->Word[aqsTUNE_Q_GRANULARITY] : t.multiple);
    if (v < t.lowest) v = t.lowest;
    if (v > t.highest) v = t.highest;
    word = static_cast<uint32_t>(v);
  }
}

extern "C" aqsHeapSizes aqsComputeHeapSizes(const StorageBlock *s) noexcept {
  aqsHeapSizes z{};
  const uint32_t g = s->Granularity != 0 ? s->Granularity : 512;
  z.FileUnits = s->MaxFileSize > aqsFILE_BASE ? (s->MaxFileSize - aqsFILE_BASE) / g : 0;
  z.BufferUnits = s->BufferSize > aqsBUFFER_BASE ? (s->BufferSize - aqsBUFFER_BASE) / g : 0;
  z.SpaceDirectorySlots = ((z.FileUnits / aqsSPC_PER_BLOCK + z.BufferUnits / aqsSPC_PER_BLOCK + 2) / aqsBLOCKS_PER_PAGE) + 1;
  z.AllocMapSlots = z.FileUnits / aqsMAP_CHUNK_UNITS + z.BufferUnits / aqsMAP_CHUNK_UNITS + 2;
  z.ChunkFullMapBytes = z.FileUnits / aqsMAP_CHUNK_UNITS + z.BufferUnits / aqsMAP_CHUNK_UNITS + 3;
  z.DetailTableBytes = 4 + aqsDETAIL_ENTRY_SIZE * s->MsgCacheSize;
  return z;
}

extern "C" GlobalHeap *aqsResolveGlobalHeap(void) noexcept {
  DapSessionData *session = aocSessionData();
  void *address = nullptr;
  if (session != nullptr && session->GlobalHeap.Set.Valid != 0 && xcsHSHMEMBtoPTRFn(&session->GlobalHeap, &address) == 0)
    aqipGData = static_cast<GlobalHeap *>(address);
  else
    aqipGData = nullptr;
  return aqipGData;
}

extern "C" ReturnCode aqsInitGlobalHeap(DapContext *context, HSHMEMS queueSet, uint32_t lowest,
                                        uint32_t highest) noexcept {
  xtrFNC_ENTRY(KJFN_aqsInitGlobalHeap);
  (void)context;
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  HSHMEMB block = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  HQCB pool = NULL_HQCB;
  void *address = nullptr;
  if (session == nullptr || labpSessionAnchor == nullptr) {
    rc = aocStorageResult(KJFN_aqsInitGlobalHeap, 0, arcE_NOT_STARTED);
  } else {
    aqsSettleTuning(&labpSessionAnchor->Tuning);
    if ((rc = aocAllocBlock(KJFN_aqsInitGlobalHeap, 1, queueSet, sizeof(GlobalHeap),
                            xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX, &block, &mutex, &address)) != 0) {
      // Nothing made.
    } else if ((rc = xcsAllocateQuickCellBlock(queueSet, aqsCURSOR_CELL_SIZE, aqsCURSORS_PER_EXTENT, &pool)) != 0) {
      xcsFreeMemBlock(queueSet, block);
      rc = aocStorageResult(KJFN_aqsInitGlobalHeap, 2, rc);
    } else {
      auto *g = static_cast<GlobalHeap *>(address);
      std::memcpy(g->StrucId, aqsGLOBAL_HEAP_EYE, 4);
      g->LowestPriority = lowest;
      g->HighestPriority = highest;
      g->Mutex = mutex;
      g->QueueSet = queueSet;
      g->CursorPool = pool;
      g->SecondPool = NULL_HQCB;
      session->NextQSeqn[0] = session->NextQSeqn[1] = 0;
      session->GlobalHeap = block;
      aqipGData = g;
    }
  }
  xtrFNC_EXIT(KJFN_aqsInitGlobalHeap, rc);
  return rc;
}

extern "C" ReturnCode aqsReleaseGlobalHeap(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aqsReleaseGlobalHeap);
  (void)context;
  DapSessionData *session = aocSessionData();
  if (GlobalHeap *g = aqsResolveGlobalHeap()) {
    const HSHMEMB block = session->GlobalHeap;
    const HSHMEMS set = g->QueueSet;
    g->StrucId[0] = '?';
    session->GlobalHeap = NULL_HSHMEMB;
    aqipGData = nullptr;
    xcsFreeQuickCellBlock(set, g->CursorPool);
    if (g->SecondPool.Set.Valid != 0) xcsFreeQuickCellBlock(set, g->SecondPool);
    xcsFreeMemBlock(set, block);
  }
  xtrFNC_EXIT(KJFN_aqsReleaseGlobalHeap, 0);
  return 0;
}

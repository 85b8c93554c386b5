/*
 * Loading and unloading queues (in_memory_queue.h): building a queue's
 * in-memory image from its file, writing the non-persistent QueueBuffer
 * into the file when the queue is let go, measuring the used part of the
 * file or buffer, and compacting the file by moving its furthest message
 * into the first free space.
 *
 * Records: QControl's regions, chains, next QSEQN, known file length and
 * buffer image offset; the section's flags 0x20 (loaded), 0x400 (unload
 * pending) and 0x800 (buffer appended, chains to be rewritten).
 *
 * Locks: none of its own; the caller holds the queue's object lock.
 *
 * Crash: a load runs under opWord 2 with bits 0x21: a load cut short has its
 * counters restored and its heap released by the next operation. The buffer
 * is appended to the file beyond every used unit and its records become
 * reachable only through heads kept in memory, so a buffer write-out cut
 * short leaves the file's chains as they were. Each compaction move is one
 * store operation, completed or undone like a put.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/log/log_manager.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/message_groups.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/queue_headers.h"
#include "lqm/store/store_helpers.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr uint32_t kChunk = aqsMAP_CHUNK_UNITS;
constexpr int32_t kNone = -1;

uint32_t buffer_units(const QControl *c) {
  const uint32_t g = c->Storage.Granularity != 0 ? c->Storage.Granularity : 512;
  return c->Storage.BufferSize > aqsBUFFER_BASE ? (c->Storage.BufferSize - aqsBUFFER_BASE) / g : 0;
}

ReturnCode bad_offset(QHandle *qh, uint32_t offset, const QControl *c) {
  xcsFFST(4, xtrFID_INDEX(KJFN_aqhLoadMsg), 0, lrcE_OBJECT_DAMAGED, xcsInserts(offset),
          xcsDumpList({{"QHandle", qh, sizeof *qh},
                       {"QControl", c, c != nullptr ? uint32_t{sizeof *c} : 0u},
                       {"Offset", &offset, sizeof offset}}),
          0, 0);
  return lrcE_OBJECT_DAMAGED;
}

/*
 * The units [index, index + units) of an extent must lie below the limit.
 * When they reach past the file region of a main-chain record, the file
 * region takes the buffer's indexes over, once per load: the buffer then has
 * no room left.
 */
ReturnCode check_range(StoreOpContext *op, QHandle *qh, uint32_t index, uint32_t units, uint32_t code,
                       uint32_t *limit, uint32_t offset) {
  QControl *c = op->Control;
  const uint64_t last = uint64_t{index} + units - 1;
  if (units == 0) return bad_offset(qh, offset, c);
  if (last < *limit) return 0;
  xtrPARMS(KJFN_aqhLoadMsg, 2, "Index(%u) IndexLmt(%u)", index, *limit);
  const uint32_t bu = buffer_units(c);
  if (code == aqmQOPLOAD && last < c->BufferRegion.EndUnit && c->BufferRegion.End != 0 && bu > 0) {
    const uint32_t oldEnd = c->FileRegion.EndUnit;
    c->FileRegion.EndUnit += bu;
    c->BufferRegion.FirstUnit += bu;
    c->BufferRegion.EndUnit += bu;
    c->BufferRegion.End = 0;
    *limit = c->FileRegion.EndUnit;
    // Every descriptor block that already holds indexes of the enlarged file region learns they are the file's.
    for (uint32_t i = oldEnd & ~(aqsSPC_PER_BLOCK - 1); i < c->FileRegion.EndUnit; i += aqsSPC_PER_BLOCK)
      aqhResetSpcBlk(op, i);
    if (last < *limit) return 0;
  }
  return bad_offset(qh, offset, c);
}

// The map byte of a unit that a loaded record claims must still be free: a chain that comes back to a
// record already loaded is damage, not a fault of the store's own.
ReturnCode claim(StoreOpContext *op, QHandle *qh, uint32_t previous, uint32_t index, uint32_t limit, uint32_t units,
                 uint8_t tag, uint32_t offset) {
  uint8_t *map = nullptr;
  ReturnCode rc = aqhIdxToPtrFn(op, index, &map);
  if (rc == 0 && *map != 0) rc = bad_offset(qh, offset, op->Control);
  if (rc == 0) rc = aqhAllocateSpace(op, qh, previous, index, limit, static_cast<uint16_t>(units), tag, nullptr);
  return rc;
}

void note_length(StoreOpContext *op, uint32_t offset, uint32_t units) {
  QControl *c = op->Control;
  const uint32_t g = aqs::Granularity(op);
  if (uint64_t{offset} + uint64_t{units} * g > c->KnownFileLength) c->KnownFileLength = offset + (units - 1) * g;
}

}  // namespace

extern "C" ReturnCode aqhInitialiseQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqhInitialiseQueue);
  (void)qh;
  ReturnCode rc = 0;
  QControl *c = op->Control;
  c->Repair.Stage = 0;
  const StorageBlock &st = c->Storage;
  const uint32_t g = st.Granularity != 0 ? st.Granularity : 512;
  const uint32_t bu = buffer_units(c);
  const uint32_t fileUnits = st.MaxFileSize > aqsFILE_BASE ? (st.MaxFileSize - aqsFILE_BASE) / g : 0;
  const uint32_t f = fileUnits + 1 - bu;
  c->FileRegion = StoreRegion{aqsFILE_BASE, st.MaxFileSize, 1, f};
  c->BufferRegion = StoreRegion{aqsBUFFER_BASE, st.BufferSize, f + 1, f + 1 + bu};
  const aqsHeapSizes z = aqsComputeHeapSizes(&st);
  if (op->AllocMapDirectory != nullptr)
    for (uint32_t i = 0; i < z.AllocMapSlots; ++i) op->AllocMapDirectory[i] = NULL_HSHMEMB;
  if (op->ChunkFullMap != nullptr) std::memset(op->ChunkFullMap, 0, z.ChunkFullMapBytes);
  if (op->SpaceDirectory != nullptr)
    for (uint32_t i = 0; i < z.SpaceDirectorySlots; ++i) op->SpaceDirectory[i] = NULL_HSHMEMB;
  Spc *zero = nullptr;
  rc = aqtIdxToNewSpcFn(op, 0, &zero);
  for (PriorityChain &chain : c->Chains) chain.Oldest = chain.Newest = 0;
  if (op->DetailTable != nullptr) {
    auto *head = static_cast<uint16_t *>(op->DetailTable);
    head[0] = static_cast<uint16_t>(st.MsgCacheSize - 1);
    head[1] = 0;
    for (uint32_t i = 0; i < st.MsgCacheSize; ++i) {
      adtQMSGD *e = aqhDetailEntry(op, i);
      std::memset(e, 0, sizeof *e);
      e->Slot = static_cast<uint16_t>(i);
    }
  }
  xtrFNC_EXIT(KJFN_aqhInitialiseQueue, rc);
  return rc;
}

extern "C" void aqhResetSpcBlk(StoreOpContext *op, uint32_t index) noexcept {
  const QControl *c = op->Control;
  if (op->SpaceDirectory == nullptr || c == nullptr) return;
  auto *page = aqs::AddressOf<HSHMEMB>(op->SpaceDirectory[index >> 17]);
  Spc *block = page != nullptr ? aqs::AddressOf<Spc>(page[(index >> 9) & (aqsBLOCKS_PER_PAGE - 1)]) : nullptr;
  if (block == nullptr) return;
  for (uint32_t i = 0; i < aqsSPC_PER_BLOCK; ++i) {
    Spc &d = block[i];
    if (d.FirstUnit >= c->FileRegion.FirstUnit && d.FirstUnit < c->FileRegion.EndUnit && d.FirstUnit != 0)
      d.Flags |= aqsSPC_IN_FILE;
  }
}

extern "C" ReturnCode aqhLoadMsg(StoreOpContext *op, QHandle *qh, StoreRegion *region, PriorityChain *chain,
                                 uint32_t offset, uint32_t previous, uint32_t priority, uint32_t code,
                                 int32_t *next) noexcept {
  xtrFNC_ENTRY(KJFN_aqhLoadMsg);
  (void)region;
  (void)chain;
  ReturnCode rc = 0;
  QControl *c = op->Control;
  const uint32_t g = aqs::Granularity(op);
  uint8_t tag = aqhTAG_PERSISTENT;
  uint32_t limit = c->FileRegion.EndUnit;
  int32_t following = kNone;
  if (code == aqmQOPLOADNP) {
    tag = aqhTAG_NON_PERSISTENT;
    limit = c->BufferRegion.EndUnit;
  } else if (code != aqmQOPLOAD && code != aqmQOPLOADGETSYNC) {
    xcsFFST(4, xtrFID_INDEX(KJFN_aqhLoadMsg), 1, xecSTOP, xcsInserts(code), nullptr, 0, 0);
    rc = xecSTOP;
  }
  if (rc == 0 && (offset < aqsFILE_BASE || (offset - aqsFILE_BASE) % g != 0 || offset >= c->Storage.MaxFileSize))
    rc = bad_offset(qh, offset, c);
  uint32_t second = 0, units = 0, layout = 0;
  if (rc == 0) rc = aqqLoadMsgHdr(op, qh, offset, previous, priority, &following, &second, &units, &layout);
  const uint32_t index = (offset - aqsFILE_BASE) / g + 1;
  if (rc == 0) rc = check_range(op, qh, index, units, code, &limit, offset);
  if (rc == 0) rc = claim(op, qh, 0, index, limit, units, tag, offset);
  Spc *d = rc == 0 ? aqs::SpcOf(op, index) : nullptr;
  if (rc == 0) {
    note_length(op, offset, units);
    d->Flags |= layout | priority;
  }
  uint32_t extents = 0;
  for (uint32_t ext = second, prev = index; rc == 0 && ext != 0;) {
    if (++extents > limit) {
      rc = bad_offset(qh, offset, c);
      break;
    }
    const uint32_t at = aqqUnitOffset(op, ext);
    uint32_t after = 0, u = 0;
    rc = aqqLoadPartMsg(op, qh, at, index, &after, &u);
    if (rc == 0) rc = check_range(op, qh, ext, u, code, &limit, at);
    if (rc == 0) rc = claim(op, qh, prev, ext, limit, u, tag, at);
    if (rc == 0) note_length(op, at, u);
    prev = ext;
    ext = after;
  }
  uint32_t extra[4] = {0, 0, 0, 0};
  adtQMSGD *e = nullptr;
  if (rc == 0) {
    d->Flags |= aqsSPC_PRESENT;
    rc = aqhLoadMsgDetails(op, d, &e, extra);
  }
  if (rc == 0) {
    if (code == aqmQOPLOAD && e->Details.Persistence == 1) d->Flags |= aqsSPC_PERSISTENT | aqsSPC_LINKED;
    const uint32_t putTime[2] = {extra[1], extra[2]};
    aqhDescribeMessage(d, &e->Details, putTime, static_cast<int32_t>(extra[3]));
    uint32_t seqn[2];
    std::memcpy(seqn, e->Details.Seqn, sizeof seqn);
    const bool grouped = (static_cast<uint32_t>(e->Details.MsgFlags) & 0x1Fu) != 0;
    rc = aqhAddMsg(op, qh, d, code);
    if (rc == 0 && aqhCompareSeqn(seqn, c->NextQSeqn) >= 0) {
      uint32_t given[2];
      std::memcpy(c->NextQSeqn, seqn, sizeof seqn);
      aqhAssignSeqn(c->NextQSeqn, given);
    }
    if (rc == 0 && grouped && (rc = aqhLoadMsgDetails(op, d, &e, nullptr)) == 0) rc = aqhAddGroupCell(op, e);
  }
  if (next != nullptr) *next = following;
  xtrFNC_EXIT(KJFN_aqhLoadMsg, rc);
  return rc;
}

extern "C" ReturnCode aqhLoadMsgChain(StoreOpContext *op, QHandle *qh, StoreRegion *region, PriorityChain *chain,
                                      uint32_t priority) noexcept {
  xtrFNC_ENTRY(KJFN_aqhLoadMsgChain);
  ReturnCode rc = 0;
  chain->ScanHint = 0;
  const uint32_t codes[2] = {aqmQOPLOAD, aqmQOPLOADNP};
  const int32_t heads[2] = {chain->FirstPersistent, chain->FirstBufferWritten};
  for (uint32_t k = 0; k < 2 && rc == 0; ++k) {
    int32_t at = heads[k];
    int32_t previous = kNone;
    while (rc == 0 && at != kNone) {
      int32_t next = kNone;
      rc = aqhLoadMsg(op, qh, region, chain, static_cast<uint32_t>(at), static_cast<uint32_t>(previous), priority,
                      codes[k], &next);
      previous = at;
      at = next;
    }
  }
  if (rc != 0 && rc != lrcE_OBJECT_DAMAGED && rc != lrcE_UNEXPECTED_ERROR && !xcsIsStopCode(rc))
    xcsFFST(4, xtrFID_INDEX(KJFN_aqhLoadMsgChain), 0, rc, xcsInserts(rc, priority), nullptr, 0, 0);
  xtrFNC_EXIT(KJFN_aqhLoadMsgChain, rc);
  return rc;
}

extern "C" ReturnCode aqhLoadQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqhLoadQueue);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  QControl *c = op->Control;
  aqs::TakeDepthSnapshot(c, qh);
  lcsStoreFence();
  s->OpWord = aqsOP_CHANGING;
  s->RecoveryBits |= aqsR_LOAD | aqsR_HEAP;
  lcsStoreFence();
  LocalQAttrs &a = qh->Attributes.Local;
  a.CurrentDepth = a.TriggerEligibleCount = a.StoreWord1 = 0;
  const DapSessionData *session = aocSessionData();
  c->NextQSeqn[0] = session != nullptr ? session->NextQSeqn[0] : 0;
  c->NextQSeqn[1] = session != nullptr ? session->NextQSeqn[1] : 0;
  for (uint32_t p = 0; p < aqsPRIORITIES && rc == 0; ++p)
    rc = aqhLoadMsgChain(op, qh, &c->FileRegion, &c->Chains[p], p);
  if (rc == 0) rc = aqqResetQDepth(op, qh, kNone);
  if (rc == 0) {
    s->Flags |= aqsF_LOADED;
    a.EnqueueCount = static_cast<uint32_t>(c->DepthSnapshot[aqsSNAP_PUTS]);
    lcsStoreFence();
    s->RecoveryBits = 0;
    s->OpWord = aqsOP_IDLE;
  }
  xtrFNC_EXIT(KJFN_aqhLoadQueue, rc);
  return rc;
}

extern "C" ReturnCode aqhImageSize(StoreOpContext *op, QHandle *qh, uint32_t flags, uint32_t *length) noexcept {
  xtrFNC_ENTRY(KJFN_aqhImageSize);
  (void)qh;
  const QControl *c = op->Control;
  const bool file = (flags & aqhIMAGE_FILE) != 0;
  const bool persistentOnly = (flags & aqhIMAGE_PERSISTENT) != 0;
  const StoreRegion &r = file ? c->FileRegion : c->BufferRegion;
  *length = file ? aqqHEADER_LENGTH : aqsBUFFER_BASE;
  uint32_t index = r.EndUnit;
  while (index > r.FirstUnit && op->AllocMapDirectory != nullptr) {
    const uint32_t chunk = (index - 1) / kChunk;
    const uint32_t chunkStart = chunk * kChunk > r.FirstUnit ? chunk * kChunk : r.FirstUnit;
    const auto *map = aqs::AddressOf<uint8_t>(op->AllocMapDirectory[chunk]);
    bool found = false;
    if (map != nullptr) {
      for (uint32_t i = index; i-- > chunkStart;) {
        const uint8_t b = map[i % kChunk];
        if (persistentOnly ? b == aqhTAG_PERSISTENT : b != 0) {
          *length = aqqUnitOffset(op, i) + c->Storage.Granularity;
          found = true;
          break;
        }
      }
    }
    if (found) break;
    index = chunkStart;
  }
  xtrFNC_EXIT(KJFN_aqhImageSize, 0);
  return 0;
}

extern "C" ReturnCode aqhUnloadBuffer(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqhUnloadBuffer);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  QControl *c = op->Control;
  uint32_t image = 0, fileLength = 0;
  aqhImageSize(op, qh, 0, &image);
  aqhImageSize(op, qh, aqhIMAGE_FILE, &fileLength);
  const uint32_t bufferLength = image - aqsBUFFER_BASE;
  if (fileLength < aqsFILE_BASE) fileLength = aqsFILE_BASE;
  /*
   * The image's records are found again at the unit indexes their file offsets
   * give; past the file region's end offset those are the buffer's own
   * indexes, and a unit would be read from the buffer instead of the file. So
   * the image must end within the file region, which also keeps it below the
   * largest file size.
   */
  const uint64_t limit = uint64_t{c->FileRegion.EndUnit - 1} * aqs::Granularity(op) + aqsFILE_BASE;
  if (uint64_t{fileLength} + bufferLength > limit) {
    xcsFFST(4, xtrFID_INDEX(KJFN_aqhUnloadBuffer), 0, 0xFFFFFFFFu, xcsInserts(fileLength, bufferLength),
            xcsDumpList({{"QHandle", qh, sizeof *qh},
                         {"Context", op, sizeof *op},
                         {"FileLength", &fileLength, sizeof fileLength},
                         {"BufferLength", &bufferLength, sizeof bufferLength}}),
            0, 0);
    rc = xecSTOP_ALL;
  } else {
    if (bufferLength > 0)
      rc = aqpWriteData(op, qh, aqpFILE, static_cast<const uint8_t *>(op->QueueBuffer) + aqsBUFFER_BASE, fileLength,
                        bufferLength);
    if (rc == 0) rc = aqpCheckPointQ(op, qh, fileLength + bufferLength);
    if (rc == 0) {
      if (qh->Attributes.Local.CurrentDepth < 1) {
        for (PriorityChain &chain : c->Chains) chain.FirstPersistent = chain.FirstBufferWritten = kNone;
      } else {
        c->BufferAppendLength = fileLength;
        s->Flags |= aqsF_BUFFER_APPENDED;
        if (aqs::Logged(qh)) almAdjustCheckPoint(op->Dap, static_cast<int32_t>(aqs::Tuning(aqsTUNE_UNLOAD_PHASE2, 20)));
      }
    } else {
      s->Flags &= ~aqsF_BUFFER_APPENDED;
    }
  }
  s->Flags &= ~aqsF_UNLOAD_PENDING;
  xtrFNC_EXIT(KJFN_aqhUnloadBuffer, rc);
  return rc;
}

extern "C" ReturnCode aqhUnloadQueue(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqhUnloadQueue);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  if (qh->ObjectType == apiOT_SCRATCH_PAD) {
    s->Flags &= ~(aqsF_UNLOAD_PENDING | aqsF_BUFFER_APPENDED);
  } else {
    if ((s->Flags & aqsF_UNLOAD_PENDING) != 0)
      rc = aqhUnloadBuffer(op, qh);
    else if ((s->Flags & aqsF_BUFFER_APPENDED) != 0)
      rc = aqqRechainMsgs(op, qh);
    // A buffer that could not be written out stays in memory with the heap.
    if (rc == 0 && (s->Flags & (aqsF_UNLOAD_PENDING | aqsF_BUFFER_APPENDED)) == 0) {
      s->OpWord = aqsOP_CHANGING;
      s->RecoveryBits |= aqsR_HEAP;
    }
  }
  xtrFNC_EXIT(KJFN_aqhUnloadQueue, rc);
  return rc;
}

extern "C" ReturnCode aqhFindLastMsg(StoreOpContext *op, QHandle *qh, Spc **out) noexcept {
  xtrFNC_ENTRY(KJFN_aqhFindLastMsg);
  (void)qh;
  *out = nullptr;
  const QControl *c = op->Control;
  uint32_t furthest = 0;
  const uint64_t limit = uint64_t{c->FileRegion.EndUnit} + c->BufferRegion.EndUnit;
  for (uint32_t p = 0; p < aqsPRIORITIES; ++p) {
    uint64_t steps = 0;
    for (Spc *m = aqs::SpcOf(op, c->Chains[p].Oldest); m != nullptr && ++steps <= limit; m = aqs::SpcOf(op, m->Newer)) {
      Spc *last = m;
      for (uint64_t k = 0; last->NextExtent != 0 && k < limit; ++k) {
        Spc *e = aqs::SpcOf(op, last->NextExtent);
        if (e == nullptr) break;
        last = e;
      }
      if ((last->Flags & aqsSPC_IN_FILE) == 0) continue;
      const uint32_t at = aqqUnitOffset(op, last->FirstUnit);
      if (at > furthest) {
        furthest = at;
        *out = m;
      }
    }
  }
  const ReturnCode rc = *out != nullptr ? 0 : static_cast<ReturnCode>(arcW_END_OF_LIST);
  xtrFNC_EXIT(KJFN_aqhFindLastMsg, rc);
  return rc;
}

namespace {

// Removes every non-persistent message of the queue's chains (its shutdown discards them).
ReturnCode discard_non_persistent(StoreOpContext *op, QHandle *qh) {
  ReturnCode rc = 0;
  const QControl *c = op->Control;
  for (uint32_t p = 0; p < aqsPRIORITIES && rc == 0; ++p) {
    for (Spc *m = aqs::SpcOf(op, c->Chains[p].Oldest); m != nullptr && rc == 0;) {
      Spc *next = aqs::SpcOf(op, m->Newer);
      if ((m->Flags & aqsSPC_PERSISTENT) == 0) {
        adtQMSGD *e = nullptr;
        rc = aqhLoadMsgDetails(op, m, &e, nullptr);
        const bool grouped = rc == 0 && (static_cast<uint32_t>(e->Details.MsgFlags) & 0x1Fu) != 0;
        if (rc == 0) rc = aqhRemoveMsg(op, qh, m, aqmQOPGET);
        if (rc == 0 && grouped) rc = aqhDeleteGroupCell(op, e);
        if (rc == 0) {
          aqhFreeDetailSlot(op, m);
          aqhReleaseSpace(op, qh, m->FirstUnit);
        }
      }
      m = next;
    }
  }
  // No written-out buffer record is wanted back.
  if (rc == 0)
    for (PriorityChain &chain : op->Control->Chains) chain.FirstBufferWritten = kNone;
  return rc;
}

}  // namespace

extern "C" ReturnCode aqhCompactQueue(StoreOpContext *op, QHandle *qh, uint32_t discard) noexcept {
  xtrFNC_ENTRY(KJFN_aqhCompactQueue);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  QControl *c = op->Control;
  const bool idle = (s->Flags & (aqsF_LOADED | aqsF_KERNEL_LOADED)) == aqsF_LOADED && qh->Attributes.Local.StoreWord1 == 0;
  void *buffer = nullptr;
  uint32_t capacity = 0;
  if (idle) {
    aqhPrepareOperation(op);
    if (discard != 0) {
      aqs::BeginChange(s);
      rc = discard_non_persistent(op, qh);
      if (rc == 0) {
        s->RecoveryBits = 0;
        s->OpWord = aqsOP_IDLE;
      }
    }
    while (rc == 0) {
      Spc *last = nullptr;
      if (aqhFindLastMsg(op, qh, &last) != 0) break;
      adtQMSGD *lastDetail = nullptr;
      if ((rc = aqhLoadMsgDetails(op, last, &lastDetail, nullptr)) != 0) break;
      adtQMSGD from = *lastDetail;
      const uint32_t length = from.Details.DataLength;
      if (length > capacity || buffer == nullptr) {
        void *grown = buffer;
        const uint32_t want = length > 0 ? length : 1;
        const uint32_t function = xtrFID_INDEX(KJFN_aqhCompactQueue);
        const ReturnCode r = buffer == nullptr ? xcsGetMem(4, function, want, 0, &grown)
                                               : xcsReallocMem(4, function, want, 0, &grown);
        // Without a buffer to copy through, compaction stops where it is.
        if (r != 0) break;
        buffer = grown;
        capacity = want;
      }
      aqs::BeginChange(s);
      Spc *n = nullptr;
      const ReturnCode placed = aqhLocateSpace(op, qh, 0, length, &n);
      if (placed == lrcE_Q_SPACE_NOT_AVAILABLE) {
        s->RecoveryBits = 0;
        s->OpWord = aqsOP_IDLE;
        break;
      }
      if ((rc = placed) != 0) break;
      adtQMSGD *to = aqhTakeDetailSlot(op, n);
      Spc *tail = n;
      while (tail->NextExtent != 0 && aqs::SpcOf(op, tail->NextExtent) != nullptr) tail = aqs::SpcOf(op, tail->NextExtent);
      if (aqqUnitOffset(op, tail->FirstUnit) >= aqqUnitOffset(op, last->FirstUnit)) {
        // No room before it: the units taken go back and compaction ends.
        rc = aqhRecoverQueue(op, qh);
        if (rc == 0) {
          s->RecoveryBits = 0;
          s->OpWord = aqsOP_IDLE;
        }
        break;
      }
      to->Details = from.Details;
      n->MsgIdHash = last->MsgIdHash;
      n->GroupIdHash = last->GroupIdHash;
      n->CorrelIdHash = last->CorrelIdHash;
      std::memcpy(n->Expiry, last->Expiry, sizeof n->Expiry);
      n->Flags |= last->Flags & (aqsSPC_PRIORITY | aqsSPC_GROUP_BITS | aqsSPC_EXPIRED);
      // The copy keeps what its original was: a non-persistent message moved is no member of a file chain.
      c->SpcFlags = static_cast<uint16_t>(last->Flags & (aqsSPC_PERSISTENT | aqsSPC_LINKED));
      c->SecondFlags = 0;
      c->WorkingWord = last->FirstUnit;
      lcsStoreFence();
      s->RecoveryBits |= aqsR_REMOVING;
      lcsStoreFence();
      adtQMSGD target = *to;
      rc = aqqCopyMsg(op, qh, &from, &target, buffer);
      if (rc == 0) rc = aqhReplaceMsg(op, qh, &from, &target);
      if (rc == 0 && (static_cast<uint32_t>(from.Details.MsgFlags) & 0x1Fu) != 0 &&
          (rc = aqhAddGroupCell(op, to)) == 0)
        s->RecoveryBits |= aqsR_GROUP_CELL;
      if (rc != 0) break;
      lcsStoreFence();
      s->OpWord = aqsOP_COMPLETING;
      lcsStoreFence();
      if ((rc = aqhRecoverQueue(op, qh)) != 0) break;
      s->RecoveryBits = 0;
      s->OpWord = aqsOP_IDLE;
    }
  }
  if (buffer != nullptr) xcsFreeMem(4, buffer);
  xtrFNC_EXIT(KJFN_aqhCompactQueue, rc);
  return rc;
}

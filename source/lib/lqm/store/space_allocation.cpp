/*
 * Space allocation of the in-memory queue (in_memory_queue.h): finding free
 * units from the allocation map, handing out extents, giving them back, and
 * the map's chunks; the match hashes, expiry stamps and QSEQNs the put and
 * the load give a message.
 *
 * Records: the allocation map and its chunk directory, the chunk-full map,
 * the Spc of each extent's first unit, QControl's placed-message index
 * (OperationWord) and next QSEQN.
 *
 * Locks: none of its own; the caller holds the queue's object lock.
 *
 * Crash: a message's first unit is recorded as the placed-message index
 * before any map byte is set, and every extent's unit count grows before the
 * map byte of the unit it counts is set (and shrinks after it is cleared), so
 * a release from the placed index frees exactly what a dead process had
 * taken. Releasing twice frees nothing more: the counts are 0 after the first.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/store_helpers.h"
#include "trace.h"

namespace {

constexpr uint32_t kChunk = aqsMAP_CHUNK_UNITS;
constexpr uint32_t kChunkBytes = kChunk + 2;
constexpr uint32_t kRecordHeader = aqqRECORD_HEADER_LENGTH;
constexpr uint32_t kPartHeader = aqqPART_HEADER_LENGTH;
constexpr uint32_t kMaxUnits = 0xFFFFu;

ReturnCode allocation_fault(StoreOpContext *op, QHandle *qh, uint32_t probe, uint32_t index) {
  xcsFFST(4, xtrFID_INDEX(KJFN_aqhAllocateSpace), probe, xecSTOP_ALL, xcsInserts(index),
          xcsDumpList({{"QHandle", qh, sizeof *qh}, {"Index", &index, sizeof index}}), 0, 0);
  (void)op;
  return xecSTOP_ALL;
}

// The map byte of index when its chunk exists, else null.
uint8_t *existing_map_byte(const StoreOpContext *op, uint32_t index) {
  if (op->AllocMapDirectory == nullptr) return nullptr;
  auto *chunk = aqs::AddressOf<uint8_t>(op->AllocMapDirectory[index / kChunk]);
  return chunk != nullptr ? chunk + index % kChunk : nullptr;
}

/*
 * A scan for the first free unit of a region from start. Sets *found, or
 * *none when the region has no free unit from there. Whole chunks known to
 * be full are passed; a run of used units is crossed with one string scan,
 * which the zero byte after every chunk stops.
 */
ReturnCode scan(StoreOpContext *op, const StoreRegion &region, uint32_t start, bool *midChunk, uint32_t *found,
                bool *none) {
  *none = false;
  uint32_t index = start;
  while (true) {
    if (index >= region.EndUnit) {
      *none = true;
      return 0;
    }
    const uint32_t chunk = index / kChunk;
    uint8_t &full = op->ChunkFullMap[chunk];
    if (!*midChunk && full == 1) {
      // The next chunk from its start: a free unit before the place the scan had
      // reached in this one could lie there.
      index = (chunk + 1) * kChunk;
      continue;
    }
    uint8_t *map = nullptr;
    if (const ReturnCode rc = aqhIdxToPtrFn(op, index, &map); rc != 0) return rc;
    if (*map == 0) {
      *found = index;
      return 0;
    }
    index += static_cast<uint32_t>(std::strlen(reinterpret_cast<const char *>(map)));
    if (index % kChunk != 0) {
      *found = index;
      return 0;
    }
    // The run reached the chunk's end.
    if (*midChunk)
      *midChunk = false;
    else
      full = 1;
  }
}

}  // namespace

extern "C" ReturnCode aqhAllocSpcIdx(StoreOpContext *op, uint32_t index, uint8_t **map) noexcept {
  xtrFNC_ENTRY(KJFN_aqhAllocSpcIdx);
  ReturnCode rc = 0;
  *map = nullptr;
  StoreQueueSection *s = op->Section;
  const aqsHeapSizes z = op->Control != nullptr ? aqsComputeHeapSizes(&op->Control->Storage) : aqsHeapSizes{};
  if (s == nullptr || op->AllocMapDirectory == nullptr || index / kChunk >= z.AllocMapSlots) {
    rc = aocStorageResult(KJFN_aqhAllocSpcIdx, 0, arcE_NOT_STARTED);
  } else {
    HSHMEMB *slot = &op->AllocMapDirectory[index / kChunk];
    HSHMEMB made = NULL_HSHMEMB;
    void *a = nullptr;
    const HSHMEMS set = s->AllocMapSet.Valid != 0 ? s->AllocMapSet : aqs::HeapSetOf(s);
    rc = aocAllocBlock(KJFN_aqhAllocSpcIdx, 1, set, kChunkBytes, xcsMEM_ZERO_FILL, &made, nullptr, &a);
    if (rc == 0) {
      auto *chunk = static_cast<uint8_t *>(a);
      chunk[kChunk] = 0;
      chunk[kChunk + 1] = 0x10;
      lcsStoreFence();
      *slot = made;
      *map = chunk + index % kChunk;
    }
  }
  xtrFNC_EXIT(KJFN_aqhAllocSpcIdx, rc);
  return rc;
}

extern "C" ReturnCode aqhIdxToPtrFn(StoreOpContext *op, uint32_t index, uint8_t **map) noexcept {
  ReturnCode rc = 0;
  *map = existing_map_byte(op, index);
  if (*map == nullptr && (rc = aqhAllocSpcIdx(op, index, map)) != 0) {
    xcsFFST(4, xtrFID_INDEX(KJFN_aqhIdxToPtrFn), 0, xecSTOP_ALL, xcsInserts(rc, index), nullptr, 0, 0);
    rc = xecSTOP_ALL;
  }
  return rc;
}

extern "C" ReturnCode aqhAllocateSpace(StoreOpContext *op, QHandle *qh, uint32_t previous, uint32_t start,
                                       uint32_t end, uint16_t wanted, uint8_t tag, uint16_t *obtained) noexcept {
  xtrFNC_ENTRY(KJFN_aqhAllocateSpace);
  uint8_t *map = nullptr;
  Spc *d = nullptr;
  ReturnCode rc = aqhIdxToPtrFn(op, start, &map);
  if (rc == 0) rc = aqtIdxToNewSpcFn(op, start, &d);
  if (rc != 0) {
    // Reported where it failed.
  } else if (*map != 0 || start >= end) {
    rc = allocation_fault(op, qh, 0, start);
  } else {
    d->Flags &= aqsSPC_INITIALISED | aqsSPC_IN_FILE;
    d->Newer = d->Older = d->NextExtent = 0;
    d->Units = 1;
    if (previous != 0) {
      Spc *p = aqs::SpcOf(op, previous);
      if (p == nullptr || p->NextExtent != 0 || (p->Flags & aqsSPC_EXTENT_IN_USE) == 0) {
        rc = allocation_fault(op, qh, 1, previous);
      } else {
        d->Flags |= aqsSPC_EXTENT_IN_USE;
        lcsStoreFence();
        p->NextExtent = start;
      }
    } else {
      op->Control->OperationWord = start;
      d->Flags |= aqsSPC_EXTENT_IN_USE;
    }
    if (rc == 0) {
      lcsStoreFence();
      *map = tag;
      uint32_t index = start + 1;
      uint8_t *next = map + 1;
      while (d->Units < wanted) {
        if (index % kChunk == 0 && index < end && (rc = aqhIdxToPtrFn(op, index, &next)) != 0) break;
        if (index >= end || *next != 0) {
          rc = obtained != nullptr ? static_cast<ReturnCode>(lrcE_Q_SPACE_NOT_AVAILABLE)
                                   : allocation_fault(op, qh, 2, index);
          break;
        }
        ++d->Units;
        lcsStoreFence();
        *next++ = tag;
        ++index;
      }
    }
    if (obtained != nullptr) *obtained = d->Units;
  }
  xtrFNC_EXIT(KJFN_aqhAllocateSpace, rc);
  return rc;
}

extern "C" ReturnCode aqhReleaseSpace(StoreOpContext *op, QHandle *qh, uint32_t first) noexcept {
  xtrFNC_ENTRY(KJFN_aqhReleaseSpace);
  (void)qh;
  const QControl *c = op->Control;
  const uint64_t limit = c != nullptr ? uint64_t{c->BufferRegion.EndUnit} + c->FileRegion.EndUnit : 0;
  uint64_t extents = 0;
  for (uint32_t index = first; index != 0 && ++extents <= limit;) {
    Spc *e = aqs::SpcOf(op, index);
    if (e == nullptr) break;
    while (e->Units > 0) {
      const uint32_t last = index + e->Units - 1;
      if (uint8_t *map = existing_map_byte(op, last)) *map = 0;
      op->ChunkFullMap[last / kChunk] = 0;
      lcsStoreFence();
      --e->Units;
    }
    index = e->NextExtent;
  }
  xtrFNC_EXIT(KJFN_aqhReleaseSpace, 0);
  return 0;
}

extern "C" ReturnCode aqhLocateSpace(StoreOpContext *op, QHandle *qh, uint32_t nonPersistent, uint32_t length,
                                     Spc **first) noexcept {
  xtrFNC_ENTRY(KJFN_aqhLocateSpace);
  ReturnCode rc = 0;
  QControl *c = op->Control;
  StoreQueueSection *s = op->Section;
  *first = nullptr;
  c->OperationWord = 0;
  lcsStoreFence();
  s->RecoveryBits |= aqsR_PLACING;
  lcsStoreFence();
  const uint32_t g = aqs::Granularity(op);
  const uint8_t tag = nonPersistent != 0 ? aqhTAG_NON_PERSISTENT : aqhTAG_PERSISTENT;
  // A buffer region without an end offset gave its units to the file region at load.
  const bool inBuffer = nonPersistent != 0 && c->BufferRegion.End != 0;
  const StoreRegion *region = inBuffer ? &c->BufferRegion : &c->FileRegion;
  uint64_t remaining = length;
  bool firstPending = true;
  uint32_t cursor = 0;
  uint32_t previous = 0;
  // The buffer region starts inside a chunk whose first units are the file's.
  bool midChunk = inBuffer;
  while (true) {
    uint32_t found = 0;
    bool none = false;
    if ((rc = scan(op, *region, cursor != 0 ? cursor + 1 : region->FirstUnit, &midChunk, &found, &none)) != 0)
      break;
    if (none || found >= region->EndUnit) {
      if (region == &c->BufferRegion) {
        region = &c->FileRegion;
        cursor = 0;
        continue;
      }
      rc = lrcE_Q_SPACE_NOT_AVAILABLE;
      break;
    }
    const uint32_t header = firstPending ? kRecordHeader : kPartHeader;
    const uint64_t units = (remaining + header - 1) / g + 1;
    const uint16_t wanted = static_cast<uint16_t>(units < kMaxUnits ? units : kMaxUnits);
    uint16_t got = 0;
    rc = aqhAllocateSpace(op, qh, previous, found, region->EndUnit, wanted, tag, &got);
    if (rc != 0 && rc != lrcE_Q_SPACE_NOT_AVAILABLE) break;
    rc = 0;
    const uint64_t capacity = uint64_t{got} * g - header;
    remaining -= capacity < remaining ? capacity : remaining;
    firstPending = false;
    cursor = found + got - 1;
    previous = found;
    if (remaining == 0) break;
  }
  if (rc == 0) {
    *first = aqs::SpcOf(op, c->OperationWord);
  } else if (c->OperationWord != 0) {
    // What was taken goes back; the undo of the operation finds nothing more to free.
    aqhReleaseSpace(op, qh, c->OperationWord);
    c->OperationWord = 0;
  }
  xtrFNC_EXIT(KJFN_aqhLocateSpace, rc);
  return rc;
}

// ---- hashes, stamps and sequence numbers ----

namespace {
uint32_t word_sum(const uint8_t id[24]) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t w;
    std::memcpy(&w, id + 4 * i, 4);
    sum += w;
  }
  return sum;
}
uint64_t time_of(const uint32_t t[2]) { return (uint64_t{t[0]} << 32) | t[1]; }
constexpr uint32_t kStampShift = 18;
constexpr uint32_t kStampMask = 0xFFFFFFu;
}  // namespace

extern "C" uint16_t aqhIdHash16(const uint8_t id[24]) noexcept {
  const uint32_t sum = word_sum(id);
  return static_cast<uint16_t>((sum >> 16) + (sum & 0xFFFFu));
}

extern "C" uint8_t aqhIdHash8(const uint8_t id[24]) noexcept {
  const uint32_t sum = word_sum(id);
  return static_cast<uint8_t>((sum & 0xFF) + ((sum >> 8) & 0xFF) + ((sum >> 16) & 0xFF) + (sum >> 24));
}

/*
 * Exact in 64 bits: the put time plus expiry x 100 ms, bits 18 to 41. (The
 * 32-bit form added expiry x 100 to the low word and expiry / 42949673 to
 * the high one, which loses the product's high part and misplaces stamps
 * of long expiries.)
 */
extern "C" uint32_t aqhExpiryStamp(const uint32_t putTime[2], int32_t expiry) noexcept {
  if (expiry == -1) return 0;
  const uint64_t at = time_of(putTime) + static_cast<uint64_t>(static_cast<int64_t>(expiry) * 100);
  return static_cast<uint32_t>(at >> kStampShift) & kStampMask;
}

extern "C" uint32_t aqhTimeStamp(const uint32_t time[2]) noexcept {
  return static_cast<uint32_t>(time_of(time) >> kStampShift) & kStampMask;
}

extern "C" uint32_t aqhSpcExpiry(const Spc *spc) noexcept {
  uint16_t low;
  std::memcpy(&low, spc->Expiry + 1, 2);
  return (uint32_t{spc->Expiry[0]} << 16) | low;
}

extern "C" void aqhSetSpcExpiry(Spc *spc, uint32_t stamp) noexcept {
  spc->Expiry[0] = static_cast<uint8_t>(stamp >> 16);
  const uint16_t low = static_cast<uint16_t>(stamp);
  std::memcpy(spc->Expiry + 1, &low, 2);
}

extern "C" int aqhCompareSeqn(const uint32_t a[2], const uint32_t b[2]) noexcept {
  if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
  if (a[1] != b[1]) return a[1] < b[1] ? -1 : 1;
  return 0;
}

extern "C" uint32_t aqhAssignSeqn(uint32_t next[2], uint32_t seqn[2]) noexcept {
  if (next[0] == aqhQSEQN_LAST && next[1] == aqhQSEQN_LAST) {
    // None is left: the message takes the last number, so it still sorts after every other.
    seqn[0] = seqn[1] = aqhQSEQN_LAST;
    return 0;
  }
  seqn[0] = next[0];
  seqn[1] = next[1];
  if (next[1] == aqhQSEQN_LAST) {
    ++next[0];
    next[1] = 0;
  } else {
    ++next[1];
  }
  return 1;
}

extern "C" void aqhDescribeMessage(Spc *spc, const MessageDetails *d, const uint32_t putTime[2],
                                   int32_t expiry) noexcept {
  spc->MsgIdHash = aqhIdHash16(d->MsgId);
  spc->GroupIdHash = aqhIdHash16(d->GroupId);
  spc->CorrelIdHash = aqhIdHash8(d->CorrelId);
  // The message flags' group and segment bits, moved up into the descriptor's.
  const uint32_t f = static_cast<uint32_t>(d->MsgFlags);
  uint32_t bits = 0;
  if ((f & KJMF_SEGMENT) != 0) bits |= aqsSPC_SEGMENT;
  if ((f & KJMF_LAST_SEGMENT) != 0) bits |= aqsSPC_LAST_SEGMENT;
  if ((f & KJMF_MSG_IN_GROUP) != 0) bits |= aqsSPC_IN_GROUP;
  if ((f & KJMF_LAST_MSG_IN_GROUP) != 0) bits |= aqsSPC_LAST_IN_GROUP;
  if ((f & KJMF_SEGMENTATION_ALLOWED) != 0) bits |= aqsSPC_SEGMENTATION_ALLOWED;
  spc->Flags = (spc->Flags & ~aqsSPC_GROUP_BITS) | bits;
  aqhSetSpcExpiry(spc, expiry == 0 ? 0 : aqhExpiryStamp(putTime, expiry));
}

extern "C" uint8_t aqhReportKind(const KJMD *md) noexcept {
  if (md->MsgType != KJMT_REPORT) return 0;
  switch (md->Feedback) {
    case 258: return 2;
    case 259: return 3;
    case 260: return 4;
    default: return 1;
  }
}

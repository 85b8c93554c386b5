/*
 * Message groups and segmented messages (message_groups.h): the per-queue
 * index of every message with a group or segment bit, its upkeep by put,
 * load, commit and removal, the availability of a whole group or logical
 * message, the next message in logical order, and the logical-message lock
 * of a browse cursor.
 *
 * Records: cells of one size (aqhGROUP_CELL_SIZE) from one quick-cell pool of
 * the GlobalHeap (its SecondPool, made by the first request of the queue
 * manager with DefaultQGroupCellCount cells per block; its handle copied into
 * every cell). A queue's group cells hang from its section's GroupCell link;
 * each group cell's logical-message cells are ordered by MsgSeqNumber, then
 * report type; each logical-message cell's segment cells by Offset, then
 * report type. Every list is singly linked, its end a null link.
 *
 *   GroupCell "AVGC"            LogicalMsgCell "AVMC"        SegmentCell "AVSC"
 *   offset size                 offset size                  offset size
 *        0    4  eye-catcher         0   84  as a group cell      0   84  as a group cell
 *        4   36  pool (HQCB)        84    2  flags (below)       84    2  message flags & 0x1F
 *       40   44  next (HQC)         86    1  report type         86    1  report type
 *       84    2  flags: 0x100       88    4  space index (0:     88    4  space index
 *                last message on          segmented)             92    4  Offset
 *                the queue, 0x800   92    4  MsgSeqNumber        96    4  length covered
 *                put uncommitted    96   44  first segment      100    4  data length
 *       86    2  GroupId hash      140    8  lock owner QSEQN
 *       88   24  GroupId           148   36  owner transaction
 *      112   44  first message
 *      156   36  owner transaction (valid while 0x800)
 * A logical-message cell's flags: low byte the message flags & 0x1F, 0x200
 * last segment on the queue, 0x400 locked by a browse cursor, 0x800 last
 * segment put uncommitted.
 *
 * Locks: the caller holds the queue's object lock; the pool's creation runs
 * under the GlobalHeap's mutex, since every queue shares it.
 *
 * Crash: a put records the addition of its cell (recoveryBits 0x200000) and
 * the repair of an interrupted put removes it again; a removal deletes the
 * cell only when the message goes (in the operation's completion). A cell
 * that should exist and does not means index and chains disagree: it is
 * reported and the operation fails, so the guard treats the queue as failed.
 * A death between a cell's allocation and its linking leaves a cell of the
 * pool unused until the queue manager ends.
 */
#include "lqm/store/message_groups.h"

#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/in_memory_queue.h"
#include "lqm/store/store_helpers.h"
#include "mutex_semaphores.h"
#include "quick_cells.h"
#include "trace.h"

namespace {

constexpr uint32_t kSegmentationAllowed = 0x1u, kSegment = 0x2u, kLastSegment = 0x4u, kInGroup = 0x8u,
                   kLastInGroup = 0x10u, kGroupBits = 0x1Fu;
constexpr uint16_t kLastPresent = 0x100u, kLastSegmentPresent = 0x200u, kLocked = 0x400u, kUncommitted = 0x800u;
constexpr uint32_t kStateSegment = 0x2u, kStateGroup = 0x8u;
static_assert(kSegmentationAllowed == (kGroupBits & ~(kSegment | kLastSegment | kInGroup | kLastInGroup)),
              "the five message-flag bits of groups and segments");

struct CellHead {
  char StrucId[4];
  HQCB Pool;
  HQC Next;
};

struct GroupCell {
  CellHead Head;
  uint16_t Flags;
  uint16_t Hash;
  uint8_t GroupId[24];
  HQC Messages;
  HSHMEMB OwnerTran;
};

struct LogicalMsgCell {
  CellHead Head;
  uint16_t Flags;
  uint8_t ReportType;
  uint8_t Spare;
  uint32_t SpaceIndex;
  int32_t MsgSeqNumber;
  HQC Segments;
  uint32_t LockOwner[2];
  HSHMEMB OwnerTran;
};

struct SegmentCell {
  CellHead Head;
  uint16_t Flags;
  uint8_t ReportType;
  uint8_t Spare;
  uint32_t SpaceIndex;
  int32_t Offset;
  uint32_t LengthCovered;
  uint32_t DataLength;
};

static_assert(sizeof(CellHead) == 84 && sizeof(GroupCell) == aqhGROUP_CELL_SIZE &&
                  offsetof(GroupCell, Messages) == 112 && offsetof(GroupCell, OwnerTran) == 156 &&
                  sizeof(LogicalMsgCell) <= aqhGROUP_CELL_SIZE && offsetof(LogicalMsgCell, Segments) == 96 &&
                  offsetof(LogicalMsgCell, LockOwner) == 140 && sizeof(SegmentCell) <= aqhGROUP_CELL_SIZE &&
                  offsetof(SegmentCell, DataLength) == 100,
              "group index cells");

template <typename Cell>
Cell *cell_at(const HQC &h) {
  void *address = nullptr;
  if (xstIsNullHQC(h) || xcsHQCtoPTRFn(h, &address) != 0) return nullptr;
  return static_cast<Cell *>(address);
}

ReturnCode storage(FunctionId fid, uint32_t probe, ReturnCode rc) {
  return rc == 0 ? 0 : aocStorageResult(fid, probe, rc);
}

// The GlobalHeap's cell pool, made by the first request of the queue manager.
ReturnCode pool(FunctionId fid, HQCB *out) {
  GlobalHeap *g = aqipGData;
  if (g == nullptr) return storage(fid, 0, arcE_NOT_STARTED);
  if (g->SecondPool.Set.Valid != 0) {
    *out = g->SecondPool;
    return 0;
  }
  ReturnCode rc = aocRequestMutex(g->Mutex);
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;  // only a finished pool is ever stored: nothing to repair
  if (rc != 0) return storage(fid, 0, rc);
  if (g->SecondPool.Set.Valid == 0) {
    HQCB made = NULL_HQCB;
    const uint32_t perBlock = aqs::Tuning(aqsTUNE_GROUP_CELL_COUNT, 64);
    rc = xcsAllocateQuickCellBlock(g->QueueSet, aqhGROUP_CELL_SIZE, perBlock, &made);
    if (rc == 0) {
      lcsStoreFence();
      g->SecondPool = made;
    }
  }
  *out = g->SecondPool;
  xcsReleaseMutexSem(g->Mutex);
  return storage(fid, 1, rc);
}

// A zeroed cell of the pool with its eye-catcher, pool and null next link.
template <typename Cell>
ReturnCode new_cell(FunctionId fid, const char *eye, HQC *handle, Cell **out) {
  HQCB p = NULL_HQCB;
  ReturnCode rc = pool(fid, &p);
  void *address = nullptr;
  if (rc == 0 && (rc = xcsAllocateQuickCell(p, handle)) == 0 && (rc = xcsHQCtoPTRFn(*handle, &address)) != 0)
    xcsFreeQuickCell(p, *handle);
  if (rc != 0) return storage(fid, 2, rc);
  auto *cell = static_cast<Cell *>(address);
  std::memset(static_cast<void *>(cell), 0, sizeof *cell);
  std::memcpy(cell->Head.StrucId, eye, 4);
  cell->Head.Pool = p;
  cell->Head.Next = NULL_HQC;
  *out = cell;
  return 0;
}

// Unlinks the cell at *link (the link then names its successor) and frees it.
template <typename Cell>
ReturnCode drop(FunctionId fid, HQC *link, Cell *cell) {
  const HQC self = *link;
  *link = cell->Head.Next;
  cell->Head.StrucId[0] = '?';
  return storage(fid, 3, xcsFreeQuickCell(cell->Head.Pool, self));
}

bool same_tran(const HSHMEMB *a, const HSHMEMB *b) {
  const bool aValid = a != nullptr && a->Set.Valid != 0, bValid = b != nullptr && b->Set.Valid != 0;
  if (!aValid || !bValid) return aValid == bValid;
  return a->Offset == b->Offset && a->Shmid == b->Shmid;
}

// An uncommitted last message or segment is there for its own unit of work only.
bool visible(uint16_t flags, const HSHMEMB &owner, uint32_t inUnitOfWork, const HSHMEMB *tranBlock) {
  return (flags & kUncommitted) == 0 || (inUnitOfWork != 0 && same_tran(&owner, tranBlock));
}

uint32_t flags_of(const adtQMSGD *d) { return static_cast<uint32_t>(d->Details.MsgFlags) & kGroupBits; }
bool segmented(uint32_t flags) { return (flags & kSegment) != 0; }
bool report_matches(uint8_t cellType, uint32_t wanted) { return wanted == aqhREPORT_ANY || cellType == wanted; }
uint32_t covered(const adtQMSGD *d) {
  const MessageDetails &m = d->Details;
  return m.ReportKind != 0 && m.OriginalLength >= 0 ? static_cast<uint32_t>(m.OriginalLength) : m.DataLength;
}

bool available(StoreOpContext *op, uint32_t index, BrowseCursor *cursor, ReturnCode *rc) {
  return aqhCheckMsgUnencumbered(op, index, cursor, rc, nullptr) != 0;
}

// The group cell of a GroupId and the link that names it, null when the queue has none.
GroupCell *find_group(StoreOpContext *op, const uint8_t *groupId, HQC **linkOut = nullptr) {
  const uint16_t hash = aqhIdHash16(groupId);
  HQC *link = &op->Section->GroupCell;
  for (GroupCell *g; (g = cell_at<GroupCell>(*link)) != nullptr; link = &g->Head.Next) {
    if (g->Hash == hash && std::memcmp(g->GroupId, groupId, sizeof g->GroupId) == 0) {
      if (linkOut != nullptr) *linkOut = link;
      return g;
    }
  }
  return nullptr;
}

ReturnCode missing(FunctionId fid, uint32_t probe, const adtQMSGD *d) {
  xcsFFST(4, xtrFID_INDEX(fid), probe, lrcE_UNEXPECTED_ERROR, xcsInserts(),
          xcsDumpList({{"Message Details (adtQMSGD)", d, sizeof *d}}), 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

ReturnCode missing_group(FunctionId fid, uint32_t probe, const uint8_t *groupId) {
  xcsFFST(4, xtrFID_INDEX(fid), probe, lrcE_UNEXPECTED_ERROR, xcsInserts(),
          xcsDumpList({{"GroupId", groupId, 24}}), 0, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// The segmented logical-message cell of a MsgSeqNumber in the group.
LogicalMsgCell *segmented_cell(GroupCell *g, int32_t msgSeqNumber) {
  for (auto *m = cell_at<LogicalMsgCell>(g->Messages); m != nullptr; m = cell_at<LogicalMsgCell>(m->Head.Next))
    if (m->MsgSeqNumber == msgSeqNumber && segmented(m->Flags)) return m;
  return nullptr;
}

ReturnCode free_segments(HQC *list) {
  ReturnCode rc = 0;
  for (SegmentCell *s; rc == 0 && (s = cell_at<SegmentCell>(*list)) != nullptr;)
    rc = drop(KJFN_aqhFreeAllGroupCells, list, s);
  return rc;
}

ReturnCode free_messages(HQC *list) {
  ReturnCode rc = 0;
  for (LogicalMsgCell *m; rc == 0 && (m = cell_at<LogicalMsgCell>(*list)) != nullptr;) {
    rc = free_segments(&m->Segments);
    if (rc == 0) rc = drop(KJFN_aqhFreeAllGroupCells, list, m);
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode aqhAddSegmentCell(StoreOpContext *op, HQC *list, adtQMSGD *d) noexcept {
  (void)op;
  const MessageDetails &m = d->Details;
  HQC *link = list;
  for (SegmentCell *s; (s = cell_at<SegmentCell>(*link)) != nullptr; link = &s->Head.Next)
    if (s->Offset > m.Offset || (s->Offset == m.Offset && s->ReportType > m.ReportKind)) break;
  HQC handle = NULL_HQC;
  SegmentCell *cell = nullptr;
  ReturnCode rc = new_cell(KJFN_aqhAddSegmentCell, "AVSC", &handle, &cell);
  if (rc == 0) {
    cell->Flags = static_cast<uint16_t>(flags_of(d));
    cell->ReportType = m.ReportKind;
    cell->SpaceIndex = d->SpaceIndex;
    cell->Offset = m.Offset;
    cell->LengthCovered = covered(d);
    cell->DataLength = m.DataLength;
    cell->Head.Next = *link;
    lcsStoreFence();
    *link = handle;
  }
  return rc;
}

extern "C" ReturnCode aqhAddMsgCell(StoreOpContext *op, HQC *list, adtQMSGD *d) noexcept {
  const MessageDetails &m = d->Details;
  const uint32_t flags = flags_of(d);
  HQC *link = list;
  LogicalMsgCell *x = nullptr;
  for (; (x = cell_at<LogicalMsgCell>(*link)) != nullptr; link = &x->Head.Next) {
    if (x->MsgSeqNumber == m.MsgSeqNumber && segmented(x->Flags) && segmented(flags)) break;
    if (m.MsgSeqNumber < x->MsgSeqNumber || (m.MsgSeqNumber == x->MsgSeqNumber && m.ReportKind < x->ReportType))
      break;
  }
  ReturnCode rc = 0;
  const bool same = x != nullptr && x->MsgSeqNumber == m.MsgSeqNumber && segmented(x->Flags) && segmented(flags);
  if (!same) {
    HQC handle = NULL_HQC;
    LogicalMsgCell *cell = nullptr;
    if ((rc = new_cell(KJFN_aqhAddMsgCell, "AVMC", &handle, &cell)) == 0) {
      cell->Flags = static_cast<uint16_t>(flags);
      cell->ReportType = m.ReportKind;
      cell->SpaceIndex = segmented(flags) ? 0 : d->SpaceIndex;
      cell->MsgSeqNumber = m.MsgSeqNumber;
      cell->Segments = NULL_HQC;
      cell->OwnerTran = NULL_HSHMEMB;
      cell->Head.Next = *link;
      lcsStoreFence();
      *link = handle;
      x = cell;
    }
  }
  if (rc == 0 && segmented(flags)) {
    rc = aqhAddSegmentCell(op, &x->Segments, d);
    if (rc == 0 && (flags & kLastSegment) != 0) {
      x->Flags |= kLastSegmentPresent;
      const StoreThreadArea *t = op->Thread;
      if (t != nullptr && t->InUnitOfWork != 0) {
        x->Flags |= kUncommitted;
        x->OwnerTran = t->TranBlock;
      }
    }
  }
  return rc;
}

extern "C" ReturnCode aqhAddGroupCell(StoreOpContext *op, adtQMSGD *d) noexcept {
  constexpr FunctionId fid = KJFN_aqhAddGroupCell;
  xtrFNC_ENTRY(fid);
  const uint32_t flags = flags_of(d);
  ReturnCode rc = 0;
  GroupCell *g = find_group(op, d->Details.GroupId);
  if (g == nullptr) {
    HQC *link = &op->Section->GroupCell;
    for (GroupCell *c; (c = cell_at<GroupCell>(*link)) != nullptr;) link = &c->Head.Next;
    HQC handle = NULL_HQC;
    if ((rc = new_cell(fid, "AVGC", &handle, &g)) == 0) {
      g->Hash = aqhIdHash16(d->Details.GroupId);
      std::memcpy(g->GroupId, d->Details.GroupId, sizeof g->GroupId);
      g->Messages = NULL_HQC;
      g->OwnerTran = NULL_HSHMEMB;
      lcsStoreFence();
      *link = handle;
    }
  }
  if (rc == 0) rc = aqhAddMsgCell(op, &g->Messages, d);
  // The last of a group, or a segmented message in no group: a group of one.
  if (rc == 0 && ((flags & kLastInGroup) != 0 || (flags & (kInGroup | kLastInGroup)) == 0)) {
    g->Flags |= kLastPresent;
    const StoreThreadArea *t = op->Thread;
    if (t != nullptr && t->InUnitOfWork != 0) {
      g->Flags |= kUncommitted;
      g->OwnerTran = t->TranBlock;
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode aqhCommitGroupCell(StoreOpContext *op, Spc *spc) noexcept {
  constexpr FunctionId fid = KJFN_aqhCommitGroupCell;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  const bool lastInGroup = (spc->Flags & aqsSPC_LAST_IN_GROUP) != 0, lastSegment = (spc->Flags & aqsSPC_LAST_SEGMENT) != 0;
  if (lastInGroup || lastSegment) {
    adtQMSGD *d = nullptr;
    rc = aqhLoadMsgDetails(op, spc, &d, nullptr);
    GroupCell *g = rc == 0 ? find_group(op, d->Details.GroupId) : nullptr;
    LogicalMsgCell *m = g != nullptr && lastSegment ? segmented_cell(g, d->Details.MsgSeqNumber) : nullptr;
    if (rc != 0) {
      // The load's code.
    } else if (g == nullptr || (lastSegment && m == nullptr)) {
      rc = missing(fid, 0, d);
    } else {
      const bool segment = (spc->Flags & aqsSPC_SEGMENT) != 0;
      if (lastInGroup && (!segment || lastSegment)) g->Flags &= static_cast<uint16_t>(~kUncommitted);
      if (m != nullptr) m->Flags &= static_cast<uint16_t>(~kUncommitted);
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode aqhDeleteSegmentCell(StoreOpContext *op, HQC *list, adtQMSGD *d) noexcept {
  (void)op;
  const MessageDetails &m = d->Details;
  HQC *link = list;
  for (SegmentCell *s; (s = cell_at<SegmentCell>(*link)) != nullptr; link = &s->Head.Next)
    if (s->Offset == m.Offset && s->LengthCovered == covered(d) && s->ReportType == m.ReportKind &&
        s->SpaceIndex == d->SpaceIndex)
      return drop(KJFN_aqhDeleteSegmentCell, link, s);
  return missing(KJFN_aqhDeleteSegmentCell, 0, d);
}

extern "C" ReturnCode aqhDeleteMsgCell(StoreOpContext *op, HQC *list, adtQMSGD *d) noexcept {
  const MessageDetails &m = d->Details;
  const uint32_t flags = flags_of(d);
  HQC *link = list;
  for (LogicalMsgCell *x; (x = cell_at<LogicalMsgCell>(*link)) != nullptr; link = &x->Head.Next) {
    if (x->MsgSeqNumber != m.MsgSeqNumber) continue;
    const bool match = segmented(flags) ? segmented(x->Flags)
                                        : !segmented(x->Flags) && x->ReportType == m.ReportKind &&
                                              x->SpaceIndex == d->SpaceIndex;
    if (!match) continue;
    ReturnCode rc = segmented(flags) ? aqhDeleteSegmentCell(op, &x->Segments, d) : 0;
    if (rc == 0 && xstIsNullHQC(x->Segments)) rc = drop(KJFN_aqhDeleteMsgCell, link, x);
    return rc;
  }
  return missing(KJFN_aqhDeleteMsgCell, 0, d);
}

extern "C" ReturnCode aqhDeleteGroupCell(StoreOpContext *op, adtQMSGD *d) noexcept {
  constexpr FunctionId fid = KJFN_aqhDeleteGroupCell;
  xtrFNC_ENTRY(fid);
  HQC *link = nullptr;
  GroupCell *g = find_group(op, d->Details.GroupId, &link);
  ReturnCode rc = g == nullptr ? missing(fid, 0, d) : aqhDeleteMsgCell(op, &g->Messages, d);
  // The 0x100 and 0x200 states stay with a cell while it lives; an empty group goes.
  if (rc == 0 && xstIsNullHQC(g->Messages)) rc = drop(fid, link, g);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode aqhChkAllSegmentsAvailable(StoreOpContext *op, uint32_t *result, const uint8_t *groupId,
                                                 int32_t msgSeqNumber, uint32_t reportType,
                                                 uint32_t *logicalLength, BrowseCursor *cursor,
                                                 uint32_t inUnitOfWork, const HSHMEMB *tranBlock) noexcept {
  xtrFNC_ENTRY(KJFN_aqhChkAllSegmentsAvailable);
  ReturnCode rc = 0;
  *result = 0;
  GroupCell *g = find_group(op, groupId);
  LogicalMsgCell *x = nullptr;
  for (x = g != nullptr ? cell_at<LogicalMsgCell>(g->Messages) : nullptr; x != nullptr;
       x = cell_at<LogicalMsgCell>(x->Head.Next)) {
    if (x->MsgSeqNumber != msgSeqNumber) continue;
    if (segmented(x->Flags)) break;
    // A whole message of that number that the caller may have answers at once.
    if (report_matches(x->ReportType, reportType) && available(op, x->SpaceIndex, cursor, &rc)) {
      *result = 1;
      break;
    }
    if (rc != 0) break;
  }
  if (rc == 0 && *result == 0 && x != nullptr && (x->Flags & kLastSegmentPresent) != 0 &&
      visible(x->Flags, x->OwnerTran, inUnitOfWork, tranBlock)) {
    int32_t expected = 0;
    uint32_t length = 0;
    for (auto *s = cell_at<SegmentCell>(x->Segments); s != nullptr && rc == 0; s = cell_at<SegmentCell>(s->Head.Next)) {
      // Below the expected offset: a report or a second copy of what is already covered.
      if (s->Offset < expected) continue;
      if (s->Offset > expected) break;
      if (!report_matches(s->ReportType, reportType) || !available(op, s->SpaceIndex, cursor, &rc)) continue;
      expected += static_cast<int32_t>(s->LengthCovered);
      length += s->DataLength;
      if ((s->Flags & kLastSegment) != 0) {
        *result = 1;
        if (logicalLength != nullptr) *logicalLength = length;
        break;
      }
    }
  }
  xtrFNC_EXIT(KJFN_aqhChkAllSegmentsAvailable, rc);
  return rc;
}

extern "C" ReturnCode aqhChkAllMsgsAvailable(StoreOpContext *op, uint32_t *result, const uint8_t *groupId,
                                             BrowseCursor *cursor, uint32_t inUnitOfWork,
                                             const HSHMEMB *tranBlock) noexcept {
  xtrFNC_ENTRY(KJFN_aqhChkAllMsgsAvailable);
  ReturnCode rc = 0;
  *result = 0;
  GroupCell *g = find_group(op, groupId);
  if (g != nullptr && (g->Flags & kLastPresent) != 0 && visible(g->Flags, g->OwnerTran, inUnitOfWork, tranBlock)) {
    int32_t expected = 1;
    for (auto *x = cell_at<LogicalMsgCell>(g->Messages); x != nullptr && rc == 0;
         x = cell_at<LogicalMsgCell>(x->Head.Next), ++expected) {
      if (x->MsgSeqNumber != expected) break;
      uint32_t whole = 0;
      if (segmented(x->Flags))
        rc = aqhChkAllSegmentsAvailable(op, &whole, groupId, x->MsgSeqNumber, aqhREPORT_ANY, nullptr, cursor,
                                        inUnitOfWork, tranBlock);
      else
        whole = available(op, x->SpaceIndex, cursor, &rc) ? 1 : 0;
      if (rc != 0 || whole == 0) break;
      if ((x->Flags & kLastInGroup) != 0 || (x->Flags & (kInGroup | kLastInGroup)) == 0) {
        *result = 1;
        break;
      }
    }
  }
  xtrFNC_EXIT(KJFN_aqhChkAllMsgsAvailable, rc);
  return rc;
}

extern "C" ReturnCode aqhFindNextLogical(StoreOpContext *op, aqtGRPSEGSTATE *state, BrowseCursor *cursor,
                                         uint32_t *index, uint32_t *found) noexcept {
  xtrFNC_ENTRY(KJFN_aqhFindNextLogical);
  ReturnCode rc = 0;
  *found = 0;
  *index = 0;
  GroupCell *g = find_group(op, state->GroupId);
  const int32_t seq = state->MsgSeqNumber;
  const uint32_t wanted = state->ReportType;
  auto take = [&](uint32_t unit) {
    *index = unit;
    *found = 1;
  };
  auto first = [&]() { return g != nullptr ? cell_at<LogicalMsgCell>(g->Messages) : nullptr; };
  // Between the logical messages of a group: a whole message of the next number first.
  if ((state->State & (kStateSegment | kStateGroup)) == kStateGroup) {
    for (auto *x = first(); x != nullptr && rc == 0 && x->MsgSeqNumber <= seq; x = cell_at<LogicalMsgCell>(x->Head.Next))
      if (x->MsgSeqNumber == seq && (x->Flags & (kSegment | kInGroup)) == kInGroup &&
          report_matches(x->ReportType, wanted) && available(op, x->SpaceIndex, cursor, &rc)) {
        take(x->SpaceIndex);
        break;
      }
  }
  for (auto *x = first(); *found == 0 && rc == 0 && x != nullptr && x->MsgSeqNumber <= seq;
       x = cell_at<LogicalMsgCell>(x->Head.Next)) {
    if (x->MsgSeqNumber != seq) continue;
    if (!segmented(x->Flags)) {
      if ((state->State & kStateSegment) == 0 && available(op, x->SpaceIndex, cursor, &rc)) take(x->SpaceIndex);
      continue;
    }
    // The segment at the next offset: of the wanted report type if there is one, else of any.
    for (int pass = 0; pass < 2 && *found == 0 && rc == 0; ++pass) {
      for (auto *s = cell_at<SegmentCell>(x->Segments); s != nullptr && s->Offset <= state->Offset && rc == 0;
           s = cell_at<SegmentCell>(s->Head.Next))
        if (s->Offset == state->Offset && (pass == 1 || report_matches(s->ReportType, wanted)) &&
            available(op, s->SpaceIndex, cursor, &rc)) {
          take(s->SpaceIndex);
          break;
        }
    }
  }
  xtrFNC_EXIT(KJFN_aqhFindNextLogical, rc);
  return rc;
}

extern "C" ReturnCode aqhLogicalMsgLock(StoreOpContext *op, const uint8_t *groupId, int32_t msgSeqNumber,
                                        uint32_t ownerHigh, uint32_t ownerLow, uint32_t action, uint32_t *locked,
                                        uint32_t owner[2]) noexcept {
  constexpr FunctionId fid = KJFN_aqhLogicalMsgLock;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  GroupCell *g = find_group(op, groupId);
  LogicalMsgCell *x = g != nullptr ? segmented_cell(g, msgSeqNumber) : nullptr;
  if (x == nullptr) {
    rc = missing_group(fid, 0, groupId);
  } else if (action == aqhLML_LOCK) {
    if ((x->Flags & kLocked) != 0) {
      rc = missing_group(fid, 1, groupId);
    } else {
      x->LockOwner[0] = ownerHigh;
      x->LockOwner[1] = ownerLow;
      x->Flags |= kLocked;
      if (locked != nullptr) *locked = 1;
    }
  } else if (action == aqhLML_UNLOCK) {
    if ((x->Flags & kLocked) == 0) {
      rc = missing_group(fid, 2, groupId);
    } else {
      x->Flags &= static_cast<uint16_t>(~kLocked);
      x->LockOwner[0] = x->LockOwner[1] = 0;
      if (locked != nullptr) *locked = 0;
    }
  } else if (action == aqhLML_QUERY && locked != nullptr) {
    *locked = (x->Flags & kLocked) != 0 ? 1 : 0;
  } else {
    xcsFFST(4, xtrFID_INDEX(fid), 3, lrcE_UNEXPECTED_ERROR, xcsInserts(action), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  if (rc == 0 && owner != nullptr) {
    owner[0] = x->LockOwner[0];
    owner[1] = x->LockOwner[1];
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

extern "C" ReturnCode aqhFreeAllGroupCells(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqhFreeAllGroupCells);
  (void)op;
  ReturnCode rc = 0;
  HQC *list = &qh->Store.GroupCell;
  for (GroupCell *g; rc == 0 && (g = cell_at<GroupCell>(*list)) != nullptr;) {
    rc = free_messages(&g->Messages);
    if (rc == 0) rc = drop(KJFN_aqhFreeAllGroupCells, list, g);
  }
  xtrFNC_EXIT(KJFN_aqhFreeAllGroupCells, rc);
  return rc;
}

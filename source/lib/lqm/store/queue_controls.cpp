/*
 * A queue's QControl and per-queue heap: building, releasing, and the space
 * table lookup (store_memory.h).
 *
 * Locks: none; the caller holds the queue's object lock.
 *
 * Crash: each builder sets opWord 2 and its recoveryBits (0x2 control, 0x1
 * heap) before its first change and clears them after its last, so a
 * process that dies inside one leaves the queue to the operation guard,
 * which releases what was half made. Every handle is nulled before its
 * block is freed: a release repeated after a crash skips what is gone.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/store/operation_guard.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/store_helpers.h"
#include "lqm/store/store_memory.h"
#include "quick_cells.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

using aqs::AddressOf;
using aqs::HeapSetOf;
using aqs::QueueSet;
using aqs::ReleaseBlock;

// Allocates a block into the section's handle and returns its address.
ReturnCode allocate(FunctionId fid, uint32_t probe, HSHMEMS set, uint32_t size, MemBlockOptions options,
                    HSHMEMB *handle, void **address) {
  return aocAllocBlock(fid, probe, set, size, options, handle, nullptr, address);
}

// The step is complete: its built flag, then the words that would have had it undone.
void finish(StoreQueueSection *s, uint32_t built) {
  // The built flag goes up before the recovery words come down. A process that dies between the
  // two leaves a finished step marked for undoing, which costs a rebuild; the other order could
  // leave blocks with neither a built flag nor a recovery bit to lead to them.
  s->Flags |= built;
  lcsStoreFence();
  // Clears both recovery bits and not just the step's own, so a step may end here only when
  // nothing else on the queue awaits recovery.
  s->RecoveryBits = 0;
  s->OpWord = aqsOP_IDLE;
}

void null_slots(HSHMEMB *slots, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) slots[i] = NULL_HSHMEMB;
}

}  // namespace

// Resolves the control only. The heap addresses stay null from the memset until
// aqsDeriveHeapPointers or aqsInitQHeap fills them, and Thread stays null when the connection has
// no thread anchor, a case restart_mode in the file routines tests for.
extern "C" void aqsBuildOpContext(StoreOpContext *op, DapContext *context, QHandle *qh) noexcept {
  std::memset(op, 0, sizeof *op);
  op->Dap = context;
  if (DapThreadAnchor *anchor = aocThreadAnchor(context)) op->Thread = &anchor->Store;
  op->Inserts = xcsInserts();
  op->QHandle = qh;
  if (qh != nullptr) {
    op->Section = &qh->Store;
    op->Control = AddressOf<QControl>(qh->Store.QControlBlock);
  }
}

// The context holds plain addresses worked out from the section's handles. They go stale once the
// blocks are freed, so a context used across a build or release made through another context must
// be derived again.
extern "C" ReturnCode aqsDeriveHeapPointers(StoreOpContext *op) noexcept {
  StoreQueueSection *s = op->Section;
  if (s == nullptr) return 0;
  op->Control = AddressOf<QControl>(s->QControlBlock);
  op->DetailTable = AddressOf<void>(s->DetailTable);
  op->QueueBuffer = AddressOf<void>(s->QueueBuffer);
  op->SpaceDirectory = AddressOf<HSHMEMB>(s->SpaceDirectory);
  op->AllocMapDirectory = AddressOf<HSHMEMB>(s->AllocMapDirectory);
  op->ChunkFullMap = AddressOf<uint8_t>(s->ChunkFullMap);
  return 0;
}

// When the control is built already nothing changes, op->Control included: the caller's context
// must then have it from aqsBuildOpContext.
extern "C" ReturnCode aqsInitQCtl(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqsInitQCtl);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  if ((s->Flags & aqsF_QCTL_BUILT) == 0) {
    s->QControlBlock = NULL_HSHMEMB;
    s->HeapSet = NULL_HSHMEMS;
    s->QueueBuffer = NULL_HSHMEMB;
    HSHMEMB block = NULL_HSHMEMB;
    void *address = nullptr;
    rc = allocate(KJFN_aqsInitQCtl, 1, QueueSet(), sizeof(QControl), xcsMEM_ZERO_FILL, &block, &address);
    if (rc == 0) {
      // From here a crash releases the control again.
      s->OpWord = aqsOP_CHANGING;
      s->RecoveryBits = aqsR_QCTL;
      lcsStoreFence();
      s->QControlBlock = block;
      auto *c = static_cast<QControl *>(address);
      std::memcpy(c->StrucId, aqsQCONTROL_EYE, 4);
      // The zero fill would read as a real length of 0, and write_file would then resize the file
      // to the rounded end of its own write, whatever the file already held.
      c->KnownFileLength = aqsUNKNOWN_FILE_LENGTH;
      op->Control = c;
      lcsStoreFence();
      finish(s, aqsF_QCTL_BUILT);
    }
  }
  xtrFNC_EXIT(KJFN_aqsInitQCtl, rc);
  return rc;
}

extern "C" ReturnCode aqsReleaseQCtl(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqsReleaseQCtl);
  StoreQueueSection *s = &qh->Store;
  s->OpWord = aqsOP_CHANGING;
  s->RecoveryBits |= aqsR_QCTL;
  lcsStoreFence();
  // The heap goes first because its release reads the table sizes from the control's storage
  // block. The recovery bit is tested too, so that a heap only half built, which never got its
  // flag, is released as well.
  if ((s->Flags & aqsF_HEAP_BUILT) != 0 || (s->RecoveryBits & aqsR_HEAP) != 0) aqsReleaseQHeap(op, qh);
  aqsDetachQueue(op, qh);
  // The set is still here when the heap release found it in use and put it back. This is the last
  // attempt: the handle is dropped whatever the result.
  if (s->HeapSet.Valid != 0) {
    const HSHMEMS set = s->HeapSet;
    s->HeapSet = NULL_HSHMEMS;
    if ((s->Flags & aqsF_QUEUE_SET_HEAP) == 0) xcsDestroySharedMemSet(set, xcsDESTROY_IF_UNUSED);
  }
  op->Control = nullptr;
  ReleaseBlock(&s->QControlBlock);
  lcsStoreFence();
  // aqsF_UNFORCED is not among the flags cleared, so a file written but not yet forced stays
  // marked after its control is gone.
  s->Flags &= ~(aqsF_QCTL_BUILT | aqsF_HEAP_BUILT | aqsF_LOADED | aqsF_KERNEL_LOADED | aqsF_ACCESSED |
                aqsF_UNLOAD_PENDING | aqsF_BUFFER_APPENDED | aqsF_DEFERRED_LINKS);
  lcsStoreFence();
  s->RecoveryBits = 0;
  s->OpWord = aqsOP_IDLE;
  xtrFNC_EXIT(KJFN_aqsReleaseQCtl, 0);
  return 0;
}

// Builds one of two shapes. A scratch pad gets a single block holding its pads, read from the file
// at once; any other object gets a buffer and empty tables, and loading its content is a separate
// step. The control must exist first, because the sizes come from its storage block.
extern "C" ReturnCode aqsInitQHeap(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqsInitQHeap);
  ReturnCode rc = 0;
  StoreQueueSection *s = &qh->Store;
  QControl *c = op->Control != nullptr ? op->Control : AddressOf<QControl>(s->QControlBlock);
  if ((s->Flags & aqsF_HEAP_BUILT) != 0) {
    // Built already.
  } else if (c == nullptr) {
    rc = aocStorageResult(KJFN_aqsInitQHeap, 0, arcE_NOT_STARTED);
  } else {
    // Nulled before the recovery bit is set, so that a release after a crash cannot free blocks
    // named by old handles. HeapSet is left alone: a set that an earlier release had to keep is
    // used again below.
    s->SpcSet = s->AllocMapSet = NULL_HSHMEMS;
    s->QueueBuffer = s->SpaceDirectory = s->DetailTable = s->AllocMapDirectory = s->ChunkFullMap = NULL_HSHMEMB;
    s->GroupCell = NULL_HQC;
    s->OpWord = aqsOP_CHANGING;
    s->RecoveryBits |= aqsR_HEAP;
    lcsStoreFence();
    op->Inserts = xcsInserts();
    op->Control = c;
    if (qh->ObjectType == apiOT_SCRATCH_PAD) {
      const uint32_t pads = static_cast<uint32_t>(qh->Attributes.ScratchPad.NumRecords);
      void *address = nullptr;
      HSHMEMB block = NULL_HSHMEMB;
      rc = allocate(KJFN_aqsInitQHeap, 1, QueueSet(), pads * aqsPAD_ELEMENT_SIZE, xcsMEM_ZERO_FILL, &block, &address);
      // The block stays in a local handle until every pad has been read. The first failed read
      // ends the loop, and the block is freed here, since no release could find it through the
      // section.
      for (uint32_t i = 0; rc == 0 && i < pads; ++i)
        rc = aqpReadData(op, qh, aqpFILE, static_cast<char *>(address) + i * aqsPAD_ELEMENT_SIZE + aqsPAD_DATA_IN_ELEMENT,
                         aqsPAD_FILE_OFFSET + i * aqsPAD_FILE_BYTES, aqsPAD_FILE_BYTES);
      if (rc == 0) {
        s->QueueBuffer = block;
        op->QueueBuffer = address;
        finish(s, aqsF_HEAP_BUILT | aqsF_LOADED);
      } else if (block.Set.Valid != 0) {
        xcsFreeMemBlock(block.Set, block);
      }
    } else {
      // With aqsF_QUEUE_SET_HEAP the queue has no set of its own, so none is created here and the
      // release routines destroy none.
      if ((s->Flags & aqsF_QUEUE_SET_HEAP) == 0 && s->HeapSet.Valid == 0) {
        const uint32_t size = labpSessionAnchor->Tuning.Word[aqsTUNE_Q_MEM_SET_SIZE];
        HSHMEMS set = NULL_HSHMEMS;
        rc = xcsCreateSharedMemSet(op->Dap->Subpool, nullptr, 3, size, 0, 9, &set, nullptr, nullptr);
        if (rc != 0)
          rc = aocStorageResult(KJFN_aqsInitQHeap, 2, rc);
        else
          s->HeapSet = set;
      }
      if (rc == 0) rc = aqsAttachQueue(op, qh);
      const HSHMEMS set = HeapSetOf(s);
      // aqsReleaseQHeap repeats this calculation to know how many slots to walk, so the storage
      // block must not change while the heap exists.
      const aqsHeapSizes z = aqsComputeHeapSizes(&c->Storage);
      void *a = nullptr;
      // From here each block is allocated straight into its section handle, and each step runs
      // only if all before it succeeded. Whatever was made before a failure can therefore be found
      // and released.
      if (rc == 0 && (rc = allocate(KJFN_aqsInitQHeap, 3, set, c->Storage.BufferSize, 8, &s->QueueBuffer, &a)) == 0) {
        auto *b = static_cast<QueueBufferHeader *>(a);
        std::memcpy(b->StrucId, aqsQUEUE_BUFFER_EYE, 4);
        b->Version = 1;
        op->QueueBuffer = a;
      }
      if (rc == 0 && (rc = allocate(KJFN_aqsInitQHeap, 4, set, z.SpaceDirectorySlots * sizeof(HSHMEMB), 0,
                                    &s->SpaceDirectory, &a)) == 0) {
        op->SpaceDirectory = static_cast<HSHMEMB *>(a);
        // The block is not zero-filled, and both the lookup and the release take a slot that is
        // not null for a page.
        null_slots(op->SpaceDirectory, z.SpaceDirectorySlots);
      }
      if (rc == 0 && (rc = allocate(KJFN_aqsInitQHeap, 5, set, z.DetailTableBytes, 0, &s->DetailTable, &a)) == 0)
        op->DetailTable = a;
      if (rc == 0 && (rc = allocate(KJFN_aqsInitQHeap, 6, set, z.AllocMapSlots * sizeof(HSHMEMB), 0,
                                    &s->AllocMapDirectory, &a)) == 0) {
        op->AllocMapDirectory = static_cast<HSHMEMB *>(a);
        null_slots(op->AllocMapDirectory, z.AllocMapSlots);
      }
      if (rc == 0 &&
          (rc = allocate(KJFN_aqsInitQHeap, 7, set, z.ChunkFullMapBytes, 0, &s->ChunkFullMap, &a)) == 0) {
        op->ChunkFullMap = static_cast<uint8_t *>(a);
        std::memset(a, 0, z.ChunkFullMapBytes);
      }
      if (rc == 0) {
        // Only the descriptor blocks and map chunks move to the shared queue set; the directories
        // that point to them stay in the heap's own set.
        const HSHMEMS shared = c->Storage.SharedSet != 0 ? QueueSet() : set;
        s->SpcSet = shared;
        s->AllocMapSet = shared;
        rc = aqsInitBrowseRing(op, qh);
      }
      if (rc == 0) rc = aqhInitialiseQueue(op, qh);
      if (rc == 0) finish(s, aqsF_HEAP_BUILT);
      // On a failure the part built stays, with recoveryBits 0x1: the next operation releases it.
    }
  }
  xtrFNC_EXIT(KJFN_aqsInitQHeap, rc);
  return rc;
}

// Works on a complete heap, a half-built one or one already released. What hangs from a table is
// freed before the table itself, because the table holds the only handles to it.
extern "C" ReturnCode aqsReleaseQHeap(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqsReleaseQHeap);
  StoreQueueSection *s = &qh->Store;
  QControl *c = op->Control != nullptr ? op->Control : AddressOf<QControl>(s->QControlBlock);
  s->OpWord = aqsOP_CHANGING;
  s->RecoveryBits |= aqsR_HEAP;
  lcsStoreFence();
  if (c != nullptr && !xstIsNullHQC(c->CursorAnchor) && aqipGData != nullptr) {
    // A crash between nulling the anchor and freeing the cell loses one cell, where the opposite
    // order could free it twice.
    const HQC anchor = c->CursorAnchor;
    c->CursorAnchor = NULL_HQC;
    lcsStoreFence();
    xcsFreeQuickCell(aqipGData->CursorPool, anchor);
  }
  if (s->GroupCell.Block.Set.Valid != 0 && s->GroupCell.Offset != 0) {
    aqhFreeAllGroupCells(op, qh);
    s->GroupCell = NULL_HQC;
  }
  // Without a control the sizes are zero: the walks below free nothing, but the directories
  // themselves are still released.
  const aqsHeapSizes z = c != nullptr ? aqsComputeHeapSizes(&c->Storage) : aqsHeapSizes{};
  aqsFreeMapChunks(s, &z);
  ReleaseBlock(&s->AllocMapDirectory);
  ReleaseBlock(&s->ChunkFullMap);
  ReleaseBlock(&s->DetailTable);
  aqsFreeSpaceTable(s, &z);
  ReleaseBlock(&s->SpaceDirectory);
  ReleaseBlock(&s->QueueBuffer);
  op->DetailTable = op->QueueBuffer = nullptr;
  op->SpaceDirectory = op->AllocMapDirectory = nullptr;
  op->ChunkFullMap = nullptr;
  if (s->HeapSet.Valid != 0) {
    const HSHMEMS set = s->HeapSet;
    if ((s->Flags & aqsF_NOT_ATTACHED) == 0) aqsDetachQueue(op, qh);
    s->HeapSet = NULL_HSHMEMS;
    // A set still in use gets its handle back, so that aqsReleaseQCtl can try again or
    // aqsInitQHeap can reuse it.
    if ((s->Flags & aqsF_QUEUE_SET_HEAP) == 0 && xcsDestroySharedMemSet(set, xcsDESTROY_IF_UNUSED) == xecS_E_SEG_IN_USE)
      s->HeapSet = set;
  }
  s->Flags &= ~(aqsF_HEAP_BUILT | aqsF_LOADED | aqsF_KERNEL_LOADED | aqsF_UNLOAD_PENDING | aqsF_BUFFER_APPENDED |
                aqsF_DEFERRED_LINKS);
  lcsStoreFence();
  // Drops the heap's bit only and leaves OpWord as it is, since aqsReleaseQCtl calls this in the
  // middle of its own release and still needs both its bit and the word.
  s->RecoveryBits &= ~aqsR_HEAP;
  xtrFNC_EXIT(KJFN_aqsReleaseQHeap, 0);
  return 0;
}

extern "C" void aqsFreeMapChunks(StoreQueueSection *s, const aqsHeapSizes *z) noexcept {
  if (auto *map = AddressOf<HSHMEMB>(s->AllocMapDirectory))
    for (uint32_t i = 0; i < z->AllocMapSlots; ++i) ReleaseBlock(&map[i]);
}

extern "C" void aqsFreeSpaceTable(StoreQueueSection *s, const aqsHeapSizes *z) noexcept {
  if (auto *dir = AddressOf<HSHMEMB>(s->SpaceDirectory)) {
    for (uint32_t i = 0; i < z->SpaceDirectorySlots; ++i) {
      if (auto *page = AddressOf<HSHMEMB>(dir[i]))
        for (uint32_t j = 0; j < aqsBLOCKS_PER_PAGE; ++j) ReleaseBlock(&page[j]);
      ReleaseBlock(&dir[i]);
    }
  }
}

// Returns 0 even when no block covers the index; *spc is then null, which is what aqtIdxToNewSpcFn
// tests.
extern "C" ReturnCode aqtIdxToSpcFn(StoreOpContext *op, uint32_t index, Spc **spc) noexcept {
  xtrFNC_ENTRY(KJFN_aqtIdxToSpcFn);
  *spc = aqs::SpcAt(op, index);
  xtrFNC_EXIT(KJFN_aqtIdxToSpcFn, 0);
  return 0;
}

// Finds the descriptor through two levels, creating the page and the block where they are absent.
// With 512 descriptors a block and 256 blocks a page, as the shifts imply, index 132000 uses
// directory slot 1, page slot 1 and entry 416. The index must lie within the range the directory
// was sized for.
extern "C" ReturnCode aqhAllocSpcBlk(StoreOpContext *op, uint32_t index, Spc **spc) noexcept {
  xtrFNC_ENTRY(KJFN_aqhAllocSpcBlk);
  ReturnCode rc = 0;
  *spc = nullptr;
  StoreQueueSection *s = op->Section;
  HSHMEMB *slot = op->SpaceDirectory != nullptr ? &op->SpaceDirectory[index >> 17] : nullptr;
  HSHMEMB *page = slot != nullptr ? AddressOf<HSHMEMB>(*slot) : nullptr;
  if (slot == nullptr || s == nullptr) {
    rc = aocStorageResult(KJFN_aqhAllocSpcBlk, 0, arcE_NOT_STARTED);
  } else if (page == nullptr) {
    void *a = nullptr;
    rc = allocate(KJFN_aqhAllocSpcBlk, 1, HeapSetOf(s), aqsBLOCKS_PER_PAGE * sizeof(HSHMEMB), 0, slot, &a);
    if (rc == 0) {
      page = static_cast<HSHMEMB *>(a);
      null_slots(page, aqsBLOCKS_PER_PAGE);
    }
  }
  if (rc == 0) {
    HSHMEMB *blockSlot = &page[(index >> 9) & (aqsBLOCKS_PER_PAGE - 1)];
    Spc *block = AddressOf<Spc>(*blockSlot);
    if (block == nullptr) {
      void *a = nullptr;
      HSHMEMB made = NULL_HSHMEMB;
      rc = allocate(KJFN_aqhAllocSpcBlk, 2, s->SpcSet.Valid != 0 ? s->SpcSet : HeapSetOf(s),
                    aqsSPC_PER_BLOCK * sizeof(Spc), 0, &made, &a);
      if (rc == 0) {
        block = static_cast<Spc *>(a);
        // The whole block is set up, not just the entry asked for. If the buffer region starts at
        // unit 1000, index 700 gives base 512: units 512 to 999 get 0x30 and 1000 to 1023 get
        // 0x10. A first unit of 0 means there is no boundary, and all get 0x30.
        const uint32_t base = index & ~(aqsSPC_PER_BLOCK - 1);
        const uint32_t buffer = op->Control != nullptr ? op->Control->BufferRegion.FirstUnit : 0;
        for (uint32_t i = 0; i < aqsSPC_PER_BLOCK; ++i) {
          Spc &d = block[i];
          std::memset(&d, 0, sizeof d);
          d.FirstUnit = base + i;
          // Index 0 is the null descriptor of every chain walk: it stays without flags.
          if (base + i != 0) d.Flags = buffer == 0 || base + i < buffer ? 0x30u : 0x10u;
        }
        // The slot is set only after the descriptors are filled, so a lookup never reaches a
        // half-initialised block.
        lcsStoreFence();
        *blockSlot = made;
      }
    }
    if (rc == 0) *spc = &block[index & (aqsSPC_PER_BLOCK - 1)];
  }
  xtrFNC_EXIT(KJFN_aqhAllocSpcBlk, rc);
  return rc;
}

extern "C" ReturnCode aqtIdxToNewSpcFn(StoreOpContext *op, uint32_t index, Spc **spc) noexcept {
  xtrFNC_ENTRY(KJFN_aqtIdxToNewSpcFn);
  // Looking up first keeps a descriptor already in use: a block is made only when none covers the
  // index, so repeated calls yield the same entry.
  ReturnCode rc = aqtIdxToSpcFn(op, index, spc);
  if (rc == 0 && *spc == nullptr) rc = aqhAllocSpcBlk(op, index, spc);
  xtrFNC_EXIT(KJFN_aqtIdxToNewSpcFn, rc);
  return rc;
}

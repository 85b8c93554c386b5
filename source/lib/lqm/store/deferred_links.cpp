/*
 * Deferred chain links (deferred_links.h): the walks that compute a link in
 * the file or memory view, and writing, logging and flushing owed links and
 * pad selectors.
 *
 * Records: the Spc flags of the queue's messages (0x1000, 0x8000, 0x800,
 * 0x400), the pad elements' flag 0x2, the section's flag 0x2000 and
 * recoveryBits 0x40000.
 *
 * Locks: none of its own; the caller holds the queue's object lock.
 *
 * Crash: an owed link is cleared in memory only after its write; a process
 * dying in between leaves it owed, and writing it again writes the same
 * bytes. The file writes are not forced: the log holds every owed change.
 * A commit writes links of the file view after its own records are on disk,
 * and the file view never links a message another unit of work put and has
 * not committed; a flush writes those too, so it forces the log first.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/store/deferred_links.h"
#include "lqm/store/queue_file_io.h"
#include "lqm/store/store_helpers.h"
#include "lqm/store/store_log_records.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr uint32_t kOwes = aqsSPC_LINK_OWED;

Spc *spc_of(StoreOpContext *op, uint32_t index) {
  Spc *s = nullptr;
  if (index != 0) aqtIdxToSpcFn(op, index, &s);
  return s != nullptr && (s->Flags & aqsSPC_INITIALISED) != 0 ? s : nullptr;
}

bool member(const Spc *s) { return (s->Flags & aqsSPC_PERSISTENT) != 0; }
bool owes(const Spc *s) { return (s->Flags & kOwes) != 0; }
bool owes_addition(const Spc *s) { return owes(s) && (s->Flags & aqsSPC_PUT_UNCOMMITTED) != 0; }
bool owes_removal(const Spc *s) { return owes(s) && (s->Flags & aqsSPC_GOT_UNCOMMITTED) != 0; }
bool owes_removal_only(const Spc *s) { return owes_removal(s) && (s->Flags & aqsSPC_PUT_UNCOMMITTED) == 0; }

// Whether the message is linked in the chain of the view.
bool counted(const Spc *s, uint32_t fileView) {
  if (member(s)) return true;
  return fileView != 0 && owes_removal_only(s);
}

/*
 * A bound on any walk: a chain can hold no more messages than the queue has
 * units, so a longer walk means the chain in memory is damaged.
 */
uint64_t walk_limit(const StoreOpContext *op) {
  const QControl *c = op->Control;
  if (c == nullptr) return 0;
  return uint64_t{c->FileRegion.EndUnit} + c->BufferRegion.EndUnit + 2;
}

ReturnCode broken_chain(FunctionId fid) {
  xcsFFST(4, xtrFID_INDEX(fid), 9, lrcE_OBJECT_DAMAGED, xcsInserts(), nullptr, 0, 0);
  return lrcE_OBJECT_DAMAGED;
}

ReturnCode write_link(StoreOpContext *op, QHandle *qh, uint32_t position, int32_t value) {
  const FileLink link = aqqMakeLink(value);
  return aqpWriteData(op, qh, aqpFILE, &link, position, sizeof link);
}

ReturnCode write_selector(StoreOpContext *op, QHandle *qh, uint32_t pad, uint8_t *element) {
  return aqpWriteData(op, qh, aqpFILE, element + aqsPAD_DATA_IN_ELEMENT, aqsPAD_FILE_OFFSET + pad * aqsPAD_FILE_BYTES,
                      sizeof(int32_t));
}

uint32_t &element_flags(uint8_t *element) { return *reinterpret_cast<uint32_t *>(element); }

bool pad_object(const QHandle *qh) { return qh->ObjectType == apiOT_SCRATCH_PAD; }

uint32_t pads_of(const QHandle *qh) {
  const int32_t n = qh->Attributes.ScratchPad.NumRecords;
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

}  // namespace

extern "C" uint32_t aqqRecordOffsetOf(const StoreOpContext *op, const Spc *spc) noexcept {
  return aqqUnitOffset(op, spc->FirstUnit);
}

/*
 * Walks from start (included) towards newer or older messages until stop says
 * so; the null descriptor ends the walk too. 0, or damage for a walk longer
 * than the queue could hold.
 */
template <typename Stop>
ReturnCode walk(StoreOpContext *op, uint32_t start, bool newer, FunctionId fid, Stop stop) {
  const uint64_t limit = walk_limit(op);
  uint64_t steps = 0;
  for (Spc *s = spc_of(op, start); s != nullptr; s = spc_of(op, newer ? s->Newer : s->Older)) {
    if (++steps > limit) return broken_chain(fid);
    if (stop(s)) break;
  }
  return 0;
}

extern "C" ReturnCode aqqGetPreviousLink(StoreOpContext *op, uint32_t start, uint32_t priority, uint32_t fileView,
                                         uint32_t *position) noexcept {
  xtrFNC_ENTRY(KJFN_aqqGetPreviousLink);
  *position = aqqCHAIN_HEADS_OFFSET + sizeof(FileLink) * priority;
  ReturnCode rc = walk(op, start, false, KJFN_aqqGetPreviousLink, [&](const Spc *s) {
    if (!counted(s, fileView)) return false;
    *position = aqqRecordOffsetOf(op, s) + aqqLINK_OFFSET;
    return true;
  });
  xtrFNC_EXIT(KJFN_aqqGetPreviousLink, rc);
  return rc;
}

extern "C" ReturnCode aqqGetForwardLink(StoreOpContext *op, uint32_t start, uint32_t fileView,
                                        int32_t *value) noexcept {
  xtrFNC_ENTRY(KJFN_aqqGetForwardLink);
  *value = -1;
  ReturnCode rc = walk(op, start, true, KJFN_aqqGetForwardLink, [&](const Spc *s) {
    // In the file a message still to be added ends the chain: nothing after it is linked yet.
    if (fileView != 0 && member(s) && owes_addition(s)) return true;
    if (!counted(s, fileView)) return false;
    *value = static_cast<int32_t>(aqqRecordOffsetOf(op, s));
    return true;
  });
  xtrFNC_EXIT(KJFN_aqqGetForwardLink, rc);
  return rc;
}

extern "C" ReturnCode aqqGetDeferredLink(StoreOpContext *op, QHandle *qh, const Spc *spc, uint32_t priority,
                                         uint32_t flags, uint32_t *position, int32_t *value) noexcept {
  xtrFNC_ENTRY(KJFN_aqqGetDeferredLink);
  (void)qh;
  const uint32_t fileView = (flags & aqqDL_MEMORY_VIEW) == 0 ? 1 : 0;
  ReturnCode rc = aqqGetPreviousLink(op, spc->Older, priority, fileView, position);
  if (rc == 0) {
    if ((flags & aqqDL_REMOVAL) != 0)
      rc = aqqGetForwardLink(op, spc->Newer, fileView, value);
    else
      *value = static_cast<int32_t>(aqqRecordOffsetOf(op, spc));
  }
  xtrFNC_EXIT(KJFN_aqqGetDeferredLink, rc);
  return rc;
}

extern "C" ReturnCode aqqEnsureDeferred(StoreOpContext *op, QHandle *qh, Spc *spc, uint32_t flags,
                                        uint32_t pad) noexcept {
  xtrFNC_ENTRY(KJFN_aqqEnsureDeferred);
  ReturnCode rc = 0;
  if ((flags & aqqDL_PAD) != 0 || pad_object(qh)) {
    uint8_t *element = aqs::PadElement(op, qh, pad);
    if (element == nullptr) {
      rc = arcE_BAD_PARAMETER;
    } else if ((rc = write_selector(op, qh, pad, element)) == 0) {
      element_flags(element) &= ~aqsPAD_SELECTOR_OWED;
    }
  } else if (spc == nullptr) {
    rc = arcE_BAD_PARAMETER;
  } else {
    uint32_t position = 0;
    int32_t value = -1;
    rc = aqqGetDeferredLink(op, qh, spc, spc->Flags & aqsSPC_PRIORITY, flags & (aqqDL_ADDITION | aqqDL_REMOVAL),
                            &position, &value);
    if (rc == 0) rc = write_link(op, qh, position, value);
    if (rc == 0) spc->Flags &= ~kOwes;
  }
  xtrFNC_EXIT(KJFN_aqqEnsureDeferred, rc);
  return rc;
}

extern "C" ReturnCode aqqCopyDeferred(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqqCopyDeferred);
  void *memory = nullptr;
  ReturnCode rc = xcsGetMem(4, xtrFID_INDEX(KJFN_aqqCopyDeferred), aqlMAX_ENTRIES * sizeof(aqlEntry), 0, &memory);
  if (rc != 0) {
    rc = aocStorageResult(KJFN_aqqCopyDeferred, 0, rc);
  } else {
    auto *entries = static_cast<aqlEntry *>(memory);
    uint32_t count = 0;
    bool found = false;
    LSN lsn;
    auto add = [&](const aqlEntry &e) {
      entries[count++] = e;
      if (count == aqlMAX_ENTRIES) {
        rc = aqlLogQDeferred(op, qh, count, entries, &lsn);
        count = 0;
      }
    };
    if (pad_object(qh)) {
      for (uint32_t p = 0; rc == 0 && p < pads_of(qh); ++p) {
        uint8_t *element = aqs::PadElement(op, qh, p);
        if (element == nullptr || (element_flags(element) & aqsPAD_SELECTOR_OWED) == 0) continue;
        found = true;
        add(aqlWordEntry(aqsPAD_FILE_OFFSET + p * aqsPAD_FILE_BYTES, aqs::WordAt(element, aqsPAD_DATA_IN_ELEMENT)));
      }
    } else if (op->Control != nullptr) {
      for (uint32_t p = 0; rc == 0 && p < aqsPRIORITIES; ++p) {
        const Spc *previous = nullptr; /* the owing message handled last, when adjacent */
        uint32_t position = 0;
        int32_t value = -1;
        const ReturnCode walked = walk(op, op->Control->Chains[p].Oldest, true, KJFN_aqqCopyDeferred, [&](const Spc *s) {
          if (!owes(s)) {
            previous = nullptr;
            return false;
          }
          found = true;
          // Two neighbours that only leave the chain share their link: the memory
          // view counts neither of them.
          const bool reuse = previous != nullptr && owes_removal_only(previous) && owes_removal_only(s);
          if (!reuse) {
            const uint32_t flags = aqqDL_MEMORY_VIEW | (owes_removal(s) ? aqqDL_REMOVAL : aqqDL_ADDITION);
            rc = aqqGetDeferredLink(op, qh, s, p, flags, &position, &value);
          }
          if (rc == 0) add(aqlLinkEntry(position, value));
          previous = s;
          return rc != 0;
        });
        if (rc == 0) rc = walked;
      }
    }
    if (rc == 0 && count > 0) rc = aqlLogQDeferred(op, qh, count, entries, &lsn);
    if (rc == 0 && !found) qh->Store.Flags &= ~aqsF_DEFERRED_LINKS;
    if (const ReturnCode freed = xcsFreeMem(4, memory); freed != 0) {
      xcsFFST(4, xtrFID_INDEX(KJFN_aqqCopyDeferred), 1, freed, xcsInserts(freed), nullptr, 0, 0);
      rc = aocCombineCodes(rc, lrcE_UNEXPECTED_ERROR);
    }
  }
  xtrFNC_EXIT(KJFN_aqqCopyDeferred, rc);
  return rc;
}

extern "C" ReturnCode aqqFlushDeferred(StoreOpContext *op, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aqqFlushDeferred);
  ReturnCode rc = 0;
  // Write ahead, once per flush: the links written may be those of units of
  // work whose records are still in the log's buffers, and a file that links
  // a put the log lost shows a message nobody committed.
  bool forced = !aqs::Logged(qh);
  auto force_once = [&]() -> ReturnCode {
    if (forced) return 0;
    forced = true;
    return aqpForceLogFirst(op);
  };
  if (pad_object(qh)) {
    for (uint32_t p = 0; rc == 0 && p < pads_of(qh); ++p) {
      uint8_t *element = aqs::PadElement(op, qh, p);
      if (element == nullptr || (element_flags(element) & aqsPAD_SELECTOR_OWED) == 0) continue;
      if ((rc = force_once()) == 0 && (rc = write_selector(op, qh, p, element)) == 0)
        element_flags(element) &= ~aqsPAD_SELECTOR_OWED;
    }
  } else if (op->Control != nullptr) {
    for (uint32_t p = 0; rc == 0 && p < aqsPRIORITIES; ++p) {
      const ReturnCode walked = walk(op, op->Control->Chains[p].Oldest, true, KJFN_aqqFlushDeferred, [&](Spc *s) {
        // Put and got in one unit of work: the file never held it and never will.
        if (!owes(s) || (owes_addition(s) && owes_removal(s))) return false;
        uint32_t position = 0;
        int32_t value = -1;
        rc = aqqGetDeferredLink(op, qh, s, p, owes_addition(s) ? aqqDL_ADDITION : aqqDL_REMOVAL, &position, &value);
        if (rc == 0) rc = force_once();
        if (rc == 0) rc = write_link(op, qh, position, value);
        if (rc == 0) s->Flags &= ~kOwes;
        return rc != 0;
      });
      if (rc == 0) rc = walked;
    }
  }
  if (rc == 0) {
    qh->Store.Flags &= ~aqsF_DEFERRED_LINKS;
    qh->Store.RecoveryBits &= ~aqsR_DEFERRED;
  } else if (rc != lrcE_OBJECT_DAMAGED && !xcsIsStopCode(rc)) {
    xcsFFST(4, xtrFID_INDEX(KJFN_aqqFlushDeferred), 0, rc, xcsInserts(rc), xcsDumpList({{"QHandle", qh, sizeof *qh}}),
            0, 0);
    rc = lrcE_OBJECT_DAMAGED;
  }
  xtrFNC_EXIT(KJFN_aqqFlushDeferred, rc);
  return rc;
}

/*
 * The object catalogue file and the assignment of object identifiers
 * (catalogue_file.h).
 *
 * Locks: the caller holds the catalogue lock for every operation; the
 * header and map buffers are the caller's stack.
 *
 * Crash: a write is forced before the next one starts, entry before slot
 * mark, so a crash leaves either the old catalogue or the new one, with at
 * most an unused written slot. A segment is written (map, then header count)
 * in that order, so a crash between them leaves a map the count does not
 * reach yet; the next creation of that segment writes it again.
 */
#include <cstring>

#include "crash_points.h"
#include "ffst.h"
#include "quick_cells.h"
#include "lqm/catalogue/catalogue_file.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/kernel/live_queues.h"
#include "messages.h"
#include "trace.h"

namespace {

// An object type keeps its class in the low 16 bits. The four queue types share apiOT_QUEUE there
// and differ above it, so masking with this value gives all of them the letter 'Q'.
constexpr uint32_t kLowMask = 0xFFFFu;

// Storage, resource, unexpected and stop codes pass every layer of the catalogue unchanged.
constexpr auto always_passed = aocAlwaysPassed;

// A code outside the operation's list: reported (component 3, the operation, the step) and made generic.
ReturnCode filter(FunctionId fid, uint32_t probe, ReturnCode rc, std::initializer_list<ReturnCode> passed) {
  // The lists given to this routine do not name 0, so success too must get through by this first
  // test. A code that an inner operation has already made generic passes here as well, so an outer
  // operation does not report it a second time.
  if (always_passed(rc)) return rc;
  for (ReturnCode p : passed)
    if (rc == p) return rc;
  xcsFFSTUnexpectedRC(fid, probe, rc);
  return lrcE_UNEXPECTED_ERROR;
}

// The empty string stands in while no session anchor is set, so that a message can still be built.
const char *qmgr_name() { return labpSessionAnchor != nullptr ? labpSessionAnchor->QMNameString : ""; }

// The catalogue is damaged or unreadable: the administrator is told, with the queue manager's name.
// The message is the one every damaged object gets ("Object %3 of type %4"): its type is
// "catalogue", and the queue manager's directory name, when given, comes after it.
void damaged_catalogue(DapContext *context, ReturnCode rc, bool withDirectory) {
  // Three codes lead to a message and any other returns silently, so callers can hand over their
  // final result without testing it. They do so after filtering, which leaves these codes alone
  // only where the operation lists them.
  if (rc != arcE_FILE_ERROR && rc != arcE_OBJECT_DAMAGED && rc != arcE_CATALOGUE_NOT_FOUND) return;
  const char *dir = labpSessionAnchor != nullptr ? labpSessionAnchor->DirName : "";
  const MessageInserts inserts = withDirectory ? xcsInserts(0, 0, qmgr_name(), "catalogue", dir)
                                               : xcsInserts(0, 0, qmgr_name(), "catalogue");
  xcsDisplayMessageForSubpool(context->Subpool, arcW_OBJECT_WOUNDED, inserts, 0xF0000010u);
}

// Every write of the catalogue reaches the disk before the operation goes on.
ReturnCode write_forced(DapContext *context, const void *buffer, uint32_t offset, uint32_t length) {
  ObjectFileHandle *h = aoiCatalogueHandle();
  // The force runs only after a successful write, and a failure of either is returned. Callers go
  // on to their next write only on 0, and the crash order of the catalogue rests on that.
  ReturnCode rc = adhWrite(context, h, 0, buffer, offset, length);
  if (rc == 0) rc = adhForce(context, h);
  return rc;
}

ReturnCode close_combined(DapContext *context, ReturnCode rc) {
  // The close is an argument of the call, so it runs whatever rc holds: a failed operation gives
  // up the file just as a successful one does.
  return aocCombineCodes(rc, adhClose(context, aoiCatalogueHandle()));
}

// The letter is what the entry on disk holds, and aoiEntryToQHandle turns it back into a type, so
// a new type needs both places changed. 0 means that the type has no place in the catalogue, and
// aoiQHandleToEntry refuses it.
char type_letter(uint32_t type) {
  switch (type & kLowMask) {
    case apiOT_QUEUE: return 'Q';
    case apiOT_PROCESS: return 'P';
    case apiOT_Q_MGR: return 'M';
    case apiOT_SCRATCH_PAD: return 'S';
    case apiOT_NAMELIST: return 'N';
    default: return 0;
  }
}

}  // namespace

// The file handle lives inside the session data, so each session works through its own. The result
// is null when there is no session data.
extern "C" ObjectFileHandle *aoiCatalogueHandle(void) noexcept {
  DapSessionData *s = aocSessionData();
  return s != nullptr ? reinterpret_cast<ObjectFileHandle *>(s->CatalogueIndexControl) : nullptr;
}

// The catalogue has a fixed path and a fixed identifier whose counter is aoiFIXED_COUNTER, a value
// that aoiEnsureEntry leaves out of the bucket counters. Without session data nothing is built.
extern "C" void aoiBuildCatalogueHandle(void) noexcept {
  if (ObjectFileHandle *h = aoiCatalogueHandle())
    adhBuildHandle(h, aoiCATALOGUE_DIRECTORY "/" aoiCATALOGUE_FILE, nullptr, QID{aoiCATALOGUE_HASH, aoiFIXED_COUNTER});
}

// An identifier is the name's hash with a counter taken from the hash's bucket. Names with equal
// hashes fall into the same bucket and so get different counters: with NextCounter at 5 the first
// gets 5, the second 6. Only the table in memory moves here; the count on disk follows when
// aoiEnsureEntry writes the entry.
extern "C" ReturnCode aouAssignQid(DapContext *context, uint32_t hash, QID *qid) noexcept {
  xtrFNC_ENTRY(KJFN_aouAssignQid);
  (void)context;
  ReturnCode rc = 0;
  CatalogueBucket *buckets = aotBuckets();
  if (buckets == nullptr) {
    rc = aocStorageResult(KJFN_aouAssignQid, 0, arcE_NOT_STARTED);
  } else {
    CatalogueBucket &b = buckets[aotBucketOf(hash)];
    // An exhausted bucket stays at this value instead of wrapping round to counters already given
    // out. Hashes of other buckets still get identifiers, and *qid is left untouched here.
    if (b.NextCounter == aotCOUNTER_EXHAUSTED) {
      xtrPARMS(KJFN_aouAssignQid, 0, "Out of object identifiers");
      rc = arcE_OUT_OF_QIDS;
    } else {
      *qid = QID{hash, b.NextCounter++};
    }
  }
  xtrFNC_EXIT(KJFN_aouAssignQid, rc);
  return rc;
}

extern "C" ReturnCode aoiLoadHeader(DapContext *context, ObjCatHeader *header) noexcept {
  xtrFNC_ENTRY(KJFN_aoiLoadHeader);
  // The header is read from the file on every call, not kept in memory. Its eye-catcher and
  // version are not looked at here; aoiLoadIndex checks them once when it opens the catalogue.
  ReturnCode rc = adhRead(context, aoiCatalogueHandle(), 0, header, 0, sizeof *header, nullptr);
  rc = filter(KJFN_aoiLoadHeader, 0, rc, {arcE_FILE_ERROR});
  xtrFNC_EXIT(KJFN_aoiLoadHeader, rc);
  return rc;
}

extern "C" ReturnCode aoiWriteHeader(DapContext *context, const ObjCatHeader *header) noexcept {
  xtrFNC_ENTRY(KJFN_aoiWriteHeader);
  ReturnCode rc = write_forced(context, header, 0, sizeof *header);
  rc = filter(KJFN_aoiWriteHeader, 0, rc, {arcE_FILE_ERROR, lrcE_Q_SPACE_NOT_AVAILABLE});
  xtrFNC_EXIT(KJFN_aoiWriteHeader, rc);
  return rc;
}

extern "C" ReturnCode aoiLoadSegment(DapContext *context, uint32_t segment, ObjCatSegmentMap *map) noexcept {
  xtrFNC_ENTRY(KJFN_aoiLoadSegment);
  ObjCatHeader header;
  ReturnCode rc = aoiLoadHeader(context, &header);
  // A segment past the end gives arcE_BAD_PARAMETER, set outside the filter so that it is not
  // reported. The loops over segments take it as their end, or as the sign to create the segment.
  // With a SegmentCount of 2, segments 0 and 1 are read and 2 gives this code.
  if (rc == 0 && segment >= header.SegmentCount) {
    rc = arcE_BAD_PARAMETER;
  } else if (rc == 0) {
    rc = adhRead(context, aoiCatalogueHandle(), 0, map, aoiMapOffset(segment), sizeof *map, nullptr);
    // Each map carries its own number, so a block that is not this segment's map is noticed before
    // its slots are believed.
    if (rc == 0 && map->Segment != segment) rc = arcE_OBJECT_DAMAGED;
    rc = filter(KJFN_aoiLoadSegment, 0, rc, {arcE_FILE_ERROR, arcE_OBJECT_DAMAGED});
  }
  xtrFNC_EXIT(KJFN_aoiLoadSegment, rc);
  return rc;
}

extern "C" ReturnCode aoiWriteSegment(DapContext *context, const ObjCatSegmentMap *map) noexcept {
  xtrFNC_ENTRY(KJFN_aoiWriteSegment);
  // The place in the file comes from the map's own number, so map->Segment must be set before the
  // call.
  ReturnCode rc = write_forced(context, map, aoiMapOffset(map->Segment), sizeof *map);
  rc = filter(KJFN_aoiWriteSegment, 0, rc, {arcE_FILE_ERROR, lrcE_Q_SPACE_NOT_AVAILABLE});
  xtrFNC_EXIT(KJFN_aoiWriteSegment, rc);
  return rc;
}

extern "C" ReturnCode aoiCreateSegment(DapContext *context, uint32_t segment) noexcept {
  xtrFNC_ENTRY(KJFN_aoiCreateSegment);
  ObjCatHeader header;
  ReturnCode rc = aoiLoadHeader(context, &header);
  // A segment the count already covers is left as it is and the result is 0. Writing its map again
  // would mark every used slot free.
  if (rc == 0 && header.SegmentCount <= segment) {
    // Any gap is filled as well: with a SegmentCount of 1 and segment 3 asked for, maps 1, 2 and 3
    // are written and the count becomes 4. Each map starts zeroed, which means that all its slots
    // are free.
    for (uint32_t n = header.SegmentCount; rc == 0 && n <= segment; ++n) {
      ObjCatSegmentMap map{};
      map.Segment = n;
      rc = aoiWriteSegment(context, &map);
    }
    // The count moves only once every new map is on disk.
    if (rc == 0) {
      header.SegmentCount = segment + 1;
      rc = aoiWriteHeader(context, &header);
    }
  }
  rc = filter(KJFN_aoiCreateSegment, 0, rc, {arcE_FILE_ERROR, lrcE_Q_SPACE_NOT_AVAILABLE});
  xtrFNC_EXIT(KJFN_aoiCreateSegment, rc);
  return rc;
}

extern "C" ReturnCode aoiCreateIndex(DapContext *context, const UserContext *creator) noexcept {
  xtrFNC_ENTRY(KJFN_aoiCreateIndex);
  aoiBuildCatalogueHandle();
  ObjectFileHandle *h = aoiCatalogueHandle();
  // When the creation itself fails, the undo below is not reached, so a catalogue file that this
  // call did not make is not deleted.
  ReturnCode rc = h == nullptr ? arcE_NOT_STARTED : adhCreate(context, h, 1);
  if (rc == 0) {
    // The header first goes out with no segments and all counters 0. aoiCreateSegment reads it
    // back from the file, so it has to be on disk before segment 0 is added and the count becomes
    // 1.
    ObjCatHeader header{};
    std::memcpy(header.StrucId, aoiHEADER_EYE, 4);
    header.Version = aoiVERSION;
    rc = aoiWriteHeader(context, &header);
    if (rc == 0) rc = aoiCreateSegment(context, 0);
    if (rc == 0) {
      EntityData entity;
      char user[12];
      aocCreatorEntity(creator, &entity, user);
      rc = gpiSetInitAuthority(context, nullptr, &entity, 1, labpSessionAnchor->QMName, apiOT_CATALOGUE);
      rc = filter(KJFN_aoiCreateIndex, 1, rc, {arcE_FILE_ERROR, lrcE_Q_SPACE_NOT_AVAILABLE});
    }
    // The undo closes the file before aoiDeleteIndex, which builds the same handle afresh. The
    // results of both calls are dropped, so the caller sees the code that made the creation fail.
    if (rc != 0) {
      adhClose(context, h);
      aoiDeleteIndex(context);
    } else {
      rc = close_combined(context, rc);
    }
  }
  rc = filter(KJFN_aoiCreateIndex, 0, rc, {arcE_FILE_ERROR, lrcE_Q_SPACE_NOT_AVAILABLE});
  xtrFNC_EXIT(KJFN_aoiCreateIndex, rc);
  return rc;
}

extern "C" ReturnCode aoiDeleteIndex(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aoiDeleteIndex);
  // The result of removing the authority is not looked at, so the file is deleted even when that
  // removal fails.
  gpiDeleteObjectAuthority(context, nullptr, labpSessionAnchor->QMName, apiOT_CATALOGUE);
  aoiBuildCatalogueHandle();
  ReturnCode rc = adhDelete(context, aoiCatalogueHandle());
  // A file that is already gone counts as deleted, so the call can be repeated after a removal
  // that stopped halfway.
  if (rc == arcE_OBJECT_MISSING) rc = 0;
  rc = filter(KJFN_aoiDeleteIndex, 0, rc, {});
  xtrFNC_EXIT(KJFN_aoiDeleteIndex, rc);
  return rc;
}

extern "C" ReturnCode aoiQHandleToEntry(DapContext *context, const QHandle *qh, ObjCatEntry *entry) noexcept {
  xtrFNC_ENTRY(KJFN_aoiQHandleToEntry);
  (void)context;
  ReturnCode rc = 0;
  // Clearing the whole entry first pads the name with NULs, ends the file name and leaves Kind at
  // 0 for anything but a queue.
  std::memset(entry, 0, sizeof *entry);
  entry->Type = type_letter(qh->ObjectType);
  if (entry->Type == 0) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aoiQHandleToEntry), 0, arcE_BAD_PARAMETER, xcsInserts(qh->ObjectType),
            xcsDumpList({{"Incorrect object type in QHandle", &qh->ObjectType, 4}}), 0, 0);
    rc = arcE_BAD_PARAMETER;
  } else {
    // The queue manager's own entry keeps an empty name; its type letter is what identifies it.
    if ((qh->ObjectType & apiOT_Q_MGR) == 0) {
      const uint32_t n = qh->NameLength < kqaNAME_LENGTH ? qh->NameLength : kqaNAME_LENGTH;
      std::memcpy(entry->Name, qh->Name, n);
    }
    entry->Qid = qh->Qid;
    entry->Index = qh->EntryIndex;
    // At most aoiENTRY_FILE_LENGTH - 1 bytes are copied, so the last byte stays NUL from the
    // clearing above.
    const size_t n = strnlen(qh->FileName, aoiENTRY_FILE_LENGTH - 1);
    std::memcpy(entry->FileName, qh->FileName, n);
    if (entry->Type == 'Q') {
      // The full type is compared here, not the masked one, because the bits above the mask tell
      // the queue kinds apart. A temporary dynamic queue has the type of a local queue but its own
      // letter, from which a load sets aocF_TEMPORARY again.
      switch (qh->ObjectType) {
        case apiOT_LOCAL_QUEUE:
          entry->Kind = qh->Attributes.Local.DefinitionKind == kqaDK_TEMPORARY_DYNAMIC ? 'T' : 'L';
          break;
        case apiOT_REMOTE_QUEUE: entry->Kind = 'R'; break;
        case apiOT_ALIAS_QUEUE: entry->Kind = 'A'; break;
        case apiOT_MODEL_QUEUE: entry->Kind = 'M'; break;
        default:
          xcsFFST(3, xtrFID_INDEX(KJFN_aoiQHandleToEntry), 1, arcE_BAD_PARAMETER, xcsInserts(qh->ObjectType),
                  xcsDumpList({{"Incorrect queue type in QHandle", &qh->ObjectType, 4}}), 0, 0);
          rc = arcE_BAD_PARAMETER;
      }
    }
  }
  xtrFNC_EXIT(KJFN_aoiQHandleToEntry, rc);
  return rc;
}

extern "C" ReturnCode aoiEntryToQHandle(DapContext *context, const ObjCatEntry *entry, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aoiEntryToQHandle);
  (void)context;
  ReturnCode rc = 0;
  DapSessionData *session = aocSessionData();
  TableCell *cell = nullptr;
  void *address = nullptr;
  // The identifier is held both in the table cell and in the QHandle, and the two must agree. A
  // cell whose address cannot be resolved is passed over.
  if (xcsHQCtoPTRFn(qh->Cell, &address) == 0) cell = static_cast<TableCell *>(address);
  if (cell != nullptr) cell->Qid = entry->Qid;
  qh->Qid = entry->Qid;
  qh->EntryIndex = entry->Index;
  std::memset(qh->FileName, 0, sizeof qh->FileName);
  std::memcpy(qh->FileName, entry->FileName, aoiENTRY_FILE_LENGTH - 1);
  // The directory is not part of the entry: it comes from the session's queue location, and is
  // empty without a session.
  std::snprintf(qh->Directory, sizeof qh->Directory, "%s", session != nullptr ? session->QueueLocation : "");
  // The record itself is read from the object's file before first use.
  qh->Flags = aocF_STAGE_INCOMPLETE;
  struct Kind {
    char letter;
    uint32_t type;
    uint32_t length;
  };
  static constexpr Kind kTypes[] = {{'M', apiOT_Q_MGR, kqaQMGR_LENGTH},
                                    {'N', apiOT_NAMELIST, kqaNAMELIST_LENGTH},
                                    {'P', apiOT_PROCESS, kqaPROCESS_LENGTH},
                                    {'S', apiOT_SCRATCH_PAD, kqaSCRATCH_PAD_LENGTH}};
  // 'L' and 'T' give the same type and length; the temporary flag set below is all that separates
  // them.
  static constexpr Kind kQueues[] = {{'L', apiOT_LOCAL_QUEUE, kqaLOCALQ_LENGTH},
                                     {'T', apiOT_LOCAL_QUEUE, kqaLOCALQ_LENGTH},
                                     {'R', apiOT_REMOTE_QUEUE, kqaREMOTEQ_LENGTH},
                                     {'A', apiOT_ALIAS_QUEUE, kqaALIASQ_LENGTH},
                                     {'M', apiOT_MODEL_QUEUE, kqaMODELQ_LENGTH}};
  const Kind *k = nullptr;
  if (entry->Type == 'Q') {
    for (const Kind &q : kQueues)
      if (q.letter == entry->Kind) k = &q;
    // An unknown letter leaves the QHandle half filled: identifier and file name are set, type and
    // name are not. The caller must discard it, as aoiLoadIndex does.
    if (k == nullptr) {
      xcsFFST(3, xtrFID_INDEX(KJFN_aoiEntryToQHandle), 0, arcE_OBJECT_DAMAGED, xcsInserts(),
              xcsDumpList({{"Bad Q type in index entry", &entry->Kind, 1},
                           {"Index entry - object data", &entry->Qid, 72}}),
              0, 0);
      rc = arcE_OBJECT_DAMAGED;
    } else if (entry->Kind == 'T') {
      qh->Flags |= aocF_TEMPORARY;
    }
  } else {
    for (const Kind &t : kTypes)
      if (t.letter == entry->Type) k = &t;
    if (k == nullptr) {
      xcsFFST(3, xtrFID_INDEX(KJFN_aoiEntryToQHandle), 1, arcE_OBJECT_DAMAGED, xcsInserts(),
              xcsDumpList({{"Bad object type in index entry", &entry->Type, 1},
                           {"Index entry - object data", &entry->Qid, 72}}),
              0, 0);
      rc = arcE_OBJECT_DAMAGED;
    }
  }
  if (rc == 0) {
    qh->ObjectType = k->type;
    // The entry stores no name length, so the full field length is used, NUL padding included.
    qh->NameLength = kqaNAME_LENGTH;
    qh->AttributesLength = k->length;
    std::memcpy(qh->Name, entry->Name, kqaNAME_LENGTH);
    kpiInitLiveQ(qh->Self);
    qh->Store.Flags = 0;
    qh->TranLockWord = 0;
  }
  xtrFNC_EXIT(KJFN_aoiEntryToQHandle, rc);
  return rc;
}

extern "C" ReturnCode aoiEnsureEntry(DapContext *context, const ObjCatEntry *entry) noexcept {
  xtrFNC_ENTRY(KJFN_aoiEnsureEntry);
  ObjCatHeader header;
  ReturnCode rc = aoiLoadHeader(context, &header);
  const uint32_t b = aotBucketOf(entry->Qid.Hash);
  // The bucket's counter on disk is raised before the entry is written, so that no later load can
  // give out this identifier again. An entry with counter 7 against a stored 5 makes it 8; a
  // stored 9 stays, since the count never goes down here.
  if (rc == 0 && entry->Qid.Counter != aoiFIXED_COUNTER && header.Counters[b] < entry->Qid.Counter + 1) {
    header.Counters[b] = entry->Qid.Counter + 1;
    rc = aoiWriteHeader(context, &header);
  }
  // An index counts slots across all segments: aoiSLOTS + 3 is slot 3 of segment 1.
  const uint32_t n = entry->Index / aoiSLOTS, j = entry->Index % aoiSLOTS;
  ObjCatSegmentMap map;
  if (rc == 0) {
    rc = aoiLoadSegment(context, n, &map);
    // The index may lie in a segment that does not exist yet; it is created and its empty map
    // loaded. Since the same entry goes to the same place, repeating the whole call after a
    // failure or crash has the same outcome.
    if (rc == arcE_BAD_PARAMETER && (rc = aoiCreateSegment(context, n)) == 0) rc = aoiLoadSegment(context, n, &map);
  }
  if (rc == 0) rc = write_forced(context, entry, aoiEntryOffset(entry->Index), sizeof *entry);
  KJM_CRASH_POINT("catalogue-entry-before-slot");
  if (rc == 0) {
    // Until this mark is on disk, readers pass over the entry just written.
    map.Status[j] = aoiSLOT_USED;
    rc = aoiWriteSegment(context, &map);
  }
  rc = filter(KJFN_aoiEnsureEntry, 0, rc, {arcE_FILE_ERROR, lrcE_Q_SPACE_NOT_AVAILABLE, arcE_OBJECT_DAMAGED});
  xtrFNC_EXIT(KJFN_aoiEnsureEntry, rc);
  return rc;
}

extern "C" ReturnCode aoiAllocEntry(DapContext *context, uint32_t *index) noexcept {
  xtrFNC_ENTRY(KJFN_aoiAllocEntry);
  ReturnCode rc = 0;
  // The search ends at the latest in a newly created segment, whose slots are all free. The slot
  // is found but not marked: a second call before aoiEnsureEntry has written the entry returns the
  // same index.
  for (uint32_t n = 0;; ++n) {
    ObjCatSegmentMap map;
    rc = aoiLoadSegment(context, n, &map);
    if (rc == arcE_BAD_PARAMETER && (rc = aoiCreateSegment(context, n)) == 0) rc = aoiLoadSegment(context, n, &map);
    if (rc != 0) break;
    const void *free = std::memchr(map.Status, 0, sizeof map.Status);
    if (free != nullptr) {
      *index = n * aoiSLOTS + static_cast<uint32_t>(static_cast<const uint8_t *>(free) - map.Status);
      break;
    }
  }
  rc = filter(KJFN_aoiAllocEntry, 0, rc, {arcE_FILE_ERROR, lrcE_Q_SPACE_NOT_AVAILABLE, arcE_OBJECT_DAMAGED});
  damaged_catalogue(context, rc, false);
  xtrFNC_EXIT(KJFN_aoiAllocEntry, rc);
  return rc;
}

extern "C" ReturnCode aoiAddEntry(DapContext *context, const QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aoiAddEntry);
  ObjCatEntry entry;
  ReturnCode rc = aoiQHandleToEntry(context, qh, &entry);
  if (rc == 0) rc = aoiEnsureEntry(context, &entry);
  // The close comes before the filter, so that a code from the close is checked against the list
  // too.
  rc = close_combined(context, rc);
  rc = filter(KJFN_aoiAddEntry, 0, rc, {arcE_FILE_ERROR, lrcE_Q_SPACE_NOT_AVAILABLE, arcE_OBJECT_DAMAGED});
  damaged_catalogue(context, rc, false);
  xtrFNC_EXIT(KJFN_aoiAddEntry, rc);
  return rc;
}

extern "C" ReturnCode aoiRemoveEntry(DapContext *context, const QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aoiRemoveEntry);
  ObjCatSegmentMap map;
  ReturnCode rc = aoiLoadSegment(context, qh->EntryIndex / aoiSLOTS, &map);
  if (rc == 0) {
    // Only the slot mark is cleared, with a single write; the entry's bytes stay until the slot is
    // used again. The bucket counters are not lowered, so the object's identifier does not come
    // back into use.
    map.Status[qh->EntryIndex % aoiSLOTS] = 0;
    rc = aoiWriteSegment(context, &map);
  }
  rc = close_combined(context, rc);
  rc = filter(KJFN_aoiRemoveEntry, 0, rc, {arcE_FILE_ERROR, arcE_OBJECT_DAMAGED});
  damaged_catalogue(context, rc, false);
  xtrFNC_EXIT(KJFN_aoiRemoveEntry, rc);
  return rc;
}

extern "C" ReturnCode aoiGetNextEntry(DapContext *context, uint32_t *cursor, ObjCatEntry *entry) noexcept {
  xtrFNC_ENTRY(KJFN_aoiGetNextEntry);
  ReturnCode rc = 0;
  uint32_t from = 0;
  // A cursor of 1 asks for the first entry and is set to 0. After that the position comes from
  // entry->Index, so the caller must pass back the entry it was last given, unchanged.
  if (*cursor == 1) {
    *cursor = 0;
  } else {
    from = entry->Index + 1;
  }
  for (uint32_t n = from / aoiSLOTS;; ++n) {
    ObjCatSegmentMap map;
    rc = aoiLoadSegment(context, n, &map);
    if (rc == arcE_BAD_PARAMETER) rc = arcW_END_OF_LIST;
    if (rc != 0) break;
    // Only the segment the scan resumes in starts partway. Starting from aoiSLOTS + 5, the scan
    // begins at slot 5 of segment 1 and at slot 0 of segment 2.
    uint32_t j = n == from / aoiSLOTS ? from % aoiSLOTS : 0;
    while (j < aoiSLOTS && map.Status[j] != aoiSLOT_USED) ++j;
    if (j < aoiSLOTS) {
      rc = adhRead(context, aoiCatalogueHandle(), 0, entry, aoiEntryOffset(n * aoiSLOTS + j), sizeof *entry, nullptr);
      break;
    }
  }
  rc = filter(KJFN_aoiGetNextEntry, 0, rc, {arcW_END_OF_LIST, arcE_FILE_ERROR});
  xtrFNC_EXIT(KJFN_aoiGetNextEntry, rc);
  return rc;
}

extern "C" ReturnCode aoiLoadIndex(DapContext *context) noexcept {
  xtrFNC_ENTRY(KJFN_aoiLoadIndex);
  aoiBuildCatalogueHandle();
  ObjectFileHandle *h = aoiCatalogueHandle();
  CatalogueBucket *buckets = aotBuckets();
  ReturnCode rc = h == nullptr || buckets == nullptr ? arcE_NOT_STARTED : adhOpen(context, h);
  // A missing file and a missing directory both mean that there is no catalogue.
  if (rc == arcE_OBJECT_MISSING || rc == arcE_LOCATION_INVALID) rc = arcE_CATALOGUE_NOT_FOUND;
  if (rc == 0) {
    ObjCatHeader header;
    rc = aoiLoadHeader(context, &header);
    if (rc == 0 && (std::memcmp(header.StrucId, aoiHEADER_EYE, 4) != 0 || header.Version != aoiVERSION))
      rc = arcE_OBJECT_DAMAGED;
    // The counters are taken over before any entry, so aouAssignQid goes on from the highest count
    // ever stored, deleted objects included.
    if (rc == 0)
      for (uint32_t b = 0; b < aotBUCKETS; ++b) buckets[b].NextCounter = header.Counters[b];
    for (uint32_t n = 0; rc == 0; ++n) {
      ObjCatSegmentMap map;
      rc = aoiLoadSegment(context, n, &map);
      // Running past the last segment is the normal end of the load.
      if (rc == arcE_BAD_PARAMETER) {
        rc = 0;
        break;
      }
      for (uint32_t j = 0; rc == 0 && j < aoiSLOTS; ++j) {
        if (map.Status[j] != aoiSLOT_USED) continue;
        ObjCatEntry entry;
        uint32_t got = 0;
        // The last entry can end exactly at the end of the file, which is reported as an end of
        // file although all its bytes came. Only an entry cut short counts as damage.
        rc = adhRead(context, h, adhSHORT_READ, &entry, aoiEntryOffset(n * aoiSLOTS + j), sizeof entry, &got);
        if (rc == arcW_EOF_REACHED) rc = got == sizeof entry ? 0 : arcE_OBJECT_DAMAGED;
        QHandle *qh = nullptr;
        if (rc == 0) rc = aotAllocateEntry(context, &qh);
        // A namelist needs its storage for names before the QHandle goes into the table.
        if (rc == 0 && entry.Type == 'N') rc = aotAllocateNames(context, &qh->Attributes.Namelist);
        if (rc == 0) rc = aoiEntryToQHandle(context, &entry, qh);
        if (rc == 0) rc = aotAddEntry(context, qh);
        // Each entry is completed as a change of its own. A later failure frees just the entry in
        // hand; those added before it stay in the table.
        if (rc == 0) {
          aotCompleteChange(context);
        } else if (qh != nullptr) {
          // Not in the table: nobody else would ever free it.
          if (entry.Type == 'N') aotDeallocateNames(context, &qh->Attributes.Namelist);
          aotDeallocateEntry(context, qh);
        }
      }
    }
    // The close is reached only when the open succeeded, and then also after a failed load.
    rc = close_combined(context, rc);
  }
  rc = filter(KJFN_aoiLoadIndex, 0, rc,
              {lrcE_NOT_AUTHORIZED, arcE_FILE_ERROR, arcE_OBJECT_DAMAGED, arcE_CATALOGUE_NOT_FOUND});
  damaged_catalogue(context, rc, true);
  xtrFNC_EXIT(KJFN_aoiLoadIndex, rc);
  return rc;
}

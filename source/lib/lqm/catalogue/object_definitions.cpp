/*
 * Object definitions (object_definitions.h): creation, deletion, lookup,
 * attribute changes and name translation of catalogue objects.
 *
 * Locks: the catalogue lock around every creation and deletion (so the stage
 * word, the table and the catalogue file have one writer), then the object
 * locks (the new object, an initiation queue). Triggerer counts of other
 * queues change under the catalogue lock alone.
 *
 * Crash: the stage word and the order of the steps (log record, catalogue
 * entry, file, Create Complete) let the reaper finish or undo a creation or
 * deletion that a dead process left; redo replays the records after a crash
 * of the queue manager.
 */
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "crash_points.h"
#include "ffst.h"
#include "shared_memory_sets.h"
#include "lqm/catalogue/catalogue_file.h"
#include "lqm/catalogue/catalogue_log_records.h"
#include "lqm/catalogue/catalogue_neighbours.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_data_files.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_locks.h"
#include "lqm/kernel/live_queues.h"
#include "messages.h"
#include "mutex_semaphores.h"
#include "trace.h"

namespace {

// The low 16 bits of an object type give the base kind, such as queue or namelist; the whole word
// also tells a local queue from a remote, alias or model one. Tests for a base kind mask with this
// first, tests for one kind of queue compare the whole word.
constexpr uint32_t kLowMask = 0xFFFFu;
constexpr uint32_t kKernelMarkerOffset = 544u; /* "LOCD" at QHandle offset 1504 */
constexpr uint32_t kPadInUseOffset = 2u;       /* the byte at QHandle offset 1834 */
constexpr uint32_t kPadInUseBit = 0x4u;
constexpr uint32_t kPublicScope = 2;

// Storage, resource, unexpected and stop codes pass every layer of the catalogue unchanged.
constexpr auto always_passed = aocAlwaysPassed;

// The dump list is built only for a report: a list built and not reported would be lost.
template <typename Dumps = std::nullptr_t>
ReturnCode filter(FunctionId fid, uint32_t probe, ReturnCode rc, std::initializer_list<ReturnCode> passed,
                  Dumps dumps = nullptr) {
  // Success passes here too: callers hand over whatever code they have, including 0, and list just
  // the failures they expect.
  if (always_passed(rc)) return rc;
  for (ReturnCode p : passed)
    if (rc == p) return rc;
  DumpTripletList *list = nullptr;
  // A caller without dumps passes nullptr, which cannot be called, so the branch must be discarded
  // at compile time; an ordinary if would not compile for that case.
  if constexpr (!std::is_same_v<Dumps, std::nullptr_t>) list = dumps();
  xcsFFSTUnexpectedRC(fid, probe, rc, list);
  return lrcE_UNEXPECTED_ERROR;
}

// A catalogue log record that could not be written stops the queue manager.
ReturnCode logged(FunctionId fid, uint32_t probe, ReturnCode rc) {
  // Other codes go back untouched for the caller's own filter to judge. A logging error is raised
  // to a stop because the steps that follow would change the catalogue or a file with no record
  // from which redo could repeat them.
  if (rc != arcE_LOGGING_ERROR) return rc;
  xcsFFST(3, xtrFID_INDEX(fid), probe, xecSTOP_ALL, xcsInserts(rc), nullptr, 0, 0);
  return xecSTOP_ALL;
}

// Takes the whole type word, unlike catalogue_type below, which expects a type already cut to its
// low 16 bits.
bool full_queue_type(uint32_t type) {
  return type == apiOT_LOCAL_QUEUE || type == apiOT_REMOTE_QUEUE || type == apiOT_ALIAS_QUEUE ||
         type == apiOT_MODEL_QUEUE;
}
bool catalogue_type(uint32_t low) {
  return low == apiOT_QUEUE || low == apiOT_PROCESS || low == apiOT_Q_MGR || low == apiOT_SCRATCH_PAD ||
         low == apiOT_NAMELIST;
}
bool is_queue(const QHandle *qh) { return (qh->ObjectType & kLowMask) == apiOT_QUEUE; }
bool is_pad(const QHandle *qh) { return (qh->ObjectType & kLowMask) == apiOT_SCRATCH_PAD; }
bool is_namelist(const QHandle *qh) { return (qh->ObjectType & kLowMask) == apiOT_NAMELIST; }
// Names are fixed fields padded with blanks and need not end in a null, so the first character
// decides: a blank or a zero byte there means that no initiation queue is named.
bool names_initq(const LocalQAttrs &a) {
  return a.InitiationQueueName[0] != ' ' && a.InitiationQueueName[0] != '\0';
}

DapSessionData *session() { return aocSessionData(); }
// Replaces the stage instead of adding to it, and keeps just the reaping bit. So set_update(0)
// empties the word in ordinary work, but while the reaper runs these same functions its own mark
// survives.
void set_update(uint32_t stage) {
  DapSessionData *s = session();
  s->CatalogueUpdateInProgress = (s->CatalogueUpdateInProgress & aocUPDATE_REAPING) | stage;
}

// A namelist's names block in this process, null when it has none.
char *names_block(const QHandle *qh) {
  // The handle is turned into an address at every call, since the block is shared memory and an
  // address from one process need not hold in another. An invalid handle or a failed conversion
  // gives null, which the callers take as nothing to copy.
  void *address = nullptr;
  const HSHMEMB &b = qh->Attributes.Namelist.NamesBlock;
  return b.Set.Valid != 0 && xcsHSHMEMBtoPTRFn(&b, &address) == 0 ? static_cast<char *>(address) : nullptr;
}
// Reads the length word at byte 148 of a namelist record and forces it into the range 0 to
// aotNAMES_BLOCK_LENGTH. Three names of 48 bytes give 144; a negative value gives 0, and a value
// beyond the block gives the block's length, so a copy of this many bytes stays inside the block.
// The memcpy spares the record any alignment rule.
uint32_t names_length(const void *record) {
  int32_t l;
  std::memcpy(&l, static_cast<const uint8_t *>(record) + 148, 4);
  return l < 0 ? 0u : (static_cast<uint32_t>(l) < aotNAMES_BLOCK_LENGTH ? static_cast<uint32_t>(l) : aotNAMES_BLOCK_LENGTH);
}
// The caller's names (the address at byte 188 of its record) into the object's block.
void take_names(QHandle *qh, const void *record) {
  char *block = names_block(qh);
  const char *names = kqaNamesOf(record);
  const uint32_t length = names_length(record);
  if (block != nullptr && names != nullptr && length > 0) std::memcpy(block, names, length);
  // The bounded length is stored, not the one the caller claimed, so the head never promises more
  // bytes than the block can hold when copy_out or the file write reads it later.
  qh->Attributes.Namelist.Head.NamesLength = static_cast<int32_t>(length);
}

// Adds delta to the triggerer count of the local queue named, when it exists (under its lock when lock is set).
ReturnCode adjust_initq(DapContext *context, const char *initq, int delta, bool lock, FunctionId fid) {
  QHandle *iq = nullptr;
  ReturnCode rc = aotLocateEntryByName(context, initq, kqaNAME_LENGTH, apiOT_LOCAL_QUEUE, &iq);
  // A queue may name an initiation queue that does not exist yet. Nothing is lost by returning 0:
  // when that queue is created, aocUpdateTriggerers scans the table and counts those that already
  // name it.
  if (rc == arcE_OBJECT_NOT_FOUND || rc == arcW_OBJECT_WOUNDED) return 0;
  if (rc != 0) return rc;
  if (lock && (rc = aocTakeObjectMutex(context, iq, fid, nullptr)) != 0) return filter(fid, 7, rc, {});
  // Taking one from a count of 0 would wrap the unsigned word round to its largest value. A count
  // that has drifted this far shows that the table no longer agrees with itself, so the queue
  // manager stops, with the handle dumped; the lock is still released below.
  if (delta < 0 && iq->TriggererCount == 0) {
    xcsFFST(3, xtrFID_INDEX(fid), 8, xecSTOP_ALL, xcsInserts(), xcsDumpList({{"Q Handle", iq, sizeof *iq}}), 0, 0);
    rc = xecSTOP_ALL;
  } else {
    // The sum is done in signed 64 bits so that a delta of -1 works on an unsigned count: 5
    // becomes 4, and the test above has already excluded 0.
    iq->TriggererCount = static_cast<uint32_t>(static_cast<int64_t>(iq->TriggererCount) + delta);
  }
  if (lock) {
    ReturnCode r = aocReleaseObjectMutex(context, iq);
    if (r != 0) rc = aocCombineCodes(rc, filter(fid, 9, r, {}));
  }
  return rc;
}

// A null destination means the caller wants no attributes. For a namelist the destination must
// already carry the address of a names buffer, read through kqaNamesOf after the record is copied;
// that buffer must have room for the object's names, which can run to aotNAMES_BLOCK_LENGTH bytes.
void copy_out(const QHandle *qh, void *attributes) {
  if (attributes == nullptr) return;
  std::memcpy(attributes, qh->Attributes.Bytes, qh->AttributesLength);
  if (is_namelist(qh)) {
    char *to = kqaNamesOf(attributes);
    const char *from = names_block(qh);
    const uint32_t length = names_length(qh->Attributes.Bytes);
    if (to != nullptr && from != nullptr && length > 0) std::memcpy(to, from, length);
  }
}

}  // namespace

// Fills an entity that points into the caller's user buffer, so the buffer must live as long as
// the entity is used. The name is 12 characters padded with blanks, without a closing null. With
// no creator the name is all blanks and the security identifier all zeros.
extern "C" void aocCreatorEntity(const UserContext *creator, EntityData *entity, char user[12]) noexcept {
  std::memset(entity, 0, sizeof *entity);
  std::memcpy(entity->StrucId, gpiENTITY_DATA_EYE, 4);
  entity->Version = gpiENTITY_DATA_VERSION;
  std::memset(user, ' ', 12);
  if (creator != nullptr) {
    std::memcpy(user, creator->UserIdentifier, 12);
    std::memcpy(entity->SecurityId, creator->Further, sizeof entity->SecurityId);
  }
  entity->EntityNamePtr = user;
}

// Builds the in-memory half of a new object: a table entry with its record, identifier, flags and
// file name, linked into the table but marked as being created and not live. No log record,
// catalogue entry or file is written here; aocPerformCreation does that. The caller must hold the
// catalogue lock, since the name check and the linking have to be one step to other creators.
extern "C" ReturnCode aocCreateZombie(DapContext *context, const void *attributes, uint32_t objectType,
                                      const char *name, uint32_t nameLength, uint32_t recordLength,
                                      QHandle **out) noexcept {
  xtrFNC_ENTRY(KJFN_aocCreateZombie);
  *out = nullptr;
  QHandle *found = nullptr;
  QHandle *qh = nullptr;
  // The search uses the base kind, so a new remote queue clashes with a local queue of the same
  // name. A wounded object still owns its name and clashes as well.
  ReturnCode rc = aouLocateEntry(context, name, nameLength, objectType & kLowMask, &found);
  if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
    rc = arcE_NAME_CLASH;
  } else if (rc == arcE_OBJECT_NOT_FOUND) {
    uint32_t hash = 0;
    // The queue manager's object keeps the hash 0; other objects get theirs from the name.
    if ((objectType & kLowMask) != apiOT_Q_MGR) aouHash(context, name, nameLength, &hash);
    rc = aotAllocateEntry(context, &qh);
    if (rc == 0 && (objectType & kLowMask) == apiOT_NAMELIST) rc = aotAllocateNames(context, &qh->Attributes.Namelist);
    if (rc == 0) {
      std::memset(qh->Name, ' ', sizeof qh->Name);
      std::memcpy(qh->Name, name, nameLength < kqaNAME_LENGTH ? nameLength : kqaNAME_LENGTH);
      qh->NameLength = nameLength;
      qh->ObjectType = objectType;
      // The names block's handle shares the attributes' storage with the record bytes. It is saved
      // before the caller's record is copied in and put back afterwards, or the block just
      // allocated could be lost and a foreign handle used in its place.
      const HSHMEMB names = qh->Attributes.Namelist.NamesBlock;
      std::memcpy(qh->Attributes.Bytes, attributes, recordLength);
      qh->AttributesLength = recordLength;
      if ((objectType & kLowMask) == apiOT_NAMELIST) {
        qh->Attributes.Namelist.NamesBlock = names;
        take_names(qh, attributes);
      }
      kpiInitLiveQ(qh->Self);
      std::memcpy(qh->Kernel + kKernelMarkerOffset, aotKERNEL_MARKER, 4);
      // The hash and counter of this identifier go into aouObtainRealName below, so it must be
      // assigned before the file name is made.
      rc = aouAssignQid(context, hash, &qh->Qid);
    }
    if (rc == 0) {
      const bool storeObject = is_queue(qh) || is_pad(qh);
      // The stage that says a file is due applies to objects whose record this layer writes.
      // Queues and scratch pads do not get it, because their files belong to the store.
      qh->Flags = aocF_CREATING | aocF_NOT_LIVE | (storeObject ? 0u : aocF_STAGE_FILE_DUE);
      if (objectType == apiOT_LOCAL_QUEUE && qh->Attributes.Local.DefinitionKind == kqaDK_TEMPORARY_DYNAMIC)
        qh->Flags |= aocF_TEMPORARY;
      rc = aouObtainRealName(context, qh->Name, nameLength, objectType, qh->Qid.Hash, qh->Qid.Counter, qh->FileName,
                             sizeof qh->FileName);
      DapSessionData *s = session();
      // Processes have a directory of their own; the other types, namelists included, are given
      // the queue location.
      const char *dir = (objectType & kLowMask) == apiOT_PROCESS ? s->ProcessLocation : s->QueueLocation;
      std::memset(qh->Directory, 0, sizeof qh->Directory);
      // The field was zeroed and at most its size less one is copied, so it always ends in a null,
      // even when the location is too long and is cut.
      std::memcpy(qh->Directory, dir, strnlen(dir, sizeof qh->Directory - 1));
      qh->Store.Flags = 0;
      qh->TranLockWord = 0;
    }
    if (rc == 0) {
      // Here 0 is the bad answer, as it means that the file is already there. The expected answer
      // is arcE_OBJECT_MISSING, which is turned into success.
      rc = aodCheckFile(context, qh);
      if (rc == 0) {
        // A file of that name belongs to no catalogued object: an earlier failure left it.
        xcsDisplayMessageForSubpool(context->Subpool, lrcE_S_OS_OBJECT_EXISTS,
                                    xcsInserts(0, 0, qh->FileName, qh->Directory, aocKIND_OBJECT), 0xF0000010u);
        rc = lrcE_S_OS_OBJECT_EXISTS;
      } else if (rc == arcE_OBJECT_MISSING) {
        rc = 0;
      }
    }
    if (rc == 0) {
      // Linking comes last, so that every earlier failure can simply free the entry below. Once
      // the entry is in the table, other code can find it and it may no longer be freed that way.
      rc = aotAddEntry(context, qh);
      if (rc == 0) aotCompleteChange(context);
    } else if (qh != nullptr) {
      // Never linked, so nothing else would free it.
      if ((objectType & kLowMask) == apiOT_NAMELIST) aotDeallocateNames(context, &qh->Attributes.Namelist);
      // The entry is freed after its names block because the block's handle is stored in the
      // entry.
      aotDeallocateEntry(context, qh);
      qh = nullptr;
    }
  }
  *out = qh;
  xtrFNC_EXIT(KJFN_aocCreateZombie, rc);
  return rc;
}

// Brings the counts up to date in both directions for a new local queue: how many queues name it
// as their initiation queue, and one more for the queue that it names itself. Other types have no
// part in triggering and return 0 at once.
extern "C" ReturnCode aocUpdateTriggerers(DapContext *context, const void *attributes, uint32_t objectType,
                                          const char *name, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_aocUpdateTriggerers);
  ReturnCode rc = 0;
  if (objectType == apiOT_LOCAL_QUEUE) {
    uint32_t count = 0xFFFFFFFFu;
    rc = aotScanForTriggerers(context, name, nullptr, &count);
    // The queue does not start from zero: if three queues already name it, its count is 3 from the
    // beginning.
    if (rc == 0) qh->TriggererCount = count;
    const auto *a = static_cast<const LocalQAttrs *>(attributes);
    if (rc == 0 && names_initq(*a)) {
      rc = adjust_initq(context, a->InitiationQueueName, 1, true, KJFN_aocUpdateTriggerers);
      // Only a failure that means the table cannot be trusted stops the creation.
      if (rc != lrcE_UNEXPECTED_ERROR && !xcsIsStopCode(rc)) rc = 0;
    }
  }
  xtrFNC_EXIT(KJFN_aocUpdateTriggerers, rc);
  return rc;
}

// Does the lasting part of a creation in a fixed order: a place in the catalogue file, the log
// record, the catalogue entry, then the object's file. The log record comes ahead of the other
// writes so that redo can repeat them. Success leaves the stage word set; aocCompleteCreation
// clears it.
extern "C" ReturnCode aocPerformCreation(DapContext *context, QHandle *qh, const UserContext *creator,
                                         uint32_t options) noexcept {
  xtrFNC_ENTRY(KJFN_aocPerformCreation);
  ReturnCode rc = 0;
  DapThreadAnchor *anchor = aocThreadAnchor(context);
  const uint32_t replay = anchor != nullptr ? anchor->ReplayFlags : 0;
  const bool replaying = (replay & 0x1u) != 0;
  // The object is named before the stage is raised, because a reaper that finds the stage set
  // needs to know which object it concerns.
  session()->UpdateObject = qh->Self;
  session()->CatalogueUpdateInProgress |= aocUPDATE_CREATED;
  // In a replay no place is allocated and, further down, no entry is added: the handle's entry
  // index is left as the caller set it.
  if (!replaying) rc = aoiAllocEntry(context, &qh->EntryIndex);
  if (rc == 0 && (options & aocCREATE_LOG) != 0 && aocLogUp()) {
    // The position of the record is kept in the handle as MediaLSN. If logging fails, neither the
    // catalogue entry nor the file has been written, so the stage is cleared before the code is
    // passed on.
    rc = aocLogCreateObject(context, qh, creator, &qh->MediaLSN);
    if (rc != 0) {
      set_update(0);
      rc = logged(KJFN_aocPerformCreation, 1, rc);
    }
  }
  if (rc == 0 && !replaying) rc = aoiAddEntry(context, qh);
  KJM_CRASH_POINT("catalogue-create-entry-before-file");
  // Replay bit 0x2 suppresses the file, but only together with bit 0x1. Flags of 3 make neither
  // entry nor file, 1 makes the file without the entry, and 0 makes both. The options word goes on
  // to aodCreate, which reads its own bits 0x1 and 0x2 from it, so the two sets of flags must
  // agree.
  if (rc == 0 && !(replaying && (replay & 0x2u) != 0)) rc = aodCreate(context, qh, options);
  if (rc == 0) {
    // One byte more than the 12 of the identifier, zeroed, so that the name passed to the grant
    // ends in a null.
    char user[13] = {};
    if (creator != nullptr) std::memcpy(user, creator->UserIdentifier, 12);
    // The outcome of the grant does not change the result of the creation; an unknown user is
    // reported and the object is still made.
    ReturnCode r = gpiGrantSystemObjectAuth(qh->FileName, qh->Directory, aocKIND_OBJECT, "*ALL ", user);
    if (r == grcE_INVALID_USER_ID) xcsFFST(3, xtrFID_INDEX(KJFN_aocPerformCreation), 2, r, xcsInserts(r), nullptr, 0, 0);
  }
  rc = filter(KJFN_aocPerformCreation, 0, rc,
              {arcE_FILE_ERROR, lrcE_Q_SPACE_NOT_AVAILABLE, arcE_BAD_PARAMETER, arcE_OBJECT_EXISTS, arcE_OUT_OF_QIDS,
               arcE_NAME_CLASH});
  xtrFNC_EXIT(KJFN_aocPerformCreation, rc);
  return rc;
}

// Makes a created object visible as live. The Create Complete record goes first; if it fails, the
// creating and not-live flags and the completing stage stay as they are, so the object is still
// seen as half made.
extern "C" ReturnCode aocCompleteCreation(DapContext *context, QHandle *qh, uint32_t options) noexcept {
  xtrFNC_ENTRY(KJFN_aocCompleteCreation);
  ReturnCode rc = 0;
  set_update(aocUPDATE_COMPLETING);
  if ((options & aocCREATE_LOG) != 0 && aocLogUp()) rc = logged(KJFN_aocCompleteCreation, 1, aocLogCreateComplete(context, qh));
  if (rc == 0) {
    qh->Flags &= ~(aocF_CREATING | aocF_NOT_LIVE | aocF_ZOMBIE);
    if ((options & aocCREATE_CLEAR_DAMAGE) != 0) qh->Flags &= ~aocF_DAMAGED;
    set_update(0);
  }
  xtrFNC_EXIT(KJFN_aocCompleteCreation, rc);
  return rc;
}

// Runs a whole creation under the catalogue lock, which the caller holds: the table entry, the
// triggerer counts, the log record and files, the final write of the record, completion, and the
// creator's authority. It takes the new object's lock and has no release of its own. The handle is
// given out only when every step worked; on failure the caller has to run the reaper, as
// apiCreateObject does.
extern "C" ReturnCode aocCreateObject(DapContext *context, const void *attributes, uint32_t objectType,
                                      const UserContext *creator, QHandle **out) noexcept {
  xtrFNC_ENTRY(KJFN_aocCreateObject);
  ReturnCode rc = 0;
  QHandle *qh = nullptr;
  const uint32_t length = kqaRecordLength(objectType);
  // The name is read from the record's common head, and the full fixed length is used, padding
  // included.
  const char *name = static_cast<const char *>(attributes) + offsetof(AttrsHead, ObjectName);
  *out = nullptr;
  if (length == 0) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aocCreateObject), 0, arcE_BAD_PARAMETER, xcsInserts(objectType), nullptr, 0, 0);
    rc = arcE_BAD_PARAMETER;
  } else {
    rc = aocCreateZombie(context, attributes, objectType, name, kqaNAME_LENGTH, length, &qh);
    // A new queue manager's record arrives in its first version: it is kept in the current one.
    if (rc == 0 && objectType == apiOT_Q_MGR && qh->Attributes.Head.Version < kqaQMGR_VERSION) aocUpgradeQMgrRecord(qh);
    // The entry must exist first, as the scanned count is stored in it; the counts are settled
    // before the object can go live.
    if (rc == 0) rc = aocUpdateTriggerers(context, attributes, objectType, name, qh);
    if (rc == 0 && (rc = aocTakeObjectMutex(context, qh, KJFN_aocCreateObject, nullptr)) != 0)
      rc = filter(KJFN_aocCreateObject, 1, rc, {});
    if (rc == 0) rc = aocPerformCreation(context, qh, creator, aocCREATE_LOG | aocCREATE_CLEAR_DAMAGE);
    if (rc == 0) {
      // A queue's attributes are written through the store, and a process, namelist or queue
      // manager record by the object doctor. A scratch pad needs nothing more, because aodCreate
      // has already handed its record to the store.
      if (is_queue(qh))
        rc = aqmUpdateQAttrs(context, qh, qh->Attributes.Bytes);
      else if (!is_pad(qh))
        rc = aocObjectDoctor(context, qh, 1);
    }
    if (rc == 0) rc = aocCompleteCreation(context, qh, aocCREATE_LOG | aocCREATE_CLEAR_DAMAGE);
    if (rc == 0) {
      EntityData entity;
      char user[12];
      aocCreatorEntity(creator, &entity, user);
      // Authority is set on a completed object, so a failure here cannot just be dropped: the
      // object is removed again by an ordinary deletion. The result of that deletion is ignored
      // and the authority's code is the one returned.
      rc = gpiSetInitAuthority(context, nullptr, &entity, 1, qh->Name, objectType);
      if (rc != 0) aocDeleteObject(context, qh, aocDELETE_INTERFACE);
    }
    if (rc == 0) *out = qh;
  }
  rc = filter(KJFN_aocCreateObject, 2, rc,
              {arcE_FILE_ERROR, lrcE_S_OS_OBJECT_EXISTS, lrcE_Q_SPACE_NOT_AVAILABLE, arcE_BAD_PARAMETER,
               arcE_OUT_OF_QIDS, arcE_NAME_CLASH});
  xtrFNC_EXIT(KJFN_aocCreateObject, rc);
  return rc;
}

extern "C" ReturnCode apiCreateObject(DapContext *context, const void *attributes, uint32_t objectType,
                                      const UserContext *creator, HSHMEMB *qhandle) noexcept {
  xtrCEI_ENTRY(KJFN_apiCreateObject);
  ReturnCode rc = 0;
  const uint32_t low = objectType & kLowMask;
  // The authority object has no entry in the catalogue, so it is made without the catalogue lock,
  // and no handle is returned for it. A queue manager type is not accepted by this function at
  // all.
  if (objectType == apiOT_AUTH_ADMIN) {
    rc = aocCreateSpecialObject(context, objectType, creator);
  } else if (low == apiOT_PROCESS || low == apiOT_SCRATCH_PAD || low == apiOT_NAMELIST || full_queue_type(objectType)) {
    rc = aouLockObjectCatalogue(context);
    if (rc == 0) {
      // Every change clears this word before the lock is given up. A value other than 0 with the
      // lock freshly taken means an earlier change was neither finished nor undone, and building
      // on it could spread the damage, so the queue manager stops.
      if (session()->CatalogueUpdateInProgress != 0) {
        xcsFFST(3, xtrFID_INDEX(KJFN_apiCreateObject), 1, xecSTOP_ALL, xcsInserts(session()->CatalogueUpdateInProgress),
                nullptr, 0, 0);
        rc = xecSTOP_ALL;
      } else {
        QHandle *qh = nullptr;
        rc = aocCreateObject(context, attributes, objectType, creator, &qh);
        // A half-made object is finished or undone before anyone else takes the catalogue.
        if (rc != 0) rc = aocCombineCodes(rc, aocReaper(context));
        else if (qhandle != nullptr) *qhandle = qh->Self;
      }
      rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
    }
  } else {
    xcsFFST(3, xtrFID_INDEX(KJFN_apiCreateObject), 0, arcE_BAD_PARAMETER, xcsInserts(objectType), nullptr, 0, 0);
    rc = arcE_BAD_PARAMETER;
  }
  rc = filter(KJFN_apiCreateObject, 2, rc,
              {arcE_FILE_ERROR, lrcE_S_OS_OBJECT_EXISTS, lrcE_Q_SPACE_NOT_AVAILABLE, arcE_BAD_PARAMETER,
               arcE_OUT_OF_QIDS, arcE_NAME_CLASH});
  xtrCEI_EXIT(KJFN_apiCreateObject, rc);
  return rc;
}

// The option bits choose the steps: authority, public name, log record, file, catalogue entry,
// table entry. The same function therefore serves a user's deletion, the undoing of a creation and
// the removal of temporary queues at shutdown. The caller holds the catalogue lock. After success
// with aocDELETE_UNLINK the handle may have been freed and must not be touched.
extern "C" ReturnCode aocDeleteObject(DapContext *context, QHandle *qh, uint32_t options) noexcept {
  xtrFNC_ENTRY(KJFN_aocDeleteObject);
  ReturnCode rc = 0;
  DapSessionData *s = session();
  if (is_queue(qh) && (qh->Store.Flags & aqsF_ACCESSED) == 0 && (qh->Flags & aocF_CREATING) == 0) {
    // Its counts must be current before the deletion judges them.
    rc = aqmDoAccessQueue(context, qh);
    // Damage does not stop a deletion, otherwise a damaged queue could never be removed.
    if (rc == arcE_OBJECT_DAMAGED) rc = 0;
  }
  // Use is checked only when the handle is to leave the table, and before anything is changed, so
  // a refusal with arcE_OBJECT_IN_USE leaves the object whole. StoreWord1 is the same word that
  // apiCheckObjectInUse reads.
  if (rc == 0 && (options & aocDELETE_UNLINK) != 0 &&
      ((is_queue(qh) && qh->Attributes.Local.StoreWord1 != 0 && qh->ObjectType == apiOT_LOCAL_QUEUE) ||
       (is_pad(qh) && (reinterpret_cast<const uint8_t *>(&qh->Store)[kPadInUseOffset] & kPadInUseBit) != 0)))
    rc = arcE_OBJECT_IN_USE;
  if (rc == 0) {
    if ((options & aocDELETE_AUTHORITY) != 0 && !is_pad(qh))
      gpiDeleteObjectAuthority(context, nullptr, qh->Name, qh->ObjectType);
    if ((options & aocDELETE_PUBLIC) != 0 && is_queue(qh) && qh->Attributes.Queue.NameScope == kPublicScope)
      kpiDeletePublicQueue(context, qh->Self, 0);
    s->UpdateObject = qh->Self;
    // The test is for equality, not for a bit: a call that asks for the store's part and nothing
    // else does not mark a catalogue deletion.
    if (options != aocDELETE_STORE) s->CatalogueUpdateInProgress |= aocUPDATE_DELETING;
    if ((options & aocDELETE_LOG) != 0 && aocLogUp()) rc = logged(KJFN_aocDeleteObject, 1, aocLogDeleteObject(context, qh));
    // The file layer takes a missing file for deleted; the administrator is told which one was lost.
    if (rc == 0 && !is_queue(qh) && !is_pad(qh) && aodCheckFile(context, qh) == arcE_OBJECT_MISSING)
      xcsFFST(3, xtrFID_INDEX(KJFN_aocDeleteObject), 2, arcE_OBJECT_MISSING, xcsInserts(arcE_OBJECT_MISSING),
              xcsDumpList({{"This is name of the missing object", qh->FileName, sizeof qh->FileName}}), 0, 0);
    if (rc == 0) {
      rc = aodDelete(context, qh, options);
      if (rc == arcE_OBJECT_MISSING) {
        xcsFFST(3, xtrFID_INDEX(KJFN_aocDeleteObject), 2, rc, xcsInserts(rc),
                xcsDumpList({{"This is name of the missing object", qh->FileName, sizeof qh->FileName}}), 0, 0);
        rc = 0;
      }
    }
    KJM_CRASH_POINT("catalogue-delete-file-before-entry");
    // The file goes before the entry. A death between the two leaves an entry without a file, and
    // a second deletion gets past it, since aodDelete takes a missing file for deleted.
    if (rc == 0 && (options & aocDELETE_ENTRY) != 0) {
      rc = aoiRemoveEntry(context, qh);
      // An entry that is already gone counts as removed, so an interrupted deletion can be run
      // again.
      if (rc == arcE_OBJECT_NOT_FOUND) rc = 0;
    }
    // An object with aocF_OPERATION set stays linked even when unlinking was asked for; it is
    // marked not live further down instead of being freed.
    if (rc == 0 && (options & aocDELETE_UNLINK) != 0 && (qh->Flags & aocF_OPERATION) == 0) {
      rc = aotRemoveEntry(context, qh);
      if (rc != 0) {
        // A failed removal may have left the chain half changed, so the links are repaired from
        // the ChainUpdate record before the change is declared complete.
        lcsLinkRecover(&s->ChainUpdate);
      } else {
        set_update(aocUPDATE_UNLINKED);
      }
      aotCompleteChange(context);
    }
    set_update(0);
    if (rc == 0 && qh->ObjectType == apiOT_LOCAL_QUEUE && names_initq(qh->Attributes.Local)) {
      // Takes back the one that aocUpdateTriggerers added. It must run before the entry is freed,
      // as the name is read from it. Failures short of a stop code are dropped, because the object
      // itself is already deleted.
      const ReturnCode r = adjust_initq(context, qh->Attributes.Local.InitiationQueueName, -1, true, KJFN_aocDeleteObject);
      if (xcsIsStopCode(r)) rc = r;
    }
    if (rc == 0) {
      if ((options & aocDELETE_UNLINK) != 0) {
        if ((qh->Flags & aocF_OPERATION) != 0) {
          qh->Flags = (qh->Flags & ~aocF_DAMAGED) | aocF_NOT_LIVE;
          uint32_t owned = 0;
          // The caller may or may not hold this lock, so ownership is asked first and the lock is
          // released only when it is held.
          if (xcsQueryMutexSem(qh->Mutex, &owned) == 0 && owned == 1) aocReleaseObjectMutex(context, qh);
        } else {
          if (is_namelist(qh)) aotDeallocateNames(context, &qh->Attributes.Namelist);
          aotDeallocateEntry(context, qh);
        }
      } else if ((options & aocDELETE_ENTRY) != 0) {
        // The catalogue entry is gone but the handle stays in the table, so it must no longer pass
        // for a live object.
        qh->Flags = (qh->Flags & ~aocF_DAMAGED) | aocF_NOT_LIVE;
      }
    }
  }
  rc = filter(KJFN_aocDeleteObject, 0, rc, {arcE_OBJECT_IN_USE, arcE_FILE_ERROR});
  xtrFNC_EXIT(KJFN_aocDeleteObject, rc);
  return rc;
}

// The caller comes in holding the catalogue lock and the object's lock. On success the object is
// gone and this function gives up the catalogue lock, so the caller must release neither.
extern "C" ReturnCode apiDeleteObject(DapContext *context, HSHMEMB qhandle) noexcept {
  xtrCEI_ENTRY(KJFN_apiDeleteObject);
  ReturnCode rc = 0;
  QHandle *qh = aocQHandleOf(KJFN_apiDeleteObject, qhandle);
  if (qh == nullptr) {
    rc = lrcE_UNEXPECTED_ERROR;
  } else if (session()->CatalogueUpdateInProgress != 0) {
    xcsFFST(3, xtrFID_INDEX(KJFN_apiDeleteObject), 0, arcT_FATAL_ERROR,
            xcsInserts(session()->CatalogueUpdateInProgress), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    rc = aocDeleteObject(context, qh, aocDELETE_INTERFACE);
    // On failure the caller still holds both locks and releases them.
    if (rc == 0) rc = aouUnlockObjectCatalogue(context);
  }
  rc = filter(KJFN_apiDeleteObject, 1, rc, {arcE_OBJECT_IN_USE, arcE_FILE_ERROR});
  xtrCEI_EXIT(KJFN_apiDeleteObject, rc);
  return rc;
}

extern "C" ReturnCode aocCreateSpecialObject(DapContext *context, uint32_t objectType,
                                             const UserContext *creator) noexcept {
  xtrFNC_ENTRY(KJFN_aocCreateSpecialObject);
  ReturnCode rc = 0;
  if (objectType != apiOT_AUTH_ADMIN) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aocCreateSpecialObject), 0, arcE_BAD_PARAMETER, xcsInserts(objectType), nullptr, 0, 0);
    rc = arcE_BAD_PARAMETER;
  } else {
    char real[adhNAME_BUFFER_LENGTH + 1];
    rc = aouObtainRealName(context, "", 0, objectType, aoiAUTH_ADMIN_HASH, aoiFIXED_COUNTER, real, sizeof real);
    ObjectFileHandle h;
    // The identifier is built from fixed constants instead of aouAssignQid, so creation and
    // deletion arrive at the same file without any catalogue entry to look it up in.
    adhBuildHandle(&h, real, nullptr, QID{aoiAUTH_ADMIN_HASH, aoiFIXED_COUNTER});
    // Replacement is not asked for, so a file that already exists comes back as arcE_OBJECT_EXISTS
    // and is reported to the caller as a name clash.
    if (rc == 0) rc = adhCreate(context, &h, 0);
    if (rc == arcE_OBJECT_EXISTS) {
      rc = arcE_NAME_CLASH;
    } else if (rc == 0) {
      struct {
        char eye[4];
        uint32_t version;
      } record = {{'L', 'A', 'D', 'M'}, 1};
      rc = adhWrite(context, &h, 0, &record, 0, sizeof record);
      // The record is forced to disk before the authority is set, so that the authority never
      // refers to a file whose contents a power cut could still take away.
      if (rc == 0) rc = adhForce(context, &h);
      adhClose(context, &h);
      if (rc == 0) {
        EntityData entity;
        char user[12];
        aocCreatorEntity(creator, &entity, user);
        // The object has no name of its own, so its authority is recorded under the queue
        // manager's name; the deletion uses the same name.
        rc = gpiSetInitAuthority(context, nullptr, &entity, 1, labpSessionAnchor->QMName, objectType);
      }
    }
  }
  xtrFNC_EXIT(KJFN_aocCreateSpecialObject, rc);
  return rc;
}

extern "C" ReturnCode aocDeleteSpecialObject(DapContext *context, uint32_t objectType) noexcept {
  xtrFNC_ENTRY(KJFN_aocDeleteSpecialObject);
  ReturnCode rc = 0;
  if (objectType != apiOT_AUTH_ADMIN) {
    xcsFFST(3, xtrFID_INDEX(KJFN_aocDeleteSpecialObject), 0, arcE_BAD_PARAMETER, xcsInserts(objectType), nullptr, 0, 0);
    rc = arcE_BAD_PARAMETER;
  } else {
    gpiDeleteObjectAuthority(context, nullptr, labpSessionAnchor->QMName, objectType);
    char real[adhNAME_BUFFER_LENGTH + 1];
    rc = aouObtainRealName(context, "", 0, objectType, aoiAUTH_ADMIN_HASH, aoiFIXED_COUNTER, real, sizeof real);
    ObjectFileHandle h;
    adhBuildHandle(&h, real, nullptr, QID{aoiAUTH_ADMIN_HASH, aoiFIXED_COUNTER});
    if (rc == 0) rc = adhDelete(context, &h);
    if (rc == arcE_OBJECT_MISSING) rc = 0;
  }
  xtrFNC_EXIT(KJFN_aocDeleteSpecialObject, rc);
  return rc;
}

// Finds an object, makes sure that its record in memory is current, and copies it out. A wounded
// object is returned with arcW_OBJECT_WOUNDED, handle and attributes included, so callers must
// treat that code as a result and not as a failure. On other codes neither output is written.
extern "C" ReturnCode aocEnquireObject(DapContext *context, const char *name, uint32_t nameLength,
                                       uint32_t objectType, void *attributes, QHandle **out,
                                       uint32_t lockMode) noexcept {
  xtrFNC_ENTRY(KJFN_aocEnquireObject);
  QHandle *qh = nullptr;
  bool took = false;
  ReturnCode rc = aouLocateEntry(context, name, nameLength, objectType, &qh);
  // A wounded object is locked only for a caller that wants to keep it, for instance to delete it.
  if (rc == 0 || (rc == arcW_OBJECT_WOUNDED && (lockMode & aocENQUIRE_KEEP_OBJECT) != 0)) {
    const ReturnCode r = aocTakeObjectMutex(context, qh, KJFN_aocEnquireObject, nullptr);
    if (r != 0) {
      rc = filter(KJFN_aocEnquireObject, 1, r, {});
    } else {
      took = true;
    }
  }
  if (rc == 0) {
    if (is_queue(qh) || is_pad(qh)) {
      // The store opens a queue or scratch pad at its first use. If that shows damage, the object
      // is marked and the caller gets the wounded code.
      if ((qh->Store.Flags & aqsF_ACCESSED) == 0) {
        rc = is_queue(qh) ? aqmDoAccessQueue(context, qh) : aqmDoAccessScratchPad(context, qh);
        if (rc == arcE_OBJECT_DAMAGED) {
          aocMarkDamagedObject(context, qh);
          rc = arcW_OBJECT_WOUNDED;
        }
      }
    } else if ((qh->Flags & aocF_STAGE_MASK) != aocF_STAGE_SYNCED) {
      // Any stage other than synced means that memory and file may differ; the doctor settles this
      // before the record is copied out.
      rc = aocObjectDoctor(context, qh, 1);
      if (rc == arcE_OBJECT_DAMAGED) rc = arcW_OBJECT_WOUNDED;
    }
  }
  if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
    *out = qh;
    copy_out(qh, attributes);
  }
  // The lock outlives the call in one case: the object was found, sound or wounded, and the caller
  // asked to keep it. The took flag prevents the release of a lock that was never obtained.
  if (took && ((rc != 0 && rc != arcW_OBJECT_WOUNDED) || (lockMode & aocENQUIRE_KEEP_OBJECT) == 0))
    aocReleaseObjectMutex(context, qh);
  xtrFNC_EXIT(KJFN_aocEnquireObject, rc);
  return rc;
}

extern "C" ReturnCode apiEnquireObject(DapContext *context, const char *name, uint32_t objectType, void *attributes,
                                       HSHMEMB *qhandle, uint32_t lockMode) noexcept {
  xtrFNC_ENTRY(KJFN_apiEnquireObject);
  xtrPARMS(KJFN_apiEnquireObject, 0, "Object(%.48s) ObjectType(%ld) LockMode(%ld)", name,
           static_cast<long>(objectType), static_cast<long>(lockMode));
  QHandle *qh = nullptr;
  ReturnCode rc = aouLockObjectCatalogue(context);
  if (rc == 0) {
    if (catalogue_type(objectType & kLowMask)) {
      rc = aocEnquireObject(context, name, kqaNAME_LENGTH, objectType, attributes, &qh, lockMode);
    } else {
      xtrPARMS(KJFN_apiEnquireObject, 0, "Incorrect object type parameter '%lx'",
               static_cast<unsigned long>(objectType & kLowMask));
      rc = arcE_BAD_PARAMETER;
    }
    rc = filter(KJFN_apiEnquireObject, 0, rc, {arcW_OBJECT_WOUNDED, arcE_OBJECT_NOT_FOUND, arcE_BAD_PARAMETER}, [&] {
      return xcsDumpList({{"Thread Data", context, 84}, {"Object Name", name, kqaNAME_LENGTH},
                          {"Object Type", &objectType, 4}, {"Lock Mode", &lockMode, 4}});
    });
    // The catalogue lock is kept under the same rule as the object's lock: only for a usable
    // result and only when asked for. A failed lookup leaves the caller with nothing to release.
    if ((rc != 0 && rc != arcW_OBJECT_WOUNDED) || (lockMode & aocENQUIRE_KEEP_CATALOGUE) == 0)
      rc = aocCombineCodes(rc, aouUnlockObjectCatalogue(context));
  }
  // Tested after the unlock, so if the release turned the result into a failure, no handle is
  // given out.
  if ((rc == 0 || rc == arcW_OBJECT_WOUNDED) && qhandle != nullptr && qh != nullptr) *qhandle = qh->Self;
  xtrFNC_EXIT(KJFN_apiEnquireObject, rc);
  return rc;
}

// Changes an object's attributes by one of two routes: the store writes a queue's record, while
// other records are copied into the handle and then written to their file. The caller holds the
// object's lock, and also the catalogue lock if a local queue's initiation queue changes.
extern "C" ReturnCode aocUpdateObject(DapContext *context, QHandle *qh, const void *attributes) noexcept {
  xtrFNC_ENTRY(KJFN_aocUpdateObject);
  ReturnCode rc = 0;
  if (is_queue(qh)) {
    const auto *n = static_cast<const LocalQAttrs *>(attributes);
    const LocalQAttrs &o = qh->Attributes.Local;
    char oldInitq[kqaNAME_LENGTH];
    bool initqChanges = false;
    if (qh->ObjectType == apiOT_LOCAL_QUEUE &&
        std::memcmp(o.InitiationQueueName, n->InitiationQueueName, kqaNAME_LENGTH) != 0) {
      // Other queues' triggerer counts change under the catalogue mutex alone.
      uint32_t owned = 0;
      DapProcessData *p = aocProcessData();
      if (p == nullptr || xcsQueryMutexSem(p->CatalogueMutex, &owned) != 0 || owned != 1) {
        xcsFFST(3, xtrFID_INDEX(KJFN_aocUpdateObject), 0, lrcE_UNEXPECTED_ERROR, xcsInserts(), nullptr, 0, 0);
        rc = lrcE_UNEXPECTED_ERROR;
      } else {
        initqChanges = true;
        // The old name is copied because o refers to the live record, which aqmUpdateQAttrs is
        // about to overwrite, and the name is needed afterwards for the decrement.
        std::memcpy(oldInitq, o.InitiationQueueName, sizeof oldInitq);
        // The new queue gains before the update and the old one loses after it. Moving from a
        // queue with count 4 to one with count 0 makes the new count 1, then the old one 3. No
        // object lock is taken, as the catalogue lock just checked protects these counts.
        if (names_initq(*n)) rc = adjust_initq(context, n->InitiationQueueName, 1, false, KJFN_aocUpdateObject);
      }
    }
    if (rc == 0) {
      rc = aqmUpdateQAttrs(context, qh, attributes);
      if (rc == arcE_OBJECT_DAMAGED) aocMarkDamagedObject(context, qh);
    }
    if (rc == 0 && initqChanges && oldInitq[0] != ' ' && oldInitq[0] != '\0')
      rc = adjust_initq(context, oldInitq, -1, false, KJFN_aocUpdateObject);
  } else if (is_pad(qh)) {
    // A scratch pad's record is in the store's file, which only the store writes.
    xcsFFST(3, xtrFID_INDEX(KJFN_aocUpdateObject), 1, arcE_BAD_PARAMETER, xcsInserts(qh->ObjectType), nullptr, 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    // 0x200 while the copy runs: a death in it leaves memory to be read again from the file.
    qh->Flags = (qh->Flags & ~aocF_STAGE_MASK) | aocF_STAGE_INCOMPLETE;
    // The incomplete stage must be visible before the first byte of the copy; otherwise a death
    // during the copy could leave a mixed record that looks whole.
    lcsStoreFence();
    const HSHMEMB names = qh->Attributes.Namelist.NamesBlock;
    std::memcpy(qh->Attributes.Bytes, attributes, qh->AttributesLength);
    if (is_namelist(qh)) {
      // Restores the object's own block after the caller's record was copied over the attributes,
      // so that take_names writes into it.
      qh->Attributes.Namelist.NamesBlock = names;
      take_names(qh, attributes);
    }
    // The whole copy must be visible before the stage changes to file due, because from then on
    // memory is the good copy and the file is rewritten from it.
    lcsStoreFence();
    qh->Flags = (qh->Flags & ~aocF_STAGE_MASK) | aocF_STAGE_FILE_DUE;
    // Writes the file now instead of leaving it to the next lock; if the process dies first, the
    // stage still says that the write is due.
    rc = aocObjectDoctor(context, qh, 1);
  }
  xtrFNC_EXIT(KJFN_aocUpdateObject, rc);
  return rc;
}

extern "C" ReturnCode apiUpdateObject(DapContext *context, HSHMEMB qhandle, void *attributes) noexcept {
  xtrCEI_ENTRY(KJFN_apiUpdateObject);
  QHandle *qh = aocQHandleOf(KJFN_apiUpdateObject, qhandle);
  ReturnCode rc = qh != nullptr ? aocUpdateObject(context, qh, attributes) : lrcE_UNEXPECTED_ERROR;
  // The filter is skipped for a null handle because its dump reads the handle and the attributes'
  // length from it.
  if (qh != nullptr)
    rc = filter(KJFN_apiUpdateObject, 0, rc, {arcE_OBJECT_DAMAGED}, [&] {
      return xcsDumpList({{"Thread Data", context, 84}, {"Q Handle", qh, sizeof *qh},
                          {"New Attributes", attributes, qh->AttributesLength}});
    });
  xtrCEI_EXIT(KJFN_apiUpdateObject, rc);
  return rc;
}

// Answers for local queues only; a handle of another type is reported as an unexpected error and
// inUse is left unwritten. The answer is 1 or 0, whatever nonzero value the store's word holds.
extern "C" ReturnCode apiCheckObjectInUse(DapContext *context, HSHMEMB qhandle, uint32_t *inUse) noexcept {
  xtrCEI_ENTRY(KJFN_apiCheckObjectInUse);
  (void)context;
  ReturnCode rc = 0;
  QHandle *qh = aocQHandleOf(KJFN_apiCheckObjectInUse, qhandle);
  if (qh == nullptr) {
    rc = lrcE_UNEXPECTED_ERROR;
  } else if (qh->ObjectType != apiOT_LOCAL_QUEUE) {
    xcsFFST(3, xtrFID_INDEX(KJFN_apiCheckObjectInUse), 0, lrcE_UNEXPECTED_ERROR, xcsInserts(qh->ObjectType),
            xcsDumpList({{"QHandle", qh, sizeof *qh}}), 0, 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    *inUse = qh->Attributes.Local.StoreWord1 != 0 ? 1 : 0;
  }
  xtrCEI_EXIT(KJFN_apiCheckObjectInUse, rc);
  return rc;
}

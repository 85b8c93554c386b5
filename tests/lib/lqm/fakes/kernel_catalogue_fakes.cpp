/*
 * The small catalogue (kernel_catalogue_fakes.h). The lookups and table changes are
 * the catalogue table's own; what the persistence layer would add (files,
 * log records, authority records) is left out.
 */
#include "kernel_catalogue_fakes.h"

#include <cstdio>
#include <cstring>

#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/crash_safe_updates.h"
#include "lqm/kernel/live_queues.h"
#include "mutex_semaphores.h"
#include "object_names.h"
#include "persistence_fakes.h"
#include "shared_memory_sets.h"

namespace kjmtest {

// Answers the kernel's open and close calls from the real catalogue table and notes most of them,
// with the object's name, in one record per process. Raising a dynamic queue takes the model
// locked, gives that lock up and, on success, returns with the catalogue lock held.
// apiCreateDynamicQueue then exchanges that lock for one on the new queue, while
// apiDeleteZombieQueue discards the queue and releases it. Deleting a dynamic queue takes two
// calls: apiDeleteDynamicQueue only marks the entry, and apiDeleteZombieQueue removes it from the
// table if it is no longer in use.
KernelCatalogueFakes &Catalogue() {
  static KernelCatalogueFakes fakes;
  return fakes;
}

// Matches a whole entry, or one that goes on with a blank after the given text. With "apiLoadQueue
// Q1" recorded, "apiLoadQueue" and "apiLoadQueue Q1" both count 1, but "apiLoadQueue Q" counts 0.
size_t KernelCatalogueFakes::Count(const std::string &call) const {
  size_t n = 0;
  for (const std::string &c : calls) n += c == call || c.rfind(call + " ", 0) == 0 ? 1 : 0;
  return n;
}

}  // namespace kjmtest

using kjmtest::Catalogue;
using kjmtest::Persistence;

namespace {

// Turns a block handle into this process's address of the QHandle; null when it cannot be
// resolved.
QHandle *address_of(HSHMEMB block) {
  void *address = nullptr;
  return xcsHSHMEMBtoPTRFn(&block, &address) == 0 ? static_cast<QHandle *>(address) : nullptr;
}

void note(const char *call, const QHandle *qh) {
  // The name is a fixed field of 48 characters that need not end in a null, so its length is
  // given. A null handle leaves the call followed by a blank, which Count still matches.
  std::string name = qh != nullptr ? std::string(qh->Name, 48) : "";
  while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
  Catalogue().calls.push_back(std::string(call) + " " + name);
}

// The object mutex as the real lock takes it: a dead holder's counts as taken, a left-over
// kernel intent record is rolled forward, a damaged object answers 0x10007472 locked.
ReturnCode lock_object(DapContext *context, QHandle *qh) {
  const ReturnCode taken = aocRequestMutex(qh->Mutex);
  // Any other failure means the mutex was not taken, so the anchor's count must not move.
  if (taken != 0 && taken != xecL_W_SEM_OWNER_DIED) return lrcE_UNEXPECTED_ERROR;
  if (DapThreadAnchor *anchor = aocThreadAnchor(context)) {
    ++anchor->ObjectLockCount;
    anchor->LockFlags |= aocLOCK_OBJECT;
  }
  // Runs under the mutex just taken, so that the record is rolled forward before the caller reads
  // the object.
  if (kqiLiveQueue(qh)->Magic.Operation != kqiMAGIC_NONE) {
    ++Persistence().recoveries;
    const ReturnCode recovered = kpiRecoverByMagic(context, qh->Self);
    if (recovered != 0) return recovered;
  }
  // The damaged answer is a warning with the lock held: the caller has to unlock as after a 0.
  return (qh->Flags & aocF_DAMAGED) != 0 ? arcW_OBJECT_WOUNDED : 0;
}

ReturnCode unlock_object(DapContext *context, QHandle *qh) {
  if (xcsReleaseMutexSem(qh->Mutex) != 0) return lrcE_UNEXPECTED_ERROR;
  if (DapThreadAnchor *anchor = aocThreadAnchor(context)) {
    if (anchor->ObjectLockCount > 0) --anchor->ObjectLockCount;
    // The flag covers all object locks of the thread: going from two locks to one keeps it, and
    // the last release clears it.
    if (anchor->ObjectLockCount == 0) anchor->LockFlags &= ~aocLOCK_OBJECT;
  }
  return 0;
}

// The queue's file below the data directory, as the file layer names it.
void queue_file_name(const char name[48], char out[129]) {
  // Copies up to the first blank or null and turns dots into '!': "A.B" gives "queues/A!B/q". The
  // longest result is 57 characters, well inside the 129 bytes.
  std::string s = "queues/";
  for (int i = 0; i < 48 && name[i] != ' ' && name[i] != '\0'; ++i) s += name[i] == '.' ? '!' : name[i];
  s += "/q";
  std::snprintf(out, 129, "%s", s.c_str());
}

bool name_taken(DapContext *context, const char name[48]) {
  QHandle *existing = nullptr;
  const ReturnCode rc = aouLocateEntry(context, name, 48, apiOT_QUEUE, &existing);
  // A damaged queue still occupies its name, so it counts as taken.
  return rc == 0 || rc == arcW_OBJECT_WOUNDED;
}

// The name a pattern gives: its '*' replaced by a 16-digit stamp, retried with a character after it.
ReturnCode dynamic_name(DapContext *context, const char pattern[48], char name[48]) {
  int32_t generic = -1;
  if (zapCheckValidName(pattern, zapNAME_GENERIC_ALLOWED, &generic) != 0) return lrcE_DYNAMIC_Q_NAME_ERROR;
  std::memcpy(name, pattern, 48);
  // Without a '*' the pattern is the name itself, and a clash is final because there is nothing to
  // vary.
  if (generic < 0) return name_taken(context, name) ? lrcE_OBJECT_ALREADY_EXISTS : 0;
  // The stamp needs 16 of the 48 characters, so position 32 is the last at which it fits.
  if (generic > 32) return lrcE_DYNAMIC_Q_NAME_ERROR;
  char stamp[17];
  std::snprintf(stamp, sizeof stamp, "%016u", ++Catalogue().stamp);
  std::memcpy(name + generic, stamp, 16);
  // At position 32 the stamp fills the name to its end and leaves no room for a retry character.
  // Up to 31 there are five tries: the bare stamp, then the stamp followed by '0', '1', '2' and
  // '3'.
  const int attempts = generic <= 31 ? 5 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) name[generic + 16] = static_cast<char>('0' + attempt - 1);
    if (!name_taken(context, name)) return 0;
  }
  return lrcE_OBJECT_ALREADY_EXISTS;
}

// The entry is freed only after its removal succeeded, so the table does not keep a reference to
// freed storage. The change is completed in either case. After a 0 the caller must not use qh
// again.
ReturnCode forget_object(DapContext *context, QHandle *qh) {
  ReturnCode rc = aotRemoveEntry(context, qh);
  aotCompleteChange(context);
  if (rc == 0) rc = aotDeallocateEntry(context, qh);
  return rc;
}

}  // namespace

extern "C" ReturnCode apiLockQHandle(DapContext *context, HSHMEMB qhandle, uint32_t flags) noexcept {
  QHandle *qh = address_of(qhandle);
  if (qh == nullptr) return lrcE_UNEXPECTED_ERROR;
  // Catalogue lock first, then the object, the order that the other entry points keep as well.
  ReturnCode rc = (flags & apiLOCK_CATALOGUE) != 0 ? aouLockObjectCatalogue(context) : 0;
  if (rc == 0 && (flags & apiLOCK_OBJECT) != 0) rc = lock_object(context, qh);
  return rc;
}

extern "C" ReturnCode apiUnlockQHandle(DapContext *context, HSHMEMB qhandle, uint32_t flags) noexcept {
  QHandle *qh = address_of(qhandle);
  if (qh == nullptr) return lrcE_UNEXPECTED_ERROR;
  ReturnCode rc = (flags & apiLOCK_OBJECT) != 0 ? unlock_object(context, qh) : 0;
  // Released last, and also when the object's unlock failed; the first failure is the one
  // reported.
  if ((flags & apiLOCK_CATALOGUE) != 0) {
    const ReturnCode released = aouUnlockObjectCatalogue(context);
    if (rc == 0) rc = released;
  }
  return rc;
}

extern "C" ReturnCode apiEnquireObject(DapContext *context, const char *name, uint32_t objectType, void *attributes,
                                       HSHMEMB *qhandle, uint32_t lockMode) noexcept {
  Persistence().calls.push_back({"apiEnquireObject", objectType});
  ReturnCode rc = aouLockObjectCatalogue(context);
  if (rc != 0) return rc;
  QHandle *qh = nullptr;
  rc = aouLocateEntry(context, name, 48, objectType, &qh);
  if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
    // A sound object is always locked for the copy; a damaged one only when asked.
    const bool lock = rc == 0 || (lockMode & apiENQUIRE_OBJECT_LOCK) != 0;
    if (lock) {
      const ReturnCode locked = lock_object(context, qh);
      if (locked != 0 && locked != arcW_OBJECT_WOUNDED) rc = locked;
    }
    if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
      // Copies as many bytes as the record has, so the caller's area must be large enough for the
      // object type asked for.
      if (attributes != nullptr) std::memcpy(attributes, qh->Attributes.Bytes, qh->AttributesLength);
      if (qhandle != nullptr) *qhandle = qh->Self;
      // The lock taken just for the copy ends here; one the caller asked for stays held on return.
      if (lock && (lockMode & apiENQUIRE_OBJECT_LOCK) == 0) unlock_object(context, qh);
    }
  }
  // A failure gives up the catalogue lock even if the caller asked to keep it. The damaged warning
  // counts as found, so there the request is honoured.
  if ((rc != 0 && rc != arcW_OBJECT_WOUNDED) || (lockMode & apiENQUIRE_CATALOGUE_LOCK) == 0)
    aouUnlockObjectCatalogue(context);
  return rc;
}

extern "C" ReturnCode apiDeleteObject(DapContext *context, HSHMEMB qhandle) noexcept {
  QHandle *qh = address_of(qhandle);
  note("apiDeleteObject", qh);
  // The caller comes with both locks held. The object's goes first, because its mutex cannot be
  // reached through the entry once that is deallocated.
  unlock_object(context, qh);
  ReturnCode rc = forget_object(context, qh);
  if (rc == 0) rc = aouUnlockObjectCatalogue(context);
  return rc;
}

extern "C" ReturnCode apiCheckObjectInUse(DapContext *, HSHMEMB qhandle, uint32_t *inUse) noexcept {
  QHandle *qh = address_of(qhandle);
  note("apiCheckObjectInUse", qh);
  *inUse = qh->Attributes.Local.StoreWord1 != 0 ? 1 : 0;
  return 0;
}

extern "C" ReturnCode apiRaiseZombieQueue(DapContext *context, HSHMEMB model, const char dynamicQName[48],
                                          HSHMEMB *qhandle, char queueName[48]) noexcept {
  QHandle *mq = address_of(model);
  note("apiRaiseZombieQueue", mq);
  if (mq == nullptr || mq->ObjectType != apiOT_MODEL_QUEUE) return arcE_BAD_PARAMETER;
  // The model is given up before the catalogue lock is taken: catalogue lock first, object locks after.
  LocalQAttrs record = mq->Attributes.Local;
  // Read before the unlock, like the copy of the record, since the model may change once its lock
  // is gone.
  const bool damaged = (mq->Flags & aocF_DAMAGED) != 0;
  unlock_object(context, mq);
  if (damaged) return krcE_OBJECT_DAMAGED;
  ReturnCode rc = aouLockObjectCatalogue(context);
  if (rc != 0) return rc;
  char name[48];
  rc = dynamic_name(context, dynamicQName, name);
  QHandle *qh = nullptr;
  if (rc == 0) rc = aotAllocateEntry(context, &qh);
  if (rc == 0) {
    // The copy of the model's record becomes a local queue's: eye-catcher, version, type and name
    // are replaced, and the other attributes carry over from the model.
    std::memcpy(record.Q.EyeCatcher, kqaLOCALQ_EYE, 4);
    record.Q.Version = kqaLOCALQ_VERSION;
    record.Q.QueueType = kqaQT_LOCAL;
    std::memcpy(record.Q.ObjectName, name, 48);
    std::memcpy(qh->Name, name, 48);
    qh->NameLength = kqaNAME_LENGTH;
    qh->ObjectType = apiOT_LOCAL_QUEUE;
    std::memcpy(qh->Attributes.Bytes, &record, sizeof record);
    qh->AttributesLength = kqaLOCALQ_LENGTH;
    queue_file_name(name, qh->FileName);
    uint32_t hash = 0;
    aouHash(nullptr, qh->Name, kqaNAME_LENGTH, &hash);
    qh->Qid = QID{hash, aotBuckets()[aotBucketOf(hash)].NextCounter};
    // Set before the entry joins the table, so a lookup cannot find the new queue looking live.
    qh->Flags = aocF_CREATING | aocF_NOT_LIVE | aocF_ZOMBIE |
                (record.DefinitionKind == kqaDK_TEMPORARY_DYNAMIC ? aocF_TEMPORARY : 0u);
    rc = aotAddEntry(context, qh);
    aotCompleteChange(context);
    if (rc == 0) rc = kpiInitLiveQ(qh->Self);
  }
  // On success the catalogue lock stays held for the call that creates or discards the zombie; on
  // failure it is released here.
  if (rc == 0) {
    *qhandle = qh->Self;
    std::memcpy(queueName, name, 48);
  } else {
    aouUnlockObjectCatalogue(context);
  }
  return rc;
}

extern "C" ReturnCode apiCreateDynamicQueue(DapContext *context, HSHMEMB, HSHMEMB qhandle,
                                            const UserContext *creator) noexcept {
  QHandle *qh = address_of(qhandle);
  note("apiCreateDynamicQueue", qh);
  std::memcpy(Catalogue().lastCreator, creator, sizeof Catalogue().lastCreator);
  // A failure set by the test leaves the flags alone, so the queue is still a zombie that
  // apiDeleteZombieQueue accepts.
  ReturnCode rc = Catalogue().createDynamic;
  if (rc == 0) {
    qh->Flags &= ~(aocF_CREATING | aocF_NOT_LIVE | aocF_ZOMBIE);
    // The object is locked while the catalogue is still held, so no other thread can lock the
    // queue through a lookup in between.
    rc = lock_object(context, qh);
  }
  const ReturnCode released = aouUnlockObjectCatalogue(context);
  return rc != 0 ? rc : released;
}

extern "C" ReturnCode apiDeleteDynamicQueue(DapContext *, HSHMEMB qhandle) noexcept {
  QHandle *qh = address_of(qhandle);
  note("apiDeleteDynamicQueue", qh);
  // A queue already deleted (or never created) is left as it is.
  if ((qh->Flags & aocF_NOT_LIVE) == 0) qh->Flags |= aocF_NOT_LIVE | aocF_ZOMBIE;
  return 0;
}

extern "C" ReturnCode apiDeleteZombieQueue(DapContext *context, HSHMEMB qhandle) noexcept {
  QHandle *qh = address_of(qhandle);
  note("apiDeleteZombieQueue", qh);
  // A live queue is refused with nothing changed; apiDeleteDynamicQueue has to mark it first.
  if ((qh->Flags & aocF_NOT_LIVE) == 0) return arcE_BAD_PARAMETER;
  qh->Flags &= ~aocF_ZOMBIE;
  ReturnCode rc = 0;
  // With an operation outstanding or StoreWord1 not zero the entry stays in the table, no longer a
  // zombie but still not live.
  if ((qh->Flags & aocF_OPERATION) == 0 && qh->Attributes.Local.StoreWord1 == 0) rc = forget_object(context, qh);
  if (rc == 0) rc = aouUnlockObjectCatalogue(context);
  return rc;
}

extern "C" ReturnCode apiLoadQueue(DapContext *, HSHMEMB qhandle) noexcept {
  QHandle *qh = address_of(qhandle);
  note("apiLoadQueue", qh);
  // A depth already counted, say 3, is kept, so loading a queue again does not disturb it.
  if (qh->Attributes.Local.CurrentDepth == -1) qh->Attributes.Local.CurrentDepth = Catalogue().depthOnLoad;
  return 0;
}

extern "C" ReturnCode apiUnloadQueue(DapContext *, HSHMEMB qhandle) noexcept {
  note("apiUnloadQueue", address_of(qhandle));
  return 0;
}

extern "C" ReturnCode apiCloseQueue(DapContext *, HSHMEMB qhandle) noexcept {
  note("apiCloseQueue", address_of(qhandle));
  return 0;
}

extern "C" ReturnCode apiBrowseCreate(DapContext *, HSHMEMB qhandle, HQC *cursor) noexcept {
  QHandle *qh = address_of(qhandle);
  note("apiBrowseCreate", qh);
  // Any handle that is not null stands for the cursor: the kernel only keeps it and hands it back.
  *cursor = qh->Cell;
  // Cursors on one queue carry the same Cell value, so this count, not the handle, shows whether
  // one was left undeleted.
  ++Catalogue().cursors;
  return 0;
}

extern "C" ReturnCode apiBrowseDelete(DapContext *, HSHMEMB qhandle, HQC) noexcept {
  note("apiBrowseDelete", address_of(qhandle));
  --Catalogue().cursors;
  return 0;
}

extern "C" ReturnCode apiUpdateObject(DapContext *, HSHMEMB qhandle, void *attributes) noexcept {
  QHandle *qh = address_of(qhandle);
  note("apiUpdateObject", qh);
  if (qh == nullptr) return lrcE_UNEXPECTED_ERROR;
  // The length is the stored record's, not the caller's: attributes must supply at least that many
  // bytes.
  std::memcpy(qh->Attributes.Bytes, attributes, qh->AttributesLength);
  return 0;
}

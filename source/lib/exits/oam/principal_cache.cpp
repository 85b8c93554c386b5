/*
 * The principal cache (authority_component.h): each principal's groups,
 * found once per queue-manager run in the password and group databases and
 * kept in a PrincipalRecord of the session anchor's set, shared by every
 * process of the queue manager.
 *
 * A principal's groups, in order: its primary group, "nobody", and every
 * other group that lists it as a member. A group whose name is longer than
 * 12 characters is left out: cut to 12 it would share the authorities of
 * every group with the same first 12 characters.
 *
 * Locks: the cache mutex orders the links of new records; it is not held
 * while the databases are read, so two threads (of one process or of two)
 * may build one principal at once. The link looks again under the mutex and
 * a builder that finds the principal linked meanwhile frees its own record,
 * so the list holds one record per principal. Records are complete before
 * they are linked and never change or go afterwards, and a link is published
 * by one word written last, so a search walks the list and copies its record
 * without the mutex (every check is a search: the mutex, shared by all the
 * queue manager's threads, would be their one meeting point). A holder that
 * dies holding the mutex leaves a list that is whole: the next taker has
 * nothing to repair. A record built by a process that dies
 * before linking it stays an unlinked block of the set until the queue
 * manager ends.
 *
 * The cache is never refreshed: a membership revoked in the system lasts for
 * the queue manager until it is restarted.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authority_component.h"
#include "ffst.h"
#include "mutex_semaphores.h"
#include "private_storage.h"
#include "session_anchor.h"
#include "shared_memory_sets.h"
#include "thread_mutexes.h"
#include "trace.h"
#include "user_database.h"

const char zfuNOBODY[zfuNAME_LENGTH] = {'n', 'o', 'b', 'o', 'd', 'y', ' ', ' ', ' ', ' ', ' ', ' '};

namespace {

constexpr char kBlank[zfuNAME_LENGTH] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// The process's membership lock: the group database is read by one thread of
// a process at a time.
ThreadMutex membershipLock = nullptr;

// Codes that pass without a report: the stop codes and the generic failures.
bool passes(ReturnCode rc) {
  return rc == 0x40406109u || rc == 0x40406110u || rc == 0x20800817u || rc == 0x20800836u || rc == zfuRC_FAILED;
}

uint32_t unexpected(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (!passes(rc)) xcsFFSTUnexpectedRC(fid, probe, rc);
  return zfuRC_FAILED;
}

template <typename T>
T *address_of(const HSHMEMB &block) {
  void *address = nullptr;
  if (block.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&block, &address) != 0) return nullptr;
  return static_cast<T *>(address);
}

// The name up to its first blank (at most 12 characters), as the databases know it.
std::string text_of(const char name[zfuNAME_LENGTH]) {
  size_t n = 0;
  while (n < zfuNAME_LENGTH && name[n] != ' ' && name[n] != '\0') ++n;
  return std::string(name, n);
}

// The 12-character form of a database name; false for a name longer than that.
bool padded(const std::string &name, char out[zfuNAME_LENGTH]) {
  if (name.empty() || name.size() > zfuNAME_LENGTH) return false;
  std::memset(out, ' ', zfuNAME_LENGTH);
  std::memcpy(out, name.data(), name.size());
  return true;
}

uint32_t alloc_principal(const char name[zfuNAME_LENGTH], PrincipalRecord **record) {
  xtrFNC_ENTRY(KJFN_zfu_as_AllocPrincipal);
  uint32_t rc = 0;
  HSHMEMB block = NULL_HSHMEMB;
  *record = nullptr;
  if (ReturnCode arc = xcsAllocateMemBlock(labpSessionAnchor->Set, sizeof(PrincipalRecord), xcsMEM_ZERO_FILL,
                                           &block, nullptr);
      arc != 0) {
    rc = unexpected(KJFN_zfu_as_addprincipal, 1, arc);
  } else if ((*record = address_of<PrincipalRecord>(block)) == nullptr) {
    rc = unexpected(KJFN_zfu_as_addprincipal, 2, xecS_E_INVALID_HSMB);
    (void)xcsFreeMemBlock(labpSessionAnchor->Set, block);
  } else {
    std::memcpy((*record)->Name, name, zfuNAME_LENGTH);
    (*record)->Self = block;
    (*record)->Next = NULL_HSHMEMB;
    (*record)->GroupCapacity = zfuINITIAL_GROUPS;
  }
  xtrFNC_EXIT(KJFN_zfu_as_AllocPrincipal, rc);
  return rc;
}

uint32_t realloc_principal(PrincipalRecord **record) {
  xtrFNC_ENTRY(KJFN_zfu_as_ReAllocPrincipal);
  uint32_t rc = 0;
  PrincipalRecord *old = *record;
  const uint32_t capacity = old->GroupCapacity + zfuGROWTH;
  HSHMEMB block = NULL_HSHMEMB;
  PrincipalRecord *grown = nullptr;
  if (ReturnCode arc = xcsAllocateMemBlock(labpSessionAnchor->Set, zfuRecordLength(capacity), 0, &block, nullptr);
      arc != 0) {
    rc = unexpected(KJFN_zfu_as_ReAllocPrincipal, 1, arc);
  } else if ((grown = address_of<PrincipalRecord>(block)) == nullptr) {
    rc = unexpected(KJFN_zfu_as_ReAllocPrincipal, 2, xecS_E_INVALID_HSMB);
    (void)xcsFreeMemBlock(labpSessionAnchor->Set, block);
  } else {
    std::memcpy(grown, old, zfuRecordLength(old->GroupCapacity));
    grown->GroupCapacity = capacity;
    grown->Self = block;
    if (ReturnCode frc = xcsFreeMemBlock(labpSessionAnchor->Set, old->Self); frc != 0)
      (void)unexpected(KJFN_zfu_as_ReAllocPrincipal, 3, frc);
    *record = grown;
  }
  xtrFNC_EXIT(KJFN_zfu_as_ReAllocPrincipal, rc);
  return rc;
}

void free_unlinked(PrincipalRecord *record) {
  if (record != nullptr) (void)xcsFreeMemBlock(labpSessionAnchor->Set, record->Self);
}

ReturnCode take(const HMTX &mutex) {
  const ReturnCode rc = xcsRequestMutexSem(mutex, -1);
  // A holder that died left a whole list (see the top of the file).
  return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
}

// The next record of the list, null at its end. A record's Next is published
// by its validity word last (see link_after), so a walk needs no lock.
PrincipalRecord *next_of(const PrincipalRecord *record) {
  if (__atomic_load_n(&record->Next.Set.Valid, __ATOMIC_ACQUIRE) == 0) return nullptr;
  return address_of<PrincipalRecord>(record->Next);
}

// The linked record of the name, walked from the head; null when none (*tail: the last record).
PrincipalRecord *find_linked(const PrincipalRecord *head, const char name[zfuNAME_LENGTH],
                             PrincipalRecord **tail) {
  PrincipalRecord *at = const_cast<PrincipalRecord *>(head);
  for (;;) {
    if (at != head && std::memcmp(at->Name, name, zfuNAME_LENGTH) == 0) return at;
    PrincipalRecord *next = next_of(at);
    if (next == nullptr) break;
    at = next;
  }
  if (tail != nullptr) *tail = at;
  return nullptr;
}

// Sets the tail's Next to the record, its validity word last and with
// release order: a walker that sees the link valid sees the whole handle and
// the whole record behind it. Under the cache mutex, which orders the linkers.
void link_after(PrincipalRecord *tail, const HSHMEMB &self) {
  HSHMEMB handle = self;
  const uint32_t valid = handle.Set.Valid;
  handle.Set.Valid = 0;
  std::memcpy(&tail->Next, &handle, sizeof handle);
  __atomic_store_n(&tail->Next.Set.Valid, valid, __ATOMIC_RELEASE);
}

// Links the built record at the end of the list, unless the principal was
// linked meanwhile: then the record is freed and *record is the linked one.
uint32_t add_principal(PrincipalRecord *head, const HMTX &mutex, PrincipalRecord **record) {
  xtrFNC_ENTRY(KJFN_zfu_as_addprincipal);
  uint32_t rc = 0;
  if (ReturnCode mrc = take(mutex); mrc != 0) {
    rc = unexpected(KJFN_zfu_as_addprincipal, 3, mrc);
    free_unlinked(*record);
    *record = nullptr;
  } else {
    PrincipalRecord *tail = nullptr;
    if (PrincipalRecord *linked = find_linked(head, (*record)->Name, &tail); linked != nullptr) {
      free_unlinked(*record);
      *record = linked;
    } else {
      link_after(tail, (*record)->Self);
    }
    if (ReturnCode rrc = xcsReleaseMutexSem(mutex); rrc != 0) rc = unexpected(KJFN_zfu_as_addprincipal, 4, rrc);
  }
  xtrFNC_EXIT(KJFN_zfu_as_addprincipal, rc);
  return rc;
}

// The groups of a named principal into the record, primary group first.
uint32_t add_groups(const std::string &user, uint32_t gid, PrincipalRecord **record) {
  const zfuUserDatabase &db = zfuDatabase();
  uint32_t rc = 0;
  std::string primary;
  char name[zfuNAME_LENGTH];
  // A primary group the database lacks leaves "nobody" first, and nothing is reported.
  if (db.NameOfGid(gid, &primary) == 0 && padded(primary, name)) {
    xtrPARMS(KJFN_zfu_as_searchprincipallist, 0, "PrimaryGroup(%.12s)", name);
    rc = zfu_as_AddGroup(record, name);
  }
  if (rc == 0) rc = zfu_as_AddGroup(record, zfuNOBODY);
  if (rc != 0) return rc;

  std::vector<std::string> groups;
  int found = 0;
  if (ReturnCode lrc = xcsRequestThreadMutexSem(membershipLock, 1); lrc != 0) {
    return unexpected(KJFN_zfu_as_findgroup, 1, lrc);
  }
  found = db.MemberGroups(user.c_str(), gid, &groups);
  if (ReturnCode lrc = xcsReleaseThreadMutexSem(membershipLock); lrc != 0)
    return unexpected(KJFN_zfu_as_findgroup, 2, lrc);
  if (found != 0) {
    xcsFFST(28, xtrFID_INDEX(KJFN_zfu_as_findgroup), 3, xecF_E_UNEXPECTED_SYSTEM_RC,
            xcsInserts(static_cast<uint32_t>(found), 0, user.c_str(), "getgrouplist"), nullptr, 0, 0);
    return zfuRC_FAILED;
  }
  for (const std::string &g : groups) {
    if (!padded(g, name)) {
      xtrPARMS(KJFN_zfu_as_findgroup, 0, "Group name longer than 12 left out: %s", g.c_str());
      continue;
    }
    xtrPARMS(KJFN_zfu_as_findgroup, 0, "GroupName(%.12s)", name);
    if ((rc = zfu_as_AddGroup(record, name)) != 0) break;
  }
  return rc;
}

// A new record of the named principal, complete and not linked.
uint32_t build(const char principal[zfuNAME_LENGTH], PrincipalRecord **record) {
  const std::string user = text_of(principal);
  uint32_t gid = 0;
  const int known = user.empty() ? zfuDB_NOT_KNOWN : zfuDatabase().PrimaryGroupOfUser(user.c_str(), &gid);
  uint32_t rc = 0;
  if (known == zfuDB_NOT_KNOWN) {
    xtrPARMS(KJFN_zfu_as_searchprincipallist, 0, "UnknownPrincipal(%.12s)", principal);
    rc = zfuRC_UNKNOWN_ENTITY;
  } else if (known != 0) {
    xcsFFST(28, xtrFID_INDEX(KJFN_zfu_as_searchprincipallist), 5, xecF_E_UNEXPECTED_SYSTEM_RC,
            xcsInserts(static_cast<uint32_t>(known), 0, user.c_str(), "getpwnam_r"), nullptr, 0, 0);
    rc = zfuRC_FAILED;
  } else if ((rc = alloc_principal(principal, record)) == 0 && (rc = add_groups(user, gid, record)) != 0) {
    free_unlinked(*record);
    *record = nullptr;
  }
  return rc;
}

uint32_t private_copy(const PrincipalRecord *record, PrincipalRecord **copy) {
  void *storage = nullptr;
  const uint32_t length = zfuRecordLength(record->GroupCapacity);
  const ReturnCode rc = xcsGetMem(28, xtrFID_INDEX(KJFN_zfu_as_searchprincipallist), length, 0, &storage);
  if (rc == 0 && storage != nullptr) {
    std::memcpy(storage, record, length);
    *copy = static_cast<PrincipalRecord *>(storage);
  }
  return rc != 0 ? rc : storage == nullptr ? zfuRC_FAILED : 0;
}

}  // namespace

uint32_t zfu_as_AddGroup(PrincipalRecord **record, const char group[zfuNAME_LENGTH]) {
  xtrFNC_ENTRY(KJFN_zfu_as_addgroup);
  uint32_t rc = 0;
  bool listed = false;
  for (uint32_t i = 0; i < (*record)->GroupCount && !listed; ++i)
    listed = std::memcmp(zfuGroup(*record, i), group, zfuNAME_LENGTH) == 0;
  if (!listed) {
    if ((*record)->GroupCount >= (*record)->GroupCapacity) rc = realloc_principal(record);
    if (rc == 0) std::memcpy(zfuGroup(*record, (*record)->GroupCount++), group, zfuNAME_LENGTH);
  }
  xtrFNC_EXIT(KJFN_zfu_as_addgroup, rc);
  return rc;
}

void zfuGroupRecord(const char group[zfuNAME_LENGTH], bool primaryOnly, PrincipalRecord *record) {
  std::memset(record, 0, sizeof *record);
  std::memcpy(record->Name, zfuNOBODY, zfuNAME_LENGTH);
  record->Self = record->Next = NULL_HSHMEMB;
  record->GroupCapacity = zfuINITIAL_GROUPS;
  std::memcpy(record->Groups[0], group, zfuNAME_LENGTH);
  record->GroupCount = 1;
  if (!primaryOnly && std::memcmp(group, zfuNOBODY, zfuNAME_LENGTH) != 0) {
    std::memcpy(record->Groups[1], zfuNOBODY, zfuNAME_LENGTH);
    record->GroupCount = 2;
  }
}

uint32_t zfuCheckGroup(const char group[zfuNAME_LENGTH]) {
  const std::string name = text_of(group);
  // "nobody" is the component's own group, which the system need not have.
  if (std::memcmp(group, zfuNOBODY, zfuNAME_LENGTH) == 0) return 0;
  const int known = name.empty() ? zfuDB_NOT_KNOWN : zfuDatabase().GroupExists(name.c_str());
  if (known == 0) return 0;
  if (known == zfuDB_NOT_KNOWN) return zfuRC_UNKNOWN_ENTITY;
  xcsFFST(28, xtrFID_INDEX(KJFN_zfu_as_searchgrouplist), 1, xecF_E_UNEXPECTED_SYSTEM_RC,
          xcsInserts(static_cast<uint32_t>(known), 0, name.c_str(), "getgrnam_r"), nullptr, 0, 0);
  return zfuRC_FAILED;
}

void zfuFreeRecord(PrincipalRecord *copy) {
  if (copy != nullptr) (void)xcsFreeMem(28, copy);
}

uint32_t zfu_as_SearchPrincipalList(const char principal[zfuNAME_LENGTH], PrincipalRecord **copy) {
  xtrFNC_ENTRY(KJFN_zfu_as_searchprincipallist);
  uint32_t rc = 0;
  *copy = nullptr;
  if (std::memcmp(principal, kBlank, zfuNAME_LENGTH) == 0) {
    // The blank principal reads no database and has "nobody" alone. It is not
    // cached: its record would carry the name "nobody", which is also the name
    // of a user the system may have, whose own groups it would then hide.
    void *storage = nullptr;
    rc = xcsGetMem(28, xtrFID_INDEX(KJFN_zfu_as_searchprincipallist), sizeof(PrincipalRecord), 0, &storage);
    if (rc == 0 && storage == nullptr) rc = zfuRC_FAILED;
    if (rc == 0) {
      *copy = static_cast<PrincipalRecord *>(storage);
      zfuGroupRecord(zfuNOBODY, true, *copy);
    }
  } else {
    SessionAnchor *anchor = labpSessionAnchor;
    PrincipalRecord *head = anchor != nullptr ? address_of<PrincipalRecord>(anchor->PrincipalHead) : nullptr;
    // Records are only appended, complete before they are linked, and never
    // change afterwards: the walk takes no lock; the link does.
    PrincipalRecord *found = head != nullptr ? find_linked(head, principal, nullptr) : nullptr;
    if (head == nullptr) rc = unexpected(KJFN_zfu_as_searchprincipallist, 1, xecS_E_INVALID_HSMB);
    if (rc == 0 && found == nullptr && (rc = build(principal, &found)) == 0)
      rc = add_principal(head, anchor->PrincipalMutex, &found);
    if (rc == 0) rc = private_copy(found, copy);
  }
  xtrFNC_EXIT(KJFN_zfu_as_searchprincipallist, rc);
  return rc;
}

uint32_t zfuCreateMembershipLock() {
  uint32_t rc = 0;
  if (membershipLock == nullptr) {
    if (ReturnCode mrc = xcsCreateThreadMutexSem(&membershipLock, 0); mrc != 0) {
      membershipLock = nullptr;
      rc = mrc;
    }
  }
  return rc;
}

uint32_t zfuDestroyMembershipLock() {
  uint32_t rc = 0;
  if (membershipLock != nullptr) {
    rc = xcsDestroyThreadMutexSem(&membershipLock);
    membershipLock = nullptr;
  }
  return rc;
}

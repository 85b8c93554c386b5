/*
 * Object definition, deletion and purge (object_definition.h): the define of
 * a queue, process or namelist from a like object and the caller's
 * selectors, its replace of an existing object, the delete of a definition
 * (with its messages when asked) and the purge of a local queue.
 *
 * A new object's record is built whole in private storage before anything is
 * created, and the persistence layer creates it in one logged step, so a
 * failure or a crash before the create leaves nothing; a cell-scope queue
 * whose name the cell refuses is deleted again before the define returns.
 *
 * Locks (the persistence layer's, catalogue before object): the like object is
 * read without one; replace and delete hold both, purge the object's; each
 * path releases what it holds before it returns.
 */
#include "lqm/admin/object_definition.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "dates.h"
#include "ffst.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/non_queue_objects.h"
#include "private_storage.h"
#include "trace.h"

namespace {

// ---- which attributes a new object must have ----------------------------------------------

struct RequiredRow {
  // Index 0 stands for selector 1, so the flag of integer selector s is ints[s - 1].
  bool ints[kqaREQ_INT_WORDS];
  bool chars[kqaREQ_CHAR_WORDS];
};

// A selector outside both ranges is dropped without an error, so a mistyped one shows up only
// through the counts asserted below the table. Listing one twice sets the same flag again and does
// not change the count.
constexpr RequiredRow row_of(std::initializer_list<int32_t> selectors) {
  RequiredRow r{};
  for (int32_t s : selectors) {
    if (s >= 1 && s <= kqaREQ_INT_WORDS) r.ints[s - 1] = true;
    if (s >= kqaFIRST_CHARACTER_SELECTOR && s < kqaFIRST_CHARACTER_SELECTOR + kqaREQ_CHAR_WORDS)
      r.chars[s - kqaFIRST_CHARACTER_SELECTOR] = true;
  }
  return r;
}

// Rows by object kind (kqaREQ_*); row 1 belongs to no kind.
constexpr RequiredRow kRequired[kqaREQ_ROWS] = {
    row_of({1, 2001, 2007, 2011, 2021}),
    row_of({}),
    row_of({4,  5,  6,  8,  9,  10, 12, 13, 15, 16, 21, 22, 23, 24, 26, 28, 29, 34, 40, 41, 42, 43, 44, 45,
            46, 54, 61, 2008, 2012, 2013, 2019, 2023, 2029, 2030}),
    row_of({5, 6, 10, 45, 61, 2013, 2017, 2018, 2024, 2029, 2030}),
    row_of({5, 6, 9, 10, 45, 61, 2002, 2013, 2029, 2030}),
    row_of({4,  5,  6,  7,  8,  9,  10, 12, 13, 15, 16, 21, 22, 23, 24, 26, 28, 29, 34, 40, 41, 42, 43, 44,
            46, 54, 2008, 2012, 2013, 2019, 2023}),
    row_of({2009, 2020}),
};

constexpr uint32_t count_row(const RequiredRow &r) {
  uint32_t n = 0;
  for (bool b : r.ints) n += b ? 1 : 0;
  for (bool b : r.chars) n += b ? 1 : 0;
  return n;
}
// The counts catch an entry lost or added by mistake and pin each row to its kqaREQ_ index. For
// example, the local row has 27 integer and 7 character selectors, 34 in all. The model row lacks
// 45, 61, 2029 and 2030 but adds 7, which gives 31. Changing a row means changing its count here.
static_assert(count_row(kRequired[kqaREQ_PROCESS]) == 5 && count_row(kRequired[1]) == 0 &&
                  count_row(kRequired[kqaREQ_LOCAL]) == 34 && count_row(kRequired[kqaREQ_REMOTE]) == 11 &&
                  count_row(kRequired[kqaREQ_ALIAS]) == 10 && count_row(kRequired[kqaREQ_MODEL]) == 31 &&
                  count_row(kRequired[kqaREQ_NAMELIST]) == 2,
              "the required attributes of each kind");

// The specific object type of a queue record's QueueType, 0 for none.
uint32_t type_of_queue(int32_t queueType) {
  switch (queueType) {
    case kqaQT_LOCAL: return apiOT_LOCAL_QUEUE;
    case kqaQT_MODEL: return apiOT_MODEL_QUEUE;
    case kqaQT_ALIAS: return apiOT_ALIAS_QUEUE;
    case kqaQT_REMOTE: return apiOT_REMOTE_QUEUE;
    // kqiGetAttrsForDefine turns this 0 into krcE_LIKE_OBJECT_WRONG_TYPE when a generic queue is
    // being defined.
    default: return 0;
  }
}

// The inverse of type_of_queue. The generic apiOT_QUEUE gives 0 as processes and namelists do, and
// kqiDefineNewObject relies on that to refuse a queue whose kind has not been settled.
int32_t queue_type_of(uint32_t objectType) {
  switch (objectType) {
    case apiOT_LOCAL_QUEUE: return kqaQT_LOCAL;
    case apiOT_MODEL_QUEUE: return kqaQT_MODEL;
    case apiOT_ALIAS_QUEUE: return kqaQT_ALIAS;
    case apiOT_REMOTE_QUEUE: return kqaQT_REMOTE;
    default: return 0;
  }
}

int required_row(uint32_t objectType) {
  switch (objectType) {
    case apiOT_PROCESS: return kqaREQ_PROCESS;
    case apiOT_LOCAL_QUEUE: return kqaREQ_LOCAL;
    case apiOT_REMOTE_QUEUE: return kqaREQ_REMOTE;
    case apiOT_ALIAS_QUEUE: return kqaREQ_ALIAS;
    case apiOT_MODEL_QUEUE: return kqaREQ_MODEL;
    case apiOT_NAMELIST: return kqaREQ_NAMELIST;
    // The "no row" answer is -1 because 0 is a real row, the one of processes.
    default: return -1;
  }
}

uint8_t kind_bit_of(uint32_t objectType) {
  switch (objectType) {
    case apiOT_LOCAL_QUEUE: return kqaK_LOCAL;
    case apiOT_MODEL_QUEUE: return kqaK_MODEL;
    case apiOT_ALIAS_QUEUE: return kqaK_ALIAS;
    case apiOT_REMOTE_QUEUE: return kqaK_REMOTE;
    case apiOT_PROCESS: return kqaK_PROCESS;
    case apiOT_NAMELIST: return kqaK_NAMELIST;
    default: return 0;
  }
}

// A bit test rather than a comparison, because callers pass the generic queue type as well as the
// specific ones and both must pass.
bool is_queue_type(uint32_t objectType) { return (objectType & apiOT_QUEUE) != 0; }

// The first byte alone decides, so a name that starts with a blank counts as no name even if other
// characters follow.
bool blank_name(const char *name) { return name == nullptr || name[0] == ' ' || name[0] == '\0'; }

// Acting for another user needs a further right: with an alternate user, a delete asks for
// kqaAUTH_DELETE and kqaAUTH_ALTERNATE_USER together.
uint32_t with_alternate(uint32_t bits, const UserContext *alternate) {
  return kqaNoUser(alternate) ? bits : bits | kqaAUTH_ALTERNATE_USER;
}

UserContext *connection_user(KernelConnection *connection) {
  kqaConnectionFields fields{};
  kqiConnectionFields(connection, &fields);
  return fields.User;
}

ReturnCode authority(DapContext *context, KernelConnection *connection, const char name[48], uint32_t objectType,
                     const UserContext *alternate, uint32_t bits) {
  return kqiAuthorityChecks(context, connection_user(connection), 0, name, objectType, alternate,
                            with_alternate(bits, alternate), 0);
}

// Copies of the attributes a define must have and the caller left out, from the like record.
void copy_from_like(uint32_t objectType, const RequiredRow &row, const bool *intGiven, const bool *charGiven,
                    const void *like, void *record) {
  // The kind picks the column of the selector table that holds a field's offset and width. One
  // offset serves both records, so the like object must be of the same kind as the new one;
  // read_like and the generic-queue branch of kqiGetAttrsForDefine see to that.
  const uint32_t kind = kqaRecordKindOf(kind_bit_of(objectType));
  const auto *from = static_cast<const uint8_t *>(like);
  auto *to = static_cast<uint8_t *>(record);
  for (int32_t i = 0; i < kqaREQ_INT_WORDS; ++i) {
    // A value the caller gave is never overwritten, and an attribute the kind does not require is
    // not taken over from the like object.
    if (!row.ints[i] || intGiven[i]) continue;
    const kqaSelector *e = kqaFindSelector(i + 1);
    if (e != nullptr && e->Offset[kind] != kqaNO_FIELD) std::memcpy(to + e->Offset[kind], from + e->Offset[kind], 4);
  }
  for (int32_t i = 0; i <= 2030 - kqaFIRST_CHARACTER_SELECTOR; ++i) {
    const int32_t s = kqaFIRST_CHARACTER_SELECTOR + i;
    // The two cluster selectors wait for the block after the loop, which has to look at both
    // before it copies either.
    if (!row.chars[i] || charGiven[i] || s == 2029 || s == 2030) continue;
    // The names of a namelist lie in a separate buffer reached through kqaNamesOf, so copying a
    // field by offset would miss them. The count and the lengths travel with them.
    if (s == 2020) {
      const auto *h = static_cast<const NamelistAttrs *>(like);
      auto *n = static_cast<NamelistAttrs *>(record);
      n->NameCount = h->NameCount;
      n->NameLength = h->NameLength;
      n->NamesLength = h->NamesLength;
      const char *names = kqaNamesOf(like);
      char *into = kqaNamesOf(record);
      // The length comes from the like record, so it is bounded by the buffer size before the
      // copy. An empty list has length 0 and copies nothing beyond the three header fields.
      if (names != nullptr && into != nullptr && h->NamesLength > 0 && h->NamesLength <= kqaNAMES_BUFFER_LENGTH)
        std::memcpy(into, names, static_cast<size_t>(h->NamesLength));
      continue;
    }
    const kqaSelector *e = kqaFindSelector(s);
    if (e != nullptr && e->Offset[kind] != kqaNO_FIELD)
      std::memcpy(to + e->Offset[kind], from + e->Offset[kind], e->Width[kind]);
  }
  // The cluster name and namelist share one field: both come from the like object or neither.
  const int c = 2029 - kqaFIRST_CHARACTER_SELECTOR, nl = 2030 - kqaFIRST_CHARACTER_SELECTOR;
  // If the caller gives 2029 alone, this block is skipped, and the like object's namelist cannot
  // overwrite the cluster name just set. The model row lists neither selector, so models do not
  // come in here.
  if (is_queue_type(objectType) && row.chars[c] && row.chars[nl] && !charGiven[c] && !charGiven[nl]) {
    const auto *lq = static_cast<const QueueAttrsCommon *>(like);
    auto *q = static_cast<QueueAttrsCommon *>(record);
    std::memcpy(q->ClusterOrNamelist, lq->ClusterOrNamelist, kqaNAME_LENGTH);
    // The flag says how the shared field is to be read, so it has to move together with the name.
    // The record's other flag bits stay as they are.
    q->ClusterFlags = (q->ClusterFlags & ~static_cast<int32_t>(kqaCLUSTER_FLAG_NAMELIST)) |
                      (lq->ClusterFlags & static_cast<int32_t>(kqaCLUSTER_FLAG_NAMELIST));
  }
}

// The like object's record and its failure, which stays pending until the caller's selectors are known.
ReturnCode read_like(DapContext *context, KernelConnection *connection, const ObjectSelector *selector,
                     const char likeName[48], void *like) {
  // This code does not fail the define by itself. It becomes the result when a required attribute
  // is missing or when the queue's kind has to come from the like object.
  if (blank_name(likeName)) return krcE_DEFINITION_INCOMPLETE;
  const uint32_t kind = selector->ObjectType & 0x443u;
  ReturnCode rc = authority(context, connection, likeName, kind, &selector->AlternateUser, kqaAUTH_DISPLAY);
  HSHMEMB block = NULL_HSHMEMB;
  if (rc == 0)
    rc = kqaEnquireObject(context, likeName, kind, like, &block, kqaLOCK_NONE, KJFN_kqiGetAttrsForDefine, 1);
  // The masked type can find a queue of another kind than the one being defined, and copying
  // between different kinds would use wrong offsets. A generic define skips the test because it
  // takes its kind from whatever queue is found.
  if (rc == 0 && selector->ObjectType != apiOT_QUEUE && is_queue_type(selector->ObjectType) &&
      static_cast<const QueueAttrsCommon *>(like)->QueueType != queue_type_of(selector->ObjectType))
    rc = krcE_LIKE_OBJECT_WRONG_TYPE;
  return rc;
}

}  // namespace

// Answers from the same table the define uses. A row or selector out of range is simply not
// required, and no error is raised.
extern "C" int kqaRequired(uint32_t row, int32_t selector) noexcept {
  if (row >= kqaREQ_ROWS) return 0;
  if (selector >= 1 && selector <= kqaREQ_INT_WORDS) return kRequired[row].ints[selector - 1] ? 1 : 0;
  const int32_t i = selector - kqaFIRST_CHARACTER_SELECTOR;
  return i >= 0 && i < kqaREQ_CHAR_WORDS && kRequired[row].chars[i] ? 1 : 0;
}

// Builds the record in layers: defaults first, then the caller's selectors, then the like object's
// values for required attributes still missing. The caller must have attached a names buffer to
// the record beforehand when it defines a namelist, and the record must have room for
// kqaMAX_RECORD_LENGTH bytes.
extern "C" ReturnCode kqiGetAttrsForDefine(DapContext *context, KernelConnection *connection,
                                           const ObjectSelector *selector, const char likeName[48],
                                           int32_t selectorCount, const int32_t *selectors, int32_t intAttrCount,
                                           const int32_t *intAttrs, int32_t charAttrLength, const char *charAttrs,
                                           int32_t *attrErrors, void *record) noexcept {
  constexpr FunctionId fid = KJFN_kqiGetAttrsForDefine;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  // Fetched now because clearing the record below also wipes its link to the names buffer; the
  // link is put back right after the record is initialised.
  char *names = kqaNamesOf(record);
  char *likeNames = nullptr;
  QHandleAttributes like;
  std::memset(&like, 0, sizeof like);
  bool intGiven[kqaREQ_INT_WORDS] = {}, charGiven[kqaREQ_CHAR_WORDS] = {};
  if (selector->ObjectType == apiOT_NAMELIST) {
    rc = xcsGetMem(13, xtrFID_INDEX(fid), kqaNAMES_BUFFER_LENGTH, 0, reinterpret_cast<void **>(&likeNames));
    if (rc != 0) rc = kqiStorageResult(fid, 2, rc);
    kqaSetNamesOf(&like, likeNames);
  }
  // A like object that cannot be read is not yet an error, since a caller who supplies every
  // required attribute does not need one. The code is kept aside and rc stays 0.
  const ReturnCode pending = rc == 0 ? read_like(context, connection, selector, likeName, &like) : rc;
  uint32_t type = selector->ObjectType;
  if (rc == 0 && type == apiOT_QUEUE) {
    // A generic queue is of the like object's kind, so without one there is nothing to build.
    rc = pending != 0 ? pending : 0;
    type = rc == 0 ? type_of_queue(like.Queue.QueueType) : 0;
    if (rc == 0 && type == 0) rc = krcE_LIKE_OBJECT_WRONG_TYPE;
  }
  const int row = required_row(type);
  // After an earlier failure the type may be 0 and have no row either. Testing rc first keeps that
  // case from being reported as an unexpected type and from replacing the real reason.
  if (rc == 0 && row < 0) {
    xcsFFST(13, xtrFID_INDEX(fid), 3, xecF_E_UNEXPECTED_SWITCH, xcsInserts(type), nullptr, 0, 0);
    rc = krcE_UNEXPECTED_ERROR;
  }
  if (rc == 0) {
    std::memset(record, 0, kqaMAX_RECORD_LENGTH);
    kqaInitRecord(type, record, selector->ObjectName);
    kqaSetNamesOf(record, names);
    if (is_queue_type(type)) {
      auto *q = static_cast<QueueAttrsCommon *>(record);
      q->QueueType = queue_type_of(type);
      // Model queues get scope 1 and are not declared in the cell: kqiDefineNewObject declares a
      // name for scope 2 and leaves models out.
      if (type == apiOT_MODEL_QUEUE) q->NameScope = 1;
      if (type == apiOT_LOCAL_QUEUE) {
        // The definition kind of a local queue is settled here and not asked for. Selector 7 is in
        // the model row, so a model has to get it from the caller or the like object.
        static_cast<LocalQAttrs *>(record)->DefinitionKind = kqaDK_PREDEFINED;
        intGiven[7 - 1] = true;
      }
      q->ClusterOrNamelist[0] = ' ';
    } else if (type == apiOT_NAMELIST) {
      auto *n = static_cast<NamelistAttrs *>(record);
      xcsQueryDateTime(1, n->AlterationDate, n->AlterationTime);
    } else {
      // The cast holds because required_row has let through just the four queue kinds, namelists
      // and processes, and the first two groups are handled above.
      auto *p = static_cast<ProcessAttrs *>(record);
      xcsQueryDateTime(1, p->AlterationDate, p->AlterationTime);
    }
    // Applied after the defaults so that the caller's values replace them, and before the like
    // object is consulted, which then fills just the gaps.
    rc = kqiSelectorsToAttrs(context, connection, 0, kqaKIND_OF_TYPE(type), record, selectorCount, selectors,
                             intAttrCount, intAttrs, charAttrLength, charAttrs, attrErrors);
  }
  if (rc == 0) {
    for (int32_t i = 0; i < selectorCount; ++i) {
      const int32_t s = selectors[i];
      if (s >= 1 && s <= kqaREQ_INT_WORDS) intGiven[s - 1] = true;
      const int32_t c = s - kqaFIRST_CHARACTER_SELECTOR;
      if (c >= 0 && c < kqaREQ_CHAR_WORDS) charGiven[c] = true;
    }
    const RequiredRow &required = kRequired[row];
    bool complete = true;
    for (int32_t i = 0; i < kqaREQ_INT_WORDS; ++i) complete = complete && (!required.ints[i] || intGiven[i]);
    for (int32_t i = 0; i < kqaREQ_CHAR_WORDS; ++i) complete = complete && (!required.chars[i] || charGiven[i]);
    if (!complete) {
      // Here the like object's failure takes effect. A process needs 1, 2001, 2007, 2011 and 2021:
      // with all five given, an unreadable like object does not matter. Without 2021, a blank like
      // name ends in krcE_DEFINITION_INCOMPLETE, while a readable like object supplies the value.
      rc = pending;
      if (rc == 0) copy_from_like(type, required, intGiven, charGiven, &like, record);
    }
  }
  // The like record points into this buffer, so it can be freed only once copy_from_like is done.
  if (likeNames != nullptr) xcsFreeMem(13, likeNames);
  xtrFNC_EXIT(fid, rc);
  return rc;
}

// On success the new object comes back in *block with its object lock held, and the caller must
// release it. When the cell refuses the queue's name, *block is null and there is nothing to
// release.
extern "C" ReturnCode kqiDefineNewObject(DapContext *context, KernelConnection *connection, void *record,
                                         uint32_t objectType, const UserContext *alternate,
                                         HSHMEMB *block) noexcept {
  constexpr FunctionId fid = KJFN_kqiDefineNewObject;
  xtrFNC_ENTRY(fid);
  ReturnCode rc = 0;
  if (queue_type_of(objectType) == 0 && objectType != apiOT_PROCESS && objectType != apiOT_NAMELIST) {
    rc = krcE_OBJECT_WRONG_TYPE;
  } else {
    // The creator handed to the persistence layer is the alternate user when one is given,
    // otherwise the connection's user. The authority check still receives both.
    const UserContext *creator = kqaNoUser(alternate) ? connection_user(connection) : alternate;
    const auto *head = static_cast<const AttrsHead *>(record);
    rc = kqiAuthorityChecks(context, connection_user(connection), 0, head->ObjectName, objectType, alternate,
                            with_alternate(kqaAUTH_CREATE, alternate), 0);
    if (rc == 0) {
      rc = apiCreateObject(context, record, objectType, creator, block);
      switch (rc) {
        case 0:
        case arcE_FILE_ERROR:
        case lrcE_S_OS_OBJECT_EXISTS:
        case lrcE_Q_SPACE_NOT_AVAILABLE: break;
        case arcE_USER_NOT_FOUND: rc = lrcE_NOT_AUTHORIZED; break;
        case arcE_OUT_OF_QIDS: rc = krcE_RESOURCE_PROBLEM; break;
        // kpiSPIDefine looks for exactly this code to turn a define into a replace, so the mapping
        // must stay in step with it.
        case arcE_NAME_CLASH: rc = krcE_OBJECT_ALREADY_EXISTS; break;
        default: rc = kqiExpect(fid, 1, rc); break;
      }
    }
    const auto *q = static_cast<const QueueAttrsCommon *>(record);
    if (rc == 0 && is_queue_type(objectType) && objectType != apiOT_MODEL_QUEUE && q->NameScope == 2) {
      const ReturnCode declared = kqiDeclarePublicQueue(context, *block);
      if (declared != 0) {
        // The cell refused the name: the queue must not stay behind without it.
        ReturnCode removal = apiUnlockQHandle(context, *block, kqaLOCK_OBJECT);
        // The create leaves the object lock held, but the deletion needs the catalogue lock too,
        // and that one comes first in the lock order. So the object lock is dropped and both are
        // taken anew.
        if (removal == 0) removal = apiLockQHandle(context, *block, kqaLOCK_BOTH);
        if (removal == 0) {
          removal = apiDeleteObject(context, *block);
          // A successful deletion has already given back the locks, so they are released here only
          // when it failed.
          if (removal != 0) apiUnlockQHandle(context, *block, kqaLOCK_BOTH);
        }
        rc = kqiCombineCodes(declared, removal);
        *block = NULL_HSHMEMB;
      }
    }
  }
  xtrFNC_EXIT(fid, rc);
  return rc;
}

namespace {

// The replace of an existing object by the new record.
ReturnCode replace_object(DapContext *context, KernelConnection *connection, const ObjectSelector *selector,
                          uint32_t objectType, QHandleAttributes *record, QHandleAttributes *old) {
  // A replace is tried after kqiDefineNewObject has passed its create check and found the name
  // taken, so the user needs both the create and the change right.
  ReturnCode rc = authority(context, connection, selector->ObjectName, objectType, &selector->AlternateUser,
                            kqaAUTH_CHANGE);
  if (rc != 0) return rc;
  HSHMEMB block = NULL_HSHMEMB;
  const bool queue = is_queue_type(objectType);
  // A queue is looked up by the generic type so that one of another kind under the same name is
  // found and refused as the wrong type, instead of being missed.
  rc = kqaEnquireObject(context, selector->ObjectName, queue ? apiOT_QUEUE : objectType, old, &block,
                        kqaLOCK_BOTH, KJFN_kpiSPIDefine, 1);
  if (rc != 0) return rc;
  QHandle *qh = kqaQHandleAt(block);
  if (qh == nullptr) {
    apiUnlockQHandle(context, block, kqaLOCK_BOTH);
    return kqiUnexpected(KJFN_kpiSPIDefine, 2, xecS_E_INVALID_HSMS);
  }
  if (queue) {
    // A replace cannot change a queue's kind: defining an alias over an existing local queue ends
    // here with krcE_OBJECT_WRONG_TYPE and leaves that queue as it was.
    if (old->Queue.QueueType != record->Queue.QueueType) {
      apiUnlockQHandle(context, block, kqaLOCK_BOTH);
      return krcE_OBJECT_WRONG_TYPE;
    }
    LocalQAttrs &n = record->Local;
    const LocalQAttrs &o = old->Local;
    if (n.Q.QueueType == kqaQT_LOCAL || n.Q.QueueType == kqaQT_MODEL) {
      std::memcpy(n.CreationDate, o.CreationDate, sizeof n.CreationDate);
      std::memcpy(n.CreationTime, o.CreationTime, sizeof n.CreationTime);
    }
    if (n.Q.QueueType == kqaQT_LOCAL) {
      // What the queue holds and has counted is the queue's, not the definition's.
      n.CurrentDepth = o.CurrentDepth;
      n.InputOpenCount = o.InputOpenCount;
      n.OutputOpenCount = o.OutputOpenCount;
      // Everything from StoreWord1 to the end of the local queue record is carried over as one
      // block. A definition attribute placed behind StoreWord1 would therefore get its old value
      // back on each replace.
      std::memcpy(&n.StoreWord1, &o.StoreWord1, kqaLOCALQ_LENGTH - offsetof(LocalQAttrs, StoreWord1));
    }
    // No unlock follows on this path: the update takes over the queue with both locks held,
    // whereas the other paths after the lookup release the block themselves.
    return kqiUpdateQAttrs(context, connection, 0, qh, record, old, 0);
  }
  // The update needs the object lock alone, so the catalogue is given back first. If that fails,
  // the object is not updated, but its lock is still released and the codes are combined.
  rc = apiUnlockQHandle(context, block, kqaLOCK_CATALOGUE);
  if (rc == 0) rc = kqiExpect(KJFN_kpiSPIDefine, 3, apiUpdateObject(context, block, record));
  return kqiCombineCodes(rc, apiUnlockQHandle(context, block, kqaLOCK_OBJECT));
}

// The command number reported in the authority event depends on whether a like name was given: a
// refused process define reports 4 with one and 5 without. Anything that is neither queue nor
// process is taken as a namelist.
int32_t define_command(uint32_t objectType, bool like) {
  if (is_queue_type(objectType)) return like ? 10 : 11;
  if (objectType == apiOT_PROCESS) return like ? 4 : 5;
  return like ? 33 : 34;
}

int32_t delete_command(uint32_t objectType) {
  if (is_queue_type(objectType)) return 12;
  return objectType == apiOT_PROCESS ? 6 : 35;
}

// The authority event of a refused request, whose stop code only outranks the refusal.
ReturnCode refused(DapContext *context, KernelConnection *connection, const ObjectSelector *selector,
                   int32_t command, ReturnCode rc) {
  // Other codes pass through untouched, and without a connection there is nobody to raise the
  // event for.
  if (rc != lrcE_NOT_AUTHORIZED || connection == nullptr) return rc;
  const ReturnCode event = kqaAuthorityEvent(context, connection, selector, command);
  return xcsIsStopCode(event) ? event : rc;
}

// One allocation serves two records: the first half holds the new record's names, the second half
// those of the object being replaced.
constexpr uint32_t kDefineNamesStorage = 2 * kqaNAMES_BUFFER_LENGTH;

}  // namespace

// The function itself always returns 0; the outcome reaches the caller through *pCompCode and
// *pReason. A nonzero option lets the define replace an object that already exists.
extern "C" ReturnCode kpiSPIDefine(DapContext *context, zsqKernelHandle hconn, int32_t option,
                                   ObjectSelector *selector, char likeName[48], int32_t selectorCount,
                                   int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                                   int32_t charAttrLength, char *charAttrs, int32_t *attrErrors,
                                   int32_t *pCompCode, int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPIDefine;
  xtrFNC_ENTRY(fid);
  KernelConnection *connection = nullptr;
  char *names = nullptr;
  ReturnCode rc = kqiConnectionFromHandle(hconn, &connection);
  if (rc == 0 && selector->ObjectType == apiOT_OBJECT_LIST) {
    rc = kqiCreateObjectList(context, hconn, selector, selectorCount, selectors, intAttrCount, intAttrs,
                             charAttrLength, charAttrs, attrErrors);
  } else if (rc == 0) {
    if (selector->ObjectType == apiOT_NAMELIST) {
      rc = xcsGetMem(13, xtrFID_INDEX(fid), kDefineNamesStorage, 0, reinterpret_cast<void **>(&names));
      if (rc != 0) rc = kqiStorageResult(fid, 4, rc);
      // Without room for the names the request cannot go on: it fails as unexpected, its report written.
      if (rc != 0 && !xcsIsStopCode(rc)) rc = krcE_UNEXPECTED_ERROR;
    }
    QHandleAttributes record, old;
    std::memset(&record, 0, sizeof record);
    std::memset(&old, 0, sizeof old);
    kqaSetNamesOf(&record, names);
    kqaSetNamesOf(&old, names != nullptr ? names + kqaNAMES_BUFFER_LENGTH : nullptr);
    if (rc == 0)
      rc = kqiGetAttrsForDefine(context, connection, selector, likeName, selectorCount, selectors, intAttrCount,
                                intAttrs, charAttrLength, charAttrs, attrErrors, &record);
    uint32_t type = selector->ObjectType;
    // The generic type was settled while the record was built, so the specific one is read back
    // from it. Creation refuses a generic queue.
    if (rc == 0 && type == apiOT_QUEUE) type = type_of_queue(record.Queue.QueueType);
    HSHMEMB block = NULL_HSHMEMB;
    if (rc == 0) rc = kqiDefineNewObject(context, connection, &record, type, &selector->AlternateUser, &block);
    // With the owner warning the object was created all the same, so its lock has to be released
    // just as after a plain success.
    if (rc == 0 || rc == lrcW_OWNER_NOT_SET) {
      rc = kqiCombineCodes(rc, apiUnlockQHandle(context, block, kqaLOCK_OBJECT));
    } else if (rc == krcE_OBJECT_ALREADY_EXISTS && option != 0) {
      rc = replace_object(context, connection, selector, type, &record, &old);
    }
    rc = refused(context, connection, selector, define_command(selector->ObjectType, !blank_name(likeName)), rc);
    // Freed last because both records point into this storage, and a replace still reads them.
    if (names != nullptr) xcsFreeMem(13, names);
  }
  kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}

namespace {

// The same condition arrives as the persistence layer's warning or as the kernel's error,
// depending on which call noticed it.
bool damaged(ReturnCode rc) { return rc == arcW_OBJECT_WOUNDED || rc == krcE_OBJECT_DAMAGED; }

// The depth of a local queue, loading it once when the store has not counted it yet.
ReturnCode depth_of(DapContext *context, QHandle *qh, int32_t *depth) {
  ReturnCode rc = 0;
  // A depth of -1 means not counted yet. Loading makes the store count the messages, the unload
  // undoes the load, and the depth is then read again. After a failure the value may still be -1,
  // so callers must check the return code first.
  if (qh->Attributes.Local.CurrentDepth == -1) {
    rc = kqiExpect(KJFN_kpiSPIDelete, 2, apiLoadQueue(context, qh->Self),
                   {lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED});
    if (rc == 0) rc = kqiExpect(KJFN_kpiSPIDelete, 3, apiUnloadQueue(context, qh->Self));
  }
  *depth = qh->Attributes.Local.CurrentDepth;
  return rc;
}

// The checks run from harmless to final: type, open handles, messages, unload, public name and
// then the deletion. A failure at any step leaves the definition in place, and the locks are given
// back at the end.
ReturnCode delete_queue(DapContext *context, const ObjectSelector *selector, int32_t option, bool wasDamaged) {
  HSHMEMB block = NULL_HSHMEMB;
  // Looked up as a generic queue, so asking for an alias that is really a local queue gives
  // lrcE_S_Q_WRONG_TYPE and not an unknown name.
  ReturnCode rc = apiEnquireObject(context, selector->ObjectName, apiOT_QUEUE, nullptr, &block, kqaLOCK_BOTH);
  const bool isDamaged = wasDamaged || rc == arcW_OBJECT_WOUNDED;
  if (rc == arcW_OBJECT_WOUNDED) rc = 0;
  else if (rc != 0) return kqiExpect(KJFN_kpiSPIDelete, 1, rc, {krcE_UNKNOWN_OBJECT_NAME, krcE_OBJECT_DAMAGED});
  bool locked = true;
  QHandle *qh = kqaQHandleAt(block);
  if (qh == nullptr) rc = kqiUnexpected(KJFN_kpiSPIDelete, 4, xecS_E_INVALID_HSMS);
  // For a damaged queue the kind is not compared, so it can be cleared whichever queue type was
  // asked for.
  if (rc == 0 && !isDamaged && selector->ObjectType != apiOT_QUEUE && qh->ObjectType != selector->ObjectType)
    rc = lrcE_S_Q_WRONG_TYPE;
  if (rc == 0) {
    kqaLiveQueueFields live{};
    kqiLiveQueueFields(qh, &live);
    if (*live.OpenHandleCount != 0) rc = krcE_OBJECT_OPEN;
  }
  const bool local = qh != nullptr && qh->ObjectType == apiOT_LOCAL_QUEUE;
  // Option 1 deletes the messages along with the queue. With any other option a queue holding 3
  // messages is refused with lrcE_Q_NOT_EMPTY. A damaged queue is not counted, because counting
  // may need a load.
  if (rc == 0 && local && !isDamaged && option != 1) {
    int32_t depth = 0;
    rc = depth_of(context, qh, &depth);
    if (rc == 0 && depth != 0) rc = lrcE_Q_NOT_EMPTY;
  }
  if (rc == 0 && local) {
    rc = kqiExpect(KJFN_kpiSPIDelete, 5, apiUnloadQueue(context, block), {krcE_OBJECT_DAMAGED});
    // A damaged queue may not unload; its deletion is what clears it.
    if (rc == krcE_OBJECT_DAMAGED && isDamaged) rc = 0;
  }
  // The public name goes while the block is still valid, since the deletion frees the QHandle. If
  // the name cannot be removed, the queue is kept.
  if (rc == 0) rc = kpiDeletePublicQueue(context, block, 0);
  if (rc == 0) {
    rc = apiDeleteObject(context, block);
    switch (rc) {
      case 0:
        // The deletion freed the QHandle and gave back its locks.
        locked = false;
        // Not a failure: it tells the caller that the object deleted was a damaged one.
        if (isDamaged) rc = krcI_DAMAGED_OBJECT_DELETED;
        break;
      case arcE_OBJECT_IN_USE: rc = lrcE_Q_NOT_EMPTY; break;
      default: rc = kqiExpect(KJFN_kpiSPIDelete, 6, rc, {arcE_FILE_ERROR}); break;
    }
  }
  // After a successful deletion the block no longer exists, so unlocking it would touch a freed
  // handle.
  if (locked) rc = kqiCombineCodes(rc, apiUnlockQHandle(context, block, kqaLOCK_BOTH));
  return rc;
}

}  // namespace

extern "C" ReturnCode kpiSPIDelete(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                   int32_t option, int32_t *pCompCode, int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPIDelete;
  xtrFNC_ENTRY(fid);
  KernelConnection *connection = nullptr;
  ReturnCode rc = kqiConnectionFromHandle(hconn, &connection);
  if (rc == 0 && selector->ObjectType == apiOT_OBJECT_LIST) {
    rc = kqiDeleteObjectList(context, hconn, selector);
  } else if (rc == 0) {
    const uint32_t kind = selector->ObjectType & 0x403u;
    rc = authority(context, connection, selector->ObjectName, kind, &selector->AlternateUser, kqaAUTH_DELETE);
    // A damaged definition is still deleted: that is how an administrator clears it.
    const bool wasDamaged = damaged(rc);
    // Damage alone is forgiven; a refusal or any other code still stops the delete.
    if (wasDamaged) rc = 0;
    // The option about messages matters to queues alone, so it is not passed on for processes and
    // namelists.
    if (rc == 0 && is_queue_type(selector->ObjectType))
      rc = delete_queue(context, selector, option, wasDamaged);
    else if (rc == 0)
      rc = kqiDeleteNonQueue(context, connection, selector->ObjectName, selector->ObjectType);
    rc = refused(context, connection, selector, delete_command(selector->ObjectType), rc);
  }
  kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}

extern "C" ReturnCode kpiSPIPurge(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                  int32_t *pCompCode, int32_t *pReason) noexcept {
  constexpr FunctionId fid = KJFN_kpiSPIPurge;
  xtrFNC_ENTRY(fid);
  KernelConnection *connection = nullptr;
  ReturnCode rc = kqiConnectionFromHandle(hconn, &connection);
  if (rc == 0) rc = authority(context, connection, selector->ObjectName, apiOT_QUEUE, &selector->AlternateUser,
                              kqaAUTH_CLEAR);
  HSHMEMB block = NULL_HSHMEMB;
  // The definition stays in the catalogue, so the object lock is enough here, unlike in a delete.
  if (rc == 0) rc = kqaEnquireObject(context, selector->ObjectName, apiOT_QUEUE, nullptr, &block, kqaLOCK_OBJECT,
                                     fid, 1);
  if (rc == 0) {
    QHandle *qh = kqaQHandleAt(block);
    kqaLiveQueueFields live{};
    if (qh != nullptr) kqiLiveQueueFields(qh, &live);
    if (qh == nullptr) {
      rc = kqiUnexpected(fid, 2, xecS_E_INVALID_HSMS);
    } else if (qh->ObjectType != apiOT_LOCAL_QUEUE) {
      rc = lrcE_S_Q_WRONG_TYPE;
    } else if (*live.OpenHandleCount != 0) {
      rc = krcE_OBJECT_OPEN;
    } else {
      rc = kqiExpect(fid, 3, apiUnloadQueue(context, block), {krcE_OBJECT_DAMAGED});
      // The loaded mark is cleared only once the unload has worked; otherwise the queue still
      // counts as loaded and nothing is purged.
      if (rc == 0) {
        *live.LoadedByKernel = 0;
        rc = kqiExpect(fid, 4, apiPurgeQueue(context, block),
                       {lrcE_Q_NOT_EMPTY, lrcE_Q_SPACE_NOT_AVAILABLE, krcE_OBJECT_DAMAGED});
      }
    }
    // Reached from each outcome after the lookup succeeded, so a wrong type or an open queue gives
    // the lock back too.
    rc = kqiCombineCodes(rc, apiUnlockQHandle(context, block, kqaLOCK_OBJECT));
  }
  rc = refused(context, connection, selector, 9, rc);
  kqaVerbOutcome(fid, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(fid, rc);
  return 0;
}

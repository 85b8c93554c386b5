/*
 * Attribute inquiry by selector: the inquire verb on an open handle
 * (kpiKJINQ), the internal-service inquiry of an object named by an object
 * selector (kpiSPIInq1), and the converter both end in (kqiAttrsToSelectors),
 * which lays the values of an attribute record into the caller's integer
 * array and character buffer.
 *
 * Locks: the record is read under the object's lock only (never the
 * catalogue lock), so a concurrent change is never seen half applied; the
 * cluster path gives the lock up before it calls the cluster cache. A queue
 * that the store has not loaded is loaded under the same lock.
 *
 * The inquire verb converts into private copies of the caller's areas and
 * copies them back only after a success or a warning, so an error leaves the
 * caller's areas as they were; the internal-service form converts into the
 * caller's areas directly. Nothing here changes an object, so a crash in the
 * middle leaves nothing to repair beyond the locks, which the persistence
 * layer hands on.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/admin/attribute_services.h"
#include "lqm/kernel/cluster_resolution.h"
#include "lqm/catalogue/persistence_areas.h"
#include "private_storage.h"
#include "shared_memory_sets.h"
#include "trace.h"

namespace {

// The queue class the inquiry answers for; each is one or two kinds of the selector table.
uint8_t class_kinds(int32_t queueType) {
  switch (queueType) {
    case kqaQT_LOCAL:
    case kqaQT_MODEL: return kqaK_LOCAL | kqaK_MODEL;
    case kqaQT_ALIAS: return kqaK_ALIAS;
    case kqaQT_REMOTE: return kqaK_REMOTE;
    default: return 0; /* the cluster queue, or a type no queue has */
  }
}

uint32_t record_kind_of(uint32_t objectKind, int32_t queueType) {
  switch (objectKind) {
    case kqaKIND_PROCESS: return kqaREC_PROCESS;
    case kqaKIND_QMGR: return kqaREC_QMGR;
    case kqaKIND_NAMELIST: return kqaREC_NAMELIST;
    default:
      // A cluster queue's transient record has the queue common part only,
      // which lies at the same offsets in every queue record.
      return queueType == kqaQT_ALIAS ? kqaREC_ALIAS : queueType == kqaQT_REMOTE ? kqaREC_REMOTE : kqaREC_LOCAL;
  }
}

uint8_t inquire_kinds_of(uint32_t objectKind) {
  switch (objectKind) {
    case kqaKIND_QUEUE: return kqaK_QUEUES;
    case kqaKIND_PROCESS: return kqaK_PROCESS;
    case kqaKIND_QMGR: return kqaK_QMGR;
    case kqaKIND_NAMELIST: return kqaK_NAMELIST;
    default: return 0;
  }
}

// What a cluster queue answers from its transient record, and the selectors
// that end an inquiry of one at once.
bool cluster_answers(int32_t s) {
  return s == 5 || s == 6 || s == 10 || s == 20 || s == 61 || s == 2013 || s == 2016;
}
bool cluster_stops(int32_t s) { return s == 9 || s == 45 || s == 2027 || s == 2028 || s == 2029 || s == 2030; }

int32_t int_at(const void *record, uint16_t offset) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(record) + offset, sizeof v);
  return v;
}

// The caller's two areas and the warning of the walk over them.
struct Areas {
  int32_t *ints;
  int32_t intCount;
  char *chars;
  int32_t charLength;
  int32_t nextInt = 0;
  int32_t charPos = 0;
  ReturnCode warning = 0;

  void put_int(int32_t value) {
    if (nextInt < intCount) {
      ints[nextInt++] = value;
    } else if (warning != lrcW_SELECTOR_NOT_FOR_TYPE) {
      warning = lrcW_INT_ATTR_COUNT_TOO_SMALL;
    }
  }
  // Room for length bytes at the position, or the warning and null; the position moves on only when there is.
  char *take_chars(uint32_t length) {
    if (static_cast<int64_t>(charLength) - charPos >= static_cast<int64_t>(length)) {
      char *at = chars + charPos;
      charPos += static_cast<int32_t>(length);
      return at;
    }
    if (warning != lrcW_SELECTOR_NOT_FOR_TYPE && warning != lrcW_INT_ATTR_COUNT_TOO_SMALL)
      warning = lrcW_CHAR_ATTRS_TOO_SHORT;
    return nullptr;
  }
  void not_applicable(const kqaSelector *e) {
    warning = lrcW_SELECTOR_NOT_FOR_TYPE;
    if (e->Length == 0) {
      put_int(kqaNOT_APPLICABLE);
    } else if (char *at = take_chars(e->Length)) {
      std::memset(at, kqaNOT_APPLICABLE_CHAR, e->Length);
    }
  }
};

// Loads a local queue the store has not loaded, for its depth: the kernel marks
// it as its own load, so that the queue's close unloads it again.
ReturnCode load_for_depth(DapContext *context, QHandle *qh, void *record) {
  kqaLiveQueueFields live{};
  kqiLiveQueueFields(qh, &live);
  const int32_t loaded = *live.LoadedByKernel;
  *live.LoadedByKernel = 1;
  const ReturnCode rc = apiLoadQueue(context, qh->Self);
  if (rc != 0) {
    *live.LoadedByKernel = loaded;
  } else if (record != &qh->Attributes) {
    std::memcpy(record, &qh->Attributes, kqaLOCALQ_LENGTH);
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode kqiAttrsToSelectors(DapContext *context, KernelConnection *, uint32_t objectKind, void *record,
                                          const char *names, int32_t selectorCount, const int32_t *selectors,
                                          int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength,
                                          char *charAttrs, QHandle *qh) noexcept {
  xtrFNC_ENTRY(KJFN_kqiAttrsToSelectors);
  ReturnCode rc = 0;
  const int32_t queueType = objectKind == kqaKIND_QUEUE ? static_cast<QueueAttrsCommon *>(record)->QueueType : 0;
  const bool cluster = objectKind == kqaKIND_QUEUE && queueType == kqaQT_CLUSTER;
  const uint8_t kinds = inquire_kinds_of(objectKind);
  const uint8_t classKinds = objectKind == kqaKIND_QUEUE ? class_kinds(queueType) : kinds;
  const uint32_t recordKind = record_kind_of(objectKind, queueType);
  Areas areas{intAttrs, intAttrCount, charAttrs, charAttrLength};

  for (int32_t i = 0; i < selectorCount && rc == 0; ++i) {
    const int32_t s = selectors[i];
    const kqaSelector *e = kqaFindSelector(s);
    if (e == nullptr || (e->Inquire & kinds) == 0) {
      rc = krcE_SELECTOR_ERROR;
      break;
    }
    if (cluster && cluster_stops(s)) {
      areas.warning = lrcW_SELECTOR_NOT_FOR_TYPE;
      break;
    }
    if (cluster ? !cluster_answers(s) : (e->Inquire & classKinds) == 0) {
      areas.not_applicable(e);
      continue;
    }
    const uint16_t offset = e->Offset[recordKind];
    if (e->Length == 0) {
      int32_t value = 0;
      if (s == 31) {
        value = kqaCOMMAND_LEVEL;
      } else {
        value = int_at(record, offset);
        // A model queue is never loaded: its depth stays as stored.
        if (s == 3 && value == -1 && queueType == kqaQT_LOCAL && qh != nullptr) {
          rc = load_for_depth(context, qh, record);
          if (rc != 0) break;
          value = static_cast<LocalQAttrs *>(record)->CurrentDepth;
        }
      }
      areas.put_int(value);
    } else if (s == 2020) {
      const auto *head = static_cast<const NamelistAttrs *>(record);
      const int32_t count = head->NameCount < 0 ? 0 : head->NameCount > kqaMAX_NAMES ? kqaMAX_NAMES : head->NameCount;
      const uint32_t width = head->NameLength < 0 ? 0
                             : head->NameLength > kqaNAME_LENGTH ? kqaNAME_LENGTH
                                                                 : static_cast<uint32_t>(head->NameLength);
      if (char *at = areas.take_chars(static_cast<uint32_t>(count) * kqaNAME_LENGTH)) {
        for (int32_t n = 0; n < count; ++n) {
          const char *name = names != nullptr ? names + static_cast<size_t>(n) * width : nullptr;
          std::memset(at + n * kqaNAME_LENGTH, ' ', kqaNAME_LENGTH);
          if (name != nullptr) std::memcpy(at + n * kqaNAME_LENGTH, name, width);
        }
      }
    } else if (char *at = areas.take_chars(e->Length)) {
      const auto *q = static_cast<const QueueAttrsCommon *>(record);
      const bool namelistHeld = (q->ClusterFlags & kqaCLUSTER_FLAG_NAMELIST) != 0;
      // The cluster name and the cluster namelist share one field; the one not held reads blank.
      if ((s == 2029 && namelistHeld) || (s == 2030 && !namelistHeld))
        std::memset(at, ' ', e->Length);
      else
        std::memcpy(at, static_cast<const uint8_t *>(record) + offset, e->Length);
    }
  }
  if (rc == 0) rc = areas.warning;
  xtrFNC_EXIT(KJFN_kqiAttrsToSelectors, rc);
  return rc;
}

namespace {

bool blank_to_nul(const char *field, size_t length) {
  for (size_t i = 0; i < length && field[i] != '\0'; ++i)
    if (field[i] != ' ') return false;
  return true;
}

// The name to look a queue up by in the cluster cache, or null when the queue answers for itself.
const char *cluster_lookup_name(const kqaHandleFields &h, const QueueAttrsCommon *locked) {
  if (h.ObjectType != kqaKIND_QUEUE || (h.OpenOptions & kqaOPEN_INPUT_BROWSE_SET) != 0) return nullptr;
  const int32_t qt = locked->QueueType;
  if ((h.ClusterMarks & kqaMARK_CLUSTER_DESTINATION) != 0 && qt == kqaQT_LOCAL) return h.ClusterDestName;
  if ((h.ClusterMarks & kqaMARK_CLUSTER_RESOLVED) != 0 && qt == kqaQT_LOCAL) return h.ResolvedQName;
  if ((h.ClusterMarks & kqaMARK_CLUSTER_OBJECT) != 0 &&
      (qt == kqaQT_LOCAL || qt == kqaQT_MODEL || qt == kqaQT_ALIAS) &&
      !blank_to_nul(locked->ClusterOrNamelist, kqaNAME_LENGTH))
    return h.ObjectName;
  return nullptr;
}

// The transient record of a queue that the cluster cache answers for.
ReturnCode cluster_record(DapContext *context, KernelConnection *connection, const char *lookup,
                          QueueAttrsCommon *out) {
  ChannelWorkArea work;
  kqiBuildChannelWorkArea(context, &work);

  kqaConnectionFields conn{};
  kqiConnectionFields(connection, &conn);
  ReturnCode rc = 0;
  auto *cache = static_cast<CacheHandle *>(zutFromLocalAddress(*conn.CacheHandle));
  if (cache == nullptr) {
    rc = rfxConnectCache(&work, &cache, 0);
    if (rc == 0)
      *conn.CacheHandle = zutToLocalAddress(cache);
    else
      rc = rc == KJRC_STORAGE_NOT_AVAILABLE || rc == xecS_E_NO_MEM ? krcE_STORAGE_NOT_AVAILABLE : krcE_OBJECT_DAMAGED;
  }
  if (rc != 0) return rc;

  int32_t count = 1, registration = 0;
  rfxCLUSTER_Q *found[1] = {};
  rc = rfxQueryCLQ(&work, cache, 0, 0, lookup, nullptr, &count, found, &registration);
  if (rc != 0) return krcE_OBJECT_DAMAGED;
  if (count < 1 || found[0] == nullptr) {
    rc = krcE_Q_DELETED;
  } else {
    KJWQR &q = found[0]->Wqr;
    std::memset(out, 0, sizeof *out);
    std::memcpy(out->ObjectName, q.QName, kqaNAME_LENGTH);
    out->QueueType = kqaQT_CLUSTER;
    std::memcpy(out->Description, q.QDesc, kqaDESCRIPTION_LENGTH);
    out->PutInhibited = q.InhibitPut;
    out->DefaultPriority = q.DefPriority;
    out->DefaultPersistence = q.DefPersistence;
    out->DefaultBinding = q.DefBind;
    if ((q.QFlags & rfxQF_REFRESH) == 0) {
      q.QFlags |= rfxQF_REFRESH;
      // The refresh only asks the repository to send the queue again; the answer stands without it.
      const ReturnCode refresh = kqiSetRefreshBit(context, connection, lookup, 4);
      if (xcsIsStopCode(refresh)) rc = refresh;
    }
  }
  (void)rfxDeregister(&work, cache, -1, &registration);
  return rc;
}

bool copies_back(ReturnCode rc) {
  return rc == 0 || rc == lrcW_CHAR_ATTRS_TOO_SHORT || rc == lrcW_INT_ATTR_COUNT_TOO_SMALL ||
         rc == lrcW_SELECTOR_NOT_FOR_TYPE;
}

// The inquiry of an open handle's object, locked, into work copies of the caller's areas.
ReturnCode inquire_locked(DapContext *context, KernelConnection *connection, const kqaHandleFields &h,
                          QHandle *qh, bool *locked, int32_t selectorCount, int32_t *selectors,
                          int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength, char *charAttrs) {
  if (selectorCount == 0) return 0;
  QueueAttrsCommon transient;
  void *record = &qh->Attributes;
  const char *names = nullptr;
  uint32_t kind = static_cast<uint32_t>(h.ObjectType);
  if (const char *lookup = cluster_lookup_name(h, &qh->Attributes.Queue)) {
    apiUnlockQHandle(context, qh->Self, kqaLOCK_OBJECT);
    *locked = false;
    const ReturnCode rc = cluster_record(context, connection, lookup, &transient);
    if (rc != 0) return rc;
    record = &transient;
  } else if (kind == kqaKIND_NAMELIST) {
    void *block = nullptr;
    if (xcsHSHMEMBtoPTRFn(&qh->Attributes.Namelist.NamesBlock, &block) == 0) names = static_cast<char *>(block);
  }

  // One block for both copies; the sizes are the caller's, so they are added without overflow.
  const uint64_t intBytes = 4ull * static_cast<uint32_t>(intAttrCount);
  const uint64_t bytes = intBytes + static_cast<uint32_t>(charAttrLength);
  if (bytes > 0x7FFFFFFFull) return krcE_STORAGE_NOT_AVAILABLE;
  void *copies = nullptr;
  ReturnCode rc = xcsGetMem(13, xtrFID_INDEX(KJFN_kpiKJINQ), bytes > 0 ? static_cast<uint32_t>(bytes) : 1u, 0,
                            &copies);
  if (rc != 0) return aocStorageResult(KJFN_kpiKJINQ, 2, rc);
  auto *intCopy = static_cast<int32_t *>(copies);
  char *charCopy = static_cast<char *>(copies) + intBytes;
  if (intBytes > 0) std::memcpy(intCopy, intAttrs, intBytes);
  if (charAttrLength > 0) std::memcpy(charCopy, charAttrs, static_cast<uint32_t>(charAttrLength));
  // A cluster queue's record is not the QHandle's, which is no longer locked: nothing is loaded for it.
  rc = kqiAttrsToSelectors(context, connection, kind, record, names, selectorCount, selectors, intAttrCount,
                           intCopy, charAttrLength, charCopy, record == &transient ? nullptr : qh);
  if (copies_back(rc)) {
    if (intBytes > 0) std::memcpy(intAttrs, intCopy, intBytes);
    if (charAttrLength > 0) std::memcpy(charAttrs, charCopy, static_cast<uint32_t>(charAttrLength));
  }
  xcsFreeMem(13, copies);
  return rc;
}

}  // namespace

extern "C" ReturnCode kpiKJINQ(DapContext *context, zsqKernelHandle hconn, zsqKernelHandle hobj,
                               int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                               int32_t charAttrLength, char *charAttrs, int32_t *pCompCode,
                               int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiKJINQ);
  KernelConnection *connection = nullptr;
  ObjectHandle *handle = nullptr;
  kqaHandleFields h{};
  QHandle *qh = nullptr;
  bool locked = false;
  ReturnCode rc = kqaVerbHandle(hconn, hobj, &connection, &handle, &h);
  if (rc == 0) {
    if ((h.OpenOptions & kqaOPEN_INQUIRE) == 0)
      rc = lrcE_NOT_OPEN_FOR_INQUIRE;
    else if (h.ObjectType == kqaKIND_QUEUE)
      rc = kqiQPathCheck(handle);
  }
  if (rc == 0) {
    // The object named at open: an alias answers for itself, not for its target.
    rc = apiLockQHandle(context, h.Path[0].Queue, kqaLOCK_OBJECT);
    if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
      locked = true;
      qh = kqaQHandleAt(h.Path[0].Queue);
      if (rc == arcW_OBJECT_WOUNDED)
        rc = krcE_OBJECT_DAMAGED;
      else if (qh == nullptr)
        rc = krcE_UNEXPECTED_ERROR;
    }
  }
  if (rc == 0)
    rc = inquire_locked(context, connection, h, qh, &locked, selectorCount, selectors, intAttrCount, intAttrs,
                        charAttrLength, charAttrs);
  if (locked) apiUnlockQHandle(context, h.Path[0].Queue, kqaLOCK_OBJECT);
  kqaVerbOutcome(KJFN_kpiKJINQ, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiKJINQ, rc);
  return 0;
}

namespace {

int32_t inquiry_command(uint32_t kind) {
  switch (kind) {
    case kqaKIND_QUEUE: return 13;
    case kqaKIND_PROCESS: return 7;
    case kqaKIND_QMGR: return 2;
    default: return 36;
  }
}

bool evented_kind(uint32_t kind) {
  return kind == kqaKIND_QUEUE || kind == kqaKIND_PROCESS || kind == kqaKIND_QMGR || kind == kqaKIND_NAMELIST;
}

}  // namespace

extern "C" ReturnCode kpiSPIInq1(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                 int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                                 int32_t charAttrLength, char *charAttrs, int32_t *pCompCode,
                                 int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiSPIInq1);
  ReturnCode rc = 0;
  char *names = nullptr;
  KernelConnection *connection = nullptr;
  const uint32_t kind = kqaKIND_OF_TYPE(selector->ObjectType);
  if (selector->ObjectType == apiOT_NAMELIST) {
    void *buffer = nullptr;
    rc = xcsGetMem(13, xtrFID_INDEX(KJFN_kpiSPIInq1), kqaNAMES_BUFFER_LENGTH, 0, &buffer);
    if (rc != 0)
      rc = aocStorageResult(KJFN_kpiSPIInq1, 3, rc);
    else
      names = static_cast<char *>(buffer);
  }
  if (rc == 0) rc = kqiConnectionFromHandle(hconn, &connection);
  if (rc == 0 && selector->ObjectType == apiOT_OBJECT_LIST) {
    rc = kqiInqObjectList(context, hconn, selector, selectorCount, selectors, intAttrCount, intAttrs,
                          charAttrLength, charAttrs);
  } else if (rc == 0) {
    kqaConnectionFields conn{};
    kqiConnectionFields(connection, &conn);
    const uint32_t bits = kqaNoUser(&selector->AlternateUser) ? kqaAUTH_DISPLAY
                                                              : kqaAUTH_DISPLAY | kqaAUTH_ALTERNATE_USER;
    rc = kqiAuthorityChecks(context, conn.User, 0, selector->ObjectName, selector->ObjectType,
                            &selector->AlternateUser, bits, 0);
    QHandleAttributes copy;
    std::memset(&copy, 0, sizeof copy);
    if (names != nullptr) kqaSetNamesOf(&copy, names);
    HSHMEMB block = NULL_HSHMEMB;
    if (rc == 0)
      rc = kqaEnquireObject(context, selector->ObjectName, selector->ObjectType, &copy, &block, kqaLOCK_OBJECT,
                            KJFN_kpiSPIInq1, 2);
    if (rc == 0) {
      rc = kqiAttrsToSelectors(context, connection, kind, &copy, names, selectorCount, selectors, intAttrCount,
                               intAttrs, charAttrLength, charAttrs, kqaQHandleAt(block));
      apiUnlockQHandle(context, block, kqaLOCK_OBJECT);
    }
    if (rc == lrcE_NOT_AUTHORIZED && evented_kind(kind)) {
      const ReturnCode event = kqaAuthorityEvent(context, connection, selector, inquiry_command(kind));
      if (xcsIsStopCode(event)) rc = event;
    }
  }
  if (names != nullptr) xcsFreeMem(13, names);
  kqaVerbOutcome(KJFN_kpiSPIInq1, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiSPIInq1, rc);
  return 0;
}

/*
 * Attribute change by selector: the set verb on a handle opened for setting
 * (kpiKJSET), the internal-service alter of an object named by an object
 * selector (kpiSPISet1), the converter both use, as definition does
 * (kqiSelectorsToAttrs), and the check that an open handle's resolution path
 * still stands (kqiQPathCheck).
 *
 * The converter validates every new value and merges the accepted ones into
 * a private copy of the record; only a list that passed as a whole goes on to
 * kqiUpdateQAttrs or kqiSetNonQueue (attribute_apply.cpp), which write it.
 *
 * Locks: a queue's catalogue and object locks are taken together before its
 * record is copied and are held through the converter into kqiUpdateQAttrs,
 * which releases them; every failure before that releases both here. A crash
 * before the write leaves the object as it was.
 */
#include <climits>
#include <cstring>

#include "code_pages.h"
#include "configuration_files.h"
#include "ffst.h"
#include "lqm/admin/attribute_services.h"
#include "lqm/store/store_memory.h"
#include "object_names.h"
#include "trace.h"

namespace {

// ---- what each settable selector accepts -------------------------------------

struct Range {
  int32_t selector;
  int32_t low;
  int32_t high;
};
// Integer selectors with a plain range; 2, 7, 13 and 15 are checked by rule below.
constexpr Range kRanges[] = {
    {1, INT32_MIN, INT32_MAX}, {4, INT32_MIN, INT32_MAX}, {5, 0, 1},   {6, 0, 9},     {8, 0, 1},
    {9, 0, 1},                 {10, 0, 1},                {11, 0, INT32_MAX},         {12, 0, 1},
    {16, 0, 1},                {21, 0, INT32_MAX},        {22, 0, INT32_MAX},         {23, 0, 1},
    {24, 0, 1},                {25, 0, INT32_MAX},        {26, 0, 9},  {28, 0, 3},    {29, 1, INT32_MAX},
    {33, 1, 999999999},        {34, 0, 1},                {40, 0, 100}, {41, 0, 100}, {42, 0, 1},
    {43, 0, 1},                {44, 0, 1},                {45, 1, 2},  {46, 0, 2},    {47, 0, 1},
    {48, 0, 1},                {49, 0, 1},                {50, 0, 1},  {52, 0, 1},    {53, 0, 1},
    {54, 0, INT32_MAX},        {55, 0, 1},                {56, 0, 1},  {58, 0, INT32_MAX}, {61, 0, 1},
};

// Character selectors whose value must be a valid object name (blanks allowed).
bool is_name_value(int32_t s) {
  switch (s) {
    case 2002: case 2006: case 2008: case 2012: case 2019: case 2024:
    case 2025: case 2029: case 2030: case 2035: case 2036: return true;
    default: return false;
  }
}

constexpr int32_t kMaxMessageLengthLimit = 104857600;
constexpr int32_t kQMgrMinMessageLength = 32768;
constexpr int64_t kQueueFileOverhead = 262144;
// The effective tuning values bounding a set; the defaults stand for a value not settled yet.
constexpr uint32_t kTuneMaxQDepthLimit = 29;
constexpr uint32_t kDefaultQFileSize = 2147483647u;
constexpr uint32_t kDefaultMaxQDepthLimit = 640000u;

uint32_t tuning(uint32_t word, uint32_t fallback) {
  const TuningParameters *t = zutSessionTuningParameters();
  return t != nullptr && t->Word[word] != zutTUNING_NOT_GIVEN ? t->Word[word] : fallback;
}

// A code page the queue manager can work in.
bool usable_ccsid(int32_t value) {
  if (value < 0 || value > 65535) return false;
  uint32_t type[2] = {0, 0};
  if (xcsQueryCCSIDType(static_cast<uint32_t>(value), type) != 0) return false;
  return (type[0] == 2 || type[0] == 3 || type[0] == 5 || type[0] == 6) && type[1] != 2;
}

bool in_range(int32_t s, int32_t value, uint8_t kindBit) {
  switch (s) {
    case 7: return kindBit == kqaK_MODEL ? value == 2 || value == 3 : value == 1;
    case 13:
      if (kindBit == kqaK_QMGR)
        return value >= kQMgrMinMessageLength && value <= kMaxMessageLengthLimit &&
               value + kQueueFileOverhead <= static_cast<int64_t>(tuning(aqsTUNE_Q_FILE_SIZE, kDefaultQFileSize));
      return value >= 0 && value <= kMaxMessageLengthLimit;
    case 15:
      return value >= 0 && static_cast<int64_t>(value) <= tuning(kTuneMaxQDepthLimit, kDefaultMaxQDepthLimit);
    default:
      for (const Range &r : kRanges)
        if (r.selector == s) return value >= r.low && value <= r.high;
      return false;
  }
}

// ---- the walk ------------------------------------------------------------------

bool starts_blank(const char *field) { return field[0] == ' ' || field[0] == '\0'; }

struct Walk {
  ReturnCode call = 0; /* integer values missing, a selector not in the table, the code page */
  ReturnCode attr = 0; /* the first value, name or length error; kind refusals replace it */

  void refused_kind(int32_t *entry) {
    *entry = KJRC_SELECTOR_NOT_FOR_TYPE;
    attr = krcE_SELECTOR_NOT_FOR_TYPE;
  }
  void bad_value(int32_t *entry, int32_t reason) {
    *entry = reason;
    if (attr == 0) attr = krcE_ATTRIBUTE_VALUE_INVALID;
  }
};

uint8_t change_kind_of(uint32_t objectKind, const void *record) {
  switch (objectKind) {
    case kqaKIND_QUEUE:
      switch (static_cast<const QueueAttrsCommon *>(record)->QueueType) {
        case kqaQT_LOCAL: return kqaK_LOCAL;
        case kqaQT_MODEL: return kqaK_MODEL;
        case kqaQT_ALIAS: return kqaK_ALIAS;
        default: return kqaK_REMOTE;
      }
    case kqaKIND_PROCESS: return kqaK_PROCESS;
    case kqaKIND_QMGR: return kqaK_QMGR;
    case kqaKIND_NAMELIST: return kqaK_NAMELIST;
    default: return 0;
  }
}

// The 48 bytes of a name of the given width, blank-padded.
void padded_name(const char *name, int32_t width, char out[kqaNAME_LENGTH]) {
  std::memset(out, ' ', kqaNAME_LENGTH);
  std::memcpy(out, name, static_cast<size_t>(width));
}

// NamelistNames: a count block, then count names of the given length.
void change_names(Walk &w, NamelistAttrs *head, char *names, const char *chars, int64_t left, int32_t *pos,
                  int32_t *entry) {
  if (left < 8) {
    if (w.attr == 0) {
      *entry = KJRC_CHAR_ATTR_LENGTH_ERROR;
      w.attr = krcE_CHAR_ATTR_LENGTH_ERROR;
    }
    return;
  }
  int32_t count, width;
  std::memcpy(&count, chars + *pos, 4);
  std::memcpy(&width, chars + *pos + 4, 4);
  *pos += 8;
  // A count or length error replaces whatever error the walk holds.
  if (count < 0 || count > kqaMAX_NAMES) {
    *entry = KJRCCF_CFSL_COUNT_ERROR;
    w.attr = krcE_ATTRIBUTE_VALUE_INVALID;
    return;
  }
  // A length below 1 is refused too: no name could be read by it.
  if (width < 1 || width > kqaNAME_LENGTH) {
    *entry = KJRCCF_CFSL_STRING_LENGTH_ERR;
    w.attr = krcE_ATTRIBUTE_VALUE_INVALID;
    return;
  }
  const int64_t bytes = static_cast<int64_t>(count) * width;
  if (left < bytes + 8) {
    *entry = KJRC_CHAR_ATTR_LENGTH_ERROR;
    if (w.attr == 0) w.attr = krcE_CHAR_ATTR_LENGTH_ERROR;
    return;
  }
  const char *given = chars + *pos;
  char name[kqaNAME_LENGTH];
  for (int32_t n = 0; n < count; ++n) {
    padded_name(given + static_cast<size_t>(n) * width, width, name);
    if (zapCheckValidName(name, zapNAME_ALL_BLANK_ALLOWED, nullptr) != 0) {
      w.bad_value(entry, KJRCCF_OBJECT_NAME_ERROR);
      break;
    }
  }
  if (w.attr == 0 && names == nullptr) {
    xcsFFST(13, xtrFID_INDEX(KJFN_kqiSelectorsToAttrs), 1, lrcE_UNEXPECTED_ERROR, xcsInserts(), nullptr, 0, 0);
    w.call = krcE_UNEXPECTED_ERROR;
  } else if (w.attr == 0) {
    // Blank names are dropped: only those that pass without the blank allowance are kept.
    int32_t kept = 0;
    for (int32_t n = 0; n < count; ++n) {
      padded_name(given + static_cast<size_t>(n) * width, width, name);
      if (zapCheckValidName(name, 0, nullptr) != 0) continue;
      std::memcpy(names + static_cast<size_t>(kept) * width, given + static_cast<size_t>(n) * width,
                  static_cast<size_t>(width));
      ++kept;
    }
    head->NameCount = kept;
    head->NameLength = width;
    head->NamesLength = kept * width;
  }
  *pos += static_cast<int32_t>(bytes);
}

// The checks of a queue's cluster, usage and initiation queue after the walk; 0 or the last failing check's code.
ReturnCode queue_checks(uint8_t kindBit, void *record, const char cluster[kqaNAME_LENGTH],
                        const char namelist[kqaNAME_LENGTH]) {
  ReturnCode rc = 0;
  auto *q = static_cast<QueueAttrsCommon *>(record);
  const bool clusterGiven = !starts_blank(cluster), namelistGiven = !starts_blank(namelist);
  if (clusterGiven && namelistGiven) {
    rc = lrcE_CLUSTER_SET_ERROR;
  } else if (clusterGiven) {
    std::memcpy(q->ClusterOrNamelist, cluster, kqaNAME_LENGTH);
    q->ClusterFlags &= ~static_cast<int32_t>(kqaCLUSTER_FLAG_NAMELIST);
  } else {
    std::memcpy(q->ClusterOrNamelist, namelist, kqaNAME_LENGTH);
    q->ClusterFlags |= static_cast<int32_t>(kqaCLUSTER_FLAG_NAMELIST);
  }
  if (kindBit == kqaK_LOCAL || kindBit == kqaK_MODEL) {
    auto *local = static_cast<LocalQAttrs *>(record);
    if (local->QueueUsage == 1 && (clusterGiven || namelistGiven)) rc = lrcE_USAGE_CLUSTER_SET_ERROR;
    if (std::memcmp(local->InitiationQueueName, q->ObjectName, kqaNAME_LENGTH) == 0) rc = lrcE_S_OBJECT_NAME_ERROR;
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode kqiSelectorsToAttrs(DapContext *, KernelConnection *, uint32_t applicationFlag,
                                          uint32_t objectKind, void *record, int32_t selectorCount,
                                          const int32_t *selectors, int32_t intAttrCount, const int32_t *intAttrs,
                                          int32_t charAttrLength, const char *charAttrs,
                                          int32_t *attrErrors) noexcept {
  xtrFNC_ENTRY(KJFN_kqiSelectorsToAttrs);
  Walk w;
  if (selectorCount > 0) std::memset(attrErrors, 0, static_cast<size_t>(selectorCount) * sizeof *attrErrors);
  const uint8_t kindBit = change_kind_of(objectKind, record);
  const uint32_t recordKind = kqaRecordKindOf(kindBit);
  auto *bytes = static_cast<uint8_t *>(record);
  auto *q = static_cast<QueueAttrsCommon *>(record);

  // The cluster name and namelist share one field: the walk gathers both and settles them after.
  char cluster[kqaNAME_LENGTH], namelist[kqaNAME_LENGTH];
  std::memset(cluster, ' ', sizeof cluster);
  std::memset(namelist, ' ', sizeof namelist);
  if (objectKind == kqaKIND_QUEUE && kindBit != kqaK_MODEL)
    std::memcpy((q->ClusterFlags & kqaCLUSTER_FLAG_NAMELIST) != 0 ? namelist : cluster, q->ClusterOrNamelist,
                kqaNAME_LENGTH);

  int32_t nextInt = 0, pos = 0;
  for (int32_t i = 0; i < selectorCount; ++i) {
    const int32_t s = selectors[i];
    int32_t *entry = &attrErrors[i];
    const kqaSelector *e = kqaFindSelector(s);
    if (e == nullptr || (e->AppSet | e->AdminSet) == 0) {
      w.call = krcE_SELECTOR_ERROR;
      break;
    }
    const uint8_t settable = applicationFlag != 0 ? e->AppSet : e->AdminSet;
    const uint16_t offset = e->Offset[recordKind];
    if (e->Length == 0) {
      if (nextInt >= intAttrCount) {
        if (s == 2) {
          w.call = lrcE_S_QM_CCSID_ERROR;
          *entry = lpiRC_QM_CCSID_ERROR;
        } else {
          w.call = krcE_INT_ATTR_COUNT_ERROR;
          *entry = KJRC_INT_ATTR_COUNT_ERROR;
        }
        continue;
      }
      const int32_t value = intAttrs[nextInt++];
      if (s == 2 && !usable_ccsid(value)) {
        w.call = lrcE_S_QM_CCSID_ERROR;
        *entry = lpiRC_QM_CCSID_ERROR;
      } else if ((settable & kindBit) == 0) {
        w.refused_kind(entry);
      } else if (s != 2 && !in_range(s, value, kindBit)) {
        w.bad_value(entry, KJRCCF_ATTR_VALUE_ERROR);
      } else {
        std::memcpy(bytes + offset, &value, sizeof value);
      }
      continue;
    }
    if ((settable & kindBit) == 0) {
      w.refused_kind(entry); /* the character position stays */
      continue;
    }
    const int64_t left = static_cast<int64_t>(charAttrLength) - pos;
    if (s == 2020) {
      change_names(w, static_cast<NamelistAttrs *>(record), kqaNamesOf(record), charAttrs, left, &pos, entry);
      continue;
    }
    if (left < e->Length) {
      if (w.attr == 0) {
        *entry = KJRC_CHAR_ATTR_LENGTH_ERROR;
        w.attr = krcE_CHAR_ATTR_LENGTH_ERROR;
      }
      continue;
    }
    char *field = s == 2029 ? cluster : s == 2030 ? namelist : reinterpret_cast<char *>(bytes + offset);
    // A NUL in the value ends it: the field is blanked from there.
    kqaSetCharField(field, e->Length, charAttrs + pos);
    pos += e->Length;
    if (is_name_value(s) && zapCheckValidName(field, zapNAME_ALL_BLANK_ALLOWED, nullptr) != 0)
      w.bad_value(entry, KJRCCF_OBJECT_NAME_ERROR);
  }

  ReturnCode rc = objectKind == kqaKIND_QUEUE ? queue_checks(kindBit, record, cluster, namelist) : 0;
  if (rc == 0) rc = w.call != 0 ? w.call : w.attr;
  xtrFNC_EXIT(KJFN_kqiSelectorsToAttrs, rc);
  return rc;
}

extern "C" ReturnCode kqiQPathCheck(const ObjectHandle *handle) noexcept {
  xtrFNC_ENTRY(KJFN_kqiQPathCheck);
  ReturnCode rc = 0;
  kqaHandleFields h{};
  kqiHandleFields(handle, &h);
  if (h.Path[0].InUse == 0) {
    xcsFFST(13, xtrFID_INDEX(KJFN_kpiKJSET), 1, xecF_E_UNEXPECTED_SWITCH, xcsInserts(), nullptr, 0, 0);
    rc = krcE_UNEXPECTED_ERROR;
  }
  for (int32_t i = 0; rc == 0 && i < kqaPATH_STEPS && h.Path[i].InUse != 0; ++i) {
    QHandle *qh = kqaQHandleAt(h.Path[i].Queue);
    if (qh == nullptr) {
      rc = krcE_UNEXPECTED_ERROR;
      break;
    }
    kqaLiveQueueFields live{};
    kqiLiveQueueFields(qh, &live);
    if (*live.ChangeCount != h.Path[i].ChangeCount)
      rc = krcE_OBJECT_CHANGED;
    else if (*live.Deleted != 0)
      rc = krcE_Q_DELETED;
  }
  xtrFNC_EXIT(KJFN_kqiQPathCheck, rc);
  return rc;
}

namespace {

// The set verb's reason for a value error: the selector of the last refused value decides.
ReturnCode application_value_error(int32_t selectorCount, const int32_t *selectors, const int32_t *errors) {
  ReturnCode rc = krcE_ATTRIBUTE_VALUE_INVALID;
  for (int32_t i = 0; i < selectorCount; ++i) {
    if (errors[i] != KJRCCF_ATTR_VALUE_ERROR) continue;
    switch (selectors[i]) {
      case 9:
      case 10: rc = krcE_INHIBIT_VALUE_ERROR; break;
      case 24: rc = krcE_TRIGGER_CONTROL_ERROR; break;
      case 26: rc = krcE_TRIGGER_MSG_PRIORITY_ERR; break;
      case 28: rc = krcE_TRIGGER_TYPE_ERROR; break;
      case 29: rc = krcE_TRIGGER_DEPTH_ERROR; break;
      default: rc = krcE_ATTRIBUTE_VALUE_INVALID; break;
    }
  }
  return rc;
}

// The converter's outcome as the set verb reports it to the application.
ReturnCode application_outcome(ReturnCode rc, int32_t selectorCount, const int32_t *selectors,
                               const int32_t *errors) {
  switch (rc) {
    case 0:
    case krcE_CHAR_ATTR_LENGTH_ERROR:
    case krcE_INT_ATTR_COUNT_ERROR:
    case krcE_SELECTOR_ERROR: return rc;
    case krcE_SELECTOR_NOT_FOR_TYPE: return krcE_SELECTOR_ERROR;
    case krcE_ATTRIBUTE_VALUE_INVALID: return application_value_error(selectorCount, selectors, errors);
    default: xcsFFSTUnexpectedRC(KJFN_kpiKJSET, 3, rc); return krcE_UNEXPECTED_ERROR;
  }
}

// The selector count the verbs' private arrays hold; the server-side checks admit no other.
ReturnCode count_checked(int32_t selectorCount) {
  if (selectorCount < 0) return lrcE_SELECTOR_COUNT_ERROR;
  if (selectorCount > kqaMAX_SELECTORS) return lrcE_SELECTOR_LIMIT_EXCEEDED;
  return 0;
}

}  // namespace

extern "C" ReturnCode kpiKJSET(DapContext *context, zsqKernelHandle hconn, zsqKernelHandle hobj,
                               int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                               int32_t charAttrLength, char *charAttrs, int32_t *pCompCode,
                               int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiKJSET);
  KernelConnection *connection = nullptr;
  ObjectHandle *handle = nullptr;
  kqaHandleFields h{};
  ReturnCode rc = count_checked(selectorCount);
  if (rc == 0) rc = kqaVerbHandle(hconn, hobj, &connection, &handle, &h);
  if (rc == 0) {
    if ((h.OpenOptions & kqaOPEN_SET) == 0) {
      rc = krcE_NOT_OPEN_FOR_SET;
    } else if (h.ObjectType != kqaKIND_QUEUE) {
      xcsFFST(13, xtrFID_INDEX(KJFN_kpiKJSET), 1, xecF_E_UNEXPECTED_SWITCH,
              xcsInserts(static_cast<uint32_t>(h.ObjectType)), nullptr, 0, 0);
      rc = krcE_UNEXPECTED_ERROR;
    } else {
      rc = kqiQPathCheck(handle);
    }
  }
  if (rc == 0) {
    // The queue named at open, so that setting through an alias changes the alias.
    const HSHMEMB block = h.Path[0].Queue;
    rc = apiLockQHandle(context, block, kqaLOCK_BOTH);
    QHandle *qh = rc == 0 ? kqaQHandleAt(block) : nullptr;
    if (rc == arcW_OBJECT_WOUNDED || (rc == 0 && qh == nullptr)) {
      apiUnlockQHandle(context, block, kqaLOCK_BOTH);
      rc = rc == 0 ? krcE_UNEXPECTED_ERROR : krcE_OBJECT_DAMAGED;
    } else if (rc == 0) {
      QHandleAttributes changed, old;
      std::memcpy(&changed, &qh->Attributes, sizeof changed);
      std::memcpy(&old, &qh->Attributes, sizeof old);
      int32_t errors[kqaMAX_SELECTORS];
      rc = kqiSelectorsToAttrs(context, connection, 1, kqaKIND_QUEUE, &changed, selectorCount, selectors,
                               intAttrCount, intAttrs, charAttrLength, charAttrs, errors);
      if (rc != 0 || selectorCount == 0) {
        apiUnlockQHandle(context, block, kqaLOCK_BOTH);
        rc = application_outcome(rc, selectorCount, selectors, errors);
      } else {
        rc = kqiUpdateQAttrs(context, connection, 1, qh, &changed, &old, 0);
      }
    }
  }
  kqaVerbOutcome(KJFN_kpiKJSET, 4, rc, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiKJSET, rc);
  return 0;
}

namespace {

// The integer value of the selector at index i: one element per integer selector before it.
int32_t integer_of(int32_t i, const int32_t *selectors, const int32_t *intAttrs) {
  int32_t n = 0;
  for (int32_t k = 0; k < i; ++k)
    if (selectors[k] >= kqaFIRST_INTEGER_SELECTOR && selectors[k] <= kqaLAST_INTEGER_SELECTOR) ++n;
  return intAttrs[n];
}

// A dynamic queue cannot take the cell scope: its name lives only as long as the queue.
ReturnCode dynamic_scope(const LocalQAttrs *old, int32_t selectorCount, const int32_t *selectors,
                         const int32_t *intAttrs, int32_t *attrErrors) {
  ReturnCode rc = 0;
  if (old->Q.QueueType != kqaQT_LOCAL || old->DefinitionKind == kqaDK_PREDEFINED) return 0;
  for (int32_t i = 0; i < selectorCount; ++i) {
    if (selectors[i] == 45 && integer_of(i, selectors, intAttrs) == 2) {
      attrErrors[i] = KJRC_SELECTOR_NOT_FOR_TYPE;
      rc = lrcE_DYNAMIC_Q_SCOPE_ERROR;
    }
  }
  return rc;
}

ReturnCode alter_queue(DapContext *context, KernelConnection *connection, const ObjectSelector *selector,
                       uint32_t force, int32_t selectorCount, const int32_t *selectors, int32_t intAttrCount,
                       const int32_t *intAttrs, int32_t charAttrLength, const char *charAttrs,
                       int32_t *attrErrors) {
  QHandleAttributes changed;
  HSHMEMB block = NULL_HSHMEMB;
  ReturnCode rc = kqaEnquireObject(context, selector->ObjectName, selector->ObjectType, &changed, &block,
                                   kqaLOCK_BOTH, KJFN_kpiSPISet1, 1);
  if (rc != 0) return rc;
  QHandleAttributes old;
  std::memcpy(&old, &changed, sizeof old);
  rc = kqiSelectorsToAttrs(context, connection, 0, kqaKIND_QUEUE, &changed, selectorCount, selectors,
                           intAttrCount, intAttrs, charAttrLength, charAttrs, attrErrors);
  if (rc == 0 && selectorCount != 0) rc = dynamic_scope(&old.Local, selectorCount, selectors, intAttrs, attrErrors);
  QHandle *qh = kqaQHandleAt(block);
  if (rc == 0 && qh == nullptr) rc = krcE_UNEXPECTED_ERROR;
  if (rc != 0 || selectorCount == 0) {
    apiUnlockQHandle(context, block, kqaLOCK_BOTH);
    return rc;
  }
  return kqiUpdateQAttrs(context, connection, 0, qh, &changed, &old, force);
}

int32_t alter_command(uint32_t kind) {
  switch (kind) {
    case kqaKIND_QUEUE: return 8;
    case kqaKIND_PROCESS: return 3;
    case kqaKIND_QMGR: return 1;
    default: return 32;
  }
}

}  // namespace

extern "C" ReturnCode kpiSPISet1(DapContext *context, zsqKernelHandle hconn, ObjectSelector *selector,
                                 int32_t option, int32_t selectorCount, int32_t *selectors, int32_t intAttrCount,
                                 int32_t *intAttrs, int32_t charAttrLength, char *charAttrs, int32_t *attrErrors,
                                 int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiSPISet1);
  KernelConnection *connection = nullptr;
  const uint32_t kind = kqaKIND_OF_TYPE(selector->ObjectType);
  const uint32_t force = option == 1 ? 1u : 0u;
  ReturnCode rc = count_checked(selectorCount);
  if (rc == 0) rc = kqiConnectionFromHandle(hconn, &connection);
  if (rc == 0) {
    kqaConnectionFields conn{};
    kqiConnectionFields(connection, &conn);
    const uint32_t bits = kqaNoUser(&selector->AlternateUser) ? kqaAUTH_CHANGE
                                                              : kqaAUTH_CHANGE | kqaAUTH_ALTERNATE_USER;
    rc = kqiAuthorityChecks(context, conn.User, 0, selector->ObjectName, selector->ObjectType,
                            &selector->AlternateUser, bits, 0);
    if (rc == 0 && (selector->ObjectType & apiOT_QUEUE) != 0)
      rc = alter_queue(context, connection, selector, force, selectorCount, selectors, intAttrCount, intAttrs,
                       charAttrLength, charAttrs, attrErrors);
    else if (rc == 0)
      rc = kqiSetNonQueue(context, connection, selector->ObjectName, kind, selectorCount, selectors, intAttrCount,
                          intAttrs, charAttrLength, charAttrs, attrErrors, force);
    if (rc == lrcE_NOT_AUTHORIZED && (kind == kqaKIND_QUEUE || kind == kqaKIND_PROCESS || kind == kqaKIND_QMGR ||
                                      kind == kqaKIND_NAMELIST)) {
      const ReturnCode event = kqaAuthorityEvent(context, connection, selector, alter_command(kind));
      if (xcsIsStopCode(event)) rc = event;
    }
  }
  kqaVerbOutcome(KJFN_kpiSPISet1, 2, rc, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiSPISet1, rc);
  return 0;
}

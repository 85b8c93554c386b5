/*
 * The dispatch routines of the name service and the user-identifier service
 * (name_services.h): each asks the service's components in chain order and
 * turns their answers into one internal result.
 *
 * The walk runs under a recovery point, so a fault inside a component ends
 * the call with 0x20800893 instead of the process; the stretch holds no
 * objects with destructors. The chains are only read here (a process changes
 * them before and after its threads call), and each walk keeps its own
 * cursor, so any number of threads may call at once.
 */
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "name_services.h"
#include "recovery.h"
#include "trace.h"

namespace {

enum class Operation { Lookup, Insert, Delete, Find };

struct Call {
  Operation op;
  FunctionId fid;
  const char *queueName;
  char *owner;         // lookup: written by the component
  const char *ownerIn; // insert
  void *value1;        // find: passed through
  void *value2;
};

uint32_t slot_of(Operation op) {
  switch (op) {
    case Operation::Lookup: return zfdFUNCTION_LOOKUP;
    case Operation::Insert: return zfdFUNCTION_INSERT;
    case Operation::Delete: return zfdFUNCTION_DELETE;
    case Operation::Find: break;
  }
  return zfrFUNCTION_FIND;
}

// The reason that says "no such entry". An insert has none: a component that
// answers one with 2288 failed in a way the service does not foresee.
bool is_not_found(Operation op, int32_t reason) {
  switch (op) {
    case Operation::Lookup:
    case Operation::Delete: return reason == KJRC_UNKNOWN_Q_NAME;
    case Operation::Find: return reason == KJRC_USER_ID_NOT_AVAILABLE;
    case Operation::Insert: break;
  }
  return false;
}

// What a walk answers when no component settles it.
ReturnCode initial_result(Operation op) {
  switch (op) {
    case Operation::Insert: return zrcF_SERVICE_ERROR;
    case Operation::Delete: return 0;
    default: break;
  }
  return zrcF_NOT_FOUND;
}

bool is_generic(ReturnCode rc) {
  return xcsIsStopCode(rc) || rc == krcE_STORAGE_NOT_AVAILABLE || rc == krcE_RESOURCE_PROBLEM ||
         rc == krcE_UNEXPECTED_ERROR;
}

void invoke(const Call &c, zfpEntryPoint slot, char *qm, void *data, int32_t *continuation, int32_t *compCode,
            int32_t *reason) {
  char *queue = const_cast<char *>(c.queueName);
  switch (c.op) {
    case Operation::Lookup:
      reinterpret_cast<zfdLookupFunction>(slot)(qm, queue, c.owner, data, continuation, compCode, reason);
      break;
    case Operation::Insert:
      reinterpret_cast<zfdInsertFunction>(slot)(qm, queue, const_cast<char *>(c.ownerIn), data, continuation,
                                                compCode, reason);
      break;
    case Operation::Delete:
      reinterpret_cast<zfdDeleteFunction>(slot)(qm, queue, data, continuation, compCode, reason);
      break;
    case Operation::Find:
      reinterpret_cast<zfrFindFunction>(slot)(qm, c.value1, c.value2, data, continuation, compCode, reason);
      break;
  }
}

// A component's answer that is not one of the operation's own.
ReturnCode unexpected_answer(const Call &c, const EntryPointVector *epv, int32_t compCode, int32_t reason) {
  char name[zfpNAME_LENGTH + 1], text[64];
  std::memcpy(name, epv->Name, zfpNAME_LENGTH);
  name[zfpNAME_LENGTH] = '\0';
  std::snprintf(text, sizeof text, "CompCode = %ld, Reason = %ld", static_cast<long>(compCode),
                static_cast<long>(reason));
  xcsFFST(28, xtrFID_INDEX(c.fid), 3, zrcF_COMPONENT_SETUP_ERROR,
          xcsInserts(static_cast<uint32_t>(compCode), static_cast<uint32_t>(reason), name, text), nullptr, 0, 0);
  return zrcF_UNEXPECTED;
}

/*
 * The walk. A settled answer ends it: *settled is then true and the result
 * final; otherwise the answer only updates *remembered.
 */
ReturnCode judge(const Call &c, const EntryPointVector *epv, bool named, int32_t continuation, int32_t compCode,
                 int32_t reason, ReturnCode *remembered, bool *settled) {
  *settled = true;
  if (compCode == 0) return 0;
  if (reason == KJRC_SERVICE_NOT_AVAILABLE) return zrcF_SERVICE_NOT_AVAILABLE;
  if (reason == KJRC_SERVICE_ERROR) return c.op == Operation::Find ? zrcF_SERVICE_NOT_AVAILABLE : zrcF_SERVICE_ERROR;
  ReturnCode soft = 0;
  if (is_not_found(c.op, reason))
    soft = zrcF_NOT_FOUND;
  else if (c.op == Operation::Insert && reason == KJRC_Q_ALREADY_EXISTS)
    soft = zrcF_ENTRY_EXISTS;
  else
    return unexpected_answer(c, epv, compCode, reason);
  if (named || continuation == 1) return soft;
  *remembered = soft;
  *settled = false;
  return 0;
}

ReturnCode walk(const Call &c, ServiceAnchor *anchor, const char *qmName, const char *component) {
  if (anchor == nullptr || std::memcmp(anchor->StrucId, zfpSERVICE_ANCHOR_EYE, 4) != 0)
    return zrcF_BAD_SERVICE_HANDLE;
  ReturnCode rc = zfp_ss_lock_service(anchor);
  ReturnCode result = 0;
  EntryPointVector *epv = nullptr;
  ReturnCode irc = zfp_ss_getfirst_component(anchor, &epv);
  if (irc == zrcF_NOT_FOUND) {
    result = c.op == Operation::Lookup || c.op == Operation::Find ? zrcF_NOT_FOUND : zrcF_SERVICE_ERROR;
  } else if (irc != 0) {
    xcsFFSTUnexpectedRC(c.fid, 2, irc);
    result = krcE_UNEXPECTED_ERROR;
  } else {
    const bool named = component != nullptr && component[0] != '\0';
    ReturnCode remembered = initial_result(c.op);
    bool settled = false;
    char qm[zfpNAME_LENGTH + 1];
    while (!settled && epv != nullptr) {
      if (!named || zfpSameName48(epv->Name, component)) {
        const zfpEntryPoint slot = zfpComponentSlot(epv, slot_of(c.op));
        if (slot == nullptr) {
          if (named) {
            result = zrcF_NOT_FOUND;
            settled = true;
          }
        } else {
          // A fresh copy for each component: one may write into the name it was given.
          zfpCopyName48(qm, qmName);
          int32_t continuation = 0, compCode = 0, reason = 0;
          invoke(c, slot, qm, epv->ComponentData, &continuation, &compCode, &reason);
          result = judge(c, epv, named, continuation, compCode, reason, &remembered, &settled);
          // The named component has answered: no other carries its name.
          if (named) settled = true;
        }
      }
      if (settled) break;
      irc = zfp_ss_getnext_component(anchor, &epv);
      if (irc != 0 && irc != zrcF_NOT_FOUND) {
        xcsFFSTUnexpectedRC(c.fid, 2, irc);
        result = krcE_UNEXPECTED_ERROR;
        settled = true;
      }
    }
    if (!settled) result = remembered;
  }
  rc = zfpCombineCodes(rc, zfp_ss_unlock_service(anchor));
  return zfpCombineCodes(result, rc);
}

ReturnCode dispatch(const Call &c, ServiceAnchor *anchor, const char *qmName, const char *component) {
  volatile ReturnCode rc = 0;
  xehRecoveryFrame frame;
  if (sigsetjmp(frame.Env, 1) != 0) {
    rc = krcE_UNEXPECTED_ERROR;
  } else if (ReturnCode prc = xehPushRecovery(&frame); prc != 0) {
    if (!is_generic(prc)) xcsFFSTUnexpectedRC(c.fid, 1, prc);
    rc = krcE_UNEXPECTED_ERROR;
  } else {
    rc = walk(c, anchor, qmName, component);
    (void)xehPopRecovery(&frame);
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode zfd_ns_pubq_lookup(ServiceAnchor *anchor, const char *qmName, const char *component,
                                         const char *queueName, char *owner) noexcept {
  xtrFNC_ENTRY(KJFN_zfd_ns_pubq_lookup);
  const Call c{Operation::Lookup, KJFN_zfd_ns_pubq_lookup, queueName, owner, nullptr, nullptr, nullptr};
  const ReturnCode rc = dispatch(c, anchor, qmName, component);
  xtrFNC_EXIT(KJFN_zfd_ns_pubq_lookup, rc);
  return rc;
}

extern "C" ReturnCode zfd_ns_pubq_insert(ServiceAnchor *anchor, const char *qmName, const char *component,
                                         const char *queueName, const char *owner) noexcept {
  xtrFNC_ENTRY(KJFN_zfd_ns_pubq_insert);
  const Call c{Operation::Insert, KJFN_zfd_ns_pubq_insert, queueName, nullptr, owner, nullptr, nullptr};
  const ReturnCode rc = dispatch(c, anchor, qmName, component);
  xtrFNC_EXIT(KJFN_zfd_ns_pubq_insert, rc);
  return rc;
}

extern "C" ReturnCode zfd_ns_pubq_delete(ServiceAnchor *anchor, const char *qmName, const char *component,
                                         const char *queueName) noexcept {
  xtrFNC_ENTRY(KJFN_zfd_ns_pubq_delete);
  const Call c{Operation::Delete, KJFN_zfd_ns_pubq_delete, queueName, nullptr, nullptr, nullptr, nullptr};
  const ReturnCode rc = dispatch(c, anchor, qmName, component);
  xtrFNC_EXIT(KJFN_zfd_ns_pubq_delete, rc);
  return rc;
}

extern "C" ReturnCode zfr_userid_find(ServiceAnchor *anchor, const char *qmName, const char *component,
                                      void *value1, void *value2) noexcept {
  xtrFNC_ENTRY(KJFN_zfr_userid_find);
  const Call c{Operation::Find, KJFN_zfr_userid_find, nullptr, nullptr, nullptr, value1, value2};
  const ReturnCode rc = dispatch(c, anchor, qmName, component);
  xtrFNC_EXIT(KJFN_zfr_userid_find, rc);
  return rc;
}

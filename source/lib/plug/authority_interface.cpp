/*
 * The authority interface (authority_interface.h): check, set, get, delete
 * and copy-all walk the components of the process's AuthorizationService
 * (zfpPlugProcess) and combine their answers; the initial authority of a new
 * object is one get and two sets.
 *
 * Each walk runs under a recovery point, so a fault inside a component ends
 * the call with 0x20005513 instead of the process; the stretch holds no
 * objects with destructors. The service's chain is only read here and each
 * walk keeps its own cursor, so the connection threads of an agent may ask
 * at once.
 */
#include <csetjmp>
#include <cstring>

#include "authority_interface.h"
#include "ffst.h"
#include "recovery.h"
#include "session_anchor.h"
#include "trace.h"

namespace {

// Selects the slot in slot_for, the argument list in invoke and how an unknown entity is answered
// in judge and stopping_result. A new operation needs a case in each of these.
enum class Operation { Check, Set, Get, Delete, CopyAll };

// One request, built by an exported function and passed by const reference down to invoke. It
// holds pointers and no copies, so the caller's strings, entity and output must stay valid until
// dispatch returns. Fields that an operation has no use for are null or 0.
struct Call {
  Operation op;
  FunctionId fid;
  DapContext *context;
  EntityData *entity;
  int32_t entityType;
  const char *objectName;
  const char *toName;      // copy all
  uint32_t objectType;     // the persistence type
  uint32_t authority;      // check: wanted; set: the value
  uint32_t explicitFlag;   // get
  uint32_t *authorityOut;  // get
  uint32_t in;             // get: what the components start from
};

// Pairs of persistence type and the type number handed to components. The numbers differ even for
// the simple types: 2 becomes 3 and 1024 becomes 2, so a persistence type must never reach a
// component unmapped.
constexpr struct {
  uint32_t persistence, service;
} kObjectTypes[] = {{1, 1},       {2, 3},          {4, 5},          {1024, 2},
                    {0x10001, 1004}, {0x20001, 1005}, {0x40001, 1002}, {0x80001, 1003}};

// The entity's name as a version-1 component takes it: 12 characters,
// blank-padded from the first NUL.
void entity_name12(const EntityData *entity, char out[gpiENTITY_NAME_LENGTH + 1]) {
  const char *name = entity != nullptr ? entity->EntityNamePtr : nullptr;
  // The read stops at 12 characters, so a longer name is cut without an error and a name of 12 or
  // more needs no NUL within reach. "kjm" gives n = 3 and nine blanks; a null entity or null name
  // gives n = 0 and twelve blanks.
  const size_t n = name != nullptr ? strnlen(name, gpiENTITY_NAME_LENGTH) : 0;
  std::memcpy(out, name != nullptr ? name : "", n);
  std::memset(out + n, ' ', gpiENTITY_NAME_LENGTH - n);
  out[gpiENTITY_NAME_LENGTH] = '\0';
}

// Picks the entry point of one component for this operation. Null means the component has nothing
// to offer, and the walk passes over it without counting that as an answer.
zfpEntryPoint slot_for(const Call &c, const EntryPointVector *epv) {
  // The version is compared as a signed number, so a value with the top bit set counts as below 1
  // and is turned away like 0.
  if (static_cast<int32_t>(epv->Version) < 1) return nullptr;
  switch (c.op) {
    case Operation::Check: return zfpComponentSlot(epv, gpiFUNCTION_CHECK);
    case Operation::Set: return zfpComponentSlot(epv, gpiFUNCTION_SET);
    case Operation::Delete: return zfpComponentSlot(epv, gpiFUNCTION_DELETE);
    case Operation::CopyAll: return zfpComponentSlot(epv, gpiFUNCTION_COPY_ALL);
    case Operation::Get: break;
  }
  // An explicit get prefers the component's own explicit function but falls back to the ordinary
  // get where that slot is empty, so the value may then come from the ordinary get although
  // explicitFlag was set.
  zfpEntryPoint slot = c.explicitFlag != 0 ? zfpComponentSlot(epv, gpiFUNCTION_GET_EXPLICIT) : nullptr;
  return slot != nullptr ? slot : zfpComponentSlot(epv, gpiFUNCTION_GET);
}

// Calls the slot with the argument list of its operation. The cast must match what slot_for
// returned for the same operation, since nothing checks the signature at run time. The four
// outputs are the caller's and must be initialised, as a component may leave them alone.
void invoke(const Call &c, const EntryPointVector *epv, zfpEntryPoint slot, int32_t serviceType,
            AuthorityCallContext *call, int32_t *value, int32_t *continuation, int32_t *compCode, int32_t *reason) {
  // Declared outside the version test because entity may point at it until the component returns.
  char name12[gpiENTITY_NAME_LENGTH + 1];
  void *entity = c.entity;
  // Version 1 components take the bare 12-character name, the others the EntityData structure
  // itself.
  if (epv->Version == 1) {
    entity_name12(c.entity, name12);
    entity = name12;
  }
  char *object = const_cast<char *>(c.objectName);
  void *data = epv->ComponentData;
  switch (c.op) {
    case Operation::Check:
    // Check and Set share one parameter list, so one cast serves both; the authority is the wanted
    // one for Check and the new value for Set.
    case Operation::Set:
      reinterpret_cast<gpiCheckFunction>(slot)(call, entity, c.entityType, object, serviceType,
                                               static_cast<int32_t>(c.authority), data, continuation, compCode,
                                               reason);
      break;
    case Operation::Get:
      reinterpret_cast<gpiGetFunction>(slot)(call, entity, c.entityType, object, serviceType, value, data,
                                             continuation, compCode, reason);
      break;
    case Operation::Delete:
      reinterpret_cast<gpiDeleteFunction>(slot)(call, object, serviceType, data, continuation, compCode, reason);
      break;
    case Operation::CopyAll:
      reinterpret_cast<gpiCopyAllFunction>(slot)(call, object, const_cast<char *>(c.toName), serviceType, data,
                                                 continuation, compCode, reason);
      break;
  }
}

// The answer that ends a walk: after a continuation of 1, or from the named component.
ReturnCode stopping_result(const Call &c, int32_t reason) {
  // A component's own "service not available" becomes lrcE_SECURITY_ERROR here and so stays
  // distinct from zrcF_SERVICE_NOT_AVAILABLE, which dispatch turns into success.
  switch (reason) {
    case KJRC_NOT_AUTHORIZED: return lrcE_NOT_AUTHORIZED;
    case KJRC_UNKNOWN_OBJECT_NAME: return lrcE_UNKNOWN_OBJECT_NAME;
    case KJRC_SERVICE_NOT_AVAILABLE:
    case KJRC_SERVICE_ERROR: return lrcE_SECURITY_ERROR;
    // An unknown entity refuses a check, while Set and Get pass the fact on. Delete and CopyAll
    // name no entity, so there the answer is unexpected and falls through to the report.
    case KJRC_UNKNOWN_ENTITY:
      if (c.op == Operation::Check) return lrcE_NOT_AUTHORIZED;
      if (c.op == Operation::Set || c.op == Operation::Get) return lrcE_UNKNOWN_ENTITY;
      break;
    default: break;
  }
  xcsFFST(10, xtrFID_INDEX(c.fid), 3, xecF_E_UNEXPECTED_RC, xcsInserts(static_cast<uint32_t>(reason)), nullptr, 0,
          0);
  return krcE_UNEXPECTED_ERROR;
}

// One component's answer: true when it ends the walk with *result.
bool judge(const Call &c, bool named, int32_t continuation, int32_t compCode, int32_t reason,
           ReturnCode *remembered, ReturnCode *result) {
  // Success ends the walk whatever the continuation says and overrides a remembered refusal: if
  // the first component answers not authorized with continuation 0 and the second succeeds, the
  // result is 0.
  if (compCode == 0) {
    *result = 0;
    return true;
  }
  // Only an unnamed walk whose component did not ask to stop can go on, and only for the reasons
  // listed here. Another failure, such as a service error, ends the walk even with continuation 0.
  if (!named && continuation != 1) {
    if (reason == KJRC_NOT_AUTHORIZED || (c.op == Operation::Check && reason == KJRC_UNKNOWN_ENTITY)) {
      *remembered = lrcE_NOT_AUTHORIZED;
      return false;
    }
    // A not-authorized answer of any component outweighs the others' doubts.
    if (reason == KJRC_UNKNOWN_OBJECT_NAME) {
      // For a Get answered by unknown object, not authorized and unknown entity in turn,
      // remembered goes to lrcE_UNKNOWN_OBJECT_NAME, then lrcE_NOT_AUTHORIZED, and stays there.
      // Between the two unknowns the later one wins.
      if (*remembered != lrcE_NOT_AUTHORIZED) *remembered = lrcE_UNKNOWN_OBJECT_NAME;
      return false;
    }
    if (reason == KJRC_UNKNOWN_ENTITY && (c.op == Operation::Set || c.op == Operation::Get)) {
      if (*remembered != lrcE_NOT_AUTHORIZED) *remembered = lrcE_UNKNOWN_ENTITY;
      return false;
    }
  }
  *result = stopping_result(c, reason);
  return true;
}

// Asks the components in chain order until one settles the matter, or only the named one if
// component is neither null nor empty.
ReturnCode walk(const Call &c, ServiceAnchor *anchor, const char *component) {
  // Tested before the lock is taken, so this early return has nothing to release. From the lock
  // onwards each ordinary path runs down to the unlock at the end; a new return in between would
  // leave the service locked.
  if (std::memcmp(anchor->StrucId, zfpSERVICE_ANCHOR_EYE, 4) != 0) return zrcF_BAD_SERVICE_HANDLE;
  ReturnCode rc = zfp_ss_lock_service(anchor);
  ReturnCode result = 0;
  uint32_t serviceType = 0;
  EntryPointVector *epv = nullptr;
  if (gpiMapObjectType(c.objectType, &serviceType) != 0) {
    result = zrcF_UNEXPECTED;
  } else if (ReturnCode irc = zfp_ss_getfirst_component(anchor, &epv); irc != 0) {
    // No component to ask: nothing is authorized, and nothing else fails.
    result = irc != zrcF_NOT_FOUND ? irc : c.op == Operation::Check ? lrcE_NOT_AUTHORIZED : 0;
  } else {
    const bool named = component != nullptr && component[0] != '\0';
    ReturnCode remembered = 0;
    bool settled = false;
    AuthorityCallContext call;
    SessionAnchor *session = labpSessionAnchor;
    while (!settled && epv != nullptr) {
      if (!named || zfpSameName48(epv->Name, component)) {
        const zfpEntryPoint slot = slot_for(c, epv);
        if (slot != nullptr) {
          // Cleared for each component, so that an InternalRC left by one is not reported against
          // the next.
          std::memset(&call, 0, sizeof call);
          if (session != nullptr)
            std::memcpy(call.QMName, session->QMName, zfpNAME_LENGTH);
          else
            std::memset(call.QMName, ' ', zfpNAME_LENGTH);
          call.Context = c.context;
          // Each component starts from the caller's input value, not from what a failing
          // predecessor may have left in value.
          int32_t value = static_cast<int32_t>(c.in), continuation = 0, compCode = 0, reason = 0;
          invoke(c, epv, slot, static_cast<int32_t>(serviceType), &call, &value, &continuation, &compCode, &reason);
          // The component's internal code is reported separately because judge sees only the
          // reason, and the caller gets just the mapped code.
          if (compCode != 0 && reason == KJRC_SERVICE_ERROR && call.InternalRC != 0)
            xcsFFST(10, xtrFID_INDEX(c.fid), 4, xecF_E_UNEXPECTED_RC,
                    xcsInserts(static_cast<uint32_t>(call.InternalRC)), nullptr, 0, 0);
          settled = judge(c, named, continuation, compCode, reason, &remembered, &result);
          // Stored on success only; after a failure the output keeps the 0 that dispatch put
          // there.
          if (compCode == 0 && c.op == Operation::Get) *c.authorityOut = static_cast<uint32_t>(value);
        }
        // The named component has answered, or offers nothing for this: 0.
        if (named && !settled) {
          result = 0;
          settled = true;
        }
      }
      if (!settled) {
        const ReturnCode irc = zfp_ss_getnext_component(anchor, &epv);
        // Reaching the end of the chain is no error. settled stays false then, and the loop relies
        // on epv being null to stop.
        if (irc != 0 && irc != zrcF_NOT_FOUND) {
          result = irc;
          settled = true;
        }
      }
    }
    // Nobody settled it: the strongest remembered refusal is the answer, or 0 if none was
    // recorded.
    if (!settled) result = remembered;
  }
  rc = zfpCombineCodes(rc, zfp_ss_unlock_service(anchor));
  return zfpCombineCodes(result, rc);
}

// Runs the walk under a recovery frame. The frame lives on this stack, so the walk has to be
// called from here, while the function that called sigsetjmp is still active.
ReturnCode dispatch(const Call &c, const char *component) {
  // Volatile because a local changed between sigsetjmp and the jump back has no determinate value
  // otherwise.
  volatile ReturnCode rc = 0;
  // Done before anything can fail, so a failed get leaves 0. The caller's input is not lost:
  // gpiGetObjectAuthority has already copied it into the in field.
  if (c.op == Operation::Get) *c.authorityOut = 0;
  ServiceAnchor *anchor = zfpPlugProcess.AuthorizationService;
  xehRecoveryFrame frame;
  // The second argument 1 saves the signal mask too, so a jump out of a signal handler restores
  // it.
  if (sigsetjmp(frame.Env, 1) != 0) {
    rc = zrcF_UNEXPECTED;
  } else if (ReturnCode prc = xehPushRecovery(&frame); prc != 0) {
    // Without a recovery point no component is called at all, and the request fails.
    xcsFFST(10, xtrFID_INDEX(c.fid), 1, xecF_E_UNEXPECTED_RC, xcsInserts(prc), nullptr, 0, 0);
    rc = zrcF_UNEXPECTED;
  } else {
    rc = anchor != nullptr ? walk(c, anchor, component) : static_cast<ReturnCode>(zrcF_SERVICE_NOT_AVAILABLE);
    (void)xehPopRecovery(&frame);
  }
  // Without the service nothing is refused.
  if (rc == zrcF_SERVICE_NOT_AVAILABLE) {
    rc = 0;
    if (c.op == Operation::Get) *c.authorityOut = gpiAUTHORITY_ALL;
  }
  return rc;
}

}  // namespace

// Returns 0 with *serviceType set, or zrcF_UNEXPECTED with it untouched, so a caller must test the
// code before using the value.
extern "C" ReturnCode gpiMapObjectType(uint32_t objectType, uint32_t *serviceType) noexcept {
  xtrFNC_ENTRY(KJFN_gpiMapObjectType);
  ReturnCode rc = zrcF_UNEXPECTED;
  for (const auto &t : kObjectTypes)
    if (t.persistence == objectType) {
      *serviceType = t.service;
      rc = 0;
    }
  xtrFNC_EXIT(KJFN_gpiMapObjectType, rc);
  return rc;
}

// Returns 0 when the wanted authority is granted. The entity is always presented as a principal,
// unlike in set and get, where the caller gives the type.
extern "C" ReturnCode gpiCheckObjectAuthority(DapContext *context, const char *component, EntityData *entity,
                                              const char *objectName, uint32_t objectType,
                                              uint32_t authority) noexcept {
  xtrFNC_ENTRY(KJFN_gpiCheckObjectAuthority);
  ReturnCode rc = 0;
  // The catalogue is the queue manager's own: nobody is asked about it.
  if (objectType != gpiTYPE_CATALOGUE) {
    const Call c{Operation::Check, KJFN_gpiCheckObjectAuthority, context, entity, gpiENTITY_PRINCIPAL, objectName,
                 nullptr, objectType, authority, 0, nullptr, 0};
    rc = dispatch(c, component);
  }
  xtrFNC_EXIT(KJFN_gpiCheckObjectAuthority, rc);
  return rc;
}

extern "C" ReturnCode gpiSetObjectAuthority(DapContext *context, const char *component, EntityData *entity,
                                            int32_t entityType, const char *objectName, uint32_t objectType,
                                            uint32_t authority, uint32_t) noexcept {
  xtrFNC_ENTRY(KJFN_gpiSetObjectAuthority);
  const Call c{Operation::Set, KJFN_gpiSetObjectAuthority, context, entity, entityType, objectName, nullptr,
               objectType, authority, 0, nullptr, 0};
  const ReturnCode rc = dispatch(c, component);
  xtrFNC_EXIT(KJFN_gpiSetObjectAuthority, rc);
  return rc;
}

// *authority is input as well as output: it is read here as the components' starting value, so the
// caller must initialise it.
extern "C" ReturnCode gpiGetObjectAuthority(DapContext *context, const char *component, EntityData *entity,
                                            int32_t entityType, const char *objectName, uint32_t objectType,
                                            uint32_t explicitFlag, uint32_t *authority) noexcept {
  xtrFNC_ENTRY(KJFN_gpiGetObjectAuthority);
  const Call c{Operation::Get, KJFN_gpiGetObjectAuthority, context, entity, entityType, objectName, nullptr,
               objectType, 0, explicitFlag, authority, *authority};
  const ReturnCode rc = dispatch(c, component);
  xtrFNC_EXIT(KJFN_gpiGetObjectAuthority, rc);
  return rc;
}

extern "C" ReturnCode gpiDeleteObjectAuthority(DapContext *context, const char *component, const char *objectName,
                                               uint32_t objectType) noexcept {
  xtrFNC_ENTRY(KJFN_gpiDeleteObjectAuthority);
  // Delete concerns the object as a whole, so entity and type are empty; invoke does not pass them
  // to the component.
  const Call c{Operation::Delete, KJFN_gpiDeleteObjectAuthority, context, nullptr, 0, objectName, nullptr,
               objectType, 0, 0, nullptr, 0};
  const ReturnCode rc = dispatch(c, component);
  xtrFNC_EXIT(KJFN_gpiDeleteObjectAuthority, rc);
  return rc;
}

extern "C" ReturnCode gpiCopyAllObjectAuthority(DapContext *context, const char *component, const char *fromName,
                                                const char *toName, uint32_t objectType) noexcept {
  xtrFNC_ENTRY(KJFN_gpiCopyAllObjectAuthority);
  const Call c{Operation::CopyAll, KJFN_gpiCopyAllObjectAuthority, context, nullptr, 0, fromName, toName,
               objectType, 0, 0, nullptr, 0};
  const ReturnCode rc = dispatch(c, component);
  xtrFNC_EXIT(KJFN_gpiCopyAllObjectAuthority, rc);
  return rc;
}

// Gives the creator, then the administrators' group, their authority on a new object. The steps
// stop at the first failure, whose code is returned. For the three types excluded below it returns
// 0 and sets nothing.
extern "C" ReturnCode gpiSetInitAuthority(DapContext *context, const char *component, EntityData *entity,
                                          int32_t entityType, const char *objectName,
                                          uint32_t objectType) noexcept {
  xtrFNC_ENTRY(KJFN_gpiSetInitAuthority);
  ReturnCode rc = 0;
  if (objectType != gpiTYPE_AUTHORITY_OBJECT && objectType != gpiTYPE_CATALOGUE &&
      objectType != gpiTYPE_SCRATCH_PAD) {
    // For the queue manager this value is set as it stands, with no get beforehand.
    uint32_t authority = gpiAUTHORITY_ALL_WITH_CREATE;
    if (objectType != gpiTYPE_QUEUE_MANAGER) {
      // The creator keeps what it holds explicitly, create included, and gains the rest.
      authority = gpiAUTHORITY_CREATE;
      rc = gpiGetObjectAuthority(context, component, entity, entityType, objectName, objectType, 1, &authority);
      // If the get yields 0, the creator ends up with gpiAUTHORITY_ALL_BUT_CREATE; if it yields
      // gpiAUTHORITY_CREATE, the OR keeps that bit and adds the rest.
      if (rc == 0) authority |= gpiAUTHORITY_ALL_BUT_CREATE;
    }
    if (rc == 0)
      rc = gpiSetObjectAuthority(context, component, entity, entityType, objectName, objectType, authority, 0);
    if (rc == 0) {
      // Padded with blanks to the 12 characters of an entity name. It is a local array, which is
      // enough because administrators is used only for the one call below.
      char group[] = "kjm         ";
      EntityData administrators{};
      std::memcpy(administrators.StrucId, gpiENTITY_DATA_EYE, 4);
      administrators.Version = gpiENTITY_DATA_VERSION;
      administrators.EntityNamePtr = group;
      rc = gpiSetObjectAuthority(context, component, &administrators, gpiENTITY_GROUP, objectName, objectType,
                                 gpiAUTHORITY_ALL_WITH_CREATE, 0);
    }
  }
  xtrFNC_EXIT(KJFN_gpiSetInitAuthority, rc);
  return rc;
}

extern "C" ReturnCode gpiChangeSystemObjectOwner(const char *, const char *, const char *, const char *) noexcept {
  xtrFNC_ENTRY(KJFN_gpiChangeSystemObjectOwner);
  xtrFNC_EXIT(KJFN_gpiChangeSystemObjectOwner, 0);
  return 0;
}

extern "C" ReturnCode gpiGrantSystemObjectAuth(const char *, const char *, const char *, const char *,
                                               const char *) noexcept {
  xtrFNC_ENTRY(KJFN_gpiGrantSystemObjectAuth);
  xtrFNC_EXIT(KJFN_gpiGrantSystemObjectAuth, 0);
  return 0;
}

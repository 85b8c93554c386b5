/*
 * The component's entry (KJPlugInit), its initialisation and termination,
 * and the six entry points the AuthorizationService reaches through its
 * slots 2 to 7 (authority_component.h).
 *
 * The primary initialisation (once per queue-manager start, by the first
 * process that starts the service) makes the principal cache's head and
 * mutex in the session anchor's set, the mutex created held until the
 * entry points are registered, and grants the process's user create on
 * namelists. Every initialisation makes the process's membership lock;
 * every termination destroys it. The shared cache goes with the session
 * anchor's set when the queue manager ends.
 *
 * Every entry point leaves the continuation indicator 0: the next component
 * of the service, if any, is asked as well.
 */
#include <unistd.h>

#include <cstring>
#include <string>

#include "authority_component.h"
#include "ffst.h"
#include "kjmc.h"
#include "kjmzf.h"
#include "mutex_semaphores.h"
#include "session_anchor.h"
#include "shared_memory_sets.h"
#include "trace.h"
#include "user_database.h"

namespace {

constexpr int32_t kVersion = 1;

bool passes(ReturnCode rc) {
  return rc == 0x40406109u || rc == 0x40406110u || rc == 0x20800817u || rc == 0x20800836u || rc == zfuRC_FAILED;
}

// The completion code and reason of an internal code.
void outcome(uint32_t rc, int32_t *compCode, int32_t *reason) {
  *compCode = rc == 0 ? KJCC_OK : KJCC_FAILED;
  *reason = rc == 0                      ? KJRC_NONE
            : rc == zfuRC_UNKNOWN_OBJECT ? KJRC_UNKNOWN_OBJECT_NAME
            : rc == zfuRC_UNKNOWN_ENTITY ? KJRC_UNKNOWN_ENTITY
                                         : KJRC_SERVICE_ERROR;
}

void entity12(const char *entity, char out[zfuNAME_LENGTH]) {
  const size_t n = entity != nullptr ? strnlen(entity, zfuNAME_LENGTH) : 0;
  std::memset(out, ' ', zfuNAME_LENGTH);
  if (n > 0) std::memcpy(out, entity, n);
}

// Step 1 of a primary initialisation: the cache's head, with its mutex held.
uint32_t make_cache(bool *holding) {
  SessionAnchor *anchor = labpSessionAnchor;
  uint32_t rc = 0;
  HSHMEMB head = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  if (anchor == nullptr) {
    xcsFFSTUnexpectedRC(KJFN_zfu_as_init, 1, xecS_E_INVALID_HSMS);
    return zfuRC_FAILED;
  }
  rc = xcsAllocateMemBlock(anchor->Set, sizeof(PrincipalRecord),
                           xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX | xcsMEM_MUTEX_OWNED, &head, &mutex);
  if (rc != 0) {
    if (!passes(rc)) xcsFFSTUnexpectedRC(KJFN_zfu_as_init, 1, rc);
    anchor->PrincipalHead = NULL_HSHMEMB;
    return rc;
  }
  void *address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&head, &address) == 0 && address != nullptr) {
    auto *record = static_cast<PrincipalRecord *>(address);
    record->Self = head;
    record->Next = NULL_HSHMEMB;
    record->GroupCapacity = zfuINITIAL_GROUPS;
  }
  anchor->PrincipalMutex = mutex;
  anchor->PrincipalHead = head;
  *holding = true;
  return 0;
}

// Step 6: create on namelists for the primary group of the process's user.
uint32_t seed(char *qmName) {
  std::string user;
  const int found = zfuDatabase().NameOfUid(static_cast<uint32_t>(getuid()), &user);
  uint32_t rc = 0;
  if (found != 0 || user.empty() || user.size() > zfuNAME_LENGTH) {
    // A name cut to 12 would be another user's.
    rc = zfuRC_FAILED;
  } else {
    char principal[zfuNAME_LENGTH + 1];
    entity12(user.c_str(), principal);
    principal[zfuNAME_LENGTH] = '\0';
    AuthorityCallContext call{};
    std::memcpy(call.QMName, qmName, zfpNAME_LENGTH);
    char blank[48];
    std::memset(blank, ' ', sizeof blank);
    int32_t continuation = 0, compCode = 0, reason = 0;
    zfu_as_SetObjectAuthority(&call, principal, gpiENTITY_PRINCIPAL, blank, zfuTYPE_NAMELIST,
                              static_cast<int32_t>(zfuAUTH_CREATE), nullptr, &continuation, &compCode, &reason);
    if (compCode != 0) rc = static_cast<uint32_t>(reason);
  }
  if (rc != 0)
    xcsFFST(28, xtrFID_INDEX(KJFN_zfu_as_init), 10, xecF_E_UNEXPECTED_RC,
            xcsInserts(rc, static_cast<uint32_t>(found), user.c_str()), nullptr, 0, 0);
  return rc;
}

template <typename Entry>
void register_entry(EntryPointVector *hconfig, int32_t id, Entry entry, int32_t *compCode, int32_t *reason) {
  KJZEP(hconfig, id, reinterpret_cast<zfpEntryPoint>(entry), compCode, reason);
}

}  // namespace

extern "C" ModuleEntryPoint KJPlugInit(void) noexcept {
  // The framework calls the entry point in the form of an initialisation.
  return reinterpret_cast<ModuleEntryPoint>(reinterpret_cast<void (*)(void)>(&zfu_as_init));
}

extern "C" void zfu_as_init(EntryPointVector *hconfig, int32_t options, char *qmName, int32_t dataLength, void *data,
                            int32_t *version, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zfu_as_init);
  xtrPARMS(KJFN_zfu_as_init, 0, "Options(%d) QMName(%.48s) DataLength(%d)", options, qmName, dataLength);
  if (data != nullptr && dataLength > 0)
    xtrPARMS(KJFN_zfu_as_init, 0, "ComponentData(%.*s)", dataLength > 256 ? 256 : dataLength,
             static_cast<const char *>(data));
  const bool primary = options == zfpOPTIONS_GLOBAL;
  bool failed = false, holding = false;
  int32_t cc = 0, rs = 0;

  if (primary && make_cache(&holding) != 0) failed = true;
  if (ReturnCode mrc = zfuCreateMembershipLock(); mrc != 0) {
    if (!passes(mrc) || mrc == zfuRC_FAILED) xcsFFSTUnexpectedRC(KJFN_zfu_as_init, 2, mrc);
    failed = true;
  }
  if (*version <= 0) failed = true;
  // Registration, in the order of the function identifiers; it stops at the first refusal.
  if (*version > 0) {
    register_entry(hconfig, 0, &zfu_as_init, &cc, &rs);
    if (cc == 0) register_entry(hconfig, 1, &zfu_as_term, &cc, &rs);
    if (cc == 0) register_entry(hconfig, 2, &zfu_as_CheckObjectAuthority, &cc, &rs);
    if (cc == 0) register_entry(hconfig, 3, &zfu_as_CopyAllObjectAuthority, &cc, &rs);
    if (cc == 0) register_entry(hconfig, 4, &zfu_as_DeleteObjectAuthority, &cc, &rs);
    if (cc == 0) register_entry(hconfig, 5, &zfu_as_SetObjectAuthority, &cc, &rs);
    if (cc == 0) register_entry(hconfig, 6, &zfu_as_GetObjectAuthority, &cc, &rs);
    if (cc == 0) register_entry(hconfig, 7, &zfu_as_GetXplicitAuthority, &cc, &rs);
  }
  if (holding) {
    if (ReturnCode rrc = xcsReleaseMutexSem(labpSessionAnchor->PrincipalMutex); rrc != 0) {
      xcsFFSTUnexpectedRC(KJFN_zfu_as_init, 3, rrc);
      failed = true;
    }
  }
  if (primary && !failed && seed(qmName) != 0) failed = true;
  // A refused registration fails a primary initialisation as a whole once the seeding has run.
  if (primary && cc != 0) failed = true;
  if (failed) {
    cc = KJCC_FAILED;
    rs = KJRC_INITIALIZATION_FAILED;
  } else {
    *version = kVersion;
  }
  *compCode = cc;
  *reason = rs;
  xtrFNC_EXIT(KJFN_zfu_as_init, static_cast<uint32_t>(rs));
}

extern "C" void zfu_as_term(EntryPointVector *, int32_t options, char *qmName, void *, int32_t *compCode,
                            int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zfu_as_term);
  xtrPARMS(KJFN_zfu_as_term, 0, "Options(%d) QMName(%.48s)", options, qmName);
  const ReturnCode rc = zfuDestroyMembershipLock();
  if (rc != 0 && !passes(rc)) xcsFFSTUnexpectedRC(KJFN_zfu_as_term, 1, rc);
  *compCode = rc == 0 ? KJCC_OK : KJCC_FAILED;
  *reason = rc == 0 ? KJRC_NONE : KJRC_TERMINATION_FAILED;
  xtrFNC_EXIT(KJFN_zfu_as_term, rc);
}

extern "C" void zfu_as_CheckObjectAuthority(AuthorityCallContext *call, char *entity, int32_t entityType,
                                            char *objectName, int32_t objectType, int32_t authority, void *,
                                            int32_t *continuation, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zfu_as_checkobjectauthority);
  char name[zfuNAME_LENGTH];
  entity12(entity, name);
  const uint32_t wanted = static_cast<uint32_t>(authority);
  uint32_t held = 0;
  const uint32_t rc = zfu_as_CalculateAuthority(call, name, entityType, objectName, objectType, wanted, false, &held);
  outcome(rc, compCode, reason);
  if (rc == 0 && (held & wanted) != wanted) {
    *compCode = KJCC_FAILED;
    *reason = KJRC_NOT_AUTHORIZED;
  }
  *continuation = 0;
  xtrFNC_EXIT(KJFN_zfu_as_checkobjectauthority, static_cast<uint32_t>(*reason));
}

extern "C" void zfu_as_CopyAllObjectAuthority(AuthorityCallContext *call, char *fromName, char *toName,
                                              int32_t objectType, void *, int32_t *continuation, int32_t *compCode,
                                              int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zfu_as_copyallobjectauthority);
  outcome(zfuCopyAllAuthority(call, fromName, toName, objectType), compCode, reason);
  *continuation = 0;
  xtrFNC_EXIT(KJFN_zfu_as_copyallobjectauthority, static_cast<uint32_t>(*reason));
}

extern "C" void zfu_as_DeleteObjectAuthority(AuthorityCallContext *call, char *objectName, int32_t objectType, void *,
                                             int32_t *continuation, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zfu_as_deleteobjectauthority);
  outcome(zfuDeleteAuthority(call, objectName, objectType), compCode, reason);
  *continuation = 0;
  xtrFNC_EXIT(KJFN_zfu_as_deleteobjectauthority, static_cast<uint32_t>(*reason));
}

extern "C" void zfu_as_SetObjectAuthority(AuthorityCallContext *call, char *entity, int32_t entityType,
                                          char *objectName, int32_t objectType, int32_t authority, void *,
                                          int32_t *continuation, int32_t *compCode, int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_zfu_as_setobjectauthority);
  char name[zfuNAME_LENGTH];
  entity12(entity, name);
  outcome(zfuSetAuthority(call, name, entityType, objectName, objectType, static_cast<uint32_t>(authority)),
          compCode, reason);
  *continuation = 0;
  xtrFNC_EXIT(KJFN_zfu_as_setobjectauthority, static_cast<uint32_t>(*reason));
}

namespace {

// Get and get explicit: the authority of the entity within the template, on success only.
void get_authority(FunctionId fid, AuthorityCallContext *call, const char *entity, int32_t entityType,
                   char *objectName, int32_t objectType, uint32_t accessTemplate, bool primaryOnly,
                   int32_t *authority, int32_t *continuation, int32_t *compCode, int32_t *reason) {
  xtrFNC_ENTRY(fid);
  char name[zfuNAME_LENGTH];
  entity12(entity, name);
  uint32_t value = 0;
  outcome(zfu_as_CalculateAuthority(call, name, entityType, objectName, objectType, accessTemplate, primaryOnly,
                                    &value),
          compCode, reason);
  if (*compCode == KJCC_OK) *authority = static_cast<int32_t>(value);
  *continuation = 0;
  xtrFNC_EXIT(fid, static_cast<uint32_t>(*reason));
}

}  // namespace

extern "C" void zfu_as_GetObjectAuthority(AuthorityCallContext *call, char *entity, int32_t entityType,
                                          char *objectName, int32_t objectType, int32_t *authority, void *,
                                          int32_t *continuation, int32_t *compCode, int32_t *reason) noexcept {
  get_authority(KJFN_zfu_as_getobjectauthority, call, entity, entityType, objectName, objectType,
                zfuAUTH_GET_TEMPLATE, false, authority, continuation, compCode, reason);
}

// The template comes in through the authority argument; only the first group counts.
extern "C" void zfu_as_GetXplicitAuthority(AuthorityCallContext *call, char *entity, int32_t entityType,
                                           char *objectName, int32_t objectType, int32_t *authority, void *,
                                           int32_t *continuation, int32_t *compCode, int32_t *reason) noexcept {
  get_authority(KJFN_zfu_as_getxplicitauthority, call, entity, entityType, objectName, objectType,
                static_cast<uint32_t>(*authority), true, authority, continuation, compCode, reason);
}

/*
 * The kernel's authority check and the authority entry points of
 * administration (authority_checks.h), over the authority interface of the
 * installable services. Nothing here keeps state or takes a lock of its own;
 * the catalogue lookup for an object unknown to the service takes and
 * releases the catalogue lock inside the persistence interface, and is
 * skipped when the caller holds the object (kqiAUTH_OBJECT_HELD), since the
 * catalogue lock comes before object locks.
 */
#include "lqm/kernel/authority_checks.h"

#include <cstring>

#include "authority_interface.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "lqm/kernel/object_handles.h"
#include "product_group.h"
#include "trace.h"

namespace {

struct OptionAuthority {
  uint32_t options;
  uint32_t authority;
};

constexpr OptionAuthority kOpenOptionAuthorities[] = {
    {0x1 | 0x2 | 0x4, kqiAUTHORITY_GET},         {0x8, kqiAUTHORITY_BROWSE},
    {0x10, kqiAUTHORITY_PUT},                    {0x20, kqiAUTHORITY_INQUIRE},
    {0x40, kqiAUTHORITY_SET},                    {0x100, kqiAUTHORITY_PASS_IDENTITY},
    {0x200, kqiAUTHORITY_PASS_ALL},              {0x400, kqiAUTHORITY_SET_IDENTITY},
    {0x800, kqiAUTHORITY_SET_ALL},               {0x1000, kqiAUTHORITY_ALTERNATE_USER},
};

constexpr char kInternalUser[12] = {};

bool internal_identity(const UserContext *identity) {
  return identity != nullptr && std::memcmp(identity->UserIdentifier, kInternalUser, sizeof kInternalUser) == 0;
}

// The entity of the authority interface for a 12-character user and its security identity.
EntityData entity_of(char user[12], const uint8_t *securityId) {
  EntityData entity{};
  std::memcpy(entity.StrucId, gpiENTITY_DATA_EYE, 4);
  entity.Version = gpiENTITY_DATA_VERSION;
  entity.EntityNamePtr = user;
  if (securityId != nullptr) std::memcpy(entity.SecurityId, securityId, sizeof entity.SecurityId);
  return entity;
}

// One question to the authorization service for the identity.
ReturnCode ask(DapContext *context, const UserContext *identity, const char *objectName, uint32_t objectType,
               uint32_t authority) {
  char user[12];
  std::memcpy(user, identity->UserIdentifier, sizeof user);
  EntityData entity = entity_of(user, identity->Further);
  return gpiCheckObjectAuthority(context, nullptr, &entity, objectName, objectType, authority);
}

uint16_t low_type(int16_t objectType) { return static_cast<uint16_t>(objectType); }

constexpr uint32_t kChangeAuthority = 0x80000u;

// An administrator. While the connection works as the user it connected as, only the
// uid the operating system gave at connect decides: its 12-character name may be the
// cut name of a longer one, and so another user's. An identity adopted under an
// alternate-user check (or put in place for a report) is known by its name alone.
bool administrator(const KernelConnection &c) {
  if (std::memcmp(&c.Identity, &c.SavedIdentity, sizeof c.Identity) == 0)
    return c.UserId != kpiUSER_ID_UNKNOWN && xcsIsAdministratorUid(static_cast<uid_t>(c.UserId)) != 0;
  const UserContext &identity = c.Identity;
  char name[sizeof identity.UserIdentifier + 1] = {};
  std::memcpy(name, identity.UserIdentifier, sizeof identity.UserIdentifier);
  for (size_t n = sizeof identity.UserIdentifier; n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\0'); --n)
    name[n - 1] = '\0';
  return xcsIsAdministratorName(name) != 0;
}

// Who may change what others may do with an object: the queue manager itself, an
// administrator, or a holder of change on the object. Anything else is refused, so
// that a connected user cannot grant itself or anyone else an authority.
ReturnCode may_set_authority(DapContext *context, zsqKernelHandle hconn, const char objectName[48],
                             uint16_t objectType) {
  const KernelConnection *c = kqiConnectionAddress(kqiHQCOf(hconn));
  if (c == nullptr) return kqiUnexpected(KJFN_kpiSetObjectAuthority, 2, xecS_E_INVALID_HQC);
  if (internal_identity(&c->Identity) || administrator(*c)) return 0;
  ReturnCode rc = ask(context, &c->Identity, objectName, objectType, kChangeAuthority);
  rc = kqiExpect(KJFN_kpiSetObjectAuthority, 3, rc,
                 {lrcE_NOT_AUTHORIZED, lrcE_SECURITY_ERROR, krcE_UNKNOWN_OBJECT_NAME, krcE_OBJECT_DAMAGED});
  if (rc != 0)
    xtrPARMS(KJFN_kpiSetObjectAuthority, 0, "Set of authority refused: UserIdentifier(%.12s) ObjectName(%.48s)",
             c->Identity.UserIdentifier, objectName);
  return rc == krcE_UNKNOWN_OBJECT_NAME || rc == krcE_OBJECT_DAMAGED ? lrcE_NOT_AUTHORIZED : rc;
}

}  // namespace

extern "C" uint32_t kqiAuthorityForOpenOptions(uint32_t openOptions) noexcept {
  uint32_t authority = 0;
  for (const OptionAuthority &m : kOpenOptionAuthorities)
    if ((openOptions & m.options) != 0) authority |= m.authority;
  return authority;
}

extern "C" ReturnCode kqiAuthorityChecks(DapContext *context, const UserContext *identity, uint32_t openOptions,
                                         const char objectName[48], uint32_t objectType,
                                         const UserContext *alternate, uint32_t value, uint32_t flags) noexcept {
  xtrFNC_ENTRY(KJFN_kqiAuthorityChecks);
  ReturnCode rc = 0;
  uint32_t authority = openOptions != 0 ? kqiAuthorityForOpenOptions(value) : value;
  const bool alternateMode = (authority & kqiAUTHORITY_ALTERNATE_USER) != 0;
  const bool alternateInternal = alternateMode && (alternate == nullptr || internal_identity(alternate));
  const bool exempt = internal_identity(identity) || (alternateInternal && (flags & kqiAUTH_KERNEL_ALTERNATE) != 0);
  if (exempt) {
    rc = 0;
  } else if (alternateInternal) {
    // Zero bytes as the alternate user from a caller that is not the kernel: no one may borrow
    // the kernel's identity, and the service is not asked about a user that cannot exist.
    xtrPARMS(KJFN_kqiAuthorityChecks, 0, "Alternate user of zero bytes refused: ObjectName(%.48s)", objectName);
    rc = lrcE_NOT_AUTHORIZED;
  } else {
    if (alternateMode && (flags & kqiAUTH_IGNORE_ALTERNATE) != 0) authority &= ~kqiAUTHORITY_ALTERNATE_USER;
    const uint32_t onQMgr = kqiAUTHORITY_SET_IDENTITY | kqiAUTHORITY_SET_ALL | kqiAUTHORITY_ALTERNATE_USER;
    if ((authority & onQMgr) != 0) {
      const SessionAnchor *anchor = labpSessionAnchor;
      rc = anchor == nullptr ? kqiUnexpected(KJFN_kqiAuthorityChecks, 1, lrcE_UNEXPECTED_ERROR)
                             : ask(context, identity, anchor->QMName, gpiTYPE_QUEUE_MANAGER, authority & onQMgr);
      rc = kqiExpect(KJFN_kqiAuthorityChecks, 2, rc, {lrcE_NOT_AUTHORIZED, lrcE_SECURITY_ERROR});
      authority &= ~kqiAUTHORITY_ALTERNATE_USER;
    }
    if (rc == 0 && authority != 0) {
      const UserContext *who = alternateMode ? alternate : identity;
      rc = ask(context, who, objectName, objectType, authority);
      rc = kqiExpect(KJFN_kqiAuthorityChecks, 3, rc,
                     {lrcE_NOT_AUTHORIZED, lrcE_SECURITY_ERROR, krcE_UNKNOWN_OBJECT_NAME, krcE_OBJECT_DAMAGED});
      if (rc == krcE_UNKNOWN_OBJECT_NAME && (flags & kqiAUTH_OBJECT_HELD) != 0) {
        rc = lrcE_NOT_AUTHORIZED;
      } else if (rc == krcE_UNKNOWN_OBJECT_NAME) {
        // What the service does not know but the catalogue holds is refused, never called unknown.
        char name[48];
        std::memcpy(name, objectName, sizeof name);
        ReturnCode found = apiEnquireObject(context, name, objectType, nullptr, nullptr, apiENQUIRE_NO_LOCK);
        found = kqiExpect(KJFN_kqiAuthorityChecks, 4, found, {arcW_OBJECT_WOUNDED, krcE_UNKNOWN_OBJECT_NAME});
        if (found == 0 || found == arcW_OBJECT_WOUNDED) {
          rc = lrcE_NOT_AUTHORIZED;
        } else {
          rc = kqiCombineCodes(rc, found);
        }
      }
    }
  }
  xtrFNC_EXIT(KJFN_kqiAuthorityChecks, rc);
  return rc;
}

extern "C" void kqiDescriptorIdentity(const KJOD *objDesc, UserContext *identity) noexcept {
  std::memcpy(identity->UserIdentifier, objDesc->AlternateUserId, sizeof identity->UserIdentifier);
  std::memcpy(identity->Further, objDesc->AlternateSecurityId, sizeof identity->Further);
}

extern "C" ReturnCode kqiOpenAuthorityChecks(DapContext *context, const KernelConnection *connection,
                                             const ObjectHandle *handle, const KJOD *objDesc,
                                             const char objectName[48], uint32_t objectType, int32_t openOptions,
                                             uint32_t value, int32_t flags) noexcept {
  UserContext alternate;
  kqiDescriptorIdentity(objDesc, &alternate);
  // Only the kernel's own paths may name its internal identity as the alternate user.
  if ((handle->ListFlags & kqiHF_KERNEL_OPEN) != 0 || (connection->Options & kqiSPI_INTERNAL) != 0)
    flags |= kqiAUTH_KERNEL_ALTERNATE;
  return kqiAuthorityChecks(context, &connection->Identity, openOptions, objectName, objectType, &alternate, value,
                            flags);
}

extern "C" void kqiSetAuthorityPath(DapContext *context, const char *fileName) noexcept {
  DapContextFields *fields = aocContextFields(context);
  std::memset(fields->AuthorityPath, 0, sizeof fields->AuthorityPath);
  if (fileName == nullptr) return;
  // The directory is what stands before the last "/", however long the file's own name is.
  const size_t length = strnlen(fileName, sizeof fields->AuthorityPath - 1);
  size_t cut = 0;
  for (size_t i = 0; i < length; ++i)
    if (fileName[i] == '/') cut = i;
  std::memcpy(fields->AuthorityPath, fileName, cut);
}

extern "C" ReturnCode kpiSetObjectAuthority(DapContext *context, zsqKernelHandle hconn, char *, void *entity,
                                            int32_t entityType, char objectName[48], int16_t objectType,
                                            int32_t authority, int32_t *pCompCode, int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiSetObjectAuthority);
  ReturnCode rc = may_set_authority(context, hconn, objectName, low_type(objectType));
  if (rc == 0)
    rc = gpiSetObjectAuthority(context, nullptr, static_cast<EntityData *>(entity), entityType, objectName,
                               low_type(objectType), static_cast<uint32_t>(authority), 1);
  kqiCompleteVerb(KJFN_kpiSetObjectAuthority, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiSetObjectAuthority, rc);
  return 0;
}

extern "C" ReturnCode kpiGetObjectAuthority(DapContext *context, zsqKernelHandle, char *, void *entity,
                                            int32_t entityType, char objectName[48], int16_t objectType,
                                            int32_t explicitOnly, int32_t *pAuthority, int32_t *pCompCode,
                                            int32_t *pReason) noexcept {
  xtrFNC_ENTRY(KJFN_kpiGetObjectAuthority);
  uint32_t authority = kqiAUTHORITY_ALL_WITH_CREATE;
  const ReturnCode rc =
      gpiGetObjectAuthority(context, nullptr, static_cast<EntityData *>(entity), entityType, objectName,
                            low_type(objectType), static_cast<uint32_t>(explicitOnly), &authority);
  *pAuthority = static_cast<int32_t>(authority);
  kqiCompleteVerb(KJFN_kpiGetObjectAuthority, 1, rc, pCompCode, pReason);
  xtrFNC_EXIT(KJFN_kpiGetObjectAuthority, rc);
  return 0;
}

extern "C" ReturnCode kqiSetObjectOwner(DapContext *context, const char creator[12], const char objectName[48],
                                        uint32_t objectType, const char explicitOwner[12]) noexcept {
  xtrFNC_ENTRY(KJFN_kqiSetObjectOwner);
  char owner[12];
  std::memcpy(owner, explicitOwner[0] != ' ' ? explicitOwner : creator, sizeof owner);
  EntityData entity = entity_of(owner, nullptr);
  ReturnCode rc = gpiSetInitAuthority(context, nullptr, &entity, gpiENTITY_PRINCIPAL, objectName, objectType);
  rc = kqiExpect(KJFN_kqiSetObjectOwner, 1, rc, {lrcE_SECURITY_ERROR});
  xtrFNC_EXIT(KJFN_kqiSetObjectOwner, rc);
  return rc;
}

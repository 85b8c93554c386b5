/*
 * The kernel's authority check (authority_checks.h), over the authority
 * interface of the installable services. Nothing here keeps state or takes a
 * lock of its own; the catalogue lookup of step "unknown to the service" takes
 * and releases the catalogue lock inside the persistence interface.
 */
#include "lqm/kernel/authority_checks.h"

#include <cstring>

#include "authority_interface.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/kernel/kernel_return_codes.h"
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

// One question to the authorization service for the identity.
ReturnCode ask(DapContext *context, const UserContext *identity, const char *objectName, uint32_t objectType,
               uint32_t authority) {
  char user[12];
  std::memcpy(user, identity->UserIdentifier, sizeof user);
  EntityData entity{};
  std::memcpy(entity.StrucId, gpiENTITY_DATA_EYE, 4);
  entity.Version = gpiENTITY_DATA_VERSION;
  entity.EntityNamePtr = user;
  std::memcpy(entity.SecurityId, identity->Further, sizeof entity.SecurityId);
  return gpiCheckObjectAuthority(context, nullptr, &entity, objectName, objectType, authority);
}

}  // namespace

extern "C" uint32_t kqiAuthorityForOpenOptions(uint32_t openOptions) noexcept {
  uint32_t authority = 0;
  for (const OptionAuthority &m : kOpenOptionAuthorities)
    if ((openOptions & m.options) != 0) authority |= m.authority;
  return authority;
}

extern "C" ReturnCode kqiAuthorityChecks(DapContext *context, const UserContext *identity, int32_t openOptions,
                                         const char objectName[48], uint32_t objectType,
                                         const UserContext *alternate, uint32_t value,
                                         int32_t ignoreAlternate) noexcept {
  xtrFNC_ENTRY(KJFN_kqiAuthorityChecks);
  ReturnCode rc = 0;
  uint32_t authority = openOptions != 0 ? kqiAuthorityForOpenOptions(value) : value;
  const bool alternateMode = (authority & kqiAUTHORITY_ALTERNATE_USER) != 0;
  const bool exempt = internal_identity(identity) || (alternateMode && internal_identity(alternate));
  if (!exempt) {
    if (alternateMode && ignoreAlternate != 0) authority &= ~kqiAUTHORITY_ALTERNATE_USER;
    const uint32_t onQMgr = kqiAUTHORITY_SET_IDENTITY | kqiAUTHORITY_SET_ALL | kqiAUTHORITY_ALTERNATE_USER;
    if ((authority & onQMgr) != 0) {
      const SessionAnchor *anchor = labpSessionAnchor;
      rc = anchor == nullptr ? kqiUnexpected(KJFN_kqiAuthorityChecks, 1, lrcE_UNEXPECTED_ERROR)
                             : ask(context, identity, anchor->QMName, gpiTYPE_QUEUE_MANAGER, authority & onQMgr);
      rc = kqiExpect(KJFN_kqiAuthorityChecks, 2, rc, {lrcE_NOT_AUTHORIZED, lrcE_SECURITY_ERROR});
      authority &= ~kqiAUTHORITY_ALTERNATE_USER;
    }
    if (rc == 0 && authority != 0) {
      const UserContext *who = alternateMode && alternate != nullptr ? alternate : identity;
      rc = ask(context, who, objectName, objectType, authority);
      rc = kqiExpect(KJFN_kqiAuthorityChecks, 3, rc,
                     {lrcE_NOT_AUTHORIZED, lrcE_SECURITY_ERROR, krcE_UNKNOWN_OBJECT_NAME, krcE_OBJECT_DAMAGED});
      if (rc == krcE_UNKNOWN_OBJECT_NAME) {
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

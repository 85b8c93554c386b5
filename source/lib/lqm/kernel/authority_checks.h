/*
 * The kernel's check of a user's rights on an object: the one routine every
 * verb and object administration asks, which turns open options into
 * authority bits, handles alternate-user authority, exempts the kernel's
 * internal identity (a user identifier of 12 zero bytes) and asks the
 * installable authorization service.
 */
#ifndef LQM_KERNEL_AUTHORITY_CHECKS_H
#define LQM_KERNEL_AUTHORITY_CHECKS_H

#include "kernel_interface.h"

KJM_BEGIN_C

/* Authority bits of the authorization service. */
#define kqiAUTHORITY_CONNECT 0x1u
#define kqiAUTHORITY_BROWSE 0x2u
#define kqiAUTHORITY_GET 0x4u
#define kqiAUTHORITY_PUT 0x8u
#define kqiAUTHORITY_INQUIRE 0x10u
#define kqiAUTHORITY_SET 0x20u
#define kqiAUTHORITY_PASS_IDENTITY 0x40u
#define kqiAUTHORITY_PASS_ALL 0x80u
#define kqiAUTHORITY_SET_IDENTITY 0x100u
#define kqiAUTHORITY_SET_ALL 0x200u
#define kqiAUTHORITY_ALTERNATE_USER 0x400u

/* The authority bits the open options ask for. */
KJM_EXPORT uint32_t kqiAuthorityForOpenOptions(uint32_t openOptions) KJM_NOEXCEPT;

/*
 * Checks the bits (or, with openOptions non-zero, the bits the value's open
 * options ask for) for the user on the object; with alternate-user authority
 * asked, that is checked on the queue-manager object for the user and the
 * rest for the alternate identity (unless ignoreAlternate). 0; 0x208007F3 (also
 * for an object the service does not know but the catalogue holds);
 * 0x2080080F; 0x20800825; 0x20800835; a storage, resource or stop code; or
 * 0x20800893 after a report.
 */
KJM_EXPORT ReturnCode kqiAuthorityChecks(DapContext *context, const UserContext *identity, int32_t openOptions,
                                         const char objectName[48], uint32_t objectType,
                                         const UserContext *alternate, uint32_t value,
                                         int32_t ignoreAlternate) KJM_NOEXCEPT;

KJM_END_C

#endif

/*
 * The kernel's check of a user's rights on an object: the one routine every
 * verb and object administration asks, which turns open options into
 * authority bits, handles alternate-user authority, exempts the kernel's
 * internal identity (a user identifier of 12 zero bytes) and asks the
 * installable authorization service; and the entry points that pass the
 * authority requests of administration to that service.
 *
 * The internal identity: a connection the kernel makes for itself carries a
 * user identifier of 12 zero bytes, which no application can have (the
 * server side blank-pads what an application gives), so such a connection
 * is exempt. An alternate identity of zero bytes is a different matter: it
 * arrives in the application's object descriptor. It exempts a check only
 * when the caller passes kqiAUTH_KERNEL_ALTERNATE, which the kernel's own
 * report, event and internal-connection paths do; from anyone else it is
 * refused (2035) without asking the service.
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
#define kqiAUTHORITY_DELETE 0x20000u
#define kqiAUTHORITY_DISPLAY 0x40000u
/* What kpiGetObjectAuthority starts from before the service replaces it. */
#define kqiAUTHORITY_ALL_WITH_CREATE 0x0F9F07FFu

/* Flags of kqiAuthorityChecks (its "ignore alternate user" word). */
#define kqiAUTH_IGNORE_ALTERNATE 0x1  /* the alternate-user check was made already: drop 0x400 */
#define kqiAUTH_KERNEL_ALTERNATE 0x2  /* an alternate identity of zero bytes is the kernel's own */
#define kqiAUTH_OBJECT_HELD 0x4       /* the caller holds the object's lock: it exists */

/* The authority bits the open options ask for. */
KJM_EXPORT uint32_t kqiAuthorityForOpenOptions(uint32_t openOptions) KJM_NOEXCEPT;

/*
 * Checks the bits (or, with openOptions non-zero, the bits the value's open
 * options ask for) for the user on the object; with alternate-user authority
 * asked, that is checked on the queue-manager object for the user and the
 * rest for the alternate identity (unless kqiAUTH_IGNORE_ALTERNATE). 0;
 * 0x208007F3 (also for an object the service does not know but the catalogue
 * holds, and for an alternate identity of zero bytes from anyone but the
 * kernel); 0x2080080F; 0x20800825; 0x20800835; a storage, resource or stop
 * code; or 0x20800893 after a report.
 *
 * With kqiAUTH_OBJECT_HELD an object the service does not know is refused at
 * once: the catalogue is not asked, whose lock may not be taken under an
 * object's.
 */
KJM_EXPORT ReturnCode kqiAuthorityChecks(DapContext *context, const UserContext *identity, uint32_t openOptions,
                                         const char objectName[48], uint32_t objectType,
                                         const UserContext *alternate, uint32_t value,
                                         uint32_t flags) KJM_NOEXCEPT;

struct KernelConnection;
struct ObjectHandle;

/* The descriptor's alternate identity: AlternateUserId and AlternateSecurityId. */
KJM_EXPORT void kqiDescriptorIdentity(const KJOD *objDesc, UserContext *identity) KJM_NOEXCEPT;

/*
 * kqiAuthorityChecks for a step of an open by the connection on the handle:
 * the connection's identity, the descriptor's alternate identity, and
 * kqiAUTH_KERNEL_ALTERNATE added when the kernel opens for a message of its
 * own (kqiHF_KERNEL_OPEN) or the connection is one of its internal ones.
 */
KJM_EXPORT ReturnCode kqiOpenAuthorityChecks(DapContext *context, const struct KernelConnection *connection,
                                             const struct ObjectHandle *handle, const KJOD *objDesc,
                                             const char objectName[48], uint32_t objectType, int32_t openOptions,
                                             uint32_t value, int32_t flags) KJM_NOEXCEPT;

/*
 * Gives a new object's owner its initial authorities: the explicit owner
 * (12 characters) unless its first character is a blank, else the creator.
 * 0, 0x2080080F, a common code, or 0x20800893 after a report.
 */
KJM_EXPORT ReturnCode kqiSetObjectOwner(DapContext *context, const char creator[12], const char objectName[48],
                                        uint32_t objectType, const char explicitOwner[12]) KJM_NOEXCEPT;

/*
 * While an authority check on a model, transmission or dynamic queue runs,
 * the directory of the queue's files stands in the connection's persistence
 * words (DapContextFields.AuthorityPath) for the service to read; the
 * directory is the part of the queue's file name before its last "/".
 * Setting an empty or null path clears it.
 */
KJM_EXPORT void kqiSetAuthorityPath(DapContext *context, const char *fileName) KJM_NOEXCEPT;

KJM_END_C

#endif

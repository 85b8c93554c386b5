/*
 * The user name of a user id, as the queue manager records it for a
 * connection whose identity the kernel vouched for.
 */
#ifndef USER_NAMES_H
#define USER_NAMES_H

#include <stddef.h>

#include "application_identity.h"
#include "xcs_types.h"

KJM_BEGIN_C

/*
 * The login name of uid in name: at most 12 bytes, zero-filled, not
 * terminated when it takes all 12; a name longer than 12 bytes is cut. A uid
 * the system does not know gets its decimal number. Returns 1 when the name
 * came from the user database, 0 for the number.
 */
KJM_EXPORT int zutUserNameOfUid(uint32_t uid, char name[zutUSER_NAME_LENGTH]) KJM_NOEXCEPT;
/*
 * The whole login name of uid in name (room bytes, NUL-ended, cut to fit) and
 * its length, which may be more than room - 1; 0 when the user database does
 * not know the uid.
 */
KJM_EXPORT size_t zutFullUserNameOfUid(uint32_t uid, char *name, size_t room) KJM_NOEXCEPT;

KJM_END_C

#endif

/*
 * What the system's own programs ask of the application library about queue
 * managers before they connect: the default queue manager's name. Reads kjs.ini
 * under its read lock; keeps nothing. Defined with the library's other queue
 * manager services (queue_manager_services.cpp); this header is the one
 * declaration, small enough for callers outside the library's own folders.
 */
#ifndef ZST_QUEUE_MANAGER_DETAILS_H
#define ZST_QUEUE_MANAGER_DETAILS_H

#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C

/*
 * The Name of the DefaultQueueManager stanza, 48 characters NUL-filled (all NULs when the stanza names
 * none); an internal code: 0, or the stanza file's failures (0x20007059 to 0x20007063), which the
 * caller maps; name is written only on success.
 */
KJM_EXPORT ReturnCode lpiGetDefaultQmgrName(char name[48]) KJM_NOEXCEPT;

KJM_END_C

#endif

/*
 * What the system's own programs ask of the application library about queue
 * managers before they connect: the default queue manager's name. Reads kjs.ini
 * under its read lock; keeps nothing.
 */
#ifndef ZST_QUEUE_MANAGER_DETAILS_H
#define ZST_QUEUE_MANAGER_DETAILS_H

#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C

/* The default queue manager's name, blank-padded to length (at most 48 characters); blanks when there is none. */
KJM_EXPORT void lpiGetDefaultQmgrName(char *name, int32_t length) KJM_NOEXCEPT;

KJM_END_C

#endif

/* Restricted mode: a queue manager limited to its application group. */
#ifndef RESTRICTED_MODE_H
#define RESTRICTED_MODE_H

#include "xcs_types.h"

KJM_BEGIN_C
/* Reads the queue manager's setting into the process control block; always 0. */
KJM_EXPORT ReturnCode xgrGetQMIniRestrictedMode(const char *qmName) KJM_NOEXCEPT;
/* 0, or xecX_E_NOT_AUTH when restricted mode is on and the user is outside the group. */
KJM_EXPORT ReturnCode xgrValidateGroupId(void) KJM_NOEXCEPT;
KJM_END_C

#endif

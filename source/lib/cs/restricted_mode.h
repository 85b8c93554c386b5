/*
 * Restricted mode: a queue manager limited to its application group.
 *
 * The RestrictedMode stanza of a queue manager's qm.ini names the application
 * group; only members of that group may use the queue manager, and its System V
 * segments and semaphore sets belong to the product user "kjm" and that group.
 * The setting lives in the process control block (QMIniRead, RestrictedMode,
 * ApplicationGroup); the ids of the group and of the product user are looked up
 * on first need and kept for the life of the process.
 */
#ifndef RESTRICTED_MODE_H
#define RESTRICTED_MODE_H

#include <sys/types.h>

#include "xcs_types.h"

KJM_BEGIN_C

/* The product user that owns the IPC objects of a restricted queue manager. */
#define xgrPRODUCT_USER_NAME "kjm"
/* The longest queue manager name, and directory name. */
#define xgrQM_NAME_LENGTH 48

/* Reads the setting of the queue manager whose directory (below qmgrs) is
   qmDirName into the process control block; always 0. */
KJM_EXPORT ReturnCode xgrGetQMIniRestrictedMode(const char *qmName) KJM_NOEXCEPT;
/* 0, or xecX_E_NOT_AUTH when restricted mode is on and the process's effective
   user and group are outside the application group, or the setting was never read. */
KJM_EXPORT ReturnCode xgrValidateGroupId(void) KJM_NOEXCEPT;
/* Reads the setting of the queue manager qmName (in its directory) and checks
   the real user and group: 0, or xecX_E_NOT_AUTH. prefix is only traced. A
   qm.ini that cannot be read admits; a name that names no directory does not. */
KJM_EXPORT ReturnCode xgrValidateUser(const char *prefix, const char *qmName) KJM_NOEXCEPT;

/*
 * Hand a newly created System V object to the product user and the application
 * group with the permission bits of mode (the creation mode, 0660 in restricted
 * mode). The result is that of the IPC_SET control, or -1 without touching the
 * object when the group or the user cannot be found or the setting was never
 * read. Callers call these right after creating the object while restricted
 * mode is on, and go on whatever the result.
 */
KJM_EXPORT int xgrChangeSemOwner(int semid, uint32_t mode) KJM_NOEXCEPT;
KJM_EXPORT int xgrChangeShmOwner(int shmid, uint32_t mode) KJM_NOEXCEPT;

/*
 * 1 when the process's effective (real: its real) group is named group, or the
 * name of its effective (real) user is in the member list of group; 0 otherwise,
 * also when the user, the group or group itself has no entry. Linux layer.
 */
int xgrProcessInGroup(uint32_t real, const char *group) KJM_NOEXCEPT;

KJM_END_C

#endif

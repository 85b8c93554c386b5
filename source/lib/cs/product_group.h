/*
 * The product group "kjm": the group that, besides their owner, may read trace
 * files and first-failure reports and may write the trace control segment.
 * When the group does not exist on the machine, those objects are kept to
 * their owner alone.
 */
#ifndef PRODUCT_GROUP_H
#define PRODUCT_GROUP_H

#include <sys/types.h>

#include "xcs_types.h"

KJM_BEGIN_C

#define xcsPRODUCT_GROUP_NAME "kjm"

/* 1 and the group id when the product group exists, else 0. */
KJM_EXPORT int xcsProductGroup(gid_t *gid) KJM_NOEXCEPT;
/* 1 when the user is root or belongs to the product group (primary or listed). */
KJM_EXPORT int xcsIsProductGroupMember(uid_t uid) KJM_NOEXCEPT;
/*
 * 1 when the user of that login name may administer the queue manager: root,
 * a member of the product group, or the user this process runs as (the queue
 * manager's own), as the controller decides for a command. A name the user
 * database does not know is no administrator.
 */
KJM_EXPORT int xcsIsAdministratorName(const char *name) KJM_NOEXCEPT;
/* The same for a user id, as the operating system gave it for a process. */
KJM_EXPORT int xcsIsAdministratorUid(uid_t uid) KJM_NOEXCEPT;
/*
 * Gives a file this process has just opened the product group (when it
 * exists and the process may) and the mode; without the group the mode loses
 * its group bits. Failures leave the file as it is, never wider.
 */
KJM_EXPORT void xcsSetProductAccess(int fd, mode_t mode) KJM_NOEXCEPT;
/* The mode for a new System V object: 0660 with the group, 0600 without. */
KJM_EXPORT int xcsProductIpcMode(void) KJM_NOEXCEPT;

/*
 * Hands a file this process has just created, or a System V segment ('m') or
 * semaphore set ('s') it has just created, to the product group, leaving the
 * mode as it is. Nothing changes when the group does not exist or the process
 * is neither root nor a member: the object then keeps its creator's group,
 * whose members the queue manager's own processes are.
 */
KJM_EXPORT void xcsGiveFileToProductGroup(int fd) KJM_NOEXCEPT;
KJM_EXPORT void xcsGiveIpcToProductGroup(int kind, int id) KJM_NOEXCEPT;

KJM_END_C

#endif

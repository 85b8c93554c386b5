/*
 * The identities a control command works under, and the programs it runs:
 * the product user and the application group as the system's databases give
 * them, the switches of identity, and a program run as a child and waited
 * for. The Linux layer of the commands (unix/linux/command_identity.cpp).
 *
 * A command installed set-user-id root starts with the caller as its real
 * user and root as its effective one. It does its work as the product user
 * "kjm", real and effective with kjm's groups (as root only where the work
 * needs it): the programs the work starts (the log writer) are then kjm's own,
 * not set-user-id children that would not find their libraries, and files it
 * edits of kjm's group stay editable. It never lets a program it starts
 * inherit root: the start command runs as kjm in full.
 */
#ifndef COMMAND_IDENTITY_H
#define COMMAND_IDENTITY_H

#include <sys/types.h>

#include "xcs_types.h"

KJM_BEGIN_C

#define zslMAX_PRODUCT_GROUPS 64

/* The product user "kjm": its ids and its groups (primary first). */
typedef struct zslProductUser {
  uid_t Uid;
  gid_t Gid;
  int GroupCount;
  gid_t Groups[zslMAX_PRODUCT_GROUPS];
} zslProductUser;

/* 0 with *user filled; -1 when there is no such user; else the error number of the look-up. */
KJM_EXPORT int zslLookUpProductUser(zslProductUser *user) KJM_NOEXCEPT;
/* 0 when the group exists and has a member list (*kjmMember 1 when "kjm" is
   on it); -1 when it does not exist or has none; else the error number. */
KJM_EXPORT int zslLookUpApplicationGroup(const char *name, int *kjmMember) KJM_NOEXCEPT;

/* The identity of a process: its real and effective user and group ids and its groups. */
#define zslMAX_GROUPS 1024
typedef struct zslIdentity {
  uid_t RealUser;
  uid_t EffectiveUser;
  gid_t RealGroup;
  gid_t EffectiveGroup;
  int GroupCount;
  gid_t Groups[zslMAX_GROUPS];
} zslIdentity;

/* The process's identity now; 0 or the error number. */
KJM_EXPORT int zslSaveIdentity(zslIdentity *identity) KJM_NOEXCEPT;
/* 1 when the process started set-user-id (its real and effective users differ). */
KJM_EXPORT int zslSetUserIdRun(const zslIdentity *identity) KJM_NOEXCEPT;
/*
 * Becomes the user: its groups, real and effective group and user ids. The
 * saved set-user id (root's) stays, so that zslBecomeRoot and
 * zslRestoreIdentity can go back. Programs started meanwhile run as that user
 * in full, not as a set-user-id child of another caller. 0 or the error number.
 */
KJM_EXPORT int zslBecomeUser(const zslProductUser *user) KJM_NOEXCEPT;
/* Root as the effective user, the rest unchanged. 0 or the error number. */
KJM_EXPORT int zslBecomeRoot(void) KJM_NOEXCEPT;
/* Back to the saved identity. 0 or the error number. */
KJM_EXPORT int zslRestoreIdentity(const zslIdentity *identity) KJM_NOEXCEPT;

/*
 * 0 when the effective user may make and replace entries in the directory;
 * otherwise 1 with what stands in the way in why (NUL-ended): that it does
 * not exist or is no directory, or its owner, group and mode.
 */
KJM_EXPORT int zslWhyNotWritable(const char *directory, char *why, size_t length) KJM_NOEXCEPT;

/* 1 when a file exists at the path (whatever it is), else 0. */
KJM_EXPORT int zslProgramExists(const char *path) KJM_NOEXCEPT;
/*
 * Runs the program with argv (ended by null) as a child and waits for it: 0
 * with *status the low 8 bits of its exit status (71 when it could not be
 * executed, 128 + the signal when a signal ended it), else the error number of
 * the fork. With asUser the child first becomes that user in full (real,
 * effective and saved ids).
 */
KJM_EXPORT int zslRunProgram(const char *program, char *const argv[], const zslProductUser *asUser,
                             int *status) KJM_NOEXCEPT;

KJM_END_C

#endif

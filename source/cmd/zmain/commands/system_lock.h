/*
 * The command lock of the create, delete and start commands: two levels held
 * by the command process, the machine-wide lock (no queue manager name) and
 * one queue manager's lock (its name). Each is semaphore 0 of a System V set
 * of two, 0 free and 1 held, created when missing with mode 0660 (and the
 * product group when it exists), keyed by xcsFtok with 'M' from a file under
 * the data root:
 *   machine-wide   <data root>/qmgrs/@SYSTEM, made when missing
 *   queue manager  the directory that holds its qm.ini
 * so that commands of installations (or tests) with other data roots never
 * meet. Every take and release carries SEM_UNDO: a holder that dies, however
 * it dies, leaves the lock free. The machine-wide set is never removed; a
 * queue manager's goes with the queue manager (zslRemoveQMLock).
 *
 * Order: the machine-wide lock before a queue manager's, and at most one lock
 * of each level in a process; so no two commands deadlock on them. Taking the
 * queue manager's lock without the machine-wide one, the machine-wide one
 * while holding a queue manager's, or a level a second time is a program
 * error: a first-failure report, 0x40406109, and nothing is taken.
 *
 * The commands are single-threaded; the per-process state (the set of each
 * level, known once found, and whether it is held) has no lock.
 */
#ifndef SYSTEM_LOCK_H
#define SYSTEM_LOCK_H

#include "xcs_types.h"

KJM_BEGIN_C

/* Takes the lock of the level, waiting as long as another process holds it; a
   signal does not end the wait. 0, 0x40406109, or the failure of finding the
   queue manager's qm.ini. */
KJM_EXPORT ReturnCode zslEnqueue(const char *qmName) KJM_NOEXCEPT;
/* Releases it. 0, or 0x40406109 when this process does not hold it or the
   release fails (the level then stays held). */
KJM_EXPORT ReturnCode zslDequeue(const char *qmName) KJM_NOEXCEPT;
/*
 * Removes the set of the queue manager's lock that this process took, once the
 * queue manager's directory (its key file) is gone, so that no set is left per
 * deleted queue manager (a lock this process still holds goes with it).
 * Called with the machine-wide lock held, or by a creation that failed:
 * nobody else can hold that lock then, as it is only taken under the
 * machine-wide one and after the stanza the failed creation removes. 0, or
 * 0x40406109 when this process never found the set.
 */
KJM_EXPORT ReturnCode zslRemoveQMLock(void) KJM_NOEXCEPT;

KJM_END_C

#endif

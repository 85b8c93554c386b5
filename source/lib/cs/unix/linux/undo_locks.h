/*
 * Lock semaphores that the kernel gives back when their holder dies: taking one
 * waits for zero and adds 1, both with SEM_UNDO; giving it back subtracts 1 with
 * SEM_UNDO. The machine-wide subpools lock, the spin locks' fix lock and the
 * trace lock are of this kind; no other semaphore of the system uses undo.
 */
#ifndef UNDO_LOCKS_H
#define UNDO_LOCKS_H

#include <cstdint>

#include "xcs_types.h"

/* 0, or the error number of the failed semop (EINTR is retried: the
   semaphore-interrupt signal is installed without SA_RESTART). */
int xcsTakeUndoLock(int semid, unsigned short semaphore) noexcept;
int xcsGiveUndoLock(int semid, unsigned short semaphore) noexcept;
/* As xcsTakeUndoLock, waiting at most milliseconds: EAGAIN when the lock was
   not had in that time. Other signals do not cut the wait short. */
int xcsTakeUndoLockWithin(int semid, unsigned short semaphore, long milliseconds) noexcept;

/*
 * The lock set of nsems semaphores under key (made from file), created with mode
 * when absent. Keys come from inode numbers: a set that a deleted tree left, or
 * another program made, may sit under the key. One that cannot be a lock set
 * (another number of semaphores, a value other than 0 and 1, a value of 1 whose
 * last user is dead, which the undo would have given back) is removed when
 * nobody waits on it and all who used it are dead, and the set is made again;
 * otherwise a report (fid, probe) names the key, the file and the set, and the
 * result is EEXIST. 0 with *semid (and *created true when this call made it),
 * or the error number of the failed call.
 */
int xcsOpenLockSet(int32_t key, int nsems, int mode, const char *file, FunctionId fid, uint32_t probe,
                   int *semid, bool *created) noexcept;

#endif

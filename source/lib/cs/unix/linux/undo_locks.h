/*
 * Lock semaphores that the kernel gives back when their holder dies: taking one
 * waits for zero and adds 1, both with SEM_UNDO; giving it back subtracts 1 with
 * SEM_UNDO. The machine-wide subpools lock, the spin locks' fix lock and the
 * trace lock are of this kind; no other semaphore of the system uses undo.
 */
#ifndef UNDO_LOCKS_H
#define UNDO_LOCKS_H

/* 0, or the error number of the failed semop (EINTR is retried: the
   semaphore-interrupt signal is installed without SA_RESTART). */
int xcsTakeUndoLock(int semid, unsigned short semaphore) noexcept;
int xcsGiveUndoLock(int semid, unsigned short semaphore) noexcept;
/* As xcsTakeUndoLock, waiting at most milliseconds: EAGAIN when the lock was
   not had in that time. Other signals do not cut the wait short. */
int xcsTakeUndoLockWithin(int semid, unsigned short semaphore, long milliseconds) noexcept;

#endif

/*
 * Threads and thread control blocks: the thread registry of a process, adoption
 * of threads the application created, threads started by the common services,
 * and end-of-thread routines.
 */
#ifndef THREADS_H
#define THREADS_H

#include <pthread.h>

#include "xcs_types.h"

#ifdef __cplusplus
struct ThreadControlBlock;
#else
typedef struct ThreadControlBlock ThreadControlBlock;
#endif

KJM_BEGIN_C

typedef void (*xcsDestructorRoutine)(uint16_t rmId, void *arg);

typedef struct DestructorRegistration {
  struct DestructorRegistration *Next;
  xcsDestructorRoutine Routine;
  uint16_t RmId;
  void *Arg;
  uint32_t FreedByCS; /* 1 when xcsRegisterDestructor allocated the node */
} DestructorRegistration;

typedef void (*xcsThreadRoutine)(void *arg);

/* Thread attributes of xcsCreateThread (the priority is advisory on this platform). */
#define xcsTHREAD_ATTR_HIGH 1
#define xcsTHREAD_ATTR_LOW 2
#define xcsTHREAD_ATTR_HIGH_ALT 3
#define xcsTHREAD_STACK_SIZE 0x40000u

/* The calling thread's block, adopting the thread when it has none; null when it cannot. */
KJM_EXPORT ThreadControlBlock *xihQueryThreadEntry(void) KJM_NOEXCEPT;
/* The calling thread's block or null; never builds, allocates or locks. */
KJM_EXPORT ThreadControlBlock *xihPeekThreadEntry(void) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xcsCreateThread(uint32_t *tid, uint16_t attribute, xcsThreadRoutine routine,
                                      void *arg) KJM_NOEXCEPT;
/*
 * Ends the calling thread. Not noexcept: the thread ends by a forced unwind of
 * its stack, which a noexcept frame would turn into std::terminate. Callers
 * must not call it from inside a noexcept function of their own.
 */
KJM_EXPORT void xcsExitThread(void *result);
KJM_EXPORT ReturnCode xcsKillThread(unsigned long osThread) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsWaitThread(uint32_t tid) KJM_NOEXCEPT;
KJM_EXPORT unsigned long *xcsThreadSelf(unsigned long *word) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsThreadRaise(int signal, uint32_t tid) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsRegisterDestructor(xcsDestructorRoutine routine, uint16_t rmId, void *arg,
                                            DestructorRegistration *callerNode) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsUnregisterDestructor(xcsDestructorRoutine routine, uint16_t rmId,
                                              void *arg, uint32_t runIt) KJM_NOEXCEPT;

/*
 * The start-up handshake of the signal monitor: the starter prepares it before
 * it creates the monitor thread and then waits; the monitor posts once it runs.
 */
KJM_EXPORT ReturnCode xppTestAndSetupInitCondition(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xppWaitForAsySigMonThread(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xppPostAsySigMonThread(void) KJM_NOEXCEPT;

/*
 * The registry lock. Besides the thread module only the condemnation of a
 * process takes it, and that may take it by force (its holder will never give
 * it back in a process that is about to end).
 */
extern pthread_mutex_t xppThreadMutex;

KJM_EXPORT ReturnCode xppInitialize(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xppTerminate(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xppRunDestructors(ThreadControlBlock *block) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xppInitialiseDestructorRegistrations(ThreadControlBlock *block,
                                                           uint32_t traceIt) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xppCleanupDestructorRegistrations(ThreadControlBlock *block) KJM_NOEXCEPT;

/*
 * Whether the thread with this small id is registered in this process and its
 * kernel thread still exists (tested with tgkill, never with pthread_kill on a
 * pthread_t that may have ended). No report, no trace.
 */
KJM_EXPORT int xppIsThreadAlive(uint32_t tid) KJM_NOEXCEPT;

/*
 * Whether the thread with this small id has ended: the id was given to a thread
 * of this process, which is no longer registered or whose kernel thread is gone.
 * An id not given out yet names no thread that could have ended; the thread it
 * is given to next has not even begun. No report, no trace.
 */
KJM_EXPORT int xppHasThreadEnded(uint32_t tid) KJM_NOEXCEPT;

/*
 * The start-up handshake with the asynchronous signal monitor: the starting
 * thread sets up the condition, starts the monitor with xcsCreateThread and
 * waits; the monitor posts once it runs. Flag and condition are used under the
 * registry lock.
 */
KJM_EXPORT extern pthread_cond_t xehAsyStarted;
KJM_EXPORT extern uint32_t xehAsyStartedFlag;
KJM_EXPORT ReturnCode xppTestAndSetupInitCondition(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xppWaitForAsySigMonThread(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xppPostAsySigMonThread(void) KJM_NOEXCEPT;

KJM_END_C

#endif

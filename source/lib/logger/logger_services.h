/*
 * The logger's services layer (the hos operations): its shared memory set
 * "HMEMSET" with the services header, shared and private storage,
 * cross-process mutexes, wait/post areas, catalogue messages and the start
 * of a program, all on the common services.
 *
 * HosHeader: the first 136 bytes of the control block of "HMEMSET" (one set
 * per queue manager, in its subpool); the caller's area follows at 136 and is
 * the same block in every process (the LoggerProcessAnchor):
 *   offset size
 *        0    4  started: 1 once the creator filled the header; 0 from the
 *                start of the final termination (no process may connect)
 *        4   16  SubpoolHandle of the queue manager's subpool
 *       20   28  HSHMEMS of "HMEMSET" itself
 *       48   44  HMTX of the set's mutex
 *       92   44  HEV of the termination event, posted by the last process to
 *                disconnect while the owner waits to destroy the set
 *      136    .  the caller's area
 * Every hos operation takes the address of the caller's area (the anchor)
 * and finds the header 136 bytes before it.
 *
 * HosSem (80 bytes, inside shared logger records): the HSHMEMB of a 2-byte
 * block of "HMEMSET" allocated with a mutex of its own, and that HMTX.
 * WaitPostArea (48 bytes): the HEV of an event of the subpool and the value
 * stored by the last post. An event stays posted until reset, so a waiter
 * resets the area it will wait on, hands its request over, then waits.
 *
 * A block from hosAllocateSharedMem keeps its own HSHMEMB in its first 36
 * bytes; the caller gets the address behind them.
 *
 * Locks: the set mutex only inside hosInitialise. A mutex whose holder died
 * is handed to the next requester with 0x40406110 and one report: the logger
 * then stops, because what the dead holder guarded cannot be trusted.
 * Crash: a process that dies connected stays counted until the subpool's
 * reaper removes it. The final termination waits until no live process is
 * connected (a set counts as destroyed only once its name finds nothing),
 * at most 50 seconds, and then leaves the set (started 0) for the subpool's
 * destruction.
 */
#ifndef LOGGER_SERVICES_H
#define LOGGER_SERVICES_H

#include <sys/types.h>

#include "logger_codes.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

#define hosSET_NAME "HMEMSET"
#define hosSET_KIND 3u
#define hosSET_EXTENT_SIZE 0x40000u
#define hosHEADER_BYTES 136u
/* hosInitialise flags */
#define hosCREATE 0x1u
#define hosCONNECT 0x2u /* any value without bit 0x1 connects */
/* hosTerminate flags */
#define hosFINAL 0x1u
#define hosTERMINATION_WAIT_MS 50000

typedef struct HosHeader {
  uint32_t Started;
  SubpoolHandle Subpool;
  HSHMEMS Set;
  HMTX SetMutex;
  HEV TerminationEvent;
} HosHeader;

typedef struct HosSem {
  HSHMEMB Block;
  HMTX Mutex;
} HosSem;

typedef struct WaitPostArea {
  HEV Event;
  uint32_t Value;
} WaitPostArea;

/* The header in front of the caller's area. */
KJM_EXPORT HosHeader *hosHeaderOf(void *anchor) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode hosInitialise(const char *instanceName, const char *instanceData, uint32_t flags,
                                    uint32_t size, void **anchor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hosTerminate(void *anchor, uint32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hosDisplayMessage(void *anchor, uint32_t message, const char *text1,
                                        const char *text2) KJM_NOEXCEPT;
/* arguments: NUL-ended strings, the program name first, ended by an empty one; or null. */
KJM_EXPORT ReturnCode hosExecProgram(void *anchor, const char *program, const char *arguments, uint32_t unused,
                                     pid_t *pid) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode hosAllocateSharedMem(void *anchor, uint32_t length, uint32_t unused,
                                           void **address) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hosFreeSharedMem(void *anchor, void *address) KJM_NOEXCEPT;
/* The handle a block of hosAllocateSharedMem keeps in front of it. */
KJM_EXPORT HSHMEMB hosSharedMemHandle(const void *address) KJM_NOEXCEPT;
/* The data address of a block from its handle (null for the null handle). */
KJM_EXPORT void *hosSharedMemAddress(const HSHMEMB *handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hosAllocatePrivateMem(void *anchor, uint32_t length, void **address) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hosFreePrivateMem(void *anchor, void *address) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode hosCreateMutexSem(void *anchor, HosSem *sem) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hosDeleteMutexSem(void *anchor, HosSem *sem) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hosRequestMutexSem(void *anchor, HosSem *sem) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hosReleaseMutexSem(void *anchor, HosSem *sem) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode hosCreateWaitPostArea(void *anchor, WaitPostArea *area) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hosDeleteWaitPostArea(void *anchor, WaitPostArea *area) KJM_NOEXCEPT;
/* timeout: 0 do not wait, negative without limit, else milliseconds. 0x20806800 on time-out. */
KJM_EXPORT ReturnCode hosWaitWaitPostArea(void *anchor, WaitPostArea *area, int32_t timeout,
                                          uint32_t *value) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hosPostWaitPostArea(void *anchor, WaitPostArea *area, uint32_t value) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hosResetWaitPostArea(void *anchor, WaitPostArea *area) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(HosHeader) == hosHEADER_BYTES && offsetof(HosHeader, Subpool) == 4 &&
                  offsetof(HosHeader, Set) == 20 && offsetof(HosHeader, SetMutex) == 48 &&
                  offsetof(HosHeader, TerminationEvent) == 92,
              "HosHeader layout");
static_assert(sizeof(HosSem) == 80 && offsetof(HosSem, Mutex) == 36, "HosSem layout");
static_assert(sizeof(WaitPostArea) == 48 && offsetof(WaitPostArea, Value) == 44, "WaitPostArea layout");

/* Holds a logger mutex for a scope; rc is the request's result (0 when held). */
class hosMutexGuard {
 public:
  hosMutexGuard(void *anchor, HosSem *sem) noexcept;
  ~hosMutexGuard();
  hosMutexGuard(const hosMutexGuard &) = delete;
  hosMutexGuard &operator=(const hosMutexGuard &) = delete;
  /* Releases early; the result of the release. */
  ReturnCode Release() noexcept;
  ReturnCode rc;

 private:
  void *anchor_;
  HosSem *sem_;
  bool held_;
};
#endif

#endif

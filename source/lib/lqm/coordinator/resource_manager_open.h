/*
 * Resource-manager open and close for a connection, availability, and the
 * retry of a switch that failed to load.
 *
 * A resource manager is open for a connection once its switch is loaded in
 * the process, xa_open has been called with its open string and the slot of
 * the connection's TMThreadAnchor carries the open flag. A PROCESS resource
 * manager is opened once per process: the process's SerialisationBlock
 * counts the connections that have it open, the first opens it and the last
 * closes it. A THREAD one is opened by every connection. Rmid 0 is the
 * store's own branch.
 *
 * Availability (RMConfigEntry flag 0x2, shared): an xa_open answering
 * XAER_RMERR, or a failure of another call, marks the resource manager
 * unavailable once with AKJ7604; the next good open marks it available with
 * AKJ7625 and recovers its in-doubt work under the in-doubt mutex. A switch
 * that does not load writes AKJ7622, keeps flag 0x40 with the time of the
 * failure, and is not tried again until 900,000 ms have passed on the
 * coordinator's millisecond clock (tmiSetClock lets a test move it).
 *
 * Locks: the slot's serialisation mutex (the process thread mutex) for the
 * shared open and close; the TM mutex for the entry's load-failure flag and
 * time; the in-doubt mutex for the recovery after an open finds the resource
 * manager available again, taken while no other coordinator mutex is held.
 * The available mark is read and changed without a lock.
 *
 * Crash: the slots and the serialisation block are private to the process
 * and end with it; a resource manager's own connection state goes with the
 * process too.
 */
#ifndef LQM_COORDINATOR_RESOURCE_MANAGER_OPEN_H
#define LQM_COORDINATOR_RESOURCE_MANAGER_OPEN_H

#include "lqm/coordinator/coordinator_anchors.h"

KJM_BEGIN_C

#define tmiRETRY_INTERVAL_MS 900000u
/* Open option bit: the application opened its resource managers in its own process. */
#define tmiOPEN_BY_APPLICATION 0x1

/* One resource manager for the connection: 0; 0x10007604 (not available); 0x20007622 (the
   switch is not loadable); 0x20007605 (xa_open gave another error); for rmid 0 the store's open
   codes; a mutex code or 0x20800893 from the shared open. */
KJM_EXPORT ReturnCode tmiOpenResourceMgr(DapContext *context, int32_t rmid, int32_t openOption) KJM_NOEXCEPT;
/* Closes it (unload nonzero: the switch too); an xa_close failure is reported, the close done. */
KJM_EXPORT ReturnCode tmiCloseResourceMgr(DapContext *context, int32_t rmid, int32_t unload) KJM_NOEXCEPT;
/* Every slot of the connection in rmid order, rmid 0 included; the walk goes on past a failure
   and the results are combined (0x20007622 counts as 0x10007604 in the open). */
KJM_EXPORT ReturnCode tmiOpenAllResourceMgrs(DapContext *context, int32_t openOption) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiCloseAllResourceMgrs(DapContext *context, int32_t unload) KJM_NOEXCEPT;

/* The per-process open and close of a PROCESS resource manager: 0 with the XA result in *xa,
   or 0x20800893 without a serialisation block, or the mutex's code. */
KJM_EXPORT ReturnCode tmiPerformSharedOpen(DapContext *context, int32_t rmid, int32_t *xa,
                                           int32_t openOption) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode tmiPerformSharedClose(DapContext *context, int32_t rmid, int32_t *xa) KJM_NOEXCEPT;

/* A call (number of the call history) to rmid failed: marks it unavailable, AKJ7604 once. 0. */
KJM_EXPORT ReturnCode tmiProcessUnavailableRM(DapContext *context, int32_t rmid, int32_t call) KJM_NOEXCEPT;
/* rmid answered again: marks it available with AKJ7625 and recovers its in-doubt work. */
KJM_EXPORT ReturnCode tmiProcessAvailableRM(DapContext *context, int32_t rmid) KJM_NOEXCEPT;
/* The switch of rmid did not load: AKJ7622, and the time of the failure. The mutex's code. */
KJM_EXPORT ReturnCode tmiProcessLoadError(DapContext *context, int32_t rmid) KJM_NOEXCEPT;
/* 0 when a new load of rmid's switch is due, 0x10807621 while the interval runs. */
KJM_EXPORT ReturnCode tmiCheckElapsedTime(DapContext *context, int32_t rmid) KJM_NOEXCEPT;

/* The coordinator's millisecond clock (words as xcsQueryTime gives them: more significant
   first); null gives back the system's. For tests of the retry interval. */
typedef ReturnCode (*tmiClockFunction)(uint32_t words[2]);
KJM_EXPORT void tmiSetClock(tmiClockFunction clock) KJM_NOEXCEPT;

KJM_END_C

#endif

/*
 * The queue manager status word of the session anchor (session_anchor.h):
 * reading it, changing it under the status mutex with saved copies that a
 * later process uses to undo an update its process did not finish, and the
 * fatal-stop exit of the server-side layers.
 *
 * Once the status is 64 (ending preemptively) it never changes again.
 */
#ifndef QUEUE_MANAGER_STATUS_H
#define QUEUE_MANAGER_STATUS_H

#include "session_anchor.h"
#include "xcs_types.h"

KJM_BEGIN_C

/*
 * The status word of labpSessionAnchor, after the repair of an update that a
 * dead process left unfinished. 0 or 0x20800893.
 */
KJM_EXPORT ReturnCode zapInquireStatus(uint32_t *status) KJM_NOEXCEPT;

/*
 * When the status has a bit of mask (0x7FFF: any status), sets it to
 * newStatus (0x7FFF: unchanged) and adds change1 and change2 to the two
 * counters and to this process's shares of them; the outputs (each may be
 * null) receive the values after the call. A status of 64 admits only a call
 * with new status 0x7FFF that raises neither counter. 0; 0x10807104
 * (zapW_FAIL: nothing changed); 0x20800893 (the status mutex failed: a new
 * status of 64 is written all the same); the stop codes.
 */
KJM_EXPORT ReturnCode zapInquireAndUpdateStatus(uint32_t mask, uint32_t newStatus, int32_t change1,
                                                int32_t change2, uint32_t *status, int32_t *counter1,
                                                int32_t *counter2) KJM_NOEXCEPT;

/*
 * The fatal-error exit: for the stop code 0x40406110 the status becomes 64;
 * always *compCode 2 and *reason 2195. Returns 2195.
 */
KJM_EXPORT ReturnCode zutAlors(ReturnCode rc, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/*
 * Names each step of a status update or repair as it completes, for a
 * process that is to stop there (the crash tests). Steps: "locked", "saved",
 * "updater-flagged", "anchor-flagged", "status-written", "counter1-written",
 * "counter2-written", "shares-written", "committed", "updater-cleared";
 * repair: "repair-anchor-restored", "repair-updater-restored",
 * "repair-done". Null stops the naming.
 */
typedef void (*zapStatusStepObserver)(const char *step);
KJM_EXPORT void zapObserveStatusSteps(zapStatusStepObserver observer) KJM_NOEXCEPT;

KJM_END_C

#endif

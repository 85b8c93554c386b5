/*
 * Batch confirmation: rriConfirm asks the partner to confirm the batch and
 * ends it on the sending side; rriConfirmAccept commits the batch on the
 * receiving side and answers; rriCommit and rriRollback end the work area's
 * unit of work. The session's SyncRecord and SyncFile must be set up (a
 * sender's loop keeps the current sequence number, unit-of-work id and the
 * message ids of recorded messages in the record; BatchSent and
 * BatchUnderSyncpoint count the batch).
 */
#ifndef REMOTE_BATCH_CONFIRMATION_H
#define REMOTE_BATCH_CONFIRMATION_H

#include <stdint.h>

#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

struct ChannelDefinitionRecord;

/* Frees the segment (a buffer of ccxAllocMem, or null with noSegment); the work area's return code. */
KJM_EXPORT ReturnCode rriConfirm(ChannelWorkArea *wa, uint8_t *segment, uint32_t pendingLength, int32_t noSegment,
                                 int32_t heartbeat) KJM_NOEXCEPT;
/* Answers the request that asked for confirmation (its header is read), after committing the batch. */
KJM_EXPORT ReturnCode rriConfirmAccept(ChannelWorkArea *wa, const uint8_t *request, uint32_t length) KJM_NOEXCEPT;
/*
 * At a session's start: refuses a transmission queue another channel holds in doubt
 * (0x20009507), reads the channel's record into the session's buffer (made for a whole
 * batch, keyed by the partner's queue-manager name or else the connection name, when the
 * session has none; a new record when the store has none), resolves a batch left in doubt
 * with the partner and sends a reset the definition holds pending.
 */
KJM_EXPORT ReturnCode rriCheckSync(ChannelWorkArea *wa, const struct ChannelDefinitionRecord *definition) KJM_NOEXCEPT;
/* Asks the partner whether it committed the batch in doubt and commits or backs it out to match. */
KJM_EXPORT ReturnCode rriResyncChannel(ChannelWorkArea *wa) KJM_NOEXCEPT;
/* The receiver's answer to a resynchronisation request: flags 0 when it committed that batch, else 0x02. */
KJM_EXPORT ReturnCode rriAnswerResync(ChannelWorkArea *wa, const uint8_t *request, uint32_t length) KJM_NOEXCEPT;
/* KJCMIT when connected; a failure is 0x20009540 with the reason and the comment. */
KJM_EXPORT ReturnCode rriCommit(ChannelWorkArea *wa, const char *comment) KJM_NOEXCEPT;
/* KJBACK when connected; the reason of a failure, else 0. */
KJM_EXPORT ReturnCode rriRollback(ChannelWorkArea *wa) KJM_NOEXCEPT;

KJM_END_C

#endif

/*
 * Saved channel status: the 432-byte tail of a channel's status entry kept as
 * one persistent message on SYSTEM.CHANNEL.SYNCQ, so that a channel retrying
 * or stopped when the queue manager ended is retrying or stopped after its
 * restart, with its sequence numbers; and the restore of those messages into
 * the status table at queue-manager start.
 *
 * SavedChannelStatus, the message:
 *   message id      the channel name (20) and 4 blanks
 *   correlation id  "Channel Status Record   "
 *   data, 432 bytes: ChannelStatus from its Sync field to its owner's start
 *   time (offset 418 of the data: the saved state).
 *
 * Locks: saving touches only the queue. Restoring holds the status table's
 * mutex from rrxRestore_init to rrxRestore_term, and takes the definition
 * mutex inside each definition read.
 *
 * Crash: a save removes the older messages before it puts the new one, each
 * outside syncpoint; a crash between leaves no saved status, and the channel
 * starts inactive, which is what a channel that was running gets anyway.
 */
#ifndef REMOTE_SAVED_STATUS_SAVED_CHANNEL_STATUS_H
#define REMOTE_SAVED_STATUS_SAVED_CHANNEL_STATUS_H

#include <stddef.h>
#include <stdint.h>

#include "definitions/channel_definitions.h"
#include "status/channel_status_table.h"
#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define rrxSAVED_STATUS_QUEUE "SYSTEM.CHANNEL.SYNCQ"
#define rrxSAVED_STATUS_CORREL "Channel Status Record   "
#define rrxSAVED_STATUS_LENGTH 432
#define rrxSAVED_STATE_OFFSET 418

/*
 * Removes every saved status message of the channel and, with a record (432
 * bytes; its state byte set by the caller), puts the new one. Returns 0,
 * 0x20009509 (queue not opened), 0x20009510 (get failed) or 0x20009511 (put
 * failed).
 */
KJM_EXPORT ReturnCode rriSaveChannelStatus(ChannelWorkArea *wa, const char channelName[20],
                                           const void *record) KJM_NOEXCEPT;
/* Attaches the status table (creating it) and takes its mutex unless held; *locked 1 when taken. */
KJM_EXPORT ReturnCode rrxRestore_init(ChannelWorkArea *wa, int32_t *locked) KJM_NOEXCEPT;
/*
 * Restores one saved record of a retrying or stopped channel into a status
 * entry; others are skipped. *definitions is the definition file, opened on
 * first use; cache the cluster cache or null. Returns 0 or the failure (a
 * channel defined nowhere: 0x20009519).
 */
KJM_EXPORT ReturnCode rrxRestoreOneChannelStatus(ChannelWorkArea *wa, const void *record, int32_t length,
                                                 ChannelDefFile **definitions, void *cache) KJM_NOEXCEPT;
/* The restore of one record as the start makes it: a channel defined nowhere is logged and skipped (0). */
KJM_EXPORT ReturnCode rrxRestoreSavedRecord(ChannelWorkArea *wa, const void *record, int32_t length,
                                            ChannelDefFile **definitions, void *cache) KJM_NOEXCEPT;
/* Closes the definition file when open and lets the mutex go when rrxRestore_init took it. */
KJM_EXPORT ReturnCode rrxRestore_term(ChannelWorkArea *wa, int32_t *locked, ChannelDefFile **definitions) KJM_NOEXCEPT;
/*
 * The whole restore: connects when needed, browses every saved status message
 * and restores each. A record of a channel found nowhere is reported
 * (0x20009519) and skipped; any other failure ends the restore and is returned.
 */
KJM_EXPORT ReturnCode rrxRestoreChannelStatus(ChannelWorkArea *wa) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(ChannelStatus, OwnerStartTime) - offsetof(ChannelStatus, Sync) == rrxSAVED_STATUS_LENGTH,
              "the saved tail of a status entry");
static_assert(offsetof(ChannelStatus, SavedState) - offsetof(ChannelStatus, Sync) == 416 &&
                  offsetof(ChannelStatus, LongRetriesLeft) - offsetof(ChannelStatus, Sync) == 408,
              "the saved tail's fields");
#endif

#endif

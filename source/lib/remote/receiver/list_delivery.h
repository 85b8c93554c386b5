/*
 * Distribution lists on the receiving side of a channel, and the set-up of a
 * channel for them. A "KJHDIST " message from a partner that handles lists
 * is delivered with one KJPUT1 to all its destinations; the destinations that
 * fail are retried one by one when the channel retries messages, else
 * dead-lettered one by one with the exception reports they ask for, which go
 * as one list put to the reply-to queue.
 *
 * Records owned: the response records, the copies of the object and
 * put-message records and the dead-letter buffer (private storage, freed
 * before each call returns). No locks: everything runs on the channel's
 * thread over the work area's connection. The puts are under the batch's
 * syncpoint (or outside it for a fast non-persistent message), so a crash
 * backs the list, its dead letters and its reports out together.
 */
#ifndef REMOTE_LIST_DELIVERY_H
#define REMOTE_LIST_DELIVERY_H

#include <stdint.h>

#include "kjmc.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

/* rriInitDistList callers. */
#define rrqLIST_RECEIVER 0
#define rrqLIST_SENDER 1

/* The connection option that frees a channel's puts from the uncommitted-message limit. */
#define rrqCONNECT_NO_UNCOMMITTED_LIMIT 0x10u

/*
 * At channel start: for the sender (rrqLIST_SENDER) the transmission queue's
 * distribution-list attribute is made to follow what the partner announced
 * (0x20009530 when it cannot be inquired, 0x20009532 when it cannot be set);
 * for both the connection is freed from the uncommitted-message limit
 * (0x20009508). 0, or the code recorded in the work area.
 */
KJM_EXPORT ReturnCode rriInitDistList(ChannelWorkArea *wa, const char xmitQName[48], int32_t sender) KJM_NOEXCEPT;

/*
 * Puts a received list message (transmission header, distribution header,
 * data) to all its destinations with one KJPUT1, with putAuthority as
 * rriAddMessage takes it. Destinations that fail go through message retry
 * when the channel has it, else to the dead-letter queue. A header that does
 * not fit the message is dead-lettered whole with 2135. 0, or the code
 * recorded in the work area.
 */
KJM_EXPORT ReturnCode rriAddMessageList(ChannelWorkArea *wa, const uint8_t *message, uint32_t length,
                                        int32_t putAuthority, int32_t underSyncpoint) KJM_NOEXCEPT;

/*
 * Each destination of the list whose put failed (its response record when
 * reason is 2136, else compCode) delivered alone through rriAddMessage with
 * its own outcome as the open's, so that message retry and the dead-letter
 * queue act per destination. The first failure ends the loop.
 */
KJM_EXPORT ReturnCode rriAddMessageListErr(ChannelWorkArea *wa, const uint8_t *message, uint32_t length,
                                           int32_t putAuthority, const KJRR *responses, int32_t compCode,
                                           int32_t reason, int32_t underSyncpoint) KJM_NOEXCEPT;

/*
 * Dead-letters the destinations concerned (with responses and reason 2136
 * those whose completion code is 2, else all) of a list message with
 * descriptor md and the data behind its distribution header, unless it asks
 * to be discarded, and sends the exception reports it asks for, one per
 * destination, in one list put to its reply-to queue. objects and records
 * hold count records; fields names the put-message records' fields (records
 * may be null when 0). 0x20009572 when a destination's group id has no place
 * in the message; else 0 or the code of the put that failed.
 */
KJM_EXPORT ReturnCode rriAddDLQMessageList(ChannelWorkArea *wa, const KJMD *md, const void *data, int32_t length,
                                           uint32_t count, uint32_t fields, int32_t newMsgIds, const KJOR *objects,
                                           const uint8_t *records, const KJRR *responses, int32_t reason,
                                           int32_t underSyncpoint) KJM_NOEXCEPT;

/*
 * A message id for a report whose id is none: "AKJ ", the first 12
 * characters of the queue manager's name and a new unique tag. Any other id
 * is left as it is.
 */
KJM_EXPORT ReturnCode rriSetMsgId(ChannelWorkArea *wa, uint8_t msgId[24]) KJM_NOEXCEPT;

KJM_END_C

#endif

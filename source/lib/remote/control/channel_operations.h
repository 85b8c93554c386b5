/*
 * Operator functions on one channel: ping (a segment echoed by the partner),
 * reset (the sequence number the sending
 * agent uses at its next start), resolve (commit or back out a sending
 * channel's in-doubt batch by hand) and delete (a definition together with
 * its status entries, synchronisation records and saved status). Each makes
 * the connection it needs and ends it again, and returns the code recorded in
 * the work area.
 *
 * Locks: resolve and delete hold the status table's lock for their whole run,
 * so that no agent of the channel starts meanwhile; the definition and
 * synchronisation files are changed under the definition mutex inside it.
 */
#ifndef REMOTE_CONTROL_CHANNEL_OPERATIONS_H
#define REMOTE_CONTROL_CHANNEL_OPERATIONS_H

#include <stdint.h>

#include "definitions/channel_definitions.h"
#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

/*
 * Ping of a sender, server or cluster sender over a session of its own: the
 * send area begins with a 32-bit length word L (the word included); the first
 * L bytes go out, L lowered in the send area to what one segment carries
 * beside its header, and the echo comes back into the receive area (as large
 * as the send area), whose first word then holds the number of bytes
 * returned. 0, 0x20009512 (a type that cannot be pinged), 0x20009519, the
 * partner's refusal (0x20009503, 0x20009504) or the session's failure.
 */
KJM_EXPORT ReturnCode rrxPingChannel(const char name[20], void *sendArea, void *receiveArea,
                                     ChannelWorkArea *wa) KJM_NOEXCEPT;
/* Stores the number as the definition's pending reset: 0, 0x20009519 (no channel), 0x20009502 (type). */
KJM_EXPORT ReturnCode rrxResetChannel(const char name[20], int32_t sequenceNumber, ChannelWorkArea *wa) KJM_NOEXCEPT;
/*
 * commit 1 commits the in-doubt batch of a sender, server or cluster sender, 0
 * backs it out: 0 (also when nothing is in doubt), 0x20009514 (its agent is
 * active), 0x20009502, 0x20009519, 0x20009522, 0x20009509/0x20009510 (the
 * batch's messages cannot be removed), or the store's code.
 */
KJM_EXPORT ReturnCode rrxResolveChannel(const char name[20], int32_t commit, ChannelWorkArea *wa) KJM_NOEXCEPT;
/*
 * Removes a channel's definition from the queue manager's definitions (table
 * null) or the client channel table (a name beginning with "*" or "!"); for
 * the queue manager's own, first its inactive status entries, its
 * synchronisation records and its saved status: 0x20009514 when it is
 * active, 0x20009507 (name, remote name) when a record is in doubt, and then
 * the definition stays. The file's failures as the definition calls give them.
 * given: null, or the definition of a channel the file does not hold (a
 * cluster sender known from the cluster cache): then only its status and
 * synchronisation data go, and no definition is read or deleted.
 */
KJM_EXPORT ReturnCode rrxDeleteChannel(const char *table, const char name[20], const ChannelDefinitionRecord *given,
                                       ChannelWorkArea *wa) KJM_NOEXCEPT;

KJM_END_C

#endif

/*
 * The sending agent of a message channel (sender, server and cluster-sender
 * roles): rriSendData gets messages from the channel's transmission queue
 * under one unit of work per batch, cuts each into message segments, sends
 * them and hands the batch's end to the confirmation (rriConfirm). While the
 * queue is empty it sends heartbeats, and it ends the channel once the
 * disconnect interval has passed without a message.
 *
 * Everything here belongs to the one thread that runs the channel: the
 * segment and large-message buffers, the get options and the batch counters
 * of the session. The channel's status entry is read (its state byte, stop
 * request and definition copy) without the status-table lock and its
 * counters are changed between the owner's update counts.
 *
 * Crash: a batch that ends with an error is never confirmed; its unit of
 * work is backed out when the session ends (or by the queue manager when the
 * process dies), so its messages stay on the transmission queue. A batch that
 * the confirmation has prepared stays in doubt for the next session start.
 */
#ifndef REMOTE_SENDING_AGENT_H
#define REMOTE_SENDING_AGENT_H

#include <stdint.h>

#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define rrsMSH_EYE "MSH "
/* Segment header, message segment header: message bytes start here in every message segment. */
#define rrsMSH_DATA_OFFSET 48u
/* The transmission header in front of every message of a transmission queue. */
#define rrsXQH_LENGTH 428
/* Feedback of a message without transmission header, dead-lettered by the sender. */
#define rrsFB_NOT_A_TRANSMISSION_MESSAGE 271
/* The largest wait a get is given; longer intervals are cut to it. */
#define rrsMAX_WAIT 999999999

/*
 * MessageSegmentHeader: follows the 28-byte segment header in every segment
 * of type 4. Integers in the byte order the segment header announces (this
 * system always writes its own, byte order 2).
 *   offset in segment  size
 *        28    4  "MSH "
 *        32    4  message sequence number, the same in every segment of a message
 *        36    4  length of the whole message (transmission header and data) less 428
 *        40    4  index of the segment within the message, from 0
 *        44    4  message bytes carried in this segment
 *        48  ...  message bytes; the first segment begins with the transmission header
 */
typedef struct MessageSegmentHeader {
  char StrucId[4];
  uint32_t SequenceNumber;
  uint32_t MessageLength;
  uint32_t SegmentIndex;
  uint32_t DataLength;
} MessageSegmentHeader;

/*
 * The message loop of a sending channel whose session is set up and whose
 * synchronisation record has been read and resolved (rriCheckSync). The
 * session holds the negotiated values, the conversation and, when open, the
 * transmission queue's handle (opened here when it is -1); the channel's
 * status entry gives the definition's batch interval, disconnect interval,
 * channel type, transmission queue and reset number, and the state byte that
 * ends the loop. Returns 0 or the channel return code recorded in the work
 * area's error record; the caller ends the session in every case.
 */
KJM_EXPORT ReturnCode rriSendData(ChannelWorkArea *wa) KJM_NOEXCEPT;
/*
 * How many times a message may grow when converted into the CCSID: 3 for a
 * code page of the first type 5, 2 for 4 or 6, else 2 when the second type is
 * 2 or 3, else 1 (also for a CCSID the table does not know).
 */
KJM_EXPORT int32_t GetExpansionFactor(uint32_t ccsid) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(MessageSegmentHeader) == 20 && offsetof(MessageSegmentHeader, SequenceNumber) == 4 &&
                  offsetof(MessageSegmentHeader, MessageLength) == 8 &&
                  offsetof(MessageSegmentHeader, SegmentIndex) == 12 &&
                  offsetof(MessageSegmentHeader, DataLength) == 16,
              "the message segment header follows the 28-byte segment header, data at 48");
#endif

#endif

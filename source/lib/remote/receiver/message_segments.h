/*
 * Message segments (segment type 4) as both agents see them, and the
 * receiver's reassembly of a message sent in several segments.
 *
 * MessageSegmentHeader (20 bytes, behind the 28-byte segment header, in the
 * byte order that header names; this system writes 2):
 *   offset in segment  size  field
 *                 28     4  "MSH "
 *                 32     4  message sequence number, the same in every segment of a message
 *                 36     4  application length: transmission header plus data, less 428
 *                 40     4  segment index within the message, from 0
 *                 44     4  message bytes in this segment
 *                 48   ...  the message: the 428-byte KJXQH first, then the data
 *
 * The reassembly reads nothing past the received length and takes the
 * announced total only when it is within the session's maximum message
 * length plus the transmission header, before any buffer is allocated: a
 * partner cannot make the receiver allocate what it could never deliver.
 * The buffer is private storage of the channel's thread; nothing is shared.
 */
#ifndef REMOTE_MESSAGE_SEGMENTS_H
#define REMOTE_MESSAGE_SEGMENTS_H

#include <stddef.h>
#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C

typedef struct MessageSegmentHeader {
  char StrucId[4]; /* "MSH " */
  uint32_t SequenceNumber;
  uint32_t MessageLength;
  uint32_t SegmentIndex;
  uint32_t DataLength;
} MessageSegmentHeader;

#define rrmMSH_OFFSET 28u
#define rrmDATA_OFFSET 48u
#define rrmXQH_LENGTH 428u
/* The smallest message segment: both headers and a whole transmission header. */
#define rrmMIN_MESSAGE_SEGMENT 476u

/* Details of the protocol error 0x20009504. */
#define rrmERR_SEGMENT_TYPE 10
#define rrmERR_LENGTH 18
#define rrmERR_ORDER 19

/* Outcomes of rriTakeSegment besides a protocol error. */
#define rrmMESSAGE_COMPLETE 0
#define rrmMORE_SEGMENTS 1

/* The reassembly state of one receiving session ("RRAS"). */
typedef struct MessageReassembly {
  char StrucId[4];
  uint8_t *Buffer;     /* private storage, kept across messages */
  uint32_t Size;       /* of Buffer */
  uint32_t Expected;   /* the message's total: application length + 428 */
  uint32_t Received;   /* bytes copied so far */
  uint32_t LastIndex;  /* of the last segment taken */
  int32_t InProgress;  /* a message without its last segment yet */
  uint32_t SmallCount; /* messages in a row shorter than half the buffer */
} MessageReassembly;

KJM_EXPORT void rriInitReassembly(MessageReassembly *ra) KJM_NOEXCEPT;
KJM_EXPORT void rriFreeReassembly(MessageReassembly *ra) KJM_NOEXCEPT;

/*
 * Takes one message segment of length bytes (byte order 2). A segment with
 * the last flag and none in progress is a whole message: *message points into
 * the segment itself. Otherwise the pieces are gathered in the buffer and
 * *message points there once the last one came. maxTotal bounds the
 * announced total (maximum message length + 428). Returns rrmMESSAGE_COMPLETE
 * with *message and *messageLength, rrmMORE_SEGMENTS, or 0x20009504 with the
 * detail in *detail (and the type in *number for detail 10); after an error
 * no message is in progress.
 */
KJM_EXPORT ReturnCode rriTakeSegment(MessageReassembly *ra, const uint8_t *segment, uint32_t length,
                                     uint64_t maxTotal, const uint8_t **message, uint32_t *messageLength,
                                     int32_t *detail, int32_t *number) KJM_NOEXCEPT;

/* After a delivered message: frees the buffer after more than 9 messages in a row below half its size. */
KJM_EXPORT void rriReassemblyHousekeeping(MessageReassembly *ra, uint32_t messageLength) KJM_NOEXCEPT;

/*
 * The sequence number a message must carry: the pending reset number when
 * there is one, else current + 1, and 1 past the wrap value.
 */
KJM_EXPORT uint32_t rriExpectedSequence(uint32_t current, uint32_t wrap, uint32_t pendingReset) KJM_NOEXCEPT;
/* Whether a message carrying received is accepted: never 0 nor another number, except on a cluster receiver. */
KJM_EXPORT int32_t rriSequenceAccepted(uint32_t received, uint32_t expected, int32_t clusterReceiver) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(sizeof(MessageSegmentHeader) == 20, "the message segment header is 20 bytes");
static_assert(rrmMSH_OFFSET + sizeof(MessageSegmentHeader) == rrmDATA_OFFSET, "the message follows both headers");
static_assert(rrmMIN_MESSAGE_SEGMENT == rrmDATA_OFFSET + rrmXQH_LENGTH, "a message segment holds a whole KJXQH");
#endif

#endif

/*
 * Distribution-list messages on the sending side of a channel. A message
 * the queue manager put to several destinations at once reaches the
 * transmission queue once, in the "KJHDIST " form: behind its 428-byte
 * transmission header a distribution header (KJDH) names every destination
 * (one 96-byte object record each) and, optionally, a put-message record
 * each, then the data follows. A partner that announced list support in its
 * initial data takes it as it is; for one that did not, the sending agent
 * puts one single message per destination back on the transmission queue in
 * the batch's unit of work, so that they are got and sent after the batch
 * that consumed the list ends.
 *
 * The distribution header's integers are in the encoding of the descriptor
 * inside the transmission header. Every length, count and offset in it is
 * checked against what the message holds before it is used; a header that
 * does not fit is refused as a whole (reason 2135), nothing is put.
 *
 * Nothing here is shared or locked; the calls use the work area's connection
 * and the session's open transmission queue only.
 */
#ifndef REMOTE_SENDER_DISTRIBUTION_LISTS_H
#define REMOTE_SENDER_DISTRIBUTION_LISTS_H

#include <stdint.h>

#include "kjmc.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

/* The reason of a message whose distribution header does not fit it. */
#define rrsRC_DH_ERROR 2135

/* Where the distribution header begins: behind the transmission header. */
#define rrsDH_AT 428
/* The KJDH flag asking for new message ids. */
#define rrsDH_NEW_MSG_IDS 0x1

/*
 * A checked view of the distribution header of one message (private storage
 * of the caller; it points into the message and lives no longer than it).
 * Integers are already in this machine's order; Objects and Records are
 * offsets from the header's start.
 */
typedef struct DistListView {
  const uint8_t *Header;
  int32_t BigEndian; /* the header's integers are big-endian */
  uint32_t Length;
  uint32_t Count;
  uint32_t Fields;
  uint32_t Objects;
  uint32_t Records;
  uint32_t RecordSize;
  uint32_t Flags;
  int32_t Encoding;
  int32_t Ccsid;
  char Format[8];
} DistListView;

/*
 * Reads and checks the distribution header of a transmission message: 0 with
 * the view filled, or rrsRC_DH_ERROR when its length, count, offsets or
 * records do not fit what the message holds.
 */
KJM_EXPORT int32_t rriReadDistHeader(const uint8_t *message, uint32_t length, DistListView *view) KJM_NOEXCEPT;
/* The object record of destination i (i < Count). */
KJM_EXPORT const KJOR *rriDistObject(const DistListView *view, uint32_t i) KJM_NOEXCEPT;
/* The put-message record of destination i, or null when the header names no fields. */
KJM_EXPORT const uint8_t *rriDistRecord(const DistListView *view, uint32_t i) KJM_NOEXCEPT;
/* Where field bit (KJPMRF_*) lies in a record with these fields, or null when it lacks it. */
KJM_EXPORT const uint8_t *rriDistField(const uint8_t *record, uint32_t fields, uint32_t bit) KJM_NOEXCEPT;
/* The size of a put-message record with these fields. */
KJM_EXPORT uint32_t rriDistRecordSize(uint32_t fields) KJM_NOEXCEPT;
/*
 * Makes single (a copy of the list message's transmission header with the
 * data of dataLength bytes behind it) the message for destination i: its
 * names, the header's format, encoding and character set, and the
 * destination's put-message record.
 */
KJM_EXPORT void rriFillSingleHeader(const DistListView *view, uint32_t i, uint8_t *single,
                                    uint32_t dataLength) KJM_NOEXCEPT;

/*
 * Whether a transmission message of length bytes carries a distribution list
 * (its inner descriptor's format is "KJHDIST ").
 */
KJM_EXPORT int32_t rriIsDistListMessage(const uint8_t *message, uint32_t length) KJM_NOEXCEPT;

/*
 * Checks the distribution header behind the transmission header of message:
 * rrsRC_DH_ERROR when its length, count, offsets or records do not fit the
 * message, else 0.
 */
KJM_EXPORT int32_t rriCheckDistHeader(const uint8_t *message, uint32_t length) KJM_NOEXCEPT;

/*
 * Puts the list message of length bytes (transmission header, distribution
 * header, data), got with descriptor got, back on the session's transmission
 * queue as one message per destination, under syncpoint with all context
 * set. The single message's transmission header names the destination; its
 * inner descriptor takes the distribution header's format, encoding and
 * character set and the destination's put-message record (message id, or
 * none when new ids are asked; correlation id; group id into the KJMDE that
 * begins the data when the format is "KJHMDE  ", else dropped; feedback;
 * accounting token). A put that fails dead-letters that destination's
 * message with the put's reason. Returns 0, or the code of a dead-letter put
 * that failed (recorded in the work area), which ends the expansion.
 */
KJM_EXPORT ReturnCode rriExpandMsgList(ChannelWorkArea *wa, const KJMD *got, const uint8_t *message,
                                       uint32_t length) KJM_NOEXCEPT;

KJM_END_C

#endif

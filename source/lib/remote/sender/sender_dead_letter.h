/*
 * What the sending agent does with a message it cannot send: it puts it on
 * the queue manager's dead-letter queue behind a dead-letter header, in the
 * batch's unit of work when the message was got in it, so that the get and
 * the dead-letter put are committed or backed out together.
 *
 * Nothing here is shared; the calls use the work area's connection only.
 */
#ifndef REMOTE_SENDER_DEAD_LETTER_H
#define REMOTE_SENDER_DEAD_LETTER_H

#include <stdint.h>

#include "kjmc.h"
#include "work_area/channel_work_area.h"

/* The dead-letter queue's name (48, blank padded; all blanks when none is set); 0 or the code recorded. */
ReturnCode rriSenderDLQName(ChannelWorkArea *wa, char name[48]) noexcept;

/*
 * Dead-letters a message: the header names the queue and queue manager it
 * was meant for (blanks for null), the reason and the descriptor's format;
 * the message keeps its descriptor's context. A descriptor asking to discard
 * the message leaves it got and gone. 0 when handled (the session is marked:
 * messages of this batch went to the dead-letter queue), else the code
 * recorded in the work area: 0x20009565 without a dead-letter queue,
 * 0x20009509 or 0x20009530 when the name cannot be found, 0x20009511 when
 * the put fails.
 */
ReturnCode rriSenderDeadLetter(ChannelWorkArea *wa, const char *qmName, const char *queueName, const KJMD *md,
                               const uint8_t *data, int32_t length, int32_t reason, int32_t underSyncpoint) noexcept;

#endif

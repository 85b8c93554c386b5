/*
 * The receiving end of a message channel: rriReceiveData takes segments from
 * the partner until the session ends, answers resynchronisation, ping and
 * heartbeat segments, reassembles and checks each message, delivers it
 * (message_delivery.h) and hands every confirmation request to
 * rriConfirmAccept, which commits the batch and answers.
 *
 * The session must be set up and its synchronisation record read; the
 * definition is the session's (or its status entry's copy). The loop runs on
 * the channel's one thread; it writes the status entry's state byte without
 * the status-table lock. A failure of a message under syncpoint is kept as
 * the batch's first error and goes to the sender in the confirmation's
 * answer; the batch is then backed out here and the loop ends.
 */
#ifndef REMOTE_RECEIVING_AGENT_H
#define REMOTE_RECEIVING_AGENT_H

#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* 0, or the channel return code that ended the loop; the caller ends the session. */
KJM_EXPORT ReturnCode rriReceiveData(ChannelWorkArea *wa) KJM_NOEXCEPT;

KJM_END_C

#endif

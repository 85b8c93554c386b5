/*
 * The responder's entry: what a listener (or the conversation layer's
 * responder entry) calls on the thread it gives an accepted connection.
 *
 *   Conversation *conv = ...;   // ccxNetworkInit + ccxAcceptConv on the accepted socket
 *   ReturnCode rc = rrxResponder(qmName48, conv, 1);
 *
 * rrxResponder owns the conversation from the call on and closes it before it
 * returns, whatever the outcome; the caller must not touch it again. It makes
 * the thread's work area, reads the CHANNELS stanza, answers the caller's
 * initial data (rriAcceptSess), runs the agent the accepted channel needs,
 * ends the session and writes the channel's start and end messages to the
 * queue manager's error log. It blocks for the life of the channel.
 *
 * The agents are reached through ResponderAgents: the sending, receiving and
 * server-connection agents (rriSendData, rriReceiveData, rriKJIServer) unless
 * others are set.
 */
#ifndef REMOTE_CHANNEL_RESPONDER_H
#define REMOTE_CHANNEL_RESPONDER_H

#include <stdint.h>

#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

struct Conversation;

/*
 * The agents of an agreed session, each given the work area whose session,
 * status entry (with the definition) and synchronisation record are set up;
 * each returns 0 or the code it recorded in the work area.
 */
typedef struct ResponderAgents {
  ReturnCode (*Send)(ChannelWorkArea *wa);    /* a sender or server: its batches out */
  ReturnCode (*Receive)(ChannelWorkArea *wa); /* a receiver or requester: batches in */
  ReturnCode (*Server)(ChannelWorkArea *wa);  /* a server connection: a client's calls */
} ResponderAgents;

/* Sets the agents of every later responder of the process; null fields (or null) take the defaults. */
KJM_EXPORT void rrxSetResponderAgents(const ResponderAgents *agents) KJM_NOEXCEPT;

/*
 * Runs a responder over the accepted conversation for the queue manager
 * (48 characters, blank padded; blank: the default one); asThread non-zero
 * when it runs as a thread of a listener. 0 after a normal end, else the
 * final code: 0x20009999 (an error end of a named channel) or 0x20009228 (no
 * channel name was learned).
 */
KJM_EXPORT ReturnCode rrxResponder(const char qmName[48], struct Conversation *conv, int32_t asThread) KJM_NOEXCEPT;

/* The process-id text of the end and start messages' inserts. */
KJM_EXPORT void rriProcessIdText(char text[31]) KJM_NOEXCEPT;

KJM_END_C

#endif

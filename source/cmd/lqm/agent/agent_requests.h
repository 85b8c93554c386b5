/*
 * The request handlers of an agent's connection loop (connection_threads.cpp
 * hands each packet to one of them by its family):
 *   "ZM" calls and control requests   zlaProcessKJIRequest
 *   "ZV" internal-service requests    zlaProcessSPIRequest
 *   "ZX" XA requests                  zlaProcessXARequest
 *
 * Contract of a handler, called on the thread that serves the connection:
 *  - packet is the request as received on the connection's link
 *    (acd->ThreadLink); the handler owns it from the call on: it sends it back
 *    as the reply, sends another packet and deletes it, or deletes it;
 *  - replyLink is the sender's link: replies go from acd->ThreadLink to it;
 *  - a handler that answers clears zxaACD_REPLY_OWED in acd->State; one that
 *    leaves the reply owed gets the loop's final reply when the connection
 *    ends (identifier acd->ReplyId, code acd->ReplyCode, *compCode, *reason);
 *  - a handler that ends the connection (the end-thread request 1012, a
 *    failed disconnect) sets zxaACD_LOOP_END;
 *  - the result: 0 to go on, a stop code (0x40406109, 0x40406110) to end the
 *    connection without a reply, any other code to end it with the final
 *    reply.
 * The connection's user is the kernel's word for the application, recorded
 * by the controller in acd->UserId, acd->GroupId and acd->UserName (the name
 * the user database gives the uid); the identity fields of a request are the
 * application's claim and are not to be trusted. acd->ApplPid is the proved
 * process. The connection's kernel context is the block's own (zlaContext,
 * call_requests.h), the one kpiInitialise was given; acd->PerConnData holds
 * the handle of its PerConnData, which the loop's end hands to zsqTerminate.
 */
#ifndef AGENT_REQUESTS_H
#define AGENT_REQUESTS_H

#include "agent_blocks.h"
#include "call_requests.h"
#include "session_anchor.h"
#include "shared_memory_handles.h"
#include "xcs_types.h"

extern "C" {

/* "ZM" and "ZX": call_requests.h. */
ReturnCode zlaProcessSPIRequest(AgentAnchor *anchor, AgentConnectionData *acd, HSHMEMB packet, HSHMEMB replyLink,
                                int32_t *compCode, int32_t *reason) noexcept;

/*
 * Answers the request in hand with a reply header alone (20 bytes: the
 * identifier and code given, CompCode, Reason), deletes the request packet
 * and clears the reply owed. 0, or the IPC code (the packet deleted all the
 * same).
 */
ReturnCode zlaReplyHeaderOnly(AgentConnectionData *acd, HSHMEMB packet, HSHMEMB replyLink, const char *identifier,
                              uint32_t code, int32_t compCode, int32_t reason) noexcept;

}  // extern "C"

#endif

/*
 * The agent's handling of the internal-service requests ("ZV" 5001 to 5026)
 * of one connection: the dispatcher the connection's loop hands each such
 * packet to (internal_service_requests.cpp). It runs on the connection's own
 * thread, with the same contract as the call and XA dispatchers
 * (call_requests.h): it stores the reply identifier and code in the
 * AgentConnectionData, deletes the request, sends the reply, clears the
 * reply-owed bit when answered and sets the loop-end bit when the connection
 * is to end; a stop code ends the connection without a reply.
 */
#ifndef AGENT_INTERNAL_SERVICE_REQUESTS_H
#define AGENT_INTERNAL_SERVICE_REQUESTS_H

#include "agent_blocks.h"
#include "xcs_types.h"

KJM_BEGIN_C

KJM_EXPORT ReturnCode zlaProcessSPIRequest(AgentAnchor *anchor, AgentConnectionData *acd, HSHMEMB request,
                                           HSHMEMB replyLink, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

KJM_END_C

#endif

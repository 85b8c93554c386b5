/*
 * The agent's handling of the call-interface requests ("ZM") and the XA
 * requests ("ZX") of one connection: the dispatchers the connection's loop
 * hands each packet to, and what they need of the connection threads.
 *
 * A dispatcher runs on the connection's own thread and touches only that
 * connection's AgentConnectionData, its link and its packets; it reads the
 * AgentAnchor's last status and the SessionAnchor's tuning words. The
 * connection's link is the AgentConnectionData's ThreadLink (for a
 * one-connection agent, the agent's main link put there by the loop).
 *
 * Every request body comes from another process: each count and length in
 * it is checked against the body received and the queue manager's limits
 * before anything is allocated, read or written; a request that fails is
 * refused with a report and the error answer, and its connection ends.
 */
#ifndef AGENT_CALL_REQUESTS_H
#define AGENT_CALL_REQUESTS_H

#include "agent_blocks.h"
#include "session_anchor.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define zlaCOMPONENT 29

/*
 * The dispatchers (the six arguments of zlaProcessMessage): 0, or a code; a
 * stop code (xecSTOP, xecSTOP_ALL) ends the connection's loop. They store the
 * reply identifier and code in the AgentConnectionData, send their replies,
 * clear the reply-owed bit when answered and set the loop-end bit when the
 * connection is to end.
 */
KJM_EXPORT ReturnCode zlaProcessKJIRequest(AgentAnchor *anchor, AgentConnectionData *acd, HSHMEMB request,
                                           HSHMEMB replyLink, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zlaProcessXARequest(AgentAnchor *anchor, AgentConnectionData *acd, HSHMEMB request,
                                          HSHMEMB replyLink, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
/* Does nothing; 0. */
KJM_EXPORT ReturnCode zluSetMaxFileHandles(uint32_t count) KJM_NOEXCEPT;

/* Most data of one reply packet: IPCCExtensionSize less 65536, at least 65536;
   also the MaxPacketData the connect reply gives the application. */
KJM_EXPORT int32_t zlaMaxReplyData(void) KJM_NOEXCEPT;
/*
 * The connection's DapContext (connection_context.cpp): the serving thread's
 * own, aligned copy while the thread serves the connection (the block in
 * shared memory is only word-aligned), else the one kept in the block.
 */
KJM_EXPORT DapContext *zlaContext(AgentConnectionData *acd) KJM_NOEXCEPT;

/*
 * Of the connection threads: the status check (0, 2162 while the queue
 * manager ends immediately, 0x40406110 when the status cannot be read) and the
 * health check of the controller and the application (extend: attach the
 * extents other processes added to the agent's set).
 */
KJM_EXPORT ReturnCode zlaCheckStatus(AgentAnchor *anchor, AgentConnectionData *acd, int32_t *compCode,
                                     int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zlaPerformHealthCheck(AgentAnchor *anchor, AgentConnectionData *acd,
                                            uint32_t extend) KJM_NOEXCEPT;

KJM_END_C

#endif

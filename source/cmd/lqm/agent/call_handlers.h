/*
 * What the call dispatcher and its handlers share (call_requests.cpp,
 * call_handlers.cpp): the request as received (one packet or a buffer joined
 * from segments), the reply a handler plans, and the handlers' table.
 */
#ifndef AGENT_CALL_HANDLERS_H
#define AGENT_CALL_HANDLERS_H

#include "call_requests.h"
#include "ipc_codes.h"

/* The request body: in its packet, or in a private buffer joined from segments. */
struct zlaRequestBody {
  const uint8_t *data;
  uint32_t length;
};

/*
 * What a handler leaves for the dispatcher to send: a reply packet, or (a get
 * whose reply exceeds one packet) a private buffer of length bytes with the
 * packet that carries it in segments of at most packetSize - 32 bytes.
 * refused: the body failed the agent's checks (reported); nothing is sent but
 * the error answer, and the connection ends.
 */
struct zlaReplyPlan {
  HSHMEMB packet = NULL_HSHMEMB;
  uint8_t *buffer = nullptr;
  uint32_t length = 0;
  uint32_t packetSize = 0;
  bool refused = false;
};

typedef ReturnCode (*zlaHandler)(AgentAnchor *anchor, AgentConnectionData *acd, const zlaRequestBody &request,
                                 zlaReplyPlan *reply);

/* The handler of a call request code, or null for a code the agent refuses. */
zlaHandler zlaFindHandler(uint32_t code) noexcept;

/* The passed codes: handed on without a further report. */
bool zlaPassedCode(ReturnCode rc) noexcept;

/* The queue manager's longest message, from its attribute record; 0 when it cannot be read. */
int32_t zlaQMgrMaxMsgLength() noexcept;

#endif

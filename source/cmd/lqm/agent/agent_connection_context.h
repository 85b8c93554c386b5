/*
 * The serving thread's aligned copy of its connection's kernel context
 * (connection_context.cpp): taken from the block when the thread starts to
 * serve the connection, written back after each request and at the end.
 */
#ifndef AGENT_CONNECTION_CONTEXT_H
#define AGENT_CONNECTION_CONTEXT_H

#include "agent_blocks.h"

void zlaServeContext(AgentConnectionData *acd) noexcept;
void zlaSaveContext(AgentConnectionData *acd) noexcept;
void zlaEndContext(AgentConnectionData *acd) noexcept;

#endif

/*
 * The IPC sets in which the controller makes the sets of one user's agents
 * and connections: a user's requests and messages travel only in segments
 * that user and the product group may attach (zcpIPC_KEPT), so a local
 * stranger can neither read nor write them.
 *
 * The queue manager's own user has "IPCCSet"; every other user a named set
 * "IU<uid in hex>" of the IPC subpool, made at the user's first connect that
 * needs a new agent, given to the user, and removed when no agent's set lies
 * in it any more. An agent serves the connections of one user only: those
 * whose sets lie in its user's set.
 *
 * Process memory of the controller's one thread; no locks of its own. The
 * agent chains are read where the caller holds what guards them. A
 * controller that dies leaves the sets in its IPC subpool, which the next
 * start removes with the subpool.
 */
#ifndef USER_IPC_SETS_H
#define USER_IPC_SETS_H

#include "agent_blocks.h"
#include "ipc_sets.h"
#include "session_anchor.h"

/*
 * The set of the user's agents: IPCCSet for the controller's own user, else
 * the user's own, made when missing. 0; KJRC_STORAGE_NOT_AVAILABLE when the
 * subpool has no room for another set; zapE_UNEXPECTED_ERROR after a report.
 */
ReturnCode zxcUserIpcSet(ECAnchor *ec, uint32_t uid, IpcHandle *set) noexcept;

/* Whether the agent's set lies in the user's set (its agent serves that user). */
bool zxcAgentOfUserSet(const AgentAnchor *agent, const IpcHandle &userSet) noexcept;

/*
 * Removes the user's set that held agentIpc (a set of an agent removed or
 * never started) when no agent on a class chain has its set there any more.
 * IPCCSet stays.
 */
void zxcForgetUnusedUserIpcSet(ECAnchor *ec, const IpcHandle &agentIpc) noexcept;

/* At the controller's end: every user's set that is left. */
void zxcRemoveUserIpcSets(ECAnchor *ec) noexcept;

#endif

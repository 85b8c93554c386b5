/*
 * The pool of agents behind the connect request: the ConnData of a connect,
 * a new AgentAnchor in its class chain, the start of an agent process and
 * its parameter file (agent_parameter_file.h). The connect request itself
 * is zxcConnectAgent (execution_controller.h).
 *
 * Return codes: the stop codes 0x40406109 and 0x40406110 end the queue
 * manager; 0x817 (KJRC_STORAGE_NOT_AVAILABLE) means no room; the others are
 * named at each routine.
 */
#ifndef AGENT_POOL_H
#define AGENT_POOL_H

#include "agent_blocks.h"
#include "conn_data.h"
#include "session_anchor.h"
#include "xcs_types.h"
#include "zi/control_bodies.h"

extern "C" {

/*
 * A zeroed ConnData ("ZXCD") of the agent class with a fresh token, pushed on
 * the ECAnchor's ConnDataList (ConnCount of the class + 1). The storage
 * failure's code; 0x40406109 when ConnMutex fails (the entry is then freed).
 */
ReturnCode zxcCreateConnDataIPCC(ECAnchor *ec, uint32_t agentClass, ConnData **out) noexcept;

/*
 * A new AgentAnchor ("ZXAB") of the ConnData's class in the session anchor
 * set, its mutex created held by the controller, pushed at the head of the
 * class chain; the ConnData names it. 0x817 when the set has no room; 0x40406109
 * (or the stop code met) otherwise.
 */
ReturnCode zxcCreateAGAnchorIPCC(ECAnchor *ec, const ziStartAgentRequest *request, ConnData *cd) noexcept;

/*
 * Writes the parameter file "ip<AgentsStarted>" and starts akjzlaa0
 * -m<queue manager> -f<file> for the anchor, which gets the process's id
 * and start time (AgentCount of its class + 1, AgentsStarted + 1). 0;
 * 0x20006026 (process limit) and 0x20806024 (no resource, or no parameter
 * file) as they are; 0x20800893 when the program's directory is unknown;
 * 0x40406110 for any other failure of the start.
 */
ReturnCode zxcStartAgent(ECAnchor *ec, ConnData *cd, AgentAnchor *anchor) noexcept;

/*
 * The parameter file of the anchor under the queue manager's startprm
 * directory: any file or link of that name is removed, then the file is made
 * anew (O_EXCL|O_NOFOLLOW, mode 0600) and written whole. 0, or 0x40406109
 * after an operating-system report.
 */
ReturnCode zxcCreateParmFile(const char *fileName, ECAnchor *ec, const AgentAnchor *anchor) noexcept;

}  // extern "C"

#endif

/*
 * The agent akjzlaa0: the server process that runs applications' calls
 * against the kernel for them. The execution controller starts it as
 *   akjzlaa0 -m<queue manager> -f<parameter file>
 * and it serves the connections the controller assigns to it: each on a
 * thread of its own in an agent whose class admits several connections (a
 * threaded agent), on the main thread in a one-connection agent.
 *
 * Records: the agent's AgentAnchor and its connections' AgentConnectionData
 * blocks in the session anchor set (agent_blocks.h), shared with the
 * controller; this process's globals below. The anchor's Mutex guards the
 * connection list and count, the thread counters and the state changes of
 * the supervision and of the connection threads' ends; the per-request path
 * takes no lock.
 *
 * Return codes: the stop codes 0x40406109 and 0x40406110, and 0x20800817,
 * 0x20800836 and 0x20800893, are passed on without a report of their own
 * (zlaIsPassed); other unexpected codes are reported for component 29.
 * The process exits with its final return code (the low 8 bits).
 */
#ifndef AGENT_PROCESS_H
#define AGENT_PROCESS_H

#include <cstddef>

#include "agent_blocks.h"
#include "agent_parameter_file.h"
#include "call_requests.h"
#include "session_anchor.h"
#include "xcs_types.h"

#define zlaNAME_SIZE 49
#define zlaFILE_SIZE 255
#define zlaOPTIONS "m:f:"

/* The process's globals. */
extern SubpoolHandle hPool;         // the queue manager's subpool
extern SubpoolHandle hPoolIpcc;     // its IPC subpool
extern HSHMEMB hsmbAgentAnchor;     // this agent's anchor
extern AgentAnchor *pAgentAnchor;   // and its address, null until known
extern uint64_t zlaECStartTime;     // the controller's start time, 0 while unknown

/* Whether the code is passed on without a report. */
bool zlaIsPassed(ReturnCode rc) noexcept;

extern "C" {

/* The whole life of the agent; its result is the exit status. */
ReturnCode zlaMain(int argc, char **argv) noexcept;

/*
 * -m and -f (each exactly once in all): the queue manager's name (at most 48
 * characters), its prefix and directory from kjs.ini, the parameter file's
 * name (at most 254). 0x7024 after AKJ7027 or AKJ7965; 0x7048 for a name too
 * long; else the code of reading kjs.ini.
 */
ReturnCode zlaGetCommandLineParms(int argc, char **argv, char *name, size_t nameSize, char *prefix,
                                  char *directory, char *file, size_t fileSize) noexcept;

/*
 * Reads the parameter file (agent_parameter_file.h) from the queue manager's
 * startprm directory and removes it. Trusted only as a regular file of one
 * link owned by this process's user; anything else, or a short or damaged
 * file, is reported, left where it is, and gives 0x40406109.
 */
ReturnCode zlaReadAGParameters(const char *directory, const char *prefix, const char *file,
                               AgentParameters *parameters) noexcept;

/* Attaches the sets, fills the anchor, makes the ProcessAnchor, connects the main link. */
ReturnCode zlaInitAGResources(SubpoolHandle pool, SubpoolHandle poolIpcc, const AgentParameters *parameters,
                              HSHMEMB *anchor) noexcept;
/* Releases what the anchor's ResourceWord says was acquired. */
ReturnCode zlaCleanup(HSHMEMB anchor) noexcept;

ReturnCode zlaStartAllPlugServices(SubpoolHandle poolIpcc) noexcept;
ReturnCode zlaStopAllPlugServices(void) noexcept;

/*
 * A connect request ("ZMST") from the application of one of the agent's
 * connections: the connection is served on a thread of its own (threaded
 * agent) or on this thread (one-connection agent, which returns when the
 * connection ends). The block is taken only when it is on this agent's list,
 * not yet served, and the request came from that connection's own link.
 */
ReturnCode zlaConnectAppl(AgentAnchor *anchor, HSHMEMB packet, HSHMEMB *reply, HSHMEMB replyLink,
                          HSHMEMB connection) noexcept;

/* The connection threads (connection_threads.cpp; their status and health checks in call_requests.h). */
ReturnCode zlaProcessMessage(AgentAnchor *anchor, AgentConnectionData *acd, HSHMEMB packet, HSHMEMB replyLink,
                             int32_t *compCode, int32_t *reason) noexcept;
void zlaMainThread(AgentConnectionData *acd, HSHMEMB packet, HSHMEMB replyLink) noexcept;
void zlaThreadDestructor(uint16_t rmId, void *acd) noexcept;
void zlaCallMainThread(void *acd) noexcept;

}  // extern "C"

/*
 * The connection threads of this process that have not left their routine
 * yet: counted before a thread is made and when it leaves (or its
 * destructor runs). The main thread's clean-up waits, at most the given
 * seconds, until none is left: a thread that has given its connection back
 * may still be leaving the sets the clean-up takes away. Whether none is left.
 */
void zlaThreadComing(void) noexcept;
void zlaThreadGone(void) noexcept;
bool zlaWaitForThreads(uint32_t seconds) noexcept;

/* Whether the controller that started the agent still lives (by its start time). */
bool zlaControllerLives(const AgentAnchor *anchor) noexcept;

#endif

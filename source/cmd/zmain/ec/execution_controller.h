/*
 * The execution controller akjzxma0: its command line, the whole run of
 * zxcMain (start-up in a fixed order, the receive loop, the end path), the
 * dispatch of the requests that arrive on its link, the shutdown request and
 * the three stop routines, and the supervision of the processes that depend
 * on it.
 *
 * Return codes: the stop codes 0x40406109 and 0x40406110 end the queue
 * manager preemptively wherever the shutdown request or the supervision
 * returns one; they and 0x20800817, 0x20800836, 0x20800893 are handed on
 * without a further report (zxcIsPassThrough, ec_resources.h). A connect or
 * end-agent request that fails fails for its sender alone: whatever it
 * meets, the queue manager goes on.
 */
#ifndef EXECUTION_CONTROLLER_H
#define EXECUTION_CONTROLLER_H

#include "agent_blocks.h"
#include "cache/cluster_cache.h"
#include "configuration_files.h"
#include "connection_tables.h"
#include "peer_identity_table.h"
#include "session_anchor.h"
#include "xcs_types.h"

/*
 * A request as its handler sees it: the controller's own copy of the body,
 * taken from the packet once (and, for a proved sender, the very body its
 * proof carried), never the shared packet, which its sender can still
 * change; and the sender's kernel-verified identity, null when it proved
 * none for this request.
 */
struct zxcRequest {
  const uint8_t *Body;
  uint32_t Length;
  const zxcPeerIdentity *Peer;
};

extern "C" {

/* The option string of the command line: -m <name>, -c. */
#define zxcOPTIONS "m:cc"

/*
 * The whole life of the controller for the command line; returns its return
 * code, which the program passes to exit (a parent sees the low 8 bits, ECRC
 * holds all 32). A clean end returns 0.
 */
ReturnCode zxcMain(int argc, char **argv) noexcept;

/*
 * Reads the command line and kjs.ini: the name (at most 48 characters), the
 * machine's default queue manager name (empty when none; never used in place
 * of -m), the queue manager's prefix and directory name, the create flag.
 * 0x7048 for a missing or too long name, 0x7024 after AKJ7027 on standard
 * error for an unknown option, else the code of reading kjs.ini.
 */
ReturnCode zxcGetECParms(int argc, char **argv, char name[zutQM_NAME_LENGTH + 1],
                         char defaultName[zutQM_NAME_LENGTH + 1], char prefix[zutPREFIX_LENGTH + 1],
                         char directory[zutQM_NAME_LENGTH + 1], uint32_t *createFlag) noexcept;

/* An empty hook for the controller's state changes. Returns 0. */
ReturnCode zxcSetECStatus(const char *text, uint32_t number) noexcept;

/*
 * One received packet: a body that begins "ZM" goes to zxcKJIRequest; any
 * other is reported and dropped, answered with the error reply 9999 when a
 * reply link is known. The queue manager goes on either way.
 */
ReturnCode zxcProcessMessage(ECAnchor *ec, HSHMEMB packet, HSHMEMB replyLink) noexcept;

/*
 * Dispatches a "ZM" request: 1011 end agent, 1018 connect, 1020 shutdown,
 * each handed a copy of its body and the identity its sender proved for
 * this very body on this link (null when none; peer_identity_table.h).
 * Returns the request packet to its set and sends the handler's reply, or
 * the error reply 9999 when it made none. A malformed or unknown request is
 * reported, dropped and answered 9999. A stop code from the shutdown
 * request is returned at once, without a reply; a failure to return the
 * packet or to send the reply is reported and the queue manager goes on.
 */
ReturnCode zxcKJIRequest(ECAnchor *ec, HSHMEMB packet, HSHMEMB replyLink) noexcept;

/* The handlers of the dispatcher: each leaves its reply packet in *reply (null: none). */
/*
 * The connect "ZMSA": served only for a proved sender (else 2/2035 and
 * AKJ5012); the connection is the sender's user's, made in that user's IPC
 * set (user_ipc_sets.h). Every failure fails this connect alone.
 */
ReturnCode zxcConnectAgent(ECAnchor *ec, const zxcRequest &request, HSHMEMB *reply) noexcept;
/* Frees the controller's copy of the resource-manager configuration the connects hand on (at its end). */
void zxcForgetRMConfiguration(ECAnchor *ec) noexcept;
/*
 * The end agent "ZMEN": served only for a proved sender, and only for a
 * connection of the sender's own process; an unproved one is answered 2/2035
 * (AKJ5012) and changes nothing.
 */
ReturnCode zxcEndAgent(ECAnchor *ec, const zxcRequest &request, HSHMEMB *reply) noexcept;
/*
 * The shutdown request "ZMSH": honoured only when the sender's verified
 * identity is the queue manager's owner (the controller's user) or a member
 * of the product group; anyone else is answered CompCode 2, Reason 2035 and
 * changes nothing (AKJ5011 in the error log, at most one a minute;
 * refusal_reports.h). Mode 0 controlled, 1
 * immediate, 2 preemptive (1 and 2 deferred while the repository manager
 * runs), another mode 2/2195 after a report. Reply "ZRSH" unless the result
 * is a stop code.
 */
ReturnCode zxcShutdownEC(ECAnchor *ec, const zxcRequest &request, HSHMEMB *reply) noexcept;

/*
 * The stop routines: status 4 with stop event 5 and a quiescing kernel stop;
 * status 8 with event 6 and a stopping kernel stop; status 64 without an
 * event. 2162 when the queue manager is already ending (4, 8 or 64 for the
 * controlled end; 8 or 64 for the immediate end); 0x40406110 when the status
 * cannot be read or changed; else the kernel stop's code or its Reason.
 */
ReturnCode zxcQuiesceStopLQM(DapContext *context) noexcept;
ReturnCode zxcForceStopLQM(DapContext *context) noexcept;
ReturnCode zxcPanicStopLQM(DapContext *context) noexcept;

/*
 * One supervision pass: reaps a child, releases the connections of dead
 * agents and applications, removes dead agents without connections, ends
 * the queue manager (0x40406110, after AKJ5008) when a slot process has
 * died, removes dead fast-path applications (0x40406109 when their count is
 * inconsistent), reports a dead repository manager once, and maps the
 * extents others added to the IPC sets.
 */
ReturnCode zxcProcessChildren(ECAnchor *ec) noexcept;
/* Removes a dead agent without connections; the caller holds AgentMutex. */
ReturnCode zxcCleanUpAgent(ECAnchor *ec, AgentAnchor *anchor) noexcept;
/* Whether the agent's process runs: by its start time when one was recorded; a zombie has ended. */
bool zxcAgentLives(const AgentAnchor *a) noexcept;
/* Removes one connection's block, set and links; the caller holds the agent's Mutex. */
ReturnCode zxcDeleteAgentConnData(ECAnchor *ec, AgentAnchor *anchor, AgentConnectionData *acd) noexcept;
/*
 * Wakes the main thread of every agent from its wait for a request, so that
 * it looks at the queue manager's status now: an end has begun.
 */
void zxcWakeAgents(ECAnchor *ec) noexcept;
/*
 * After a preemptive end: tells every agent to stop and wakes it, waits (at
 * most ECEndPauseLen seconds times ECEndAgentWaitLen + 1, looking every few
 * milliseconds) for the agents and fast-path applications to go, then kills
 * those left and the auxiliary processes. Returns 0.
 */
ReturnCode zxcStopAgents(ECAnchor *ec) noexcept;
// Frees the controller's entries of the connections still listed, at its end.
void zxcForgetConnData(ECAnchor *ec) noexcept;

/* The start event, the cluster cache and the restore of the saved channel status. */
ReturnCode zxcPostInitialiseSetup(ECAnchor *ec) noexcept;
/* The retrying and stopped channels of before the last end back in the status table; 0 or 0x40406109. */
ReturnCode zxcRestoreChannelStatus(ECAnchor *ec, zsqKernelHandle hconn, CacheHandle *cache) noexcept;

/*
 * The cluster cache of the queue manager: the set made, sized from the data
 * on the repository queue (browsed through the kernel on hconn), and rebuilt; 0, also when it could not be
 * made, which is reported. Once per process: a second call keeps the set.
 */
ReturnCode zxcCreateRepositoryCache(ECAnchor *ec, zsqKernelHandle hconn) noexcept;
/* The rebuild of a new set from the records on SYSTEM.CLUSTER.REPOSITORY.QUEUE. */
ReturnCode zxcRestoreCache(ECAnchor *ec, zsqKernelHandle hconn, ChannelWorkArea *wa, CacheHandle *cache) noexcept;
/* The controller's handle of the cache, null before it was made or when it could not be. */
CacheHandle *zxcControllerCache() noexcept;

}  // extern "C"

/*
 * The deferred end of the main loop (recorded by the shutdown request while
 * the repository manager runs): applied once the repository manager has
 * ended or after *stopWait further turns; the stop routine's code, or 0 when
 * nothing was applied.
 */
ReturnCode zxcApplyDeferredStop(ECAnchor *ec, DapContext *context, int32_t *stopWait) noexcept;

/* The ConnData list of the ECAnchor, in the controller's own memory. */
struct ConnData;
inline ConnData *zxcConnDataList(const ECAnchor *ec) { return static_cast<ConnData *>(zutFromLocalAddress(ec->ConnDataList)); }
inline void zxcSetConnDataList(ECAnchor *ec, ConnData *first) { ec->ConnDataList = zutToLocalAddress(first); }

#endif

/*
 * The end of the connections whose serving process died (dead_connections.cpp):
 * the queue manager's clean-up after a killed agent or fast-path application.
 */
#ifndef LQM_KERNEL_DEAD_CONNECTIONS_H
#define LQM_KERNEL_DEAD_CONNECTIONS_H

#include "session_anchor.h"

KJM_BEGIN_C

/*
 * Ends every connection whose serving process (KernelConnection.ServerPid and
 * its start time) no longer lives, in the caller's process, as a disconnect
 * with back-out of the dead process would have: its units of work ended by
 * the persistence layer (apiEndDeadConnection: backed out, a commit whose
 * record was written finished, prepared ones kept in doubt), every handle
 * closed (open counts, waiters, dynamic queues, triggers), its cells freed.
 * What was the dead process's own (addresses of its private storage, its
 * cluster-cache registrations, its loaded exit) is let go without use.
 * *ended counts the connections ended. 0, or the first failure; a
 * connection that could not be ended stays, to be tried again.
 */
KJM_EXPORT ReturnCode kpiEndDeadConnections(DapContext *context, uint32_t *ended) KJM_NOEXCEPT;

KJM_END_C

#endif

/*
 * The units of work of a connection whose process died (dead_connections.cpp),
 * ended while the queue manager runs, as its restart would end them.
 */
#ifndef LQM_TRANSACTIONS_DEAD_CONNECTIONS_H
#define LQM_TRANSACTIONS_DEAD_CONNECTIONS_H

#include "lqm/catalogue/persistence_areas.h"

KJM_BEGIN_C

/*
 * Takes over the transaction area of the dead connection's thread anchor
 * into context (a connection of the caller set up for it, whose own area is
 * ended first) and ends the connection's units of work there: every one it
 * is associated with is backed out, except a prepared one when the context
 * keeps prepared ones in doubt (atxCONTEXT_KEEP_PREPARED); a commit it left
 * with its record written is finished; an active unit of its own it left
 * without an association is backed out. The commit mutex's repair finishes
 * first whatever commit or rollback it left recorded. Its area ends with
 * its spares and association cells given back, and is marked ended in the
 * dead anchor. 0; 0x40406110 and the other codes of the verbs.
 */
KJM_EXPORT ReturnCode atmEndDeadConnection(DapContext *context, DapThreadAnchor *dead) KJM_NOEXCEPT;

KJM_END_C

#endif

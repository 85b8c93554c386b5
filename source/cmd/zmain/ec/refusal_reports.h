/*
 * The error-log entries and first-failure reports of requests the execution
 * controller refuses or finds malformed. The error-log entries: a
 * shutdown from a sender that may not end the queue manager or proved none
 * (AKJ5011), a connect or end-agent request whose sender proved no identity
 * for it (AKJ5012), a connect of a user whose name is too long (AKJ5014). A local
 * stranger can send such requests as fast as the controller reads them, so
 * at most one is logged a minute; the others are counted and their number
 * logged (AKJ5013) once the minute is over, at the next refusal or the next
 * turn of the main loop. The log's earlier history stays.
 *
 * Process memory of the controller's one thread; no locks.
 */
#ifndef REFUSAL_REPORTS_H
#define REFUSAL_REPORTS_H

#include "peer_identity_table.h"
#include "session_anchor.h"

/* A refused request of that kind (its request code) from peer (null: unproved). */
void zxcReportRefusal(ECAnchor *ec, uint32_t code, const zxcPeerIdentity *peer) noexcept;
/* A connect refused because the sender's user name is longer than the 12 characters a connection keeps. */
void zxcReportLongUserName(ECAnchor *ec, const zxcPeerIdentity *peer, const char *name) noexcept;
/* Logs the count of the refusals not logged once their minute is over. */
void zxcFlushRefusals(ECAnchor *ec) noexcept;

/*
 * A first-failure report (component 34) about what a request carried: any
 * local process can send such requests as fast as the controller reads
 * them, so each probe of each function is written at most once a minute,
 * its second number the count of those not written since; the first
 * length bytes of what is dumped go in as "pMsg" (none when it is null).
 */
void zxcReportRequest(FunctionId fid, uint32_t probe, ReturnCode reason, uint32_t arith1, const void *dump,
                      uint32_t length) noexcept;

#endif

/*
 * The controller's side of the proof of identity (peer_identity.h): the
 * listening socket "zxcident" in the queue manager's "@ipcc" directory and
 * the table of verified identities, each recorded against the IPC link its
 * process named and the body of the request it is about to send there.
 *
 * A claim speaks only for a request from its link whose body is the one it
 * carries, and is then gone with every other claim of the link: one proof
 * covers one request. It is dropped unused when its process ends, and for
 * the set's pre-built link (which the processes take in turn) it counts only
 * while its process is the one attached to that link. When two live
 * processes claimed the same request on the same link, neither is believed.
 *
 * Process memory of the controller's one thread; no locks. The socket file
 * is removed at the end of the run; one left by a controller that died is
 * replaced by the next start.
 */
#ifndef PEER_IDENTITY_TABLE_H
#define PEER_IDENTITY_TABLE_H

#include <sys/types.h>

#include "ipc_sets.h"
#include "xcs_types.h"

/* What the kernel said about a sender. */
struct zxcPeerIdentity {
  pid_t Pid;
  uid_t Uid;
  gid_t Gid;
  uint64_t StartTime;  // clock ticks since boot: tells the process from a later one of the same id
  bool InProductGroup; // its gid or one of the process's groups is "kjm", or the user is a member
};

extern "C" {

/*
 * Makes the socket in the queue manager's "@ipcc" directory (a stale socket
 * there is replaced; anything else of that name is refused) for requests on
 * the set named. 0, or 0x7019 after a report.
 */
ReturnCode zxcOpenIdentitySocket(const char *prefix, const char *dirName, IpcHandle set) noexcept;
/* Closes and removes the socket and forgets every claim. */
void zxcCloseIdentitySocket(void) noexcept;

}  // extern "C"

/* Reads the claims that have arrived. Called each turn of the main loop. */
void zxcCollectIdentityClaims() noexcept;
/* The verified sender of the request with this body (the controller's own
   copy of it) that came from link, which uses up every claim of the link;
   false when nobody proved an identity for this very request that still holds. */
bool zxcTakePeerIdentity(HSHMEMB link, const void *body, uint32_t length, zxcPeerIdentity *peer) noexcept;
/* The queue manager's owner (the controller's own user) or a member of the product group. */
bool zxcMayAdministerQueueManager(const zxcPeerIdentity &peer) noexcept;

#endif

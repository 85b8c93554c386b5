/*
 * Proof of identity to the execution controller. A request packet says
 * nothing the controller can trust about its sender: any process attached to
 * the controller's IPC set could write any user or process id into it. So a
 * process that sends the controller a request which needs its identity
 * first proves who it is over a Unix-domain socket the controller listens
 * on, "zxcident" in the queue manager's "@ipcc" directory: the kernel tells
 * the controller the process's pid, uid and gid (SO_PEERCRED, and a pidfd
 * that pins the process), and the one message the process sends names the
 * IPC link its next request will come from. The controller records that
 * identity against the link and hands it, once, to the handler of the next
 * request that arrives from the link; a request from a link nobody proved is
 * handled as from an unknown sender.
 *
 * The claim ("ZXID", 44 bytes), one SOCK_SEQPACKET message:
 *   offset size
 *        0    4  "ZXID"
 *        4    4  version 1
 *        8   36  HSHMEMB of the sender's link in the controller's set
 *
 * Order on the sender's side: connect the link (or attach the set's
 * pre-built link), zutProveIdentity, send the request, receive the reply,
 * zutEndIdentityProof. The socket is made with mode 0666 so that every local
 * application can prove itself; only the queue manager's owner can create or
 * remove it (the directory is theirs).
 */
#ifndef PEER_IDENTITY_H
#define PEER_IDENTITY_H

#include "shared_memory_handles.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define zutIDENTITY_SOCKET "zxcident"
#define zutIDENTITY_DIRECTORY "@ipcc"
#define zutIDENTITY_CLAIM_EYE "ZXID"
#define zutIDENTITY_CLAIM_VERSION 1u

typedef struct zutIdentityClaim {
  char StrucId[4];
  uint32_t Version;
  HSHMEMB Link;
} zutIdentityClaim;

/*
 * Proves the calling process's identity for the next request it sends on
 * link to the controller of the queue manager whose prefix and directory
 * name are given. *fd receives the socket, to be ended with
 * zutEndIdentityProof once the reply has come (-1 after a failure). 0;
 * 2059 (KJRC_Q_MGR_NOT_AVAILABLE) when the controller's socket cannot be
 * reached within a few seconds; 0x7019 when the path cannot be made.
 */
KJM_EXPORT ReturnCode zutProveIdentity(const char *prefix, const char *dirName, HSHMEMB link,
                                       int *fd) KJM_NOEXCEPT;
KJM_EXPORT void zutEndIdentityProof(int fd) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(zutIdentityClaim) == 44 && offsetof(zutIdentityClaim, Link) == 8, "the identity claim");
#endif

#endif

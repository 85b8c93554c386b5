/*
 * Proof of identity to the execution controller. A request packet says
 * nothing the controller can trust about its sender: any process attached to
 * the controller's IPC set could write any user or process id into it, or
 * put a request on another process's link. So a process that sends the
 * controller a request first proves who it is over a Unix-domain socket the
 * controller listens on, "zxcident" in the queue manager's "@ipcc"
 * directory: the kernel tells the controller the process's pid, uid and gid
 * (SO_PEERCRED, and a pidfd that pins the process), and the one message the
 * process sends names the IPC link its next request will come from and
 * carries that request's whole body. The controller acts on a request only
 * for the claim whose link and body are the request's own, and then on the
 * body the claim carried, never on what the shared packet holds by then: a
 * request put on the link by anyone else matches no claim and is refused.
 *
 * The claim ("ZXID", 304 bytes), one SOCK_SEQPACKET message:
 *   offset size
 *        0    4  "ZXID"
 *        4    4  version 2
 *        8   36  HSHMEMB of the sender's link in the controller's set
 *       44    4  length of the request's body, at most 256
 *       48  256  the body, as it is sent (bytes past the length are zero)
 *
 * Order on the sender's side: connect the link (or attach the set's
 * pre-built link), fill the request packet, zutProveIdentity with its body,
 * send the packet, receive the reply, zutEndIdentityProof. The socket is
 * made with mode 0666 so that every local application can prove itself;
 * only the queue manager's owner can create or remove it (the directory is
 * theirs).
 */
#ifndef PEER_IDENTITY_H
#define PEER_IDENTITY_H

#include "shared_memory_handles.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define zutIDENTITY_SOCKET "zxcident"
#define zutIDENTITY_DIRECTORY "@ipcc"
#define zutIDENTITY_CLAIM_EYE "ZXID"
#define zutIDENTITY_CLAIM_VERSION 2u
#define zutIDENTITY_CLAIM_BODY 256u

typedef struct zutIdentityClaim {
  char StrucId[4];
  uint32_t Version;
  HSHMEMB Link;
  uint32_t BodyLength;
  uint8_t Body[zutIDENTITY_CLAIM_BODY];
} zutIdentityClaim;

/*
 * Proves the calling process's identity for the request with this body that
 * it sends next on link to the controller of the queue manager whose prefix
 * and directory name are given. *fd receives the socket, to be ended with
 * zutEndIdentityProof once the reply has come (-1 after a failure). 0;
 * 2059 (KJRC_Q_MGR_NOT_AVAILABLE) when the controller's socket cannot be
 * reached within a few seconds (none listens: not yet, or no more); 0x7019
 * when the path cannot be made or its directory is missing;
 * 2195 (KJRC_UNEXPECTED_ERROR) for a body longer than a claim carries.
 */
KJM_EXPORT ReturnCode zutProveIdentity(const char *prefix, const char *dirName, HSHMEMB link, const void *body,
                                       uint32_t length, int *fd) KJM_NOEXCEPT;
KJM_EXPORT void zutEndIdentityProof(int fd) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(zutIdentityClaim) == 304 && offsetof(zutIdentityClaim, Link) == 8 &&
                  offsetof(zutIdentityClaim, BodyLength) == 44 && offsetof(zutIdentityClaim, Body) == 48,
              "the identity claim");
#endif

#endif

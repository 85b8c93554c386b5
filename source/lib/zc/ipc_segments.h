/*
 * Bodies too large for one packet: cut into pieces, each a packet whose body is
 * an IpcSegmentHeader ("ZMSX", 1025) and at most the packet's body size less
 * 32 bytes of data. After each piece but the last the receiver turns the
 * packet it got into a request for the next piece ("ZRSX", 2025) and sends
 * that same packet back; the sender fills it with the next piece. The
 * receiver deletes the last piece.
 *
 * A full piece is sent in a packet of exactly the sending side's packet size
 * (send size for a client link, receive size for a server link), which never
 * fits the cached packet: a piece that is sent back is therefore always a
 * block, as a received packet must be to be sent on.
 *
 * Every piece comes from another process and is checked before anything is
 * copied: its packet must hold what its header claims, its length must fit
 * the packet, the sender's packet size and what remains of the total, the
 * total must stay what the first piece announced and within the receiver's
 * limit, and the flags must agree with the position of the piece. A piece that
 * fails is reported and ends the reassembly with 0x40406109.
 */
#ifndef IPC_SEGMENTS_H
#define IPC_SEGMENTS_H

#include "ipc_packets.h"

KJM_BEGIN_C

/* What a piece of a packet of that size carries. */
#define zcpSEGMENT_DATA(packetSize) ((packetSize) - zcpPACKET_OVERHEAD - 32u)

/*
 * Sends a body in pieces on the link; the first piece goes to target (null: the
 * usual destination of the link's kind), the later ones to whoever asked for
 * them. Between pieces it waits timeout seconds (as zcpReceiveOnLink) for each
 * request for the next piece. A pending error (9999) ends it with that code.
 */
KJM_EXPORT IpcReturnCode zcpSendSegments(HSHMEMB link, HSHMEMB target, const void *body,
                                         uint32_t length, int32_t timeout) KJM_NOEXCEPT;
/*
 * Reassembles a body whose first piece the caller has received on the link
 * (the packet belongs to this call from then on). *body is private storage of
 * component 26 of *length bytes, freed by the caller with xcsFreeMem(26, ...).
 * maxLength bounds the total a peer may announce.
 */
KJM_EXPORT IpcReturnCode zcpReceiveSegments(HSHMEMB link, HSHMEMB first, uint32_t maxLength,
                                            int32_t timeout, void **body,
                                            uint32_t *length) KJM_NOEXCEPT;

KJM_END_C

#endif

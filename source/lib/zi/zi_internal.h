/*
 * Helpers the files of the IPC client share: reaching a packet's body with
 * its length checked, filling a request header, mapping the results of link
 * attaches and detaches, and deleting a reply.
 *
 * Every packet here may have been written by another process: a body is
 * handed out only when the packet's header says it holds at least the bytes
 * the caller is about to read or write.
 */
#ifndef ZI_INTERNAL_H
#define ZI_INTERNAL_H

#include <cstring>

#include "zst/connection_blocks.h"
#include "ipc_client.h"
#include "ipc_codes.h"
#include "ipc_packets.h"
#include "shared_memory_sets.h"

/* The packet's header, or null when the handle names no packet. */
IpcPacket *ziPacket(const HSHMEMB &packet) noexcept;

/* The body, when the packet holds at least minLength bytes of it; else null. */
template <typename T = uint8_t>
T *ziBody(const HSHMEMB &packet, uint32_t minLength = sizeof(T)) noexcept {
  IpcPacket *p = ziPacket(packet);
  return p != nullptr && p->BodyLength >= minLength ? static_cast<T *>(zcpPacketBody(p)) : nullptr;
}

inline void ziFillRequest(IpcRequestHeader *h, const char *id, uint32_t code) noexcept {
  std::memcpy(h->Identifier, id, 4);
  h->Code = code;
  h->Reserved = 0;
}
inline void ziFillConnRequest(IpcConnRequestHeader *h, const PCD *pcd, const char *id, uint32_t code) noexcept {
  ziFillRequest(&h->Request, id, code);
  h->Connection = static_cast<int32_t>(pcd->ServerHconn);
}

inline void ziFail(int32_t *compCode, int32_t *reason, int32_t r) noexcept {
  *compCode = 2;
  *reason = r;
}

/*
 * The result of an attach (attach true) or detach as CompCode and Reason;
 * finishing: 2009 in place of 2059 (the application is finishing with its
 * agent). Unexpected codes are reported with the routine's index and the call
 * site's probe. Whether the call succeeded.
 */
bool ziMapLinkRC(ReturnCode rc, bool attach, bool finishing, FunctionId fid, uint32_t probe, int32_t *compCode,
                 int32_t *reason) noexcept;

/* Deletes the reply in *packet from the agent's link and nulls the handle; a
   failed delete gives CompCode 2 and Reason xecSTOP. */
void ziDeleteReply(PCD *pcd, HSHMEMB *packet, int32_t *compCode, int32_t *reason) noexcept;

/* The reply's CompCode and Reason into the caller's, from a checked body. */
bool ziTakeReplyCodes(const HSHMEMB &reply, int32_t *compCode, int32_t *reason) noexcept;

/* Fills the internal-service slots of the IPC table (service_verbs.cpp). */
void ziiFillServiceSlots(FunctionArray *table) noexcept;

/* A request packet made on the agent's link, its body cleared; null on failure. */
template <typename T>
T *ziNewRequest(PCD *pcd, uint32_t length, HSHMEMB *packet, int32_t *compCode, int32_t *reason) noexcept {
  if (ziiCreateIPCCPacket(pcd, pcd->AgentLink, static_cast<int32_t>(length), packet, compCode, reason) != 0 ||
      *compCode == 2)
    return nullptr;
  T *body = ziBody<T>(*packet, length);
  if (body == nullptr) {
    ziFail(compCode, reason, static_cast<int32_t>(xecSTOP));
    zcpDeletePacket(pcd->AgentLink, *packet);
    *packet = NULL_HSHMEMB;
    return nullptr;
  }
  std::memset(body, 0, length);
  return body;
}

#endif

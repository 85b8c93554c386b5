/*
 * The chains of packets: a receive queue (first in, first out, through the
 * packets' next field, with its tail and count) and a set's list of packets
 * that receivers hold (pushed at the head).
 *
 * Callers hold the queue's mutex for a queue and the set mutex for the
 * received list; nothing here takes a lock, except zcqDeleteQueuedPackets,
 * which takes the queue mutex to empty the queue and gives the packets up
 * after releasing it.
 *
 * Crash safety: every change writes the forward chain so that a walk from the
 * head always finds each packet that is still linked; only the derived fields
 * (a queue's tail and count, a link's previous link) can be left wrong by a
 * process that dies in the middle, and the next holder of the inherited
 * mutex recomputes them (zcqRepairQueue, zcqRepairLinks).
 */
#include "ipc_internal.h"

namespace {

// More packets than a chain can hold: a walk that goes on longer is in a loop.
constexpr uint32_t kMaxChain = 1u << 22;

IpcPacket *packet_at(const HSHMEMB &h) {
  void *p = nullptr;
  return xcsHSHMEMBtoPTRFn(&h, &p) == 0 ? static_cast<IpcPacket *>(p) : nullptr;
}

}  // namespace

ReturnCode zcqAddPacketToQueue(IpcReceiveQueue *queue, const HSHMEMB &handle, IpcPacket *packet) noexcept {
  xtrFNC_ENTRY(KJFN_zcqAddPacketToQueue);
  ReturnCode rc = 0;
  packet->Next = NULL_HSHMEMB;
  if (zcqIsNull(queue->Last) || queue->Count == 0) {
    queue->First = handle;
  } else {
    IpcPacket *last = nullptr;
    rc = zcqAddress(queue->Last, &last, KJFN_zcqAddPacketToQueue, 1);
    if (rc == 0) last->Next = handle;
  }
  if (rc == 0) {
    queue->Last = handle;
    zcqStore(queue->Count, queue->Count + 1);
  }
  xtrFNC_EXIT(KJFN_zcqAddPacketToQueue, rc);
  return rc;
}

ReturnCode zcqRemovePacketFromQueue(IpcReceiveQueue *queue, const HSHMEMB &handle) noexcept {
  xtrFNC_ENTRY(KJFN_zcqRemovePacketFromQueue);
  ReturnCode rc = xecSTOP;
  HSHMEMB prev = NULL_HSHMEMB;
  IpcPacket *prevPacket = nullptr;
  HSHMEMB at = queue->First;
  for (uint32_t n = 0; !zcqIsNull(at) && n < kMaxChain; ++n) {
    IpcPacket *p = packet_at(at);
    if (p == nullptr) break;
    if (xstEqualHSHMEMB(at, handle)) {
      if (prevPacket == nullptr)
        queue->First = p->Next;
      else
        prevPacket->Next = p->Next;
      if (xstEqualHSHMEMB(queue->Last, handle)) queue->Last = prev;
      if (queue->Count > 0) zcqStore(queue->Count, queue->Count - 1);
      p->Next = NULL_HSHMEMB;
      rc = 0;
      break;
    }
    prev = at;
    prevPacket = p;
    at = p->Next;
  }
  xtrFNC_EXIT(KJFN_zcqRemovePacketFromQueue, rc);
  return rc;
}

ReturnCode zcqAddPacketToIPC(IpcSetHeader *header, const HSHMEMB &handle, IpcPacket *packet) noexcept {
  xtrFNC_ENTRY(KJFN_zcqAddPacketToIPC);
  packet->Next = header->FirstReceived;
  header->FirstReceived = handle;
  xtrFNC_EXIT(KJFN_zcqAddPacketToIPC, 0);
  return 0;
}

ReturnCode zcqUnchainPacketFromIPC(IpcSetHeader *header, const HSHMEMB &handle) noexcept {
  xtrFNC_ENTRY(KJFN_zcqUnchainPacketFromIPC);
  ReturnCode rc = xecSTOP;
  IpcPacket *prevPacket = nullptr;
  HSHMEMB at = header->FirstReceived;
  for (uint32_t n = 0; !zcqIsNull(at) && n < kMaxChain; ++n) {
    IpcPacket *p = packet_at(at);
    if (p == nullptr) break;
    if (xstEqualHSHMEMB(at, handle)) {
      if (prevPacket == nullptr)
        header->FirstReceived = p->Next;
      else
        prevPacket->Next = p->Next;
      p->Next = NULL_HSHMEMB;
      rc = 0;
      break;
    }
    prevPacket = p;
    at = p->Next;
  }
  xtrFNC_EXIT(KJFN_zcqUnchainPacketFromIPC, rc);
  return rc;
}

ReturnCode zcqRemovePacketFromIPC(IpcSetHeader *header, const HSHMEMB &handle) noexcept {
  xtrFNC_ENTRY(KJFN_zcqRemovePacketFromIPC);
  ReturnCode rc = 0;
  IpcPacket *p = nullptr;
  rc = zcqAddress(handle, &p, KJFN_zcqRemovePacketFromIPC, 1);
  if (rc == 0) {
    (void)zcqUnchainPacketFromIPC(header, handle); // one that is not on the list is only freed
    const HSHMEMS set = p->Set;
    std::memcpy(p->StrucId, "?CPP", 4);
    ReturnCode f = xcsFreeMemBlock(set, handle);
    if (f != 0 && f != xecS_E_BLOCK_NOT_FREE) rc = zcqUnexpected(KJFN_zcqRemovePacketFromIPC, 2, f);
  }
  xtrFNC_EXIT(KJFN_zcqRemovePacketFromIPC, rc);
  return rc;
}

void zcqRepairQueue(IpcReceiveQueue *queue) noexcept {
  uint32_t count = 0;
  HSHMEMB last = NULL_HSHMEMB;
  HSHMEMB at = queue->First;
  IpcPacket *lastPacket = nullptr;
  while (!zcqIsNull(at) && count < kMaxChain) {
    IpcPacket *p = packet_at(at);
    if (p == nullptr || !zcqIsEye(p->StrucId, "ZCPP")) break;
    ++count;
    last = at;
    lastPacket = p;
    at = p->Next;
  }
  // What cannot be reached from the head is cut off rather than followed.
  if (lastPacket != nullptr) lastPacket->Next = NULL_HSHMEMB;
  else
    queue->First = NULL_HSHMEMB;
  queue->Last = last;
  zcqStore(queue->Count, count);
  zcqStore(queue->ToTake, 0);
}

void zcqRepairLinks(IpcSetHeader *header) noexcept {
  HSHMEMB prev = NULL_HSHMEMB;
  HSHMEMB at = header->FirstLink;
  for (uint32_t n = 0; !zcqIsNull(at) && n < kMaxChain; ++n) {
    void *p = nullptr;
    if (xcsHSHMEMBtoPTRFn(&at, &p) != 0 || p == nullptr) break;
    IpcLink *l = static_cast<IpcLink *>(p);
    l->Prev = prev;
    prev = at;
    at = l->Next;
  }
}

ReturnCode zcqDeleteQueuedPackets(IpcSetHeader *header, IpcReceiveQueue *queue, FunctionId fid) noexcept {
  ReturnCode rc = 0;
  HSHMEMB chain = NULL_HSHMEMB;
  {
    zcqMutex lock(fid, 90);
    rc = lock.Request(queue->Mutex);
    if (rc == 0) {
      if (lock.inherited()) zcqRepairQueue(queue);
      chain = queue->First;
      queue->First = NULL_HSHMEMB;
      queue->Last = NULL_HSHMEMB;
      zcqStore(queue->Count, 0);
      zcqStore(queue->ToTake, 0);
      rc = lock.Release();
    }
  }
  // The packets are no longer reachable from the queue: they are this thread's now.
  for (uint32_t n = 0; !zcqIsNull(chain) && n < kMaxChain; ++n) {
    IpcPacket *p = nullptr;
    if (zcqAddress(chain, &p, fid, 92) != 0 || !zcqIsEye(p->StrucId, "ZCPP")) break;
    const HSHMEMB here = chain;
    chain = p->Next;
    if (zcqIsCachedPacket(header, here)) {
      p->Next = NULL_HSHMEMB;
      zcqStore(p->State, zcpPACKET_FREE);
    } else {
      const HSHMEMS set = p->Set;
      std::memcpy(p->StrucId, "?CPP", 4);
      ReturnCode f = xcsFreeMemBlock(set, here);
      if (f != 0 && f != xecS_E_BLOCK_NOT_FREE && rc == 0) rc = zcqUnexpected(fid, 93, f);
    }
  }
  return rc;
}

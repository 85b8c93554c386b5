/*
 * IPC packets: where a packet comes from (a set's two cached packets, or a
 * block of the set or of its extension set), sending it to a receive queue,
 * receiving the next one with a timeout, giving it up, error deliveries in
 * place of a packet, cancelling a receive and asking what is pending.
 *
 * Records: IpcPacket blocks; the receive queues of the header and the links;
 * the header's list of received packets; the state word of the cached packets.
 *
 * Locks: a send holds at most one mutex at a time, first the set mutex (to
 * take a received packet off the set's list), then the destination queue's.
 * A receive holds its queue's mutex while it inspects and takes, releases it
 * before it waits and before it takes the set mutex. A queue's event is reset
 * only under the queue's mutex, before the queue is inspected, so a post made
 * after that reset ends the next wait.
 *
 * Crash: a packet is on exactly one chain at a time, or on none while one
 * thread owns it; a process that dies owning packets leaves their blocks
 * allocated until the set is deleted. Chains left half-changed by a process
 * that died under a mutex are repaired by the next holder (ipc_queues.cpp).
 */
#include <climits>

#include "ipc_internal.h"
#include "processes.h"

namespace {

constexpr uint32_t kTraceBody = 64; // body bytes written to the trace with each packet

// A cached packet is shared by every link of its side: one atomic exchange decides
// which of two threads that want it at once gets it.
bool take_cached(IpcPacket *p) {
  uint32_t expected = zcpPACKET_FREE;
  return std::atomic_ref<uint32_t>(p->State).compare_exchange_strong(expected, zcpPACKET_HELD,
                                                                    std::memory_order_acq_rel);
}

void trace_packet(FunctionId fid, const IpcPacket *p) {
  const uint32_t body = p->BodyLength < kTraceBody ? p->BodyLength : kTraceBody;
  xtr_data(xtrFID_COMPONENT(fid), xtrFID_INDEX(fid), p, static_cast<uint32_t>(sizeof(IpcPacket)) + body);
}

int32_t wait_milliseconds(int32_t seconds) {
  if (seconds < 0) return -1;
  return seconds > INT32_MAX / 1000 ? INT32_MAX : seconds * 1000;
}

// A shut-down set forbids client links to send or create, and server links to receive.
bool refused(const IpcLink *l, const IpcSetHeader *h, bool serverRefused) {
  const bool shut = (zcqLoad(h->Flags) & zcpSET_SHUT_DOWN) != 0;
  return shut && (l->Kind == zcpLINK_SERVER) == serverRefused;
}

}  // namespace

extern "C" ReturnCode zcpCreatePacket(HSHMEMB link, uint32_t bodyLength, HSHMEMB *packet) noexcept {
  xtrFNC_ENTRY(KJFN_zcpCreatePacket);
  IpcLink *l = nullptr;
  IpcSetHeader *h = nullptr;
  HSHMEMB hp = NULL_HSHMEMB;
  IpcPacket *p = nullptr;
  ReturnCode rc = zcqResolveLink(link, &l, &h, KJFN_zcpCreatePacket, 1);
  if (rc == 0 && refused(l, h, false)) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0 && packet == nullptr) rc = zcqReport(KJFN_zcpCreatePacket, 2, zrcC_E_INVALID_PACKET_HANDLE);
  const uint64_t need = static_cast<uint64_t>(bodyLength) + zcpPACKET_OVERHEAD;
  if (rc == 0 && (zcqLoad(h->Flags) & zcpSET_CACHED_PACKETS) != 0) {
    const bool server = l->Kind == zcpLINK_SERVER;
    const HSHMEMB cached = server ? h->ServerPacket : h->ClientPacket;
    const uint32_t size = server ? h->ReceiveSize : h->SendSize;
    IpcPacket *c = nullptr;
    if (need < size && zcqAddress(cached, &c, KJFN_zcpCreatePacket, 3) == 0 && take_cached(c)) {
      hp = cached;
      p = c;
    }
  }
  if (rc == 0 && p == nullptr) {
    const uint32_t flags = zcqLoad(h->Flags);
    const bool inExtension = (flags & zcpSET_EXTENSION_EXISTS) != 0;
    const HSHMEMS set = inExtension ? h->ExtensionSet : h->Set;
    if (inExtension && l->ExtensionConnected == 0) rc = zcqConnectIPCExtent(l, h);
    if (rc == 0) {
      const ReturnCode r = need <= UINT32_MAX ? xcsAllocateMemBlock(set, static_cast<uint32_t>(need), 0, &hp, nullptr)
                                              : static_cast<ReturnCode>(xecS_E_TOO_BIG);
      if (r == xecS_E_MEM_NOT_ALLOC || r == xecS_E_NO_MEM)
        // The caller may still have the extension set made and try again.
        rc = (flags & zcpSET_EXTENSION_ALLOWED) != 0 && !inExtension ? r : zrcC_E_NO_RESOURCE;
      else if (r == xecS_E_NEED_TO_BE_OWNER)
        rc = r;
      else
        rc = zcqSpaceRC(KJFN_zcpCreatePacket, 4, r);
    }
    if (rc == 0) rc = zcqAddress(hp, &p, KJFN_zcpCreatePacket, 5);
    if (rc == 0) p->Set = set;
  }
  if (rc == 0) {
    std::memcpy(p->StrucId, "ZCPP", 4);
    zcqStore(p->State, zcpPACKET_HELD);
    p->Next = NULL_HSHMEMB;
    p->ReplyLink = NULL_HSHMEMB;
    p->BodyLength = bodyLength;
    *packet = hp;
  } else if (packet != nullptr) {
    *packet = NULL_HSHMEMB;
  }
  xtrFNC_EXIT(KJFN_zcpCreatePacket, rc);
  return rc;
}

extern "C" ReturnCode zcpDeletePacket(HSHMEMB link, HSHMEMB packet) noexcept {
  xtrFNC_ENTRY(KJFN_zcpDeletePacket);
  IpcLink *l = nullptr;
  IpcSetHeader *h = nullptr;
  IpcPacket *p = nullptr;
  ReturnCode rc = zcqResolveLink(link, &l, &h, KJFN_zcpDeletePacket, 1);
  if (rc == 0 && (zcqIsNull(packet) || zcqAddress(packet, &p, KJFN_zcpDeletePacket, 2) != 0 ||
                  !zcqIsEye(p->StrucId, "ZCPP")))
    rc = zcqReport(KJFN_zcpDeletePacket, 3, zrcC_E_INVALID_PACKET_HANDLE);
  if (rc == 0) {
    if (zcqIsCachedPacket(h, packet)) {
      p->Next = NULL_HSHMEMB;
      zcqStore(p->State, zcpPACKET_FREE);
    } else {
      zcqMutex lock(KJFN_zcpDeletePacket, 4);
      rc = lock.Request(h->SetMutex);
      if (rc == 0) {
        // A packet never received is on no list; one received is unchained first.
        if (zcqLoad(p->State) == zcpPACKET_RECEIVED) (void)zcqUnchainPacketFromIPC(h, packet);
        rc = lock.Release();
      }
      if (rc == 0) {
        const HSHMEMS set = p->Set;
        std::memcpy(p->StrucId, "?CPP", 4);
        ReturnCode f = xcsFreeMemBlock(set, packet);
        if (f != 0) rc = zcqUnexpected(KJFN_zcpDeletePacket, 6, f);
      }
    }
  }
  xtrFNC_EXIT(KJFN_zcpDeletePacket, rc);
  return rc;
}

extern "C" ReturnCode zcpSendOnLink(HSHMEMB link, HSHMEMB target, HSHMEMB packet) noexcept {
  xtrFNC_ENTRY(KJFN_zcpSendOnLink);
  IpcLink *l = nullptr, *t = nullptr;
  IpcSetHeader *h = nullptr;
  IpcPacket *p = nullptr;
  IpcReceiveQueue *q = nullptr;
  ReturnCode rc = zcqResolveLink(link, &l, &h, KJFN_zcpSendOnLink, 1);
  if (rc == 0 && refused(l, h, false)) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0 && zcqIsNull(packet)) rc = zcqReport(KJFN_zcpSendOnLink, 50, zrcC_E_INVALID_PACKET_HANDLE);
  if (rc == 0) {
    rc = zcqAddress(packet, &p, KJFN_zcpSendOnLink, 2);
    if (rc == 0 && !zcqIsEye(p->StrucId, "ZCPP")) {
      const uint32_t cached = l->Kind == zcpLINK_SERVER ? h->ReceiveSize : h->SendSize;
      const uint32_t shown = cached + zcpPACKET_OVERHEAD < 1024 ? cached + zcpPACKET_OVERHEAD : 1024;
      rc = zcqReport(KJFN_zcpSendOnLink, 51, zrcC_E_INVALID_PACKET_HANDLE, 0, 0, nullptr,
                     xcsDumpList({{"Link", l, sizeof *l}, {"Set header", h, sizeof *h}, {"Packet", p, shown}}));
    }
  }
  if (rc == 0 && !zcqIsNull(target)) {
    rc = zcqAddress(target, &t, KJFN_zcpSendOnLink, 3);
    if (rc == 0 && !zcqIsEye(t->StrucId, "ZCPL")) rc = zrcC_E_INVALID_HANDLE;
    // A reply to the pre-built link goes only to a process still attached to it.
    if (rc == 0 && l->Kind == zcpLINK_SERVER && !zcqIsNull(l->LastReplyLink) &&
        xstEqualHSHMEMB(l->LastReplyLink, h->PrebuiltLink) &&
        !zcqProcessLives(h->AttachedPid, h->AttachedStartLow, h->AttachedStartHigh))
      rc = zrcC_E_INVALID_HANDLE;
    if (rc == 0) q = &t->Queue;
  } else if (rc == 0 && l->Kind == zcpLINK_SERVER) {
    if (zcqIsNull(l->LastReplyLink)) {
      zcqReport(KJFN_zcpSendOnLink, 4, zrcC_E_NO_TARGET);
      rc = zrcC_E_NO_TARGET;
    } else {
      rc = zcqAddress(l->LastReplyLink, &t, KJFN_zcpSendOnLink, 5);
      if (rc == 0 && !zcqIsEye(t->StrucId, "ZCPL")) rc = zrcC_E_INVALID_HANDLE;
      l->LastReplyLink = NULL_HSHMEMB;
      if (rc == 0) q = &t->Queue;
    }
  } else if (rc == 0) {
    q = &h->ServerQueue;
  }
  if (rc == 0) {
    p->ReplyLink = l->Kind == zcpLINK_CLIENT ? link : NULL_HSHMEMB;
    if (zcqLoad(p->State) == zcpPACKET_RECEIVED) {
      zcqMutex lock(KJFN_zcpSendOnLink, 6);
      rc = lock.Request(h->SetMutex);
      if (rc == 0) {
        // A received cached packet is on no list: it may only be deleted.
        if (zcqUnchainPacketFromIPC(h, packet) != 0)
          rc = zcqReport(KJFN_zcpSendOnLink, 8, zrcC_E_INVALID_PACKET_HANDLE, 0, 0,
                         "received packet not held");
        ReturnCode u = lock.Release();
        if (rc == 0) rc = u;
      }
      if (rc == 0) zcqStore(p->State, zcpPACKET_HELD);
    }
  }
  if (rc == 0) {
    const HEV event = q->Event;
    zcqMutex lock(KJFN_zcpSendOnLink, 10);
    rc = lock.Request(q->Mutex);
    if (rc == 0) {
      if (lock.inherited()) zcqRepairQueue(q);
      rc = zcqAddPacketToQueue(q, packet, p);
      trace_packet(KJFN_zcpSendOnLink, p);
      ReturnCode u = lock.Release();
      if (rc == 0) rc = u;
    }
    if (rc == 0) {
      ReturnCode r = xcsPostEventSem(event);
      if (r != 0 && r != xecL_I_ALREADY_POSTED) {
        rc = zcqSemaphoreRC(KJFN_zcpSendOnLink, 12, r);
        // Nobody will be woken for it: the packet is the sender's again.
        if (lock.Request(q->Mutex) == 0) {
          zcqRemovePacketFromQueue(q, packet);
          lock.Release();
        }
      }
    }
  }
  xtrFNC_EXIT(KJFN_zcpSendOnLink, rc);
  return rc;
}

extern "C" ReturnCode zcpReceiveOnLink(HSHMEMB link, HSHMEMB *packet, HSHMEMB *replyLink,
                                       int32_t timeout) noexcept {
  xtrFNC_ENTRY(KJFN_zcpReceiveOnLink);
  IpcLink *l = nullptr;
  IpcSetHeader *h = nullptr;
  ReturnCode rc = zcqResolveLink(link, &l, &h, KJFN_zcpReceiveOnLink, 1);
  if (rc == 0 && refused(l, h, true)) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0 && packet == nullptr) rc = zcqReport(KJFN_zcpReceiveOnLink, 2, zrcC_E_INVALID_PACKET_HANDLE);
  if (rc == 0 && timeout < -2)
    rc = zcqReport(KJFN_zcpReceiveOnLink, 3, zrcC_E_INVALID_TIMEOUT, static_cast<uint32_t>(timeout));
  if (packet != nullptr) *packet = NULL_HSHMEMB;
  if (replyLink != nullptr) *replyLink = NULL_HSHMEMB;

  zcqMutex lock(KJFN_zcpReceiveOnLink, 10);
  IpcReceiveQueue *q = rc == 0 ? zcqReceiveQueue(l, h) : nullptr;
  HSHMEMB taken = NULL_HSHMEMB;
  IpcPacket *p = nullptr;
  bool done = false;
  if (rc == 0) {
    const bool client = l->Kind == zcpLINK_CLIENT;
    const int32_t ms = wait_milliseconds(timeout == zcpWAIT_DEFAULT ? l->DefaultTimeout : timeout);
    const HEV event = q->Event;
    // Something a reset would hide: an error for a client, or a cancel.
    auto signalled = [&] {
      return (client && zcqLoad(q->PendingError) != 0) || (zcqLoad(q->Flags) & zcpQUEUE_CANCELLED) != 0;
    };
    auto reset = [&]() -> ReturnCode {
      return zcqSemaphoreRC(KJFN_zcpReceiveOnLink, 14, xcsResetEventSem(event));
    };
    bool wait = false;
    if ((zcqLoad(h->Flags) & zcpSET_CACHED_PACKETS) == 0) {
      rc = lock.Request(q->Mutex);
      if (rc == 0 && lock.inherited()) zcqRepairQueue(q);
      if (rc == 0 && zcqLoad(q->Count) == 0) {
        rc = reset();
        zcqSetBits(q->Flags, zcpQUEUE_RESET);
        wait = rc == 0 && !signalled();
      }
    } else {
      // No mutex before the wait while no packet is known to be queued: the event
      // was reset under the mutex by the receive that took the last one.
      if ((zcqLoad(q->Flags) & zcpQUEUE_RESET) == 0 && zcqLoad(q->Count) == 0) {
        rc = lock.Request(q->Mutex);
        if (rc == 0 && lock.inherited()) zcqRepairQueue(q);
        // Looked at again under the mutex: a packet sent since the look above
        // was posted already, and a reset now would leave it waiting unseen
        // for the next post.
        if (rc == 0 && zcqLoad(q->Count) == 0) {
          rc = reset();
          if (rc == 0) {
            zcqSetBits(q->Flags, zcpQUEUE_RESET);
            zcqStore(q->ToTake, 0);
          }
        }
      }
      wait = rc == 0 && zcqLoad(q->ToTake) == 0 && !(lock.held() && signalled());
    }
    if (wait) {
      zcqClearBits(q->Flags, zcpQUEUE_RESET);
      rc = lock.Release();
      if (rc == 0) {
        ReturnCode w = xcsWaitEventSem(event, ms);
        if (w == xecL_W_TIMEOUT || w == xecL_E_INTERRUPT) {
          rc = (zcqLoad(h->Flags) & zcpSET_SHUT_DOWN) != 0 ? zrcC_E_INVALID_HANDLE : zrcC_E_TIMEOUT;
          done = true;
        } else if (w != 0) {
          rc = zcqSemaphoreRC(KJFN_zcpReceiveOnLink, 15, w);
        }
      }
    }
    if (rc == 0 && !done && !lock.held()) {
      rc = lock.Request(q->Mutex);
      if (rc == 0 && lock.inherited()) zcqRepairQueue(q);
    }
    if (rc == 0 && !done && (zcqLoad(h->Flags) & zcpSET_CACHED_PACKETS) != 0) {
      rc = reset();
      zcqSetBits(q->Flags, zcpQUEUE_RESET);
      const uint32_t count = zcqLoad(q->Count);
      zcqStore(q->ToTake, count != 0 ? count - 1 : 0);
    }
    if (rc == 0 && !done && (zcqLoad(h->Flags) & zcpSET_EXTENSION_EXISTS) != 0 && l->ExtensionConnected == 0 &&
        zcqConnectIPCExtent(l, h) != 0) {
      zcqReport(KJFN_zcpReceiveOnLink, 16, xecF_E_UNEXPECTED_RC);
      rc = 0x20800893u;
    }
    if (rc == 0 && !done && client && zcqLoad(q->PendingError) != 0) {
      rc = zcqLoad(q->PendingError);
      zcqStore(q->PendingError, 0);
      done = true;
    }
    if (rc == 0 && !done) {
      zcqClearBits(q->Flags, zcpQUEUE_CANCELLED);
      if (zcqLoad(q->Count) == 0 || zcqIsNull(q->First)) {
        // A cancelled or spurious wake; on a set shut down, the end of the set.
        rc = (zcqLoad(h->Flags) & zcpSET_SHUT_DOWN) != 0 ? zrcC_E_INVALID_HANDLE : zrcC_E_TIMEOUT;
        done = true;
      }
    }
    if (rc == 0 && !done) {
      taken = q->First;
      rc = zcqAddress(taken, &p, KJFN_zcpReceiveOnLink, 17);
      if (rc == 0) {
        l->LastReplyLink = p->ReplyLink;
        if (replyLink != nullptr) *replyLink = p->ReplyLink;
        rc = zcqRemovePacketFromQueue(q, taken);
        trace_packet(KJFN_zcpReceiveOnLink, p);
      }
    }
    ReturnCode u = lock.Release();
    if (rc == 0 && !done) rc = u;
  }
  if (rc == 0 && !done) {
    zcqStore(p->State, zcpPACKET_RECEIVED);
    if (!zcqIsCachedPacket(h, taken)) {
      zcqMutex setLock(KJFN_zcpReceiveOnLink, 20);
      rc = setLock.Request(h->SetMutex);
      if (rc == 0) {
        if (setLock.inherited()) zcqRepairLinks(h);
        rc = zcqAddPacketToIPC(h, taken, p);
        ReturnCode u = setLock.Release();
        if (rc == 0) rc = u;
      }
    }
    if (rc == 0) *packet = taken;
  }
  xtrFNC_EXIT(KJFN_zcpReceiveOnLink, rc);
  return rc;
}

extern "C" ReturnCode zcpSendError(HSHMEMB link, HSHMEMB target, uint32_t error) noexcept {
  xtrFNC_ENTRY(KJFN_zcpSendError);
  IpcLink *l = nullptr, *t = nullptr;
  IpcSetHeader *h = nullptr;
  ReturnCode rc = zcqResolveLink(link, &l, &h, KJFN_zcpSendError, 1);
  if (rc == 0 && refused(l, h, false)) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0 && !zcqIsNull(target)) {
    rc = zcqAddress(target, &t, KJFN_zcpSendError, 2);
    if (rc == 0 && !zcqIsEye(t->StrucId, "ZCPL")) rc = zrcC_E_INVALID_HANDLE;
  }
  if (rc == 0 && l->Kind == zcpLINK_CLIENT) rc = zcqReport(KJFN_zcpSendError, 3, zrcC_E_NOT_SERVER);
  if (rc == 0 && t == nullptr) {
    if (zcqIsNull(l->LastReplyLink)) {
      zcqReport(KJFN_zcpSendError, 4, zrcC_E_NO_TARGET);
      rc = zrcC_E_NO_TARGET;
    } else {
      // The last reply link stays: the server may still send its reply there.
      rc = zcqAddress(l->LastReplyLink, &t, KJFN_zcpSendError, 5);
      if (rc == 0 && !zcqIsEye(t->StrucId, "ZCPL")) rc = zrcC_E_INVALID_HANDLE;
    }
  }
  if (rc == 0) {
    const HEV event = t->Queue.Event;
    zcqMutex lock(KJFN_zcpSendError, 6);
    rc = lock.Request(t->Queue.Mutex);
    if (rc == 0) {
      if (lock.inherited()) zcqRepairQueue(&t->Queue);
      zcqStore(t->Queue.PendingError, error);
      rc = lock.Release();
    }
    if (rc == 0) {
      ReturnCode r = xcsPostEventSem(event);
      if (r != 0 && r != xecL_I_ALREADY_POSTED) rc = zcqSemaphoreRC(KJFN_zcpSendError, 8, r);
    }
  }
  xtrFNC_EXIT(KJFN_zcpSendError, rc);
  return rc;
}

extern "C" ReturnCode zcpCancelReceive(HSHMEMB link) noexcept {
  xtrFNC_ENTRY(KJFN_zcpCancelReceive);
  IpcLink *l = nullptr;
  IpcSetHeader *h = nullptr;
  ReturnCode rc = zcqResolveLink(link, &l, &h, KJFN_zcpCancelReceive, 1);
  if (rc == 0 && refused(l, h, true)) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0) {
    IpcReceiveQueue *q = zcqReceiveQueue(l, h);
    const HEV event = q->Event;
    zcqMutex lock(KJFN_zcpCancelReceive, 2);
    rc = lock.Request(q->Mutex);
    if (rc == 0) {
      if (lock.inherited()) zcqRepairQueue(q);
      zcqSetBits(q->Flags, zcpQUEUE_CANCELLED);
      rc = lock.Release();
    }
    if (rc == 0) {
      ReturnCode r = xcsPostEventSem(event);
      if (r != 0 && r != xecL_I_ALREADY_POSTED) rc = zcqSemaphoreRC(KJFN_zcpCancelReceive, 4, r);
    }
  }
  xtrFNC_EXIT(KJFN_zcpCancelReceive, rc);
  return rc;
}

extern "C" ReturnCode zcpQueryLink(HSHMEMB link, uint32_t *state, int32_t *timeout) noexcept {
  xtrFNC_ENTRY(KJFN_zcpQueryLink);
  IpcLink *l = nullptr;
  IpcSetHeader *h = nullptr;
  uint32_t s = 0;
  ReturnCode rc = zcqResolveLink(link, &l, &h, KJFN_zcpQueryLink, 1);
  if (rc == 0 && refused(l, h, true)) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0) {
    IpcReceiveQueue *q = zcqReceiveQueue(l, h);
    zcqMutex lock(KJFN_zcpQueryLink, 2);
    rc = lock.Request(q->Mutex);
    if (rc == 0) {
      if (lock.inherited()) zcqRepairQueue(q);
      if (zcqLoad(q->Flags) == zcpQUEUE_CANCELLED) {
        s = zcpLINK_STATE_CANCELLED;
      } else {
        ReturnCode w = xcsWaitEventSem(q->Event, 0);
        if (w == 0) s = zcpLINK_STATE_PENDING;
        else if (w == xecL_W_TIMEOUT) {
          s = zcpLINK_STATE_EMPTY;
          if ((zcqLoad(h->Flags) & zcpSET_SHUT_DOWN) != 0) rc = zrcC_E_INVALID_HANDLE;
        } else {
          rc = zcqSemaphoreRC(KJFN_zcpQueryLink, 4, w);
        }
      }
      ReturnCode u = lock.Release();
      if (rc == 0) rc = u;
    }
    if (timeout != nullptr) *timeout = l->DefaultTimeout;
    xtrPARMS(KJFN_zcpQueryLink, 0, "LinkState(%X) Timeout(%d)", s, l->DefaultTimeout);
  }
  if (state != nullptr) *state = s;
  xtrFNC_EXIT(KJFN_zcpQueryLink, rc);
  return rc;
}

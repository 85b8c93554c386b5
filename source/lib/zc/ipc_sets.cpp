/*
 * IPC sets: creating a set (a named shared memory set of its own, or a header
 * block inside another IPC set) with its two cached packets, its server queue
 * and its pre-built link; aliases; shutting down; the extension set; the
 * activity check; and deleting a set with everything still in it.
 *
 * Records: the IpcSetHeader, the send-size and receive-size packet blocks, the
 * server queue's event, the extension set.
 *
 * Locks: the set mutex while flags change (and the shutdown notes the
 * client links to wake, each woken after it); the attach mutex is only
 * tried, never waited for, by the activity check.
 *
 * Crash: a creation that fails undoes its own work in reverse order. A set
 * whose creator died stays until the next queue manager start removes the
 * subpool; nothing here repairs it.
 */
#include <vector>

#include "ipc_internal.h"
#include "ipc_packets.h"
#include "processes.h"

const IpcHandle zcpNULL_IPC_HANDLE = {
    {'?', '?', '?', '?'}, {0, 0, -1, {0, 0, 0, -1}}, {0, -1, {0, 0, -1, {0, 0, 0, -1}}}};

namespace {

void init_cached_packet(IpcPacket *p, const HSHMEMS &set) {
  std::memcpy(p->StrucId, "ZCPP", 4);
  p->State = zcpPACKET_FREE;
  p->Set = set;
  p->Next = NULL_HSHMEMB;
  p->ReplyLink = NULL_HSHMEMB;
  p->BodyLength = 0;
  p->Spare = 0;
}

void free_block(FunctionId fid, uint32_t probe, const HSHMEMS &set, const HSHMEMB &block) {
  if (zcqIsNull(block)) return;
  ReturnCode r = xcsFreeMemBlock(set, block);
  if (r != 0 && r != xecS_E_INVALID_HSMS && r != xecS_E_BLOCK_NOT_FREE) zcqUnexpected(fid, probe, r);
}

void close_event(FunctionId fid, uint32_t probe, const HEV &event) {
  if (xstIsNullHQC(event)) return;
  ReturnCode r = xcsCloseEventSem(event);
  if (r != 0 && r != xecL_E_INVALID_HANDLE && r != xecL_E_SEM_NOT_OPEN) zcqUnexpected(fid, probe, r);
}

}  // namespace

extern "C" ReturnCode zcpCreateIPC(SubpoolHandle hsp, const char *name, IpcHandle container,
                                   uint32_t semKind, IpcHandle *out, uint32_t setSize, uint32_t options,
                                   uint32_t extensionSize, uint32_t sendSize, uint32_t receiveSize,
                                   int32_t defaultTimeout) noexcept {
  xtrFNC_ENTRY(KJFN_zcpCreateIPC);
  ReturnCode rc = 0;
  const MemBlockOptions setOptions = xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX | xcsMEM_SET_MAY_GROW |
                                     (semKind == 1 ? xcsMEM_MUTEX_KIND_1 : xcsMEM_MUTEX_KIND_2) |
                                     ((options & zcpIPC_KEPT) != 0 && name != nullptr ? xcsMEM_SET_KEPT : 0u);
  const MemBlockOptions mutexKind = semKind == 1 ? xcsMEM_MUTEX_KIND_1 : xcsMEM_MUTEX_KIND_2;
  const EventSemType eventKind = semKind == 1 ? xcsEVENT_DEFAULT : xcsEVENT_DEFAULT_3;
  HSHMEMS hsms = NULL_HSHMEMS;
  HSHMEMB hheader = NULL_HSHMEMB, sendBlock = NULL_HSHMEMB, receiveBlock = NULL_HSHMEMB;
  HMTX setMutex = NULL_HMTX, queueMutex = NULL_HMTX;
  HEV event = NULL_HEV;
  IpcSetHeader *h = nullptr;
  bool setMade = false, headerMade = false;

  xtrPARMS(KJFN_zcpCreateIPC, 1, "Name:%s size:%u options:%u send:%u receive:%u", name ? name : "(none)",
           setSize, options, sendSize, receiveSize);
  if (out == nullptr) {
    rc = zcqReport(KJFN_zcpCreateIPC, 1, zrcC_E_INVALID_HANDLE);
  } else if (setSize <= sizeof(IpcSetHeader)) {
    rc = zcqReport(KJFN_zcpCreateIPC, 2, zrcC_E_INVALID_SET_SIZE, setSize);
  } else if (sendSize < zcpPACKET_OVERHEAD || receiveSize < zcpPACKET_OVERHEAD) {
    // A cached packet smaller than its own header would be written beyond its block.
    rc = zcqReport(KJFN_zcpCreateIPC, 3, zrcC_E_INVALID_SET_SIZE, sendSize < receiveSize ? sendSize : receiveSize,
                   0, "packet size below the packet header");
  } else if (name == nullptr && !zcqIsEye(container.StrucId, "ZCPH")) {
    rc = zrcC_E_INVALID_HANDLE;
  }

  if (rc == 0) {
    if (name != nullptr) {
      ReturnCode r = xcsCreateSharedMemSet(hsp, name, 0, setSize, sizeof(IpcSetHeader), setOptions, &hsms,
                                           &hheader, &setMutex);
      if (r == xecS_E_SET_EXISTS) rc = zrcC_E_DUPLICATE_LINK_NAME;
      else
        rc = zcqSpaceRC(KJFN_zcpCreateIPC, 4, r);
      setMade = rc == 0;
    } else {
      hsms = container.Set;
      rc = zcqSpaceRC(KJFN_zcpCreateIPC, 5,
                      xcsAllocateMemBlock(hsms, sizeof(IpcSetHeader), setOptions, &hheader, &setMutex));
      headerMade = rc == 0;
    }
  }
  if (rc == 0 && xstIsNullHQC(setMutex)) rc = zcqUnexpected(KJFN_zcpCreateIPC, 6, xecL_E_INVALID_HANDLE);
  if (rc == 0) rc = zcqAddress(hheader, &h, KJFN_zcpCreateIPC, 7);
  if (rc == 0) {
    h->Subpool = hsp;
    h->Set = hsms;
    h->SetMutex = setMutex;
    h->LinkCount = 0;
    h->AliasTarget = zcpNULL_IPC_HANDLE;
    h->FirstLink = h->FirstReceived = NULL_HSHMEMB;
    h->ServerQueue.Mutex = NULL_HMTX;
    h->ServerQueue.Event = NULL_HEV;
    h->ServerQueue.First = h->ServerQueue.Last = NULL_HSHMEMB;
    h->ReceiveBlock = h->SendBlock = h->ClientPacket = h->ServerPacket = NULL_HSHMEMB;
    h->ExtensionSet = NULL_HSHMEMS;
    h->AttachMutex = NULL_HMTX;
    h->PrebuiltLink = NULL_HSHMEMB;
    h->AttachedPid = 0;
    zcqThisProcess(hsp, &h->CreatorPid, &h->CreatorStartLow, &h->CreatorStartHigh);
    h->ExtensionSize = extensionSize;
    h->SendSize = sendSize;
    h->ReceiveSize = receiveSize;
    h->DefaultTimeout = defaultTimeout;

    rc = zcqSpaceRC(KJFN_zcpCreateIPC, 8, xcsAllocateMemBlock(hsms, sendSize, 0, &sendBlock, nullptr));
  }
  if (rc == 0) {
    rc = zcqSpaceRC(KJFN_zcpCreateIPC, 9,
                    xcsAllocateMemBlock(hsms, receiveSize, xcsMEM_BLOCK_MUTEX | mutexKind, &receiveBlock,
                                        &queueMutex));
    if (rc == 0 && xstIsNullHQC(queueMutex)) rc = zcqUnexpected(KJFN_zcpCreateIPC, 10, xecL_E_INVALID_HANDLE);
  }
  IpcPacket *sendPacket = nullptr, *receivePacket = nullptr;
  if (rc == 0) rc = zcqAddress(sendBlock, &sendPacket, KJFN_zcpCreateIPC, 11);
  if (rc == 0) rc = zcqAddress(receiveBlock, &receivePacket, KJFN_zcpCreateIPC, 12);
  if (rc == 0) {
    init_cached_packet(sendPacket, hsms);
    init_cached_packet(receivePacket, hsms);
    h->SendBlock = h->ClientPacket = sendBlock;
    h->ReceiveBlock = h->ServerPacket = receiveBlock;
    h->ServerQueue.Mutex = queueMutex;
    ReturnCode r = xcsCreateTypedEventSem(hsp, eventKind, 0, &event);
    if (r == 0x20006037u) rc = zrcC_E_NO_RESOURCE;
    else if (r != 0)
      rc = zcqUnexpected(KJFN_zcpCreateIPC, 13, r);
  }
  if (rc == 0) {
    h->ServerQueue.Event = event;
    std::memcpy(h->StrucId, "ZCPI", 4);
    std::memcpy(out->StrucId, "ZCPH", 4);
    out->Set = hsms;
    out->Header = hheader;
    if ((options & zcpIPC_CACHED_PACKETS) != 0) {
      h->Flags |= zcpSET_CACHED_PACKETS;
      if ((options & zcpIPC_EXTENSION) != 0) h->Flags |= zcpSET_EXTENSION_ALLOWED;
    }
    if ((options & zcpIPC_KEPT) != 0) h->Flags |= zcpSET_KEPT;
  }
  if (rc == 0 && (options & zcpIPC_PREBUILT_LINK) != 0) {
    HSHMEMB link = NULL_HSHMEMB;
    HMTX attach = NULL_HMTX;
    rc = zcqCreateLink(*out, h, &link, &attach, eventKind);
    IpcLink *l = nullptr;
    if (rc == 0) rc = zcqAddress(link, &l, KJFN_zcpCreateIPC, 14);
    if (rc == 0) {
      l->Kind = zcpLINK_CLIENT;
      l->KeepSetConnected = 0;
      l->ExtensionConnected = 0;
      l->DefaultTimeout = defaultTimeout;
      h->AttachMutex = attach;
      h->PrebuiltLink = link;
      h->Flags |= zcpSET_PREBUILT_LINK;
    } else if (!zcqIsNull(link)) {
      zcqDeleteLink(link);
    }
  }
  if (rc != 0) {
    if (h != nullptr) h->StrucId[0] = '?';
    close_event(KJFN_zcpCreateIPC, 15, event);
    free_block(KJFN_zcpCreateIPC, 16, hsms, receiveBlock);
    free_block(KJFN_zcpCreateIPC, 17, hsms, sendBlock);
    if (setMade) {
      xcsDisconnectSharedMem(hsms);
      xcsDestroySharedMemSet(hsms, xcsDESTROY_ALWAYS);
    }
    if (headerMade) free_block(KJFN_zcpCreateIPC, 18, hsms, hheader);
    if (out != nullptr) *out = zcpNULL_IPC_HANDLE;
  }
  xtrFNC_EXIT(KJFN_zcpCreateIPC, rc);
  return rc;
}

extern "C" ReturnCode zcpCreateIPCAlias(SubpoolHandle hsp, IpcHandle container, IpcHandle target,
                                        IpcHandle *out) noexcept {
  xtrFNC_ENTRY(KJFN_zcpCreateIPCAlias);
  ReturnCode rc = 0;
  HSHMEMB hheader = NULL_HSHMEMB;
  IpcSetHeader *h = nullptr;
  if (out == nullptr) rc = zcqReport(KJFN_zcpCreateIPCAlias, 1, zrcC_E_INVALID_HANDLE);
  else if (!zcqIsEye(container.StrucId, "ZCPH") || !zcqIsEye(target.StrucId, "ZCPH"))
    rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0)
    rc = zcqSpaceRC(KJFN_zcpCreateIPCAlias, 2,
                    xcsAllocateMemBlock(container.Set, sizeof(IpcSetHeader), xcsMEM_ZERO_FILL, &hheader, nullptr));
  if (rc == 0) rc = zcqAddress(hheader, &h, KJFN_zcpCreateIPCAlias, 3);
  if (rc == 0) {
    // Its own queues, packets and semaphores stay null: it only points on.
    h->Subpool = hsp;
    h->Set = container.Set;
    h->SetMutex = NULL_HMTX;
    h->AliasTarget = target;
    h->FirstLink = h->FirstReceived = h->ReceiveBlock = h->SendBlock = NULL_HSHMEMB;
    h->ClientPacket = h->ServerPacket = h->PrebuiltLink = NULL_HSHMEMB;
    h->ServerQueue.Mutex = h->AttachMutex = NULL_HMTX;
    h->ServerQueue.Event = NULL_HEV;
    h->ServerQueue.First = h->ServerQueue.Last = NULL_HSHMEMB;
    h->ExtensionSet = NULL_HSHMEMS;
    h->Flags = 0;
    std::memcpy(h->StrucId, "ZCPI", 4);
    std::memcpy(out->StrucId, "ZCPH", 4);
    out->Set = container.Set;
    out->Header = hheader;
  } else if (!zcqIsNull(hheader)) {
    free_block(KJFN_zcpCreateIPCAlias, 4, container.Set, hheader);
  }
  xtrFNC_EXIT(KJFN_zcpCreateIPCAlias, rc);
  return rc;
}

extern "C" ReturnCode zcpDeleteIPC(IpcHandle handle, uint32_t destroy) noexcept {
  xtrFNC_ENTRY(KJFN_zcpDeleteIPC);
  IpcSetHeader *h = nullptr;
  ReturnCode rc = zcqResolveHeader(handle, &h, KJFN_zcpDeleteIPC, 1);
  const bool alias = rc == 0 && zcqIsEye(h->AliasTarget.StrucId, "ZCPH");
  if (rc == 0 && !alias && (zcqLoad(h->Flags) & zcpSET_EXTENSION_EXISTS) != 0) {
    HSHMEMS ext = h->ExtensionSet;
    HSHMEMB ctrl = NULL_HSHMEMB;
    HMTX m = NULL_HMTX;
    // Its packets must be reachable to be freed; the set is destroyed below.
    ReturnCode r = xcsConnectSharedMem(h->Subpool, nullptr, 0, &ext, &ctrl, &m);
    if (r != 0 && r != xecS_W_ALREADY_CONNECTED) rc = zcqSpaceRC(KJFN_zcpDeleteIPC, 2, r);
  }
  if (rc == 0 && !alias) {
    // Each link is removed as by its own disconnect, leaving the process connected.
    for (uint32_t n = 0; !zcqIsNull(h->FirstLink) && n < 1000000; ++n) {
      const HSHMEMB first = h->FirstLink;
      IpcLink *l = nullptr;
      if (zcqAddress(first, &l, KJFN_zcpDeleteIPC, 3) != 0) break;
      l->KeepSetConnected = 1;
      // A link that will not go is at least taken off the list, unless another
      // process's disconnect of it has done that already.
      if (zcpDisconnectLink(first, 0) != 0 && xstEqualHSHMEMB(h->FirstLink, first)) h->FirstLink = l->Next;
    }
    ReturnCode r = zcqDeleteQueuedPackets(h, &h->ServerQueue, KJFN_zcpDeleteIPC);
    if (rc == 0) rc = r;
    {
      zcqMutex lock(KJFN_zcpDeleteIPC, 4);
      if (lock.Request(h->SetMutex) == 0) {
        for (uint32_t n = 0; !zcqIsNull(h->FirstReceived) && n < 1000000; ++n)
          if (zcqRemovePacketFromIPC(h, h->FirstReceived) != 0) break;
        lock.Release();
      }
    }
    if (!zcqIsNull(h->PrebuiltLink)) {
      IpcLink *l = nullptr;
      if (zcqAddress(h->PrebuiltLink, &l, KJFN_zcpDeleteIPC, 5) == 0)
        zcqDeleteQueuedPackets(h, &l->Queue, KJFN_zcpDeleteIPC);
      zcqDeleteLink(h->PrebuiltLink);
      h->PrebuiltLink = NULL_HSHMEMB;
    }
    h->StrucId[0] = '?';
    free_block(KJFN_zcpDeleteIPC, 6, h->Set, h->ReceiveBlock);
    free_block(KJFN_zcpDeleteIPC, 7, h->Set, h->SendBlock);
    close_event(KJFN_zcpDeleteIPC, 8, h->ServerQueue.Event);
    if ((zcqLoad(h->Flags) & zcpSET_EXTENSION_EXISTS) != 0) {
      const HSHMEMS ext = h->ExtensionSet;
      xcsDisconnectSharedMem(ext);
      zcqClearBits(h->Flags, zcpSET_EXTENSION_EXISTS);
      ReturnCode d = xcsDestroySharedMemSet(ext, xcsDESTROY_ALWAYS);
      if (d != 0 && d != xecS_E_INVALID_HSMS && d != xecS_E_SEG_IN_USE && rc == 0)
        rc = zcqUnexpected(KJFN_zcpDeleteIPC, 9, d);
    }
  } else if (rc == 0) {
    h->StrucId[0] = '?';
  }
  if (rc == 0) {
    if (destroy == 1) {
      ReturnCode d = xcsDisconnectSharedMem(handle.Set);
      if (d != 0 && d != xecS_I_NO_OTHER_CONNS && d != xecS_E_NOT_CONNECTED)
        rc = zcqUnexpected(KJFN_zcpDeleteIPC, 10, d);
      d = xcsDestroySharedMemSet(handle.Set, xcsDESTROY_ALWAYS);
      if (d != 0 && d != xecS_E_INVALID_HSMS && rc == 0) rc = zcqUnexpected(KJFN_zcpDeleteIPC, 11, d);
    } else {
      ReturnCode d = xcsFreeMemBlock(handle.Set, handle.Header);
      if (d != 0 && d != xecS_E_BLOCK_NOT_FREE) rc = zcqUnexpected(KJFN_zcpDeleteIPC, 12, d);
    }
  }
  xtrFNC_EXIT(KJFN_zcpDeleteIPC, rc);
  return rc;
}

extern "C" ReturnCode zcpShutdownIPC(IpcHandle handle, uint32_t *waiting) noexcept {
  xtrFNC_ENTRY(KJFN_zcpShutdownIPC);
  IpcSetHeader *h = nullptr;
  ReturnCode rc = zcqResolveHeader(handle, &h, KJFN_zcpShutdownIPC, 1);
  uint32_t count = 0;
  std::vector<HSHMEMB> clients;
  if (rc == 0 && !zcqIsEye(h->AliasTarget.StrucId, "ZCPH")) {
    zcqMutex lock(KJFN_zcpShutdownIPC, 2);
    rc = lock.Request(h->SetMutex);
    if (rc == 0) {
      if (lock.inherited()) zcqRepairLinks(h);
      zcqSetBits(h->Flags, zcpSET_SHUT_DOWN);
      count = zcqLoad(h->ServerQueue.Count);
      auto note = [&](const HSHMEMB &at) {
        IpcLink *l = nullptr;
        if (zcqAddress(at, &l, KJFN_zcpShutdownIPC, 3) == 0 && l->Kind == zcpLINK_CLIENT) clients.push_back(at);
        return l;
      };
      if (!zcqIsNull(h->PrebuiltLink)) note(h->PrebuiltLink);
      HSHMEMB at = h->FirstLink;
      for (uint32_t n = 0; !zcqIsNull(at) && n < 1000000u; ++n) {
        const IpcLink *l = note(at);
        if (l == nullptr) break;
        at = l->Next;
      }
      rc = lock.Release();
    }
  }
  // A client waiting for an answer that will not come now learns of the end
  // at once (zrcC_E_INVALID_HANDLE) instead of at its receive's timeout. Each
  // is woken outside the set's mutex: a receive takes its queue's mutex first.
  for (const HSHMEMB &client : clients) (void)zcpCancelReceive(client);
  if (waiting != nullptr) *waiting = count;
  xtrFNC_EXIT(KJFN_zcpShutdownIPC, rc);
  return rc;
}

extern "C" ReturnCode zcpAllocIPCExtent(HSHMEMB link) noexcept {
  xtrFNC_ENTRY(KJFN_zcpAllocIPCExtent);
  IpcLink *l = nullptr;
  IpcSetHeader *h = nullptr;
  ReturnCode rc = zcqResolveLink(link, &l, &h, KJFN_zcpAllocIPCExtent, 1);
  if (rc == 0) {
    zcqMutex lock(KJFN_zcpAllocIPCExtent, 2);
    rc = lock.Request(h->SetMutex);
    // Under the set mutex, so that two processes short of room make one set between them.
    const uint32_t flags = zcqLoad(h->Flags);
    if (rc == 0 && (flags & zcpSET_EXTENSION_ALLOWED) != 0 && (flags & zcpSET_EXTENSION_EXISTS) == 0) {
      HSHMEMS ext = NULL_HSHMEMS;
      const bool kept = (flags & zcpSET_KEPT) != 0;
      ReturnCode r = xcsCreateSharedMemSet(h->Subpool, nullptr, 0, h->ExtensionSize, 0, kept ? xcsMEM_SET_KEPT : 0u,
                                           &ext, nullptr, nullptr);
      // Big messages of the set's user travel here: the same two users and group
      // as the set's own segments, before the set's handle is published.
      if (r == 0 && kept && (r = xcsShareSharedMemSetAccess(ext, h->Set)) != 0) {
        xcsDisconnectSharedMem(ext);
        xcsDestroySharedMemSet(ext, xcsDESTROY_ALWAYS);
      }
      if (r == xecS_E_NO_SEG || r == xecS_E_TOO_BIG || r == xecS_E_NO_MEM) rc = zrcC_E_NO_RESOURCE;
      else if (r != 0)
        rc = zcqUnexpected(KJFN_zcpAllocIPCExtent, 3, r);
      if (rc == 0) {
        h->ExtensionSet = ext;
        zcqSetBits(h->Flags, zcpSET_EXTENSION_EXISTS);
        l->ExtensionConnected = 1;
      }
    }
    ReturnCode u = lock.Release();
    if (rc == 0) rc = u;
  }
  xtrFNC_EXIT(KJFN_zcpAllocIPCExtent, rc);
  return rc;
}

extern "C" uint32_t zcpCheckIPCActive(IpcHandle handle, uint32_t excludeCaller) noexcept {
  xtrFNC_ENTRY(KJFN_zcpCheckIPCActive);
  uint32_t active = 0;
  IpcSetHeader *h = nullptr;
  if (!zcqIsNull(handle.Header) && zcqResolveHeader(handle, &h, KJFN_zcpCheckIPCActive, 1) == 0 &&
      zcqIsEye(h->AliasTarget.StrucId, "ZCPH") &&
      zcqResolveHeader(h->AliasTarget, &h, KJFN_zcpCheckIPCActive, 2) != 0)
    h = nullptr;
  // Only the living count: a process killed while it was attached gives its count back.
  if (h != nullptr && zcqReleaseDeadCounts(h, KJFN_zcpCheckIPCActive) != 0) h = nullptr;
  if (h != nullptr) {
    if (h->LinkCount > (excludeCaller == 1 ? 1u : 0u)) {
      active = 1;
    } else if (!zcqIsNull(h->PrebuiltLink)) {
      const HMTX attach = h->AttachMutex;
      uint32_t mine = 0;
      if (xcsQueryMutexSem(attach, &mine) == 0 && mine == 1) {
        // The caller itself is attached.
        active = excludeCaller == 1 ? 0 : 1;
      } else {
        ReturnCode r = xcsRequestMutexSem(attach, 0);
        if (r == 0 || r == xecL_W_SEM_OWNER_DIED) xcsReleaseMutexSem(attach);
        else if (r == xecL_W_TIMEOUT)
          active = 1; // a living process holds the pre-built link
      }
    }
  }
  xtrFNC_EXIT(KJFN_zcpCheckIPCActive, active);
  return active;
}

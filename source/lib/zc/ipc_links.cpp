/*
 * Links of IPC sets: connecting and disconnecting server and client links,
 * attaching to and detaching from the pre-built link or a link made for the
 * caller, creating and deleting client links for other processes, and the
 * link blocks themselves.
 *
 * Records: IpcLink blocks, each with a 2-byte block whose mutex is its receive
 * queue's, in the set that holds the header; the header's link list and link
 * count.
 *
 * Locks: the set mutex while the link list or count changes; a queue mutex
 * while its queue is emptied; never two of them at once. The attach mutex is
 * held from zcpAttachLink to zcpDetachLink by the attached thread: one process
 * at a time holds the pre-built link.
 *
 * Crash: a process that dies attached leaves the attach mutex to the next
 * attacher, who takes it over and first drops the replies queued for the dead
 * holder. One that dies holding the set mutex may leave a link's previous
 * link wrong; the next holder recomputes them from the forward chain.
 */
#include "ipc_internal.h"
#include "processes.h"

namespace {

constexpr int32_t kAttachSlice = 1000; // milliseconds

// The set a link operation works on, once reached.
struct SetReach {
  IpcHandle Handle{};            // after following an alias
  IpcSetHeader *Header = nullptr;
  bool Connected = false;        // this call connected the process to the set
  bool WasConnected = false;     // the process was connected before
  bool ExtensionConnected = false;
};

ReturnCode connect_rc(FunctionId fid, uint32_t probe, ReturnCode rc, SetReach *r) {
  switch (rc) {
    case 0:
      r->Connected = true;
      return 0;
    case xecS_W_ALREADY_CONNECTED:
      r->WasConnected = true;
      return 0;
    case xecS_E_MEM_SET_NOT_FOUND:
    case xecS_E_INVALID_HSMS:
      return zrcC_E_IPCC_NOT_AVAILABLE;
    case xecS_E_NO_MEM:
    case xecS_E_TOO_BIG:
    case xecS_E_MEM_NOT_ALLOC:
      return zrcC_E_NO_RESOURCE;
    case xecP_E_NO_RESOURCE:
      return 0x20800836u;
    default:
      return zcqUnexpected(fid, probe, rc);
  }
}

ReturnCode disconnect_rc(FunctionId fid, uint32_t probe, ReturnCode rc) {
  if (rc == 0 || rc == xecS_I_NO_OTHER_CONNS || rc == xecS_E_INVALID_HSMS || rc == xecS_E_NOT_CONNECTED)
    return 0;
  return zcqUnexpected(fid, probe, rc);
}

// Connects to the extension set when the set has one; a new connection is noted.
ReturnCode connect_extension(FunctionId fid, IpcSetHeader *h, bool *connected) {
  *connected = false;
  if ((zcqLoad(h->Flags) & zcpSET_EXTENSION_EXISTS) == 0) return 0;
  HSHMEMS ext = h->ExtensionSet;
  HSHMEMB ctrl = NULL_HSHMEMB;
  HMTX m = NULL_HMTX;
  ReturnCode rc = xcsConnectSharedMem(h->Subpool, nullptr, 0, &ext, &ctrl, &m);
  if (rc == 0) *connected = true;
  else if (rc == xecS_W_ALREADY_CONNECTED)
    rc = 0;
  else
    rc = zcqSpaceRC(fid, 40, rc);
  return rc;
}

void disconnect_extension(FunctionId fid, IpcSetHeader *h) {
  if ((zcqLoad(h->Flags) & zcpSET_EXTENSION_EXISTS) != 0)
    disconnect_rc(fid, 41, xcsDisconnectSharedMem(h->ExtensionSet));
}

// Undoes what reach_set connected.
void release_set(FunctionId fid, SetReach *r) {
  if (r->ExtensionConnected && r->Header != nullptr) disconnect_extension(fid, r->Header);
  if (r->Connected) disconnect_rc(fid, 42, xcsDisconnectSharedMem(r->Handle.Set));
  r->Connected = r->ExtensionConnected = false;
}

// Connects (connect 1) to the set by name or handle, follows an alias to the set it
// stands for, and connects to the extension set when there is one.
ReturnCode reach_set(FunctionId fid, SubpoolHandle hsp, const char *name, uint32_t connect,
                     const IpcHandle &given, SetReach *r) {
  ReturnCode rc = 0;
  r->Handle = given;
  if (connect == 1) {
    HSHMEMS hsms = name != nullptr ? NULL_HSHMEMS : given.Set;
    HSHMEMB ctrl = NULL_HSHMEMB;
    HMTX m = NULL_HMTX;
    rc = connect_rc(fid, 30, xcsConnectSharedMem(hsp, name, 0, &hsms, &ctrl, &m), r);
    if (rc == 0 && name != nullptr) {
      std::memcpy(r->Handle.StrucId, "ZCPH", 4);
      r->Handle.Set = hsms;
      r->Handle.Header = ctrl;
    }
  } else {
    r->WasConnected = true;
  }
  if (rc == 0) rc = zcqResolveHeader(r->Handle, &r->Header, fid, 31);
  if (rc == 0 && zcqIsEye(r->Header->AliasTarget.StrucId, "ZCPH")) {
    const IpcHandle target = r->Header->AliasTarget;
    if (connect == 1 && !xstEqualHSHMEMS(target.Set, r->Handle.Set)) {
      // The alias's own set was needed only to read the alias.
      SetReach t;
      HSHMEMS hsms = target.Set;
      HSHMEMB ctrl = NULL_HSHMEMB;
      HMTX m = NULL_HMTX;
      rc = connect_rc(fid, 32, xcsConnectSharedMem(hsp, nullptr, 0, &hsms, &ctrl, &m), &t);
      if (r->Connected) disconnect_rc(fid, 33, xcsDisconnectSharedMem(r->Handle.Set));
      r->Connected = t.Connected;
      r->WasConnected = t.WasConnected;
    }
    r->Handle = target;
    r->Header = nullptr;
    if (rc == 0) rc = zcqResolveHeader(r->Handle, &r->Header, fid, 34);
  }
  if (rc == 0) rc = connect_extension(fid, r->Header, &r->ExtensionConnected);
  if (rc != 0) release_set(fid, r);
  return rc;
}

// The link counts for the calling process from now on, or (pid 0) for nobody.
void set_counted(IpcSetHeader *h, IpcLink *link, bool mine) {
  int32_t pid = 0;
  uint32_t low = 0, high = 0;
  if (mine) zcqThisProcess(h->Subpool, &pid, &low, &high);
  link->CountedStartLow = low;
  link->CountedStartHigh = high;
  __atomic_store_n(&link->CountedPid, pid, __ATOMIC_SEQ_CST);
}

// Under the set mutex: one more for the calling process on this link. A count
// the link still held for a process that died attached is taken over, not added.
void count_link(IpcSetHeader *h, IpcLink *link) {
  const int32_t was = __atomic_load_n(&link->CountedPid, __ATOMIC_SEQ_CST);
  if (was == 0 || zcqProcessLives(was, link->CountedStartLow, link->CountedStartHigh)) ++h->LinkCount;
  set_counted(h, link, true);
}

// Under the set mutex: the link's count goes, when it still has one.
void uncount_link(IpcSetHeader *h, IpcLink *link) {
  if (__atomic_load_n(&link->CountedPid, __ATOMIC_SEQ_CST) != 0 && h->LinkCount > 0) --h->LinkCount;
  set_counted(h, link, false);
}

// Puts a link at the head of the set's link list; counted when made by connect or attach.
ReturnCode insert_link(FunctionId fid, IpcSetHeader *h, const HSHMEMB &hlink, IpcLink *link, bool count) {
  zcqMutex lock(fid, 50);
  ReturnCode rc = lock.Request(h->SetMutex);
  if (rc == 0) {
    if (lock.inherited()) zcqRepairLinks(h);
    link->Prev = NULL_HSHMEMB;
    link->Next = h->FirstLink;
    IpcLink *old = nullptr;
    if (!zcqIsNull(h->FirstLink) && zcqAddress(h->FirstLink, &old, fid, 52) != 0) old = nullptr;
    h->FirstLink = hlink;
    if (old != nullptr) old->Prev = hlink;
    set_counted(h, link, false);
    if (count) count_link(h, link);
    rc = lock.Release();
  }
  return rc;
}

// Takes the link off the set's list and claims it for deletion ("?" over its
// eye-catcher, under the set mutex): a set's deletion in one process and the
// link's own disconnect in another may meet, and only one of them may free it.
// zrcC_E_INVALID_HANDLE when another has claimed it already.
ReturnCode unlink_link(FunctionId fid, IpcSetHeader *h, const HSHMEMB &hlink, IpcLink *link, bool count) {
  zcqMutex lock(fid, 55);
  ReturnCode rc = lock.Request(h->SetMutex);
  if (rc == 0 && link->StrucId[0] != 'Z') {
    lock.Release();
    rc = zrcC_E_INVALID_HANDLE;
  } else if (rc == 0) {
    if (lock.inherited()) zcqRepairLinks(h);
    link->StrucId[0] = '?';
    IpcLink *prev = nullptr, *next = nullptr;
    if (!zcqIsNull(link->Prev) && zcqAddress(link->Prev, &prev, fid, 57) != 0) prev = nullptr;
    if (!zcqIsNull(link->Next) && zcqAddress(link->Next, &next, fid, 58) != 0) next = nullptr;
    if (prev != nullptr) prev->Next = link->Next;
    else if (xstEqualHSHMEMB(h->FirstLink, hlink))
      h->FirstLink = link->Next;
    if (next != nullptr) next->Prev = link->Prev;
    link->Next = link->Prev = NULL_HSHMEMB;
    if (count) uncount_link(h, link);
    rc = lock.Release();
  }
  return rc;
}

ReturnCode change_count(FunctionId fid, IpcSetHeader *h, IpcLink *link, int delta) {
  zcqMutex lock(fid, 60);
  ReturnCode rc = lock.Request(h->SetMutex);
  if (rc == 0) {
    if (lock.inherited()) zcqRepairLinks(h);
    if (delta > 0)
      count_link(h, link);
    else
      uncount_link(h, link);
    rc = lock.Release();
  }
  return rc;
}

}  // namespace

ReturnCode zcqReleaseDeadCounts(IpcSetHeader *h, FunctionId fid) noexcept {
  zcqMutex lock(fid, 61);
  ReturnCode rc = lock.Request(h->SetMutex);
  if (rc == 0) {
    if (lock.inherited()) zcqRepairLinks(h);
    auto release_if_dead = [h](IpcLink *l) {
      const int32_t pid = __atomic_load_n(&l->CountedPid, __ATOMIC_SEQ_CST);
      if (pid != 0 && !zcqProcessLives(pid, l->CountedStartLow, l->CountedStartHigh)) uncount_link(h, l);
    };
    // The pre-built link is not on the list.
    IpcLink *pre = nullptr;
    if (!zcqIsNull(h->PrebuiltLink) && zcqAddress(h->PrebuiltLink, &pre, fid, 63) == 0) release_if_dead(pre);
    HSHMEMB at = h->FirstLink;
    for (uint32_t n = 0; !zcqIsNull(at) && n < 1000000u; ++n) {
      IpcLink *l = nullptr;
      if (zcqAddress(at, &l, fid, 62) != 0) break;
      release_if_dead(l);
      at = l->Next;
    }
    rc = lock.Release();
  }
  return rc;
}

namespace {

bool creator_gone(const IpcSetHeader *h) {
  return !zcqProcessLives(h->CreatorPid, h->CreatorStartLow, h->CreatorStartHigh);
}

}  // namespace

ReturnCode zcqCreateLink(const IpcHandle &set, IpcSetHeader *header, HSHMEMB *link, HMTX *attach,
                         EventSemType kind) noexcept {
  xtrFNC_ENTRY(KJFN_zcqCreateLink);
  ReturnCode rc = 0;
  HSHMEMB hlink = NULL_HSHMEMB, hmutex = NULL_HSHMEMB;
  HMTX attachMutex = NULL_HMTX, queueMutex = NULL_HMTX;
  HEV event = NULL_HEV;
  IpcLink *l = nullptr;
  *link = NULL_HSHMEMB;
  if ((zcqLoad(header->Flags) & zcpSET_SHUT_DOWN) != 0) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0) {
    const MemBlockOptions options =
        attach != nullptr ? (xcsMEM_ZERO_FILL | xcsMEM_BLOCK_MUTEX | xcsMEM_MUTEX_KIND_2) : xcsMEM_ZERO_FILL;
    rc = zcqSpaceRC(KJFN_zcqCreateLink, 1,
                    xcsAllocateMemBlock(header->Set, sizeof(IpcLink), options, &hlink,
                                        attach != nullptr ? &attachMutex : nullptr));
    if (rc == 0 && attach != nullptr && xstIsNullHQC(attachMutex))
      rc = zcqUnexpected(KJFN_zcqCreateLink, 2, xecL_E_INVALID_HANDLE);
  }
  if (rc == 0) rc = zcqAddress(hlink, &l, KJFN_zcqCreateLink, 3);
  if (rc == 0) {
    rc = zcqSpaceRC(KJFN_zcqCreateLink, 4,
                    xcsAllocateMemBlock(header->Set, 2, xcsMEM_BLOCK_MUTEX | xcsMEM_MUTEX_KIND_3, &hmutex,
                                        &queueMutex));
    if (rc == 0 && xstIsNullHQC(queueMutex)) rc = zcqUnexpected(KJFN_zcqCreateLink, 5, xecL_E_INVALID_HANDLE);
  }
  if (rc == 0) {
    ReturnCode e = xcsCreateTypedEventSem(header->Subpool, kind, 0, &event);
    if (e == 0x20006037u) rc = zrcC_E_NO_RESOURCE;
    else if (e != 0)
      rc = zcqUnexpected(KJFN_zcqCreateLink, 6, e);
  }
  if (rc == 0) {
    std::memcpy(l->StrucId, "ZCPL", 4);
    l->Set = set.Set;
    l->Header = set.Header;
    l->Next = l->Prev = l->LastReplyLink = NULL_HSHMEMB;
    l->Queue.Mutex = queueMutex;
    l->Queue.Event = event;
    l->Queue.PendingError = 0;
    l->Queue.Flags = 0;
    l->Queue.Count = 0;
    l->Queue.ToTake = 0;
    l->Queue.First = l->Queue.Last = NULL_HSHMEMB;
    l->MutexBlock = hmutex;
    *link = hlink;
    if (attach != nullptr) *attach = attachMutex;
  } else {
    if (!xstIsNullHQC(event)) xcsCloseEventSem(event);
    if (!zcqIsNull(hmutex)) xcsFreeMemBlock(header->Set, hmutex);
    if (!zcqIsNull(hlink)) xcsFreeMemBlock(header->Set, hlink);
  }
  xtrFNC_EXIT(KJFN_zcqCreateLink, rc);
  return rc;
}

ReturnCode zcqDeleteLink(const HSHMEMB &link) noexcept {
  xtrFNC_ENTRY(KJFN_zcqDeleteLink);
  IpcLink *l = nullptr;
  ReturnCode rc = zcqAddress(link, &l, KJFN_zcqDeleteLink, 1);
  if (rc == 0) {
    l->StrucId[0] = '?';
    const HSHMEMS set = l->Set;
    ReturnCode r = xcsFreeMemBlock(set, l->MutexBlock);
    if (r != 0 && r != xecS_E_INVALID_HSMS && r != xecS_E_BLOCK_NOT_FREE)
      rc = zcqUnexpected(KJFN_zcqDeleteLink, 2, r);
    r = xcsCloseEventSem(l->Queue.Event);
    if (r != 0 && r != xecL_E_INVALID_HANDLE && r != xecL_E_SEM_NOT_OPEN && rc == 0)
      rc = zcqUnexpected(KJFN_zcqDeleteLink, 3, r);
    r = xcsFreeMemBlock(set, link);
    if (r != 0 && r != xecS_E_INVALID_HSMS && r != xecS_E_BLOCK_NOT_FREE && rc == 0)
      rc = zcqUnexpected(KJFN_zcqDeleteLink, 4, r);
  }
  xtrFNC_EXIT(KJFN_zcqDeleteLink, rc);
  return rc;
}

ReturnCode zcqConnectIPCExtent(IpcLink *link, IpcSetHeader *header) noexcept {
  xtrFNC_ENTRY(KJFN_zcqConnectIPCExtent);
  bool connected = false;
  ReturnCode rc = connect_extension(KJFN_zcqConnectIPCExtent, header, &connected);
  if (rc == 0 && connected) link->ExtensionConnected = 1;
  xtrFNC_EXIT(KJFN_zcqConnectIPCExtent, rc);
  return rc;
}

extern "C" ReturnCode zcpConnectLink(SubpoolHandle hsp, const char *name, uint32_t connect,
                                     IpcHandle handle, uint32_t kind, int32_t timeout,
                                     HSHMEMB *link) noexcept {
  xtrFNC_ENTRY(KJFN_zcpConnectLink);
  ReturnCode rc = 0;
  SetReach r;
  HSHMEMB hlink = NULL_HSHMEMB;
  if (kind != zcpLINK_CLIENT && kind != zcpLINK_SERVER)
    rc = zcqReport(KJFN_zcpConnectLink, 1, zrcC_E_INVALID_MODE, kind);
  else if (link == nullptr)
    rc = zrcC_E_INVALID_HANDLE;
  else if (timeout < -1)
    rc = zcqReport(KJFN_zcpConnectLink, 2, zrcC_E_INVALID_TIMEOUT, static_cast<uint32_t>(timeout));
  else if (name == nullptr && !zcqIsEye(handle.StrucId, "ZCPH"))
    rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0) rc = reach_set(KJFN_zcpConnectLink, hsp, name, connect, handle, &r);
  // A server link is refused by the link builder, a client link here.
  if (rc == 0 && kind == zcpLINK_CLIENT && (zcqLoad(r.Header->Flags) & zcpSET_SHUT_DOWN) != 0)
    rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0) rc = zcqCreateLink(r.Handle, r.Header, &hlink, nullptr, xcsEVENT_DEFAULT);
  IpcLink *l = nullptr;
  if (rc == 0) rc = zcqAddress(hlink, &l, KJFN_zcpConnectLink, 3);
  if (rc == 0) {
    l->KeepSetConnected = r.WasConnected ? 1 : 0;
    l->ExtensionConnected = r.ExtensionConnected ? 1 : 0;
    l->Kind = kind;
    l->DefaultTimeout = timeout;
    rc = insert_link(KJFN_zcpConnectLink, r.Header, hlink, l, true);
  }
  if (rc == 0) {
    *link = hlink;
  } else {
    if (!zcqIsNull(hlink)) zcqDeleteLink(hlink);
    if (r.Header != nullptr || r.Connected) release_set(KJFN_zcpConnectLink, &r);
    if (link != nullptr) *link = NULL_HSHMEMB;
  }
  xtrFNC_EXIT(KJFN_zcpConnectLink, rc);
  return rc;
}

extern "C" ReturnCode zcpAttachLink(SubpoolHandle hsp, const char *name, uint32_t connect,
                                    IpcHandle handle, int32_t timeout, HSHMEMB *link) noexcept {
  xtrFNC_ENTRY(KJFN_zcpAttachLink);
  ReturnCode rc = 0;
  SetReach r;
  HSHMEMB hlink = NULL_HSHMEMB;
  IpcLink *l = nullptr;
  zcqMutex attach(KJFN_zcpAttachLink, 10);
  bool counted = false;
  if (timeout < -1)
    rc = zcqReport(KJFN_zcpAttachLink, 1, zrcC_E_INVALID_TIMEOUT, static_cast<uint32_t>(timeout));
  else if (link == nullptr)
    rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0) rc = reach_set(KJFN_zcpAttachLink, hsp, name, connect, handle, &r);
  IpcSetHeader *h = r.Header;
  if (rc == 0 && (zcqLoad(h->Flags) & zcpSET_SHUT_DOWN) != 0) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0) {
    hlink = name != nullptr ? h->PrebuiltLink : *link;
    if (zcqIsNull(hlink)) rc = zrcC_E_IPCC_NOT_AVAILABLE;
  }
  if (rc == 0) {
    rc = zcqAddress(hlink, &l, KJFN_zcpAttachLink, 2);
    if (rc == 0 && !zcqIsEye(l->StrucId, "ZCPL")) rc = zrcC_E_INVALID_HANDLE;
  }
  const bool prebuilt = rc == 0 && xstEqualHSHMEMB(hlink, h->PrebuiltLink);
  if (rc == 0 && prebuilt) {
    // Held from here until the detach; a holder that died hands it on. The wait
    // goes in slices, each of which tests the holder again, so that a holder's
    // death frees the link within a slice and a shutdown ends the wait.
    do {
      rc = attach.Request(h->AttachMutex, kAttachSlice);
    } while (rc == xecL_W_TIMEOUT && (zcqLoad(h->Flags) & zcpSET_SHUT_DOWN) == 0);
    if (rc == xecL_W_TIMEOUT || (rc == 0 && (zcqLoad(h->Flags) & zcpSET_SHUT_DOWN) != 0))
      rc = zrcC_E_INVALID_HANDLE;
    if (rc == 0) {
      int32_t pid = 0;
      uint32_t low = 0, high = 0;
      zcqThisProcess(h->Subpool, &pid, &low, &high);
      h->AttachedPid = pid;
      h->AttachedStartLow = low;
      h->AttachedStartHigh = high;
      // Whatever is queued was meant for an earlier holder of the link.
      rc = zcqDeleteQueuedPackets(h, &l->Queue, KJFN_zcpAttachLink);
    }
    if (rc == 0) {
      zcqStore(l->Queue.PendingError, 0);
      zcqClearBits(l->Queue.Flags, zcpQUEUE_CANCELLED);
    }
  }
  if (rc == 0) {
    l->Kind = zcpLINK_CLIENT;
    l->KeepSetConnected = 0;
    l->ExtensionConnected = r.ExtensionConnected ? 1 : 0;
    l->DefaultTimeout = timeout;
    rc = change_count(KJFN_zcpAttachLink, h, l, +1);
    counted = rc == 0;
  }
  if (rc == 0) {
    *link = hlink;
  } else {
    if (counted) change_count(KJFN_zcpAttachLink, h, l, -1);
    attach.Release();
    if (h != nullptr || r.Connected) release_set(KJFN_zcpAttachLink, &r);
  }
  if (rc == 0) attach.Keep();
  xtrFNC_EXIT(KJFN_zcpAttachLink, rc);
  return rc;
}

extern "C" ReturnCode zcpCreateClientLink(IpcHandle handle, HSHMEMB *link, int32_t timeout,
                                          uint32_t semKind) noexcept {
  xtrFNC_ENTRY(KJFN_zcpCreateClientLink);
  ReturnCode rc = 0;
  IpcSetHeader *h = nullptr;
  HSHMEMB hlink = NULL_HSHMEMB;
  IpcLink *l = nullptr;
  IpcHandle set = handle;
  if (link == nullptr) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0) rc = zcqResolveHeader(set, &h, KJFN_zcpCreateClientLink, 1);
  if (rc == 0 && zcqIsEye(h->AliasTarget.StrucId, "ZCPH")) {
    set = h->AliasTarget;
    rc = zcqResolveHeader(set, &h, KJFN_zcpCreateClientLink, 2);
  }
  if (rc == 0 && (zcqLoad(h->Flags) & zcpSET_SHUT_DOWN) != 0) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0)
    rc = zcqCreateLink(set, h, &hlink, nullptr, semKind == 1 ? xcsEVENT_DEFAULT : xcsEVENT_DEFAULT_3);
  if (rc == 0) rc = zcqAddress(hlink, &l, KJFN_zcpCreateClientLink, 3);
  if (rc == 0) {
    l->KeepSetConnected = 1;
    l->ExtensionConnected = 0;
    l->Kind = zcpLINK_CLIENT;
    l->DefaultTimeout = timeout;
    rc = insert_link(KJFN_zcpCreateClientLink, h, hlink, l, false);
  }
  if (rc == 0) {
    *link = hlink;
  } else {
    if (!zcqIsNull(hlink)) zcqDeleteLink(hlink);
    if (link != nullptr) *link = NULL_HSHMEMB;
  }
  xtrFNC_EXIT(KJFN_zcpCreateClientLink, rc);
  return rc;
}

extern "C" ReturnCode zcpDisconnectLink(HSHMEMB link, uint32_t disconnect) noexcept {
  xtrFNC_ENTRY(KJFN_zcpDisconnectLink);
  IpcLink *l = nullptr;
  IpcSetHeader *h = nullptr;
  bool extConnected = false;
  ReturnCode rc = zcqResolveLink(link, &l, &h, KJFN_zcpDisconnectLink, 1);
  if (rc == 0 && creator_gone(h)) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0) rc = connect_extension(KJFN_zcpDisconnectLink, h, &extConnected);
  if (rc == 0) rc = zcqDeleteQueuedPackets(h, &l->Queue, KJFN_zcpDisconnectLink);
  if (rc == 0) rc = unlink_link(KJFN_zcpDisconnectLink, h, link, l, true);
  if (rc == 0) {
    const bool keep = l->KeepSetConnected != 0;
    const bool linkExt = l->ExtensionConnected != 0;
    const HSHMEMS set = l->Set;
    rc = zcqDeleteLink(link);
    if (extConnected || (!keep && linkExt)) disconnect_extension(KJFN_zcpDisconnectLink, h);
    if (!keep && disconnect == 1) {
      ReturnCode d = disconnect_rc(KJFN_zcpDisconnectLink, 2, xcsDisconnectSharedMem(set));
      if (rc == 0) rc = d;
    }
  } else if (extConnected) {
    disconnect_extension(KJFN_zcpDisconnectLink, h);
  }
  xtrFNC_EXIT(KJFN_zcpDisconnectLink, rc);
  return rc;
}

extern "C" ReturnCode zcpDetachLink(HSHMEMB link, uint32_t disconnect) noexcept {
  xtrFNC_ENTRY(KJFN_zcpDetachLink);
  IpcLink *l = nullptr;
  IpcSetHeader *h = nullptr;
  bool extConnected = false;
  ReturnCode rc = zcqResolveLink(link, &l, &h, KJFN_zcpDetachLink, 1);
  if (rc == 0 && creator_gone(h)) rc = zrcC_E_INVALID_HANDLE;
  if (rc == 0) rc = connect_extension(KJFN_zcpDetachLink, h, &extConnected);
  if (rc == 0) rc = change_count(KJFN_zcpDetachLink, h, l, -1);
  if (rc == 0 && xstEqualHSHMEMB(link, h->PrebuiltLink)) {
    ReturnCode r = xcsReleaseMutexSem(h->AttachMutex);
    if (r != 0) rc = zcqSemaphoreRC(KJFN_zcpDetachLink, 2, r);
  }
  if (extConnected || (rc == 0 && l->ExtensionConnected != 0)) disconnect_extension(KJFN_zcpDetachLink, h);
  if (rc == 0 && disconnect == 1) rc = disconnect_rc(KJFN_zcpDetachLink, 3, xcsDisconnectSharedMem(l->Set));
  xtrFNC_EXIT(KJFN_zcpDetachLink, rc);
  return rc;
}

extern "C" ReturnCode zcpDeleteClientLink(HSHMEMB link) noexcept {
  xtrFNC_ENTRY(KJFN_zcpDeleteClientLink);
  IpcLink *l = nullptr;
  IpcSetHeader *h = nullptr;
  bool extConnected = false;
  ReturnCode rc = zcqResolveLink(link, &l, &h, KJFN_zcpDeleteClientLink, 1);
  if (rc == 0) rc = connect_extension(KJFN_zcpDeleteClientLink, h, &extConnected);
  if (rc == 0) rc = zcqDeleteQueuedPackets(h, &l->Queue, KJFN_zcpDeleteClientLink);
  if (rc == 0) rc = unlink_link(KJFN_zcpDeleteClientLink, h, link, l, false);
  if (rc == 0) rc = zcqDeleteLink(link);
  if (extConnected) disconnect_extension(KJFN_zcpDeleteClientLink, h);
  xtrFNC_EXIT(KJFN_zcpDeleteClientLink, rc);
  return rc;
}

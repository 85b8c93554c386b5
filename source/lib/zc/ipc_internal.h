/*
 * What the IPC modules share and nobody else calls: the mapping of codes from
 * the common services, the translation and checking of handles, the IPC
 * mutexes, and the list operations on receive queues and on a set's list of
 * received packets.
 *
 * Fields that a receiver reads without the queue mutex (the queue's flags,
 * count and packets still to take, a cached packet's state) are read and
 * written through atomic references: other processes change them.
 */
#ifndef IPC_INTERNAL_H
#define IPC_INTERNAL_H

#include <atomic>
#include <cstring>

#include "event_semaphores.h"
#include "ffst.h"
#include "ipc_packets.h"
#include "mutex_semaphores.h"
#include "shared_memory_sets.h"
#include "trace.h"

constexpr uint16_t zcqCOMPONENT = 26;

inline bool zcqIsEye(const char *id, const char *eye) noexcept { return std::memcmp(id, eye, 4) == 0; }
inline bool zcqIsNull(const HSHMEMB &h) noexcept { return h.Set.Valid == 0; }

inline uint32_t zcqLoad(const uint32_t &field) noexcept {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(field)).load(std::memory_order_acquire);
}
inline void zcqStore(uint32_t &field, uint32_t value) noexcept {
  std::atomic_ref<uint32_t>(field).store(value, std::memory_order_release);
}
inline void zcqSetBits(uint32_t &field, uint32_t bits) noexcept {
  std::atomic_ref<uint32_t>(field).fetch_or(bits, std::memory_order_acq_rel);
}
inline void zcqClearBits(uint32_t &field, uint32_t bits) noexcept {
  std::atomic_ref<uint32_t>(field).fetch_and(~bits, std::memory_order_acq_rel);
}

/* A code from below that the IPC does not expect: the stop codes pass, the codes
   already reported where they arose become 0x40406109 quietly, anything else is
   reported (xecF_E_UNEXPECTED_RC) and becomes 0x40406109. */
ReturnCode zcqUnexpected(FunctionId fid, uint32_t probe, ReturnCode rc) noexcept;
/* A "(report only)" condition: a report with the IPC reason, then 0x40406109. */
ReturnCode zcqReport(FunctionId fid, uint32_t probe, ReturnCode reason, uint32_t arith1 = 0,
                     uint32_t arith2 = 0, const char *comment = nullptr,
                     DumpTripletList *dumps = nullptr) noexcept;
/* Codes of a mutex or event call: a handle the semaphores no longer know means the
   set or link was deleted under the caller (zrcC_E_INVALID_HANDLE). */
ReturnCode zcqSemaphoreRC(FunctionId fid, uint32_t probe, ReturnCode rc) noexcept;
/* Codes of a block or set allocation: no room is zrcC_E_NO_RESOURCE. */
ReturnCode zcqSpaceRC(FunctionId fid, uint32_t probe, ReturnCode rc) noexcept;

/* The address of a shared record; a null or stale handle is zrcC_E_INVALID_HANDLE. */
ReturnCode zcqAddressOf(const HSHMEMB &handle, void **address, FunctionId fid, uint32_t probe) noexcept;
template <typename T>
inline ReturnCode zcqAddress(const HSHMEMB &handle, T **out, FunctionId fid, uint32_t probe) noexcept {
  void *p = nullptr;
  ReturnCode rc = zcqAddressOf(handle, &p, fid, probe);
  *out = static_cast<T *>(p);
  return rc;
}
/* A link bearing "ZCPL" and its header bearing "ZCPI", else zrcC_E_INVALID_HANDLE. */
ReturnCode zcqResolveLink(const HSHMEMB &handle, IpcLink **link, IpcSetHeader **header,
                          FunctionId fid, uint32_t probe) noexcept;
/* The header of a handle bearing "ZCPH" whose header bears "ZCPI". */
ReturnCode zcqResolveHeader(const IpcHandle &handle, IpcSetHeader **header, FunctionId fid,
                            uint32_t probe) noexcept;
/* Whether a pid recorded with its start time still names the living process. */
bool zcqProcessLives(int32_t pid, uint32_t startLow, uint32_t startHigh) noexcept;
/* This process's id as the subpool records it, and its start time. */
void zcqThisProcess(SubpoolHandle hsp, int32_t *pid, uint32_t *startLow, uint32_t *startHigh) noexcept;

inline bool zcqIsCachedPacket(const IpcSetHeader *h, const HSHMEMB &packet) noexcept {
  return xstEqualHSHMEMB(packet, h->ClientPacket) || xstEqualHSHMEMB(packet, h->ServerPacket);
}
/* The queue a link receives from: a server link the set's, a client link its own. */
inline IpcReceiveQueue *zcqReceiveQueue(IpcLink *link, IpcSetHeader *h) noexcept {
  return link->Kind == zcpLINK_SERVER ? &h->ServerQueue : &link->Queue;
}

/*
 * An IPC mutex (set, queue or attach mutex), requested without limit. A holder
 * that died hands it on: the request succeeds with inherited() true, and the
 * caller repairs what the mutex guards before using it.
 */
class zcqMutex {
 public:
  zcqMutex(FunctionId fid, uint32_t probe) noexcept : fid_(fid), probe_(probe) {}
  zcqMutex(const zcqMutex &) = delete;
  zcqMutex &operator=(const zcqMutex &) = delete;
  ~zcqMutex() { Release(); }

  /* timeout in milliseconds; a bounded request that runs out gives xecL_W_TIMEOUT. */
  ReturnCode Request(const HMTX &mutex, int32_t timeout = -1) noexcept {
    mutex_ = mutex;
    ReturnCode rc = xcsRequestMutexSem(mutex_, timeout);
    if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
      held_ = true;
      inherited_ = rc != 0;
      rc = 0;
    } else if (rc != xecL_W_TIMEOUT || timeout == -1) {
      rc = zcqSemaphoreRC(fid_, probe_, rc);
    }
    return rc;
  }
  ReturnCode Release() noexcept {
    ReturnCode rc = 0;
    if (held_) {
      held_ = false;
      ReturnCode r = xcsReleaseMutexSem(mutex_);
      if (r != 0) rc = zcqSemaphoreRC(fid_, probe_ + 1, r);
    }
    return rc;
  }
  /* The mutex stays held past this object (the attach mutex, until the detach). */
  void Keep() noexcept { held_ = false; }
  bool held() const noexcept { return held_; }
  bool inherited() const noexcept { return inherited_; }

 private:
  FunctionId fid_;
  uint32_t probe_;
  HMTX mutex_{};
  bool held_ = false;
  bool inherited_ = false;
};

/* ---- receive queues and the set's list of received packets (ipc_queues.cpp) ---- */
ReturnCode zcqAddPacketToQueue(IpcReceiveQueue *queue, const HSHMEMB &handle, IpcPacket *packet) noexcept;
ReturnCode zcqRemovePacketFromQueue(IpcReceiveQueue *queue, const HSHMEMB &handle) noexcept;
ReturnCode zcqAddPacketToIPC(IpcSetHeader *header, const HSHMEMB &handle, IpcPacket *packet) noexcept;
ReturnCode zcqUnchainPacketFromIPC(IpcSetHeader *header, const HSHMEMB &handle) noexcept;
ReturnCode zcqRemovePacketFromIPC(IpcSetHeader *header, const HSHMEMB &handle) noexcept;
/* After a queue mutex was inherited: the tail and the count follow the chain again. */
void zcqRepairQueue(IpcReceiveQueue *queue) noexcept;
/* After the set mutex was inherited: every link's previous link follows the chain again. */
void zcqRepairLinks(IpcSetHeader *header) noexcept;
/* Under the set mutex: gives back the link count of every link whose counted
   process has died, so that only living connectors and attachers count. */
ReturnCode zcqReleaseDeadCounts(IpcSetHeader *header, FunctionId fid) noexcept;
/* Takes every packet off a queue (under its mutex) and gives each up: a cached packet
   becomes free, any other is freed. The caller reaches the packets' sets. */
ReturnCode zcqDeleteQueuedPackets(IpcSetHeader *header, IpcReceiveQueue *queue, FunctionId fid) noexcept;

/* ---- links (ipc_links.cpp) ---- */
/* Builds a link block in the set; attach non-null gives it a mutex of its own. */
ReturnCode zcqCreateLink(const IpcHandle &set, IpcSetHeader *header, HSHMEMB *link, HMTX *attach,
                         EventSemType kind) noexcept;
ReturnCode zcqDeleteLink(const HSHMEMB &link) noexcept;
/* Connects the process to the set's existing extension set for the link. */
ReturnCode zcqConnectIPCExtent(IpcLink *link, IpcSetHeader *header) noexcept;

#endif

/*
 * The command server's status block and its instance lock: what the start
 * functions (libkjmu), the server process akjpcsea and the end command
 * endkjcsv share in the queue manager's IPC subpool.
 *
 *   set "PCSVRMEM"  one CommandServerStatusBlock and the set mutex; made by
 *                   the first start. Starts and ends take the set mutex
 *                   without waiting while they work on the block; the server
 *                   never takes it.
 *   set "PCSVRSEM"  one CommandServerIdentity and its mutex, the instance
 *                   lock; made by the first server. The running server holds
 *                   the mutex from its start-up to its end; whoever gets it
 *                   without waiting knows that no server runs. A dead
 *                   server's mutex is taken over (0x10806079) by the next.
 *
 * CommandServerStatusBlock (224 bytes; integers 32-bit):
 *   offset size  field            written by
 *        0    4  State            start, end; the server when started by hand
 *        4    4  ProcessId        start (the spawned server), the server itself
 *        8   44  Event            start before a start, end before a controlled end
 *       52   44  InstanceMutex    the server ("PCSVRSEM"'s mutex); word 5 is 0
 *                                 until a server has run
 *       96    4  StartCompCode    server
 *      100    4  StartReason      server
 *      104    4  EndCompCode      server (0 when it ends on request)
 *      108    4  EndReason        server (0 when it ends on request)
 *      112    4  Requester        start 13, end 14
 *      116   49  ActiveQMName     server, after a good start-up
 *      165   49  RequestedQMName  start; NUL-ended
 *      214    2  (padding)
 *      216    4  GetInhibited     server: 1 while the command queue is get-inhibited
 *      220    4  Reserved         start (0)
 *
 * CommandServerIdentity (16 bytes), the block of "PCSVRSEM": the running
 * server's own process id and start time, written by the server once it
 * holds the instance lock, so that an immediate end kills that process and
 * no other that may have been given the same id since.
 *   offset size  field
 *        0    4  ProcessId
 *        4    4  Reserved
 *        8    8  StartTime (clock ticks since boot, xcsQueryProcessStartTime)
 *
 * Crash: a server killed leaves the instance mutex to be taken over and the
 * block's State as it was; the next start or end finds the mutex free and
 * treats the server as not running. A start or end killed while it held
 * the set mutex leaves that mutex to be taken over by the next one.
 */
#ifndef KJSC_SERVER_COMMAND_SERVER_BLOCK_H
#define KJSC_SERVER_COMMAND_SERVER_BLOCK_H

#include <stdint.h>

#include "shared_memory_handles.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define pcmCSV_STATUS_SET "PCSVRMEM"
#define pcmCSV_INSTANCE_SET "PCSVRSEM"
#define pcmCSV_COMMAND_QUEUE "SYSTEM.ADMIN.COMMAND.QUEUE"
#define pcmCSV_PROGRAM "akjpcsea"

/* State */
#define pcmCSV_RUNNING 1
#define pcmCSV_NOT_RUNNING 2
#define pcmCSV_END_REQUESTED 3
#define pcmCSV_STARTING 4

/* Requester */
#define pcmCSV_BY_START 13
#define pcmCSV_BY_END 14

/* The server's start-up reasons for an instance lock held by another server. */
#define pcmCSV_REASON_STARTING 0x8192
#define pcmCSV_REASON_STOPPING 0x8193
#define pcmCSV_REASON_RUNNING 0x8195

/* Nominal waits in milliseconds (scaled in test builds by KJM_CHANNEL_TIME_SCALE). */
#define pcmCSV_GET_WAIT_MS 20000
#define pcmCSV_START_WAIT_MS 60000
#define pcmCSV_END_WAIT_MS 60000

typedef struct CommandServerStatusBlock {
  int32_t State;
  int32_t ProcessId;
  HEV Event;
  HMTX InstanceMutex;
  int32_t StartCompCode;
  int32_t StartReason;
  int32_t EndCompCode;
  int32_t EndReason;
  int32_t Requester;
  char ActiveQMName[49];
  char RequestedQMName[49];
  char Padding[2];
  int32_t GetInhibited;
  int32_t Reserved;
} CommandServerStatusBlock;

typedef struct CommandServerIdentity {
  int32_t ProcessId;
  int32_t Reserved;
  uint64_t StartTime;
} CommandServerIdentity;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <cstring>
static_assert(sizeof(HEV) == 44 && sizeof(HMTX) == 44, "quick-cell handles are 44 bytes");
static_assert(sizeof(CommandServerStatusBlock) == 224 && offsetof(CommandServerStatusBlock, Event) == 8 &&
                  offsetof(CommandServerStatusBlock, InstanceMutex) == 52 &&
                  offsetof(CommandServerStatusBlock, StartCompCode) == 96 &&
                  offsetof(CommandServerStatusBlock, Requester) == 112 &&
                  offsetof(CommandServerStatusBlock, ActiveQMName) == 116 &&
                  offsetof(CommandServerStatusBlock, RequestedQMName) == 165 &&
                  offsetof(CommandServerStatusBlock, GetInhibited) == 216 &&
                  offsetof(CommandServerStatusBlock, Reserved) == 220,
              "the status block's layout");
static_assert(sizeof(CommandServerIdentity) == 16 && offsetof(CommandServerIdentity, StartTime) == 8,
              "the server's identity record");

#include "event_semaphores.h"
#include "mutex_semaphores.h"
#include "shared_memory_sets.h"

// Whether a server has ever taken the instance lock: the handle's fifth word is set.
inline bool pcmServerHasRun(const CommandServerStatusBlock *block) {
  uint32_t words[11];
  std::memcpy(words, &block->InstanceMutex, sizeof words);
  return words[4] != 0;
}

/*
 * What a start, an end or the server holds of the two sets while it works,
 * each with whether it holds it, so that the clean-up gives back exactly that.
 */
struct pcmServerSets {
  SubpoolHandle subpool{};
  bool joined = false;
  HSHMEMS statusSet = NULL_HSHMEMS;
  bool statusConnected = false;
  HMTX setMutex = NULL_HMTX;
  bool holdsSetMutex = false;
  HSHMEMS instanceSet = NULL_HSHMEMS;
  bool instanceConnected = false;
  HEV event = NULL_HEV;
  bool eventCreated = false;
  CommandServerStatusBlock *block = nullptr;

  // Connects to set "PCSVRMEM" and addresses its block: 0, or the failing call's code.
  ReturnCode ConnectStatusBlock() {
    HSHMEMB control = NULL_HSHMEMB;
    ReturnCode rc = xcsConnectSharedMem(subpool, pcmCSV_STATUS_SET, 0, &statusSet, &control, &setMutex);
    if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) return rc;
    statusConnected = rc == 0;
    void *address = nullptr;
    if ((rc = xcsHSHMEMBtoPTRFn(&control, &address)) == 0) block = static_cast<CommandServerStatusBlock *>(address);
    return rc;
  }
  // Connects to set "PCSVRSEM": its mutex (the instance lock) and the server's identity record.
  ReturnCode ConnectInstanceSet(HMTX *instance, HSHMEMB *identity) {
    const ReturnCode rc = xcsConnectSharedMem(subpool, pcmCSV_INSTANCE_SET, 0, &instanceSet, identity, instance);
    if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) return rc;
    instanceConnected = rc == 0;
    return 0;
  }
  // The clean-up of a start or an end, in this order; failed(code) for each step that fails.
  template <typename Failed>
  void Release(Failed failed) {
    auto step = [&failed](ReturnCode rc) {
      if (rc != 0 && rc != xecS_I_NO_OTHER_CONNS) failed(rc);
    };
    if (holdsSetMutex) step(xcsReleaseMutexSem(setMutex));
    if (instanceConnected) step(xcsDisconnectSharedMem(instanceSet));
    if (statusConnected) step(xcsDisconnectSharedMem(statusSet));
    if (eventCreated) step(xcsCloseEventSem(event));
    holdsSetMutex = instanceConnected = statusConnected = eventCreated = false;
  }
};
#endif

#endif

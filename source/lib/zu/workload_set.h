/*
 * "WLMset": the shared set through which putting processes and the
 * workload-manager server meet. The execution controller makes it once the
 * kernel is up and removes it at its end; the set's handle and the handle of
 * its header block are in the session anchor (WLMSet, WLMHeader), where
 * every process of the queue manager finds them.
 *
 * WLMSetHeader ("ZLWL", 404 bytes), the set's control block:
 *   offset size
 *        0    4  "ZLWL"
 *        4   44  ChainMutex: the set's mutex; held while the request chain or
 *                the stop bit (Flags 0x4) is read or changed
 *       48   44  InitMutex: serialises the exit's one initialisation call
 *       92   36  InitMutexBlock: the 2-byte block that carries InitMutex
 *      128   44  ServerEvent: posted by a requester that queued a request and
 *                by the controller when it stops the server
 *      172    4  ServerPid: the running server, 0 when none
 *      176    4  ServerIdHandle: reset whenever a dead server is forgotten
 *      180   36  FirstRequest: first WLMRequest of the chain, null when empty
 *      216    8  LastWarning: the last AKJ5010, milliseconds since 1970, high
 *                word first; 0 before the first
 *      224   16  RequestSubpool: the controller's IPC subpool (requesters make
 *                their reply events in it)
 *      240   28  RequestSet: the set itself (requesters allocate in it)
 *      268    4  Flags (zlwFLAG_)
 *      272  129  ExitName: "module(function)", cut at the first blank; empty
 *                when no exit is configured
 *      401    3  padding
 *
 * A crash of the controller leaves the set in the IPC subpool, which goes with
 * the subpool; a crash of the server leaves ServerPid naming a dead process,
 * which the controller's next check of its children notices.
 */
#ifndef WORKLOAD_SET_H
#define WORKLOAD_SET_H

#include "shared_memory_handles.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define zlwSET_NAME "WLMset"
#define zlwHEADER_EYE "ZLWL"
#define zlwEXIT_NAME_LENGTH 128u
#define zlwHEADER_SIZE 404u
/* The set's size: CLWLMaxCalls requests of the queue manager's WorkloadLength bytes
   and the room each request needs beside them, and the header. */
#define zlwREQUEST_OVERHEAD 1080u
#define zlwHEADER_OVERHEAD 404u

/* Flags */
#define zlwFLAG_EXIT_CALLABLE 0x1u   /* the exit can be called */
#define zlwFLAG_EXIT_INITIALISED 0x2u
#define zlwFLAG_NO_EXIT 0x4u         /* none configured, not loadable, or the server is stopping */
#define zlwFLAG_FAST_MODE 0x8u       /* the exit runs inside the putting process */
#define zlwFLAG_SUPPRESSED 0x10u

typedef struct WLMSetHeader {
  char StrucId[4];
  HMTX ChainMutex;
  HMTX InitMutex;
  HSHMEMB InitMutexBlock;
  HEV ServerEvent;
  int32_t ServerPid;
  uint32_t ServerIdHandle;
  HSHMEMB FirstRequest;
  uint32_t LastWarningHigh;
  uint32_t LastWarningLow;
  SubpoolHandle RequestSubpool;
  HSHMEMS RequestSet;
  uint32_t Flags;
  char ExitName[zlwEXIT_NAME_LENGTH + 1];
  uint8_t Pad[3];
} WLMSetHeader;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(WLMSetHeader) == zlwHEADER_SIZE && alignof(WLMSetHeader) == 4 &&
                  offsetof(WLMSetHeader, ChainMutex) == 4 && offsetof(WLMSetHeader, InitMutex) == 48 &&
                  offsetof(WLMSetHeader, InitMutexBlock) == 92 && offsetof(WLMSetHeader, ServerEvent) == 128 &&
                  offsetof(WLMSetHeader, ServerPid) == 172 && offsetof(WLMSetHeader, ServerIdHandle) == 176 &&
                  offsetof(WLMSetHeader, FirstRequest) == 180 && offsetof(WLMSetHeader, LastWarningHigh) == 216 &&
                  offsetof(WLMSetHeader, RequestSubpool) == 224 && offsetof(WLMSetHeader, RequestSet) == 240 &&
                  offsetof(WLMSetHeader, Flags) == 268 && offsetof(WLMSetHeader, ExitName) == 272,
              "WLMSetHeader layout");
static_assert(std::is_standard_layout_v<WLMSetHeader> && std::is_trivially_copyable_v<WLMSetHeader>,
              "the header is plain words");
#endif

#endif

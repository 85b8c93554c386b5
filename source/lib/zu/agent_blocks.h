/*
 * The blocks the execution controller shares with its agents and with the
 * applications that run the kernel in their own process: one AgentAnchor per
 * agent process and one AgentConnectionData per connection served by an
 * agent, both in the session anchor set; one FastPathApplication per
 * fast-path connection, chained from the ECAnchor (session_anchor.h).
 *
 * AgentAnchor ("ZXAB", 524 bytes), allocated by the controller with a mutex
 * of its own:
 *   offset size
 *        0    4  "ZXAB"
 *        4    4  Class: agent class 0..2
 *        8   16  Subpool: the agent's (agent)
 *       24    4  ECPid: the controller (the agent checks it)
 *       28    4  Pid: the agent, 0 until known
 *       32   68  AgentIpc: the agent's IPC set
 *      100   36  MainLink: the agent's server link in AgentIpc (agent)
 *      136    4  ResourceWord (agent); 0x1: its ProcessAnchor exists
 *      140    4  StateWord (zxaSTATE_), written by both
 *      144    4  LastStatus (agent)
 *      148   28  SessionSet      176 36  SessionBlock
 *      212   28  ProcessAnchorSet 240 36 ProcessAnchorBlock: the agent's
 *                ProcessAnchor, freed by the controller for a dead agent
 *      276   28  OwnSet          304 36  OwnBlock: this anchor
 *      340   28  NextSet         368 36  NextBlock: the next of the class chain
 *      404   36  ConnList: first AgentConnectionData, newest first
 *      440    4  ConnCount: connections assigned and not yet released
 *      444    4  Threaded: 1 for a thread per connection
 *      448   44  Mutex: guards ConnList, ConnCount, StateWord and the counters
 *      492    4  Assigned    496 12 ThreadsStarted, Ended, Unwound (agent)
 *      508    4  Released    512  4 ThreadedAppl
 *      516    8  PidStart: the start time of Pid (xcsQueryProcessStartTime,
 *                low word first; 0 unknown), so that a later process given
 *                the same id is never taken for the agent
 *
 * AgentConnectionData ("ZXAC", 592 bytes), allocated in the set of its agent's
 * anchor, without a mutex; the agent's DapContext lies in it, whose 264
 * bytes make the block larger than the 444 bytes of a 32-bit context:
 *        0    4  "ZXAC"          4  4  Result (agent)     8  4  ConnNumber
 *       12   36  OwnBlock       48 36  Next
 *       84    4  ThreadId: the agent thread serving it (agent)
 *       88   68  ConnectIpc: the connection's set (the agent's for a
 *                one-connection agent)
 *      156   36  ThreadLink (agent)  192 36 AgentLink (threaded: the link the
 *                application sends to; else null)  228 36 OwnLink: the
 *                application's client link in the agent's set
 *      264  264  Context: the thread's DapContext, as bytes (agent)
 *      528    4  ThreadResources (agent)   532 4 State (zxcACD_)
 *      536   12  UserId, GroupId, IdentitySet  548 12 UserName
 *      560    8  ApplPid, ApplTid
 *      568    4  ReplyCode   572 4 ReplyId   576 4 ThreadIdHandle (agent)
 *      580    4  StartWord   584 4 SecondIdHandle   588 4 PerConnData (agent)
 *
 * FastPathApplication (44 bytes): Pid, Tid, Next (null at the end).
 *
 * Locks: an anchor's Mutex is shared by the controller and the agent's
 * threads; the controller takes it alone or under its ConnMutex or
 * AgentMutex, never both of those. A mutex taken over from a dead owner
 * counts as taken. The fast-path list and its count are guarded by the
 * ECAnchor's FastPathMutex, shared with the fast-path applications.
 */
#ifndef AGENT_BLOCKS_H
#define AGENT_BLOCKS_H

#include "ipc_sets.h"
#include "session_anchor.h"
#include "shared_memory_handles.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define zxaANCHOR_EYE "ZXAB"
#define zxaCONN_DATA_EYE "ZXAC"
#define zxaANCHOR_SIZE 524u
#define zxaCONN_DATA_SIZE 592u
#define zxaFAST_PATH_APP_SIZE 44u

/* AgentAnchor StateWord */
#define zxaSTATE_READY 0x1u
#define zxaSTATE_SERVING 0x2u
#define zxaSTATE_ENDING 0x4u
#define zxaSTATE_DEAD 0x8u     /* dead, or cleaned up */
#define zxaSTATE_STOP 0x200u   /* told to stop */
#define zxaSTATE_DRAINING 0x400u
#define zxaSTATE_OVER_LIMIT 0x1000u
#define zxaSTATE_REMOVING 0x4000u
/* AgentAnchor ResourceWord */
#define zxaRESOURCE_PROCESS_ANCHOR 0x1u

/* AgentConnectionData State */
#define zxaACD_RUNNING 0x10u
#define zxaACD_LOOP_END 0x20u
#define zxaACD_END_REQUESTED 0x40u
#define zxaACD_THREAD_FINISHED 0x80u
#define zxaACD_REPLY_OWED 0x100u
#define zxaACD_ENDED_BY_DESTRUCTOR 0x800u
#define zxaACD_FINISHED_WITHOUT_END 0x2000u
/* Set by the controller: the sender proved to be the repository manager it started. */
#define zxaACD_REPOSITORY 0x10000u

typedef struct AgentAnchor {
  char StrucId[4];
  uint32_t Class;
  SubpoolHandle Subpool;
  int32_t ECPid;
  int32_t Pid;
  IpcHandle AgentIpc;
  HSHMEMB MainLink;
  uint32_t ResourceWord;
  uint32_t StateWord;
  uint32_t LastStatus;
  HSHMEMS SessionSet;
  HSHMEMB SessionBlock;
  HSHMEMS ProcessAnchorSet;
  HSHMEMB ProcessAnchorBlock;
  HSHMEMS OwnSet;
  HSHMEMB OwnBlock;
  HSHMEMS NextSet;
  HSHMEMB NextBlock;
  HSHMEMB ConnList;
  uint32_t ConnCount;
  uint32_t Threaded;
  HMTX Mutex;
  uint32_t Assigned;
  uint32_t ThreadsStarted;
  uint32_t ThreadsEnded;
  uint32_t ThreadsUnwound;
  uint32_t Released;
  uint32_t ThreadedAppl;
  uint32_t PidStartLow;
  uint32_t PidStartHigh;
} AgentAnchor;

typedef struct AgentConnectionData {
  char StrucId[4];
  int32_t Result;
  uint32_t ConnNumber;
  HSHMEMB OwnBlock;
  HSHMEMB Next;
  uint32_t ThreadId;
  IpcHandle ConnectIpc;
  HSHMEMB ThreadLink;
  HSHMEMB AgentLink;
  HSHMEMB OwnLink;
  uint8_t Context[sizeof(DapContext)];
  uint32_t ThreadResources;
  uint32_t State;
  uint32_t UserId;
  uint32_t GroupId;
  uint32_t IdentitySet;
  char UserName[12];
  int32_t ApplPid;
  uint32_t ApplTid;
  uint32_t ReplyCode;
  char ReplyId[4];
  uint32_t ThreadIdHandle;
  uint32_t StartWord;
  uint32_t SecondIdHandle;
  uint32_t PerConnData;
} AgentConnectionData;

typedef struct FastPathApplication {
  int32_t Pid;
  uint32_t Tid;
  HSHMEMB Next;
} FastPathApplication;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(AgentAnchor) == zxaANCHOR_SIZE && alignof(AgentAnchor) == 4 &&
                  offsetof(AgentAnchor, Subpool) == 8 && offsetof(AgentAnchor, ECPid) == 24 &&
                  offsetof(AgentAnchor, Pid) == 28 && offsetof(AgentAnchor, AgentIpc) == 32 &&
                  offsetof(AgentAnchor, MainLink) == 100 && offsetof(AgentAnchor, ResourceWord) == 136 &&
                  offsetof(AgentAnchor, StateWord) == 140 && offsetof(AgentAnchor, SessionSet) == 148 &&
                  offsetof(AgentAnchor, SessionBlock) == 176 && offsetof(AgentAnchor, ProcessAnchorSet) == 212 &&
                  offsetof(AgentAnchor, ProcessAnchorBlock) == 240 && offsetof(AgentAnchor, OwnSet) == 276 &&
                  offsetof(AgentAnchor, OwnBlock) == 304 && offsetof(AgentAnchor, NextSet) == 340 &&
                  offsetof(AgentAnchor, NextBlock) == 368 && offsetof(AgentAnchor, ConnList) == 404 &&
                  offsetof(AgentAnchor, ConnCount) == 440 && offsetof(AgentAnchor, Threaded) == 444 &&
                  offsetof(AgentAnchor, Mutex) == 448 && offsetof(AgentAnchor, Assigned) == 492 &&
                  offsetof(AgentAnchor, Released) == 508 && offsetof(AgentAnchor, ThreadedAppl) == 512 &&
                  offsetof(AgentAnchor, PidStartLow) == 516,
              "AgentAnchor layout");
static_assert(sizeof(AgentConnectionData) == zxaCONN_DATA_SIZE && alignof(AgentConnectionData) == 4 &&
                  offsetof(AgentConnectionData, OwnBlock) == 12 && offsetof(AgentConnectionData, Next) == 48 &&
                  offsetof(AgentConnectionData, ThreadId) == 84 && offsetof(AgentConnectionData, ConnectIpc) == 88 &&
                  offsetof(AgentConnectionData, ThreadLink) == 156 &&
                  offsetof(AgentConnectionData, AgentLink) == 192 && offsetof(AgentConnectionData, OwnLink) == 228 &&
                  offsetof(AgentConnectionData, Context) == 264 && offsetof(AgentConnectionData, State) == 532 &&
                  offsetof(AgentConnectionData, UserId) == 536 && offsetof(AgentConnectionData, UserName) == 548 &&
                  offsetof(AgentConnectionData, ApplPid) == 560 && offsetof(AgentConnectionData, ReplyCode) == 568 &&
                  offsetof(AgentConnectionData, StartWord) == 580 &&
                  offsetof(AgentConnectionData, PerConnData) == 588,
              "AgentConnectionData layout");
static_assert(sizeof(FastPathApplication) == zxaFAST_PATH_APP_SIZE && offsetof(FastPathApplication, Next) == 8,
              "fast-path application entry");
static_assert(std::is_standard_layout_v<AgentAnchor> && std::is_trivially_copyable_v<AgentAnchor> &&
                  std::is_standard_layout_v<AgentConnectionData> &&
                  std::is_trivially_copyable_v<AgentConnectionData>,
              "the shared blocks are plain words");

/* The start time recorded beside an agent's process id. */
inline uint64_t zxaPidStart(const AgentAnchor *a) {
  return (static_cast<uint64_t>(a->PidStartHigh) << 32) | a->PidStartLow;
}
#endif

#endif

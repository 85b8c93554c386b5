/*
 * The application library's per-connection blocks: the PCD of each connection
 * an application thread makes, the process anchor CLIASAnchor whose list holds
 * them, the FunctionArray of 56 entry points through which every verb of a
 * connection runs (IPC to an agent, or the fast path in process), and the
 * InternalConnectOptions block every connect carries.
 *
 * Everything here is process-private storage (the blocks may hold pointers);
 * nothing of it is shared with another process. A connection handle that an
 * application holds is a handle of the anchor's handle index, never an
 * address: a stale or forged handle names no block.
 *
 * Locks: the anchor's ListMutex guards the list while a block is linked,
 * unlinked or searched for by verify; the lookups by thread and by rmid run
 * under the process-wide local-threads lock that connect, disconnect and the
 * thread-end routine hold (local_threads.h). The list mutex is always taken
 * after the local-threads lock, never before. A block is used only by its
 * owning thread, so its fields take no lock of their own.
 *
 * Crash: nothing survives the process. A child created by fork inherits the
 * blocks; every verify and lookup deletes a block whose ProcessId is not the
 * caller's, so a child never talks to its parent's agent.
 */
#ifndef ZST_CONNECTION_BLOCKS_H
#define ZST_CONNECTION_BLOCKS_H

#include "ipc_sets.h"
#include "session_anchor.h"
#include "shared_memory_handles.h"
#include "thread_mutexes.h"
#include "xcs_types.h"

KJM_BEGIN_C

typedef struct PCD PCD;
typedef struct CLIASAnchor CLIASAnchor;
typedef struct FunctionArray FunctionArray;
struct ThreadAssocList;

/* Identity handle of a connection; 0 names none. */
typedef uint32_t IDHDL;
#define NULL_IDHDL 0u

/* PCD State bits. */
#define zstSTATE_BROKEN 0x1u          /* later verbs fail with 2009 */
#define zstSTATE_XA_OPEN 0x2u         /* opened by xa_open for a transaction manager */
#define zstSTATE_EC_LINK 0x4u         /* ECLink attached */
#define zstSTATE_OWN_LINK 0x8u        /* OwnLink attached */
#define zstSTATE_IN_TRANSACTION 0x20u /* a global transaction is active */
#define zstSTATE_AGENT_LINK 0x40u     /* AgentLink attached */
#define zstSTATE_AGENT_STARTED 0x80u  /* the controller assigned an agent */
#define zstSTATE_START_PENDING 0x100u /* a start-agent request packet is unsent */
#define zstSTATE_CONNECTED 0x200u     /* the connect verb succeeded */
#define zstSTATE_ONE_PHASE 0x400u     /* a one-phase task connection */
#define zstSTATE_BEGUN 0x1000u        /* the unit of work was begun by KJBEGIN */
#define zstSTATE_DESTRUCTOR 0x2000u   /* the thread-end routine is registered */

/* PCD ConnectionType bits. */
#define zstCONNECTION_FASTPATH 0x1u

/* SPIConnectOptions bits that the library acts on itself. */
#define zstOPT_SKIP_ADDRESS_CHECKS 0x1u
#define zstOPT_NO_SEGMENT_CONVERSION 0x2u
#define zstOPT_AGENT_MODEL_8 0x40u
#define zstOPT_INTERNAL 0x80u
#define zstOPT_NO_EC_CHECK 0x8000u

/* The list of the process's connections. */
struct CLIASAnchor {
  char StrucId[4];       /* "ZSTA" */
  PCD *First;            /* newest first */
  ThreadMutex ListMutex; /* null until the first connect creates it */
  uint32_t HandleIndex;  /* 0 until the first connect makes the index */
};

#define zstQM_NAME_LENGTH 48
#define zstUSER_NAME_LENGTH 12
#define zstUSER_ID_TEXT_LENGTH 32
#define zstUSER_TOKEN_LENGTH 32
#define zstSECURITY_ID_LENGTH 40
#define zstPROGRAM_NAME_LENGTH 28
#define zstPREFIX_LENGTH 1024

/* One connection of an application thread. */
struct PCD {
  char StrucId[4];       /* "ZSTP" */
  PCD *Next;
  SubpoolHandle Subpool;   /* the application's IPC subpool; null until set */
  SubpoolHandle QMSubpool; /* fast path: the queue manager's subpool */
  uint32_t ThreadId;
  int32_t ECPid;
  char QMName[zstQM_NAME_LENGTH];
  HSHMEMB ECLink;
  uint32_t ConnToken;
  uint32_t ServerHconn; /* the agent's handle; 0xFFFFFFFF after disconnect */
  IpcHandle AgentSet;
  HSHMEMB OwnLink;
  IpcHandle ConnectSet;
  HSHMEMB AgentLink;
  int32_t AgentPid;
  uint32_t UserId;
  uint32_t GroupId;
  uint32_t IdentitySet;
  int32_t ProcessId;
  uint32_t State;
  uint32_t RMId;
  char UserName[zstUSER_NAME_LENGTH];
  char UserIdText[zstUSER_ID_TEXT_LENGTH];
  uint8_t UserToken[zstUSER_TOKEN_LENGTH];
  uint8_t SecurityId[zstSECURITY_ID_LENGTH];
  char ProgramName[zstPROGRAM_NAME_LENGTH];
  uint32_t InConversion;
  uint32_t ConvertRequested;
  uint32_t ConvertEncoding;
  uint32_t ConvertCCSID;
  uint32_t QMCCSID;
  int32_t (*OnePhaseCallback)(int32_t rmid, void *xid, int32_t flags);
  HSHMEMB AgentBlock;
  uint32_t AgentTag;
  uint32_t InCall;
  IDHDL IdentityHandles[3];
  struct ThreadAssocList *ThreadAssociations;
  int32_t MaxMsgLength;
  int32_t MaxPacketData;
  FunctionArray *Functions;
  uint32_t InternalOptions;
  uint32_t ConnectionType;
  DapContext KernelContext;
  uint32_t AgentConnect;
  uint32_t OwnsSubpool;
  char Uuid[48];
  char OriginName[48];
  uint32_t Offset;
  /* The queue manager's prefix and directory name, for the proofs of identity
     the controller asks before each request (peer_identity.h); empty for a
     connection that never reached it. */
  char Prefix[zstPREFIX_LENGTH + 1];
  char Directory[zstQM_NAME_LENGTH + 1];
};

/*
 * InternalConnectOptions ("LCNO", 128 bytes): carried by every connect; shared
 * with the system's own programs, so its layout is fixed.
 *   offset size
 *        0    4  "LCNO"
 *        4    4  Version (1)
 *        8    4  Options: SPIConnectOptions of the new connection
 *       12    4  ConnectionClass (0..2), mapped to an agent class by the controller
 *       16    4  ConnectionTag (i32, output; -1 in the template)
 *       20   48  Uuid
 *       68   48  OriginName
 *      116    4  reserved, 0
 *      120    4  Offset
 *      124    4  reserved, 0
 */
typedef struct InternalConnectOptions {
  char StrucId[4];
  uint32_t Version;
  uint32_t Options;
  uint32_t ConnectionClass;
  int32_t ConnectionTag;
  char Uuid[48];
  char OriginName[48];
  uint32_t Reserved1;
  uint32_t Offset;
  uint32_t Reserved2;
} InternalConnectOptions;

#define zstLCNO_VERSION_1 1u

/*
 * The slots of a FunctionArray. Each takes the connection's block first (slot
 * 3 its address, slots 0 and 4 in fifth place, slot 17 in eleventh) and, where
 * the verb has them, CompCode and Reason last; each returns an internal code.
 */
typedef ReturnCode (*zstConnectToAgentFn)(const char *qmName, const char *qmDirectory, const char *prefix,
                                          CLIASAnchor *anchor, PCD *pcd, int32_t connectionClass,
                                          int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstThreadCleanupFn)(PCD *pcd, CLIASAnchor *anchor);
typedef ReturnCode (*zstBreakConnectionFn)(PCD *pcd);
typedef ReturnCode (*zstClearUpAgentFn)(PCD **pcd, CLIASAnchor *anchor);
typedef ReturnCode (*zstKJCONNFn)(const char *qmName, uint32_t *lockHeld, uint32_t *signalsSaved,
                                  CLIASAnchor *anchor, PCD *pcd, const char *qmDirectory, const char *prefix,
                                  int32_t *qmCCSID, uint32_t *agentHconn, int32_t *maxMsgLength,
                                  uint32_t agentModel, int32_t connectionClass, int32_t *connectionTag,
                                  int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstKJDISCFn)(PCD *pcd, uint32_t commit, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstKJOPENFn)(PCD *pcd, void *objDesc, void *objectRecords, void *responseRecords,
                                  int32_t options, int32_t *hobj, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstKJCLOSEFn)(PCD *pcd, int32_t *hobj, int32_t options, int32_t *compCode,
                                   int32_t *reason);
typedef ReturnCode (*zstKJPUTFn)(PCD *pcd, int32_t hobj, void *msgDesc, void *putOpts, void *putMsgRecords,
                                 void *responseRecords, int32_t bufferLength, const void *buffer,
                                 int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstKJPUT1Fn)(PCD *pcd, void *objDesc, void *msgDesc, void *putOpts, void *objectRecords,
                                  void *putMsgRecords, void *responseRecords, int32_t bufferLength,
                                  const void *buffer, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstKJGETFn)(PCD *pcd, int32_t hobj, void *msgDesc, void *getOpts, int32_t bufferLength,
                                 void *buffer, int32_t *dataLength, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstKJINQSETFn)(PCD *pcd, int32_t hobj, int32_t selectorCount, int32_t *selectors,
                                    int32_t intAttrCount, int32_t *intAttrs, int32_t charAttrLength,
                                    char *charAttrs, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstSyncFn)(PCD *pcd, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstKJBEGINFn)(PCD *pcd, void *beginOpts, int32_t *compCode, int32_t *reason);
typedef ReturnCode (*zstBrowseUnlockFn)(PCD *pcd, int32_t hobj, void *getOpts, int32_t *compCode,
                                        int32_t *reason);
/* XA slots: the XID and XTranid records belong to the XA requests. */
typedef ReturnCode (*zstXAOpenFn)(const char *openString, int32_t rmid, int32_t flags, uint32_t agentModel,
                                  void *registration, int32_t traceFlags, const char *qmName,
                                  const char *prefix, const char *qmDirectory, CLIASAnchor *anchor, PCD *pcd,
                                  uint32_t *signalsSaved);
typedef ReturnCode (*zstXACloseFn)(PCD *pcd, const char *closeString, int32_t rmid, int32_t flags,
                                   CLIASAnchor *anchor);
typedef ReturnCode (*zstXAStartFn)(PCD *pcd, void *xid, int32_t rmid, int32_t flags, int32_t traceFlags);
typedef ReturnCode (*zstXAXidFn)(PCD *pcd, void *xid, int32_t rmid, int32_t flags);
typedef ReturnCode (*zstXARecoverFn)(PCD *pcd, void *xids, int32_t count, int32_t rmid, int32_t flags,
                                     int32_t *returned);
typedef ReturnCode (*zstAXRegFn)(PCD *pcd, int32_t rmid, int32_t flags, void *xid);
typedef ReturnCode (*zstAXUnregFn)(PCD *pcd, int32_t rmid, int32_t flags);
typedef ReturnCode (*zstParticipantFn)(PCD *pcd, int32_t word);
typedef ReturnCode (*zstRollbackInsteadFn)(PCD *pcd, int32_t *compCode, int32_t *reason);
/* Internal-service slots: the argument lists are those of the internal-service
   verbs; this table holds them without naming their records. */
typedef ReturnCode (*zstServiceFn)(PCD *pcd);

#define zstFUNCTION_SLOTS 56
#define zstSERVICE_SLOTS 26 /* slots 30 to 55 */

struct FunctionArray {
  zstConnectToAgentFn ConnectToAgent; /* 0 */
  zstThreadCleanupFn ThreadCleanup;
  zstBreakConnectionFn BreakConnection;
  zstClearUpAgentFn ClearUpAgent;
  zstKJCONNFn KJCONN; /* 4 */
  zstKJDISCFn KJDISC;
  zstKJOPENFn KJOPEN;
  zstKJCLOSEFn KJCLOSE;
  zstKJPUTFn KJPUT; /* 8 */
  zstKJPUT1Fn KJPUT1;
  zstKJGETFn KJGET;
  zstKJINQSETFn KJSET;
  zstKJINQSETFn KJINQ; /* 12 */
  zstSyncFn KJCMIT;
  zstSyncFn KJBACK;
  zstKJBEGINFn KJBEGIN;
  zstBrowseUnlockFn BrowseUnlock; /* 16 */
  zstXAOpenFn XAOpen;
  zstXACloseFn XAClose;
  zstXAStartFn XAStart;
  zstXAXidFn XAEnd; /* 20 */
  zstXAXidFn XACommit;
  zstXAXidFn XAPrepare;
  zstXAXidFn XARollback;
  zstXARecoverFn XARecover; /* 24 */
  zstAXRegFn AXReg;
  zstAXUnregFn AXUnreg;
  zstParticipantFn RemoveParticipant;
  zstParticipantFn BeginTidyUp; /* 28 */
  zstRollbackInsteadFn RollbackInstead;
  /* 30 SPIDefine, SPIDelete, SPIPerf1, SPIPurge, SPIInq1, SPISet1, SPIInqRealName,
     SPIInqKJName, SPIRebuildObject, SPIRecordImage, SPIEnquireTransactions (40),
     SPIResolveTransaction, SPIInquireResourceMgrs, SPIInquireXATransactions,
     SPIDeliverOutcome, SPIResolveXATransactions, SPIAdoptUser, SPISetObjectAuthority,
     SPIGetObjectAuthority, SPICreateScratchPad, SPIDeleteScratchPad (50),
     SPIOpenScratchPad, SPICloseScratchPad, SPIQueryScratchPad, SPIUpdateScratchPad,
     SPIPrepare (55) */
  zstServiceFn Service[zstSERVICE_SLOTS];
};

/* The process-wide data of the library. */
KJM_EXPORT extern CLIASAnchor CLIASAnchorBlock;
KJM_EXPORT extern FunctionArray IPCCFunctionArray;
KJM_EXPORT extern FunctionArray FastFunctionArray;

/*
 * Blocks. Results: 0; 1 no storage (insert); 2 not on the list, not the
 * caller's, not connected or inherited across fork (delete, verify);
 * 0x40406109 when the list mutex fails.
 */
KJM_EXPORT ReturnCode zstInsertPCD2(const char qmName[zstQM_NAME_LENGTH], PCD **pcd, SubpoolHandle subpool,
                                    CLIASAnchor *anchor, uint32_t *handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zstInsertPCD(const char qmName[zstQM_NAME_LENGTH], PCD **pcd, SubpoolHandle subpool,
                                   uint32_t *handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zstDeletePCD(PCD *pcd, CLIASAnchor *anchor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zstDeletePCD2(PCD *pcd) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zstVerifyPCD2(PCD *pcd, CLIASAnchor *anchor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zstVerifyPCD(PCD *pcd) KJM_NOEXCEPT;
/* The calling thread's block or null; always 0. The caller holds the local-threads lock. */
KJM_EXPORT ReturnCode zstGetPcdByTid(PCD *first, PCD **result, CLIASAnchor *anchor) KJM_NOEXCEPT;
/* The block opened as XA resource manager rmid: 0, or -5 when only other threads' match. */
KJM_EXPORT ReturnCode zstGetPcdByRmid(PCD *first, int32_t rmid, PCD **result, CLIASAnchor *anchor) KJM_NOEXCEPT;

/* The size of one put-message record: what the put options' PutMsgRecFields
   word asks each record to hold (message id, correlation id, group id,
   feedback, accounting token). */
static inline uint32_t zstPutMsgRecordSize(int32_t fields) {
  return ((fields & 0x1) ? 24u : 0u) + ((fields & 0x2) ? 24u : 0u) + ((fields & 0x4) ? 24u : 0u) +
         ((fields & 0x8) ? 4u : 0u) + ((fields & 0x10) ? 32u : 0u);
}

/* Handle conversions through the anchor's handle index; null or 0xFFFFFFFF when none. */
KJM_EXPORT PCD *zstHandleToPCD(uint32_t handle) KJM_NOEXCEPT;
KJM_EXPORT uint32_t zstPCDToHandle(const PCD *pcd) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(InternalConnectOptions) == 128 && offsetof(InternalConnectOptions, Options) == 8 &&
                  offsetof(InternalConnectOptions, ConnectionClass) == 12 &&
                  offsetof(InternalConnectOptions, ConnectionTag) == 16 &&
                  offsetof(InternalConnectOptions, Uuid) == 20 &&
                  offsetof(InternalConnectOptions, OriginName) == 68 &&
                  offsetof(InternalConnectOptions, Offset) == 120,
              "InternalConnectOptions is the 128-byte LCNO block");
static_assert(sizeof(FunctionArray) == zstFUNCTION_SLOTS * sizeof(void *) &&
                  offsetof(FunctionArray, KJCONN) == 4 * sizeof(void *) &&
                  offsetof(FunctionArray, BrowseUnlock) == 16 * sizeof(void *) &&
                  offsetof(FunctionArray, XAOpen) == 17 * sizeof(void *) &&
                  offsetof(FunctionArray, RollbackInstead) == 29 * sizeof(void *) &&
                  offsetof(FunctionArray, Service) == 30 * sizeof(void *),
              "56 slots in the documented order");
#endif

#endif

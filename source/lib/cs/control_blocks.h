/*
 * The two private control blocks of the common services: the ProcessControlBlock
 * ("XIH ", one per process, reached through CSCtrl) and the ThreadControlBlock
 * ("XIHT", one per thread, reached through the thread registry's key).
 *
 * Both live in the process's own heap, never in shared memory, so they may hold
 * pointers. Each group of fields belongs to the component named beside it; that
 * component alone gives the fields their meaning.
 *
 * Locks: CSCtrl is built and torn down under the initialisation lock
 * (htmtxCSCtrl); the thread registry and every thread's condition variable under
 * the registry lock of the threads module; the connected-subpool list under the
 * global lock (sun_lock_global_np); the connected-set list under SetListMutex.
 */
#ifndef CONTROL_BLOCKS_H
#define CONTROL_BLOCKS_H

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/types.h>

#include "paths.h"
#include "spin_locks.h"
#include "thread_mutexes.h"
#include "trace_thread.h"
#include "xcs_types.h"

struct ThreadControlBlock;
struct SubpoolControlBlock;
struct ConnSetList;
struct ConnSubpoolList;
struct DestructorRegistration;
struct CcsidRecord;
struct LeadByteRanges;
struct CodeSetWidths;
struct ConversionLock;

/* ---- thread control block ------------------------------------------------ */

#define XIH_EXTENT_CACHE_SLOTS 32
#define XIH_RECOVERY_POINTS 9
#define XIH_SUBPOOL_COUNTERS 16
#define XIH_SUBPOOL_NAME_LENGTH 64
#define XIH_QM_NAME_LENGTH 48

/* Indexes of the signal-handling words of a thread. */
#define xehTRAP_SAVED_COUNT 0      /* nested saves of the application's actions */
#define xehTRAP_TRAPPED 1          /* the thread has trapped signals */
#define xehWORD_CHANGING_ACTIONS 0 /* the thread is changing signal actions */

/* Recovery-stack states. */
#define xehSTATE_NONE 1u
#define xehSTATE_POINTER_PROBE 2u
#define xehSTATE_ACTIVE 3u
#define xehSTATE_INITIAL 4u

/* Trace group (owned by trace): XihTraceThread, in trace.h, where every component reaches it. */

/* One cached attachment of an extent (owned by the connection lists). */
struct XihExtentCacheSlot {
  uint32_t Generation;
  int32_t Shmid;
  void *Address;
};

/* RecoveryStack (owned by exception handling). */
struct RecoveryStack {
  uint32_t State;      /* xehSTATE_* */
  uint32_t Quiet;      /* suppresses the report of a pointer probe */
  uint32_t LastSignal;
  sigjmp_buf ProbeContext;
  sigjmp_buf Points[XIH_RECOVERY_POINTS];
  uint32_t Depths[XIH_RECOVERY_POINTS]; /* function-stack depth at each push */
  int32_t Top;                          /* slot of the top entry, -1 when empty */
};

/* A thread's connections to one subpool, by the identifier of the subpool's
   first extent: the subpool numbers of two subpools may be the same (the main
   subpools of two queue managers), so they cannot tell the thread's first and
   last connection to each one. Count 0: a free slot. */
#define XIH_THREAD_SUBPOOLS 16
struct XihThreadSubpool {
  int32_t Shmid;
  uint32_t Count;
};

struct ThreadControlBlock {
  char StrucId[4]; /* "XIHT"; first character "?" ended, "!" orphaned */
  uint32_t Length;
  uint32_t Tid; /* small thread id, from 1, never 0 */
  ThreadControlBlock *Next;
  ThreadControlBlock *Prev;
  uint32_t Managed;       /* initial thread or started by xcsCreateThread */
  uint32_t DetachAtEnd;   /* started by xcsCreateThread */
  XihTraceThread Trace;
  XihExtentCacheSlot ExtentCache[XIH_EXTENT_CACHE_SLOTS];
  RecoveryStack Recovery;
  uint32_t SignalTrapNesting[2]; /* signal handling: xehTRAP_SAVED_COUNT, xehTRAP_TRAPPED */
  uint32_t SignalWords[2];       /* signal handling: xehWORD_CHANGING_ACTIONS, spare */
  sigset_t SignalPreviousMask;   /* the mask before trapping blocked the monitored set */
  char SubpoolName[XIH_SUBPOOL_NAME_LENGTH];  /* written by xcsInitialize */
  char QMName[XIH_QM_NAME_LENGTH + 1];        /* written by the call interface */
  uint32_t TagEpoch;   /* unique-tag block (owned by unique tags): its run's epoch, */
  uint32_t TagCounter; /* the last counter value handed out, */
  SubpoolHandle TagSubpool; /* and the subpool it was reserved from */
  pthread_t Self;
  pid_t KernelTid; /* liveness is tested with tgkill against this */
  DestructorRegistration *Destructors; /* newest first */
  pthread_mutex_t DestructorMutex;
  pthread_cond_t Ended; /* broadcast when the thread ends (xcsWaitThread) */
  uint32_t PoolThread;
  uint32_t InService;         /* inside a service-module callback */
  uint32_t ServiceAnnounced;  /* ServiceInitTerm has seen this thread */
  uint32_t DumpListStarted;   /* a dump list is being built (first-failure reports) */
  uint32_t ConnectionCount;
  uint32_t SubpoolConnections[XIH_SUBPOOL_COUNTERS];
  XihThreadSubpool Subpools[XIH_THREAD_SUBPOOLS];
  void *SleepingEvent; /* the pthread-kind event the thread waits on, if any */
};

/* ---- process control block ----------------------------------------------- */

#define XIH_PREFIX_LENGTH 1028
#define xihSUBPOOLS_LOCK_UNKNOWN (-1)
#define XIH_USER_NAME_LENGTH 8
#define XIH_APPLICATION_GROUP_LENGTH 33 /* the system's longest group name, 32, and a NUL */

/* Process flags word. */
#define xihFLAG_SCAN_MEMORY_BLOCKS 0x1u
#define xihFLAG_CONDEMNED 0x2u

typedef int (*xcsServiceInitTermFn)(SubpoolControlBlock *, ThreadControlBlock *, uint32_t);
typedef uint32_t (*xcsServiceTraceFn)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                      const char *, va_list *, ThreadControlBlock *);
typedef int (*xcsServiceFFSTFn)(uint32_t, uint32_t, uint32_t, uint32_t, const void *, void **,
                                uint32_t, ThreadControlBlock *);

/* Trace group (owned by trace). */
struct XihTraceProcess {
  uint32_t Initialised;
  int32_t LockSemId;  /* -1 until obtained */
  int32_t CtlShmId;   /* -1 until obtained */
  void *CtlMem;       /* null until attached */
  char Path[XCS_MAX_PATH];
  int32_t Fd;         /* -1 while closed */
  uint32_t Options;
  uint32_t MaxSize;   /* 0 no limit */
  uint32_t Wrap;
  uint32_t CtlIndex;
  uint32_t ServiceActive; /* set by the service-module loader, cleared at the module's request */
  uint32_t OpenFailed;
  uint32_t CtlTrusted; /* the attached segment can be written only by the owner and product group */
  uint32_t CtlDenied;  /* this process may not use the control segment: trace stays off */
};

/* Code pages (owned by the code-page set-up); all null or 0 until it is done. */
struct XihCodePages {
  uint32_t DefaultEbcdicCcsid; /* 0 none */
  uint32_t DefaultAsciiCcsid;  /* 0 none */
  CcsidRecord *Root;           /* the first record of Records; null: no tree */
  CcsidRecord *Records;
  uint32_t RecordCount;        /* records allocated */
  LeadByteRanges *PTable;      /* entries 0..PCount-1 */
  uint32_t PCount;
  CodeSetWidths *ETable;       /* entries 1..ECount at [0..ECount-1] */
  uint32_t ECount;
  ConversionLock *ConvLock;
  char NewlineSetting[32];     /* ConvEBCDICNewline, terminated */
};

/* Service module (AKJ_SERVICE_MODULE). */
struct XihServiceModule {
  uint32_t HasInitTerm;
  uint32_t HasTrace;
  uint32_t HasFFST;
  xcsServiceInitTermFn InitTerm;
  xcsServiceTraceFn Trace;
  xcsServiceFFSTFn FFST;
  void *Handle;
  uint32_t FirstCallDone;
};

/* The one SIGCHLD handler of the process (owned by signal handling). */
typedef void (*xcsSignalHandler)(int signal);
struct XehSigchldRegistration {
  uint32_t Registered;
  xcsSignalHandler Handler;
  struct sigaction PreviousAction; /* kept when the handler is installed directly */
};

/* One registered handler of the signal monitor, from private storage. */
struct XehAsyHandlerEntry {
  xcsSignalHandler Handler;
  int32_t Signal;
  XehAsyHandlerEntry *Next;
};

/* Signal handling of the process (owned by signal handling). */
struct XehProcessSignals {
  int32_t MonitorTid;           /* 0 none, -1 being started, else its small thread id */
  uint32_t MonitorActive;       /* a monitor was started at start-up or by a registration */
  uint32_t StartUps;            /* signal start-ups not yet ended */
  uint32_t HandlingOpen;        /* monitor mutex and handler list exist */
  uint32_t AsyHandling;         /* 1 unless KJS_APPL_HANDLE_SIGNALS is set */
  uint32_t SigchldBySigaction;  /* AKJ_SIGCHLD_SIGACTION is set */
  ThreadMutex MonitorMutex;     /* guards Handlers */
  XehAsyHandlerEntry *Handlers; /* newest first */
  sigset_t Monitored;           /* the signals the monitor waits for */
  struct sigaction ExceptionAction; /* the system's own for SIGSEGV, SIGFPE and SIGBUS */
  uint32_t ExceptionInstalled;  /* ExceptionAction is in force (the pointer probe relies on it) */
  /* The actions in force for SIGSEGV, SIGFPE and SIGBUS before the system
     installed its own, by xehSAVED_* index; valid while PreviousValid is 1. */
  struct sigaction PreviousActions[3];
  uint32_t PreviousValid;
  uint32_t SavedForCall;        /* installed by a save for an interface call */
  int32_t SavedCount;           /* process's saved-actions nesting count */
  int32_t TrapCount;            /* threads that have trapped */
};
#define xehSAVED_SEGV 0
#define xehSAVED_FPE 1
#define xehSAVED_BUS 2

struct ProcessControlBlock {
  char StrucId[4]; /* "XIH " */
  uint32_t Length;
  pid_t Pid;            /* a process whose getpid differs was forked from the creator */
  uint32_t Initialised; /* 1 once the private services are complete */
  uint32_t ServicesChanging; /* private services are being built or ended */
  uint32_t SignalsInitialised;
  pthread_key_t ThreadKey;
  uint32_t LastTid;
  ThreadControlBlock *FirstThread;
  ThreadControlBlock *LastThread;
  uint32_t ConnectionCount; /* open connections of all threads */
  uint32_t FFSTInProgress;  /* reports are not reentrant per process */
  XehSigchldRegistration SigchldRegistration;
  char UserName[XIH_USER_NAME_LENGTH]; /* not terminated when all 8 are used */
  uid_t RealUid;
  uint32_t ProcessCcsid; /* code-page state (owned by code pages) */
  XihCodePages CodePages;
  ConnSetList *ConnectedSets;
  ThreadMutex SetListMutex;
  /* One per extent-cache slot (owned by the connection lists): removing an
     extent from any of the process's lists moves its slot's counter on, which
     makes every thread refill that slot. Start at 1: a new thread's slots hold 0. */
  uint32_t ExtentCacheGenerations[XIH_EXTENT_CACHE_SLOTS];
  SubpoolControlBlock *SystemSubpool; /* "@SYSTEM" when connected */
  uint32_t ThreadsSupported;
  /* xihSUBPOOLS_LOCK_UNKNOWN until obtained: 0 is a valid identifier (the first
     set of a fresh IPC namespace gets it) */
  int32_t SubpoolsLockSemId;
  XihTraceProcess Trace;
  char MiniPrefix[XIH_PREFIX_LENGTH];
  uint32_t ServerProcess;
  XehProcessSignals Signals; /* saved and installed actions (owned by signal handling) */
  uint32_t QMIniRead; /* restricted mode (owned by restricted mode) */
  uint32_t RestrictedMode;
  /* The group name and its terminator; empty when there is none, and when the
     configured name is too long for the system's group names (nobody passes). */
  char ApplicationGroup[XIH_APPLICATION_GROUP_LENGTH];
  uint32_t ProcessSharedPthreads;
  XihServiceModule Service;
  uint32_t ClientInitialised;
  uint32_t ClientExitPathRead;
  char ClientExitPath[XIH_PREFIX_LENGTH];
  uint32_t Flags; /* xihFLAG_* */
  ConnSubpoolList *ConnectedSubpools;
  /* The mini subpool's tag run (owned by unique tags): it shares nothing, so
     its state is the process's own. */
  uint32_t MiniTagEpoch;
  uint32_t MiniTagCounter;
  SpinLock MiniTagLock;
};

KJM_BEGIN_C
/* The process's control block; null until the first xcsInitialize. */
KJM_EXPORT extern ProcessControlBlock *CSCtrl;
KJM_END_C

#endif

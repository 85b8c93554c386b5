/*
 * Entry into and exit from the common services.
 *
 * xcsInitialize builds the process's private services on its first call (the
 * ProcessControlBlock, the thread registry, the semaphore-interrupt signal,
 * trace, signal handling and code pages, in that order) and attaches the caller
 * to a subpool; xcsTerminate ends one connection, and the last one ends the
 * private services again (the block itself is kept and reused).
 *
 * Locks, outermost first: the initialisation lock htmtxCSCtrl (a thread mutex,
 * one per process, never destroyed), then the machine-wide subpools lock. The
 * process and thread connection counters change only under htmtxCSCtrl. The
 * subpools lock is taken only for what other processes share (a shared
 * subpool, a join, a disconnect or destroy): the process-private and client
 * kinds touch nothing shared, and a lock any user can keep held must not stop
 * a command that only reads files.
 *
 * A start that fails after the connection was registered (the service module
 * cannot be loaded) ends that connection again before it returns.
 *
 * Crash: nothing here is shared except the subpools lock, which the kernel gives
 * back when its holder dies (SEM_UNDO). A forked child finds every process-wide
 * lock of the common services free (their fork handlers) and starts afresh
 * after xcsClearCS.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "code_pages.h"
#include "common_services.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "extents.h"
#include "ffst.h"
#include "module_loading.h"
#include "paths.h"
#include "platform_wrappers.h"
#include "restricted_mode.h"
#include "semaphore_sets.h"
#include "shared_subpools.h"
#include "signals.h"
#include "stanza_files.h"
#include "thread_blocks.h"
#include "threads.h"
#include "trace.h"

extern "C" {
ProcessControlBlock *CSCtrl = nullptr;
const SubpoolHandle xcsIC_NULL_SUBPOOL = {xcsSUBPOOL_KIND_NULL, 0, 0, -1};
const SubpoolHandle xcsIC_SYSTEM_SUBPOOL = {xcsSUBPOOL_KIND_SYSTEM, 0, 0, -1};
const SubpoolHandle xcsIC_MINI_SUBPOOL = {xcsSUBPOOL_KIND_MINI, 0, 0, -1};
}

namespace {

ThreadMutex htmtxCSCtrl = nullptr;
// Guards the first creation of htmtxCSCtrl only. Held by another thread at a
// fork, it would block the child's first start for ever: the child's is free.
std::mutex csCtrlMutexLatch;
[[maybe_unused]] const int forkHandlerInstalled =
    pthread_atfork(nullptr, nullptr, [] { new (&csCtrlMutexLatch) std::mutex; });
struct sigaction savedSemopAction;
bool semopActionInstalled = false;

enum class Kind { Private, Client, PersistentShared, NonPersistentShared, Invalid };

Kind classify(uint16_t attributes) {
  if (attributes < xcsATTR_CLIENT) return Kind::Private;
  switch (attributes & xcsATTR_KIND_MASK) {
    case xcsATTR_CLIENT:
      return Kind::Client;
    case xcsATTR_PERSISTENT_SHARED:
    case xcsATTR_PERSISTENT_SHARED_ALT:
      return Kind::PersistentShared;
    case xcsATTR_NON_PERSISTENT_SHARED:
      return Kind::NonPersistentShared;
    default:
      return Kind::Invalid;
  }
}

bool same_handle(const SubpoolHandle &a, const SubpoolHandle &b) {
  return a.Kind == b.Kind && a.Offset == b.Offset && a.Attributes == b.Attributes &&
         a.Shmid == b.Shmid;
}

// A handle that may name a subpool other processes share.
bool names_shared_subpool(const SubpoolHandle &h) {
  return h.Kind == xcsSUBPOOL_KIND_SHARED || h.Kind == xcsSUBPOOL_KIND_SYSTEM;
}

// The name with a trailing "/@ipcc" (or "\@ipcc") removed, when long enough to have one.
void strip_ipcc(const char *name, char *out, size_t length) {
  std::snprintf(out, length, "%s", name);
  size_t n = std::strlen(out);
  if (n >= 6 && (std::strcmp(out + n - 6, "/@ipcc") == 0 || std::strcmp(out + n - 6, "\\@ipcc") == 0))
    out[n - 6] = '\0';
}

ReturnCode report_unexpected(FunctionId fid, uint32_t probe, ReturnCode rc) {
  xcsFFSTUnexpectedRC(fid, probe, rc);
  return rc;
}

// A process that was started set-user-id must not load a module a caller named.
const char *service_module_name() { return secure_getenv("AKJ_SERVICE_MODULE"); }

ReturnCode UnRegisterConnection(SubpoolControlBlock *subpool, uint32_t *stillRegistered) {
  xtrCEI_ENTRY(KJFN_UnRegisterConnection);
  ReturnCode rc = 0;
  ThreadControlBlock *t = xihQueryThreadEntry();
  if (CSCtrl == nullptr || CSCtrl->ConnectionCount == 0 || t == nullptr || t->ConnectionCount == 0) {
    rc = xecC_E_NOT_INIT;
  } else {
    uint32_t number = subpool != nullptr ? (xcsSubpoolNumberOf(subpool) & 0xF) : 0;
    --t->ConnectionCount;
    --CSCtrl->ConnectionCount;
    if (subpool != nullptr && t->SubpoolConnections[number] != 0) --t->SubpoolConnections[number];
    // The thread's last connection to this very subpool, whatever its number.
    uint32_t *own = xihThreadSubpoolCount(t, subpool, 0);
    if (own != nullptr) --*own;
    if (t->ConnectionCount == 0) xppRunDestructors(t);
    *stillRegistered = 1;
    if (subpool != nullptr && (own == nullptr || *own == 0))
      (void)UnRegisterProcFromSubpool(subpool, stillRegistered);
  }
  xtrCEI_EXIT(KJFN_UnRegisterConnection, rc);
  return rc;
}

ReturnCode InitServiceModule(const char *moduleName, SubpoolControlBlock *subpool) {
  ReturnCode rc = 0;
  XihServiceModule &svc = CSCtrl->Service;
  if (svc.Handle == nullptr) {
    if (std::strlen(moduleName) > 1023) return xecU_S_LOAD_FAILED;
    void *module = nullptr;
    rc = xcsLoadFunction(moduleName, xcsIC_MINI_SUBPOOL, nullptr, &module, xcsLOAD_TYPE_4);
    if (rc != 0) return rc;
    svc.Handle = module;
    void *p = nullptr;
    if (xcsQueryProcAddr(module, "ServiceInitTerm", &p) == 0) {
      svc.InitTerm = reinterpret_cast<xcsServiceInitTermFn>(p);
      svc.HasInitTerm = 1;
    }
    if (xcsQueryProcAddr(module, "ServiceTrace", &p) == 0) {
      svc.Trace = reinterpret_cast<xcsServiceTraceFn>(p);
      svc.HasTrace = 1;
    }
    if (xcsQueryProcAddr(module, "ServiceFFST", &p) == 0) {
      svc.FFST = reinterpret_cast<xcsServiceFFSTFn>(p);
      svc.HasFFST = 1;
    }
    // Service tracing runs from now on until the module asks for it to stop.
    CSCtrl->Trace.ServiceActive = svc.HasTrace;
    xtrForceEstablishTraceStatus();
  }
  if (svc.HasInitTerm) {
    // Serialised with the subpools' creation and end only when there is a subpool.
    const bool lock = subpool != nullptr;
    if (lock && (rc = GetSubpoolsLock()) != 0) return rc;
    ThreadControlBlock *t = xihQueryThreadEntry();
    uint32_t reason = xcsSVC_EVERY_INIT;
    if (!svc.FirstCallDone) {
      reason |= xcsSVC_FIRST_PROCESS_CALL;
      svc.FirstCallDone = 1;
    }
    if (t != nullptr && !t->ServiceAnnounced) {
      reason |= xcsSVC_FIRST_THREAD_CALL;
      t->ServiceAnnounced = 1;
    }
    if (t != nullptr) t->InService = 1;
    svc.InitTerm(subpool, t, reason);
    if (t != nullptr) t->InService = 0;
    if (lock) ReleaseSubpoolsLock();
  }
  return rc;
}

// A start that fails after its connection was registered: the caller, told of
// the failure, will never end that connection, which would keep the process
// counted (and registered with the subpool) for good. It is ended here as
// xcsTerminate would end it.
void undo_registration(SubpoolControlBlock *subpool) {
  uint32_t stillRegistered = 0;
  if (subpool == nullptr) {
    (void)UnRegisterConnection(nullptr, &stillRegistered);
  } else if (GetSubpoolsLock() == 0) {
    if (UnRegisterConnection(subpool, &stillRegistered) == 0 && !stillRegistered)
      (void)DisconnectFromSharedSubpool(&subpool);
    ReleaseSubpoolsLock();
  }
}

void call_service_init_term(SubpoolControlBlock *subpool, uint32_t reason) {
  if (CSCtrl == nullptr || !CSCtrl->Service.HasInitTerm) return;
  ThreadControlBlock *t = xihQueryThreadEntry();
  if (t != nullptr) t->InService = 1;
  CSCtrl->Service.InitTerm(subpool, t, reason);
  if (t != nullptr) t->InService = 0;
}

// The real user's login name, or "UNKNOWN"; a name longer than 8 characters
// cannot be kept and makes the start-up fail (0x20006187) once trace runs.
ReturnCode set_user_name() {
  ReturnCode pending = 0;
  struct passwd pwd;
  struct passwd *result = nullptr;
  char buffer[4096];
  const char *name = "UNKNOWN";
  if (xcsGetpwuid(getuid(), &pwd, buffer, sizeof buffer, &result) == 0 && result != nullptr &&
      result->pw_name != nullptr) {
    if (std::strlen(result->pw_name) > XIH_USER_NAME_LENGTH)
      pending = xecX_E_NOT_AUTH;
    else
      name = result->pw_name;
  }
  std::memset(CSCtrl->UserName, 0, sizeof CSCtrl->UserName);
  std::memcpy(CSCtrl->UserName, name, std::strlen(name));
  return pending;
}

int semop_signal_number() {
  int sig = 14;
  const char *value = std::getenv("KJS_SIGNAL_OVERRIDE");
  if (value != nullptr) {
    xtr_text("KJS_SIGNAL_OVERRIDE environment variable detected");
    char *end = nullptr;
    long n = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && n >= 1 && n < NSIG) sig = static_cast<int>(n);
  }
  return sig;
}

}  // namespace

extern "C" ReturnCode RegisterConnection(SubpoolControlBlock *subpool) noexcept {
  xtrCEI_ENTRY(KJFN_RegisterConnection);
  ReturnCode rc = 0;
  ThreadControlBlock *t = xihQueryThreadEntry();
  uint32_t number = subpool != nullptr ? (xcsSubpoolNumberOf(subpool) & 0xF) : 0;
  // Counted per subpool: another subpool of the same number is another first connection.
  uint32_t *own = subpool != nullptr ? xihThreadSubpoolCount(t, subpool, 1) : nullptr;
  if (subpool != nullptr && t != nullptr && own == nullptr) {
    rc = xecS_E_NONE;  // the thread holds connections to as many subpools as it can count
  } else {
    ++CSCtrl->ConnectionCount;
    bool firstOfThread = true;
    if (t != nullptr) {
      ++t->ConnectionCount;
      if (subpool != nullptr) {
        ++t->SubpoolConnections[number];
        firstOfThread = ++*own == 1;
      }
    }
    if (subpool != nullptr && firstOfThread) {
      rc = RegisterProcWithSubpool(subpool);
      if (rc != 0) {
        --CSCtrl->ConnectionCount;
        if (t != nullptr) {
          --t->ConnectionCount;
          --t->SubpoolConnections[number];
          --*own;
        }
      }
    }
  }
  xtrCEI_EXIT(KJFN_RegisterConnection, rc);
  return rc;
}

extern "C" ReturnCode DefineDefaultMiniPrefix(const char *prefix) noexcept {
  std::snprintf(CSCtrl->MiniPrefix, sizeof CSCtrl->MiniPrefix, "%s",
                prefix != nullptr ? prefix : xcsDataRoot());
  return 0;
}

namespace {
ReturnCode build_private_services(uint16_t attributes);
}

extern "C" ReturnCode InitPrivateServices(uint16_t attributes) noexcept {
  bool hadBlock = CSCtrl != nullptr;
  if (hadBlock) CSCtrl->ServicesChanging = 1;
  ReturnCode rc = build_private_services(attributes);
  if (CSCtrl != nullptr) CSCtrl->ServicesChanging = 0;
  return rc;
}

namespace {

ReturnCode build_private_services(uint16_t attributes) {
  ReturnCode rc = 0;
  ReturnCode pending = 0;
  bool allocatedBlock = false, builtFields = false, registry = false, traceOn = false,
       signals = false, codePages = false;

  if (CSCtrl == nullptr) {
    CSCtrl = static_cast<ProcessControlBlock *>(std::calloc(1, sizeof(ProcessControlBlock)));
    if (CSCtrl == nullptr) return xecS_E_NONE;
    CSCtrl->ServicesChanging = 1;
    allocatedBlock = true;
  }
  if (CSCtrl->ConnectedSets == nullptr) {
    CSCtrl->ConnectedSets = static_cast<ConnSetList *>(std::calloc(1, sizeof(ConnSetList)));
    if (CSCtrl->ConnectedSets == nullptr) rc = xecS_E_NONE;
    builtFields = true;
    if (rc == 0) {
      pending = set_user_name();
      // The process's id before the eye-catcher: another thread's first call
      // takes a block that bears "XIH " and another process's id for one a
      // fork left behind, and would clear this one while it is being built.
      CSCtrl->Pid = getpid();
      __atomic_thread_fence(__ATOMIC_RELEASE);
      std::memcpy(CSCtrl->StrucId, "XIH ", 4);
      CSCtrl->Length = sizeof(ProcessControlBlock);
      CSCtrl->RealUid = getuid();
      CSCtrl->ThreadsSupported = 1;
      CSCtrl->SubpoolsLockSemId = xihSUBPOOLS_LOCK_UNKNOWN;
      CSCtrl->Trace.LockSemId = -1;
      CSCtrl->Trace.Fd = -1;
      for (uint32_t &generation : CSCtrl->ExtentCacheGenerations) generation = 1;
      xllOSSpinLockInit(&CSCtrl->MiniTagLock);
      rc = xcsCreateThreadMutexSem(&CSCtrl->SetListMutex, 0);
    }
  }

  if (rc == 0) {
    ReturnCode r = xppInitialize();
    if (r != 0) {
      if (r != xecSTOP) report_unexpected(KJFN_InitPrivateServices, 22, r);
      rc = xecI_S_FAIL;
    } else {
      registry = true;
    }
  }

  if (rc == 0) {
    SemopSig2Use = semop_signal_number();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = xllSignal;
    action.sa_flags = SA_SIGINFO; // no SA_RESTART: a blocked semop must see EINTR
    sigfillset(&action.sa_mask);
    errno = 0;
    if (sigaction(SemopSig2Use, &action, &savedSemopAction) != 0) {
      xcsFFSTSystemCall(KJFN_InitPrivateServices, 30, "sigaction", errno);
      rc = xecI_S_FAIL;
    } else {
      semopActionInstalled = true;
    }
  }

  if (rc == 0) {
    ReturnCode r = xtrInitialize();
    if (r != 0) {
      if (r == xecS_E_NONE) {
        rc = r;
      } else {
        report_unexpected(KJFN_InitPrivateServices, 21, r);
        rc = xecI_S_FAIL;
      }
    } else {
      traceOn = true;
    }
  }
  xtrCEI_ENTRY(KJFN_InitPrivateServices);

  if (rc == 0 && pending != 0) rc = pending;

  if (rc == 0) {
    uint32_t server = attributes != 0 && attributes != xcsATTR_CLIENT &&
                      (attributes & xcsATTR_NUMBER_MASK) != 8;
    CSCtrl->ServerProcess = server;
    ReturnCode r = xehInitialize(server);
    if (r != 0) {
      report_unexpected(KJFN_InitPrivateServices, 23, r);
      rc = xecI_S_FAIL;
    } else {
      signals = true;
    }
  }

  if (rc == 0) {
    ReturnCode r = xxxInitialize();
    if (r != 0) {
      if (r != xecX_S_REQUEST_FAILED) report_unexpected(KJFN_InitPrivateServices, 24, r);
      rc = xecI_S_FAIL;
    } else {
      codePages = true;
    }
  }

  if (rc != 0) {
    if (codePages) xxxTerminate();
    if (signals) xehTerminate();
    if (registry) xppTerminate();
    if (semopActionInstalled) {
      sigaction(SemopSig2Use, &savedSemopAction, nullptr);
      semopActionInstalled = false;
    }
    // Only what this call built is released; a reused block keeps its fields.
    if (builtFields) {
      std::free(CSCtrl->ConnectedSets);
      CSCtrl->ConnectedSets = nullptr;
      if (CSCtrl->SetListMutex != nullptr) xcsDestroyThreadMutexSem(&CSCtrl->SetListMutex);
    }
    xtrCEI_EXIT(KJFN_InitPrivateServices, rc);
    if (traceOn) xtrTerminate();
    if (allocatedBlock) {
      std::free(CSCtrl);
      CSCtrl = nullptr;
    }
  } else {
    xtrCEI_EXIT(KJFN_InitPrivateServices, rc);
    CSCtrl->Initialised = 1;
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode TermPrivateServices(void) noexcept {
  xtrCEI_ENTRY(KJFN_TermPrivateServices);
  CSCtrl->ServicesChanging = 1;
  xehTerminate();
  CSCtrl->Initialised = 0;
  XihServiceModule &svc = CSCtrl->Service;
  if (svc.HasInitTerm) {
    ThreadControlBlock *t = xihQueryThreadEntry();
    uint32_t reason = xcsSVC_PRIVATE_END;
    if (t != nullptr && t->ServiceAnnounced) {
      reason |= xcsSVC_THREAD_ANNOUNCED;
      t->ServiceAnnounced = 0;
    }
    if (t != nullptr) t->InService = 1;
    svc.InitTerm(nullptr, t, reason);
    if (t != nullptr) t->InService = 0;
    svc.FirstCallDone = 0;
  }
  if (svc.Handle != nullptr) {
    svc.HasInitTerm = svc.HasTrace = svc.HasFFST = 0;
    xcsUnloadFunction(svc.Handle);
    svc.Handle = nullptr;
  }
  xtrCEI_EXIT(KJFN_TermPrivateServices, 0);
  xppTerminate();
  if (semopActionInstalled) {
    sigaction(SemopSig2Use, &savedSemopAction, nullptr);
    semopActionInstalled = false;
  }
  xtrTerminate();
  xxxTerminate();
  CSCtrl->SubpoolsLockSemId = xihSUBPOOLS_LOCK_UNKNOWN;
  CSCtrl->Trace.LockSemId = -1;
  CSCtrl->ServicesChanging = 0;
  return 0;
}

extern "C" ReturnCode xcsInitialize(uint16_t mode, uint16_t attributes, const char *name,
                                    const char *prefix, SubpoolHandle *handle) noexcept {
  xtrCEI_ENTRY(KJFN_xcsInitialize);
  ReturnCode rc = 0;
  bool startedPrivate = false, haveInitLock = false, haveSubpoolsLock = false;
  SubpoolControlBlock *subpool = nullptr;
  const Kind kind = classify(attributes);
  const bool shared = kind == Kind::PersistentShared || kind == Kind::NonPersistentShared;

  if (kind == Kind::Invalid) {
    report_unexpected(KJFN_xcsInitialize, 1, xecI_S_FAIL);
    rc = xecI_S_FAIL;
  }

  if (rc == 0) {
    // The threads of an application may make their first calls at once: they
    // must all take the one mutex that serialises what follows, not each make one.
    std::lock_guard<std::mutex> latch(csCtrlMutexLatch);
    if (htmtxCSCtrl == nullptr) {
      rc = xcsCreateThreadMutexSem(&htmtxCSCtrl, 0);
      if (rc != 0) report_unexpected(KJFN_xcsInitialize, 2, rc);
    }
  }
  if (rc == 0) {
    rc = xcsRequestThreadMutexSem(htmtxCSCtrl, 1);
    if (rc != 0)
      report_unexpected(KJFN_xcsInitialize, 3, rc);
    else
      haveInitLock = true;
  }

  if (rc == 0) {
    if (CSCtrl != nullptr && CSCtrl->Initialised) {
      xihQueryThreadEntry();
    } else {
      rc = InitPrivateServices(attributes);
      startedPrivate = rc == 0;
    }
  }

  if (rc == 0 && shared && name != nullptr && !CSCtrl->QMIniRead &&
      std::strcmp(name, "@SYSTEM") != 0 && mode != xcsINIT_JOIN) {
    char qm[XCS_MAX_PATH];
    strip_ipcc(name, qm, sizeof qm);
    rc = xgrGetQMIniRestrictedMode(qm);
    if (rc == 0 && CSCtrl->RestrictedMode) rc = xgrValidateGroupId();
    if (!CSCtrl->QMIniRead) {
      char *at = std::strchr(qm, '@');
      if (at != nullptr) {
        // The queue manager's own name is what precedes the "@" and its separator.
        *(at > qm ? at - 1 : at) = '\0';
        (void)xgrGetQMIniRestrictedMode(qm);
        rc = xgrValidateGroupId();
      }
    }
  }

  if (rc == 0 && (shared || (mode == xcsINIT_JOIN && handle != nullptr && names_shared_subpool(*handle)))) {
    rc = GetSubpoolsLock();
    haveSubpoolsLock = rc == 0;
  }

  if (rc == 0 && (attributes == 0 || attributes == xcsATTR_CLIENT) && CSCtrl->MiniPrefix[0] == '\0')
    DefineDefaultMiniPrefix(prefix);

  if (rc == 0) {
    if (mode == xcsINIT_JOIN) {
      if (handle != nullptr) xihHANDLEtoSUBPOOLFn(*handle, &subpool);
      rc = subpool == nullptr ? static_cast<ReturnCode>(xecI_S_NOT_INIT) : RegisterConnection(subpool);
    } else {
      switch (kind) {
        case Kind::Private:
          rc = RegisterConnection(nullptr);
          break;
        case Kind::Client: {
          rc = RegisterConnection(nullptr);
          CSCtrl->ClientInitialised = 1;
          if (xcsReadKJSini("CLIENTEXITPATH:", "EXITSDEFAULTPATH", CSCtrl->ClientExitPath,
                            sizeof CSCtrl->ClientExitPath) == 0)
            CSCtrl->ClientExitPathRead = 1;
          break;
        }
        case Kind::PersistentShared:
          if (prefix == nullptr) {
            rc = xecI_S_FAIL;
            break;
          }
          rc = InitPersistentSharedSubpool(mode, attributes, name, prefix, &subpool);
          break;
        case Kind::NonPersistentShared:
          if (prefix == nullptr) {
            rc = xecI_S_FAIL;
            break;
          }
          rc = InitNonPersistentSharedSubpool(mode, attributes, name, prefix, &subpool);
          break;
        default:
          report_unexpected(KJFN_xcsInitialize, 4, xecI_S_FAIL);
          rc = xecI_S_FAIL;
      }
    }
  }

  if (rc == 0) {
    if (handle != nullptr) {
      if ((attributes == 0 || attributes == xcsATTR_CLIENT) && mode != xcsINIT_JOIN)
        *handle = xcsIC_MINI_SUBPOOL;
      else if (subpool != nullptr)
        *handle = xcsSubpoolHandleOf(subpool);
      else if (kind == Kind::Private || kind == Kind::Client)
        *handle = xcsIC_MINI_SUBPOOL;
    }
    if (name != nullptr && std::strcmp(name, "@SYSTEM") == 0) {
      CSCtrl->SystemSubpool = subpool;
    } else if (shared && name != nullptr) {
      ThreadControlBlock *t = xihQueryThreadEntry();
      if (t != nullptr) strip_ipcc(name, t->SubpoolName, sizeof t->SubpoolName);
    }
  }

  if (haveSubpoolsLock) ReleaseSubpoolsLock();

  if (rc == 0) {
    const char *module = service_module_name();
    if (module != nullptr && module[0] != '\0') rc = InitServiceModule(module, subpool);
    if (rc != 0) undo_registration(subpool);
  }

  if (CSCtrl != nullptr) {
    const char *scan = std::getenv("AKJ_SCAN_MEMORY_BLOCKS");
    if (scan != nullptr && std::strcmp(scan, "ON") == 0)
      CSCtrl->Flags |= xihFLAG_SCAN_MEMORY_BLOCKS;
    else
      CSCtrl->Flags &= ~xihFLAG_SCAN_MEMORY_BLOCKS;
  }

  if (rc != 0 && startedPrivate) TermPrivateServices();
  if (haveInitLock) xcsReleaseThreadMutexSem(htmtxCSCtrl);
  xtrCEI_EXIT(KJFN_xcsInitialize, rc);
  return rc;
}

extern "C" ReturnCode xcsTerminate(SubpoolHandle handle, uint16_t type) noexcept {
  xtrCEI_ENTRY(KJFN_xcsTerminate);
  ReturnCode rc = 0;
  bool haveInitLock = false, haveSubpoolsLock = false;
  SubpoolControlBlock *subpool = nullptr;

  if (CSCtrl == nullptr || htmtxCSCtrl == nullptr) {
    rc = xecC_E_NOT_INIT;
  } else {
    rc = xcsRequestThreadMutexSem(htmtxCSCtrl, 1);
    if (rc != 0) {
      report_unexpected(KJFN_xcsTerminate, 3, rc);
    } else {
      haveInitLock = true;
      if (CSCtrl == nullptr) rc = xecC_E_NOT_INIT;
    }
  }
  const bool mini = same_handle(handle, xcsIC_MINI_SUBPOOL);
  if (mini) type = xcsTERM_NO_SUBPOOL;
  const bool leavesSubpool =
      type == xcsTERM_DISCONNECT || type == xcsTERM_DISCONNECT_ALT || type == xcsTERM_DESTROY;
  if (rc == 0 && leavesSubpool) {
    rc = GetSubpoolsLock();
    haveSubpoolsLock = rc == 0;
  }
  if (rc == 0 && !mini) xihHANDLEtoSUBPOOLFn(handle, &subpool);

  call_service_init_term(subpool, xcsSVC_TERMINATE);

  if (rc == 0) {
    uint32_t stillRegistered = 0;
    switch (type) {
      case xcsTERM_DISCONNECT:
      case xcsTERM_DISCONNECT_ALT:
        if (UnRegisterConnection(subpool, &stillRegistered) != 0) {
          xtr_text("UnRegisterConnection failed");
        } else if (stillRegistered) {
          xtr_text("ProcStillConnected was TRUE");
        } else if ((rc = DisconnectFromSharedSubpool(&subpool)) != 0) {
          xtr_text("DisconnectFromSharedSubpool failed");
        }
        break;
      case xcsTERM_DESTROY:
        if (UnRegisterConnection(subpool, &stillRegistered) != 0)
          xtr_text("UnRegisterConnection (2) failed");
        if ((rc = DestroySharedSubpool(&subpool)) != 0) xtr_text("DestroySharedSubpool failed");
        break;
      case xcsTERM_NO_SUBPOOL:
        if ((rc = UnRegisterConnection(nullptr, &stillRegistered)) != 0)
          xtr_text("UnRegisterConnection (3) failed");
        break;
      case xcsTERM_QUIESCE:
        std::printf("I'd quiesce the subpool now, if I knew how!\n");
        std::fflush(stdout);
        break;
      default:
        rc = xecI_S_INVALID_SCOPE;
    }
  }

  if (haveSubpoolsLock) ReleaseSubpoolsLock();

  if (rc == 0 || rc == xecS_I_NO_OTHER_CONNS) {
    if (CSCtrl != nullptr && CSCtrl->Initialised) {
      // A destroy ends the private services only with the process's last
      // connection: its other connections still run on them.
      if (CSCtrl->ConnectionCount > 0) {
        xtr_text("xihAllInitsCount was greater than zero");
      } else if (TermPrivateServices() != 0) {
        xtr_text("TermPrivateServices failed");
      }
    } else {
      xtr_text("CSCtrl was NULL");
    }
  } else {
    xtr_text("rc != OK");
  }

  if (haveInitLock) xcsReleaseThreadMutexSem(htmtxCSCtrl);
  xtrCEI_EXIT(KJFN_xcsTerminate, rc);
  return rc;
}

extern "C" ReturnCode xcsClearCS(void) noexcept {
  xtr_text("xcsClearCS: function entry");
  // Everything the block names belongs to the parent that forked us: nothing is
  // released or tidied, the block is only forgotten so that the next
  // xcsInitialize builds the child's own. The inherited attachments go, so
  // that the child can reach the parent's segments only by connecting afresh.
  if (CSCtrl != nullptr) {
    xstDetachInheritedSegments();
    xtrReleaseCtlMem();
    // The mutex is the child's own entry of its copy of the pool, and free
    // since the fork.
    if (CSCtrl->SetListMutex != nullptr) xcsDestroyThreadMutexSem(&CSCtrl->SetListMutex);
    // The trace file descriptor is the child's own copy: closing it leaves the
    // parent's file open, and the child opens its own file when it traces.
    if (CSCtrl->Trace.Fd >= 0) close(CSCtrl->Trace.Fd);
    std::memset(CSCtrl, 0, sizeof *CSCtrl);
    std::free(CSCtrl);
    CSCtrl = nullptr;
    // The thread's block (its trace switch with it) is the parent's registry's
    // until the next start rebuilds it: the hot paths must not reach it first.
    xihCurrentThreadBlock = nullptr;
    xtrCurrentTrace = nullptr;
  }
  xtr_text("xcsClearCS: Function Exit");
  return 0;
}

extern "C" ReturnCode xcsSetWorkingDirectory(const char *path, char *saved) noexcept {
  xtrCEI_ENTRY(KJFN_xcsSetWorkingDirectory);
  ReturnCode rc = 0;
  if (saved != nullptr) {
    errno = 0;
    if (getcwd(saved, 1024) == nullptr) {
      if (errno == ENOENT) {
        saved[0] = '\0';
      } else {
        xcsFFSTSystemCall(KJFN_xcsSetWorkingDirectory, 210, "getcwd", errno);
        rc = xecSTOP;
      }
    }
  }
  if (rc == 0 && (path == nullptr || path[0] != '\0')) {
    const char *target = path != nullptr ? path : xcsDataRoot();
    errno = 0;
    if (chdir(target) != 0) {
      xcsFFSTSystemCall(KJFN_xcsSetWorkingDirectory, 211, "chdir", errno);
      rc = xecSTOP;
    }
  }
  xtrCEI_EXIT(KJFN_xcsSetWorkingDirectory, rc);
  return rc;
}

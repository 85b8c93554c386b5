/*
 * The conversation layer over transport modules loaded by name.
 *
 * Records owned: each Conversation and its cached segment buffer (private storage,
 * component 8); the process's conversation count, its thread mutex and the SIGPIPE
 * action in force before the first conversation.
 * Lock: the process-wide thread mutex, around the conversation count (and, in the
 * transports, the name resolver); it is created once per process and never freed.
 * Nothing outlives the process; a crash leaves nothing to repair.
 */
#include "conversations.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "configuration/comms_configuration.h"
#include "process/job_control.h"
#include "process/agent_seams.h"
#include "ffst.h"
#include "kjm_fn.h"
#include "kjm_rc.h"
#include "module_loading.h"
#include "private_storage.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 8;

// Counted from the copy of the parameters made for a responder until its thread has ended.
std::atomic<int32_t> respondersRunning{0};

ThreadMutex processMutex = nullptr;
std::once_flag processMutexOnce;
int32_t conversationCount = 0;  // guarded by processMutex
struct sigaction oldPipeAction;

ThreadMutex *process_mutex() {
  std::call_once(processMutexOnce, [] { xcsCreateThreadMutexSem(&processMutex, 0); });
  return &processMutex;
}

class ProcessLock {
 public:
  ProcessLock() { xcsRequestThreadMutexSem(*process_mutex(), 1); }
  ~ProcessLock() { xcsReleaseThreadMutexSem(processMutex); }
  ProcessLock(const ProcessLock &) = delete;
  ProcessLock &operator=(const ProcessLock &) = delete;
};

// The handles this process handed out and has not freed. A handle is looked up
// here before its memory is read, so a stale or made-up one is refused instead
// of being followed.
std::unordered_set<const Conversation *> *liveHandles = nullptr;  // guarded by processMutex

bool register_handle(const Conversation *conv) {
  ProcessLock lock;
  try {
    if (liveHandles == nullptr) liveHandles = new std::unordered_set<const Conversation *>;
    liveHandles->insert(conv);
    return true;
  } catch (...) {
    return false;
  }
}

void unregister_handle(const Conversation *conv) {
  ProcessLock lock;
  if (liveHandles != nullptr) liveHandles->erase(conv);
}

bool known(const Conversation *conv) {
  ProcessLock lock;
  return conv != nullptr && liveHandles != nullptr && liveHandles->count(conv) != 0;
}

bool valid(const Conversation *conv) {
  return known(conv) && std::memcmp(conv->StrucId, "CONV", 4) == 0;
}

void release_handle(Conversation *conv) {
  unregister_handle(conv);
  conv->StrucId[0] = '?';
  if (conv->CachedBuffer != nullptr) xcsFreeMem(kComponent, conv->CachedBuffer);
  if (conv->Module != nullptr) xcsUnloadFunction(conv->Module);
  xcsFreeMem(kComponent, conv);
}

// A handle or length no caller should pass: a fault of the channel code itself.
ReturnCode bad_parameter(FunctionId fid, uint32_t probe, const Conversation *conv, const char *comment) {
  const ChannelErrorRecord *e = conv != nullptr && valid(conv) ? conv->Error : nullptr;
  MessageInserts inserts = e != nullptr ? xcsInserts(e->Code, static_cast<uint32_t>(e->Number1), comment,
                                                     e->Text1, e->Text2)
                                        : xcsInserts(0, 0, comment);
  xcsFFST(kComponent, xtrFID_INDEX(fid), probe, rrcE_BAD_PARAMETER, inserts, nullptr, 0, 0);
  if (e != nullptr)
    rrxError(conv->Error, rrcE_BAD_PARAMETER, 0, 0, -1, comment, 0, nullptr, 0, nullptr);
  return rrcE_BAD_PARAMETER;
}

struct ModuleChoice {
  const char *Module;
  const char *ListenerModule;
  const char *TransportName;
  const char *Prefix;
};

constexpr ModuleChoice kLu62 = {"akjcc62a", "akjcl62a", "APPC", "cciLu62"};
constexpr ModuleChoice kTcp = {"akjcctca", "akjcltca", "TCP/IP", "cciTcp"};

// One function of the module, by the transport's prefix and the slot name.
bool find_function(Conversation *conv, void *module, const ModuleChoice &m, const char *slot,
                   void **address) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%s", m.Prefix, slot);
  if (xcsQueryProcAddr(module, name, address) == 0) return true;
  rrxError(conv->Error, rrcE_NO_COMMS_LIBRARY, 0, 0, -1, name, -1, m.TransportName, 0, nullptr);
  return false;
}

template <typename F>
bool find(Conversation *conv, void *module, const ModuleChoice &m, const char *slot, F *out) {
  void *p = nullptr;
  if (!find_function(conv, module, m, slot, &p)) return false;
  *out = reinterpret_cast<F>(p);
  return true;
}

bool load_module(Conversation *conv, const char *name, SubpoolHandle subpool, void **module) {
  ModuleEntryPoint entry = nullptr;
  if (xcsLoadFunction(name, subpool, &entry, module, xcsLOAD_TYPE_1) == 0) return true;
  // Whatever the loader said, the channel can only report a transport it cannot use.
  rrxError(conv->Error, rrcE_NO_COMMS_LIBRARY, 0, 0, -1, name, 0, nullptr, 0, nullptr);
  *module = nullptr;
  return false;
}

int32_t env_number(const char *name, bool *given) {
  const char *v = std::getenv(name);
  *given = v != nullptr && v[0] != '\0';
  return *given ? std::atoi(v) : 0;
}

}  // namespace

extern "C" void ccxInitCommsParms(CommsParms *parms, const char *qmName) noexcept {
  std::memset(parms, 0xFF, sizeof *parms);
  std::memcpy(parms->StrucId, "CCXP", 4);
  std::memset(parms->QMgrName, ' ', sizeof parms->QMgrName);
  std::memset(parms->ConnectionName, ' ', sizeof parms->ConnectionName);
  if (qmName != nullptr) std::memcpy(parms->QMgrName, qmName, strnlen(qmName, sizeof parms->QMgrName));
}

extern "C" int32_t ccxConversationCount(void) noexcept {
  ProcessLock lock;
  return conversationCount;
}

extern "C" ReturnCode cciLoadLibrary(CommsParms *parms, Conversation **out, int32_t transport,
                                     ChannelErrorRecord *error, int32_t listener) noexcept {
  xtrFNC_ENTRY(KJFN_cciLoadLibrary);
  Conversation *conv = nullptr;
  void *p = nullptr;
  ReturnCode rc = xcsGetMem(kComponent, xtrFID_INDEX(KJFN_cciLoadLibrary), sizeof(Conversation), 0, &p);
  if (rc != 0) {
    rrxError(error, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    *out = nullptr;
    xtrFNC_EXIT(KJFN_cciLoadLibrary, rc);
    return rc;
  }
  conv = static_cast<Conversation *>(p);
  std::memset(conv, 0, sizeof *conv);
  std::memcpy(conv->StrucId, "CONV", 4);
  conv->TransportType = transport;
  conv->Error = error;
  conv->Socket = -1;
  std::memset(conv->PartnerAddress, ' ', ccxCONNECTION_NAME_LENGTH);

  const ModuleChoice *m = transport == ccxTRANSPORT_LU62  ? &kLu62
                          : transport == ccxTRANSPORT_TCP ? &kTcp
                                                          : nullptr;
  bool ok = m != nullptr;
  if (!ok) rrxError(error, rrcE_BAD_PROTOCOL_TYPE, transport, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  SubpoolHandle subpool = parms->QMgrName[0] == '*' ? xcsIC_MINI_SUBPOOL : xcsIC_SYSTEM_SUBPOOL;
  TransportEntryPoints &e = conv->Entry;
  ok = ok && load_module(conv, m->Module, subpool, &conv->Module);
  ok = ok && find(conv, conv->Module, *m, "AllocConv", &e.AllocConv) &&
       find(conv, conv->Module, *m, "Send", &e.Send) &&
       find(conv, conv->Module, *m, "Receive", &e.Receive) &&
       find(conv, conv->Module, *m, "FreeConv", &e.FreeConv) &&
       find(conv, conv->Module, *m, "AllocMem", &e.AllocMem) &&
       find(conv, conv->Module, *m, "FreeMem", &e.FreeMem) &&
       find(conv, conv->Module, *m, "GetUniversalAddress", &e.GetUniversalAddress) &&
       find(conv, conv->Module, *m, "GetNameandAddress", &e.GetNameandAddress) &&
       find(conv, conv->Module, *m, "SetBuffers", &e.SetBuffers) &&
       find(conv, conv->Module, *m, "CheckComms", &e.CheckComms) &&
       find(conv, conv->Module, *m, "CheckConfig", &e.CheckConfig) &&
       find(conv, conv->Module, *m, "AcceptConv", &e.AcceptConv);
  void *listenerModule = nullptr;
  if (ok && listener != 0) {
    // The listener module stays loaded for the process: its slots live in the
    // conversation, and only the conversation module's handle is kept to unload.
    ok = load_module(conv, m->ListenerModule, subpool, &listenerModule) &&
         find(conv, listenerModule, *m, "ListenConv", &e.ListenConv) &&
         find(conv, listenerModule, *m, "StartListener", &e.StartListener) &&
         find(conv, listenerModule, *m, "GiveConv", &e.GiveConv);
  }
  if (ok && !register_handle(conv)) {
    rrxError(error, rrcE_BAD_PARAMETER, 0, 0, -1, "No storage", 0, nullptr, 0, nullptr);
    ok = false;
  }
  if (!ok) {
    if (conv->Module != nullptr) xcsUnloadFunction(conv->Module);
    if (listenerModule != nullptr) xcsUnloadFunction(listenerModule);
    conv->StrucId[0] = '?';
    xcsFreeMem(kComponent, conv);
    conv = nullptr;
  }
  *out = conv;
  rc = error->Code;
  xtrFNC_EXIT(KJFN_cciLoadLibrary, rc);
  return rc;
}

extern "C" ReturnCode cciFreeLibrary(Conversation *) noexcept { return 0; }

extern "C" ReturnCode ccxNetworkInit(CommsParms *parms, Conversation **conv, ChannelErrorRecord *error,
                                     int32_t listener) noexcept {
  xtrCEI_ENTRY(KJFN_ccxNetWorkInit);
  *conv = nullptr;
  if (ccxParseIni(parms, error) == 0 &&
      cciLoadLibrary(parms, conv, parms->TransportType, error, listener) == 0 && *conv != nullptr) {
    (*conv)->ThreadMutexAddress = process_mutex();
    ProcessLock lock;
    // A server process must survive a partner that goes away mid-send. A client
    // leaves the application's SIGPIPE alone: its sends use MSG_NOSIGNAL.
    if (conversationCount == 0 && parms->QMgrName[0] != '*') ccxHandleSIGPIPE(SIG_IGN);
    ++conversationCount;
    xtrPARMS(KJFN_ccxNetWorkInit, 0, "Conversation count = %d\n", conversationCount);
  }
  ReturnCode rc = error->Code;
  xtrCEI_EXIT(KJFN_ccxNetWorkInit, rc);
  return rc;
}

extern "C" ReturnCode ccxHandleSIGPIPE(void (*handler)(int)) noexcept {
  xtrFNC_ENTRY(KJFN_ccxHandleSIGPIPE);
  ReturnCode rc = 0;
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, &oldPipeAction) != 0) {
    int error = errno;
    xcsFFSTSystemCall(KJFN_ccxHandleSIGPIPE, 1, "sigaction", error);
    rc = rrcE_UNEXPECTED_RETURN_CODE;
  }
  xtrFNC_EXIT(KJFN_ccxHandleSIGPIPE, rc);
  return rc;
}

extern "C" ReturnCode ccxAllocConv(CommsParms *parms, Conversation *conv, int32_t *failed) noexcept {
  xtrCEI_ENTRY(KJFN_ccxAllocConv);
  ReturnCode rc = valid(conv) ? conv->Entry.AllocConv(parms, conv, failed)
                              : bad_parameter(KJFN_ccxAllocConv, 1, conv, "Invalid Handle");
  xtrCEI_EXIT(KJFN_ccxAllocConv, rc);
  return rc;
}

extern "C" ReturnCode ccxAcceptConv(CommsParms *parms, Conversation *conv) noexcept {
  xtrCEI_ENTRY(KJFN_ccxAcceptConv);
  ReturnCode rc = valid(conv) ? conv->Entry.AcceptConv(parms, conv)
                              : bad_parameter(KJFN_ccxAcceptConv, 1, conv, "Invalid Handle");
  xtrCEI_EXIT(KJFN_ccxAcceptConv, rc);
  return rc;
}

extern "C" ReturnCode ccxSend(Conversation *conv, uint32_t length, uint8_t *segment, int32_t *failed) noexcept {
  xtrCEI_ENTRY(KJFN_ccxSend);
  ReturnCode rc = 0;
  if (!valid(conv)) {
    rc = bad_parameter(KJFN_ccxSend, 1, conv, "Invalid Handle");
  } else if (length > conv->MaxSendLength || length < 8 || segment == nullptr) {
    rc = bad_parameter(KJFN_ccxSend, 2, conv, "Length");
  } else {
    // The length field is the framing of the stream: it is always big-endian,
    // whatever byte order the rest of the segment is in.
    segment[4] = static_cast<uint8_t>(length >> 24);
    segment[5] = static_cast<uint8_t>(length >> 16);
    segment[6] = static_cast<uint8_t>(length >> 8);
    segment[7] = static_cast<uint8_t>(length);
    rc = conv->Entry.Send(conv, length, segment, failed);
  }
  xtrCEI_EXIT(KJFN_ccxSend, rc);
  return rc;
}

extern "C" ReturnCode ccxSendFollowed(Conversation *conv, uint32_t length, uint8_t *segment,
                                      int32_t *failed) noexcept {
  if (!valid(conv)) return ccxSend(conv, length, segment, failed);
  conv->Flags |= ccxCONV_MORE_FOLLOWS;
  const ReturnCode rc = ccxSend(conv, length, segment, failed);
  conv->Flags &= ~ccxCONV_MORE_FOLLOWS;
  return rc;
}

extern "C" ReturnCode ccxReceive(Conversation *conv, uint32_t *length, uint8_t **segment, int32_t *failed) noexcept {
  xtrCEI_ENTRY(KJFN_ccxReceive);
  ReturnCode rc = valid(conv) ? conv->Entry.Receive(conv, length, segment, failed)
                              : bad_parameter(KJFN_ccxReceive, 1, conv, "Invalid Handle");
  xtrCEI_EXIT(KJFN_ccxReceive, rc);
  return rc;
}

extern "C" ReturnCode ccxFreeConv(Conversation *conv, int32_t argument, int32_t freeHandle) noexcept {
  xtrCEI_ENTRY(KJFN_ccxFreeConv);
  ReturnCode rc = 0;
  // A handle closed without being freed (a killed thread's, closed by another
  // thread) stays known, so that its owner can still give it back.
  bool closedOnly = known(conv) && conv->StrucId[0] == '?' && conv->Freed != 0;
  if (!valid(conv) && !(closedOnly && freeHandle != 0)) {
    rc = bad_parameter(KJFN_ccxFreeConv, 1, conv, "Invalid Handle");
  } else {
    conv->StrucId[0] = '?';
    if (conv->Freed == 0) {
      conv->Freed = 1;
      rc = conv->Entry.FreeConv(conv, argument);
    }
    if (freeHandle != 0) {
      {
        ProcessLock lock;
        --conversationCount;
        xtrPARMS(KJFN_ccxFreeConv, 0, "Conversation count = %d\n", conversationCount);
      }
      release_handle(conv);
    }
  }
  xtrCEI_EXIT(KJFN_ccxFreeConv, rc);
  return rc;
}

extern "C" ReturnCode ccxAllocMem(Conversation *conv, int32_t ignored, uint32_t length, uint8_t **buffer) noexcept {
  xtrFNC_ENTRY(KJFN_ccxAllocMem);
  ReturnCode rc = 0;
  *buffer = nullptr;
  if (!valid(conv)) {
    rc = bad_parameter(KJFN_ccxAllocMem, 1, conv, "Invalid Handle");
  } else if (length == 0 || length > conv->MaxSendLength) {
    rc = bad_parameter(KJFN_ccxAllocMem, 2, conv, "Length");
  } else {
    if (length < ccxMIN_BUFFER) length = ccxMIN_BUFFER;
    if (conv->CachedBuffer == nullptr) {
      void *p = nullptr;
      if (xcsGetMem(kComponent, xtrFID_INDEX(KJFN_ccxAllocMem), conv->MaxSendLength, 0, &p) == 0) {
        conv->CachedBuffer = static_cast<uint8_t *>(p);
        conv->CachedBufferFree = 1;
      }
    }
    if (conv->CachedBuffer != nullptr && conv->CachedBufferFree != 0) {
      conv->CachedBufferFree = 0;
      *buffer = conv->CachedBuffer;
    } else {
      rc = conv->Entry.AllocMem(conv, ignored, length, buffer);
    }
    xtrPARMS(KJFN_ccxAllocMem, 0, "length(%lu) *pointer(%p)", static_cast<unsigned long>(length),
             static_cast<void *>(*buffer));
  }
  xtrFNC_EXIT(KJFN_ccxAllocMem, rc);
  return rc;
}

extern "C" ReturnCode ccxFreeMem(Conversation *conv, uint8_t *buffer) noexcept {
  xtrFNC_ENTRY(KJFN_ccxFreeMem);
  ReturnCode rc = 0;
  if (buffer == nullptr) {
  } else if (known(conv) && buffer == conv->CachedBuffer) {
    conv->CachedBufferFree = 1;
  } else if (valid(conv)) {
    rc = conv->Entry.FreeMem(conv, buffer);
  } else {
    rc = bad_parameter(KJFN_ccxFreeMem, 1, conv, "Invalid Handle");
  }
  xtrFNC_EXIT(KJFN_ccxFreeMem, rc);
  return rc;
}

extern "C" int32_t ccxTimeOutFor(int32_t interval) noexcept {
  if (interval <= 0) return 0;
  int64_t timeout = interval >= 60 ? int64_t{interval} + 60 : int64_t{interval} * 2;
  if (const char *v = std::getenv("KJRCVBLKTO"); v != nullptr && v[0] != '\0') {
    if (v[0] == '+')
      timeout = int64_t{interval} + std::atoi(v + 1);
    else if (v[0] == 'x' || v[0] == 'X')
      timeout = int64_t{interval} * std::atoi(v + 1);
    else
      timeout = std::atoi(v);
    xtr_text("TimeOut overridden by KJRCVBLKTO environment variable");
  }
  bool given = false;
  int32_t minimum = env_number("KJRCVBLKMIN", &given);
  if (given && minimum > timeout) {
    timeout = minimum;
    xtr_text("TimeOut overridden by KJRCVBLKMIN environment variable");
  }
  if (timeout < 0) timeout = 0;
  if (timeout > INT32_MAX) timeout = INT32_MAX;
  return static_cast<int32_t>(timeout);
}

extern "C" ReturnCode ccxSetTimeOut(Conversation **conv, int32_t interval) noexcept {
  xtrFNC_ENTRY(KJFN_ccxSetTimeOut);
  ReturnCode rc = 0;
  if (conv == nullptr || !valid(*conv)) {
    rc = bad_parameter(KJFN_ccxSetTimeOut, 1, conv != nullptr ? *conv : nullptr, "Invalid Handle");
  } else {
    (*conv)->ReceiveTimeout = ccxTimeOutFor(interval);
    xtrPARMS(KJFN_ccxSetTimeOut, 0, "TimeOut set to %ld", static_cast<long>((*conv)->ReceiveTimeout));
  }
  xtrFNC_EXIT(KJFN_ccxSetTimeOut, rc);
  return rc;
}

extern "C" ReturnCode ccxSetTraceIdentifier(Conversation *conv, const char *identifier) noexcept {
  if (!valid(conv) || identifier == nullptr) return rrcE_BAD_PARAMETER;
  std::memset(conv->TraceId, ' ', sizeof conv->TraceId);
  std::memcpy(conv->TraceId, identifier, strnlen(identifier, sizeof conv->TraceId));
  return 0;
}

namespace {

// A handle of its own for one check, with a fresh error record.
template <typename Call>
ReturnCode check_with_handle(CommsParms *parms, FunctionId fid, Call call) {
  xtrCEI_ENTRY(fid);
  ChannelErrorRecord record;
  rrxInitErrorRecord(&record);
  Conversation *conv = nullptr;
  ReturnCode rc = cciLoadLibrary(parms, &conv, parms->TransportType, &record, 0);
  if (rc == 0 && conv != nullptr) {
    rc = call(conv);
    release_handle(conv);
  }
  xtrCEI_EXIT(fid, rc);
  return rc;
}

}  // namespace

extern "C" ReturnCode ccxCheckComms(CommsParms *parms) noexcept {
  return check_with_handle(parms, KJFN_ccxCheckComms,
                           [](Conversation *conv) { return conv->Entry.CheckComms(conv); });
}

extern "C" ReturnCode ccxCheckConfig(CommsParms *parms) noexcept {
  return check_with_handle(parms, KJFN_ccxCheckConfig,
                           [parms](Conversation *conv) { return conv->Entry.CheckConfig(parms); });
}

extern "C" ReturnCode cciReportError(Conversation *conv, uint32_t code, int32_t value1, int32_t value2,
                                     const char *text1, const char *text2, const char *text3) noexcept {
  if (conv != nullptr && conv->Error != nullptr && conv->Error->Forwarded == 0)
    rrxError(conv->Error, code, value1, value2, -1, text1, -1, text2, -1, text3);
  return 0;
}

extern "C" ReturnCode ccxListenConv(CommsParms *parms, Conversation *conv) noexcept {
  xtrCEI_ENTRY(KJFN_ccxListenConv);
  ReturnCode rc = valid(conv) && conv->Entry.ListenConv != nullptr
                      ? conv->Entry.ListenConv(conv, parms)
                      : bad_parameter(KJFN_ccxListenConv, 1, conv, "Invalid Handle");
  xtrCEI_EXIT(KJFN_ccxListenConv, rc);
  return rc;
}

extern "C" ReturnCode ccxGiveConv(CommsParms *parms, Conversation *conv) noexcept {
  xtrCEI_ENTRY(KJFN_ccxGiveConv);
  ReturnCode rc = valid(conv) && conv->Entry.GiveConv != nullptr
                      ? conv->Entry.GiveConv(conv, parms)
                      : bad_parameter(KJFN_ccxGiveConv, 1, conv, "Invalid Handle");
  xtrCEI_EXIT(KJFN_ccxGiveConv, rc);
  return rc;
}

extern "C" CommsParms *cciCopyCommsParms(const CommsParms *parms) noexcept {
  void *p = nullptr;
  if (xcsGetMem(kComponent, xtrFID_INDEX(KJFN_ccxGiveConv), sizeof(CommsParms), 0, &p) != 0) return nullptr;
  std::memcpy(p, parms, sizeof(CommsParms));
  respondersRunning.fetch_add(1);
  return static_cast<CommsParms *>(p);
}

extern "C" void cciDropCommsParms(CommsParms *copy) noexcept {
  if (copy == nullptr) return;
  xcsFreeMem(kComponent, copy);
  respondersRunning.fetch_sub(1);
}

extern "C" int32_t ccxRespondersRunning(void) noexcept { return respondersRunning.load(); }

extern "C" ReturnCode ccxResponder(CommsParms *parms, int32_t asThread) noexcept {
  xtrCEI_ENTRY(KJFN_ccxResponder);
  ChannelErrorRecord error;
  rrxInitErrorRecord(&error);
  Conversation *conv = nullptr;
  ReturnCode rc = ccxNetworkInit(parms, &conv, &error, 0);
  if (rc == 0 && conv != nullptr) rc = ccxAcceptConv(parms, conv);
  if (rc != 0 || conv == nullptr) {
    if (error.Code != 0) (void)rrxReportError(xcsIC_SYSTEM_SUBPOOL, &error, 0);
    // The conversation owns the socket once it took it; before that it is still ours to close.
    const bool taken = conv != nullptr && conv->Socket >= 0;
    if (conv != nullptr) (void)ccxFreeConv(conv, 0, 1);
    if (!taken && parms->u.Tcp.AcceptedSocket >= 0) close(parms->u.Tcp.AcceptedSocket);
    if (rc == 0) rc = rrcE_RESPONDER_NOT_STARTED;
  } else {
    // A request to end this thread through the job pipe reaches it through its socket.
    const bool registered = cccAddChannelThread(conv->Socket) == 0;
    char qmName[48];
    std::memcpy(qmName, parms->QMgrName, sizeof qmName);
    rc = rriCallResponder(qmName, conv, asThread);
    if (registered) cccRemoveChannelThread();
  }
  xtrCEI_EXIT(KJFN_ccxResponder, rc);
  return rc;
}

extern "C" void cciResponderThread(void *parmsCopy) noexcept {
  auto *parms = static_cast<CommsParms *>(parmsCopy);
  (void)ccxResponder(parms, 1);
  cciDropCommsParms(parms);
}

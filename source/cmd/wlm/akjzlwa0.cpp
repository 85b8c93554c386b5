/*
 * akjzlwa0, the workload-manager server of one queue manager: started by the
 * execution controller as "akjzlwa0 -m <name>" when the cluster-workload exit
 * runs in safe mode. It joins the controller's IPC subpool, maps "WLMset",
 * writes its pid into the set's header, connects to the cluster cache, loads
 * the exit once and calls it for every request block that putting processes
 * queue, rebasing each block into its own mapping of the cache first.
 *
 * Locks: ChainMutex only while it scans the chain (never while the exit
 * runs), so requesters can queue work during a call. The state of the block
 * it picked is its own until it posts the block's event.
 *
 * Crash: a crash inside the exit kills this process with the block being
 * served; its requester sees this process gone and ends the call, and the
 * controller starts a new server, whose first scan posts any block still
 * being served.
 *
 * Exit value: 0 after an orderly stop, else the first failure.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache/workload_exit.h"
#include "common_services.h"
#include "configuration_files.h"
#include "event_semaphores.h"
#include "failure_reports.h"
#include "ffst.h"
#include "messages.h"
#include "module_loading.h"
#include "mutex_semaphores.h"
#include "name_tables.h"
#include "shared_memory_sets.h"
#include "stanza_files.h"
#include "trace.h"
#include "work_area/channel_work_area.h"
#include "workload_set.h"

namespace {

constexpr uint16_t kComponent = 29;
constexpr uint16_t kServerKind = xcsINIT_CONNECT;
constexpr uint16_t kIpcAttributes = 0x4108;
constexpr int kCacheTries = 6;

ReturnCode report(ReturnCode rc, uint32_t probe) {
  if (!rfw::pass_through(rc)) zutDoFFSTOnCSError(rc, kComponent, xtrFID_INDEX(KJFN_zlwMain), probe, nullptr);
  return xecSTOP;
}

// "module(function)": leading white space skipped, the function up to ")" or the end.
void split_exit_name(const char *exitName, char *module, size_t moduleLength, char *function, size_t functionLength) {
  while (*exitName == ' ' || *exitName == '\t') ++exitName;
  const char *open = std::strchr(exitName, '(');
  const size_t m = open != nullptr ? static_cast<size_t>(open - exitName) : std::strlen(exitName);
  std::snprintf(module, moduleLength, "%.*s", static_cast<int>(m), exitName);
  function[0] = '\0';
  if (open != nullptr) {
    const char *close = std::strchr(open + 1, ')');
    const size_t f = close != nullptr ? static_cast<size_t>(close - open - 1) : std::strlen(open + 1);
    std::snprintf(function, functionLength, "%.*s", static_cast<int>(f), open + 1);
  }
}

// One scan of the chain under ChainMutex: the first submitted block, after
// posting blocks a dead server left being served and freeing released ones.
ReturnCode scan(WLMSetHeader *s, WLMRequest **picked) {
  *picked = nullptr;
  ReturnCode rc = xcsRequestMutexSem(s->ChainMutex, -1);
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
  if (rc != 0) return report(rc, 6);
  HSHMEMB *link = &s->FirstRequest;
  while (rc == 0 && *picked == nullptr && link->Set.Valid != 0) {
    WLMRequest *r = rfw::request_of(*link);
    if (r == nullptr) {
      rc = report(xecS_E_MEM_NOT_ALLOC, 6);
      break;
    }
    const uint32_t state = rfw::state(r);
    if (state == rfxWLM_SUBMITTED) {
      *picked = r;
    } else if (state == rfxWLM_SERVING) {
      const ReturnCode posted = xcsPostEventSem(r->ReplyEvent);
      if (posted == xecL_E_INVALID_HANDLE)
        rfw::set_state(r, rfxWLM_FREE);
      else if (posted != 0 && posted != xecL_I_ALREADY_POSTED)
        rc = report(posted, 7);
      link = &r->Next;
    } else if (state == rfxWLM_RELEASE) {
      const HSHMEMB self = *link;
      *link = r->Next;
      if (ReturnCode freed = xcsFreeMemBlock(s->RequestSet, self); freed != 0) {
        if (!rfw::pass_through(freed)) zutDoFFSTOnCSError(freed, kComponent, xtrFID_INDEX(KJFN_zlwMain), 8, nullptr);
        rc = freed;
      }
    } else {
      link = &r->Next;
    }
  }
  if (ReturnCode released = xcsReleaseMutexSem(s->ChainMutex); released != 0 && rc == 0) rc = report(released, 9);
  return rc;
}

ReturnCode serve(WLMSetHeader *s, CacheHandle *cache, rfxWorkloadExit exit) {
  ReturnCode rc = 0;
  while (rc == 0 && (rfw::flags(s) & zlwFLAG_NO_EXIT) == 0) {
    WLMRequest *r = nullptr;
    if ((rc = scan(s, &r)) != 0) break;
    if (r == nullptr) {
      if (ReturnCode w = xcsWaitEventSem(s->ServerEvent, -1); w != 0)
        rc = report(w, 11);
      else if (ReturnCode z = xcsResetEventSem(s->ServerEvent); z != 0)
        rc = report(z, 12);
      continue;
    }
    (void)rfxFixupWLMParms(r, cache);
    xtr_parms("About to call the CLWL EXIT");
    rfw::set_state(r, rfxWLM_SERVING);
    exit(&r->Parms);
    rfw::set_state(r, rfxWLM_SERVED);
    xtr_parms("Returned from the CLWL EXIT");
    // A requester that gave up has closed its event: the block is free again.
    if (ReturnCode posted = xcsPostEventSem(r->ReplyEvent); posted == xecL_E_INVALID_HANDLE)
      rfw::set_state(r, rfxWLM_FREE);
    else if (posted != 0 && posted != xecL_I_ALREADY_POSTED)
      rc = report(posted, 10);
  }
  return rc;
}

}  // namespace

extern "C" ReturnCode zlwGetCommandLineParms(int argc, char **argv, char *name, uint32_t capacity) noexcept {
  xtrFNC_ENTRY(KJFN_zlwGetCommandLineParms);
  ReturnCode rc = 0;
  int seen = 0;
  name[0] = '\0';
  xugoptind = 0;
  for (int c; rc == 0 && (c = xugGetOpt(argc, argv, "m:?")) != -1;) {
    if (c == 'm') {
      ++seen;
      if (std::strlen(xugoptarg) < capacity)
        std::snprintf(name, capacity, "%s", xugoptarg);
      else
        rc = 0x7048;
    } else {
      rc = lrcE_CSPRC_BAD_ARGUMENT;
      const char *bad = xugoptind > 0 && xugoptind <= argc ? argv[xugoptind - 1] : "";
      xcsFFST(kComponent, xtrFID_INDEX(KJFN_zlwGetCommandLineParms), 1, rc, xcsInserts(0, 0, bad, argv[0]),
              xcsDumpList({{"Invalid Command Line Parameter", bad, static_cast<uint32_t>(std::strlen(bad))}}), 0, 0);
    }
  }
  if (rc == 0 && seen != 1) {
    xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, vrcE_WRONG_NUM_ARGS, xcsInserts(), xcsDEST_ERRLOG_2);
    rc = lrcE_CSPRC_BAD_ARGUMENT;
  }
  xtrFNC_EXIT(KJFN_zlwGetCommandLineParms, rc);
  return rc;
}

int main(int argc, char **argv) {
  if (std::getenv("AKJ_DEBUG_WLM_ARGS") != nullptr) {
    std::printf("arguments to main of akjzlwa0: argc:%d\n", argc);
    for (int i = 0; i < argc; ++i) std::printf("    [%d] \"%s\"\n", i, argv[i]);
  }
  char name[zutQM_NAME_LENGTH + 1] = {};
  char prefix[zutPREFIX_LENGTH + 1] = {}, directory[zutPREFIX_LENGTH + 1] = {};
  SubpoolHandle subpool{};
  bool initialised = false, setConnected = false;
  HSHMEMS set = NULL_HSHMEMS;
  WLMSetHeader *s = nullptr;
  ChannelWorkArea wa;
  CacheHandle *cache = nullptr;
  void *module = nullptr;
  ReturnCode rc = zlwGetCommandLineParms(argc, argv, name, sizeof name);
  if (rc == 0) rc = zutPreReadMachineIniFile(2, name, prefix, directory, nullptr, nullptr);
  if (rc == 0) {
    char ipc[zutPREFIX_LENGTH + 8];
    std::snprintf(ipc, sizeof ipc, "%s/@ipcc", directory);
    rc = xcsInitialize(kServerKind, kIpcAttributes, ipc, prefix, &subpool);
    if (rc == 0)
      initialised = true;
    else if (!rfw::pass_through(rc))
      zutDoFFSTOnCSError(rc, kComponent, xtrFID_INDEX(KJFN_zlwMain), 2, nullptr);
  }
  if (rc == 0) {
    HSHMEMB header = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    rc = xcsConnectSharedMem(subpool, zlwSET_NAME, 0, &set, &header, &mutex);
    if (rc == 0 && (s = rfw::address_of<WLMSetHeader>(header)) == nullptr) rc = xecS_E_MEM_NOT_ALLOC;
    if (rc == 0) {
      setConnected = true;
      // What a controller waiting on a debugging start watches for.
      std::atomic_ref<int32_t>(s->ServerPid).store(static_cast<int32_t>(getpid()));
    } else {
      if (!rfw::pass_through(rc)) zutDoFFSTOnCSError(rc, kComponent, xtrFID_INDEX(KJFN_zlwMain), 3, nullptr);
      s = nullptr;
    }
  }
  if (rc == 0) {
    rrxInitWorkArea(&wa, nullptr);
    wa.Subpool = subpool;
    for (int tries = 0;; ++tries) {
      rc = rfxConnectCache(&wa, &cache, 0);
      if (rc != rrcE_REPOSITORY_ERROR || tries + 1 >= kCacheTries) break;
      sleep(1);
    }
  }
  rfxWorkloadExit exit = nullptr;
  if (rc == 0) {
    char moduleName[zlwEXIT_NAME_LENGTH + 1], function[zlwEXIT_NAME_LENGTH + 1];
    split_exit_name(s->ExitName, moduleName, sizeof moduleName, function, sizeof function);
    ModuleEntryPoint entry = nullptr;
    char code[XTR_NAME_BUFFER] = "";
    ReturnCode loaded = xcsLoadFunction(moduleName, subpool, &entry, &module, xcsLOAD_TYPE_2);
    void *address = nullptr;
    if (loaded != 0) {
      xtrFormatRC(code, loaded);
      xcsDisplayMessageForSubpool(subpool, lrcW_ERROR_LOADING_WLM_EXIT_MSG, xcsInserts(loaded, 0, moduleName, code),
                                  xcsDEST_ERRLOG_2);
    } else if ((loaded = xcsQueryProcAddr(module, function, &address)) != 0 || address == nullptr) {
      if (loaded == 0) loaded = xecU_I_FUNCTION_NOT_FOUND;
      xtrFormatRC(code, loaded);
      xcsDisplayMessageForSubpool(subpool, lrcW_BAD_WLM_FUNCTION, xcsInserts(loaded, 0, moduleName, function, code),
                                  xcsDEST_ERRLOG_2);
    }
    if (loaded != 0) {
      rfw::set_flags(s, zlwFLAG_NO_EXIT);
      rc = lrcW_CLUSTER_EXIT_LOAD_ERROR;
    } else {
      exit = reinterpret_cast<rfxWorkloadExit>(address);
      rfw::set_flags(s, zlwFLAG_EXIT_CALLABLE);
    }
  }
  if (rc == 0) {
    // The first wake-up: requests queued before this server ran are found by the first scan.
    rc = serve(s, cache, exit);
  }
  ReturnCode end = 0;
  if (s != nullptr) rfw::clear_flags(s, zlwFLAG_EXIT_CALLABLE);
  if (cache != nullptr) end = rfxDisconnectCache(&wa, cache);
  if (module != nullptr && end == 0)
    end = xcsUnloadFunction(module);
  else if (module != nullptr)
    (void)xcsUnloadFunction(module);
  if (setConnected) {
    const ReturnCode d = xcsDisconnectSharedMem(set);
    if (end == 0 && d != 0 && d != xecS_I_NO_OTHER_CONNS) end = d;
  }
  if (initialised) {
    const ReturnCode t = xcsTerminate(subpool, 4);
    if (end == 0) end = t;
  }
  return static_cast<int>(rc != 0 ? rc : end);
}

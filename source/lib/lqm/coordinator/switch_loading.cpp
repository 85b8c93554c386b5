/*
 * XA switch loading (switch_loading.h): the process's list of loaded switch
 * files, each loaded once and counted; the entry function called under a
 * trap point; unloading when the count returns to 0, except for Oracle's
 * switches and while AKJ_DONT_UNLOAD_XA_SWITCH is set.
 *
 * Locks: the caller's thread mutex for the whole of a load or an unload.
 * Crash: the list is private to the process and ends with it.
 */
#include "lqm/coordinator/switch_loading.h"

#include "lqm/coordinator/trapped_calls.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control_blocks.h"
#include "ffst.h"
#include "module_loading.h"
#include "paths.h"
#include "private_storage.h"
#include "processes.h"
#include "recovery.h"
#include "signals.h"
#include "threads.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 21;
constexpr size_t kVendorChars = 31;

ReturnCode lock(FunctionId fid, ThreadMutex mutex) {
  if (mutex == nullptr) return 0;
  const ReturnCode rc = xcsRequestThreadMutexSem(mutex, 1);
  if (rc != 0) xcsFFSTUnexpectedRC(fid, 1, rc);
  return rc;
}

void unlock(FunctionId fid, ThreadMutex mutex) {
  if (mutex == nullptr) return;
  if (const ReturnCode rc = xcsReleaseThreadMutexSem(mutex); rc != 0) xcsFFSTUnexpectedRC(fid, 2, rc);
}

SwitchLoadEntry *find(SwitchLoadEntry *list, const char *switchFile) {
  for (SwitchLoadEntry *e = list; e != nullptr; e = e->Next)
    if (std::strcmp(e->SwitchFile, switchFile) == 0) return e;
  return nullptr;
}

// The file the module loader opens for a switch file name (load type 4): the name itself
// when it is a path from the root, else the name in the install tree's library directory.
bool loaded_path(SubpoolHandle subpool, const char *switchFile, char *path) {
  if (switchFile[0] == '/') return std::snprintf(path, XCS_MAX_PATH, "%s", switchFile) < XCS_MAX_PATH;
  char directory[XCS_MAX_PATH] = "";
  uint16_t length = XCS_MAX_PATH - 1;
  if (xcsQueryValueForSubpool(subpool, xcsQV_LIB_DIRECTORY, directory, &length) != 0) return false;
  directory[XCS_MAX_PATH - 1] = '\0';
  return std::snprintf(path, XCS_MAX_PATH, "%s/%s", directory, switchFile) < XCS_MAX_PATH;
}

intptr_t call_entry(void *entry) { return reinterpret_cast<intptr_t>(reinterpret_cast<ModuleEntryPoint>(entry)()); }

}  // namespace

extern "C" uint32_t tmsVendorOf(const char *switchName) noexcept {
  char upper[kVendorChars + 1] = "";
  size_t n = 0;
  for (; n < kVendorChars && switchName[n] != '\0'; ++n)
    upper[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(switchName[n])));
  upper[n] = '\0';
  xtr_parms("Switch name (upper case)=%s", upper);
  if (std::strstr(upper, "SYBASE") != nullptr) return tmsVENDOR_SYBASE;
  if (std::strstr(upper, "TQL") != nullptr) return tmsVENDOR_TQL;
  if (std::strstr(upper, "ORACLE") != nullptr) return tmsVENDOR_ORACLE;
  return tmsVENDOR_NONE;
}

extern "C" xa_switch_t *tmsLoadXASwitch(SubpoolHandle subpool, const char *switchFile, SwitchLoadEntry **list,
                                        ThreadMutex mutex) noexcept {
  xtrFNC_ENTRY(KJFN_tmsLoadXASwitch);
  xa_switch_t *result = nullptr;
  const bool named = switchFile != nullptr && switchFile[0] != '\0' &&
                     std::strlen(switchFile) < tmsSWITCH_FILE_LENGTH && list != nullptr;
  ReturnCode rc = named ? lock(KJFN_tmsLoadXASwitch, mutex) : static_cast<ReturnCode>(xecU_S_LOAD_FAILED);
  if (rc == 0) {
    if (SwitchLoadEntry *known = find(*list, switchFile); known != nullptr) {
      ++known->UseCount;
      result = known->Switch;
    } else {
      char path[XCS_MAX_PATH] = "";
      const int others = loaded_path(subpool, switchFile, path) ? tmsFileWritableByOthers(path) : -1;
      ModuleEntryPoint entry = nullptr;
      void *module = nullptr;
      if (others == 1) {
        // Whoever may write the file would run code in every process of the queue manager.
        xtr_parms("SwitchFile=%s is writable by its group or others: refused", switchFile);
      } else {
        xtr_parms("Calling xcsLoadFunction, SwitchFile=%s", switchFile);
        rc = xcsLoadFunction(switchFile, subpool, &entry, &module, xcsLOAD_TYPE_4);
        xtr_parms("Returned from xcsLoadFunction, switchFunction=x%.8lX",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(entry)));
      }
      void *block = nullptr;
      bool faulted = false;
      if (rc == 0 && entry != nullptr) {
        rc = xcsGetMem(kComponent, KJFN_tmsLoadXASwitch, sizeof(SwitchLoadEntry), 0, &block);
        if (rc != 0) xcsFFSTUnexpectedRC(KJFN_tmsLoadXASwitch, 3, rc);
      }
      if (block != nullptr) {
        ReturnCode pushed = 0;
        intptr_t handed = 0;
        const int signal = tmiCallTrapped(call_entry, reinterpret_cast<void *>(entry), &handed, &pushed);
        faulted = signal != 0 && signal != tmiTRAP_NOT_PUSHED;
        xa_switch_t *sw = signal == 0 ? reinterpret_cast<xa_switch_t *>(handed) : nullptr;
        if (faulted) {
          // The report writes its own message, AKJ7612, to the error log.
          xcsFFST(kComponent, xtrFID_INDEX(KJFN_tmsLoadXASwitch), 4, trcE_SWITCH_CALL_EXCEPTION,
                  xcsInserts(static_cast<uint32_t>(signal), 0, switchFile), nullptr, 0, 0);
        } else if (pushed != 0) {
          xcsFFSTUnexpectedRC(KJFN_tmsLoadXASwitch, 5, pushed);
        }
        if (sw != nullptr) {
          auto *e = static_cast<SwitchLoadEntry *>(block);
          std::memset(e, 0, sizeof *e);
          std::memcpy(e->StrucId, tmsENTRY_EYE, 4);
          std::memcpy(e->SwitchFile, switchFile, std::strlen(switchFile) + 1);
          char name[RMNAMESZ + 1] = "";
          std::memcpy(name, sw->name, RMNAMESZ);
          e->Vendor = tmsVendorOf(name);
          e->UseCount = 1;
          e->Switch = sw;
          e->LoadHandle = module;
          SwitchLoadEntry **tail = list;
          while (*tail != nullptr) tail = &(*tail)->Next;
          *tail = e;
          result = sw;
        } else {
          // A fault, or an entry function that hands out no switch: the file is not used.
          (void)xcsFreeMem(kComponent, block);
        }
      }
      // A file whose entry function faulted stays loaded: its unload code could fault again,
      // outside any trap point.
      if (result == nullptr && module != nullptr && !faulted) (void)xcsUnloadFunction(module);
    }
    unlock(KJFN_tmsLoadXASwitch, mutex);
  }
  xtrFNC_EXIT(KJFN_tmsLoadXASwitch, result != nullptr ? 0 : xecU_S_LOAD_FAILED);
  return result;
}

extern "C" ReturnCode tmsUnloadXASwitch(SubpoolHandle, const char *switchFile, SwitchLoadEntry **list,
                                        ThreadMutex mutex) noexcept {
  xtrFNC_ENTRY(KJFN_tmsUnloadXASwitch);
  ReturnCode rc = lock(KJFN_tmsUnloadXASwitch, mutex);
  if (rc == 0) {
    SwitchLoadEntry **link = list;
    while (link != nullptr && *link != nullptr && std::strcmp((*link)->SwitchFile, switchFile) != 0)
      link = &(*link)->Next;
    if (link == nullptr || *link == nullptr) {
      xcsFFSTUnexpectedRC(KJFN_tmsUnloadXASwitch, 3, trcE_SWITCH_NOT_LOADED);
      rc = trcE_SWITCH_NOT_LOADED;
    } else if (--(*link)->UseCount == 0) {
      SwitchLoadEntry *e = *link;
      *link = e->Next;
      if (e->Vendor == tmsVENDOR_ORACLE) {
        xtr_text("Solaris Oracle => no call to xcsUnloadFunction");
      } else if (std::getenv(tmsDONT_UNLOAD_VARIABLE) == nullptr) {
        xtr_parms("Calling xcsUnloadFunction, SwitchFile=%s", e->SwitchFile);
        rc = xcsUnloadFunction(e->LoadHandle);
        xtr_parms("Returned from xcsUnloadFunction, rc=%li", static_cast<long>(rc));
      }
      std::memset(e->StrucId, 0, 4);
      (void)xcsFreeMem(kComponent, e);
    }
    unlock(KJFN_tmsUnloadXASwitch, mutex);
  }
  xtrFNC_EXIT(KJFN_tmsUnloadXASwitch, rc);
  return rc;
}

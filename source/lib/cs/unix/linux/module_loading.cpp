/*
 * Loading modules by name (xcsLoadFunction, xcsUnloadFunction, xcsQueryProcAddr)
 * over the dynamic loader.
 *
 * Record owned: the process's loaded-module table, private heap memory. An entry
 * is free (no path) or in use with a count of 1 or more; it holds the path that
 * was opened, the loader's handle and the entry point found when that path was
 * first opened. The table starts with 50 entries at the first load, doubles when
 * full and is never shrunk.
 *
 * Lock: the module-load lock (sun_lock_load_global_np) over every load and unload,
 * including a module's KJPlugInit, so that an initialiser never runs twice at once.
 * Messages and first-failure reports are written under it; nothing else of the
 * common services is locked before it. The symbol lookup takes no lock: the
 * caller's reference keeps the handle open.
 *
 * Nothing here outlives the process; a crash leaves nothing to repair.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common_services.h"
#include "connection_lists.h"
#include "control_blocks.h"
#include "ffst.h"
#include "messages.h"
#include "module_loading.h"
#include "paths.h"
#include "platform_wrappers.h"
#include "private_storage.h"
#include "processes.h"
#include "subpool_control_block.h"
#include "trace.h"

namespace {

constexpr uint16_t kComponent = 24;
constexpr uint32_t kInitialEntries = 50;
constexpr uint16_t kValueDataRoot = 10;
constexpr uint16_t kValueLibraryDirectory = 13;
constexpr size_t kErrorTextLength = 512;

struct LoadedModule {
  char *Path; /* owned copy; null marks a free entry */
  void *Handle;
  ModuleEntryPoint Entry;
  int32_t Count;
};

// Guarded by the module-load lock.
LoadedModule *moduleTable = nullptr;
uint32_t moduleTableSize = 0;

class LoadLock {
 public:
  LoadLock() noexcept { sun_lock_load_global_np(); }
  ~LoadLock() { sun_unlock_load_global_np(); }
  LoadLock(const LoadLock &) = delete;
  LoadLock &operator=(const LoadLock &) = delete;
};

// What one load found out, for its report and its exit trace.
struct LoadAttempt {
  char LastPath[XCS_MAX_PATH]; /* the last candidate handed to the loader */
  bool Tried;                  /* LastPath went to the loader */
  bool TestExistence;          /* a failed last candidate is tested for existence */
  void *Handle;
  ModuleEntryPoint Entry;
  int32_t Count;
};

// How the candidate paths of a name are made.
enum class SearchRule {
  AsGiven,     /* the name itself, through the table */
  Direct,      /* the name itself to the loader: own entry, no existence test */
  Directory,   /* one directory, a separator and the name */
  PathList,    /* each directory of a ':' list, "/" and the name */
  NoCandidate  /* nothing may be tried */
};

// What a process knows of the exit path of the queue manager it works for.
struct ExitPathState {
  bool Read;  /* qm.ini was read */
  bool Found; /* it holds ExitsDefaultPath, copied into the buffer */
};

// The queue manager's ExitPath stanza as the first process that joined its
// subpool with the queue manager's name read it into the subpool's control
// block; a handle that names no subpool of this process has none.
ExitPathState QueryQueueManagerExitPath(SubpoolHandle subpool, char *buffer, size_t length) {
  ExitPathState state{false, false};
  if (length > 0) buffer[0] = '\0';
  SubpoolControlBlock *block = nullptr;
  if (xihHANDLEtoSUBPOOLFn(subpool, &block) == 0 && block != nullptr && block->ExitPathRead != 0) {
    state.Read = true;
    state.Found = block->ExitPathState != 0;
    if (state.Found && length > 0)
      std::snprintf(buffer, length, "%.*s", static_cast<int>(sizeof block->ExitPath - 1), block->ExitPath);
  }
  return state;
}

bool is_shared(SubpoolHandle subpool) { return (subpool.Attributes & xcsATTR_KIND_MASK) != 0; }

bool create_table() {
  void *p = nullptr;
  uint32_t bytes = kInitialEntries * static_cast<uint32_t>(sizeof(LoadedModule));
  if (xcsGetMem(kComponent, xtrFID_INDEX(KJFN_xcsLoadFunction), bytes, 0, &p) != 0) return false;
  std::memset(p, 0, bytes);
  moduleTable = static_cast<LoadedModule *>(p);
  moduleTableSize = kInitialEntries;
  return true;
}

// Doubles the table; the index of its first new entry, or -1 when it cannot grow
// (the old table then stays as it was).
int64_t grow_table() {
  if (moduleTableSize > UINT32_MAX / 2 / sizeof(LoadedModule)) return -1;
  uint32_t oldBytes = moduleTableSize * static_cast<uint32_t>(sizeof(LoadedModule));
  void *p = nullptr;
  if (xcsGetMem(kComponent, xtrFID_INDEX(KJFN_xcsLoadFunction), 2 * oldBytes, 0, &p) != 0) return -1;
  std::memcpy(p, moduleTable, oldBytes);
  std::memset(static_cast<char *>(p) + oldBytes, 0, oldBytes);
  xcsFreeMem(kComponent, moduleTable);
  moduleTable = static_cast<LoadedModule *>(p);
  int64_t first = moduleTableSize;
  moduleTableSize *= 2;
  return first;
}

int64_t find_entry(const char *path) {
  for (uint32_t i = 0; i < moduleTableSize; ++i)
    if (moduleTable[i].Path != nullptr && std::strcmp(moduleTable[i].Path, path) == 0) return i;
  return -1;
}

int64_t free_entry() {
  for (uint32_t i = 0; i < moduleTableSize; ++i)
    if (moduleTable[i].Path == nullptr) return i;
  return grow_table();
}

// dir, separator and name as one path; false when it does not fit, because a cut
// path would name another file.
bool join_path(char *out, const char *dir, size_t dirLength, const char *separator,
               const char *name) {
  size_t sepLength = std::strlen(separator);
  size_t nameLength = std::strlen(name);
  if (dirLength + sepLength + nameLength >= XCS_MAX_PATH) return false;
  std::memcpy(out, dir, dirLength);
  std::memcpy(out + dirLength, separator, sepLength);
  std::memcpy(out + dirLength + sepLength, name, nameLength + 1);
  return true;
}

// A subpool text value, always terminated.
ReturnCode query_directory(SubpoolHandle subpool, uint16_t id, char *buffer) {
  std::memset(buffer, 0, XCS_MAX_PATH);
  uint16_t length = XCS_MAX_PATH - 1;
  return xcsQueryValueForSubpool(subpool, id, buffer, &length);
}

// The module's entry point: its KJStart, else what its KJPlugInit returns.
ReturnCode find_entry_point(void *handle, ModuleEntryPoint *entry) {
  ReturnCode rc = 0;
  *entry = nullptr;
  dlerror();
  if (void *start = dlsym(handle, "KJStart"); start != nullptr) {
    *entry = reinterpret_cast<ModuleEntryPoint>(start);
  } else if (void *init = dlsym(handle, "KJPlugInit"); init != nullptr) {
    try {
      *entry = reinterpret_cast<ModuleEntryPoint (*)(void)>(init)();
    } catch (...) {
      // A plug-in's failure must not unwind through the load lock.
      *entry = nullptr;
    }
  } else {
    rc = xecU_E_ERROR_IN_DLL;
  }
  return rc;
}

// Enters a newly opened module and determines its entry point.
ReturnCode enter_module(const char *path, void *handle, LoadAttempt &a) {
  int64_t slot = free_entry();
  void *copy = nullptr;
  size_t length = std::strlen(path) + 1;
  if (slot < 0 || xcsGetMem(kComponent, xtrFID_INDEX(KJFN_xcsLoadFunction),
                            static_cast<uint32_t>(length), 0, &copy) != 0) {
    dlclose(handle);
    return xecF_E_UNEXPECTED_RC;
  }
  std::memcpy(copy, path, length);
  LoadedModule &e = moduleTable[slot];
  e = LoadedModule{static_cast<char *>(copy), handle, nullptr, 1};
  a.Handle = handle;
  a.Count = 1;
  // A module without an entry point stays entered: its handle is open, and a
  // later load of the same path finds it and fails without opening it again.
  ReturnCode rc = find_entry_point(handle, &e.Entry);
  a.Entry = e.Entry;
  return rc;
}

// One candidate path. A result with a.Handle set ends the search.
ReturnCode try_candidate(const char *path, bool useTable, LoadAttempt &a) {
  if (path != a.LastPath) std::memcpy(a.LastPath, path, std::strlen(path) + 1);
  a.Tried = true;
  a.TestExistence = useTable;
  if (useTable) {
    if (int64_t i = find_entry(path); i >= 0) {
      LoadedModule &e = moduleTable[i];
      ++e.Count;
      a.Handle = e.Handle;
      a.Entry = e.Entry;
      a.Count = e.Count;
      return 0;
    }
  }
  errno = 0;
  void *handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) return xecU_S_LOAD_FAILED;
  return enter_module(path, handle, a);
}

// The file does not exist: ENOENT or ENOTDIR. Any other failure of the test
// (such as a directory that cannot be searched) leaves the load failed.
bool file_missing(const char *path) {
  errno = 0;
  return access(path, F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

ReturnCode load_module(const char *name, SubpoolHandle subpool, uint32_t type, LoadAttempt &a) {
  // An empty name would open the program itself; a name too long for a path
  // would be cut to another one.
  if (name == nullptr || name[0] == '\0' || strnlen(name, XCS_MAX_PATH) >= XCS_MAX_PATH)
    return xecU_S_LOAD_FAILED;
  if (moduleTable == nullptr && !create_table()) return xecF_E_UNEXPECTED_RC;

  ReturnCode rc = 0;
  SearchRule rule = SearchRule::AsGiven;
  char directory[XCS_MAX_PATH];
  const char *separator = "/";
  char exitPath[XIH_PREFIX_LENGTH];
  const char *list = nullptr;

  if (name[0] == '/') {
    rule = SearchRule::AsGiven;
  } else if (type == xcsLOAD_TYPE_1 || type == xcsLOAD_TYPE_4 || std::strcmp(name, "akjzfu") == 0 ||
             std::strcmp(name, "akjzfa") == 0) {
    rule = SearchRule::Directory;
    rc = query_directory(subpool, kValueLibraryDirectory, directory);
  } else if (type == xcsLOAD_TYPE_0 || type == xcsLOAD_TYPE_2) {
    if (is_shared(subpool)) {
      ExitPathState s = QueryQueueManagerExitPath(subpool, exitPath, sizeof exitPath);
      rule = !s.Read ? SearchRule::NoCandidate : s.Found ? SearchRule::PathList : SearchRule::AsGiven;
      list = exitPath;
    } else if (CSCtrl != nullptr && CSCtrl->ClientExitPathRead) {
      rule = SearchRule::PathList;
      list = CSCtrl->ClientExitPath;
    } else {
      rule = SearchRule::Direct;
    }
  } else {
    rule = SearchRule::Directory;
    separator = "/exits/";
    rc = query_directory(subpool, kValueDataRoot, directory);
  }
  if (rc != 0) return rc;

  switch (rule) {
    case SearchRule::AsGiven:
      rc = try_candidate(name, true, a);
      break;
    case SearchRule::Direct:
      rc = try_candidate(name, false, a);
      break;
    case SearchRule::Directory:
      rc = join_path(a.LastPath, directory, std::strlen(directory), separator, name)
               ? try_candidate(a.LastPath, true, a)
               : static_cast<ReturnCode>(xecU_S_LOAD_FAILED);
      break;
    case SearchRule::PathList:
      // An empty list, or one of empty elements only, names no directory: nothing
      // is tried rather than a path at the root. Only a failed open goes on to the
      // next directory; no storage ends the search.
      rc = xecU_S_LOAD_FAILED;
      for (const char *p = list; rc == xecU_S_LOAD_FAILED && a.Handle == nullptr && *p != '\0';) {
        const char *end = std::strchr(p, ':');
        size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (length > 0) {
          char candidate[XCS_MAX_PATH];
          if (join_path(candidate, p, length, "/", name)) {
            rc = try_candidate(candidate, true, a);
          } else {
            rc = xecU_S_LOAD_FAILED;
            a.Tried = false;
          }
        }
        p += length;
        if (*p == ':') ++p;
      }
      break;
    case SearchRule::NoCandidate:
      rc = xecU_S_LOAD_FAILED;
      break;
  }
  if (rc == xecU_S_LOAD_FAILED && a.Handle == nullptr && a.Tried && a.TestExistence &&
      file_missing(a.LastPath))
    rc = xecU_I_FUNCTION_NOT_FOUND;
  return rc;
}

void report_failure(ReturnCode rc, const char *name, SubpoolHandle subpool, const LoadAttempt &a) {
  char errorText[kErrorTextLength] = "";
  if (const char *t = dlerror(); t != nullptr) {
    std::strncpy(errorText, t, sizeof errorText - 1);
    errorText[sizeof errorText - 1] = '\0';
  }
  const char *module = a.Tried ? a.LastPath : name != nullptr ? name : "";
  xtrPARMS(KJFN_xcsLoadFunction, 0, "Module(%s) ErrorString(%s) count(%d)", module, errorText,
           static_cast<int>(a.Count));
  MessageInserts inserts = xcsInserts(rc, 0, module, errorText);
  if (rc == xecF_E_UNEXPECTED_RC)
    xcsFFST(kComponent, xtrFID_INDEX(KJFN_xcsLoadFunction), 1, xecF_E_UNEXPECTED_RC, inserts,
            nullptr, 0, 0);
  if (rc != xecU_I_FUNCTION_NOT_FOUND) {
    xcsDisplayMessageForSubpool(subpool, rc, inserts, xcsDEST_ERRLOG_10);
    if (is_shared(subpool)) xcsDisplayMessageForSubpool(subpool, rc, inserts, xcsDEST_STDERR);
  }
}

}  // namespace

extern "C" ReturnCode xcsLoadFunction(const char *name, SubpoolHandle subpool,
                                      ModuleEntryPoint *entry, void **module,
                                      ModuleLoadType type) noexcept {
  xtrCEI_ENTRY(KJFN_xcsLoadFunction);
  ReturnCode rc = 0;
  LoadAttempt a{};
  {
    LoadLock lock;
    dlerror();  // the text reported is that of this load only
    rc = load_module(name, subpool, static_cast<uint32_t>(type), a);
    if (rc == 0 && (a.Handle == nullptr || a.Entry == nullptr)) rc = xecU_S_LOAD_FAILED;
    if (rc != 0) report_failure(rc, name, subpool, a);
  }
  if (rc != 0) {
    a.Handle = nullptr;
    a.Entry = nullptr;
  }
  if (entry != nullptr) *entry = a.Entry;
  if (module != nullptr) *module = a.Handle;
  xtrPARMS(KJFN_xcsLoadFunction, 0, "Handle(%lX) Function(%p) Module(%s) Count(%d)",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a.Handle)),
           reinterpret_cast<void *>(a.Entry), a.Tried ? a.LastPath : name != nullptr ? name : "",
           static_cast<int>(a.Count));
  xtrCEI_EXIT(KJFN_xcsLoadFunction, rc);
  return rc;
}

extern "C" ReturnCode xcsUnloadFunction(void *module) noexcept {
  xtrCEI_ENTRY(KJFN_xcsUnloadFunction);
  if (module != nullptr) {
    LoadLock lock;
    // One call gives back one reference. Several entries can share a handle (two
    // paths to one file, or a name loaded directly more than once); taking one
    // from each would close a module that callers still hold.
    for (uint32_t i = 0; i < moduleTableSize; ++i) {
      LoadedModule &e = moduleTable[i];
      if (e.Path == nullptr || e.Handle != module) continue;
      if (--e.Count < 1) {
        dlerror();
        if (dlclose(e.Handle) != 0) {
          const char *t = dlerror();
          xtrPARMS(KJFN_xcsUnloadFunction, 0, "dlclose Module(%s) ErrorString(%s)", e.Path,
                   t != nullptr ? t : "");
        }
        xcsFreeMem(kComponent, e.Path);
        // Cleared whole: a later load of this path must open the file afresh.
        e = LoadedModule{};
      }
      break;
    }
  }
  xtrCEI_EXIT(KJFN_xcsUnloadFunction, 0);
  return 0;
}

extern "C" ReturnCode xcsQueryProcAddr(void *module, const char *function, void **address) noexcept {
  xtrCEI_ENTRY(KJFN_xcsQueryProcAddr);
  ReturnCode rc = xecU_I_FUNCTION_NOT_FOUND;
  // A null handle is the loader's default scope: it would find any function of
  // the process, not one of a module the caller loaded.
  if (module != nullptr && function != nullptr && address != nullptr) {
    dlerror();
    errno = 0;
    void *p = dlsym(module, function);
    if (p != nullptr) {
      *address = p;
      rc = 0;
      xtrPARMS(KJFN_xcsQueryProcAddr, 0, "Handle(%lX) FunctionAddress(%p)",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(module)), p);
    } else {
      int error = errno;
      const char *t = dlerror();
      xtrPARMS(KJFN_xcsQueryProcAddr, 0, "Function(%s) ErrorString(%s) errno(%d)", function,
               t != nullptr ? t : "", error);
    }
  }
  xtrCEI_EXIT(KJFN_xcsQueryProcAddr, rc);
  return rc;
}

extern "C" uint32_t xcsQueryModuleTable(const char *path, int32_t *count) noexcept {
  LoadLock lock;
  if (count != nullptr) {
    *count = 0;
    if (path != nullptr && moduleTable != nullptr)
      if (int64_t i = find_entry(path); i >= 0) *count = moduleTable[i].Count;
  }
  return moduleTableSize;
}

// Stand-in for module loading: the name is opened as given, without search paths,
// reference counts or entry-point conventions.
#include <dlfcn.h>

#include "module_loading.h"

extern "C" ReturnCode xcsLoadFunction(const char *name, SubpoolHandle, ModuleEntryPoint *entry,
                                      void **module, ModuleLoadType) noexcept {
  void *handle = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) return xecU_S_LOAD_FAILED;
  if (entry != nullptr) *entry = reinterpret_cast<ModuleEntryPoint>(dlsym(handle, "KJStart"));
  if (module != nullptr) *module = handle;
  return 0;
}

extern "C" ReturnCode xcsUnloadFunction(void *module) noexcept {
  if (module != nullptr) dlclose(module);
  return 0;
}

extern "C" ReturnCode xcsQueryProcAddr(void *module, const char *function, void **address) noexcept {
  void *p = dlsym(module, function);
  if (p == nullptr) return xecU_I_FUNCTION_NOT_FOUND;
  *address = p;
  return 0;
}

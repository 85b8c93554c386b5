/* Loading modules by name. */
#ifndef MODULE_LOADING_H
#define MODULE_LOADING_H

#include "xcs_types.h"

KJM_BEGIN_C

typedef enum ModuleLoadType {
  xcsLOAD_TYPE_0 = 0,
  xcsLOAD_TYPE_1 = 1,
  xcsLOAD_TYPE_2 = 2,
  xcsLOAD_TYPE_3 = 3,
  xcsLOAD_TYPE_4 = 4 /* the name as given (the service module) */
} ModuleLoadType;

typedef void *(*ModuleEntryPoint)(void);

KJM_EXPORT ReturnCode xcsLoadFunction(const char *name, SubpoolHandle subpool,
                                      ModuleEntryPoint *entry, void **module,
                                      ModuleLoadType type) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsUnloadFunction(void *module) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsQueryProcAddr(void *module, const char *function,
                                       void **address) KJM_NOEXCEPT;
KJM_END_C

#endif

/*
 * Loading modules by name: every piece of code bound at run time (exits, transport
 * modules, XA switch files, installable services, the service module) is a shared
 * module found by a search rule of the caller's choosing and opened once per path.
 *
 * A bare name such as "akjzfu" is the file of exactly that name, without prefix or
 * suffix, in the install root's lib directory; the build stages plug-ins that way.
 */
#ifndef MODULE_LOADING_H
#define MODULE_LOADING_H

#include "xcs_types.h"

KJM_BEGIN_C

/* Where xcsLoadFunction looks for a name that does not begin with "/". */
typedef enum ModuleLoadType {
  xcsLOAD_TYPE_0 = 0, /* data-conversion exits: the exit path list */
  xcsLOAD_TYPE_1 = 1, /* transport modules: the library directory */
  xcsLOAD_TYPE_2 = 2, /* cluster-workload and broker routing exits: the exit path list */
  xcsLOAD_TYPE_3 = 3, /* installable services: the subpool's data root + "/exits/" (also any other value) */
  xcsLOAD_TYPE_4 = 4, /* XA switch files, the service module, fast-path and registration modules:
                         the library directory */
  /* Callers pass any 32-bit value; this keeps every one a valid ModuleLoadType. */
  xcsLOAD_TYPE_LIMIT = 0x7FFFFFFF
} ModuleLoadType;

/* A module's entry point: its export KJStart, or what its export KJPlugInit returns. */
typedef void *(*ModuleEntryPoint)(void);

/*
 * Finds and opens the module (or takes one more reference to it when this path is
 * open already) and hands out its entry point and, when module is not null, the
 * handle to give to xcsUnloadFunction and xcsQueryProcAddr. Results: 0;
 * xecU_I_FUNCTION_NOT_FOUND when the file does not exist; xecU_S_LOAD_FAILED when
 * it cannot be opened or yields no entry point; xecU_E_ERROR_IN_DLL when it exports
 * neither KJStart nor KJPlugInit; xecF_E_UNEXPECTED_RC without storage; or the code
 * of a failed subpool value query. On failure both outputs are null.
 */
KJM_EXPORT ReturnCode xcsLoadFunction(const char *name, SubpoolHandle subpool,
                                      ModuleEntryPoint *entry, void **module,
                                      ModuleLoadType type) KJM_NOEXCEPT;
/* Gives back one reference; the last closes the module. Always 0. */
KJM_EXPORT ReturnCode xcsUnloadFunction(void *module) KJM_NOEXCEPT;
/* The address of an exported function; xecU_I_FUNCTION_NOT_FOUND leaves *address alone. */
KJM_EXPORT ReturnCode xcsQueryProcAddr(void *module, const char *function,
                                       void **address) KJM_NOEXCEPT;

/*
 * A look at the loaded-module table for dumps and tests, not traced: the number of
 * entries the table has (0 before the first load) and, when path is not null, the
 * reference count of the entry opened from exactly that path (0 when none).
 */
KJM_EXPORT uint32_t xcsQueryModuleTable(const char *path, int32_t *count) KJM_NOEXCEPT;

KJM_END_C

#endif

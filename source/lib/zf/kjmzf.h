/*
 * The registration call of installable-service components (libkjmzf): a
 * component's initialisation hands each entry point it offers to KJZEP, which
 * puts it in the slot of its function identifier in the component's
 * EntryPointVector (plug_services.h). Slots are written only while the
 * component is being initialised, on the thread that starts the service.
 */
#ifndef KJMZF_H
#define KJMZF_H

#include "plug_services.h"

KJM_BEGIN_C

/*
 * hconfig: the configuration handle the initialisation received. CompCode and
 * Reason: 0 and 0 when the slot is filled; 2 and KJRC_HCONFIG_ERROR (2280)
 * for a handle that is not a component's vector; 2 and KJRC_FUNCTION_ERROR
 * (2281) for an identifier outside the service's slots, which is left alone.
 */
KJM_EXPORT void KJZEP(EntryPointVector *hconfig, int32_t function, zfpEntryPoint entryPoint, int32_t *compCode,
                      int32_t *reason) KJM_NOEXCEPT;

KJM_END_C

#endif

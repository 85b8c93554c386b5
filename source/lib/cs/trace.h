/*
 * Function trace. Every function records its entry and exit on its thread's
 * function stack and history ring (always), and in the process's trace file
 * while trace is switched on for the queue manager.
 *
 * Use the macros: a function traces its entry first and leaves through one place
 * that traces the exit with the return code.
 *
 *   ReturnCode xcsDoThing(...) {
 *     xtrCEI_ENTRY(KJFN_xcsDoThing);
 *     ReturnCode rc = 0;
 *     ...
 *     xtrCEI_EXIT(KJFN_xcsDoThing, rc);
 *     return rc;
 *   }
 *
 * CEI is for the common services' own functions, API for the call interface's
 * entry points, FNC for everything else.
 */
#ifndef TRACE_H
#define TRACE_H

#include <stdarg.h>

#include "xcs_types.h"

KJM_BEGIN_C

#define xtrENTRY_FLAG 0xF0000000u

KJM_EXPORT void xtr_FNC_entry(uint32_t entryWord, uint32_t value) KJM_NOEXCEPT;
KJM_EXPORT void xtr_CEI_entry(uint32_t entryWord, uint32_t value) KJM_NOEXCEPT;
KJM_EXPORT void xtr_API_entry(uint32_t entryWord, uint32_t value) KJM_NOEXCEPT;
KJM_EXPORT void xtr_FNC_retcode(uint32_t functionId, uint32_t rc) KJM_NOEXCEPT;
KJM_EXPORT void xtr_CEI_retcode(uint32_t functionId, uint32_t rc) KJM_NOEXCEPT;
KJM_EXPORT void xtr_API_retcode(uint32_t functionId, uint32_t rc) KJM_NOEXCEPT;

KJM_EXPORT void xtr_text(const char *text) KJM_NOEXCEPT;
KJM_EXPORT void xtr_text_api(const char *text) KJM_NOEXCEPT;
KJM_EXPORT void xtr_data(uint32_t component, uint32_t index, const void *address,
                         uint32_t length) KJM_NOEXCEPT;
KJM_EXPORT void xtr_data_api(uint32_t component, uint32_t index, const void *address,
                             uint32_t length) KJM_NOEXCEPT;
KJM_EXPORT void xtr_data_detail(uint32_t component, uint32_t index, uint32_t level,
                                const void *address, uint32_t length) KJM_NOEXCEPT;
KJM_EXPORT void xtr_parms(const char *format, ...) KJM_NOEXCEPT __attribute__((format(printf, 1, 2)));
KJM_EXPORT void xtr_comm(uint32_t direction, const void *buffer, uint32_t length,
                         const char *channelName) KJM_NOEXCEPT;
KJM_EXPORT void xtr_message(uint32_t component, uint32_t index, uint32_t probe, uint32_t rc,
                            MessageInserts inserts) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xtrInitialize(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xtrTerminate(void) KJM_NOEXCEPT;
KJM_EXPORT void xtrEstablishTraceStatus(void) KJM_NOEXCEPT;
KJM_EXPORT void xtrForceEstablishTraceStatus(void) KJM_NOEXCEPT;

/*
 * Whether a parameter record of the given level (0 normal, 1 interface, 2 detail)
 * would be written for the calling thread; sets the thread's parameter identity.
 * Callers format parameters only when it returns non-zero.
 */
KJM_EXPORT int xtrParmsWanted(uint32_t functionId, uint32_t level) KJM_NOEXCEPT;

KJM_END_C

#define xtrFNC_ENTRY(fid) xtr_FNC_entry(xtrENTRY_FLAG | (uint32_t)(fid), 0)
#define xtrFNC_EXIT(fid, rc) xtr_FNC_retcode((uint32_t)(fid), (uint32_t)(rc))
#define xtrCEI_ENTRY(fid) xtr_CEI_entry(xtrENTRY_FLAG | (uint32_t)(fid), 0)
#define xtrCEI_EXIT(fid, rc) xtr_CEI_retcode((uint32_t)(fid), (uint32_t)(rc))
#define xtrAPI_ENTRY(fid) xtr_API_entry(xtrENTRY_FLAG | (uint32_t)(fid), 0)
#define xtrAPI_EXIT(fid, rc) xtr_API_retcode((uint32_t)(fid), (uint32_t)(rc))

/* A parameter record for the function fid, formatted only when it is wanted. */
#define xtrPARMS(fid, level, ...)                 \
  do {                                            \
    if (xtrParmsWanted((fid), (level))) xtr_parms(__VA_ARGS__); \
  } while (0)

#endif

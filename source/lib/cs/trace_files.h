/*
 * Between trace and its Linux layer: the process's trace file, its rollover,
 * and the trust test of the control segment. Internal to libkjmcs.
 */
#ifndef TRACE_FILES_H
#define TRACE_FILES_H

#include <stddef.h>

#include "xcs_types.h"

/* Opens the process's trace file; on failure trace ends for the process. */
ReturnCode xtrOpenTraceFile(void) noexcept;
void xtrCloseTraceFile(void) noexcept;
/* One write of a whole record; a record that cannot be written is dropped. */
void xtrWriteRecord(const void *record, size_t length) noexcept;
/* Moves the file to its TRS name once it has reached the process's size limit. */
void xtrCheckWrap(void) noexcept;
/* Whether this process may use the trace lock and control segment at all. */
bool xtrMayUseControls(void) noexcept;
/* Set once the trace file could not be opened: trace stays off for the process. */
extern bool xtrTraceFileOpenFailed;

#endif

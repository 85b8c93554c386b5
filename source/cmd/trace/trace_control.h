/*
 * The trace control commands' modules: the command lines of strkjtrc and
 * endkjtrc, and their edits of the machine-wide "XTTS" segment (trace.h).
 * Neither command writes trace: each process re-reads the segment at its own
 * establishing points and opens or closes its trace file.
 *
 * An entry is keyed by the queue manager's directory name (the Directory of its
 * kjs.ini stanza), the name its subpool has, by which its processes find it.
 *
 * Locks: every edit is made under the trace lock (one System V semaphore taken
 * with undo, so a command killed in the middle frees it); all checks come
 * before the edit, so a refused command leaves the segment as it was, and an
 * edit is a few word stores that a reader may see half done only until the
 * next establishing point.
 */
#ifndef TRACE_CONTROL_H
#define TRACE_CONTROL_H

#include <stddef.h>

#include "xcs_types.h"

KJM_BEGIN_C

#define zslTRC_NAME_LENGTH 48
#define zslTRC_MAX_LIMIT_MB 4293u

/* The trace class of a -t keyword (case-sensitive, whole word); 0 for none. */
KJM_EXPORT uint32_t zslTraceClassMask(const char *keyword) KJM_NOEXCEPT;

/* What a trace command's line asked for. Directory is empty when no -m was given. */
typedef struct zslTraceRequest {
  char Name[zslTRC_NAME_LENGTH + 1];
  char Directory[zslTRC_NAME_LENGTH + 1];
  uint32_t HaveName;
  uint32_t Early;
  uint32_t All;
  uint32_t Mask;
  uint32_t Limit;
  const char *BadWord; /* the option at fault for 0x20007027 */
} zslTraceRequest;

/*
 * strkjtrc's options "m:t:l:e", checked and resolved: 0, 0x20007024 (the
 * complaint already shown), 0x20005635, 0x7048, 0x2080080a, 0x2080080b or the
 * kjs.ini reading's code.
 */
KJM_EXPORT ReturnCode zslGetTrcArgs(int argc, char **argv, zslTraceRequest *request) KJM_NOEXCEPT;
/* Takes the trace lock, edits the segment, releases the lock. */
KJM_EXPORT ReturnCode zslUpdateTrcCtl(const char *directory, uint32_t early, uint32_t mask,
                                      uint32_t limit) KJM_NOEXCEPT;
/* The edit itself, on the attached segment: 0 or 0x20008304 (nothing changed). */
KJM_EXPORT ReturnCode zslUpdateCtlMem(const char *directory, uint32_t early, uint32_t mask,
                                      uint32_t limit) KJM_NOEXCEPT;

/* endkjtrc's options "m:ea": 0, 0x20007024 (shown already), 0x7048 or the reading's code. */
KJM_EXPORT ReturnCode zslGetTrcOffArgs(int argc, char **argv, zslTraceRequest *request) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zslSwOffTrcCtl(const char *directory, uint32_t early, uint32_t all) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode zslSwOffInCtlMem(const char *directory, uint32_t early, uint32_t all) KJM_NOEXCEPT;

/*
 * The whole run of either command: the common services, the line, the edit,
 * the messages; returns the exit status. usage is 0x5610 or 0x5611.
 */
KJM_EXPORT int zslRunTraceCommand(int argc, char **argv, uint32_t start) KJM_NOEXCEPT;

KJM_END_C

#endif

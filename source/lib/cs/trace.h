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

#include "trace_thread.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define xtrENTRY_FLAG 0xF0000000u

/*
 * The calling thread's trace words, or null while it has no thread block: set
 * with the thread registry's key and cleared with it (threads.cpp), so that an
 * entry or exit outside the common services is a few stores and one test of
 * TraceOn, with no call while trace is off. Initial-exec: the common services
 * are loaded with the program, never by name alone.
 */
KJM_EXPORT extern __thread XihTraceThread *xtrCurrentTrace __attribute__((tls_model("initial-exec")));

/* Trace options: the bits of the global and per-queue-manager option words. */
#define xtrOPT_API 0x1u
#define xtrOPT_COMMS 0x2u
#define xtrOPT_ENTRY 0x4u
#define xtrOPT_EXIT 0x8u
#define xtrOPT_CSFLOWS 0x10u
#define xtrOPT_LQMFLOWS 0x20u
#define xtrOPT_REMOTEFLOWS 0x40u
#define xtrOPT_ADMINFLOWS 0x80u
#define xtrOPT_OTHERFLOWS 0x100u
#define xtrOPT_CSDATA 0x200u
#define xtrOPT_LQMDATA 0x400u
#define xtrOPT_REMOTEDATA 0x800u
#define xtrOPT_ADMINDATA 0x1000u
#define xtrOPT_OTHERDATA 0x2000u
#define xtrOPT_VERSIONDATA 0x4000u
#define xtrOPT_COMMENTARY 0x8000u
#define xtrOPT_PARMS 0x40000u
#define xtrOPT_DETAIL 0x80000u
#define xtrOPT_SERVICEFLOWS 0x100000u
#define xtrOPT_SERVICEDATA 0x200000u
#define xtrOPT_ALL 0x34FFFFu

/*
 * TraceControlMemory: the machine-wide "XTTS" segment (System V shared memory,
 * keyed by xcsFtok on the data root's errors directory with 'M'). The trace
 * commands write it under the trace lock; every process reads it without.
 *
 *   offset size
 *        0    4  "XTTS"
 *        4    4  global options, applied in every process
 *        8    4  reserved, zero
 *       12  612  nine queue-manager entries of 68 bytes:
 *                  +0  56  queue manager name, NUL-terminated ("" = free entry)
 *                  +56  4  options
 *                  +60  4  maximum trace file size in bytes (0 = no limit)
 *                  +64  4  reserved, zero
 *      624  484  zero
 */
#define xtrCTL_ENTRIES 9
#define xtrCTL_QM_NAME_LENGTH 56
#define xtrCTL_SIZE 1108

typedef struct TraceControlEntry {
  char QMName[xtrCTL_QM_NAME_LENGTH];
  uint32_t Options;
  uint32_t MaxFileSize;
  uint32_t Reserved;
} TraceControlEntry;

typedef struct TraceControlMemory {
  char StrucId[4];
  uint32_t GlobalOptions;
  uint32_t Reserved;
  TraceControlEntry Entries[xtrCTL_ENTRIES];
  uint8_t Unused[xtrCTL_SIZE - 12 - xtrCTL_ENTRIES * 68];
} TraceControlMemory;

/*
 * TraceRecord: the records of a trace file, in the writing machine's byte order.
 *
 *   offset size
 *        0    4  hook: bits 31-20 identifier (0x30D, 0x30E), 19-16 class,
 *                15-0 length of the record after its first 8 bytes, no padding
 *        4    4  type << 24 | component << 16 | function index
 *        8    4  seconds since the epoch
 *       12    4  microseconds
 *   fixed records (32 bytes): 16  16  four value words
 *   variable records: 16  n  data, then zero bytes to a multiple of 4
 */
typedef struct TraceRecordHeader {
  uint32_t Hook;
  uint32_t Type;
  uint32_t Seconds;
  uint32_t Microseconds;
} TraceRecordHeader;

typedef struct TraceFixedRecord {
  TraceRecordHeader Header;
  uint32_t Values[4];
} TraceFixedRecord;

#define xtrHOOK_FIXED 0x30DE0018u       /* entry, exit and start records */
#define xtrHOOK_FFST 0x30EE0018u        /* the fixed record of a first-failure report */
#define xtrHOOK_VARIABLE 0x30E70000u    /* | length */
#define xtrHOOK_FFST_COMMENT 0x30E50000u /* | length */
#define xtrHOOK_LENGTH(hook) ((hook) & 0xFFFFu)

/* Record types (the type byte). */
#define xtrREC_API_ENTRY 0
#define xtrREC_CEI_ENTRY 1
#define xtrREC_FNC_ENTRY 2
#define xtrREC_API_EXIT 3
#define xtrREC_CEI_EXIT 4
#define xtrREC_FNC_EXIT 5
#define xtrREC_TEXT 6
#define xtrREC_DATA 7
#define xtrREC_FFST 14
#define xtrREC_FFST_COMMENT1 16
#define xtrREC_FFST_COMMENT2 17
#define xtrREC_FFST_COMMENT3 18
#define xtrREC_COMM_RECEIVED 19
#define xtrREC_COMM_SENT 20
#define xtrREC_START 21
#define xtrREC_TEXT_API 22
#define xtrREC_DATA_API 23
#define xtrREC_PARMS 26
#define xtrREC_PARMS_DETAIL 27
#define xtrREC_PARMS_API 28
#define xtrREC_COMM_HEADER 29

#define xtrSTART_TYPE_WORD 0x15051000u
#define xtrMAX_DATA_PIECE 4000u
#define xtrCOMM_SENT 300u
#define xtrCOMM_RECEIVED 301u

KJM_EXPORT void xtr_FNC_entry(uint32_t entryWord, uint32_t value) KJM_NOEXCEPT;
KJM_EXPORT void xtr_CEI_entry(uint32_t entryWord, uint32_t value) KJM_NOEXCEPT;
KJM_EXPORT void xtr_API_entry(uint32_t entryWord, uint32_t value) KJM_NOEXCEPT;
KJM_EXPORT void xtr_FNC_retcode(uint32_t functionId, uint32_t rc) KJM_NOEXCEPT;
KJM_EXPORT void xtr_CEI_retcode(uint32_t functionId, uint32_t rc) KJM_NOEXCEPT;
KJM_EXPORT void xtr_API_retcode(uint32_t functionId, uint32_t rc) KJM_NOEXCEPT;
/* The records of an entry or exit whose stack and history words are already kept (trace on). */
KJM_EXPORT void xtrEntryRecord(uint32_t type, uint32_t entryWord, uint32_t value, uint32_t depth) KJM_NOEXCEPT;
KJM_EXPORT void xtrExitRecord(uint32_t type, uint32_t functionId, uint32_t rc, uint32_t depth) KJM_NOEXCEPT;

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

/* Whether a record of this type and component passes the process's current options. */
KJM_EXPORT int xtrTestAKJTrace(uint32_t type, uint32_t component) KJM_NOEXCEPT;

/*
 * For the trace commands: the trace lock (one System V semaphore keyed by
 * xcsFtok on the errors directory with 'S', taken with undo) and the control
 * segment, whose address xtrAccessCtlMem leaves in the process control block.
 */
KJM_EXPORT ReturnCode xtrGetTraceLock(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xtrReleaseTraceLock(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xtrAccessCtlMem(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xtrReleaseCtlMem(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xtrReportCtlMem(void) KJM_NOEXCEPT;

/* The time of day; fills whichever of the two is given. */
KJM_EXPORT void xpaGetTime(uint32_t *seconds, uint32_t *microseconds) KJM_NOEXCEPT;

/*
 * The developer log: a printf-style log switched on from outside through a
 * System V segment with a fixed key. Honoured only when that segment belongs
 * to this process's user (or root) and no one else can write it.
 */
KJM_EXPORT void xllFlogit(const char *format, ...) KJM_NOEXCEPT __attribute__((format(printf, 1, 2)));
KJM_EXPORT uint32_t xllFlogitSeqNumber(void) KJM_NOEXCEPT;
KJM_EXPORT int xllFlogitInit(void) KJM_NOEXCEPT;
KJM_EXPORT int xllFlogitOpenFile(void) KJM_NOEXCEPT;
#define xllFLOGIT_KEY ((int32_t)0x88358098u)

/*
 * Whether a parameter record of the given level (0 normal, 1 interface, 2 detail)
 * would be written for the calling thread; sets the thread's parameter identity.
 * Callers format parameters only when it returns non-zero.
 */
KJM_EXPORT int xtrParmsWanted(uint32_t functionId, uint32_t level) KJM_NOEXCEPT;

KJM_END_C

#if defined(KJM_BUILDING_CS) && defined(__cplusplus)
/*
 * Inside the common services an entry or exit is the same work inline: the
 * thread's function stack and history ring, and a call out only when trace is
 * on for the thread. (An orphaned or ended block no longer bears "X".)
 */
#include "thread_blocks.h"
__attribute__((visibility("hidden"))) void xtrEntryRecordHere(ThreadControlBlock *t, uint32_t type,
                                                             uint32_t entryWord, uint32_t value,
                                                             uint32_t depth) noexcept;
__attribute__((visibility("hidden"))) void xtrExitRecordHere(ThreadControlBlock *t, uint32_t type, uint32_t fid,
                                                            uint32_t rc, uint32_t depth) noexcept;
/* Whether the thread traces at all: parameters are not even asked for otherwise. */
inline bool xtrTraceOnHere() noexcept {
  const ThreadControlBlock *t = xihCurrentThreadBlock;
  return t != nullptr && t->Trace.TraceOn != 0;
}
inline void xtrEntryHere(uint32_t type, uint32_t entryWord, uint32_t value = 0) noexcept {
  ThreadControlBlock *t = xihCurrentThreadBlock;
  if (t == nullptr || t->StrucId[0] != 'X') return;
  XihTraceThread &tr = t->Trace;
  const uint32_t depth = tr.StackDepth;
  if (depth < XIH_STACK_SLOTS) tr.Stack[depth] = entryWord;
  tr.StackDepth = depth + 1;
  uint32_t i = tr.HistoryIndex;
  if (i >= XIH_HISTORY_SLOTS) i = 0;
  tr.History[i] = entryWord;
  tr.HistoryIndex = i + 1;
  if (tr.TraceOn) [[unlikely]]
    xtrEntryRecordHere(t, type, entryWord, value, depth);
}
inline void xtrExitHere(uint32_t type, uint32_t fid, uint32_t rc) noexcept {
  ThreadControlBlock *t = xihCurrentThreadBlock;
  if (t == nullptr || t->StrucId[0] != 'X') return;
  XihTraceThread &tr = t->Trace;
  uint32_t depth = tr.StackDepth;
  if (depth > 0) tr.StackDepth = --depth;
  uint32_t i = tr.HistoryIndex;
  if (i >= XIH_HISTORY_SLOTS) i = 0;
  tr.History[i] = fid + (rc << 16);
  tr.HistoryIndex = i + 1;
  if (tr.TraceOn) [[unlikely]]
    xtrExitRecordHere(t, type, fid, rc, depth);
}
#define xtrFNC_ENTRY(fid) xtrEntryHere(xtrREC_FNC_ENTRY, xtrENTRY_FLAG | (uint32_t)(fid))
#define xtrFNC_EXIT(fid, rc) xtrExitHere(xtrREC_FNC_EXIT, (uint32_t)(fid), (uint32_t)(rc))
#define xtrCEI_ENTRY(fid) xtrEntryHere(xtrREC_CEI_ENTRY, xtrENTRY_FLAG | (uint32_t)(fid))
#define xtrCEI_EXIT(fid, rc) xtrExitHere(xtrREC_CEI_EXIT, (uint32_t)(fid), (uint32_t)(rc))
#define xtrAPI_ENTRY(fid) xtrEntryHere(xtrREC_API_ENTRY, xtrENTRY_FLAG | (uint32_t)(fid))
#define xtrAPI_EXIT(fid, rc) xtrExitHere(xtrREC_API_EXIT, (uint32_t)(fid), (uint32_t)(rc))
#else
/*
 * Elsewhere the same words through xtrCurrentTrace, inline: the functions on a
 * verb's path trace their entry and exit on every call, and a call into the
 * common services for each would cost more than many of the functions do.
 */
static inline void xtrEntryInline(uint32_t type, uint32_t entryWord) KJM_NOEXCEPT {
  XihTraceThread *tr = xtrCurrentTrace;
  if (tr == NULL) return;
  const uint32_t depth = tr->StackDepth;
  if (depth < XIH_STACK_SLOTS) tr->Stack[depth] = entryWord;
  tr->StackDepth = depth + 1;
  uint32_t i = tr->HistoryIndex;
  if (i >= XIH_HISTORY_SLOTS) i = 0;
  tr->History[i] = entryWord;
  tr->HistoryIndex = i + 1;
  if (__builtin_expect(tr->TraceOn != 0, 0)) xtrEntryRecord(type, entryWord, 0, depth);
}
static inline void xtrExitInline(uint32_t type, uint32_t fid, uint32_t rc) KJM_NOEXCEPT {
  XihTraceThread *tr = xtrCurrentTrace;
  if (tr == NULL) return;
  uint32_t depth = tr->StackDepth;
  if (depth > 0) tr->StackDepth = --depth;
  uint32_t i = tr->HistoryIndex;
  if (i >= XIH_HISTORY_SLOTS) i = 0;
  tr->History[i] = fid + (rc << 16);
  tr->HistoryIndex = i + 1;
  if (__builtin_expect(tr->TraceOn != 0, 0)) xtrExitRecord(type, fid, rc, depth);
}
#define xtrFNC_ENTRY(fid) xtrEntryInline(xtrREC_FNC_ENTRY, xtrENTRY_FLAG | (uint32_t)(fid))
#define xtrFNC_EXIT(fid, rc) xtrExitInline(xtrREC_FNC_EXIT, (uint32_t)(fid), (uint32_t)(rc))
#define xtrCEI_ENTRY(fid) xtrEntryInline(xtrREC_CEI_ENTRY, xtrENTRY_FLAG | (uint32_t)(fid))
#define xtrCEI_EXIT(fid, rc) xtrExitInline(xtrREC_CEI_EXIT, (uint32_t)(fid), (uint32_t)(rc))
#define xtrAPI_ENTRY(fid) xtrEntryInline(xtrREC_API_ENTRY, xtrENTRY_FLAG | (uint32_t)(fid))
#define xtrAPI_EXIT(fid, rc) xtrExitInline(xtrREC_API_EXIT, (uint32_t)(fid), (uint32_t)(rc))
#endif

/* A parameter record for the function fid, formatted only when it is wanted. */
#if defined(KJM_BUILDING_CS) && defined(__cplusplus)
#define xtrPARMS(fid, level, ...)                                                   \
  do {                                                                              \
    if (xtrTraceOnHere() && xtrParmsWanted((fid), (level))) xtr_parms(__VA_ARGS__); \
  } while (0)
#else
#define xtrPARMS(fid, level, ...)                                                  \
  do {                                                                             \
    if (xtrCurrentTrace != NULL && __builtin_expect(xtrCurrentTrace->TraceOn != 0, 0) && \
        xtrParmsWanted((fid), (level)))                                            \
      xtr_parms(__VA_ARGS__);                                                      \
  } while (0)
#endif

#ifdef __cplusplus
static_assert(sizeof(TraceControlEntry) == 68, "a control entry is 68 bytes");
static_assert(sizeof(TraceControlMemory) == xtrCTL_SIZE, "the control segment is 1108 bytes");
static_assert(offsetof(TraceControlMemory, GlobalOptions) == 4 &&
                  offsetof(TraceControlMemory, Entries) == 12 &&
                  offsetof(TraceControlEntry, Options) == 56 &&
                  offsetof(TraceControlEntry, MaxFileSize) == 60,
              "control segment layout");
static_assert(sizeof(TraceRecordHeader) == 16 && sizeof(TraceFixedRecord) == 32,
              "trace record layout");
#endif

#endif

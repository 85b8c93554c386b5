/*
 * First-failure reports: the system's post-mortem record of a condition that a
 * function did not expect. A report never changes the caller's flow: the caller
 * then returns its own generic failure code.
 *
 * The report goes to "AKJ%s.%d.FDC" in the data root's errors directory, to the
 * trace, to the error log (the report's own message and 0x10006183 or
 * 0x10006184) and to the system log; with KJSFFST set, also to standard error.
 */
#ifndef FFST_H
#define FFST_H

#include "xcs_types.h"

KJM_BEGIN_C

#define xcsMAX_DUMP_TRIPLETS 11

typedef struct DumpTriplet {
  const char *Label; /* NUL-terminated text or null */
  const void *Address;
  uint32_t Length;   /* holds a 16-bit value */
} DumpTriplet;

typedef struct DumpTripletList {
  uint32_t Count;
  DumpTriplet Entries[xcsMAX_DUMP_TRIPLETS];
} DumpTripletList;

/* xcsBuildDumpPtr actions. */
#define xcsDUMP_FREE 0
#define xcsDUMP_NEW 1
#define xcsDUMP_ADD 2

/* Options: callers reporting a failed system call pass this. */
#define xcsFFST_OPT_SYSTEM_CALL 0x2000

KJM_EXPORT ReturnCode xcsFFST(uint16_t component, uint16_t index, uint32_t probe, uint32_t rc,
                              MessageInserts inserts, DumpTripletList *dumps, uint16_t options,
                              uint32_t reserved) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsFFSTS(uint32_t probe, uint32_t rc, const MessageInserts *inserts,
                               ...) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsBuildDumpPtr(DumpTripletList **list, uint16_t action, const char *label,
                                      const void *address, uint16_t length) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsAssertCFailed(const char *text1, uint32_t number,
                                       const char *text2) KJM_NOEXCEPT;
KJM_EXPORT void xcsAssertFailed(const char *text1, uint32_t number,
                                const char *text2) KJM_NOEXCEPT __attribute__((noreturn));

/* The system-log line that tells of a written report; only xcsFFST calls it. */
KJM_EXPORT ReturnCode xcsReportError(uint16_t component, uint16_t index, uint32_t probe,
                                     const char *path, uint16_t options) KJM_NOEXCEPT;

/*
 * 1 in a child forked from an initialised process that has not exec'd yet (its
 * control block still carries the parent's process id). No report is written
 * there: the child's image is the parent's, and the parent reports a failed
 * start from the child's exit status.
 */
KJM_EXPORT int xcsInForkedChild(void) KJM_NOEXCEPT;

/* The probe identifier of a report: two letters, index and probe in three digits each. */
KJM_EXPORT void xcsFormatProbeId(uint32_t component, uint32_t index, uint32_t probe,
                                 char out[9]) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <initializer_list>

/* An "XMSA" block with what the caller fills. */
inline MessageInserts xcsInserts(uint32_t arith1 = 0, uint32_t arith2 = 0,
                                 const char *c1 = nullptr, const char *c2 = nullptr,
                                 const char *c3 = nullptr) noexcept {
  return MessageInserts{{'X', 'M', 'S', 'A'}, arith1, arith2, c1, c2, c3};
}

/* A report about an unexpected code from a called function (xecF_E_UNEXPECTED_RC). */
KJM_EXPORT void xcsFFSTUnexpectedRC(FunctionId fid, uint32_t probe, ReturnCode unexpected,
                         DumpTripletList *dumps = nullptr) noexcept;

/*
 * A report about a failed system call (xecF_E_UNEXPECTED_SYSTEM_RC), comment 1
 * "'<error text>' from <call>." built from the error number.
 */
KJM_EXPORT void xcsFFSTSystemCall(FunctionId fid, uint32_t probe, const char *call, int error,
                       DumpTripletList *dumps = nullptr) noexcept;

/* A dump list of up to eleven labelled areas, built in one expression. */
struct xcsDumpArea {
  const char *label;
  const void *address;
  uint32_t length;
};
KJM_EXPORT DumpTripletList *xcsDumpList(std::initializer_list<xcsDumpArea> areas) noexcept;
#endif

#endif

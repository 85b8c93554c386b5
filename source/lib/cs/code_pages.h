/*
 * Code-page table and conversion set-up: the CCSID records read from ccsid.tbl,
 * the lead-byte ranges of ASCII-based multi-byte pages, the code-set widths of
 * EUC pages, the process CCSID and the defaults, the conversion lock, and the
 * CCSID queries built on them.
 *
 * All of it is private storage of the process, anchored in the
 * ProcessControlBlock (CodePages), built once by xxxInitialize before the
 * process has other threads and read without a lock afterwards.
 */
#ifndef CODE_PAGES_H
#define CODE_PAGES_H

#include <pthread.h>

#include "thread_mutexes.h"
#include "xcs_types.h"

KJM_BEGIN_C

/* CcsidRecord encoding */
#define xxxENC_HOST 1u  /* EBCDIC; mixed strings shift with SO 0x0E and SI 0x0F */
#define xxxENC_PC 2u    /* ASCII-based; double-byte characters start with a lead byte */
#define xxxENC_EUC 3u   /* EUC converted by direct tables */
#define xxxENC_UCS2 4u
#define xxxENC_UTF8 5u
#define xxxENC_EUC_CT 6u /* EUC converted by character tables */

/* CcsidRecord charClass */
#define xxxCLASS_SBCS 1u
#define xxxCLASS_DBCS 2u
#define xxxCLASS_MIXED 3u

/* Limits of the description file. */
#define xxxMAX_P_INDEX 20u
#define xxxMAX_E_INDEX 10u
#define xxxMAX_CCSID 65534u
#define xxxMAX_LINE 1023u
#define xxxNEWLINE_LENGTH 32u

/* One code page, a node of the search tree ordered by ccsid. */
typedef struct CcsidRecord {
  uint32_t ccsid;
  uint32_t baseCcsid;  /* the CCSID its character-based tables are filed under */
  uint32_t sbcsCcsid;  /* single-byte part, 0 none */
  uint32_t dbcsCcsid;  /* double-byte part, 0 none */
  uint32_t encoding;   /* xxxENC_* */
  uint32_t charClass;  /* xxxCLASS_* */
  uint32_t rangeIndex; /* P entry (ASCII-based, EUC) or E entry (EUC) */
  struct CcsidRecord *left;
  struct CcsidRecord *right;
} CcsidRecord;

/* A P entry: up to three ranges of lead bytes. */
typedef struct LeadByteRanges {
  uint32_t count; /* 1..3 for an entry that was given; 0 otherwise */
  struct {
    uint32_t low;
    uint32_t high;
  } range[3];
} LeadByteRanges;

/* An E entry: the widths of EUC code sets 0 to 3. */
typedef struct CodeSetWidths {
  uint32_t count; /* 1..4 for an entry that was given; 0 otherwise */
  uint32_t width[4];
} CodeSetWidths;

/*
 * ConversionLock: readers and writers of the conversion-table cache, writers
 * first. The exclusive lock is the thread mutex itself.
 */
typedef struct ConversionLock {
  int32_t readers;        /* readers holding it */
  int32_t writersWaiting;
  int32_t readersWaiting;
  uint32_t valid;         /* 1 once built */
  ThreadMutex mutex;
  pthread_cond_t writersCond;
  pthread_cond_t readersCond;
} ConversionLock;

/* ---- set-up and queries ------------------------------------------------- */

KJM_EXPORT ReturnCode xxxInitialize(void) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xxxTerminate(void) KJM_NOEXCEPT;

/* type[0] = encoding, type[1] = charClass. */
KJM_EXPORT ReturnCode xcsQueryCCSIDType(uint32_t ccsid, uint32_t type[2]) KJM_NOEXCEPT;
/* The process CCSID when it may serve as a queue manager's CCSID. */
KJM_EXPORT ReturnCode xcsGetQMCCSID(uint32_t *ccsid) KJM_NOEXCEPT;
/* 0 compatible, xecX_W_INCOMPATIBLE_CCSIDS not, or an error. */
KJM_EXPORT ReturnCode xcsCCSIDCompatible(uint32_t first, uint32_t second) KJM_NOEXCEPT;

/* The codeset of the process's locale, terminated, into codeset (length bytes). */
KJM_EXPORT void xxxGetCodeset(char *codeset, uint32_t length) KJM_NOEXCEPT;

/* The record of a CCSID, or null. */
KJM_EXPORT const CcsidRecord *xxxFindNode(uint32_t ccsid) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode xxxCreateConvLock(ConversionLock **lock) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xxxDestroyConvLock(ConversionLock **lock) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xxxGetConvLockShr(ConversionLock *lock) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xxxReleaseConvLockShr(ConversionLock *lock) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xxxGetConvLockEx(ConversionLock *lock) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xxxReleaseConvLockEx(ConversionLock *lock) KJM_NOEXCEPT;

/* ---- small utilities ---------------------------------------------------- */

KJM_EXPORT void xcsYield(void) KJM_NOEXCEPT;
/* Writes count zero bytes to fd; the result of the last write (-1 on failure). */
KJM_EXPORT int fclear(int fd, uint32_t count) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(sizeof(LeadByteRanges) == 28, "P entry: count and three pairs");
static_assert(sizeof(CodeSetWidths) == 20, "E entry: count and four widths");
#endif

#endif

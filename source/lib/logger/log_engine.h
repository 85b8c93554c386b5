/*
 * The logger's engine (the sqlp routines) behind the interface: the files
 * with two header copies, extents, log creation and removal, start and
 * stop, the write path, the writer and the space account. Internal to the
 * logger and its writer program; the log manager uses logger_interface.h.
 */
#ifndef LOG_ENGINE_H
#define LOG_ENGINE_H

#include "logger_anchors.h"

/*
 * KJM_LOG_OMIT_SYNC: only a test-only build of the writer defines it
 * (tests/CMakeLists.txt), to leave out one sync of the writer and show that
 * the crash harness catches what that loses; the product never defines it.
 *   1 the sync of the extent directory after an extent is made at run time
 *   2 the synchronous writes of an extent made at run time
 *   3 the one sync of a group of page writes
 */

KJM_BEGIN_C

/* ---- files with two header copies and extents (log_files.cpp) ---- */
/* Opens the file (read-only when the descriptor says so) and reads its valid
   copy into header. 0x20806823 missing; 0x20806758 no valid copy or bad path. */
KJM_EXPORT ReturnCode sqlpgolf(const char *path, void *header, LogFileDesc *desc) KJM_NOEXCEPT;
/* Writes the header over the copy not written last, counter incremented. */
KJM_EXPORT ReturnCode sqlpgulf(void *header, LogFileDesc *desc) KJM_NOEXCEPT;
/* Closes a descriptor's file (flushed first). */
KJM_EXPORT ReturnCode sqlpgclf(LogFileDesc *desc) KJM_NOEXCEPT;
/* A new ExtentControl block in "HMEMSET" with an extent descriptor. */
KJM_EXPORT ReturnCode sqlpgile(SQLPDBCB *dbcb, ExtentControl **extent) KJM_NOEXCEPT;
/* Opens an extent of the log and checks its header against the log. */
KJM_EXPORT ReturnCode sqlpgole(SQLPDBCB *dbcb, ExtentControl **extent, uint32_t number,
                               uint32_t readOnly) KJM_NOEXCEPT;
/* Closes an extent and frees its block. */
KJM_EXPORT ReturnCode sqlpgcle(SQLPDBCB *dbcb, ExtentControl *extent) KJM_NOEXCEPT;
/* A second descriptor of an open extent, without O_DSYNC, kept by the calling
   process until the extent closes: the writer's writes that a following
   sqlodatasync makes durable together. -1 when none can be had; the caller
   then writes through the synchronous one. */
KJM_EXPORT int32_t hliPlainExtentDescriptor(SQLPDBCB *dbcb, ExtentControl *extent) KJM_NOEXCEPT;

/* ---- creation, formatting and removal (log_creation.cpp) ---- */
KJM_EXPORT ReturnCode sqlpgcdl(const char *logPath, char *extentDir, HlgCreationRecord *record) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpgidl(SQLPDBCB *dbcb, const char *extentDir, HlgCreationRecord *record,
                               const LSN *base, uint32_t *lastEID) KJM_NOEXCEPT;
/* Formats one extent whose header image has ExtNum, ExtSize, PId, LogID and
   firstlsn set; with closeFile clear it stays open in the ExtentControl. */
KJM_EXPORT ReturnCode sqlpgifl(SQLPDBCB *dbcb, const char *extentDir, ExtentControl *extent,
                               uint32_t closeFile) KJM_NOEXCEPT;
/* Removal types: 0 every file and the directory, 3 empty extents of the log,
   4 every extent of the log. */
KJM_EXPORT ReturnCode sqlpgler(const char *logPath, uint16_t type) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpgrml(const char *extentDir, uint32_t logId, uint16_t type) KJM_NOEXCEPT;

/* ---- start, open and stop (log_start.cpp) ---- */
/* Builds the control block from the global anchor and starts the log. */
KJM_EXPORT ReturnCode sqlpinit(HliGlobalAnchor *global) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpgint(SQLPDBCB *dbcb) KJM_NOEXCEPT;
/* In the writer: reopens every extent and positions the log at its end. */
KJM_EXPORT ReturnCode sqlpgilt(SQLPDBCB *dbcb) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpgith(SQLPDBCB *dbcb, uint32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlp_start_thread(uint32_t type) KJM_NOEXCEPT;
KJM_EXPORT void sqlp_term_gart(SQLPDBCB *dbcb, uint32_t roles) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpterm(HliGlobalAnchor *global) KJM_NOEXCEPT;

/* ---- write path (log_write_path.cpp) ---- */
#define hlgPLACE_FORCE 0x1u
#define hlgPLACE_STARTS_TRANSACTION 0x8u
/* Places a record (header, then pieces) in the ring; *lsn its first byte's LSN. */
KJM_EXPORT ReturnCode sqlpgwlg(SQLPDBCB *dbcb, uint8_t flags, const HLRH *header, uint32_t bodyLength,
                               uint16_t pieces, const void *const *addresses, const uint32_t *lengths,
                               LSN *lsn) KJM_NOEXCEPT;
/* Waits until the LSN is on disk (force: asks the writer); *written 1 when it is. */
KJM_EXPORT ReturnCode sqlpgild(SQLPDBCB *dbcb, const LSN *lsn, uint32_t *written, uint8_t force) KJM_NOEXCEPT;
/* Writer requests and their codes. */
#define hlgREQ_WRITE 1u
#define hlgREQ_CONTROL_FILE 2u
#define hlgREQ_READ 3u
#define hlgREQ_STOP 4u
#define hlgREQ_RECLAIM 5u
#define hlgREQ_ADD_EXTENT 6u
#define hlgREQ_REWRITE_HEADER 8u
/* Posts a request to the writer and waits for its completion; the writer's result. */
KJM_EXPORT ReturnCode sqlpgpst(SQLPDBCB *dbcb, uint32_t request) KJM_NOEXCEPT;

/* ---- the writer (log_writer.cpp) ---- */
KJM_EXPORT ReturnCode sqlpgwlp(SQLPDBCB *dbcb) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpgsck(SQLPDBCB *dbcb) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpgcfs(SQLPDBCB *dbcb) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpgadf(SQLPDBCB *dbcb) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpghck(SQLPDBCB *dbcb) KJM_NOEXCEPT;
/* Reads ReadPageCount pages from ReadLSN into ring page ReadTargetPage (read pages count from 0). */
KJM_EXPORT ReturnCode sqlpgarl(SQLPDBCB *dbcb) KJM_NOEXCEPT;
/* ---- reading (log_reading.cpp) ---- */
/* Reads the record at *lsn: its body into buffer (length bytes at most), its
   HLRH into header; *body the body's address, *recordLSN and *nextLSN the
   record's LSN and the next one's. 0, 0x10806702 truncated, 0x20806751,
   0x20806758, 0x20806760 end of log, 0x806761, stop codes. */
KJM_EXPORT ReturnCode sqlpgrlg(SQLPDBCB *dbcb, const LSN *lsn, uint16_t length, void *buffer, HLRH *header,
                               void **body, LSN *recordLSN, LSN *nextLSN) KJM_NOEXCEPT;
/* sqlpgarl while record writes are refused: the recovery read of the pages,
   each checked by its range and its checksum. */
KJM_EXPORT ReturnCode sqlpgrra(SQLPDBCB *dbcb) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hpiOpenExtent(SQLPDBCB *dbcb, uint32_t number, uint32_t readOnly,
                                    ExtentControl **extent) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hpiCloseExtent(SQLPDBCB *dbcb, ExtentControl *extent) KJM_NOEXCEPT;
/* The readers' extent of that number (an extent of a linear log that has left the table), opened when it is not. */
KJM_EXPORT ReturnCode hliReaderExtent(SQLPDBCB *dbcb, uint32_t number, ExtentControl **extent) KJM_NOEXCEPT;
/* The writer loop the log writer program runs. */
KJM_EXPORT ReturnCode kjlpgasn(void) KJM_NOEXCEPT;

/* ---- the space account (log_space.cpp) ---- */
#define hlgSPACE_RESERVE 1u
#define hlgSPACE_RELEASE 2u
KJM_EXPORT ReturnCode sqlpgrsp(SQLPDBCB *dbcb, uint32_t operation, uint32_t bytes, uint32_t margin) KJM_NOEXCEPT;
KJM_EXPORT void sqlpgafs(SQLPDBCB *dbcb, uint32_t pages) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpgcfg(SQLPDBCB *dbcb) KJM_NOEXCEPT;
/* Moves the head to the current restart point; the caller holds the space mutex. */
KJM_EXPORT ReturnCode sqlptrsp(SQLPDBCB *dbcb) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpgspr(SQLPDBCB *dbcb) KJM_NOEXCEPT;
/* 0x10806717 when the log is getting full (the whole-log threshold, or the per-extent
   threshold times the extents once the table holds more than the primary ones or the
   log-full flag is set), else 0. */
KJM_EXPORT ReturnCode hliLogFullWarning(const SQLPDBCB *dbcb, const LoggerProcessAnchor *anchor) KJM_NOEXCEPT;

/* The extent directory of a log path ending in '/': the path, "active", '/'. */
KJM_EXPORT ReturnCode hliExtentDirectory(const char *logPath, char *out, uint32_t size) KJM_NOEXCEPT;

KJM_END_C

/*
 * Whether a page read from the position whose data LSNs begin at low is a copy
 * of the page before: the writer puts a page begun in the round that filled
 * the page before one position beyond its own, while its own still holds that
 * page's older copy, so the page lies only one position on. (In a log written
 * before that order such a copy means the page was never written, and nothing
 * valid for it lies one position on.) Readers and recovery both ask it.
 */
inline bool hliHoldsPreviousCopy(const LogPage &p, uint64_t low) noexcept {
  if (low < hlgPAGE_SIZE) return false;
  const uint64_t lsn = hlgLSNValue(p.pageLSN), before = low - hlgPAGE_SIZE;
  return p.used != 0 && p.used <= hlgPAGE_DATA && lsn >= before && lsn < before + hlgPAGE_DATA;
}

#endif

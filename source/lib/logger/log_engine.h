/*
 * The logger's engine (the sqlp routines) behind the interface: the files
 * with two header copies, extents, log creation and removal, start and
 * stop, the write path, the writer and the space account. Internal to the
 * logger and its writer program; the log manager uses logger_interface.h.
 */
#ifndef LOG_ENGINE_H
#define LOG_ENGINE_H

#include "logger_anchors.h"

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

/* The extent directory of a log path ending in '/': the path, "active", '/'. */
KJM_EXPORT ReturnCode hliExtentDirectory(const char *logPath, char *out, uint32_t size) KJM_NOEXCEPT;

KJM_END_C

#endif

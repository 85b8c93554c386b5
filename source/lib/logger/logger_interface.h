/*
 * The logger's interface: the entry points through which the log manager
 * (and, for LSN comparison, the transaction manager) uses the recovery log.
 * Every call but the LSN routines takes the logger handle that hlgInitialise
 * hands out (an HliLocalAnchor, logger_anchors.h).
 *
 * Order in a queue manager: hlgCreateLog once when the queue manager is made;
 * hlgStartLog once when it starts; hlgInitialise per user, the record and
 * space calls with the handle, hlgTerminate per user; hlgStopLog once at the
 * end; hlgDeleteLog when the queue manager is deleted.
 *
 * Codes (hrc*): 0x20806713 not started, 0x20806707 crash recovery pending,
 * 0x20006709 log full, 0x20006708 disk full, 0x20806706 log damaged,
 * 0x20006710 log location invalid (message AKJ6710), 0x10806717 the call
 * succeeded and the log is getting full, 0x20806716 unexpected; 0x40406109
 * and 0x40406110 pass unchanged.
 */
#ifndef LOGGER_INTERFACE_H
#define LOGGER_INTERFACE_H

#include "log_sequence_numbers.h"
#include "logger_anchors.h"
#include "lqm/log/log_config.h"

KJM_BEGIN_C

typedef HliLocalAnchor *hlgHandle;

/* The program of the log writer, started from the program directory. */
#define hlgWRITER_PROGRAM "akjhasmx"

/* hlgWriteLogRecord flags */
#define hlgWRITE_FORCE 0x01u
#define hlgWRITE_USE_RESERVED 0x02u
#define hlgWRITE_RELEASE_AFTER 0x04u
#define hlgWRITE_MARGIN 0x08u
#define hlgWRITE_RESERVED_ONLY_EXTRA 0x10u
#define hlgWRITE_STARTS_TRANSACTION 0x20u
/* hlgReserveLogSpace flags */
#define hlgRESERVE_NOT_ON_HANDLE 0x1u
#define hlgRESERVE_MARGIN 0x2u
/* hlgReleaseLogSpace flags */
#define hlgRELEASE_NOT_FROM_HANDLE 0x1u
#define hlgRELEASE_ALL 0x2u
/* Restart LSN types */
#define hlgRESTART_CHECKPOINT 0u
#define hlgRESTART_OLDEST_TRANSACTION 1u
#define hlgRESTART_NEXT 2u

/*
 * Makes a new log in logPath: the control file, the extent directory and the
 * primary extents, formatted. The log type must be 0 (circular) or 2
 * (linear). A missing or unusable directory gives 0x20006710 and AKJ6710; a
 * full disk 0x20006708 and AKJ6708. Partial work is removed on failure.
 */
KJM_EXPORT ReturnCode hlgCreateLog(const char *instanceName, const char *instanceData, const char *logPath,
                                   const LogConfig *config) KJM_NOEXCEPT;
/* Removes the log's control file and the extents that carry its identity. */
KJM_EXPORT ReturnCode hlgDeleteLog(const char *instanceName, const char *instanceData,
                                   const char *logPath) KJM_NOEXCEPT;

/*
 * Starts the log of a queue manager: builds the shared control block from
 * the control file, starts the log writer (programDirectory + "akjhasmx")
 * and waits until it is ready. 0; 0x806701 started, and crash recovery must
 * run before any record is written; failures. Writes the configuration in
 * force back into *config. logPath and programDirectory end with '/'.
 */
KJM_EXPORT ReturnCode hlgStartLog(const char *instanceName, const char *instanceData, const char *logPath,
                                  const char *programDirectory, LogConfig *config) KJM_NOEXCEPT;
/* Stops the log processes, writes the log consistent and destroys the logger's set. */
KJM_EXPORT ReturnCode hlgStopLog(const char *instanceName, const char *instanceData) KJM_NOEXCEPT;
/* Attaches one user (a thread) and hands out its logger handle. */
KJM_EXPORT ReturnCode hlgInitialise(const char *instanceName, const char *instanceData,
                                    hlgHandle *handle) KJM_NOEXCEPT;
/* Detaches the user, giving back the log space its handle still reserves. */
KJM_EXPORT ReturnCode hlgTerminate(hlgHandle handle) KJM_NOEXCEPT;

/*
 * Writes one record: a 20-byte HLRH and the pieces in order. *lsn receives
 * the LSN of the record's first byte. With hlgWRITE_FORCE it returns only
 * once the record is on disk. 0 or 0x10806717 (written, the log is getting
 * full); failures.
 */
KJM_EXPORT ReturnCode hlgWriteLogRecord(hlgHandle handle, uint16_t pieces, const void *const *addresses,
                                        const uint32_t *lengths, uint32_t flags, uint32_t extra,
                                        LSN *lsn) KJM_NOEXCEPT;

/*
 * Waits until every record placed before the call, among them the record at
 * *lsn, is on disk: the force of a record written without hlgWRITE_FORCE,
 * for a caller that must not hold its locks while the disk works. Callers
 * that force at about the same time share one disk write. 0 or a failure of
 * the write (0x20806706 when the log cannot be written any more).
 */
KJM_EXPORT ReturnCode hlgForceLog(hlgHandle handle, const LSN *lsn) KJM_NOEXCEPT;
/* The same, only when the byte at *lastByte is not on disk yet. */
KJM_EXPORT ReturnCode hlgForceLogUpTo(hlgHandle handle, const LSN *lastByte) KJM_NOEXCEPT;
/* The last byte of the last record written through the handle (the null LSN: none yet). */
KJM_EXPORT LSN hlgLastByteWritten(hlgHandle handle) KJM_NOEXCEPT;

KJM_EXPORT ReturnCode hlgReserveLogSpace(hlgHandle handle, uint32_t bytes, uint32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hlgReleaseLogSpace(hlgHandle handle, uint32_t bytes, uint32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hlgSetLogRestartLSN(hlgHandle handle, const LSN *lsn, uint32_t type) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hlgQueryLogRestartLSN(hlgHandle handle, uint32_t type, LSN *lsn) KJM_NOEXCEPT;

/*
 * Reading. hlgReadLogRecord reads the body of the record that starts at lsn
 * (the HLRH is not returned). A scan reads the log forward from a record
 * start; one scan at a time in a queue manager. A scan opened while crash
 * recovery is pending is the recovery: it finds the end of the log, cuts a
 * torn last record and opens the log for writing when it reaches the end.
 * Codes: 0x10806702 the body was longer than the buffer (its first bytes
 * are there), 0x20806711 no record starts there, 0x806703 end of the log,
 * 0x20806704 a scan is open, 0x20806705 no scan is open, 0x20806706 the log
 * is damaged.
 */
#define hlgSCAN_SKIP_TRUNCATED 0x1u
KJM_EXPORT ReturnCode hlgReadLogRecord(hlgHandle handle, void *buffer, uint16_t length, uint32_t unused,
                                       LSN lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hlgScanLogBegin(hlgHandle handle, LSN lsn, uint32_t reserved) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hlgScanLogRecord(hlgHandle handle, void *buffer, uint32_t length, uint32_t flags,
                                       LSN *lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hlgScanLogEnd(hlgHandle handle) KJM_NOEXCEPT;

/* Compares the extents that hold two LSNs: negative, zero or positive. */
KJM_EXPORT int hlgCompareExtentLSNs(hlgHandle handle, const LSN *a, const LSN *b) KJM_NOEXCEPT;
/* The name of the extent file that holds the LSN. */
KJM_EXPORT ReturnCode hlgLSNToExtentName(hlgHandle handle, const LSN *lsn,
                                         char name[hlgEXTENT_NAME_LENGTH]) KJM_NOEXCEPT;

KJM_END_C

#endif

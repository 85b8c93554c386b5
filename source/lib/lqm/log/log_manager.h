/*
 * The log manager's write interface: almLogIt, the only way a record is
 * written, log-space reservation handles, and the attachment of a
 * connection to the log.
 *
 * LogManagerGlobal ("ALMG", one per queue manager, a block of the
 * persistence transaction set with its own mutex; its handle is in the
 * session anchor at byte 972), in field order: eye-catcher; version 1;
 * flags (almGLOBAL_*); records since the last checkpoint (counted records
 * and almAdjustCheckPoint weights); the record limit; the quiet record
 * minimum; bytes written since the checkpoint event was last posted; the
 * byte limit; the mutex that guards all of these; the checkpoint process's
 * mutex and the handle of the 2-byte block that carries it; the checkpoint
 * event; the pools of attach cells and of space-handle cells.
 *
 * LogManagerAttach ("ALML", one quick cell per attached connection, 72
 * bytes): eye-catcher ('?' once freed); version 1; the connection's logger
 * handle and the global block's address, each as two words (addresses of
 * the connection's own process); the cell's own HQC; flags (0x1 privileged
 * writer, 0x2 logger handle open). The connection's DapThreadAnchor keeps
 * the cell's address in its 8 bytes at offset 132 (null: not attached).
 *
 * SpaceHdl: a cell of 8 bytes, "ALSH" and the bytes reserved through it,
 * held by its owner as the 44-byte HQC; NULL_HQC means none. Only its owner
 * uses it, so its count changes without a lock.
 *
 * Locks: the global mutex, for short updates only, never across the
 * logger's write. Codes: 0, 0x20800817, 0x20800836 (log or disk full),
 * 0x20800893 and the stop codes pass; anything else from below is reported
 * and becomes 0x20800893.
 */
#ifndef LQM_LOG_LOG_MANAGER_H
#define LQM_LOG_LOG_MANAGER_H

#include "logger/logger_interface.h"
#include "lqm/log/alm_records.h"
#include "session_anchor.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

#define almCOMPONENT 2u
#define almGLOBAL_EYE "ALMG"
#define almATTACH_EYE "ALML"
#define almSPACE_EYE "ALSH"

/* LogManagerGlobal flags */
#define almGLOBAL_CHECKPOINT_REQUESTED 0x1u
#define almGLOBAL_STOP_REQUESTED 0x2u
#define almGLOBAL_LOG_STARTED 0x40u
#define almGLOBAL_LOG_FULL_REPORTED 0x80u

/* almLogIt flags */
#define almLOG_FORCE 0x1u
#define almLOG_COUNT 0x2u
#define almLOG_USE_RESERVED 0x4u
#define almLOG_RELEASE_AFTER 0x8u
#define almLOG_PRIVILEGED 0x10u
#define almLOG_STARTS_UNIT 0x20u

/* almReserveSpace flags */
#define almRESERVE_PRIVILEGED 0x10u
/* almReleaseSpace: everything the handle holds */
#define almRELEASE_ALL 0xFFFFFFFFu

/* LogManagerAttach flags */
#define almATTACH_PRIVILEGED 0x1u
#define almATTACH_HANDLE_OPEN 0x2u

/* Where the persistence layer's records keep the log manager's words. */
#define almSESSION_GLOBAL_OFFSET 972u  /* HSHMEMB in the session anchor */
#define almTHREAD_ANCHOR_OFFSET 132u   /* 8 bytes in the DapThreadAnchor */
#define almTHREAD_ANCHOR_BYTES 16932u

typedef struct LogManagerGlobal {
  char StrucId[4];
  uint32_t Version;
  uint32_t Flags;
  int32_t RecordsSinceCheckpoint;
  uint32_t RecordLimit;
  uint32_t QuietRecordMinimum;
  int32_t BytesSincePost;
  uint32_t ByteLimit;
  HMTX Mutex;
  HMTX CheckpointMutex;
  HSHMEMB CheckpointMutexBlock;
  HEV CheckpointEvent;
  HQCB AttachPool;
  HQCB SpacePool;
} LogManagerGlobal;

typedef struct LogManagerAttach {
  char StrucId[4];
  uint32_t Version;
  zutLocalAddress LoggerHandle;
  zutLocalAddress Global;
  HQC Self;
  uint32_t Flags;
} LogManagerAttach;

typedef struct SpaceHandleCell {
  char StrucId[4];
  uint32_t Reserved;
} SpaceHandleCell;

typedef HQC SpaceHdl;

/*
 * Writes one record: the ALRH at record (its data may follow it directly),
 * then the pieces (a single piece with a null address stands for the bytes
 * behind the header). pieces 0..8, a whole record at most 16000 bytes
 * (0x20807401 beyond). Space: with almLOG_USE_RESERVED the record's space
 * (its length + 20) is drawn from handle, what it lacks reserved now; extra
 * bytes are reserved onto handle. *lsn the record's LSN. A full log gives
 * 0x20800836 and message AKJ7463 once per episode.
 */
KJM_EXPORT ReturnCode almLogIt(const DapContext *context, ALRH *record, uint32_t flags, uint32_t pieces,
                               const void *const *addresses, const uint32_t *lengths, uint32_t extra,
                               SpaceHdl handle, LSN *lsn) KJM_NOEXCEPT;
/*
 * Returns once the record at *lsn (written without almLOG_FORCE) and every
 * record before it is on disk. Meant for a record written under a lock that
 * others wait for: the lock goes first, then the wait, so that concurrent
 * callers share one disk write. A null lsn: everything placed so far. 0,
 * 0x20807404 without an attached log, 0x20800893 and the stop codes.
 */
KJM_EXPORT ReturnCode almForceLog(const DapContext *context, const LSN *lsn) KJM_NOEXCEPT;
/*
 * The connection's own records written so far made durable: *mark is what
 * almRecordsMark gave (the last byte of the connection's last record then);
 * nothing is waited for when the log is on disk beyond it already.
 */
KJM_EXPORT ReturnCode almForceOwnRecords(const DapContext *context, const LSN *mark) KJM_NOEXCEPT;
KJM_EXPORT LSN almRecordsMark(const DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode almAllocateSpaceHdl(const DapContext *context, SpaceHdl *handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode almReleaseSpaceHdl(const DapContext *context, SpaceHdl handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode almReserveSpace(const DapContext *context, SpaceHdl handle, uint32_t bytes,
                                      uint32_t flags) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode almReleaseSpace(const DapContext *context, SpaceHdl handle, uint32_t bytes) KJM_NOEXCEPT;
/* The bytes a handle holds (0 for NULL_HQC). */
KJM_EXPORT uint32_t almSpaceHdlReserved(SpaceHdl handle) KJM_NOEXCEPT;
/* Attaches the connection (idempotent) and detaches it. */
KJM_EXPORT ReturnCode almInitialise(const DapContext *context) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode almTerminate(const DapContext *context) KJM_NOEXCEPT;
/*
 * Moves the log's restart point for transactions (the oldest-transaction
 * LSN; the null LSN: no unit of work holds the log). A log getting full is
 * not a failure; while the log is reported full a checkpoint is requested,
 * since the head may now move on. 0, 0x20807404 without an attached log,
 * 0x20800893 and the stop codes.
 */
KJM_EXPORT ReturnCode almSetOldestTranLSN(const DapContext *context, LSN lsn) KJM_NOEXCEPT;
/* Adds the weight to the record count; may wake the checkpoint process. */
KJM_EXPORT ReturnCode almAdjustCheckPoint(const DapContext *context, int32_t weight) KJM_NOEXCEPT;

/*
 * The global block's life, as the log manager's start and stop build and
 * free it: allocated in set with its mutex, the checkpoint process's mutex,
 * the checkpoint event and the two cell pools, its handle kept in the
 * session anchor. logStarted sets almGLOBAL_LOG_STARTED.
 */
KJM_EXPORT ReturnCode alsInitGlobal(const DapContext *context, HSHMEMS set, uint32_t recordLimit,
                                    uint32_t quietMinimum, uint32_t byteLimit, uint32_t logStarted) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode alsTermGlobal(const DapContext *context) KJM_NOEXCEPT;
/* Marks an attached connection a privileged writer: its records may use the log's margin. */
KJM_EXPORT void almMarkPrivileged(const DapContext *context) KJM_NOEXCEPT;
/* The logger handle of an attached connection, or null. */
KJM_EXPORT hlgHandle almLoggerHandle(const DapContext *context) KJM_NOEXCEPT;
/*
 * The record that starts at lsn into the buffer (at most length bytes), its
 * ThisLSN set to lsn. 0; 0x20807431 when no record starts there; 0x20807404
 * when the connection has no open logger handle; 0x20800893 (reported) for
 * anything else the logger answers, a record longer than the buffer among it.
 */
KJM_EXPORT ReturnCode almRetrieveLog(const DapContext *context, LSN lsn, void *buffer, uint16_t length) KJM_NOEXCEPT;
/* The queue manager's global block in this process, or null. */
KJM_EXPORT LogManagerGlobal *almGlobal(void) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(LogManagerGlobal) == 272 && offsetof(LogManagerGlobal, Mutex) == 32 &&
                  offsetof(LogManagerGlobal, CheckpointEvent) == 156 && offsetof(LogManagerGlobal, SpacePool) == 236,
              "LogManagerGlobal layout");
static_assert(sizeof(LogManagerAttach) == 72 && offsetof(LogManagerAttach, Self) == 24, "LogManagerAttach layout");
static_assert(sizeof(SpaceHandleCell) == 8, "a space handle's cell is 8 bytes");
static_assert(almSESSION_GLOBAL_OFFSET + sizeof(HSHMEMB) <= offsetof(SessionAnchor, QMName),
              "the log manager's handle lies in the session anchor's persistence section");
#endif

#endif

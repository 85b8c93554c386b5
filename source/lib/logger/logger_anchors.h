/*
 * The logger's anchors and its shared control block.
 *
 * Every process that uses the logger works through four records:
 *   LoggerProcessAnchor  one per queue manager: the caller's area of the
 *                        "HMEMSET" control block (logger_services.h), the same
 *                        block in every process, reached through kjlz_krcbp;
 *   HliGlobalAnchor      one shared block found from the process anchor;
 *   HliLocalAnchor       private to one user of the logger interface: the
 *                        logger handle passed to every interface call;
 *   SQLPDBCB             one shared block per queue manager with everything
 *                        the processes share about the log: the live
 *                        control-file image, the LSN positions, the write
 *                        ring and the semaphores that guard them.
 * Shared records name each other by HSHMEMB only; addresses live in locals
 * and in the private local anchor.
 *
 * Lock order (all logger mutexes are leaves of the queue manager's order):
 * record mutex -> control-file mutex -> page mutex (one, or two while the
 * writer copies a page forward) -> control-file mutex (nested only for the
 * full-page tail); force mutex -> written-LSN mutex; the written-LSN and
 * force mutexes are taken only after the record mutex is released.
 * A holder that dies hands its mutex on with 0x40406110 and the logger stops.
 */
#ifndef LOGGER_ANCHORS_H
#define LOGGER_ANCHORS_H

#include "log_formats.h"
#include "logger_services.h"
#include "lqm/log/log_config.h"
#include "os_primitives.h"

KJM_BEGIN_C

/* The longest log path (without terminator) whose extent directory
   (the path and "active/") still fits the control block's 255 bytes. */
#define hlgMAX_LOG_PATH 247u
#define hlgLOG_PATH_BYTES 256u
#define hlgEXTENT_DIR_BYTES 255u
#define hlgINSTANCE_NAME_BYTES 64u
#define hlgINSTANCE_DATA_BYTES 1024u
#define hlgPROGRAM_DIR_BYTES 1024u

/* Log flags of the process anchor. */
#define hlgFLAG_STARTED 0x1u
#define hlgFLAG_RECOVERY_PENDING 0x2u
#define hlgFLAG_RECOVERY_START 0x4u
#define hlgFLAG_SCAN_ACTIVE 0x8u

/* The process anchor's wait/post areas; the fourth is the start-up area. */
#define hlgAREA_COUNT 6u
#define hlgAREA_STARTUP 3u

/* Placeholders nothing interprets. */
#define hlgLOG_NAME "KJBOGUS"
#define hlgPLACEHOLDER_PATH "/var/kjm/vlhurg"
#define hlgPLACEHOLDER_TEXT "QUACK QUACK"
#define hlgGLOBAL_ANCHOR_EYE "DBCB"
#define hlgDBCB_EYE "SQLPDBCB "

/*
 * The creation record ("LCFS", 64 bytes), kept in the process anchor while
 * a log is made:
 *   offset size
 *        0    4  number of the first extent (0 for a new log)
 *        4    2  soft-maximum percentage
 *        6    2  primary extents         8 2 secondary extents   10 2 pages
 *       12    2  creation flags: 0x1 linear, 0x2 user exit
 *       14    2  continuation flags: 0x10 or 0x20 take the first extent
 *                number and PId from the record and the control file
 *       16    4  log identity (LogId)
 *       20    8  base LSN (zero for a new log)
 *       28   28  reserved
 *       56    4  control-file descriptor during creation
 *       60    4  creation-marker descriptor during creation
 */
typedef struct HlgCreationRecord {
  uint32_t FirstExtent;
  uint16_t SoftMaxPercent;
  uint16_t Primary;
  uint16_t Secondary;
  uint16_t Pages;
  uint16_t CreationFlags;
  uint16_t ContinuationFlags;
  uint32_t LogId;
  LSN BaseLSN;
  uint8_t Reserved[28];
  int32_t ControlFd;
  int32_t MarkerFd;
} HlgCreationRecord;

#define hlgCREATE_LINEAR 0x1u
#define hlgCREATE_USER_EXIT 0x2u

/*
 * LoggerProcessAnchor (3192 bytes), in field order: the global anchor's
 * block handle and whether it exists; six wait/post areas (the fourth the
 * start-up area on which a log process posts its start result); the mutex
 * that guards sqlpinit; the log path; the copy of the control block's start
 * word; the formatter role byte; a second mutex; the log flags; the
 * initialisation count (users attached in the whole queue manager) and its
 * mutex, which also guards log flag 0x8; 16 cleared bytes; the creation
 * record; two descriptors of the delete command; the log-full warning
 * percentage and thresholds; the instance name and data that identify the
 * queue manager's subpool; the program directory (ending in '/'); the two
 * formatter queue names; the formatter's process id (0 before it starts)
 * and its start time, by which the writer tells that it still runs; the
 * writer's process id and start time, by which whoever waits for the writer
 * tells that it has died and will never answer.
 */
typedef struct LoggerProcessAnchor {
  HSHMEMB GlobalAnchor;
  uint32_t GlobalPresent;
  WaitPostArea Areas[hlgAREA_COUNT];
  HosSem InitMutex;
  char LogPath[hlgLOG_PATH_BYTES];
  uint16_t StartWord;
  uint8_t FormatterRole;
  uint8_t Reserved0;
  HosSem SecondMutex;
  uint32_t LogFlags;
  uint32_t InitCount;
  HosSem InitCountMutex;
  uint8_t Cleared[16];
  HlgCreationRecord Creation;
  int32_t DeleteFds[2];
  uint32_t WarnPercent;
  uint32_t WarnPerExtent;
  uint32_t WarnWholeLog;
  char InstanceName[hlgINSTANCE_NAME_BYTES];
  char InstanceData[hlgINSTANCE_DATA_BYTES];
  char ProgramDir[hlgPROGRAM_DIR_BYTES];
  char FormatterQueues[2][sqloQUEUE_NAME_LENGTH];
  uint8_t Reserved0b[2];
  int32_t FormatterPid;
  uint32_t FormatterStart[2]; /* low and high word: the block is only 4-aligned */
  int32_t WriterPid;
  uint32_t WriterStart[2];
  uint8_t Reserved[84];
} LoggerProcessAnchor;

#define hlgPROCESS_ANCHOR_BYTES 3192u

/*
 * HliGlobalAnchor (836 bytes of "HMEMSET"), in field order: "DBCB"; a zero
 * word; the SQLPDBCB's handle (null until sqlpinit); the log name; the log
 * path; "QUACK QUACK"; zero; the soft-maximum percentage, primary and
 * secondary extents and pages per extent (LogConfig); the log path again; an
 * empty string; zero; the log type (0, 2, 6); the buffer pages; zero.
 */
typedef struct HliGlobalAnchor {
  char StrucId[4];
  uint32_t Zero1;
  HSHMEMB Dbcb;
  char LogName[9];
  char LogPath[hlgLOG_PATH_BYTES];
  char Text[22];
  uint8_t Pad;
  uint16_t Zero2;
  uint16_t SoftMaxPercent;
  uint16_t Primary;
  uint16_t Secondary;
  uint16_t Pages;
  char LogPath2[hlgLOG_PATH_BYTES];
  char Empty[230];
  uint16_t Zero3;
  uint16_t LogType;
  uint16_t BufferPages;
  uint16_t Zero4;
} HliGlobalAnchor;

#define hlgGLOBAL_ANCHOR_BYTES 836u

struct SQLPDBCB;

/*
 * HliLocalAnchor, the logger handle (private storage of one user): the
 * attached word (1 between hlgInitialise and hlgTerminate) and a scan word;
 * the scan LSN; the process anchor; the log space this handle reserved and
 * has not used (bytes); the control block; the last byte of the last record
 * written through it. Private, so it holds addresses.
 */
typedef struct HliLocalAnchor {
  uint32_t Attached;
  uint32_t ScanWord;
  LSN ScanLSN;
  LoggerProcessAnchor *ProcessAnchor;
  uint32_t Reserved;
  uint32_t Pad;
  struct SQLPDBCB *Dbcb;
  LSN LastByte; /* the last byte of the last record written through this handle */
} HliLocalAnchor;

/* State flags of the control block. */
#define hlgSTATE_WRITES_REFUSED 0x0001u
#define hlgSTATE_END_REACHED 0x0008u
#define hlgSTATE_NOTHING_MORE 0x0010u
#define hlgSTATE_LAST_PAGE_PARTIAL 0x0100u
#define hlgSTATE_READ_OWN_POSITION 0x0200u
#define hlgSTATE_ACCEPT_OTHER_LOG 0x2000u
#define hlgSTATE_ARCHIVE_PENDING 0x4000u
#define hlgSTATE_RECOVERY_STARTED 0x8000u
#define hlgSTATE_RECOVERY_BITS 0x8019u /* 0x1, 0x8, 0x10, 0x8000: cleared by the first record after recovery */
/* DeleteFlags */
#define hlgDELETE_WAITING 0x1u
#define hlgDISK_FULL_REPORTED 0x2u

#define hlgMAX_RING_PAGES 32u
#define hlgMIN_RING_PAGES 4u
#define hlgREAD_PAGES 4u
#define hlgREAD_AREA_BYTES 16384u
/* ReadMode of a recovery read: the read-ahead, the reload of the log's last
   page, or the clearing of the pages behind the end (ReadPageCount from ReadLSN's). */
#define hlgREAD_AHEAD 0u
#define hlgREAD_RELOAD 1u
#define hlgREAD_CLEAR 2u

/*
 * SQLPDBCB (11312 bytes of "HMEMSET"). The writer is the log writer process;
 * callers are the queue-manager processes writing records.
 *   eye-catcher "SQLPDBCB ", log name, start word;
 *   ExtentDir    the log path and "active/", read by all who open extents
 *   LogPath      ends with '/'
 *   ControlDesc  the control file's descriptor (used by the writer)
 *   Live         the current control-file header; changed only under the
 *                control-file mutex (with nextlsn, taillsn, lowtranlsn,
 *                minbufflsn, headlsn, the extent table and the delete range)
 *   Snapshot     the copy the writer takes under that mutex and writes
 *   WriterError  the writer's last failure, delivered once to the next requester
 *   the mutexes and areas: control-file, written-LSN (written, force LSN,
 *   deferred-force count), force (one caller asks the writer at a time),
 *   reader, record (one record copied into the ring at a time), a sixth;
 *   the writer's request and reply areas, two write-completion areas used
 *   alternately, the archive and space mutexes;
 *   LogState     0, 0x20806757 needs crash recovery, 0x20806758 unusable
 *   StateFlags   hlgSTATE_*
 *   the ring: current page, block handle (16384 bytes of read pages, then
 *   RingPages LogPages), page count, one mutex per page, next page to write;
 *   the positions: full-page tail, written LSN, flushed tail, write target,
 *   force LSN, current extent slot and page and the two extent counters
 *   (start slot and page) that follow them;
 *   the space account: capacity, used, margin, log-full flag;
 *   the writer's two request words: WritePending (under the written-LSN
 *   mutex) and OtherRequest (under the force mutex);
 *   the reader fields, the formatter and archive queues, the reader extent,
 *   the delete range and its flags.
 */
typedef struct SQLPDBCB {
  char StrucId[11];
  char LogName[9];
  uint16_t StartWord;
  char ExtentDir[hlgEXTENT_DIR_BYTES];
  char LogPath[267];
  uint32_t Zero;
  LogFileDesc ControlDesc;
  LFH Live;
  LFH Snapshot;
  uint32_t WriterError;
  HSHMEMB GlobalAnchor;
  HosSem ControlMutex;
  HosSem WrittenMutex;
  HosSem ForceMutex;
  HosSem ReaderMutex;
  HosSem RecordMutex;
  HosSem SixthMutex;
  WaitPostArea WriterRequest;
  WaitPostArea WriterReply;
  WaitPostArea WriteDone[2];
  HosSem ArchiveMutex;
  HosSem SpaceMutex;
  uint32_t LogState;
  uint32_t StateFlags;
  uint16_t CurrentRingPage;
  uint16_t Pad1;
  HSHMEMB Ring;
  uint32_t ReaderWord;
  uint32_t RingPages;
  uint32_t DeferredForceCount;
  LSN FullPageTail;
  uint32_t WriterRunning;
  uint32_t CurrentSlot;
  uint32_t CurrentPage;
  uint32_t StartSlot;
  uint32_t StartPage;
  uint32_t Capacity;
  uint32_t Used;
  uint32_t Margin;
  uint8_t LogFull;
  uint8_t Pad2[3];
  HosSem PageMutex[hlgMAX_RING_PAGES];
  uint32_t WriteAreaIndex;
  LSN WriteTarget;
  LSN ForceLSN;
  LSN ReadLSN;
  uint32_t ReadPageCount;
  uint32_t ReadTargetPage;
  uint16_t NextPageToWrite;
  uint8_t ControlDirty;
  uint8_t Pad3;
  LSN WrittenLSN;
  LSN FlushedTail;
  SqloQueueHandle FormatQueue;
  SqloQueueHandle ArchiveQueue;
  SqloQueueHandle ReplyQueue;
  char ReplyQueueName[sqloQUEUE_NAME_LENGTH];
  uint8_t FormatQueueOpen;
  uint8_t ArchiveQueueOpen;
  uint8_t Pad4;
  uint32_t FormatterNextNumber;
  HSHMEMB ReaderExtent;
  uint32_t DeleteFirst;
  uint32_t DeleteLast;
  uint32_t DeleteFlags;
  uint32_t SecondaryInUse;
  uint32_t NextExtentNumber;
  uint32_t PagesRead;
  uint32_t WritePending;  /* a write request is posted and its target not yet taken */
  uint32_t OtherRequest;  /* the request code of a caller of sqlpgpst, until the writer takes it */
  uint32_t WriteCompletions; /* counts the writes the writer finished (read without a lock) */
  uint8_t ConfigRefused;
  uint8_t Pad5[3];
  /* Recovery reading: pages of the last read-ahead not yet consumed, the
     ring index of the next one, where the next read-ahead starts, the
     archive exit's result of the last failed retrieval (kept for dumps), and
     what the next recovery read is for (hlgREAD_*). */
  uint32_t BufferedPages;
  uint32_t BufferedPage;
  LSN ReadAheadLSN;
  uint32_t RetrieveResult;
  uint32_t ReadMode;
  uint32_t FormatRequestsOut; /* format requests sent and not yet answered (writer only) */
  uint8_t Reserved[24];
} SQLPDBCB;

#define hlgDBCB_BYTES 11312u

/* The process's logger anchor: set by every process that connects to "HMEMSET". */
KJM_EXPORT extern LoggerProcessAnchor *kjlz_krcbp;

KJM_EXPORT ReturnCode hliGlobalAnchorInit(LoggerProcessAnchor *anchor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hliGlobalAnchorTerm(LoggerProcessAnchor *anchor) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hliConfigureLog(LoggerProcessAnchor *anchor, const char *logPath,
                                      const LogConfig *config) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hliCreateLocalAnchor(LoggerProcessAnchor *anchor, HliLocalAnchor **handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode hliDeleteLocalAnchor(HliLocalAnchor *handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode InitDBCBSems(SQLPDBCB *dbcb) KJM_NOEXCEPT;
/* Deletes the semaphores InitDBCBSems made, in its order; the first failure. */
KJM_EXPORT ReturnCode hliTermDBCBSems(SQLPDBCB *dbcb) KJM_NOEXCEPT;

/* The global anchor of this process's queue manager (null when none); always 0. */
KJM_EXPORT ReturnCode sqledbcb(uint32_t unused, HliGlobalAnchor **global) KJM_NOEXCEPT;
/* The control block of this process's queue manager, or null. */
KJM_EXPORT SQLPDBCB *hliControlBlock(void) KJM_NOEXCEPT;
/* The ring's pages: the read pages first, then RingPages write pages. */
KJM_EXPORT LogPage *hliRingPages(SQLPDBCB *dbcb) KJM_NOEXCEPT;

/* The extent-table slot of an LSN, with its page and offset in the page. */
KJM_EXPORT uint32_t sqlpgchd(const SQLPDBCB *dbcb, uint32_t *offset, uint32_t *page, const LSN *lsn) KJM_NOEXCEPT;
/* A report of the logger's engine: the data under "sqlt_errlog_data" and errno. */
KJM_EXPORT void sqlperr(uint32_t component, uint32_t index, uint32_t probe, uint32_t unused, uint32_t length,
                        const void *data) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(HlgCreationRecord) == 64 && offsetof(HlgCreationRecord, LogId) == 16 &&
                  offsetof(HlgCreationRecord, BaseLSN) == 20 && offsetof(HlgCreationRecord, ControlFd) == 56,
              "creation record layout");
static_assert(sizeof(LoggerProcessAnchor) == hlgPROCESS_ANCHOR_BYTES && alignof(LoggerProcessAnchor) == 4,
              "the process anchor is 3192 bytes, in a block aligned to 4");
static_assert(sizeof(HliGlobalAnchor) == hlgGLOBAL_ANCHOR_BYTES, "the global anchor is 836 bytes");
static_assert(sizeof(SQLPDBCB) == hlgDBCB_BYTES, "the control block is 11312 bytes");
static_assert(offsetof(SQLPDBCB, Live) % 4 == 0 && offsetof(SQLPDBCB, PageMutex) % 4 == 0,
              "control block words are aligned");
static_assert(std::is_standard_layout_v<SQLPDBCB> && std::is_standard_layout_v<LoggerProcessAnchor> &&
                  std::is_standard_layout_v<HliGlobalAnchor>,
              "logger anchors are plain");
static_assert(hlgMAX_LOG_PATH + sizeof(hlgEXTENT_DIR_NAME) + 1 <= hlgEXTENT_DIR_BYTES,
              "the longest log path leaves room for the extent directory");

/* The writer's start time, as its two words keep it. */
inline uint64_t hlgWriterStart(const LoggerProcessAnchor &a) noexcept {
  return (static_cast<uint64_t>(a.WriterStart[1]) << 32) | a.WriterStart[0];
}

/* The formatter's start time, as its two words keep it. */
inline uint64_t hlgFormatterStart(const LoggerProcessAnchor &a) noexcept {
  return (static_cast<uint64_t>(a.FormatterStart[1]) << 32) | a.FormatterStart[0];
}

/* The log's extent size in bytes. */
inline uint32_t hlgExtentBytes(const LFH &lfh) noexcept { return static_cast<uint32_t>(lfh.logsize) * hlgPAGE_SIZE; }
#endif

#endif

/*
 * The log formatter and archiver of a linear log, and the log writer's side
 * of its queues.
 *
 * A linear log keeps every extent, so the writer asks the formatter process
 * (akjharmx, running kjlpgart) to format the next extent while the current
 * one fills; with the archive user exit a filled extent is also handed to the
 * exit program akjhexit, and an extent the exit archived is marked so that
 * reclaim may give it up. Requests and replies are System V messages (the
 * logger's sqlo queue operations): the writer sends on the formatter's
 * request queue, whose name the formatter publishes in the process anchor,
 * and reads every reply on its own private reply queue, whose name each
 * request carries.
 *
 * Records owned here: the two message layouts below and the formatter's pid
 * in the process anchor. Locks: the formatter holds the control block's
 * archive mutex for its whole run (the log's stop waits on it); it takes the
 * control-file mutex only to report a full disk once. The writer's side runs
 * in the writer process; sqlpgmar and sqlpgmfm are called with the
 * control-file mutex held, sqlpgmrf and sqlpgmrp take it themselves.
 *
 * Crash: a formatter killed in the middle of an extent leaves a file that no
 * table lists; the next request for that number formats it again from
 * nothing. A reply not yet taken when the writer stops is lost with its
 * queue, and the extent it names is formatted again at the next start.
 */
#ifndef LQM_LOG_ARCHIVE_H
#define LQM_LOG_ARCHIVE_H

#include "logger/logger_anchors.h"

KJM_BEGIN_C

/* The formatter program, started from the logger's program directory. */
#define hlgFORMATTER_PROGRAM "akjharmx"
/* The archive user exit, run from the same directory by its absolute path. */
#define hlgUSER_EXIT_PROGRAM "akjhexit"

/* Message types. */
#define hlgMSG_ARCHIVE 0u
#define hlgMSG_RETRIEVE 1u
#define hlgMSG_FORMAT 2u
#define hlgMSG_STOP 3u

/* The formatter role byte of the process anchor, and the published queue names. */
#define hlgROLE_USER_EXIT 0x1u
#define hlgROLE_LOG_RETAIN 0x2u
#define hlgQUEUE_USER_EXIT 0u
#define hlgQUEUE_LOG_RETAIN 1u

#define hlgMAX_ARCHIVE_WAITING 70u
#define hlgMAX_RETRIEVE_WAITING 75u
#define hlgRETRY_SECONDS 300u
#define hlgRETRY_PAUSE_SECONDS 30u
#define hlgREPLY_QUEUE_BYTES 20u

/*
 * Format request and reply (296 bytes):
 *   offset size
 *        0    4  length word of the queue operations (the text after it)
 *        4    2  type 2
 *        6    2  reserved
 *        8    4  result, filled by the formatter
 *       12   20  name of the writer's reply queue
 *       32    4  extent number to format
 *       36    4  pages per extent
 *       40    4  log identity (LogId)
 *       44  252  extent directory path
 */
typedef struct HlgFormatMessage {
  uint32_t Length;
  uint16_t Type;
  uint16_t Reserved1;
  uint32_t Result;
  char ReplyQueue[hlgREPLY_QUEUE_BYTES];
  uint32_t ExtNum;
  uint32_t ExtSize;
  uint32_t LogId;
  char ExtentDir[252];
} HlgFormatMessage;

/*
 * Archive request and reply (816 bytes):
 *   offset size
 *        0    4  length word of the queue operations (the text after it)
 *        4    2  type: 0 ARCHIVE, 1 RETRIEVE
 *        6    2  reserved
 *        8    4  result: the exit's return code
 *       12   20  name of the writer's reply queue
 *       32    4  earliest time of the next attempt (seconds, GMT); 0 at first
 *       36    4  extent number
 *       40  255  log path
 *      295    9  log name
 *      304    3  first two characters of the log path
 *      307  256  extent directory path
 *      563   13  extent file name
 *      576  240  reserved
 */
typedef struct HlgArchiveMessage {
  uint32_t Length;
  uint16_t Type;
  uint16_t Reserved1;
  uint32_t Result;
  char ReplyQueue[hlgREPLY_QUEUE_BYTES];
  uint32_t NextAttempt;
  uint32_t ExtNum;
  char LogPath[255];
  char LogName[9];
  char PathPrefix[3];
  char ExtentDir[256];
  char FileName[hlgEXTENT_NAME_LENGTH];
  uint8_t Reserved2[240];
} HlgArchiveMessage;

/* The stop message (28 bytes): the length word, then type 3. */
typedef struct HlgStopMessage {
  uint32_t Length;
  uint32_t Type;
  uint8_t Reserved[20];
} HlgStopMessage;

#define hlgFORMAT_MESSAGE_BYTES 296u
#define hlgARCHIVE_MESSAGE_BYTES 816u
#define hlgSTOP_MESSAGE_BYTES 28u

/*
 * The formatter's clock: the time in seconds (GMT) and a pause. The system's
 * clock unless a caller in the formatter's own process sets another (a test
 * drives the exit's retry time this way); null puts the system's back.
 */
typedef struct HlgArchiveClock {
  uint32_t (*Now)(void);
  void (*Rest)(uint32_t seconds);
} HlgArchiveClock;
KJM_EXPORT void hlgSetArchiveClock(const HlgArchiveClock *clock) KJM_NOEXCEPT;

/* The formatter loop akjharmx runs; ends at a stop message. */
KJM_EXPORT ReturnCode kjlpgart(void) KJM_NOEXCEPT;
/* Runs the exit for the message and stores its return code in it. */
KJM_EXPORT ReturnCode sqlpgiue(HlgArchiveMessage *message) KJM_NOEXCEPT;

/* ---- the writer's side ---- */
KJM_EXPORT ReturnCode sqlpgmfm(SQLPDBCB *dbcb) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpgmar(SQLPDBCB *dbcb, uint32_t number) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpgmrf(SQLPDBCB *dbcb, uint32_t wait) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode sqlpgmrp(SQLPDBCB *dbcb, uint32_t *number) KJM_NOEXCEPT;

/* In the writer at its start: opens the formatter's queue and creates the reply queue. */
KJM_EXPORT ReturnCode hliOpenFormatterQueues(SQLPDBCB *dbcb) KJM_NOEXCEPT;
/* In the writer at its end: removes the reply queue. */
KJM_EXPORT void hliCloseFormatterQueues(SQLPDBCB *dbcb) KJM_NOEXCEPT;
/* Under the control-file mutex, when the writer has filled the extent in slot. */
KJM_EXPORT void hliExtentFilled(SQLPDBCB *dbcb, uint32_t slot) KJM_NOEXCEPT;
/*
 * Adding an extent to a linear log without the exit: *taken 1 when the
 * formatter's extent joined the table; 0 when the writer formats it itself
 * (the formatter has none outstanding, or has ended).
 */
KJM_EXPORT ReturnCode hliTakeFormattedExtent(SQLPDBCB *dbcb, uint32_t *taken) KJM_NOEXCEPT;
/* At the writer's stop: takes every reply still waiting. */
KJM_EXPORT ReturnCode hliDrainFormatterReplies(SQLPDBCB *dbcb) KJM_NOEXCEPT;
/*
 * Asks the archive exit for the copy of an extent that is missing (RETRIEVE,
 * priority 15). With wait (crash recovery, while nothing else is written)
 * it waits for the reply, as long as the formatter lives; the exit's
 * failure, or 28 when the request cannot be queued, goes into
 * RetrieveResult. 0 when asked (and, waiting, answered).
 */
KJM_EXPORT ReturnCode hliRetrieveExtent(SQLPDBCB *dbcb, uint32_t number, uint32_t wait) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(HlgFormatMessage) == hlgFORMAT_MESSAGE_BYTES && offsetof(HlgFormatMessage, Type) == 4 &&
                  offsetof(HlgFormatMessage, Result) == 8 && offsetof(HlgFormatMessage, ReplyQueue) == 12 &&
                  offsetof(HlgFormatMessage, ExtNum) == 32 && offsetof(HlgFormatMessage, ExtSize) == 36 &&
                  offsetof(HlgFormatMessage, LogId) == 40 && offsetof(HlgFormatMessage, ExtentDir) == 44,
              "format message layout");
static_assert(sizeof(HlgArchiveMessage) == hlgARCHIVE_MESSAGE_BYTES && offsetof(HlgArchiveMessage, Type) == 4 &&
                  offsetof(HlgArchiveMessage, Result) == 8 && offsetof(HlgArchiveMessage, ReplyQueue) == 12 &&
                  offsetof(HlgArchiveMessage, NextAttempt) == 32 && offsetof(HlgArchiveMessage, ExtNum) == 36 &&
                  offsetof(HlgArchiveMessage, LogPath) == 40 && offsetof(HlgArchiveMessage, LogName) == 295 &&
                  offsetof(HlgArchiveMessage, PathPrefix) == 304 && offsetof(HlgArchiveMessage, ExtentDir) == 307 &&
                  offsetof(HlgArchiveMessage, FileName) == 563 && offsetof(HlgArchiveMessage, Reserved2) == 576,
              "archive message layout");
static_assert(sizeof(HlgStopMessage) == hlgSTOP_MESSAGE_BYTES, "stop message layout");
static_assert(std::is_standard_layout_v<HlgFormatMessage> && std::is_standard_layout_v<HlgArchiveMessage>,
              "messages are plain");
static_assert(sqloQUEUE_NAME_LENGTH <= hlgREPLY_QUEUE_BYTES, "a queue name fits the message");
#endif

#endif

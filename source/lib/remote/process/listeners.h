/*
 * The listener interface: the start of the listener program for a queue
 * manager (ccxStartListener) and the query of the listener programs that run
 * (ccxQueryListeners, GetListenerInfo), with the listener record each of them
 * answers a query with.
 *
 * ListenerRecord (224 bytes, native byte order), what runkjlsr answers:
 *   offset size
 *        0    4  "RLSN"
 *        4    4  version 1
 *        8   48  queue manager name, blank padded
 *       56    4  transport type (2 TCP)
 *       60    4  port it listens on (-1 while it is not listening yet)
 *       64    4  backlog
 *       68    4  process id
 *       72    8  start time (seconds since the epoch)
 *       80  144  reserved, zero
 *
 * No state, no locks: a query connects to each listener's job pipe in turn.
 */
#ifndef REMOTE_PROCESS_LISTENERS_H
#define REMOTE_PROCESS_LISTENERS_H

#include <stdint.h>

#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define ccxLISTENER_RECORD_VERSION 1

typedef struct ListenerRecord {
  char StrucId[4];
  int32_t Version;
  char QMgrName[48];
  int32_t TransportType;
  int32_t Port;
  int32_t Backlog;
  int32_t ProcessId;
  int64_t StartTime;
  uint8_t Reserved[144];
} ListenerRecord;

/*
 * ListenerStartBlock: what ccxStartListener is given, the comms parameters'
 * layout (500 bytes):
 *   offset size
 *        0    4  "CCXP"
 *        4    2  transport type (unsigned 16-bit)
 *        6    6  0xFF
 *       12   48  blanks, the queue manager's name once ccxStartListener copied it
 *       60  440  0xFF (port and backlog -1: the listener's defaults)
 */
typedef struct ListenerStartBlock {
  char StrucId[4];
  uint16_t TransportType;
  uint8_t Reserved1[6];
  char QMgrName[48];
  uint8_t Reserved2[440];
} ListenerStartBlock;

/*
 * Starts the listener program for the work area's queue manager, connecting
 * for the call when the work area has no connection: 0; 0x20009508 (no
 * connection), 0x20009509 and 0x20009530 (the queue manager's name cannot be
 * inquired), 0x20009217 (the program cannot be started), or the transport's
 * code; recorded in the work area.
 */
KJM_EXPORT ReturnCode ccxStartListener(ListenerStartBlock *block, ChannelWorkArea *wa) KJM_NOEXCEPT;

/* Called with each record found, the open job-pipe connection to its listener and the argument. */
typedef ReturnCode (*ccxListenerFn)(ChannelWorkArea *wa, const ListenerRecord *record, int socket, void *argument);

/*
 * Finds the listener programs (of the work area's queue manager when it names
 * one, of every queue manager when it is blank) and queries each: *count is
 * the number found, answering or not; records[i] (i below capacity) holds the
 * i-th one's record, or zeros when it gave none. 0, or 0x20009546 when the
 * process table cannot be read. With the work area's verbose flag each step is
 * printed.
 */
KJM_EXPORT ReturnCode ccxQueryListeners(ChannelWorkArea *wa, ListenerRecord *records, int32_t capacity,
                                        int32_t *count, ccxListenerFn function, void *argument) KJM_NOEXCEPT;
/* Queries one listener process: 0 with its record (and the function's answer), else the failure. */
KJM_EXPORT ReturnCode GetListenerInfo(ChannelWorkArea *wa, int32_t pid, ListenerRecord *record,
                                      ccxListenerFn function, void *argument) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(ListenerRecord) == 224 && offsetof(ListenerRecord, QMgrName) == 8 &&
                  offsetof(ListenerRecord, Port) == 60 && offsetof(ListenerRecord, ProcessId) == 68 &&
                  offsetof(ListenerRecord, StartTime) == 72,
              "the listener record");
static_assert(sizeof(ListenerStartBlock) == 500 && offsetof(ListenerStartBlock, TransportType) == 4 &&
                  offsetof(ListenerStartBlock, QMgrName) == 12,
              "the listener start block");
#endif

#endif

/*
 * Log-manager records: the header in front of the data of every record
 * that the queue manager's components write, their owners and their types.
 *
 * ALRH (192 bytes, part of the record on disk; integers in the machine's
 * order, LSNs big-endian; names as the log dump prints them):
 *   offset size
 *        0    4  Eyecatcher "ALRH"
 *        4    4  Version 1
 *        8    4  LogRecdLen: the whole record, header included (set by almLogIt)
 *       12    4  LogRecdOwnr: the owning component (almOWNER_*)
 *       16    4  LogRecdType: the owner plus 1..12
 *       20  148  XTranid: the unit of work, or the null transaction identifier
 *      168    8  Qid: the object, or NULL_QID {0xFFFFFFFF, 0xFFFFFFFF}
 *      176    8  ThisLSN: zero as written; the record's own LSN when read back
 *      184    8  PrevLSN: the previous record of the same unit of work, or null
 *      192    .  data, defined by the owning component
 * A whole record is at most 16000 bytes; the logger puts its own 20-byte
 * header in front, so a record takes its length + 20 bytes of log space.
 */
#ifndef LQM_LOG_ALM_RECORDS_H
#define LQM_LOG_ALM_RECORDS_H

#include "logger/log_sequence_numbers.h"
#include "lqm/catalogue/object_identifiers.h" /* QID: the identity of an object */
#include "xcs_types.h"

KJM_BEGIN_C

/* XTranid (148 bytes): u32 version, u32 transaction type (0 none, 1 local,
   2 XA), then for XA the XID (format identifier, global transaction and
   branch qualifier lengths, data). Owned by the transaction manager. */
typedef struct XTranid {
  uint32_t Version;
  uint32_t TranType;
  uint8_t Data[140];
} XTranid;


typedef struct ALRH {
  char Eyecatcher[4];
  uint32_t Version;
  uint32_t LogRecdLen;
  uint32_t LogRecdOwnr;
  uint32_t LogRecdType;
  XTranid Tranid;
  QID Qid;
  LSN ThisLSN;
  LSN PrevLSN;
} ALRH;

#define almALRH_EYE "ALRH"
#define almALRH_VERSION 1u
#define almMAX_RECORD 16000u
#define almMAX_PIECES 8u

/* LogRecdOwnr: readers dispatch on LogRecdOwnr & 0xF00. */
#define almOWNER_STORE 0x100u       /* "AQM" */
#define almOWNER_CATALOGUE 0x200u   /* "AOC" */
#define almOWNER_TRANSACTIONS 0x300u /* "ATM" */
#define almOWNER_LOG_MANAGER 0x400u /* "ALM" */
#define almOWNER_MEDIA 0x500u       /* "AOM" */
#define almOWNER_COORDINATOR 0x600u /* "T" */

/* The log manager's own records. */
#define almTYPE_START_CHECKPOINT 0x401u
#define almTYPE_END_CHECKPOINT 0x402u
#define almTYPE_START_QUEUE_MANAGER 0x403u
#define almTYPE_STOP_QUEUE_MANAGER 0x404u

/*
 * The bodies of Start Queue Manager (0x403, 24 bytes) and Stop Queue
 * Manager (0x404, 28 bytes), behind the ALRH; the log dump prints them:
 *   offset size
 *        0    4  version 1
 *        4    8  date of the start or stop, GMT, "YYYYMMDD" (no terminator)
 *       12    8  time, GMT, "HHMMSSTH" (hundredths of a second)
 *       20    4  0
 *       24    4  Stop Queue Manager only: the stop mode almShutdown was given
 * A log written before these layouts holds bodies of 16 and 20 bytes with
 * the date and time as numbers (YYYYMMDD, HHMMSS); the lengths in the ALRH
 * (208 and 212 against 216 and 220) tell the two apart. Nothing at restart
 * reads either body: the redo pass replays no record of the log manager.
 */
typedef struct AlmStartQueueManager {
  uint32_t Version;
  char Date[8];
  char Time[8];
  uint32_t Zero;
} AlmStartQueueManager;

typedef struct AlmStopQueueManager {
  uint32_t Version;
  char Date[8];
  char Time[8];
  uint32_t Zero;
  uint32_t StopMode;
} AlmStopQueueManager;

#define almQUEUE_MANAGER_RECORD_VERSION 1u

/* The name the log dump prints for a record type ("Unknown type" for none). */
KJM_EXPORT const char *almRecordTypeName(uint32_t type) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(XTranid) == 148 && sizeof(QID) == 8, "transaction and object identities");
static_assert(sizeof(ALRH) == 192 && offsetof(ALRH, LogRecdLen) == 8 && offsetof(ALRH, LogRecdOwnr) == 12 &&
                  offsetof(ALRH, LogRecdType) == 16 && offsetof(ALRH, Tranid) == 20 && offsetof(ALRH, Qid) == 168 &&
                  offsetof(ALRH, ThisLSN) == 176 && offsetof(ALRH, PrevLSN) == 184,
              "ALRH layout");
static_assert(sizeof(AlmStartQueueManager) == 24 && offsetof(AlmStartQueueManager, Date) == 4 &&
                  offsetof(AlmStartQueueManager, Time) == 12 && offsetof(AlmStartQueueManager, Zero) == 20,
              "Start Queue Manager body layout");
static_assert(sizeof(AlmStopQueueManager) == 28 && offsetof(AlmStopQueueManager, Date) == 4 &&
                  offsetof(AlmStopQueueManager, Time) == 12 && offsetof(AlmStopQueueManager, Zero) == 20 &&
                  offsetof(AlmStopQueueManager, StopMode) == 24,
              "Stop Queue Manager body layout");
#endif

#endif

/*
 * The channel synchronisation store: each channel's ChannelSyncRecord, one per
 * transmission queue, channel and partner, kept in a scratch pad of the queue
 * manager named "%CHLBATCH.<n>", so that a record written inside the batch's
 * unit of work is prepared, committed or backed out with it. The keyed file
 * "AKJRSYNA.DAT" in the queue manager's directory maps each record's key to
 * its pad number; its control record (a blank key) holds the next number to
 * give out (4, 6, 8, ...).
 *
 * Locks: the keyed file is read and changed only under the work area's
 * definition mutex (the status table's); pads are queue-manager objects whose
 * updates are transactional through the work area's connection. A SyncFile
 * belongs to the thread that opened it.
 *
 * Crash: the pad is the truth. A crash between giving a key its pad and the
 * pad's first write leaves a key whose pad does not exist yet (read as no
 * record); a crash in the middle of a keyed-file change is mended by the file's
 * next update open; a prepared unit of work survives in the queue manager and
 * a read then reports the record in doubt until it is resolved.
 */
#ifndef REMOTE_SYNC_CHANNEL_SYNC_STORE_H
#define REMOTE_SYNC_CHANNEL_SYNC_STORE_H

#include <stdint.h>

#include "keyed_file/keyed_record_file.h"
#include "work_area/channel_work_area.h"
#include "xcs_types.h"

KJM_BEGIN_C

#define rrxSYNC_FILE "AKJRSYNA.DAT"
#define rrxSYNC_KEY_LENGTH 332
#define rrxSYNC_KEY_RECORD_LENGTH 336
#define rrxSYNC_STORED_LENGTH 432 /* what a pad holds */
#define rrxSYNC_PAD_BLOCK_LENGTH 468
#define rrxSYNC_VERSION 3
#define rrxSYNC_FIRST_PAD 4
#define rrxSYNC_PAD_PREFIX "%CHLBATCH."

/* rrxWriteSync modes. */
#define rrxSYNC_NUMBER_ONLY 0
#define rrxSYNC_BACK_OUT 1
#define rrxSYNC_RECEIVER 2
#define rrxSYNC_INDOUBT 3
#define rrxSYNC_RESOLVE 4
#define rrxSYNC_CREATE_PAD 5
#define rrxSYNC_KEY_CHANGE 6
#define rrxSYNC_KEY_MOVE 7

/* rrxOpenSync mode: open for update, creating the file when missing. */
#define rrxSYNC_OPEN_UPDATE 2

/*
 * ChannelSyncRecord (native integers; a pad holds the first 432 bytes; in
 * memory the batch's message ids follow):
 *   offset size
 *        0   48  transmission queue name (blanks for receivers and requesters)
 *       48   20  channel name
 *       68  264  remote name: the partner's queue-manager name, or its connection name until known
 *      332    4  pad number (0: not yet given)
 *      336    4  layout version 3
 *      340    1  Indoubt "Y" or "N"
 *      341    1  migrated: 1 when the record came from SYSTEM.CHANNEL.SYNCQ
 *      342    2  Length: 432 + Msgids
 *      344    4  committed sequence number
 *      348    8  committed logical unit of work identifier
 *      356    4  message count of the batch in flight
 *      360    4  current sequence number
 *      364    8  current logical unit of work identifier
 *      372    4  channel type
 *      376   52  the status entry's counters and state byte (the store keeps them as given)
 *      428    2  Msgids: bytes of message ids that follow
 *      430 24xn  message ids of the batch
 * The first 332 bytes are the key; the first 376 are kept in the status entry too.
 */
typedef struct ChannelSyncRecord {
  char XmitQName[48];
  char ChannelName[20];
  char RemoteName[264];
  int32_t PadNumber;
  int32_t Version;
  char Indoubt;
  uint8_t Migrated;
  uint16_t Length;
  uint32_t CommittedSequence;
  uint8_t CommittedLuwid[8];
  uint32_t MessageCount;
  uint32_t CurrentSequence;
  uint8_t CurrentLuwid[8];
  int32_t ChannelType;
  uint8_t StatusCounters[52];
  uint16_t Msgids;
  uint8_t MsgIdList[24];
} ChannelSyncRecord;

/* A record of the synchronisation file: the key and the pad number. */
typedef struct SyncKeyRecord {
  char Key[rrxSYNC_KEY_LENGTH];
  int32_t PadNumber;
} SyncKeyRecord;

/* The open synchronisation file ("RSYN"; "?" first once closed). */
typedef struct SyncFile {
  char StrucId[4];
  KeyedRecordFileHandle *File; /* null while not open */
  char Path[1024];
  int32_t Create;
  int32_t Pad;                 /* the open pad object's handle, -1 none */
  char PadName[48];
  int32_t Deleted;             /* cleared by a deletion */
  int32_t Update;              /* opened with mode 2 */
  uint8_t *PadBuffer;          /* the pad block: header, then the committed and uncommitted records */
} SyncFile;

typedef void *HCHLFILE;

KJM_EXPORT ReturnCode rrxOpenSync(int32_t mode, int32_t reserved, HCHLFILE *handle, ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxCloseSync(HCHLFILE handle, ChannelWorkArea *wa) KJM_NOEXCEPT;
/*
 * next 0: the record of the key in keyArea (a SyncKeyRecord); 1: the next
 * record in key order behind it, of the channel named by filter when given.
 * keyArea receives the record's key and pad number. 0, 0x20809901 (none),
 * 0x10809902 (*length too small; set to the length needed), or an error.
 */
KJM_EXPORT ReturnCode rrxReadSync(HCHLFILE handle, int32_t next, int32_t keyLength, void *keyArea,
                                  const char *filter, int32_t keepOpen, uint16_t *length, void *record,
                                  ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rrxWriteSync(HCHLFILE handle, ChannelSyncRecord *record, int32_t mode,
                                   ChannelWorkArea *wa) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rriDeleteSync(HCHLFILE handle, ChannelSyncRecord *record, ChannelWorkArea *wa) KJM_NOEXCEPT;
/* The pad object's name of a pad number, blank padded to 48. */
KJM_EXPORT void rriSyncPadName(int32_t padNumber, char name[48]) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(ChannelSyncRecord, PadNumber) == 332 && offsetof(ChannelSyncRecord, Indoubt) == 340 &&
                  offsetof(ChannelSyncRecord, Length) == 342 && offsetof(ChannelSyncRecord, CommittedSequence) == 344 &&
                  offsetof(ChannelSyncRecord, MessageCount) == 356 && offsetof(ChannelSyncRecord, CurrentSequence) == 360 &&
                  offsetof(ChannelSyncRecord, ChannelType) == 372 && offsetof(ChannelSyncRecord, Msgids) == 428 &&
                  offsetof(ChannelSyncRecord, MsgIdList) == 430 && sizeof(ChannelSyncRecord) == 456,
              "ChannelSyncRecord layout");
static_assert(sizeof(SyncKeyRecord) == rrxSYNC_KEY_RECORD_LENGTH, "a synchronisation file record");
#endif

#endif

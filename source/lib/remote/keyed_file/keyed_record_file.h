/*
 * KeyedRecordFile: a small single-file store of variable-length records kept in
 * ascending order of a fixed-length key at the start of each record. It holds the
 * channel definition file, the client channel table and the synchronisation file.
 *
 * File format (32-bit signed integers in the machine's order, little-endian here):
 *   offset size
 *        0    4  magic "AKJR"
 *        4  ...  the first slot; each next slot starts at the previous one's offset
 *                plus its slot length
 *      end    4  end marker: a 4-byte 0 where the next slot would start
 * Slot (a 20-byte header, then the record):
 *        0    4  slot length: the whole slot with its header; never 0
 *        4    4  data length: record bytes in use; 0 = the slot is free
 *        8    4  reserved, written as 0
 *       12    4  file offset of the previous record in key order (0 none)
 *       16    4  file offset of the next record in key order (0 none)
 *       20    n  the record; its first key-length bytes are the key
 *      ...       slack of a reused slot, never read
 * In-use records form one chain ordered by memcmp over the key length; keys are
 * unique; links of a free slot are stale and never followed; the file never
 * shrinks and free slots are never merged. A new file is "AKJR" and the end marker.
 *
 * Crash safety: a record is written into space no reader looks at (a free slot, or
 * behind the end marker) and forced before one 4-byte store makes it live and the
 * neighbours are linked to it; a moved record's old slot is freed only once the new
 * one is linked and forced. What a crash leaves half done is mended when the file is
 * next opened for update (rflOpen mode 1, under the file's change lock): the chain
 * is rebuilt from the in-use slots in key order, a record not yet linked is dropped
 * and of two copies of one key the linked one is kept.
 *
 * Locks: changes and the mending at open take an exclusive lock on the open file
 * description (released by the kernel when a holder dies); callers still serialise
 * their changes (the definition mutex). Readers take no lock.
 */
#ifndef REMOTE_KEYED_RECORD_FILE_H
#define REMOTE_KEYED_RECORD_FILE_H

#include <stdint.h>

#include "xcs_types.h"

KJM_BEGIN_C

#define rflMAGIC "AKJR"
#define rflMAX_KEY_LENGTH 350
#define rflSLOT_HEADER_LENGTH 20

/* rflOpen modes. */
#define rflMODE_UPDATE 1
#define rflMODE_READ 2

/* rflReadK types. */
#define rflREAD_EQUAL 1
#define rflREAD_NEXT 2
#define rflREAD_EQUAL_OR_NEXT 3

/* Return codes; any other non-zero value is an operating-system error number. */
#define rflRC_NOT_FOUND 1000
#define rflRC_SHORT_READ 1001
#define rflRC_DUPLICATE_KEY 1002
#define rflRC_APPEND 1003 /* internal to the space search */
#define rflRC_DATA_TOO_SHORT 1004
#define rflRC_BEFORE 1005 /* internal to the search */
#define rflRC_AFTER 1006  /* internal to the search */
#define rflRC_TRUNCATED 1007
#define rflRC_NOT_UPDATE 1008
#define rflRC_NO_CURRENT 1009
#define rflRC_KEY_CHANGED 1010
#define rflRC_NO_HANDLE 1011
#define rflRC_NOT_KEYED_FILE 1012
#define rflRC_NO_FILE 1013
#define rflRC_KEY_TOO_LONG 1014

/* The slot header as it lies in the file. */
typedef struct KeyedSlotHeader {
  int32_t SlotLength;
  int32_t DataLength;
  int32_t Reserved;
  int32_t Previous;
  int32_t Next;
} KeyedSlotHeader;

/* The open file: private storage of the opening thread. */
typedef struct KeyedRecordFileHandle {
  int32_t Fd;
  int32_t Mode;            /* rflMODE_UPDATE, or anything else: read only */
  int32_t CurrentOffset;   /* the current record's slot; 0 none */
  int32_t SearchPosition;  /* the slot where the last search ended; 0 from the first */
  int32_t KeyLength;
  int32_t Debug;           /* set by rflDebug, read by nothing */
  int32_t NeedsMending;    /* a change failed half way: mend before the next one */
  uint8_t CurrentKey[rflMAX_KEY_LENGTH];
} KeyedRecordFileHandle;

/*
 * Opens (mode 1 also creates, 0660 and the group kjm) the file. 0; 1014 key over
 * 350; 1013 missing (read only); 1001 empty or short; 1012 not a keyed file; an
 * error number. In mode 1, what a crash left half done is mended first.
 */
KJM_EXPORT ReturnCode rflOpen(const char *path, int32_t keyLength, int32_t mode,
                              KeyedRecordFileHandle **handle) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rflClose(KeyedRecordFileHandle *handle) KJM_NOEXCEPT;
/*
 * Type 1: the record of this key; type 2: the least key greater; other: this key or
 * the least greater. Reads min(*length, data length) bytes, returns the data length
 * in *length and makes the record current. 0; 1007 truncated; 1000 none.
 */
KJM_EXPORT ReturnCode rflReadK(KeyedRecordFileHandle *handle, const void *key, void *buffer, int32_t *length,
                               int32_t type) KJM_NOEXCEPT;
/* Inserts a record: 0; 1002 the key exists; 1004; 1008; 1011. Forced before it returns. */
KJM_EXPORT ReturnCode rflWrite(KeyedRecordFileHandle *handle, const void *data, int32_t length) KJM_NOEXCEPT;
/* Replaces the current record (its key unchanged): 0; 1009; 1008; 1010; 1004; 1011. */
KJM_EXPORT ReturnCode rflUpdate(KeyedRecordFileHandle *handle, const void *data, int32_t length) KJM_NOEXCEPT;
/* Deletes the current record (the data's key must be its key); codes as rflUpdate. */
KJM_EXPORT ReturnCode rflDelete(KeyedRecordFileHandle *handle, const void *data, int32_t length) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode rflDebug(KeyedRecordFileHandle *handle, int32_t value) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(KeyedSlotHeader) == rflSLOT_HEADER_LENGTH && offsetof(KeyedSlotHeader, DataLength) == 4 &&
                  offsetof(KeyedSlotHeader, Previous) == 12 && offsetof(KeyedSlotHeader, Next) == 16,
              "KeyedSlotHeader layout");
#endif

#endif

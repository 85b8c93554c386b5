/*
 * Listing and lookup of the store's transactions: the self-describing list
 * the display and resolve commands and the store's XA recover call read
 * (a TranListHeader "LIBH" and TranListRecords "LIBR"), the cursor that a
 * connection's scan keeps between calls, the listing walk the checkpoint
 * shares, and the lookups by identifier the redo pass and the coordinator
 * use.
 *
 * TranListHeader (16 bytes, first in the caller's buffer unless option
 * 0x40000):
 *   offset size
 *        0    4  "LIBH"
 *        4    4  header length, 16
 *        8    4  record length
 *       12    4  fields per record: how many of options 4, 8, 0x10, 0x20, 0x40 are set
 *
 * TranListRecord: records follow back to back, each of the record length,
 * holding in this order only what the options select (u32 little-endian):
 *   option 1     "LIBR" and the low 16 bits of the options      8
 *   option 4     [length 8]   first TranNum, high then low      4 + 8
 *   option 8     [length 148] the XTranid                      4 + 148
 *   option 0x10  [length 140] the XID (the XTranid from byte 8) 4 + 140
 *   option 0x20  [length 4]   TranState with its flags         4 + 4
 *   option 0x40  [length 4]   SLECount                         4 + 4
 * The length words are left out with option 2.
 *
 * Scan state: bit 0x40000000 of the scan's flags word in the connection's
 * area (atmpThreadData) while a scan is open, and as cursor the current
 * TranNum of the last entry returned. The ordered list holds entries
 * in ascending current TranNum, so a scan resumed after the cursor goes on
 * where it stopped; an entry renumbered in between is met again at the tail.
 *
 * Locks: the walk runs under the table mutex; the enquiry takes the commit
 * mutex, then the table mutex, for one batch at a time.
 */
#ifndef LQM_TRANSACTIONS_TRANSACTION_LISTING_H
#define LQM_TRANSACTIONS_TRANSACTION_LISTING_H

#include "lqm/transactions/transaction_table.h"

KJM_BEGIN_C

#define atmLIST_HEADER_EYE "LIBH"
#define atmLIST_RECORD_EYE "LIBR"
#define atmLIST_HEADER_LENGTH 16u

/* Options of a listing request */
#define atmLIST_EYECATCHER 0x1u
#define atmLIST_NO_LENGTHS 0x2u
#define atmLIST_TRANNUM 0x4u
#define atmLIST_XTRANID 0x8u
#define atmLIST_XID 0x10u
#define atmLIST_STATE 0x20u
#define atmLIST_SLECOUNT 0x40u
#define atmLIST_XA_ONLY 0x80u
#define atmLIST_NEW_SCAN 0x10000u
#define atmLIST_END_SCAN 0x20000u
#define atmLIST_NO_HEADER 0x40000u

/* The scan's flags word while the scan is open. */
#define atmTHREAD_SCAN_OPEN 0x40000000u

typedef struct TranListHeader {
  char StrucId[4];
  uint32_t HeaderLength;
  uint32_t RecordLength;
  uint32_t FieldCount;
} TranListHeader;

/*
 * Up to max entries whose state has a bit in common with stateMask, in the
 * ordered list's order: after start's cell when start is given, else from
 * the head past every entry whose current TranNum is not above cursor. The
 * caller holds the table mutex. 0 when max was reached first, 0x10807058
 * when the walk reached the end of the list.
 */
KJM_EXPORT ReturnCode attListTransactions(attTableContext *context, HSHMEMB start, TranNum cursor,
                                          uint32_t stateMask, uint32_t max, HSHMEMB *handles, uint32_t *states,
                                          uint32_t *count) KJM_NOEXCEPT;

/*
 * The next batch of the connection's scan into buffer (length bytes): the
 * header unless option 0x40000, then one record per transaction whose state
 * has a bit of stateMask (0 means prepared). *count the records written. 0
 * when more may follow; 0x10807058 when the list was exhausted; 0x20807595
 * for a continuation without an open scan, no fields or a buffer too small
 * for one record; the storage and stop codes.
 */
KJM_EXPORT ReturnCode atmEnquireTransactions(DapContext *context, uint32_t stateMask, uint32_t length,
                                             uint32_t options, void *buffer, int32_t *count) KJM_NOEXCEPT;

/* The entry of an identifier, under the table mutex: 0, 0x20807596 when absent, or the lock failure. */
KJM_EXPORT ReturnCode atmLocateTransaction(DapContext *context, const XTranid *tranid, HSHMEMB *tcb) KJM_NOEXCEPT;
/* The current TranNum of the transaction of an identifier: 0, or 0x20807596 when absent. */
KJM_EXPORT ReturnCode atmTranNumFromXTranid(DapContext *context, const XTranid *tranid, TranNum *number) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(TranListHeader) == atmLIST_HEADER_LENGTH && offsetof(TranListHeader, RecordLength) == 8 &&
                  offsetof(TranListHeader, FieldCount) == 12,
              "the list header is 16 bytes");
#endif

#endif

/*
 * The log records of the store's transaction manager (owner 0x300): their
 * bodies, the header every one of them carries, and the lengths the log
 * dump and the redo pass rely on. Each record is an ALRH (alm_records.h)
 * followed by its body; words are 32-bit little-endian, LSNs 8 bytes as the
 * log keeps them. The XTranid of the header names the transaction (the null
 * identifier for the transaction table), the QID is always the null one: the
 * records belong to no object.
 *
 *   type  name                    body (offsets from the record's start)         PrevLSN
 *   769   "ATM Start Transaction"  192 version 1, 196 SoftLogLimit          (200)  null
 *   770   "ATM Prepare Transaction" 192 version 1                           (196)  LastLSN
 *   771   "ATM Rollback Transaction" 192 version 1                          (196)  LastLSN
 *   772   "ATM End Transaction"    192 version 1                            (196)  LastLSN
 *   773   "ATM Transaction Table"  192 version 1, 196 TranCount, 200 the entries   null
 *                                  (200 + 172 x TranCount, at most 91 entries)
 *   774   "ATM Commit Transaction" 192 version 1                            (196)  LastLSN
 *   775   "ATM IPL Transaction Resolution (!!!)": never written; its replay fails
 *   776   "ATM Transaction Image"  192 version 1, 196 FirstLSN: the first soft-log
 *                                  image record, null when none was written (204)
 *                                  PrevLSN: the last image record, null when none
 *
 * Entry of a 773 record (172 bytes):
 *   offset size
 *        0  148  XTranid
 *      148    4  TranState: the state value only (1, 2, 4 or 8), no flags
 *      152    4  SoftLogLimit
 *      156    8  FirstLSN
 *      164    8  LastLSN
 *
 * A start record reserves 432 bytes of log space on the transaction's space
 * handle: two records of 216 bytes (192 header, 20 logger header, 4 body)
 * that complete the transaction (771 and 772, or 774) are drawn from it.
 *
 * No state, no locks.
 */
#ifndef LQM_TRANSACTIONS_TRANSACTION_LOG_RECORDS_H
#define LQM_TRANSACTIONS_TRANSACTION_LOG_RECORDS_H

#include "lqm/log/alm_records.h"
#include "lqm/transactions/transaction_identifiers.h"

KJM_BEGIN_C

#define atmLOG_START 0x301u
#define atmLOG_PREPARE 0x302u
#define atmLOG_ROLLBACK 0x303u
#define atmLOG_END 0x304u
#define atmLOG_TRAN_TABLE 0x305u
#define atmLOG_COMMIT 0x306u
#define atmLOG_IPL_RESOLUTION 0x307u
#define atmLOG_IMAGE 0x308u

#define atmLOG_VERSION 1u
/* Entries of one transaction-table record: 192 + 8 + 91 x 172 = 15852 bytes, within 16000. */
#define atmTABLE_ENTRIES_PER_RECORD 91u
/* The log space a start record reserves for the records that complete its transaction. */
#define atmSTART_RESERVATION 432u

typedef struct atmStartBody {
  uint32_t Version;
  uint32_t SoftLogLimit;
} atmStartBody;

/* 770, 771, 772 and 774: the version word alone. */
typedef struct atmStateBody {
  uint32_t Version;
} atmStateBody;

typedef struct atmTranTableEntry {
  XTranid Tranid;
  uint32_t TranState;
  uint32_t SoftLogLimit;
  LSN FirstLSN;
  LSN LastLSN;
} atmTranTableEntry;

typedef struct atmTranTableBody {
  uint32_t Version;
  uint32_t TranCount;
  atmTranTableEntry Entries[atmTABLE_ENTRIES_PER_RECORD];
} atmTranTableBody;

typedef struct atmImageBody {
  uint32_t Version;
  LSN FirstLSN;
} atmImageBody;

/* Whole records, header and body, as the log reads them back. */
typedef struct atmStartRecord {
  ALRH Header;
  atmStartBody Body;
} atmStartRecord;
typedef struct atmStateRecord {
  ALRH Header;
  atmStateBody Body;
} atmStateRecord;
typedef struct atmTranTableRecord {
  ALRH Header;
  atmTranTableBody Body;
} atmTranTableRecord;
typedef struct atmImageRecord {
  ALRH Header;
  atmImageBody Body;
} atmImageRecord;

/*
 * The header of a record of the transaction manager: "ALRH", version 1,
 * owner 0x300, the type, the identifier (the null one when id is null), the
 * session's null QID, ThisLSN zero for the log manager to fill, PrevLSN as
 * given. LogRecdLen is almLogIt's to set.
 */
KJM_EXPORT void atmBuildLogHeader(uint32_t type, const XTranid *id, LSN prevLSN, ALRH *header) KJM_NOEXCEPT;

/* The length of a transaction-table record of count entries, header included. */
KJM_EXPORT uint32_t atmTranTableRecordLength(uint32_t count) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(atmStartRecord) == 200 && offsetof(atmStartRecord, Body.SoftLogLimit) == 196,
              "the start record is 200 bytes");
static_assert(sizeof(atmStateRecord) == 196, "prepare, rollback, end and commit records are 196 bytes");
static_assert(sizeof(atmTranTableEntry) == 172 && offsetof(atmTranTableEntry, TranState) == 148 &&
                  offsetof(atmTranTableEntry, SoftLogLimit) == 152 && offsetof(atmTranTableEntry, FirstLSN) == 156 &&
                  offsetof(atmTranTableEntry, LastLSN) == 164,
              "a transaction-table entry is 172 bytes");
static_assert(offsetof(atmTranTableRecord, Body.TranCount) == 196 && offsetof(atmTranTableRecord, Body.Entries) == 200 &&
                  sizeof(atmTranTableRecord) == 15852 && sizeof(atmTranTableRecord) <= almMAX_RECORD,
              "a full transaction-table record fits one log record");
static_assert(sizeof(atmImageRecord) == 204 && offsetof(atmImageRecord, Body.FirstLSN) == 196,
              "the image record is 204 bytes");
static_assert(std::is_standard_layout_v<atmTranTableRecord> && std::is_standard_layout_v<atmImageRecord>,
              "log records are plain");
#endif

#endif

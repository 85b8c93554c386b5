/*
 * The log manager's write interface as the store calls it: the log-manager
 * record header ALRH, the owners and types, almLogIt and the log-space
 * reservation calls. The log manager (lqm/log) owns and defines them; this
 * header states only what the store relies on and goes once the log
 * manager's own header is in the tree.
 *
 * ALRH (192 bytes in front of every record's data; native order, LSNs
 * big-endian):
 *   offset size
 *        0    4  "ALRH"         4 4  version 1
 *        8    4  LogRecdLen: 192 + data bytes (set by almLogIt)
 *       12    4  LogRecdOwnr   16 4  LogRecdType (owner + 1..12)
 *       20  148  XTranid of the unit of work (NullXTranid outside one)
 *      168    8  Qid (NULL_QID for none)
 *      176    8  ThisLSN: zero as written, the record's LSN when read back
 *      184    8  PrevLSN
 * A record with its header is at most 16000 bytes and has at most 8 pieces
 * besides the header.
 */
#ifndef LQM_STORE_LOG_MANAGER_CALLS_H
#define LQM_STORE_LOG_MANAGER_CALLS_H

#include "logger/log_sequence_numbers.h"
#include "lqm/catalogue/object_identifiers.h"
#include "session_anchor.h"
#include "shared_memory_handles.h"

KJM_BEGIN_C

#define almRECORD_EYE "ALRH"
#define almRECORD_VERSION 1u
#define almXTRANID_LENGTH 148u
#define almMAX_RECORD_LENGTH 16000u
#define almMAX_PIECES 8u
#define almRECORD_OVERHEAD 20u /* the logger's own header in front of every record */

/* LogRecdOwnr */
#define almOWNER_STORE 0x100u

/* almLogIt flags */
#define almFORCE 0x1u
#define almCOUNT 0x2u
#define almUSE_RESERVED 0x4u
#define almRELEASE_RESERVED 0x8u
#define almPRIVILEGED 0x10u
#define almSTARTS_UOW 0x20u

typedef struct ALRH {
  char Eyecatcher[4];
  uint32_t Version;
  uint32_t LogRecdLen;
  uint32_t LogRecdOwnr;
  uint32_t LogRecdType;
  uint8_t XTranid[almXTRANID_LENGTH];
  QID Qid;
  LSN ThisLSN;
  LSN PrevLSN;
} ALRH;

KJM_EXPORT ReturnCode almLogIt(DapContext *context, ALRH *record, uint32_t flags, uint32_t pieces,
                               const void *const *addresses, const uint32_t *lengths, uint32_t extra,
                               HQC spaceHdl, LSN *lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode almReserveSpace(DapContext *context, HQC spaceHdl, uint32_t bytes,
                                      uint32_t flags) KJM_NOEXCEPT;
/* bytes 0xFFFFFFFF: all the handle holds. */
KJM_EXPORT ReturnCode almReleaseSpace(DapContext *context, HQC spaceHdl, uint32_t bytes) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(ALRH) == 192 && offsetof(ALRH, LogRecdLen) == 8 && offsetof(ALRH, LogRecdOwnr) == 12 &&
                  offsetof(ALRH, LogRecdType) == 16 && offsetof(ALRH, XTranid) == 20 && offsetof(ALRH, Qid) == 168 &&
                  offsetof(ALRH, ThisLSN) == 176 && offsetof(ALRH, PrevLSN) == 184,
              "ALRH layout");
#endif

#endif

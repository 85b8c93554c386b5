/*
 * The catalogue's log records (owner 0x200): written before the catalogue
 * file or an object's file changes, read again by redo. Each has the ALRH
 * with the object's QID, PrevLSN zero and the session's null transaction
 * identifier; numbers are u32 in the machine's byte order.
 *
 * Create Object (0x201), 384-byte body; forced, 272 bytes reserved on the
 * catalogue's space handle for the records that complete the creation:
 *   offset size
 *        0    4  2
 *        4   48  object name
 *       52    4  name length (48)
 *       56    4  ObjectType
 *       60    4  attribute-record length
 *       64    4  2 for a temporary dynamic queue, else 0
 *       68   12  creator's user identifier
 *       80  129  real name (the file below the directory), NUL-terminated
 *      209  131  directory, NUL-terminated
 *      340    4  catalogue entry index
 *      344   40  creator's security identity
 *
 * Create Complete (0x202, forced, the reserve released) and Delete Object
 * (0x203, forced, drawing on the reserve), 60-byte body:
 *        0    4  1
 *        4   48  object name
 *       52    4  name length
 *       56    4  ObjectType
 *
 * Update Attributes (0x204), forced unless the object is still being created;
 * a 64-byte first piece, then the attribute record, then (a namelist) its names:
 *        0    4  1          4 48  object name     52 4  name length
 *       56    4  ObjectType 60  4  attribute-record length
 */
#ifndef LQM_CATALOGUE_CATALOGUE_LOG_RECORDS_H
#define LQM_CATALOGUE_CATALOGUE_LOG_RECORDS_H

#include "kernel_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/log/alm_records.h"

KJM_BEGIN_C

#define aocREC_CREATE_OBJECT 0x201u
#define aocREC_CREATE_COMPLETE 0x202u
#define aocREC_DELETE_OBJECT 0x203u
#define aocREC_UPDATE_ATTRIBUTES 0x204u
#define aocCREATE_RESERVE 272u

typedef struct CreateObjectBody {
  uint32_t Version;
  char Name[kqaNAME_LENGTH];
  uint32_t NameLength;
  uint32_t ObjectType;
  uint32_t AttributesLength;
  uint32_t Temporary;
  char UserIdentifier[12];
  char RealName[129];
  char Directory[131];
  uint32_t EntryIndex;
  uint8_t SecurityId[40];
} CreateObjectBody;

typedef struct ObjectRecordBody {
  uint32_t Version;
  char Name[kqaNAME_LENGTH];
  uint32_t NameLength;
  uint32_t ObjectType;
} ObjectRecordBody;

typedef struct UpdateAttributesHead {
  uint32_t Version;
  char Name[kqaNAME_LENGTH];
  uint32_t NameLength;
  uint32_t ObjectType;
  uint32_t AttributesLength;
} UpdateAttributesHead;

/*
 * Each writes its record when the log is up and returns 0 without writing
 * otherwise; 0x20800817, 0x20800836 and the stop codes pass, any other
 * failure of the write becomes 0x20807414 after a report.
 */
KJM_EXPORT ReturnCode aocLogCreateObject(DapContext *context, QHandle *qh, const UserContext *creator,
                                         LSN *lsn) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocLogCreateComplete(DapContext *context, const QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocLogDeleteObject(DapContext *context, const QHandle *qh) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode aocLogUpdateAttributes(DapContext *context, const QHandle *qh) KJM_NOEXCEPT;
/* Whether the log is up (DapState 0x1). */
KJM_EXPORT int aocLogUp(void) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
/* The header of a catalogue or media record: no transaction (the session's null one), the object's QID. */
ALRH aocRecordHeader(uint32_t owner, uint32_t type, QID qid, const LSN &prev = LSN{}) noexcept;

#include <cstddef>
static_assert(sizeof(CreateObjectBody) == 384 && offsetof(CreateObjectBody, UserIdentifier) == 68 &&
                  offsetof(CreateObjectBody, RealName) == 80 && offsetof(CreateObjectBody, Directory) == 209 &&
                  offsetof(CreateObjectBody, EntryIndex) == 340 && offsetof(CreateObjectBody, SecurityId) == 344,
              "Create Object body layout");
static_assert(sizeof(ObjectRecordBody) == 60 && offsetof(ObjectRecordBody, ObjectType) == 56,
              "Create Complete and Delete Object body layout");
static_assert(sizeof(UpdateAttributesHead) == 64 && offsetof(UpdateAttributesHead, AttributesLength) == 60,
              "Update Attributes head layout");
#endif

#endif

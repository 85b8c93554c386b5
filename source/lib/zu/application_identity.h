/*
 * The identity the application interface library gives each connection: who
 * the process runs as and which thread owns the connection.
 */
#ifndef APPLICATION_IDENTITY_H
#define APPLICATION_IDENTITY_H

#include "xcs_types.h"

KJM_BEGIN_C

#define zutUSER_NAME_LENGTH 12
#define zutSECURITY_ID_LENGTH 40
#define zutUSER_ID_TEXT_LENGTH 32
#define zutUSER_TOKEN_LENGTH 32
#define zutPROGRAM_NAME_LENGTH 28
/* The last byte of a user token: the kind of identity it carries. */
#define zutUSER_TOKEN_TYPE 6u

/*
 * zutAppIds: the identity fields of a connection block, copied into it field by
 * field (the block keeps them among fields of its own).
 *   UserName     the user name, at most 12 bytes, zero-filled, not terminated
 *                when it takes all 12
 *   SecurityId   40 bytes of zeros
 *   UserIdText   the real user id as text, at most 31 characters, terminated
 *   UserToken    byte 0 the text's length, then the text, byte 31 the type 6
 *   UserId       the numeric value of the text
 *   ProgramName  at most 28 bytes, zero-filled
 *   IdentitySet  1 once filled
 *   GroupId, ProcessId, ThreadId  the effective group, this process, the
 *                calling thread's number (zutQueryThreadId)
 */
typedef struct zutAppIds {
  char UserName[zutUSER_NAME_LENGTH];
  uint8_t SecurityId[zutSECURITY_ID_LENGTH];
  char UserIdText[zutUSER_ID_TEXT_LENGTH];
  uint8_t UserToken[zutUSER_TOKEN_LENGTH];
  uint32_t UserId;
  char ProgramName[zutPROGRAM_NAME_LENGTH];
  uint32_t IdentitySet;
  uint32_t GroupId;
  int32_t ProcessId;
  uint32_t ThreadId;
} zutAppIds;

/* Fills ids from the subpool's values. 0, or 0x20800893 after a report. */
KJM_EXPORT ReturnCode zutGetAppIds(zutAppIds *ids, SubpoolHandle subpool) KJM_NOEXCEPT;

/* Internal (Linux layer). */
uint32_t zutiEffectiveGroupId(void) KJM_NOEXCEPT;
int32_t zutiProcessId(void) KJM_NOEXCEPT;

KJM_END_C

#endif

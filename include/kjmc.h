/*
 * The call interface's public structures, constants and verbs: object
 * descriptor (KJOD), message descriptor (KJMD), get-message options (KJGMO),
 * put-message options (KJPMO), connect options (KJCNO) and begin options
 * (KJBO), with the handle, completion-code and option values that applications
 * and the queue manager's call checks share, and the entry points of libkjm.
 * Reason codes are the KJRC_ values of kjm_rc.h, included here.
 *
 * Plain C, fixed-width fields. Each structure keeps the byte layout that
 * applications, the agent and the client library exchange; the tables above the
 * structures give it and static assertions hold it.
 *
 * Pointer fields: KJOD and KJPMO each end their version-2 part with two pointers.
 * On this 64-bit platform a pointer is 8 bytes and sits on an 8-byte boundary, so
 * those two fields take 16 bytes instead of 8 and every later field moves back by
 * 8; everything before the first pointer has the classic offsets. Code reads these
 * structures by field name, never by a hard-coded offset, and uses the
 * KJ*_LENGTH_* values for the size of a version.
 */
#ifndef KJMC_H
#define KJMC_H

#include <stddef.h>
#include <stdint.h>

#include "kjm_rc.h"

#ifdef __cplusplus
#define KJMC_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define KJMC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* The verbs are exported by libkjm whatever the application's default visibility. */
#if defined(__GNUC__)
#define KJMC_ENTRY __attribute__((visibility("default")))
#else
#define KJMC_ENTRY
#endif

/* Connection and object handles: 32-bit values the queue manager hands out. */
typedef int32_t KJHCONN;
typedef int32_t KJHOBJ;

/* What a closed object handle or an ended connection handle is set to. */
#define KJHC_UNUSABLE_HCONN ((KJHCONN)-1)
#define KJHO_UNUSABLE_HOBJ ((KJHOBJ)-1)
#define KJHO_NONE ((KJHOBJ)0)

/* Completion codes. */
#define KJCC_OK 0
#define KJCC_WARNING 1
#define KJCC_FAILED 2

/* Object types of an object descriptor. */
#define KJOT_Q 1
#define KJOT_NAMELIST 2
#define KJOT_PROCESS 3
#define KJOT_Q_MGR 5

/* Open options. */
#define KJOO_INPUT_AS_Q_DEF 0x00000001
#define KJOO_INPUT_SHARED 0x00000002
#define KJOO_INPUT_EXCLUSIVE 0x00000004
#define KJOO_BROWSE 0x00000008
#define KJOO_OUTPUT 0x00000010
#define KJOO_INQUIRE 0x00000020
#define KJOO_SET 0x00000040
#define KJOO_SAVE_ALL_CONTEXT 0x00000080
#define KJOO_PASS_IDENTITY_CONTEXT 0x00000100
#define KJOO_PASS_ALL_CONTEXT 0x00000200
#define KJOO_SET_IDENTITY_CONTEXT 0x00000400
#define KJOO_SET_ALL_CONTEXT 0x00000800
#define KJOO_ALTERNATE_USER_AUTHORITY 0x00001000
#define KJOO_FAIL_IF_QUIESCING 0x00002000
#define KJOO_BIND_ON_OPEN 0x00004000
#define KJOO_BIND_NOT_FIXED 0x00008000

/* Close options. */
#define KJCO_NONE 0x00000000
#define KJCO_DELETE 0x00000001
#define KJCO_DELETE_PURGE 0x00000002

/* Get-message options. */
#define KJGMO_WAIT 0x00000001
#define KJGMO_SYNCPOINT 0x00000002
#define KJGMO_NO_SYNCPOINT 0x00000004
#define KJGMO_BROWSE_FIRST 0x00000010
#define KJGMO_BROWSE_NEXT 0x00000020
#define KJGMO_ACCEPT_TRUNCATED_MSG 0x00000040
#define KJGMO_MSG_UNDER_CURSOR 0x00000100
#define KJGMO_LOCK 0x00000200
#define KJGMO_UNLOCK 0x00000400
#define KJGMO_BROWSE_MSG_UNDER_CURSOR 0x00000800
#define KJGMO_SYNCPOINT_IF_PERSISTENT 0x00001000
#define KJGMO_FAIL_IF_QUIESCING 0x00002000
#define KJGMO_CONVERT 0x00004000
#define KJGMO_LOGICAL_ORDER 0x00008000
#define KJGMO_COMPLETE_MSG 0x00010000

/* Match options of the get-message options. */
#define KJMO_MATCH_MSG_ID 0x00000001
#define KJMO_MATCH_CORREL_ID 0x00000002
#define KJMO_MATCH_GROUP_ID 0x00000004
#define KJMO_MATCH_MSG_SEQ_NUMBER 0x00000008
#define KJMO_MATCH_OFFSET 0x00000010

/* Put-message options. */
#define KJPMO_SYNCPOINT 0x00000002
#define KJPMO_NO_SYNCPOINT 0x00000004
#define KJPMO_NEW_MSG_ID 0x00000040
#define KJPMO_NEW_CORREL_ID 0x00000080
#define KJPMO_PASS_IDENTITY_CONTEXT 0x00000100
#define KJPMO_PASS_ALL_CONTEXT 0x00000200
#define KJPMO_SET_IDENTITY_CONTEXT 0x00000400
#define KJPMO_SET_ALL_CONTEXT 0x00000800
#define KJPMO_ALTERNATE_USER_AUTHORITY 0x00001000
#define KJPMO_FAIL_IF_QUIESCING 0x00002000
#define KJPMO_LOGICAL_ORDER 0x00008000

/* Put-message record fields: which fields each put-message record holds. */
#define KJPMRF_MSG_ID 0x00000001
#define KJPMRF_CORREL_ID 0x00000002
#define KJPMRF_GROUP_ID 0x00000004
#define KJPMRF_FEEDBACK 0x00000008
#define KJPMRF_ACCOUNTING_TOKEN 0x00000010

/* Message types. */
#define KJMT_REQUEST 1
#define KJMT_REPORT 4

/* Message flags. */
#define KJMF_SEGMENTATION_ALLOWED 0x00000001
#define KJMF_SEGMENT 0x00000002
#define KJMF_LAST_SEGMENT 0x00000004
#define KJMF_MSG_IN_GROUP 0x00000008
#define KJMF_LAST_MSG_IN_GROUP 0x00000010

/* Special values of message descriptor fields. */
#define KJEI_UNLIMITED (-1)
#define KJPRI_PRIORITY_AS_Q_DEF (-1)
#define KJPER_NOT_PERSISTENT 0
#define KJPER_PERSISTENT 1
#define KJPER_PERSISTENCE_AS_Q_DEF 2
#define KJFB_NONE 0
#define KJOL_UNDEFINED (-1)
#define KJWI_UNLIMITED (-1)

/* Structure identifiers (4 characters, not NUL-terminated in the structures). */
#define KJOD_STRUC_ID "OD  "
#define KJMD_STRUC_ID "MD  "
#define KJGMO_STRUC_ID "GMO "
#define KJPMO_STRUC_ID "PMO "

#define KJOD_VERSION_1 1
#define KJOD_VERSION_2 2
#define KJOD_VERSION_3 3
#define KJOD_CURRENT_VERSION 3
#define KJMD_VERSION_1 1
#define KJMD_VERSION_2 2
#define KJMD_CURRENT_VERSION 2
#define KJGMO_VERSION_1 1
#define KJGMO_VERSION_2 2
#define KJGMO_VERSION_3 3
#define KJGMO_CURRENT_VERSION 3
#define KJPMO_VERSION_1 1
#define KJPMO_VERSION_2 2
#define KJPMO_CURRENT_VERSION 2

/* Lengths of names and fixed character fields. */
#define KJ_OBJECT_NAME_LENGTH 48
#define KJ_Q_NAME_LENGTH 48
#define KJ_Q_MGR_NAME_LENGTH 48
#define KJ_USER_ID_LENGTH 12
#define KJ_SECURITY_ID_LENGTH 40
#define KJ_FORMAT_LENGTH 8
#define KJ_MSG_ID_LENGTH 24
#define KJ_CORREL_ID_LENGTH 24
#define KJ_GROUP_ID_LENGTH 24
#define KJ_ACCOUNTING_TOKEN_LENGTH 32
#define KJ_APPL_IDENTITY_DATA_LENGTH 32
#define KJ_PUT_APPL_NAME_LENGTH 28
#define KJ_PUT_DATE_LENGTH 8
#define KJ_PUT_TIME_LENGTH 8
#define KJ_APPL_ORIGIN_DATA_LENGTH 4
#define KJ_MSG_TOKEN_LENGTH 16

/* KJOR: one object record of a distribution list (96 bytes). */
typedef struct KJOR {
  char ObjectName[48];
  char ObjectQMgrName[48];
} KJOR;

/* KJRR: one response record (8 bytes). */
typedef struct KJRR {
  int32_t CompCode;
  int32_t Reason;
} KJRR;

/*
 * KJOD, the object descriptor.
 *   offset size  field               version
 *        0    4  StrucId "OD  "       1
 *        4    4  Version              1
 *        8    4  ObjectType           1
 *       12   48  ObjectName           1
 *       60   48  ObjectQMgrName       1
 *      108   48  DynamicQName         1
 *      156   12  AlternateUserId      1   (version 1 ends at 168)
 *      168    4  RecsPresent          2
 *      172    4  KnownDestCount       2
 *      176    4  UnknownDestCount     2
 *      180    4  InvalidDestCount     2
 *      184    4  ObjectRecOffset      2
 *      188    4  ResponseRecOffset    2
 *      192    8  ObjectRecPtr         2
 *      200    8  ResponseRecPtr       2   (version 2 ends at 208)
 *      208   40  AlternateSecurityId  3
 *      248   48  ResolvedQName        3
 *      296   48  ResolvedQMgrName     3   (version 3 ends at 344)
 * The record offsets count from the start of the descriptor.
 */
typedef struct KJOD {
  char StrucId[4];
  int32_t Version;
  int32_t ObjectType;
  char ObjectName[48];
  char ObjectQMgrName[48];
  char DynamicQName[48];
  char AlternateUserId[12];
  int32_t RecsPresent;
  int32_t KnownDestCount;
  int32_t UnknownDestCount;
  int32_t InvalidDestCount;
  int32_t ObjectRecOffset;
  int32_t ResponseRecOffset;
  KJOR *ObjectRecPtr;
  KJRR *ResponseRecPtr;
  unsigned char AlternateSecurityId[40];
  char ResolvedQName[48];
  char ResolvedQMgrName[48];
} KJOD;

#define KJOD_LENGTH_1 ((int32_t)offsetof(KJOD, RecsPresent))
#define KJOD_LENGTH_2 ((int32_t)offsetof(KJOD, AlternateSecurityId))
#define KJOD_LENGTH_3 ((int32_t)sizeof(KJOD))
#define KJOD_CURRENT_LENGTH KJOD_LENGTH_3

/*
 * KJMD, the message descriptor.
 *   offset size  field               version
 *        0    4  StrucId "MD  "       1
 *        4    4  Version              1
 *        8    4  Report               1
 *       12    4  MsgType              1
 *       16    4  Expiry               1   (tenths of a second, -1 unlimited)
 *       20    4  Feedback             1
 *       24    4  Encoding             1
 *       28    4  CodedCharSetId       1
 *       32    8  Format               1
 *       40    4  Priority             1
 *       44    4  Persistence          1
 *       48   24  MsgId                1
 *       72   24  CorrelId             1
 *       96    4  BackoutCount         1
 *      100   48  ReplyToQ             1
 *      148   48  ReplyToQMgr          1
 *      196   12  UserIdentifier       1
 *      208   32  AccountingToken      1
 *      240   32  ApplIdentityData     1
 *      272    4  PutApplType          1
 *      276   28  PutApplName          1
 *      304    8  PutDate              1
 *      312    8  PutTime              1
 *      320    4  ApplOriginData       1   (version 1 ends at 324)
 *      324   24  GroupId              2
 *      348    4  MsgSeqNumber         2
 *      352    4  Offset               2
 *      356    4  MsgFlags             2
 *      360    4  OriginalLength       2   (version 2 ends at 364)
 */
typedef struct KJMD {
  char StrucId[4];
  int32_t Version;
  int32_t Report;
  int32_t MsgType;
  int32_t Expiry;
  int32_t Feedback;
  int32_t Encoding;
  int32_t CodedCharSetId;
  char Format[8];
  int32_t Priority;
  int32_t Persistence;
  unsigned char MsgId[24];
  unsigned char CorrelId[24];
  int32_t BackoutCount;
  char ReplyToQ[48];
  char ReplyToQMgr[48];
  char UserIdentifier[12];
  unsigned char AccountingToken[32];
  char ApplIdentityData[32];
  int32_t PutApplType;
  char PutApplName[28];
  char PutDate[8];
  char PutTime[8];
  char ApplOriginData[4];
  unsigned char GroupId[24];
  int32_t MsgSeqNumber;
  int32_t Offset;
  int32_t MsgFlags;
  int32_t OriginalLength;
} KJMD;

#define KJMD_LENGTH_1 ((int32_t)offsetof(KJMD, GroupId))
#define KJMD_LENGTH_2 ((int32_t)sizeof(KJMD))
#define KJMD_CURRENT_LENGTH KJMD_LENGTH_2

/*
 * KJGMO, the get-message options.
 *   offset size  field               version
 *        0    4  StrucId "GMO "       1
 *        4    4  Version              1
 *        8    4  Options              1
 *       12    4  WaitInterval         1   (milliseconds, -1 unlimited)
 *       16    4  Signal1              1
 *       20    4  Signal2              1
 *       24   48  ResolvedQName        1   (version 1 ends at 72)
 *       72    4  MatchOptions         2
 *       76    1  GroupStatus          2
 *       77    1  SegmentStatus        2
 *       78    1  Segmentation         2
 *       79    1  Reserved1            2   (version 2 ends at 80)
 *       80   16  MsgToken             3
 *       96    4  ReturnedLength       3   (version 3 ends at 100)
 */
typedef struct KJGMO {
  char StrucId[4];
  int32_t Version;
  int32_t Options;
  int32_t WaitInterval;
  int32_t Signal1;
  int32_t Signal2;
  char ResolvedQName[48];
  int32_t MatchOptions;
  char GroupStatus;
  char SegmentStatus;
  char Segmentation;
  char Reserved1;
  unsigned char MsgToken[16];
  int32_t ReturnedLength;
} KJGMO;

#define KJGMO_LENGTH_1 ((int32_t)offsetof(KJGMO, MatchOptions))
#define KJGMO_LENGTH_2 ((int32_t)offsetof(KJGMO, MsgToken))
#define KJGMO_LENGTH_3 ((int32_t)sizeof(KJGMO))
#define KJGMO_CURRENT_LENGTH KJGMO_LENGTH_3

/*
 * KJPMO, the put-message options.
 *   offset size  field               version
 *        0    4  StrucId "PMO "       1
 *        4    4  Version              1
 *        8    4  Options              1
 *       12    4  Timeout              1
 *       16    4  Context              1   (object handle whose context is passed)
 *       20    4  KnownDestCount       1
 *       24    4  UnknownDestCount     1
 *       28    4  InvalidDestCount     1
 *       32   48  ResolvedQName        1
 *       80   48  ResolvedQMgrName     1   (version 1 ends at 128)
 *      128    4  RecsPresent          2
 *      132    4  PutMsgRecFields      2
 *      136    4  PutMsgRecOffset      2
 *      140    4  ResponseRecOffset    2
 *      144    8  PutMsgRecPtr         2
 *      152    8  ResponseRecPtr       2   (version 2 ends at 160)
 * The record offsets count from the start of the options.
 */
typedef struct KJPMO {
  char StrucId[4];
  int32_t Version;
  int32_t Options;
  int32_t Timeout;
  KJHOBJ Context;
  int32_t KnownDestCount;
  int32_t UnknownDestCount;
  int32_t InvalidDestCount;
  char ResolvedQName[48];
  char ResolvedQMgrName[48];
  int32_t RecsPresent;
  int32_t PutMsgRecFields;
  int32_t PutMsgRecOffset;
  int32_t ResponseRecOffset;
  void *PutMsgRecPtr;
  KJRR *ResponseRecPtr;
} KJPMO;

#define KJPMO_LENGTH_1 ((int32_t)offsetof(KJPMO, RecsPresent))
#define KJPMO_LENGTH_2 ((int32_t)sizeof(KJPMO))
#define KJPMO_CURRENT_LENGTH KJPMO_LENGTH_2

/*
 * KJMDE, the message-descriptor extension (72 bytes). An application with a
 * version-1 descriptor puts one in front of its data, with the descriptor's
 * Format "KJHMDE  ", to give the version-2 fields; a get into a version-1
 * descriptor receives the fields the same way.
 *   offset size  field
 *        0    4  StrucId "MDE "
 *        4    4  Version (2)
 *        8    4  StrucLength (72)
 *       12    4  Encoding of the data that follows
 *       16    4  CodedCharSetId of the data that follows
 *       20    8  Format of the data that follows
 *       28    4  Flags (0)
 *       32   24  GroupId
 *       56    4  MsgSeqNumber
 *       60    4  Offset
 *       64    4  MsgFlags
 *       68    4  OriginalLength
 */
typedef struct KJMDE {
  char StrucId[4];
  int32_t Version;
  int32_t StrucLength;
  int32_t Encoding;
  int32_t CodedCharSetId;
  char Format[8];
  int32_t Flags;
  unsigned char GroupId[24];
  int32_t MsgSeqNumber;
  int32_t Offset;
  int32_t MsgFlags;
  int32_t OriginalLength;
} KJMDE;

#define KJMDE_STRUC_ID "MDE "
#define KJMDE_VERSION_2 2
#define KJMDE_LENGTH_2 ((int32_t)sizeof(KJMDE))
/* The Format of data that begins with a KJMDE. */
#define KJFMT_MD_EXTENSION "KJHMDE  "
/* Encoding of this platform's integers, decimals and floats. */
#define KJENC_NATIVE 546
/* CodedCharSetId values that stand for another's: the queue manager's (0), the
   data's own, as the embedded header says (-2). */
#define KJCCSI_Q_MGR 0
#define KJCCSI_INHERIT (-2)

/* Structure identifiers and versions of the connect and begin options. */
#define KJCNO_STRUC_ID "CNO "
#define KJCNO_VERSION_1 1
#define KJCNO_VERSION_2 2
#define KJCNO_CURRENT_VERSION 2
#define KJBO_STRUC_ID "BO  "
#define KJBO_VERSION_1 1
#define KJBO_CURRENT_VERSION 1

/* Connect options (KJCNO Options): how the connection reaches the queue manager. */
#define KJCNO_STANDARD_BINDING 0x00000000 /* calls run in an agent process, over IPC */
#define KJCNO_FASTPATH_BINDING 0x00000001 /* calls run in the application's process */

/* Begin options (KJBO Options). */
#define KJBO_NONE 0x00000000

/*
 * KJCNO, the connect options of KJCONNX.
 *   offset size  field               version
 *        0    4  StrucId "CNO "       1
 *        4    4  Version              1
 *        8    4  Options              1   (version 1 ends at 12)
 *       12    4  ClientConnOffset     2   (from the start of the options)
 *       16    8  ClientConnPtr        2   (version 2 ends at 24)
 * The library reads the first three fields only; the client-connection fields
 * belong to the client library and are carried, not read.
 */
typedef struct KJCNO {
  char StrucId[4];
  int32_t Version;
  int32_t Options;
  int32_t ClientConnOffset;
  void *ClientConnPtr;
} KJCNO;

#define KJCNO_LENGTH_1 ((int32_t)offsetof(KJCNO, ClientConnOffset))
#define KJCNO_LENGTH_2 ((int32_t)sizeof(KJCNO))
#define KJCNO_CURRENT_LENGTH KJCNO_LENGTH_2

/*
 * KJBO, the begin options of KJBEGIN (12 bytes).
 *   offset size  field
 *        0    4  StrucId "BO  "
 *        4    4  Version (1)
 *        8    4  Options (0)
 */
typedef struct KJBO {
  char StrucId[4];
  int32_t Version;
  int32_t Options;
} KJBO;

#define KJBO_LENGTH_1 ((int32_t)sizeof(KJBO))
#define KJBO_CURRENT_LENGTH KJBO_LENGTH_1

/*
 * The verbs of the call interface (libkjm). Each sets *CompCode (KJCC_*) and
 * *Reason (KJRC_*). A connection belongs to the thread that made it: another
 * thread's handle, a handle kept across fork or after KJDISC, is refused with
 * KJRC_HCONN_ERROR. QMgrName is a 48-character field, blank-padded (a shorter
 * NUL-terminated name is taken up to its NUL); all blanks names the default
 * queue manager of kjs.ini.
 */
KJMC_ENTRY void KJCONN(const char *QMgrName, KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void KJCONNX(const char *QMgrName, KJCNO *ConnectOpts, KJHCONN *Hconn, int32_t *CompCode,
             int32_t *Reason);
KJMC_ENTRY void KJDISC(KJHCONN *Hconn, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void KJOPEN(KJHCONN Hconn, KJOD *ObjDesc, int32_t Options, KJHOBJ *Hobj, int32_t *CompCode,
            int32_t *Reason);
KJMC_ENTRY void KJCLOSE(KJHCONN Hconn, KJHOBJ *Hobj, int32_t Options, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void KJGET(KJHCONN Hconn, KJHOBJ Hobj, KJMD *MsgDesc, KJGMO *GetMsgOpts, int32_t BufferLength,
           void *Buffer, int32_t *DataLength, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void KJPUT(KJHCONN Hconn, KJHOBJ Hobj, KJMD *MsgDesc, KJPMO *PutMsgOpts, int32_t BufferLength,
           void *Buffer, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void KJPUT1(KJHCONN Hconn, KJOD *ObjDesc, KJMD *MsgDesc, KJPMO *PutMsgOpts, int32_t BufferLength,
            void *Buffer, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void KJINQ(KJHCONN Hconn, KJHOBJ Hobj, int32_t SelectorCount, int32_t *Selectors,
           int32_t IntAttrCount, int32_t *IntAttrs, int32_t CharAttrLength, char *CharAttrs,
           int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void KJSET(KJHCONN Hconn, KJHOBJ Hobj, int32_t SelectorCount, int32_t *Selectors,
           int32_t IntAttrCount, int32_t *IntAttrs, int32_t CharAttrLength, char *CharAttrs,
           int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void KJCMIT(KJHCONN Hconn, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void KJBACK(KJHCONN Hconn, int32_t *CompCode, int32_t *Reason);
KJMC_ENTRY void KJBEGIN(KJHCONN Hconn, KJBO *BeginOptions, int32_t *CompCode, int32_t *Reason);

KJMC_ASSERT(sizeof(void *) == 8, "the public layout is that of a 64-bit platform");
KJMC_ASSERT(sizeof(KJOR) == 96 && sizeof(KJRR) == 8, "record sizes");

KJMC_ASSERT(offsetof(KJOD, ObjectType) == 8 && offsetof(KJOD, ObjectName) == 12 &&
                offsetof(KJOD, ObjectQMgrName) == 60 && offsetof(KJOD, DynamicQName) == 108 &&
                offsetof(KJOD, AlternateUserId) == 156 && offsetof(KJOD, RecsPresent) == 168 &&
                offsetof(KJOD, KnownDestCount) == 172 && offsetof(KJOD, UnknownDestCount) == 176 &&
                offsetof(KJOD, InvalidDestCount) == 180 && offsetof(KJOD, ObjectRecOffset) == 184 &&
                offsetof(KJOD, ResponseRecOffset) == 188 && offsetof(KJOD, ObjectRecPtr) == 192 &&
                offsetof(KJOD, ResponseRecPtr) == 200 &&
                offsetof(KJOD, AlternateSecurityId) == 208 && offsetof(KJOD, ResolvedQName) == 248 &&
                offsetof(KJOD, ResolvedQMgrName) == 296,
            "KJOD layout");
KJMC_ASSERT(sizeof(KJOD) == 344, "KJOD version 3 is 344 bytes");

KJMC_ASSERT(offsetof(KJMD, Report) == 8 && offsetof(KJMD, MsgType) == 12 &&
                offsetof(KJMD, Expiry) == 16 && offsetof(KJMD, Feedback) == 20 &&
                offsetof(KJMD, Format) == 32 && offsetof(KJMD, Priority) == 40 &&
                offsetof(KJMD, Persistence) == 44 && offsetof(KJMD, MsgId) == 48 &&
                offsetof(KJMD, CorrelId) == 72 && offsetof(KJMD, BackoutCount) == 96 &&
                offsetof(KJMD, ReplyToQ) == 100 && offsetof(KJMD, ReplyToQMgr) == 148 &&
                offsetof(KJMD, UserIdentifier) == 196 && offsetof(KJMD, AccountingToken) == 208 &&
                offsetof(KJMD, ApplIdentityData) == 240 && offsetof(KJMD, PutApplType) == 272 &&
                offsetof(KJMD, PutApplName) == 276 && offsetof(KJMD, PutDate) == 304 &&
                offsetof(KJMD, PutTime) == 312 && offsetof(KJMD, ApplOriginData) == 320 &&
                offsetof(KJMD, GroupId) == 324 && offsetof(KJMD, MsgSeqNumber) == 348 &&
                offsetof(KJMD, Offset) == 352 && offsetof(KJMD, MsgFlags) == 356 &&
                offsetof(KJMD, OriginalLength) == 360,
            "KJMD layout");
KJMC_ASSERT(sizeof(KJMD) == 364, "KJMD version 2 is 364 bytes");

KJMC_ASSERT(offsetof(KJGMO, Options) == 8 && offsetof(KJGMO, WaitInterval) == 12 &&
                offsetof(KJGMO, ResolvedQName) == 24 && offsetof(KJGMO, MatchOptions) == 72 &&
                offsetof(KJGMO, GroupStatus) == 76 && offsetof(KJGMO, MsgToken) == 80 &&
                offsetof(KJGMO, ReturnedLength) == 96,
            "KJGMO layout");
KJMC_ASSERT(sizeof(KJGMO) == 100, "KJGMO version 3 is 100 bytes");

KJMC_ASSERT(offsetof(KJPMO, Options) == 8 && offsetof(KJPMO, Timeout) == 12 &&
                offsetof(KJPMO, Context) == 16 && offsetof(KJPMO, KnownDestCount) == 20 &&
                offsetof(KJPMO, ResolvedQName) == 32 && offsetof(KJPMO, ResolvedQMgrName) == 80 &&
                offsetof(KJPMO, RecsPresent) == 128 && offsetof(KJPMO, PutMsgRecFields) == 132 &&
                offsetof(KJPMO, PutMsgRecOffset) == 136 && offsetof(KJPMO, ResponseRecOffset) == 140 &&
                offsetof(KJPMO, PutMsgRecPtr) == 144 && offsetof(KJPMO, ResponseRecPtr) == 152,
            "KJPMO layout");
KJMC_ASSERT(sizeof(KJPMO) == 160, "KJPMO version 2 is 160 bytes");

KJMC_ASSERT(offsetof(KJCNO, Options) == 8 && offsetof(KJCNO, ClientConnOffset) == 12 &&
                offsetof(KJCNO, ClientConnPtr) == 16 && sizeof(KJCNO) == 24,
            "KJCNO layout");
KJMC_ASSERT(sizeof(KJBO) == 12 && offsetof(KJBO, Options) == 8, "KJBO layout");
KJMC_ASSERT(sizeof(KJMDE) == 72 && offsetof(KJMDE, Encoding) == 12 && offsetof(KJMDE, Format) == 20 &&
                offsetof(KJMDE, Flags) == 28 && offsetof(KJMDE, GroupId) == 32 &&
                offsetof(KJMDE, MsgSeqNumber) == 56 && offsetof(KJMDE, Offset) == 60 &&
                offsetof(KJMDE, MsgFlags) == 64 && offsetof(KJMDE, OriginalLength) == 68,
            "KJMDE layout");

#ifdef __cplusplus
}
#endif

#endif

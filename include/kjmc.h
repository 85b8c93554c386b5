/*
 * The call interface's public structures, constants and verbs: object
 * descriptor (KJOD), message descriptor (KJMD), get-message options (KJGMO),
 * put-message options (KJPMO), connect options (KJCNO) and begin options
 * (KJBO), with the handle, completion-code and option values that applications
 * and the queue manager's call checks share, and the entry points of libkjm.
 * Reason codes are the KJRC_ values of kjm_rc.h, included here. With them:
 * every message type, report option and feedback value, the selectors of
 * KJINQ and KJSET with the lengths of the character attributes and the
 * values the attributes take, and an initial value for each structure
 * (KJMD_DEFAULT, KJOD_DEFAULT, KJGMO_DEFAULT, KJPMO_DEFAULT, KJCNO_DEFAULT,
 * KJBO_DEFAULT, KJMDE_DEFAULT), so that an application needs no number of
 * its own:
 *
 *   KJMD md = KJMD_DEFAULT;
 *   KJPMO pmo = KJPMO_DEFAULT;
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
#define KJGMO_ALL_MSGS_AVAILABLE 0x00020000
#define KJGMO_ALL_SEGMENTS_AVAILABLE 0x00040000
#define KJGMO_NO_WAIT 0x00000000
#define KJGMO_NONE 0x00000000

/* What a get says of the message it returned (KJGMO GroupStatus, SegmentStatus, Segmentation). */
#define KJGS_NOT_IN_GROUP ' '
#define KJGS_MSG_IN_GROUP 'G'
#define KJGS_LAST_MSG_IN_GROUP 'L'
#define KJSS_NOT_A_SEGMENT ' '
#define KJSS_SEGMENT 'S'
#define KJSS_LAST_SEGMENT 'L'
#define KJSEG_INHIBITED ' '
#define KJSEG_ALLOWED 'A'
/* KJGMO ReturnedLength before a get has set it. */
#define KJRL_UNDEFINED (-1)

/* Match options of the get-message options. */
#define KJMO_MATCH_MSG_ID 0x00000001
#define KJMO_MATCH_CORREL_ID 0x00000002
#define KJMO_MATCH_GROUP_ID 0x00000004
#define KJMO_MATCH_MSG_SEQ_NUMBER 0x00000008
#define KJMO_MATCH_OFFSET 0x00000010
#define KJMO_NONE 0x00000000

/* Put-message options. */
#define KJPMO_NONE 0x00000000
#define KJPMO_SYNCPOINT 0x00000002
#define KJPMO_NO_SYNCPOINT 0x00000004
#define KJPMO_DEFAULT_CONTEXT 0x00000020
#define KJPMO_NEW_MSG_ID 0x00000040
#define KJPMO_NEW_CORREL_ID 0x00000080
#define KJPMO_PASS_IDENTITY_CONTEXT 0x00000100
#define KJPMO_PASS_ALL_CONTEXT 0x00000200
#define KJPMO_SET_IDENTITY_CONTEXT 0x00000400
#define KJPMO_SET_ALL_CONTEXT 0x00000800
#define KJPMO_ALTERNATE_USER_AUTHORITY 0x00001000
#define KJPMO_FAIL_IF_QUIESCING 0x00002000
#define KJPMO_NO_CONTEXT 0x00004000
#define KJPMO_LOGICAL_ORDER 0x00008000
/* KJPMO Timeout: none. */
#define KJPMO_TIMEOUT_NONE (-1)

/* Put-message record fields: which fields each put-message record holds. */
#define KJPMRF_MSG_ID 0x00000001
#define KJPMRF_CORREL_ID 0x00000002
#define KJPMRF_GROUP_ID 0x00000004
#define KJPMRF_FEEDBACK 0x00000008
#define KJPMRF_ACCOUNTING_TOKEN 0x00000010
#define KJPMRF_NONE 0x00000000

/* Message types: the system's 1 to 65535, the applications' own from 65536. */
#define KJMT_REQUEST 1
#define KJMT_REPLY 2
#define KJMT_REPORT 4
#define KJMT_DATAGRAM 8
#define KJMT_SYSTEM_FIRST 1
#define KJMT_SYSTEM_LAST 65535
#define KJMT_APPL_FIRST 65536
#define KJMT_APPL_LAST 999999999

/*
 * Report options (KJMD Report). Each report has a plain form and forms
 * with the first 100 bytes of the message (WITH_DATA) or all of it
 * (WITH_FULL_DATA); a request of any form of COA, COD, expiration or
 * exception needs the descriptor's reply-to queue.
 */
#define KJRO_NONE 0x00000000
#define KJRO_NEW_MSG_ID 0x00000000
#define KJRO_COPY_MSG_ID_TO_CORREL_ID 0x00000000
#define KJRO_DEAD_LETTER_Q 0x00000000
#define KJRO_PASS_CORREL_ID 0x00000040
#define KJRO_PASS_MSG_ID 0x00000080
#define KJRO_COA 0x00000100
#define KJRO_COA_WITH_DATA 0x00000300
#define KJRO_COA_WITH_FULL_DATA 0x00000700
#define KJRO_COD 0x00000800
#define KJRO_COD_WITH_DATA 0x00001800
#define KJRO_COD_WITH_FULL_DATA 0x00003800
#define KJRO_EXPIRATION 0x00200000
#define KJRO_EXPIRATION_WITH_DATA 0x00600000
#define KJRO_EXPIRATION_WITH_FULL_DATA 0x00E00000
#define KJRO_EXCEPTION 0x01000000
#define KJRO_EXCEPTION_WITH_DATA 0x03000000
#define KJRO_EXCEPTION_WITH_FULL_DATA 0x07000000
#define KJRO_DISCARD_MSG 0x08000000

/* Feedback (KJMD Feedback): the system's 1 to 65535, the applications' own from 65536. */
#define KJFB_NONE 0
#define KJFB_SYSTEM_FIRST 1
#define KJFB_EXPIRATION 258
#define KJFB_COA 259
#define KJFB_COD 260
#define KJFB_CHANNEL_COMPLETED 262
#define KJFB_CHANNEL_FAIL_RETRY 263
#define KJFB_CHANNEL_FAIL 264
#define KJFB_APPL_CANNOT_BE_STARTED 265
#define KJFB_TM_ERROR 266
#define KJFB_APPL_TYPE_ERROR 267
#define KJFB_SYSTEM_LAST 65535
#define KJFB_APPL_FIRST 65536
#define KJFB_APPL_LAST 999999999

/* Message flags. */
#define KJMF_SEGMENTATION_ALLOWED 0x00000001
#define KJMF_SEGMENT 0x00000002
#define KJMF_LAST_SEGMENT 0x00000004
#define KJMF_MSG_IN_GROUP 0x00000008
#define KJMF_LAST_MSG_IN_GROUP 0x00000010
#define KJMF_NONE 0x00000000

/* Special values of message descriptor fields. */
#define KJEI_UNLIMITED (-1)
#define KJPRI_PRIORITY_AS_Q_DEF (-1)
#define KJPER_NOT_PERSISTENT 0
#define KJPER_PERSISTENT 1
#define KJPER_PERSISTENCE_AS_Q_DEF 2
#define KJOL_UNDEFINED (-1)
#define KJWI_UNLIMITED (-1)
/* PutApplType: no context; a program of this platform; the queue manager. */
#define KJAT_NO_CONTEXT 0
#define KJAT_UNIX 6
#define KJAT_QMGR 7
#define KJAT_DEFAULT KJAT_UNIX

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
/* Formats (KJMD Format, 8 characters): the data that begins with a KJMDE, and the others the system puts or reads. */
#define KJFMT_MD_EXTENSION "KJHMDE  "
#define KJFMT_NONE "        "
#define KJFMT_STRING "KJSTR   "
#define KJFMT_TRIGGER "KJTRIG  "
#define KJFMT_DEAD_LETTER_HEADER "KJDEAD  "
#define KJFMT_EVENT "KJEVENT "
#define KJFMT_ADMIN "KJADMIN "
#define KJFMT_PCF "KJPCF   "
#define KJFMT_XMIT_Q_HEADER "KJXMIT  "
#define KJFMT_DIST_HEADER "KJHDIST "
#define KJFMT_REF_MSG_HEADER "KJHREF  "
#define KJFMT_RF_HEADER "KJHRF   "
#define KJFMT_WORK_INFO_HEADER "KJHWIH  "
#define KJFMT_IMS "KJHLX   "
#define KJFMT_CICS "KJTRAX  "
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
 * Attribute selectors of KJINQ and KJSET (and of the administration
 * services): 1 to 2000 select integer attributes, one element each of the
 * integer array; 2001 to 4000 character attributes, laid one after another
 * in the character buffer in selector order, each of its KJ_*_LENGTH,
 * blank-padded and not NUL-terminated.
 */
#define KJIA_FIRST 1
#define KJIA_LAST 2000
#define KJCA_FIRST 2001
#define KJCA_LAST 4000

#define KJIA_APPL_TYPE 1
#define KJIA_CODED_CHAR_SET_ID 2
#define KJIA_CURRENT_Q_DEPTH 3
#define KJIA_DEF_INPUT_OPEN_OPTION 4
#define KJIA_DEF_PERSISTENCE 5
#define KJIA_DEF_PRIORITY 6
#define KJIA_DEFINITION_TYPE 7
#define KJIA_HARDEN_GET_BACKOUT 8
#define KJIA_INHIBIT_GET 9
#define KJIA_INHIBIT_PUT 10
#define KJIA_MAX_HANDLES 11
#define KJIA_USAGE 12
#define KJIA_MAX_MSG_LENGTH 13
#define KJIA_MAX_PRIORITY 14
#define KJIA_MAX_Q_DEPTH 15
#define KJIA_MSG_DELIVERY_SEQUENCE 16
#define KJIA_OPEN_INPUT_COUNT 17
#define KJIA_OPEN_OUTPUT_COUNT 18
#define KJIA_NAME_COUNT 19
#define KJIA_Q_TYPE 20
#define KJIA_RETENTION_INTERVAL 21
#define KJIA_BACKOUT_THRESHOLD 22
#define KJIA_SHAREABILITY 23
#define KJIA_TRIGGER_CONTROL 24
#define KJIA_TRIGGER_INTERVAL 25
#define KJIA_TRIGGER_MSG_PRIORITY 26
#define KJIA_TRIGGER_TYPE 28
#define KJIA_TRIGGER_DEPTH 29
#define KJIA_SYNCPOINT 30
#define KJIA_COMMAND_LEVEL 31
#define KJIA_PLATFORM 32
#define KJIA_MAX_UNCOMMITTED_MSGS 33
#define KJIA_DIST_LISTS 34
#define KJIA_Q_DEPTH_HIGH_LIMIT 40
#define KJIA_Q_DEPTH_LOW_LIMIT 41
#define KJIA_Q_DEPTH_MAX_EVENT 42
#define KJIA_Q_DEPTH_HIGH_EVENT 43
#define KJIA_Q_DEPTH_LOW_EVENT 44
#define KJIA_SCOPE 45
#define KJIA_Q_SERVICE_INTERVAL_EVENT 46
#define KJIA_AUTHORITY_EVENT 47
#define KJIA_INHIBIT_EVENT 48
#define KJIA_LOCAL_EVENT 49
#define KJIA_REMOTE_EVENT 50
#define KJIA_START_STOP_EVENT 52
#define KJIA_PERFORMANCE_EVENT 53
#define KJIA_Q_SERVICE_INTERVAL 54
#define KJIA_CHANNEL_AUTO_DEF 55
#define KJIA_CHANNEL_AUTO_DEF_EVENT 56
#define KJIA_CLUSTER_WORKLOAD_LENGTH 58
#define KJIA_DEF_BIND 61

#define KJCA_APPL_ID 2001
#define KJCA_BASE_Q_NAME 2002
#define KJCA_COMMAND_INPUT_Q_NAME 2003
#define KJCA_CREATION_DATE 2004
#define KJCA_CREATION_TIME 2005
#define KJCA_DEAD_LETTER_Q_NAME 2006
#define KJCA_ENV_DATA 2007
#define KJCA_INITIATION_Q_NAME 2008
#define KJCA_NAMELIST_DESC 2009
#define KJCA_NAMELIST_NAME 2010
#define KJCA_PROCESS_DESC 2011
#define KJCA_PROCESS_NAME 2012
#define KJCA_Q_DESC 2013
#define KJCA_Q_MGR_DESC 2014
#define KJCA_Q_MGR_NAME 2015
#define KJCA_Q_NAME 2016
#define KJCA_REMOTE_Q_MGR_NAME 2017
#define KJCA_REMOTE_Q_NAME 2018
#define KJCA_BACKOUT_REQ_Q_NAME 2019
#define KJCA_NAMES 2020
#define KJCA_USER_DATA 2021
#define KJCA_TRIGGER_DATA 2023
#define KJCA_XMIT_Q_NAME 2024
#define KJCA_DEF_XMIT_Q_NAME 2025
#define KJCA_CHANNEL_AUTO_DEF_EXIT 2026
#define KJCA_ALTERATION_DATE 2027
#define KJCA_ALTERATION_TIME 2028
#define KJCA_CLUSTER_NAME 2029
#define KJCA_CLUSTER_NAMELIST 2030
#define KJCA_Q_MGR_IDENTIFIER 2032
#define KJCA_CLUSTER_WORKLOAD_EXIT 2033
#define KJCA_CLUSTER_WORKLOAD_DATA 2034
#define KJCA_REPOSITORY_NAME 2035
#define KJCA_REPOSITORY_NAMELIST 2036

/* Lengths of the character attributes (KJCA_NAMES: per name). */
#define KJ_APPL_ID_LENGTH 256
#define KJ_CREATION_DATE_LENGTH 12
#define KJ_CREATION_TIME_LENGTH 8
#define KJ_ALTERATION_DATE_LENGTH 12
#define KJ_ALTERATION_TIME_LENGTH 8
#define KJ_ENV_DATA_LENGTH 128
#define KJ_USER_DATA_LENGTH 128
#define KJ_TRIGGER_DATA_LENGTH 64
#define KJ_NAMELIST_DESC_LENGTH 64
#define KJ_PROCESS_DESC_LENGTH 64
#define KJ_Q_DESC_LENGTH 64
#define KJ_Q_MGR_DESC_LENGTH 64
#define KJ_NAMELIST_NAME_LENGTH 48
#define KJ_PROCESS_NAME_LENGTH 48
#define KJ_CLUSTER_NAME_LENGTH 48
#define KJ_Q_MGR_IDENTIFIER_LENGTH 48
#define KJ_EXIT_NAME_LENGTH 128
#define KJ_EXIT_DATA_LENGTH 32

/* Values of the attributes. */
#define KJQT_LOCAL 1               /* KJIA_Q_TYPE */
#define KJQT_MODEL 2
#define KJQT_ALIAS 3
#define KJQT_REMOTE 6
#define KJQT_CLUSTER 7
#define KJQDT_PREDEFINED 1         /* KJIA_DEFINITION_TYPE */
#define KJQDT_PERMANENT_DYNAMIC 2
#define KJQDT_TEMPORARY_DYNAMIC 3
#define KJUS_NORMAL 0              /* KJIA_USAGE */
#define KJUS_TRANSMISSION 1
#define KJQA_SHAREABLE 1           /* KJIA_SHAREABILITY */
#define KJQA_NOT_SHAREABLE 0
#define KJQA_GET_ALLOWED 0         /* KJIA_INHIBIT_GET */
#define KJQA_GET_INHIBITED 1
#define KJQA_PUT_ALLOWED 0         /* KJIA_INHIBIT_PUT */
#define KJQA_PUT_INHIBITED 1
#define KJQA_BACKOUT_NOT_HARDENED 0 /* KJIA_HARDEN_GET_BACKOUT */
#define KJQA_BACKOUT_HARDENED 1
#define KJMDS_PRIORITY 0           /* KJIA_MSG_DELIVERY_SEQUENCE */
#define KJMDS_FIFO 1
#define KJTC_OFF 0                 /* KJIA_TRIGGER_CONTROL */
#define KJTC_ON 1
#define KJTT_NONE 0                /* KJIA_TRIGGER_TYPE */
#define KJTT_FIRST 1
#define KJTT_EVERY 2
#define KJTT_DEPTH 3
#define KJSCO_Q_MGR 1              /* KJIA_SCOPE */
#define KJSCO_CELL 2
#define KJBND_BIND_ON_OPEN 0       /* KJIA_DEF_BIND */
#define KJBND_BIND_NOT_FIXED 1
#define KJEVR_DISABLED 0           /* the event attributes */
#define KJEVR_ENABLED 1
#define KJQSIE_NONE 0              /* KJIA_Q_SERVICE_INTERVAL_EVENT */
#define KJQSIE_HIGH 1
#define KJQSIE_OK 2
#define KJSP_NOT_AVAILABLE 0       /* KJIA_SYNCPOINT */
#define KJSP_AVAILABLE 1
#define KJDL_NOT_SUPPORTED 0       /* KJIA_DIST_LISTS */
#define KJDL_SUPPORTED 1
#define KJCHAD_DISABLED 0          /* KJIA_CHANNEL_AUTO_DEF */
#define KJCHAD_ENABLED 1
#define KJPL_UNIX 3                /* KJIA_PLATFORM */
#define KJPRI_HIGHEST 9            /* KJIA_MAX_PRIORITY */
#define KJOT_SCRATCH_PAD 512       /* the object type of a scratch pad */

/* Identifiers that say "none", as values for KJMD MsgId, CorrelId and GroupId. */
#define KJMI_NONE "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
#define KJCI_NONE KJMI_NONE
#define KJGI_NONE KJMI_NONE

/*
 * Initial values of the structures, for "KJMD md = KJMD_DEFAULT;": character
 * fields blank, identifiers, tokens and pointers zero, and
 *   KJMD   version 2, a datagram, no report, unlimited expiry, the
 *          platform's encoding, the queue manager's character set, no format,
 *          priority and persistence as the queue defines them, sequence
 *          number 1, original length undefined;
 *   KJOD   version 1, a queue, dynamic queue name "AKJ.*";
 *   KJGMO  version 1, no wait, no options, match on message and correlation
 *          identifier, the status bytes blank, returned length undefined;
 *   KJPMO  version 1, no options, no timeout;
 *   KJCNO  version 1, standard binding; KJBO version 1, no options;
 *   KJMDE  version 2, 72 bytes, sequence number 1, original length undefined.
 */
#define KJC_BLANKS_4 ' ', ' ', ' ', ' '
#define KJC_BLANKS_8 KJC_BLANKS_4, KJC_BLANKS_4
#define KJC_BLANKS_12 KJC_BLANKS_8, KJC_BLANKS_4
#define KJC_BLANKS_16 KJC_BLANKS_8, KJC_BLANKS_8
#define KJC_BLANKS_28 KJC_BLANKS_16, KJC_BLANKS_12
#define KJC_BLANKS_32 KJC_BLANKS_16, KJC_BLANKS_16
#define KJC_BLANKS_40 KJC_BLANKS_32, KJC_BLANKS_8
#define KJC_BLANKS_48 KJC_BLANKS_32, KJC_BLANKS_16

#define KJMD_DEFAULT                                                                                      \
  {                                                                                                       \
    {'M', 'D', ' ', ' '}, KJMD_VERSION_2, KJRO_NONE, KJMT_DATAGRAM, KJEI_UNLIMITED, KJFB_NONE, KJENC_NATIVE, \
        KJCCSI_Q_MGR, {KJC_BLANKS_8}, KJPRI_PRIORITY_AS_Q_DEF, KJPER_PERSISTENCE_AS_Q_DEF, {0}, {0}, 0,      \
        {KJC_BLANKS_48}, {KJC_BLANKS_48}, {KJC_BLANKS_12}, {0}, {KJC_BLANKS_32}, KJAT_NO_CONTEXT,          \
        {KJC_BLANKS_28}, {KJC_BLANKS_8}, {KJC_BLANKS_8}, {KJC_BLANKS_4}, {0}, 1, 0, KJMF_NONE, KJOL_UNDEFINED \
  }

#define KJOD_DEFAULT                                                                                    \
  {                                                                                                     \
    {'O', 'D', ' ', ' '}, KJOD_VERSION_1, KJOT_Q, {KJC_BLANKS_48}, {KJC_BLANKS_48},                      \
        {'A', 'K', 'J', '.', '*', ' ', ' ', ' ', KJC_BLANKS_40}, {KJC_BLANKS_12}, 0, 0, 0, 0, 0, 0, NULL, \
        NULL, {0}, {KJC_BLANKS_48}, {KJC_BLANKS_48}                                                       \
  }

#define KJGMO_DEFAULT                                                                                  \
  {                                                                                                    \
    {'G', 'M', 'O', ' '}, KJGMO_VERSION_1, KJGMO_NO_WAIT, 0, 0, 0, {0},                                \
        KJMO_MATCH_MSG_ID | KJMO_MATCH_CORREL_ID, KJGS_NOT_IN_GROUP, KJSS_NOT_A_SEGMENT, KJSEG_INHIBITED, \
        ' ', {0}, KJRL_UNDEFINED                                                                        \
  }

#define KJPMO_DEFAULT                                                                                        \
  {                                                                                                          \
    {'P', 'M', 'O', ' '}, KJPMO_VERSION_1, KJPMO_NONE, KJPMO_TIMEOUT_NONE, KJHO_NONE, 0, 0, 0, {KJC_BLANKS_48}, \
        {KJC_BLANKS_48}, 0, KJPMRF_NONE, 0, 0, NULL, NULL                                                    \
  }

#define KJCNO_DEFAULT \
  { {'C', 'N', 'O', ' '}, KJCNO_VERSION_1, KJCNO_STANDARD_BINDING, 0, NULL }

#define KJBO_DEFAULT \
  { {'B', 'O', ' ', ' '}, KJBO_VERSION_1, KJBO_NONE }

#define KJMDE_DEFAULT                                                                                     \
  {                                                                                                       \
    {'M', 'D', 'E', ' '}, KJMDE_VERSION_2, KJMDE_LENGTH_2, KJENC_NATIVE, KJCCSI_Q_MGR, {KJC_BLANKS_8}, 0, {0}, \
        1, 0, KJMF_NONE, KJOL_UNDEFINED                                                                   \
  }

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

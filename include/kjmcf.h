/*
 * The structured command format: the one layout of administration requests,
 * their responses, event messages and user messages. A message is a KJCFH
 * header followed by exactly ParameterCount parameter structures, the first
 * at offset 36 and each next one at the previous one's offset plus its
 * StrucLength; every structure begins with Type and StrucLength, so a reader
 * can step over one it does not handle. Bytes after the last counted
 * structure belong to no structure.
 *
 * The command server, the command processors, the command-script engine, the
 * bag interface and the data-conversion code all read and write this layout;
 * applications build their requests with it. Integers are 32-bit signed, in
 * the native encoding (546, least significant byte first); other encodings
 * are turned into this one by data conversion before a message is read.
 * Strings are bytes in the structure's CodedCharSetId, neither
 * NUL-terminated nor blank-trimmed. Every StrucLength is a multiple of 4 and
 * fill bytes are NUL.
 *
 * Plain C: the structures below are the fixed parts; the variable parts
 * (strings, values) follow them in the message and are reached with the
 * KJCF*_LENGTH macros.
 */
#ifndef KJMCF_H
#define KJMCF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KJMCF_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define KJMCF_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* Structure types (the Type field). */
#define KJCFT_COMMAND 1
#define KJCFT_RESPONSE 2
#define KJCFT_INTEGER 3
#define KJCFT_STRING 4
#define KJCFT_INTEGER_LIST 5
#define KJCFT_STRING_LIST 6
#define KJCFT_EVENT 7
#define KJCFT_USER 8

/* Header values. */
#define KJCFH_STRUC_LENGTH 36
#define KJCFH_VERSION_1 1
#define KJCFC_NOT_LAST 0
#define KJCFC_LAST 1

/* Fixed lengths of the parameter structures, and their whole lengths. */
#define KJCFIN_STRUC_LENGTH 16
#define KJCFST_STRUC_LENGTH_FIXED 20
#define KJCFIL_STRUC_LENGTH_FIXED 16
#define KJCFSL_STRUC_LENGTH_FIXED 24
#define KJCF_ROUND4(n) ((((int32_t)(n)) + 3) & ~3)
#define KJCFST_LENGTH(stringLength) (KJCFST_STRUC_LENGTH_FIXED + KJCF_ROUND4(stringLength))
#define KJCFIL_LENGTH(count) (KJCFIL_STRUC_LENGTH_FIXED + 4 * (int32_t)(count))
#define KJCFSL_LENGTH(count, stringLength) \
  (KJCFSL_STRUC_LENGTH_FIXED + KJCF_ROUND4((int32_t)(count) * (int32_t)(stringLength)))

/* Format names of command messages (8 characters, blank-padded), by header Type. */
#define KJFMT_ADMIN "KJADMIN " /* 1 command, 2 response */
#define KJFMT_EVENT "KJEVENT " /* 7 event */
#define KJFMT_PCF "KJPCF   "   /* any other: user */
/* The native integer encoding of the format. */
#define KJCF_ENCODING_NATIVE 546

/*
 * KJCFH, the header (36 bytes).
 *   offset size  field
 *        0    4  Type            1 command, 2 response, 7 event, 8 user
 *        4    4  StrucLength     36
 *        8    4  Version         1
 *       12    4  Command         the request's command code (a response: the code it answers)
 *       16    4  MsgSeqNumber    from 1 within a set of messages
 *       20    4  Control         1 last message of the set, 0 not last
 *       24    4  CompCode        of a response: 0 ok, 1 warning, 2 failed
 *       28    4  Reason          of a response
 *       32    4  ParameterCount  structures that follow
 */
typedef struct KJCFH {
  int32_t Type;
  int32_t StrucLength;
  int32_t Version;
  int32_t Command;
  int32_t MsgSeqNumber;
  int32_t Control;
  int32_t CompCode;
  int32_t Reason;
  int32_t ParameterCount;
} KJCFH;

/*
 * KJCFIN, an integer (16 bytes).
 *        0    4  Type 3     4  4  StrucLength 16     8  4  Parameter     12  4  Value
 */
typedef struct KJCFIN {
  int32_t Type;
  int32_t StrucLength;
  int32_t Parameter;
  int32_t Value;
} KJCFIN;

/*
 * KJCFST, a string (20 + StringLength rounded up to a multiple of 4).
 *        0    4  Type 4
 *        4    4  StrucLength
 *        8    4  Parameter
 *       12    4  CodedCharSetId
 *       16    4  StringLength
 *       20    n  String, then NUL fill
 */
typedef struct KJCFST {
  int32_t Type;
  int32_t StrucLength;
  int32_t Parameter;
  int32_t CodedCharSetId;
  int32_t StringLength;
  char String[];
} KJCFST;

/*
 * KJCFIL, an integer list (16 + 4 x Count).
 *        0    4  Type 5      4  4  StrucLength    8  4  Parameter    12  4  Count
 *       16  4xn  Values
 */
typedef struct KJCFIL {
  int32_t Type;
  int32_t StrucLength;
  int32_t Parameter;
  int32_t Count;
  int32_t Values[];
} KJCFIL;

/*
 * KJCFSL, a string list (24 + Count x StringLength rounded up to a multiple of 4).
 *        0    4  Type 6
 *        4    4  StrucLength
 *        8    4  Parameter
 *       12    4  CodedCharSetId
 *       16    4  Count
 *       20    4  StringLength     each string takes exactly this many bytes
 *       24  nxl  Strings          a shorter value is followed by NUL bytes, then NUL fill
 */
typedef struct KJCFSL {
  int32_t Type;
  int32_t StrucLength;
  int32_t Parameter;
  int32_t CodedCharSetId;
  int32_t Count;
  int32_t StringLength;
  char Strings[];
} KJCFSL;

/* ---- command codes -------------------------------------------------------------- */

#define KJCMD_CHANGE_Q_MGR 1
#define KJCMD_INQUIRE_Q_MGR 2
#define KJCMD_CHANGE_PROCESS 3
#define KJCMD_COPY_PROCESS 4
#define KJCMD_CREATE_PROCESS 5
#define KJCMD_DELETE_PROCESS 6
#define KJCMD_INQUIRE_PROCESS 7
#define KJCMD_CHANGE_Q 8
#define KJCMD_CLEAR_Q 9
#define KJCMD_COPY_Q 10
#define KJCMD_CREATE_Q 11
#define KJCMD_DELETE_Q 12
#define KJCMD_INQUIRE_Q 13
#define KJCMD_RESET_Q_STATS 17
#define KJCMD_INQUIRE_Q_NAMES 18
#define KJCMD_INQUIRE_PROCESS_NAMES 19
#define KJCMD_INQUIRE_CHANNEL_NAMES 20
#define KJCMD_CHANGE_CHANNEL 21
#define KJCMD_COPY_CHANNEL 22
#define KJCMD_CREATE_CHANNEL 23
#define KJCMD_DELETE_CHANNEL 24
#define KJCMD_INQUIRE_CHANNEL 25
#define KJCMD_PING_CHANNEL 26
#define KJCMD_RESET_CHANNEL 27
#define KJCMD_START_CHANNEL 28
#define KJCMD_STOP_CHANNEL 29
#define KJCMD_START_CHANNEL_INIT 30
#define KJCMD_START_CHANNEL_LISTENER 31
#define KJCMD_CHANGE_NAMELIST 32
#define KJCMD_COPY_NAMELIST 33
#define KJCMD_CREATE_NAMELIST 34
#define KJCMD_DELETE_NAMELIST 35
#define KJCMD_INQUIRE_NAMELIST 36
#define KJCMD_INQUIRE_NAMELIST_NAMES 37
#define KJCMD_ESCAPE 38
#define KJCMD_RESOLVE_CHANNEL 39
#define KJCMD_PING_Q_MGR 40
#define KJCMD_INQUIRE_CHANNEL_STATUS 42
#define KJCMD_INQUIRE_CLUSTER_Q_MGR 70
#define KJCMD_RESUME_Q_MGR_CLUSTER 71
#define KJCMD_SUSPEND_Q_MGR_CLUSTER 72
#define KJCMD_REFRESH_CLUSTER 73
#define KJCMD_RESET_CLUSTER 74

/* ---- parameter identifiers -------------------------------------------------------- */

/* Integer attributes (1 to 2000). */
#define KJIA_CCSID 2
#define KJIA_CURRENT_Q_DEPTH 3
#define KJIA_DEF_INPUT_OPEN_OPTION 4
#define KJIA_DEF_PERSISTENCE 5
#define KJIA_DEF_PRIORITY 6
#define KJIA_DEFINITION_TYPE 7
#define KJIA_HARDEN_GET_BACKOUT 8
#define KJIA_INHIBIT_GET 9
#define KJIA_INHIBIT_PUT 10
#define KJIA_USAGE 12
#define KJIA_MAX_MSG_LENGTH 13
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
#define KJIA_TRIGGER_MSG_PRIORITY 26
#define KJIA_TRIGGER_TYPE 28
#define KJIA_TRIGGER_DEPTH 29
#define KJIA_DIST_LISTS 34
#define KJIA_TIME_SINCE_RESET 35
#define KJIA_HIGH_Q_DEPTH 36
#define KJIA_MSG_ENQ_COUNT 37
#define KJIA_MSG_DEQ_COUNT 38
#define KJIA_Q_DEPTH_HIGH_LIMIT 40
#define KJIA_Q_DEPTH_LOW_LIMIT 41
#define KJIA_Q_DEPTH_MAX_EVENT 42
#define KJIA_Q_DEPTH_HIGH_EVENT 43
#define KJIA_Q_DEPTH_LOW_EVENT 44
#define KJIA_SCOPE 45
#define KJIA_Q_SERVICE_INTERVAL_EVENT 46
#define KJIA_Q_SERVICE_INTERVAL 54
#define KJIA_CLUSTER_Q_TYPE 59
#define KJIA_DEF_BIND 61

/* Character attributes (2001 to 4000). */
#define KJCA_BASE_Q_NAME 2002
#define KJCA_CREATION_DATE 2004
#define KJCA_CREATION_TIME 2005
#define KJCA_DEAD_LETTER_Q_NAME 2006
#define KJCA_INITIATION_Q_NAME 2008
#define KJCA_PROCESS_NAME 2012
#define KJCA_Q_DESC 2013
#define KJCA_Q_MGR_NAME 2015
#define KJCA_Q_NAME 2016
#define KJCA_REMOTE_Q_MGR_NAME 2017
#define KJCA_REMOTE_Q_NAME 2018
#define KJCA_BACKOUT_REQ_Q_NAME 2019
#define KJCA_NAMES 2020
#define KJCA_TRIGGER_DATA 2023
#define KJCA_XMIT_Q_NAME 2024
#define KJCA_ALTERATION_DATE 2027
#define KJCA_ALTERATION_TIME 2028
#define KJCA_CLUSTER_NAME 2029
#define KJCA_CLUSTER_NAMELIST 2030
#define KJCA_CLUSTER_Q_MGR_NAME 2031
#define KJCA_Q_MGR_IDENTIFIER 2032
#define KJCA_CLUSTER_DATE 2037
#define KJCA_CLUSTER_TIME 2038

/* Integer parameters of the command format (1001 and up). */
#define KJIACF_Q_MGR_ATTRS 1001
#define KJIACF_Q_ATTRS 1002
#define KJIACF_PROCESS_ATTRS 1003
#define KJIACF_NAMELIST_ATTRS 1004
#define KJIACF_FORCE 1005
#define KJIACF_REPLACE 1006
#define KJIACF_PURGE 1007
#define KJIACF_ALL 1009
#define KJIACF_PARAMETER_ID 1012
#define KJIACF_ERROR_ID 1013
#define KJIACF_SELECTOR 1014
#define KJIACF_ESCAPE_TYPE 1017
#define KJIACF_COMMAND 1021
#define KJIACF_CLUSTER_INFO 1083
#define KJIACF_QUIESCE 1008
#define KJIACF_ERROR_OFFSET 1018

/* Channel parameters. */
#define KJIACH_XMIT_PROTOCOL_TYPE 1501
#define KJIACH_CHANNEL_TYPE 1511
#define KJIACH_DATA_COUNT 1512
#define KJIACH_MSG_SEQUENCE_NUMBER 1514
#define KJIACH_IN_DOUBT 1516
#define KJCACH_CHANNEL_NAME 3501

/* String parameters of the command format (3001 and up). */
#define KJCACF_FROM_Q_NAME 3001
#define KJCACF_TO_Q_NAME 3002
#define KJCACF_FROM_PROCESS_NAME 3003
#define KJCACF_TO_PROCESS_NAME 3004
#define KJCACF_FROM_NAMELIST_NAME 3005
#define KJCACF_TO_NAMELIST_NAME 3006
#define KJCACF_Q_NAMES 3011
#define KJCACF_ESCAPE_TEXT 3014
#define KJCACF_PROCESS_NAMES 3012
#define KJCACF_NAMELIST_NAMES 3013
#define KJCACF_CHANNEL_PASSWORD 3518

/* Values of the escape type (KJIACF_ESCAPE_TYPE): a command-script text. */
#define KJET_KJSC 1

/* Values of the queue type (KJIA_Q_TYPE). */
#define KJQT_LOCAL 1
#define KJQT_MODEL 2
#define KJQT_ALIAS 3
#define KJQT_REMOTE 6
#define KJQT_CLUSTER 7
#define KJQT_ALL 1001

/* ---- the layout, held ------------------------------------------------------------ */

KJMCF_ASSERT(sizeof(KJCFH) == 36 && offsetof(KJCFH, StrucLength) == 4 && offsetof(KJCFH, Version) == 8 &&
                 offsetof(KJCFH, Command) == 12 && offsetof(KJCFH, MsgSeqNumber) == 16 &&
                 offsetof(KJCFH, Control) == 20 && offsetof(KJCFH, CompCode) == 24 &&
                 offsetof(KJCFH, Reason) == 28 && offsetof(KJCFH, ParameterCount) == 32,
             "KJCFH layout");
KJMCF_ASSERT(sizeof(KJCFIN) == KJCFIN_STRUC_LENGTH && offsetof(KJCFIN, StrucLength) == 4 &&
                 offsetof(KJCFIN, Parameter) == 8 && offsetof(KJCFIN, Value) == 12,
             "KJCFIN layout");
KJMCF_ASSERT(sizeof(KJCFST) == KJCFST_STRUC_LENGTH_FIXED && offsetof(KJCFST, Parameter) == 8 &&
                 offsetof(KJCFST, CodedCharSetId) == 12 && offsetof(KJCFST, StringLength) == 16 &&
                 offsetof(KJCFST, String) == 20,
             "KJCFST layout");
KJMCF_ASSERT(sizeof(KJCFIL) == KJCFIL_STRUC_LENGTH_FIXED && offsetof(KJCFIL, Parameter) == 8 &&
                 offsetof(KJCFIL, Count) == 12 && offsetof(KJCFIL, Values) == 16,
             "KJCFIL layout");
KJMCF_ASSERT(sizeof(KJCFSL) == KJCFSL_STRUC_LENGTH_FIXED && offsetof(KJCFSL, Parameter) == 8 &&
                 offsetof(KJCFSL, CodedCharSetId) == 12 && offsetof(KJCFSL, Count) == 16 &&
                 offsetof(KJCFSL, StringLength) == 20 && offsetof(KJCFSL, Strings) == 24,
             "KJCFSL layout");
KJMCF_ASSERT(KJCFST_LENGTH(5) == 28 && KJCFSL_LENGTH(2, 5) == 36 && KJCFIL_LENGTH(0) == 16 &&
                 KJCFST_LENGTH(48) == 68 && KJCFSL_LENGTH(1, 48) == 72,
             "structure lengths round up to a multiple of 4");

#ifdef __cplusplus
}
#endif

#endif

/*
 * The command processing frame: what every command processor and both of
 * their callers (the command server and the command-script engine) share.
 *
 *   PcfCommandContext    one per request, owned by the caller (on its stack)
 *   PcfProcessor         the processor signature and its return convention
 *   PcfCommandCodeTable  command code -> processor, and which caller offers it
 *   ErrorInsertRecord    the inserts of one error reply for the script formatter
 *   the frame functions  unpacking and checking request parameters, building
 *                        reply parameters, sending replies, disposing of a
 *                        reply that could not be put, the object-name check,
 *                        the date and time of replies
 *
 * A processor takes one request (a KJCFH and its parameters, see kjmcf.h) and
 * answers it with replies: an error reply per rejected parameter (CompCode 2,
 * Control 0), data replies of the inquiries (the last with Control 1), and it
 * returns who sends the final reply:
 *   0  a modifying command: the caller always sends the final reply;
 *   1  a data processor that sent its data replies: the command server sends
 *      a final reply only when the CompCode is not 0.
 * A failure whose reasons went out as error replies ends with CompCode 2 and
 * Reason 3008 (KJRCCF_COMMAND_FAILED).
 *
 * Replies go by KJPUT on the context's connection and reply queue, or, when
 * Flags has pcmFLAG_TO_FORMATTER, to the script engine's formatter uscReply.
 *
 * Threads: a context is used by one thread for one request at a time; the
 * processors hold no state between requests. No locks.
 */
#ifndef KJSC_COMMANDS_COMMAND_FRAME_H
#define KJSC_COMMANDS_COMMAND_FRAME_H

#include "kjmc.h"
#include "kjmcf.h"
#include "xcs_types.h"
#include "zst/internal_services.h"

KJM_BEGIN_C

#define pcmCOMPONENT 19u

/* Flags of the context. */
#define pcmFLAG_SCRIPT 0x1u       /* the script program runs the command: every result gets a final reply */
#define pcmFLAG_TO_FORMATTER 0x2u /* replies go to uscReply instead of the reply queue */
#define pcmFLAG_SERVER_4 0x4u     /* set by the command server; read by the channel-status inquiry */
#define pcmFLAG_SERVER_8 0x8u     /* set by the command server; read by no processor */
#define pcmFLAG_FORMATTER_16 0x10u /* read only by the script reply formatter */

/* Sizes of the context's buffers. */
#define pcmREPLY_BUFFER_SIZE 16384
#define pcmREQUEST_BUFFER_SIZE 16384
#define pcmTEXT_BUFFER_SIZE 16384
/* What an internal inquiry copies of the request buffer. */
#define pcmINTERNAL_REQUEST_SIZE 1000

#define pcmOBJECT_NAME_LENGTH 48
#define pcmQM_NAME_LENGTH 48

/*
 * ErrorInsertRecord: the inserts of the script formatter's message for one
 * error reply (the layout of a channel error record): two words the
 * formatter does not read, two numbers, three counted texts.
 *   offset size
 *        0    4  eye-catcher (not read)     4  4  return code (not read)
 *        8    4  Number1                   12  4  Number2
 *       16  257  Length1, Text1            273 257  Length2, Text2
 *      530  257  Length3, Text3
 */
typedef struct ErrorInsertRecord {
  char StrucId[4];
  uint32_t ReturnCode;
  int32_t Number1;
  int32_t Number2;
  uint8_t Length1;
  char Text1[256];
  uint8_t Length2;
  char Text2[256];
  uint8_t Length3;
  char Text3[256];
} ErrorInsertRecord;

/*
 * PcfCommandContext: one per request (the script engine reuses one for the
 * commands of a script). Process-private: it lives on the caller's stack and
 * its pointers are the caller's.
 */
typedef struct PcfCommandContext {
  KJHCONN hConn;                    /* connection of every interface call of the request */
  SubpoolHandle MsgSubpool;         /* subpool of the error-log messages about the request */
  KJHOBJ hReplyQ;                   /* reply queue, open for output */
  KJMD *pReplyMD;                   /* descriptor of every reply; its MsgId is rewritten before each put */
  KJPMO *pReplyPMO;                 /* put options of every reply */
  int32_t Command;                  /* the request's command code, copied into every reply */
  int32_t MsgSeqNumber;             /* next reply sequence number (1 for each request) */
  KJMD *pRequestMD;                 /* the request's descriptor, or null */
  uint32_t Flags;                   /* pcmFLAG_* */
  char *pReplyBuffer;               /* reply and work buffer, pcmREPLY_BUFFER_SIZE bytes */
  int32_t ReplyBufferSize;
  char *pTextBuffer;                /* the script engine's text buffer */
  int32_t TextOffset;
  int32_t TextBufferSize;
  void *pScriptRun;                 /* the script program's run block; null in the command server */
  char *pRequestBuffer;             /* request work buffer, pcmREQUEST_BUFFER_SIZE bytes */
  ErrorInsertRecord *pErrorDetail;  /* inserts of the error reply being sent, else null */
  char QMgrName[pcmQM_NAME_LENGTH + 1];
  char QMgrIdentifier[pcmQM_NAME_LENGTH]; /* blank until the repository sender fills it */
  int32_t SuppressReplies;          /* 1 once a reply was not put: no further non-data replies */
} PcfCommandContext;

/* The processor signature: context, request length, request, then CompCode and Reason out. */
typedef int32_t (*PcfProcessor)(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                int32_t *reason);

/* One row of the code table; Processor is null for a command whose processor is not built yet. */
typedef struct PcfCommandCode {
  int32_t Command;
  const char *Name;
  PcfProcessor Processor;
  uint8_t Server; /* the command server offers it */
  uint8_t Script; /* the script engine offers it */
} PcfCommandCode;

/* The whole table and its length. */
KJM_EXPORT const PcfCommandCode *pcmCommandCodeTable(uint32_t *count) KJM_NOEXCEPT;
/* The row of a command code, or null for a code without one. */
KJM_EXPORT const PcfCommandCode *pcmFindCommand(int32_t command) KJM_NOEXCEPT;

/* ---- the processors of this folder --------------------------------------------- */

KJM_EXPORT int32_t pcmChangeQ(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                              int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmClearQ(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                             int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmCopyQ(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                            int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmCreateQ(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                              int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmDeleteQ(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                              int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmInquireQ(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                               int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmInquireQNames(PcfCommandContext *context, int32_t length, KJCFH *request,
                                    int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmResetQStats(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                  int32_t *reason) KJM_NOEXCEPT;
/* The queue manager, process and namelist processors. */
KJM_EXPORT int32_t pcmChangeQueueManager(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                         int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmInquireQueueManager(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmPingQueueManager(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                       int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmChangeProcess(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                    int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmCopyProcess(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                  int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmCreateProcess(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                    int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmDeleteProcess(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                    int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmInquireProcess(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                     int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmInquireProcessNames(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmChangeNamelist(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                     int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmCopyNamelist(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                   int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmCreateNamelist(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                     int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmDeleteNamelist(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                     int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmInquireNamelist(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                      int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmInquireNamelistNames(PcfCommandContext *context, int32_t length, KJCFH *request,
                                           int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
/* The channel operations. */
KJM_EXPORT int32_t pcmPingChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmResetChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmStartChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmStopChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmStartChannelInit(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmStartListener(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmResolveChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
/* The channel definition commands. */
KJM_EXPORT int32_t pcmChangeChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmCopyChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmCreateChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmDeleteChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
/* The channel definition inquiries. */
KJM_EXPORT int32_t pcmInquireChannel(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmInquireChannelNames(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;
/* The cluster commands, and the cache callback of the cluster queue manager inquiry. */
KJM_EXPORT int32_t pcmInquireClusterQueueManager(PcfCommandContext *context, int32_t length, KJCFH *request,
                                                 int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmResumeQmgrCluster(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                        int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmSuspendQmgrCluster(PcfCommandContext *context, int32_t length, KJCFH *request,
                                         int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmRefreshCluster(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                     int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmResetCluster(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                                   int32_t *reason) KJM_NOEXCEPT;
/* The escape processor (command 38) and the command-support inquiry (reached only by its name). */
KJM_EXPORT int32_t pcmEscape(PcfCommandContext *context, int32_t length, KJCFH *request, int32_t *compCode,
                             int32_t *reason) KJM_NOEXCEPT;
KJM_EXPORT int32_t pcmInquireCommandSupport(PcfCommandContext *context, int32_t length, KJCFH *request,
                                            int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/* ---- parameters of requests ------------------------------------------------------- */

/*
 * Reads count parameter structures from *cursor, with *remaining bytes of the
 * request left, against the accepted identifiers (idCount of them, with the
 * maximum string lengths parallel to them). reasons: null, or pairs of
 * (identifier, reason) ended by an identifier of 0 or less, the reason to
 * report when that identifier is not accepted. *force and *replace: on entry
 * nonzero when 1005 and 1006 are accepted; on return the value given (0 or 1,
 * 0 when absent). Out: the accepted identifiers in request order (*seenCount,
 * seenIds; not force and replace), the integers in request order (*intCount,
 * intValues), the strings packed into stringBuffer (on entry *stringBytes is
 * its capacity, on return the bytes used; a null buffer only validates), the
 * advanced cursor and reduced remaining. Each rejected structure gets its own
 * error reply; CompCode 2 with Reason 3008 when any was rejected, else 0, 0.
 */
KJM_EXPORT void pcmUnpackMsgParms(PcfCommandContext *context, int32_t count, int32_t *remaining, char **cursor,
                                  int32_t idCount, const int32_t *allowedIds, const int32_t *reasons,
                                  const int32_t *maxLengths, int32_t *force, int32_t *replace, int32_t *seenCount,
                                  int32_t *seenIds, int32_t *intCount, int32_t *intValues, int32_t *stringBytes,
                                  char *stringBuffer, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/*
 * Reads one integer list that must carry parameterId: the selectors it asks
 * for, checked against the selector table. On success *list points at the
 * request's own values (or at the table itself when the list is exactly
 * allValue) and *listCount is their number; on failure the cursor stays.
 */
KJM_EXPORT void pcmUnpackIntList(PcfCommandContext *context, int32_t *remaining, char **cursor, int32_t allValue,
                                 int32_t parameterId, int32_t selectorCount, const int32_t *selectors,
                                 int32_t *listCount, const int32_t **list, int32_t *compCode,
                                 int32_t *reason) KJM_NOEXCEPT;

/*
 * Writes reply parameters at output for the attributes whose values lie back
 * to back in values (in the order of attrIds, each attrLengths long) and that
 * are wanted (wantedIds null: every attribute). *length grows by the bytes
 * written; *paramCount receives the number of structures.
 */
KJM_EXPORT void pcmBuildMsgParms(int32_t attrCount, const int32_t *attrIds, const int32_t *attrLengths,
                                 int32_t wantedCount, const int32_t *wantedIds, int32_t command,
                                 const char *values, int32_t *paramCount, int32_t *length,
                                 char *output) KJM_NOEXCEPT;

/* ---- replies ------------------------------------------------------------------- */

/* Sends one complete reply message. */
KJM_EXPORT void pcmSendReplyMsg(PcfCommandContext *context, int32_t length, char *message, int32_t *compCode,
                                int32_t *reason) KJM_NOEXCEPT;
/* A reply without data: parameterId 0 for none, else one KJCFIN; nothing while replies are suppressed. */
KJM_EXPORT void pcmSendNonDataReplyMsg(PcfCommandContext *context, int32_t compCode, int32_t reason,
                                       int32_t parameterId, int32_t value, int32_t control, int32_t *putReason,
                                       int32_t *second) KJM_NOEXCEPT;
/* The same with one KJCFST of at most 48 bytes (none when parameterId or stringLength is 0). */
KJM_EXPORT void pcmSendNonDataReplyMsgString(PcfCommandContext *context, int32_t compCode, int32_t reason,
                                             int32_t parameterId, int32_t stringLength, const char *string,
                                             int32_t control, int32_t *putReason, int32_t *second) KJM_NOEXCEPT;
/* Moves a reply that was not put to the dead-letter queue behind a dead-letter header. */
KJM_EXPORT void pcmHandlePutError(KJHCONN hconn, PcfCommandContext *context, int32_t length, char *message,
                                  int32_t putReason) KJM_NOEXCEPT;
/* An error-log message with the numbers and "SYSTEM.ADMIN.COMMAND.QUEUE" as inserts. */
KJM_EXPORT void pcmHandleReasonCodeError(SubpoolHandle subpool, ReturnCode message, int32_t second,
                                         int32_t first) KJM_NOEXCEPT;

/* ---- names, dates, identities -------------------------------------------------- */

/* 1 when the name (at most 48 characters) is valid, else 0; *genericPosition as described in names_and_dates.cpp. */
KJM_EXPORT int32_t pcmCheckValidNameKJM(const char *name, int32_t length, int32_t allowBlank, int32_t allowGeneric,
                                        int32_t *genericPosition) KJM_NOEXCEPT;
/* Accepts every name. */
KJM_EXPORT int32_t pcmCheckQualifiedName(const char *name, int32_t length, int32_t allowBlank, int32_t allowGeneric,
                                         int32_t *genericPosition) KJM_NOEXCEPT;
/* The 8-character time ("HH.MM.SS") and 12-character date ("YYYY-MM-DD  ") of a time in seconds since the epoch. */
KJM_EXPORT void FormatTimeAndDate(const int64_t *seconds, char time[8], char date[12]) KJM_NOEXCEPT;

/*
 * A system-interface descriptor for the request: "LOS ", version 1, the type,
 * the name (blank-padded from its first NUL; a null name gives a single blank
 * followed by NULs) and the requester's identity from the request's
 * descriptor (none without one).
 */
KJM_EXPORT void pcmObjectSelector(const PcfCommandContext *context, uint32_t objectType, const char *name,
                                  ObjectSelector *selector) KJM_NOEXCEPT;
/* The requester's identity: the user identifier and the 40 bytes built from an accounting token. */
KJM_EXPORT void pcmRequesterIdentity(const KJMD *requestMD, UserContext *user) KJM_NOEXCEPT;

/* Error-log message codes of the processors. */
#define pcmMSG_PUT_DEAD_LETTER_FAILURE pcmPUT_DEAD_LETTER_FAILURE /* 0x20008507 */
#define pcmMSG_SPIDELETEOL_FAILURE pcmSPIDELETEOL_FAILURE         /* 0x20008508 */

/* ---- the script engine's reply formatter (scripts) ----------------------------- */

/* Formats the reply held in pReplyBuffer and posts it. */
KJM_EXPORT void uscReply(PcfCommandContext *context, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;
/* Runs one command-script command on the context (the escape processor's text): 0 when it succeeded. */
KJM_EXPORT int32_t uscRunCommand(PcfCommandContext *context, char *text) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(sizeof(ErrorInsertRecord) == 788 && offsetof(ErrorInsertRecord, Number1) == 8 &&
                  offsetof(ErrorInsertRecord, Length1) == 16 && offsetof(ErrorInsertRecord, Text1) == 17 &&
                  offsetof(ErrorInsertRecord, Length2) == 273 && offsetof(ErrorInsertRecord, Length3) == 530,
              "ErrorInsertRecord: two words, two numbers, three counted texts");
static_assert(std::is_standard_layout_v<PcfCommandContext>, "the context is a plain record");
static_assert(sizeof(ObjectSelector) == 112, "the system-interface descriptor is 112 bytes");
#endif

#endif

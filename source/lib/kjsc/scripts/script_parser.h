/*
 * The command-script language's parser: one command text in, one
 * command-format request out (kjmcf.h), or a failure with the message code,
 * the position and the indices that choose the syntax help.
 *
 * The request is the KJCFH header (Type 1, Version 1, MsgSeqNumber 1,
 * Control 1, ParameterCount), the required parameters in slot order, then
 * the attributes in the order they were written. "END" parses and builds a
 * header with Command 0: there is nothing to run.
 *
 * A parse holds no state when it returns and shares none with another; all
 * it allocated is released before it returns, good or bad.
 */
#ifndef KJSC_SCRIPTS_SCRIPT_PARSER_H
#define KJSC_SCRIPTS_SCRIPT_PARSER_H

#include "xcs_types.h"

KJM_BEGIN_C

/*
 * The syntax-error record (also filled after a parse that succeeded).
 *   Position          characters of the text consumed when the parse stopped, the
 *                     failing token included: the text's Position-th character is
 *                     the one the parse stopped at
 *   VerbIndex         0 none recognised, 1 DELETE, 2 DEFINE, 3 ALTER, 4 CLEAR, 5 PING,
 *                     6 START, 7 RESET, 8 STOP, 9 DISPLAY, 10 RESOLVE, 11 RESUME,
 *                     12 SUSPEND, 13 REFRESH, 14 END
 *   ObjectIndex       0 none, 1 QMGR, 2 PROCESS, 3 QALIAS, 4 QMODEL, 5 QREMOTE, 6 QLOCAL,
 *                     7 QUEUE, 8 CHANNEL, 9 QCLUSTER and CHINIT, 10 LISTENER,
 *                     11 CHSTATUS, 12 CLUSQMGR and CLUSTER, 13 CLUSNL, 14 NAMELIST
 *   ChannelTypeIndex  0 none, 1 SDR, 2 SVR, 3 RCVR, 4 RQSTR, 5 CLNTCONN, 6 SVRCONN,
 *                     7 CLUSSDR, 8 CLUSRCVR
 *   HelpRequested     1 when the parse stopped at a "?" where the command needed more:
 *                     the caller shows the syntax help instead of an error
 * The second form sets the indices of the main form it stands for.
 */
typedef struct uscSyntaxError {
  int32_t Position;
  int32_t VerbIndex;
  int32_t ObjectIndex;
  int32_t ChannelTypeIndex;
  int32_t HelpRequested;
} uscSyntaxError;

/* The size of the request buffer uscParse fills (the context's request buffer). */
#define uscREQUEST_BUFFER_SIZE 16384

/*
 * Parses command (NUL-terminated, trailing blanks already removed) into
 * request (uscREQUEST_BUFFER_SIZE bytes). Returns 0 with *requestLength set,
 * or the message code of the failure with *requestLength 0:
 *   AKJ8405 syntax error          AKJ8410 too many parameters or no room
 *   AKJ8411 given twice           AKJ8412 number out of range
 *   AKJ8413 empty or too long     AKJ8421 SDR/SVR channel without XMITQ
 *   AKJ8428 queue type twice      AKJ8554 too many list entries
 *   AKJ8555 list entry too long   AKJ8103(E) no storage
 *   AKJ8101(E) tracked storage found damaged
 * *error is filled in every case.
 */
KJM_EXPORT ReturnCode uscParse(const char *command, char *request, int32_t *requestLength,
                               uscSyntaxError *error) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
static_assert(sizeof(uscSyntaxError) == 20, "the syntax-error record is five words");
#endif

#endif

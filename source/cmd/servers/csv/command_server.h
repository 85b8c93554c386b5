/*
 * The command server akjpcsea: its process (command_server_main.cpp: start-up,
 * the service loop over SYSTEM.ADMIN.COMMAND.QUEUE, the end) and the
 * processing of one message (command_messages.cpp: checks, the reply path,
 * dispatch through the command code table, the final reply).
 *
 * Single-threaded; one message at a time. No state survives from one
 * message to the next.
 */
#ifndef CMD_SERVERS_CSV_COMMAND_SERVER_H
#define CMD_SERVERS_CSV_COMMAND_SERVER_H

#include "command_frame.h"

/* The reply area the server hands to each message: two halves of 16384 bytes. */
#define pcmREPLY_AREA_SIZE 32768

KJM_BEGIN_C

/*
 * One message got off the command queue: the reason passed in is the get's
 * (0, or a warning such as 2079); the return value is the reason of the final
 * reply, which the server does not use.
 */
int32_t pcmProcessMessage(KJHCONN hconn, SubpoolHandle subpool, KJHOBJ commandQueue, KJMD *requestMD,
                          int32_t length, char *message, char *replyArea, const char *qmgrName, int32_t *compCode,
                          int32_t *reason) KJM_NOEXCEPT;

/* The channel half of the code table: codes 20 to 31, 39 and 42; any other gets 3007 then 3008. */
void pcmProcessChannelCommand(int32_t *result, int32_t command, PcfCommandContext *context, int32_t length,
                              KJCFH *request, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

/* Defines SYSTEM.ADMIN.COMMAND.QUEUE with the server's attributes; one that exists counts as success. */
void pcmCreateCommandQueue(KJHCONN hconn, int32_t *compCode, int32_t *reason) KJM_NOEXCEPT;

KJM_END_C

#endif

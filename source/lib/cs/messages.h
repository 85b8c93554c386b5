/* Numbered catalogue messages with inserts, and the error logs. */
#ifndef MESSAGES_H
#define MESSAGES_H

#include "xcs_types.h"

KJM_BEGIN_C

/* MessageDestination */
#define xcsDEST_STDERR 32u
#define xcsDEST_STDERR_DATED 0xF0000040u
#define xcsDEST_ERRLOG_1 0xF0000001u
#define xcsDEST_ERRLOG_2 0xF0000002u
#define xcsDEST_ERRLOG_4 0xF0000004u /* the one first-failure reports use */
#define xcsDEST_ERRLOG_8 0xF0000008u
#define xcsDEST_ERRLOG_10 0xF0000010u

KJM_EXPORT ReturnCode xcsDisplayMessageForSubpool(SubpoolHandle subpool, ReturnCode message,
                                                  MessageInserts inserts,
                                                  uint32_t destination) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsGetMessage(ReturnCode message, uint32_t control, MessageInserts inserts,
                                    char *buffer, uint32_t length, char **explanation,
                                    char **action) KJM_NOEXCEPT;
KJM_END_C

#endif

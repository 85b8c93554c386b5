/*
 * Comms and channel configuration: the TCP and LU62 stanzas of a queue manager's
 * qm.ini into a CommsParms, the CHANNELS stanza into a ChannelConfig, and the
 * listener's command line.
 *
 * Every reader stores a value only into a field that still holds -1, so the first
 * value given wins, whether it came from the command line or an earlier line of
 * the stanza. Failures are recorded in the error record given; each function
 * returns that record's code. Nothing is locked beyond the stanza file's own
 * read lock; nothing is written.
 */
#ifndef REMOTE_COMMS_CONFIGURATION_H
#define REMOTE_COMMS_CONFIGURATION_H

#include "conversations/conversations.h"
#include "stanza_files.h"
#include "work_area/channel_work_area.h"

KJM_BEGIN_C

/* The keyword values of AdoptNewMCA and AdoptNewMCACheck. */
#define cccADOPT_NO 0
#define cccADOPT_SDR 1
#define cccADOPT_SVR 2
#define cccADOPT_RCVR 4
#define cccADOPT_CLUSRCVR 8
#define cccADOPT_FASTPATH 16
#define cccADOPT_ALL 15
#define cccCHECK_QM 2
#define cccCHECK_ADDRESS 4
#define cccCHECK_NAME 8
#define cccCHECK_ALL 0xFFFF
#define cccCHECK_DEFAULT 13

typedef struct cccKeyword {
  const char *Word;
  uint16_t Value;
} cccKeyword;

/* A block as every creator presets it: all "not given", not loaded, retry-all and Convert on. */
KJM_EXPORT void cccPresetConfig(ChannelConfig *config) KJM_NOEXCEPT;
/* The transport's stanza (TCP or LU62) of the queue manager into the parameters. */
KJM_EXPORT ReturnCode ccxParseIni(CommsParms *parms, ChannelErrorRecord *error) KJM_NOEXCEPT;
KJM_EXPORT int32_t cciTcpParseIni(void *context, StanzaLine *first, StanzaLine *header,
                                  StanzaLine *last) KJM_NOEXCEPT;
KJM_EXPORT int32_t cciLu62ParseIni(void *context, StanzaLine *first, StanzaLine *header,
                                   StanzaLine *last) KJM_NOEXCEPT;
/* The CHANNELS stanza, once: a loaded block is not read again. */
KJM_EXPORT ReturnCode cccGetConfig(const char *qmName, ChannelConfig *config,
                                   ChannelErrorRecord *error) KJM_NOEXCEPT;
KJM_EXPORT int32_t cciGetConfigCallback(void *context, StanzaLine *first, StanzaLine *header,
                                        StanzaLine *last) KJM_NOEXCEPT;
/* A keyword list (upper-cased, split at blanks and commas) as the OR of its words' values. */
KJM_EXPORT ReturnCode ParseList(const cccKeyword *table, const char *value, uint16_t *field,
                                ChannelErrorRecord *error) KJM_NOEXCEPT;
/* The decimal value of the text into the field when it holds -1; false when the text is not a number. */
KJM_EXPORT int32_t getint(int32_t *field, const char *text) KJM_NOEXCEPT;
/* The listener's command line: -m queue manager, -t transport, -b backlog, -p port. */
KJM_EXPORT ReturnCode cciParseListenerParms(int argc, char *const argv[], CommsParms *parms,
                                            ChannelErrorRecord *error) KJM_NOEXCEPT;

KJM_END_C

#endif

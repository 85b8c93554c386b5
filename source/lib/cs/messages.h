/*
 * Numbered catalogue messages with inserts, and the error logs.
 *
 * A message number is a ReturnCode whose low 16 bits, as four hexadecimal
 * digits, name the message: 0x20006118 is AKJ6118. Its text comes from the
 * message catalogue "akj.cat" (set 1, key the four digits read as a decimal
 * number) in up to three sections, the message, its explanation and the action,
 * separated by the character 0x14. Inserts: %1 %2 arith 1 and 2 in decimal, %3
 * %4 %5 comments 1 to 3, %6 the message number in hexadecimal, %7 %8 arith 1 and
 * 2 in hexadecimal. The layout codes "&P " (new paragraph), "&N " (new line) and
 * "&B " (new line, continuation lines indented) shape the text, which is broken
 * into lines of fewer than 80 columns.
 */
#ifndef MESSAGES_H
#define MESSAGES_H

#include "xcs_types.h"

KJM_BEGIN_C

struct SubpoolControlBlock;

/* MessageDestination */
#define xcsDEST_STDERR 32u
#define xcsDEST_STDERR_DATED 0xF0000040u
#define xcsDEST_ERRLOG_1 0xF0000001u
#define xcsDEST_ERRLOG_2 0xF0000002u
#define xcsDEST_ERRLOG_4 0xF0000004u /* the one first-failure reports use */
#define xcsDEST_ERRLOG_8 0xF0000008u
#define xcsDEST_ERRLOG_10 0xF0000010u

/* Control word of xcsGetMessage. */
#define xcsMSG_PREFIX 2u         /* "AKJnnnn: " in front of the text */
#define xcsMSG_NO_PREFIX 3u      /* the text alone */
#define xcsMSG_NO_NEWLINE 0x04u  /* remove a newline at the end of each section */
#define xcsMSG_DBCS_BREAK 0x08u  /* a line may break between two double-byte characters */
#define xcsMSG_CONVERT 0x10u     /* accepted; no effect */

/* Messages of the catalogue that the common services themselves use. */
#define xcsMSG_CATALOGUE_CCSID 0x0001u
#define xcsMSG_MISSING_MESSAGE 0x6090u
#define xcsMSG_EXPLANATION_HEADING 0x6160u
#define xcsMSG_ACTION_HEADING 0x6161u
#define xcsMSG_YES_WORD 0x6988u
#define xcsMSG_NO_WORD 0x6989u
#define xcsMSG_COPYRIGHT 0x6991u
#define xcsMSG_ANSWER_YES_OR_NO 0x8822u

/*
 * Writes the message with its inserts to the destination: the standard error
 * stream (32: the text alone; 0xF0000040: date, time and text) or the error log
 * of the subpool (0xF0000001, 2, 4, 8, 0x10: with a date and time line, the
 * explanation and the action). 0; 0x40806065 for another destination;
 * 0x20806075 when the text was written but the catalogue could not give it.
 */
KJM_EXPORT ReturnCode xcsDisplayMessageForSubpool(SubpoolHandle subpool, ReturnCode message,
                                                  MessageInserts inserts,
                                                  uint32_t destination) KJM_NOEXCEPT;
/*
 * Builds the text of the message into buffer (at most length - 1 characters and
 * a NUL). Each section ends with a NUL; *explanation and *action, when asked
 * for, point to the explanation and the action (empty when absent). Results: 0;
 * 0x10806132 a replacement text was used; 0x10806133 the text was cut;
 * 0x20806129 the catalogue's CCSID is not valid; 0x20806130 no catalogue (the
 * buffer holds a built-in text); 0x20806128 bad control; 0x20806127 no buffer.
 */
KJM_EXPORT ReturnCode xcsGetMessage(ReturnCode message, uint32_t control, MessageInserts inserts,
                                    char *buffer, uint32_t length, char **explanation,
                                    char **action) KJM_NOEXCEPT;
/* Asks the question on standard error and reads answers from standard input:
   0x00806185 yes, 0x00806186 no, 0x40406109 when input ends or fails. */
KJM_EXPORT ReturnCode xcsDisplayYesNoMessage(SubpoolHandle subpool, ReturnCode message,
                                             MessageInserts inserts) KJM_NOEXCEPT;
/* The copyright statement (message 0x6991) without prefix; result as xcsGetMessage. */
KJM_EXPORT ReturnCode xcsGetCopyright(char *buffer, uint32_t length) KJM_NOEXCEPT;
/* Writes the copyright statement to standard output. */
KJM_EXPORT ReturnCode xcsDisplayCopyright(void) KJM_NOEXCEPT;
/* Initialisation hook of the messages module for a subpool; nothing to do. */
KJM_EXPORT ReturnCode xeeInitialize(struct SubpoolControlBlock *subpool) KJM_NOEXCEPT;

KJM_END_C

#endif

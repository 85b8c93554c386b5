/*
 * Stanza (ini) files: the format of every configuration file of the system, the
 * in-memory form of a stanza, the per-stanza callback through which subsystems
 * read and edit such files, the crash-safe edit protocol, the names of the
 * machine file and of a queue manager's file, the early token reader and the
 * command-line option scanner.
 *
 * A file is a sequence of stanzas, each a header line "Name:" followed by
 * attribute lines "key=value"; comment lines (starting with # or ;) and blank
 * lines are kept. Reading takes a shared record lock on the whole file; editing
 * takes an exclusive one and keeps a complete copy of the old text in F.bak while
 * F is rewritten in place, so that the next editor restores an interrupted edit.
 */
#ifndef STANZA_FILES_H
#define STANZA_FILES_H

#include <stdio.h>

#include "xcs_types.h"

KJM_BEGIN_C

/* Line types of a StanzaLine. */
#define xcsLINE_HEADER 0u
#define xcsLINE_ATTRIBUTE 1u
#define xcsLINE_COMMENT 2u /* comment or blank line */

/* The longest piece of a physical line the reader takes at once (a longer line
   continues as the next line). */
#define xcsSTANZA_LINE_MAX 2047

/*
 * StanzaLine: one line of a stanza, a node of a singly linked list in private
 * storage (component 24). The strings the three pointers refer to live in a text
 * area that follows the record in the same block and is sized to the line, so a
 * line of any length the reader accepts fits. Callbacks may point key, value or
 * comment at strings of their own; freeing a line frees only its block.
 *   key        stanza name (header) or key (attribute); null for comment lines
 *   value      value of an attribute with "="; null otherwise
 *   comment    header: the text after ":" (when not empty); attribute: the
 *              trailing comment with the blanks before it; comment line: all of it
 *   type       xcsLINE_HEADER, xcsLINE_ATTRIBUTE or xcsLINE_COMMENT
 *   lineNumber the line's number in the file from 1; 0 for lines added in memory
 */
typedef struct StanzaLine {
  char *key;
  char *value;
  char *comment;
  uint32_t type;
  uint32_t lineNumber;
  struct StanzaLine *next;
} StanzaLine;

/*
 * The per-stanza function of a reader or editor. first is the first line of the
 * list (comments before the header travel with it), header the header line, last
 * the last attribute line (or the header). Results:
 *   0 or 8  read: continue           edit: keep the stanza as the list now is, continue
 *   9       read: stop               edit: abandon the edit, the file is restored
 *   10      read: stop               edit: keep the stanza, copy the rest unchanged
 *   12      read: stop               edit: drop the stanza, copy the rest unchanged
 *   other   read: continue           edit: drop the stanza, continue
 */
typedef int32_t (*StanzaCallback)(void *context, StanzaLine *first, StanzaLine *header,
                                  StanzaLine *last);

#define xcsSTANZA_KEEP 0
#define xcsSTANZA_KEEP_CONTINUE 8
#define xcsSTANZA_ABANDON 9
#define xcsSTANZA_KEEP_STOP 10
#define xcsSTANZA_DROP 11
#define xcsSTANZA_DROP_STOP 12

/* Browse modes. */
#define xcsINI_READ 0u
#define xcsINI_EDIT 1u

/* Kinds of xufGetStanzaPath. */
#define xufPATH_SAME 0u
#define xufPATH_BAK 1u
#define xufPATH_TMP 2u

/* Dispositions of xufCloseIniEdit. */
#define xufKEEP 0u
#define xufRESTORE 1u
#define xufRESTORE_ALT 2u

/* Rights of xufHasAccessToStanzaFile. */
#define xufACCESS_READ 1u
#define xufACCESS_WRITE 2u
#define xufACCESS_GROUP 4u

#ifdef __cplusplus
#define XCS_RESERVED_ARG = 0
#else
#define XCS_RESERVED_ARG
#endif

/* Browsing and editing: the interface of the other subsystems. The last
   argument is reserved and passed as 0. */
KJM_EXPORT ReturnCode xcsBrowseIniCallback(const char *path, uint32_t mode, void *context,
                                           const char *stanzaName, StanzaCallback callback,
                                           uint32_t reserved XCS_RESERVED_ARG) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsAddStanza(const char *path, StanzaLine *first,
                                   uint32_t reserved XCS_RESERVED_ARG) KJM_NOEXCEPT;
/* A new attribute line (key and copies of key and value in its own block),
   inserted after `after` when given; null when storage is short. */
KJM_EXPORT StanzaLine *xcsAddNewIniAttribute(StanzaLine *after, const char *key,
                                             const char *value) KJM_NOEXCEPT;
/* Removes and frees every attribute line after header whose key is key exactly. */
KJM_EXPORT uint32_t xcsDeleteIniAttribute(const char *key, StanzaLine *header) KJM_NOEXCEPT;
/* 0 when equal ignoring case, else the sign of the upper-cased comparison. */
KJM_EXPORT int32_t xcsCompareKeyStrings(const char *a, const char *b) KJM_NOEXCEPT;

/* The machine file (no name) or the named queue manager's qm.ini. */
KJM_EXPORT ReturnCode xcsGetIniFilename(const char *qmName, char *path,
                                        uint32_t length) KJM_NOEXCEPT;
/* The data root. */
KJM_EXPORT ReturnCode xcsGetWorkPath(char *buffer, uint32_t length) KJM_NOEXCEPT;

/*
 * The token reader for use before a process is fully set up (no lock, no line
 * parser). stanza and key are upper case, the stanza with its colon
 * ("CLIENTEXITPATH:", "EXITSDEFAULTPATH"); the value is copied as written into
 * value (length bytes, always terminated).
 * xcsReadQMini: qmName "*" reads qm.ini under the mini subpool's data root; does
 * nothing when *found is non-zero and sets it to 1 when the value was found.
 * xcsReadKJSini: kjs.ini; 0x20006162 when the value was not found.
 */
KJM_EXPORT ReturnCode xcsReadQMini(const char *qmName, const char *stanza, const char *key,
                                   char *value, uint32_t length, uint32_t *found) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xcsReadKJSini(const char *stanza, const char *key, char *value,
                                    uint32_t length) KJM_NOEXCEPT;

/* Building blocks, also called directly by a few readers. */
KJM_EXPORT ReturnCode xufOpenIniRead(const char *path, FILE **file) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xufCloseIniRead(FILE *file) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xufOpenIniEdit(const char *path, FILE **file, FILE **backup) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xufCloseIniEdit(const char *path, uint32_t disposition, FILE *file,
                                      FILE *backup) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xufRecover(const char *path, FILE **file) KJM_NOEXCEPT;
/* 0, or 2 after a failure, when both files have been closed. */
KJM_EXPORT uint32_t xufCopyPerm(FILE *from, long fromOffset, FILE *to, long toOffset) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xufTruncateFile(const char *path, FILE *file) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xufRemoveFile(const char *path, FILE *file) KJM_NOEXCEPT;
KJM_EXPORT int xufHasAccessToStanzaFile(const char *path, uint32_t required) KJM_NOEXCEPT;
KJM_EXPORT int xufSetStanzaAccess(const char *path, uint32_t mode, uint32_t group) KJM_NOEXCEPT;
/* The backup F.bak of an edit of path opened for reading, or null when there is
   none: while it exists it holds the whole text of the file before the edit. */
KJM_EXPORT FILE *xufOpenStanzaBackup(const char *path) KJM_NOEXCEPT;

/*
 * The whole text of a stanza file, read as xufOpenIniRead reads it (under the
 * shared lock, from the backup after an interrupted edit, the file as it was
 * before the edit from inside this thread's own edit) but with one descriptor
 * and no stream, and handed to reader once the file is closed again. The text
 * is this thread's until the reader returns. The codes are xufOpenIniRead's;
 * the reader is not called on a failure.
 */
typedef void (*xufTextReader)(void *context, const char *text, size_t length);
KJM_EXPORT ReturnCode xufReadIniText(const char *path, void *context, xufTextReader reader) KJM_NOEXCEPT;
/* path with ".bak" (kind 1) or ".tmp" (kind 2) appended; -1 when it does not fit. */
KJM_EXPORT int xufGetStanzaPath(const char *path, char *out, uint32_t length,
                                uint32_t kind) KJM_NOEXCEPT;

/* 0 a stanza ended at the next header, 2 end of file, or 0x20006162. */
KJM_EXPORT ReturnCode xusReadSingleStanza(FILE *file, StanzaLine **first, StanzaLine **header,
                                          StanzaLine **last, uint32_t *lineCounter) KJM_NOEXCEPT;
KJM_EXPORT ReturnCode xusWriteSingleStanza(FILE *file, StanzaLine *first) KJM_NOEXCEPT;
KJM_EXPORT uint32_t xusGetLineType(const char *line) KJM_NOEXCEPT;
KJM_EXPORT StanzaLine *xusAddStanzaLineList(const char *line, uint32_t type) KJM_NOEXCEPT;
KJM_EXPORT void xusDelStanzaLineList(StanzaLine *line) KJM_NOEXCEPT;

/* The command-line option scanner: POSIX getopt (options end at the first operand)
   without its error printing; a new argument vector or a scan after the last one
   ended starts again from the first word. */
KJM_EXPORT extern int xugoptind;
KJM_EXPORT extern int xugoptopt;
KJM_EXPORT extern char *xugoptarg;
KJM_EXPORT int xugGetOpt(int argc, char *const argv[], const char *options) KJM_NOEXCEPT;

KJM_END_C

#endif

/*
 * Queue manager names: the check of a 48-character name field and the
 * conversions between the blank-padded field and a null-terminated string.
 *
 * A name is up to 48 characters from A-Z, a-z, 0-9, ".", "/", "_" and "%",
 * padded with blanks to 48; a generic name ends in one "*".
 */
#ifndef QUEUE_MANAGER_NAMES_H
#define QUEUE_MANAGER_NAMES_H

#include "xcs_types.h"

KJM_BEGIN_C

#define zutNAME_LENGTH 48

/*
 * 0 for a good name, else zrcW_OBJECT_NAME_ERROR. An all-blank name is good only
 * with allowBlank, a name ending in "*" only with generic. For a good name
 * *endPosition (when given) receives the position of the "*", or -1.
 */
KJM_EXPORT ReturnCode zutCheckValidName(const char name[zutNAME_LENGTH], uint32_t allowBlank,
                                        uint32_t generic, int32_t *endPosition) KJM_NOEXCEPT;
/* zutCheckValidName with blank names allowed: *compCode 0 and *reason 0, or 2
   and 2058 (KJRC_Q_MGR_NAME_ERROR). The result is *reason. */
KJM_EXPORT ReturnCode zutCheckQMName(const char name[zutNAME_LENGTH], int32_t *compCode,
                                     int32_t *reason) KJM_NOEXCEPT;
/* 1 when the name is empty, or blank up to its terminator or its 48th character. */
KJM_EXPORT int zutIsItBlank(const char *name) KJM_NOEXCEPT;
/* The first length characters of the field as a string, ended at the first
   blank or null; out holds length + 1 bytes. */
KJM_EXPORT void zutCvtKJName2Str(const char *field, char *out, uint32_t length) KJM_NOEXCEPT;
/* The same for a user identifier, which may hold blanks: trailing blanks and
   nulls are removed, never the first character. */
KJM_EXPORT void zutCvtKJUser2Str(const char *field, char *out, uint32_t length) KJM_NOEXCEPT;
/* The string into a field of length characters, padded with blanks. */
KJM_EXPORT void zutCvtKJNameFromStr(const char *string, char *field, uint32_t length) KJM_NOEXCEPT;
/* From the first null in the field to its end, blanks. */
KJM_EXPORT void zutBlankPad(char *field, uint32_t length) KJM_NOEXCEPT;

KJM_END_C

#endif

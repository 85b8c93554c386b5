/* Stanza (ini) files. */
#ifndef STANZA_FILES_H
#define STANZA_FILES_H

#include "xcs_types.h"

KJM_BEGIN_C
/*
 * The token reader for use before a process is fully set up: the value of key in
 * stanza (both upper case, the stanza with its colon) of kjs.ini, copied into
 * value (length bytes, always terminated). 0x20006162 when not found.
 */
KJM_EXPORT ReturnCode xcsReadKJSini(const char *stanza, const char *key, char *value,
                                    uint32_t length) KJM_NOEXCEPT;
KJM_END_C

#endif

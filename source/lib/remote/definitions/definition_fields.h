/*
 * The field helpers of channel definitions that the readers, the writer, the
 * auto-definition and the KJSERVER definition share: blank padding, the long MCA
 * user identifier, the single exits of old records as exit lists, and the one
 * definition that KJSERVER describes. No state.
 */
#ifndef REMOTE_DEFINITIONS_DEFINITION_FIELDS_H
#define REMOTE_DEFINITIONS_DEFINITION_FIELDS_H

#include <stddef.h>
#include <stdint.h>

#include "definitions/channel_definitions.h"

KJM_BEGIN_C

/* Copies at most max characters of the text (up to its NUL) into field and blank-pads the rest. */
KJM_EXPORT void rriPad(char *field, size_t length, const char *text, size_t max) KJM_NOEXCEPT;
/* Whether the first length bytes are all blanks or NULs. */
KJM_EXPORT int rriBlank(const char *field, size_t length) KJM_NOEXCEPT;
/* Replaces trailing blanks and NULs of a field by NULs; the length of what is left. */
KJM_EXPORT int32_t rriStrip(char *field, int32_t length) KJM_NOEXCEPT;
/* The MCA user identifier copied into the long text, with its length. */
KJM_EXPORT void rriSetLongMCAUserId(ChannelDefinitionRecord *d) KJM_NOEXCEPT;
/* The stripped lengths of the single message, send and receive exits and their data. */
KJM_EXPORT int32_t rriSingleExitsLength(ChannelDefinitionRecord *d) KJM_NOEXCEPT;
/* Writes the six exit lists at 1780 from the single exits; the bytes written. */
KJM_EXPORT int32_t rriSingleExitsToLists(ChannelDefinitionRecord *d) KJM_NOEXCEPT;
/* The client-connection definition that KJSERVER names, into the buffer (GetFirst without a file). */
KJM_EXPORT ReturnCode rriServerDefinition(uint16_t *length, void *buffer, ChannelWorkArea *wa) KJM_NOEXCEPT;

KJM_END_C

#endif

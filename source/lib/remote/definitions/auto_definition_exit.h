/*
 * The call of a channel auto-definition exit on a definition about to be made:
 * loaded, called and unloaded in one go. No state.
 */
#ifndef REMOTE_DEFINITIONS_AUTO_DEFINITION_EXIT_H
#define REMOTE_DEFINITIONS_AUTO_DEFINITION_EXIT_H

#include "definitions/channel_definitions.h"

KJM_BEGIN_C

/* 0, the exit's failure, or 0x20009402 when it cannot be loaded. */
KJM_EXPORT ReturnCode rriRunChadExit(const AutoDefinitionRequest *request, ChannelDefinitionRecord *definition,
                                     ChannelWorkArea *wa) KJM_NOEXCEPT;

KJM_END_C

#endif

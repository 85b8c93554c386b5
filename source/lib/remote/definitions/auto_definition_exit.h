/*
 * The channel auto-definition exit on a definition about to be made: loaded and
 * initialised, called, terminated and released, nothing of it kept but the
 * changed definition. The initialisation and termination calls are left out
 * for the whole process when KJNOCHADINIT is set.
 *
 * The exit is called with the parameter block (kind 16; reason 27 server
 * connection, 28 cluster receiver, 18 cluster sender, 19 receiver) and the
 * definition record, behind which there is room for an exit-list text of up to
 * 65535 bytes of record. It may change any field but the channel name, type,
 * version and structure length, which are put back; it changes the exit lists
 * by rewriting ExitLists and ExitListsLength. Any nonzero Response refuses the
 * definition.
 */
#ifndef REMOTE_DEFINITIONS_AUTO_DEFINITION_EXIT_H
#define REMOTE_DEFINITIONS_AUTO_DEFINITION_EXIT_H

#include "definitions/channel_definitions.h"
#include "exits/channel_exits.h"

KJM_BEGIN_C

/* Clears the slot, loads the exit and makes its initialisation call. */
KJM_EXPORT ReturnCode rriInitChadExit(ChannelWorkArea *wa, const char name[128], ExitSlot *slot,
                                      ChannelDefinitionRecord *definition) KJM_NOEXCEPT;
/*
 * Calls the exit for *definition. 0: use it (changed in place, or replaced by a
 * new record when the exit lists changed: the old one is freed); 0x20009403
 * refused (number 1 the exit's feedback, 277 when it gave none) and 0x20009190
 * when the changed definition is not valid, both with *definition untouched.
 */
KJM_EXPORT ReturnCode rriCallChadExit(ChannelWorkArea *wa, const char name[128], ExitSlot *slot,
                                      ChannelDefinitionRecord **definition) KJM_NOEXCEPT;
/* Makes the termination call and always releases the module. */
KJM_EXPORT ReturnCode rriTermChadExit(ChannelWorkArea *wa, const char name[128], ExitSlot *slot,
                                      ChannelDefinitionRecord *definition) KJM_NOEXCEPT;
/* The three in order; an exit that cannot be loaded: 0x20009402 with the channel and exit names. */
KJM_EXPORT ReturnCode rriRunChadExit(const AutoDefinitionRequest *request, ChannelDefinitionRecord **definition,
                                     ChannelWorkArea *wa) KJM_NOEXCEPT;

KJM_END_C

#endif

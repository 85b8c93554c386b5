/*
 * Stand-in for the channel auto-definition exit calls until the exit framework
 * loads channel exits: a request that names an exit is refused as an exit that
 * cannot be loaded (0x20009402, with the channel and exit names), so the partner's
 * channel is not defined and no first-failure report is written. Goes when the
 * exit framework's loader arrives.
 */
#include "definitions/auto_definition_exit.h"

#include "kjm_rc.h"

extern "C" ReturnCode rriRunChadExit(const AutoDefinitionRequest *request, ChannelDefinitionRecord *definition,
                                     ChannelWorkArea *wa) noexcept {
  rrxError(&wa->Error, rrcE_CHAD_EXIT_NOT_LOADED, 0, 0, rrxCHANNEL_NAME_LENGTH, definition->ChannelName,
           sizeof request->ExitName, request->ExitName, 0, nullptr);
  return rrcE_CHAD_EXIT_NOT_LOADED;
}

// What the data exit calls share with the framework inside the exits layer.
#ifndef REMOTE_EXITS_EXIT_INTERNAL_H
#define REMOTE_EXITS_EXIT_INTERNAL_H

#include "exits/channel_exits.h"

namespace rrxexit {
ChannelExitState *StateOf(ChannelWorkArea *wa);
// Logs 0x20009181 with the response and leaves 0x20009190 in the work area.
ReturnCode InvalidResponse(ChannelWorkArea *wa, const char *name, const KJCXP *parms,
                           const ChannelDefinitionRecord *definition);
void LowerEnabledCount(ChannelExitState *s, int32_t kind);
// A zeroed "CXP " version 4 with the session's partner, level and capabilities.
void FreshParms(KJCXP *parms, const ChannelExitState *s, int32_t reason);
}  // namespace rrxexit

#endif

// Stand-in for restricted mode: it is never on, and the setting is never read.
#include "restricted_mode.h"

extern "C" ReturnCode xgrGetQMIniRestrictedMode(const char *) noexcept { return 0; }
extern "C" ReturnCode xgrValidateGroupId(void) noexcept { return 0; }

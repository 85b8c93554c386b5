/*
 * The calling process's identity, Linux layer (application_identity.h).
 */
#include <unistd.h>

#include "application_identity.h"

extern "C" uint32_t zutiEffectiveGroupId(void) noexcept { return static_cast<uint32_t>(getegid()); }

extern "C" int32_t zutiProcessId(void) noexcept { return static_cast<int32_t>(getpid()); }

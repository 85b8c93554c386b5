/*
 * zutCheckEnvironment (kjmzse.h). On this platform a process needs no
 * preparation before it calls the interface: the common services set up
 * whatever the call needs when it first runs. The check holds no state.
 */
#include "kjmzse.h"

extern "C" int32_t zutCheckEnvironment(int32_t) noexcept { return 0; }

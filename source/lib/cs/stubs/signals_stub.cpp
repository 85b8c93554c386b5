// Stand-in for signal handling: the process keeps the actions it started with.
#include "signals.h"

extern "C" ReturnCode xehInitialize(uint32_t) noexcept { return 0; }
extern "C" ReturnCode xehTerminate(void) noexcept { return 0; }
extern "C" ReturnCode xehTrapSignalsF(void) noexcept { return 0; }
extern "C" ReturnCode xehUnTrapSignalsF(void) noexcept { return 0; }
extern "C" ReturnCode xehTrapSignalsUninitialisedF(void) noexcept { return 0; }
extern "C" ReturnCode xehUnTrapSignalsUninitialisedF(void) noexcept { return 0; }

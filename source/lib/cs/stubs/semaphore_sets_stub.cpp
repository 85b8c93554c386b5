// Stand-in for the System V semaphore sets: only the interrupt signal exists.
#include "semaphore_sets.h"

extern "C" {
int SemopSig2Use = 14;
}
extern "C" void xllSignal(int, siginfo_t *, void *) noexcept {}

// Stand-in for the connection lists: no subpool is ever connected.
#include "connection_lists.h"

extern "C" ReturnCode xihHANDLEtoSUBPOOLFn(SubpoolHandle, SubpoolControlBlock **block) noexcept {
  *block = nullptr;
  return 0;
}
extern "C" void xstThreadDestructor(uint16_t, void *) noexcept {}
extern "C" ReturnCode xihIsSubpoolConn(const char *) noexcept { return xecI_E_NO_SUCH_SUBPOOL; }

// kjmcheck: checks that an installation can enter and leave the common services.
// Exit code 0 when it can; 1 otherwise, with the return code on standard error.
#include <cstdio>

#include "kjmcs.h"

int main() {
  SubpoolHandle handle{};
  ReturnCode rc = xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &handle);
  char name[XTR_NAME_BUFFER];
  if (rc != 0) {
    xtrFormatRC(name, rc);
    std::fprintf(stderr, "kjmcheck: the common services could not start: %s (%08X)\n", name, rc);
    return 1;
  }
  rc = xcsTerminate(handle, xcsTERM_NO_SUBPOOL);
  if (rc != 0) {
    xtrFormatRC(name, rc);
    std::fprintf(stderr, "kjmcheck: the common services could not end: %s (%08X)\n", name, rc);
    return 1;
  }
  std::printf("kjmcheck: common services started and ended in %s\n", xcsDataRoot());
  return 0;
}

// Stand-in for the code-page table: every process runs in code page 850.
#include "code_pages.h"
#include "control_blocks.h"

extern "C" ReturnCode xxxInitialize(void) noexcept {
  if (CSCtrl != nullptr) CSCtrl->ProcessCcsid = 850;
  return 0;
}
extern "C" ReturnCode xxxTerminate(void) noexcept { return 0; }

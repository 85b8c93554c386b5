/*
 * KJZEP (kjmzf.h): fills one entry-point slot of a component being
 * initialised. The vector and its owning anchor are private storage of the
 * process that starts the service; nothing here is shared or locked.
 */
#include <cstring>

#include "kjmzf.h"
#include "trace.h"

extern "C" void KJZEP(EntryPointVector *hconfig, int32_t function, zfpEntryPoint entryPoint, int32_t *compCode,
                      int32_t *reason) noexcept {
  xtrFNC_ENTRY(KJFN_KJZEP);
  int32_t cc = 0, rs = 0;
  if (hconfig == nullptr || std::memcmp(hconfig->StrucId, zfpENTRY_POINT_VECTOR_EYE, 4) != 0 ||
      hconfig->Owner == nullptr || std::memcmp(hconfig->Owner->StrucId, zfpSERVICE_ANCHOR_EYE, 4) != 0) {
    cc = 2;
    rs = KJRC_HCONFIG_ERROR;
  } else if (function < 0 || static_cast<uint32_t>(function) >= hconfig->Owner->EntryPoints) {
    // The vector has exactly the service's slots: a larger identifier would
    // write past its end.
    cc = 2;
    rs = KJRC_FUNCTION_ERROR;
  } else {
    hconfig->Slots[function] = entryPoint;
  }
  if (compCode != nullptr) *compCode = cc;
  if (reason != nullptr) *reason = rs;
  xtrFNC_EXIT(KJFN_KJZEP, rs);
}

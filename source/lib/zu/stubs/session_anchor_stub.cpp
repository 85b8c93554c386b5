// Stand-in for the session anchor: the tuning words and the restricted-mode
// block live in this process only, as if it had an anchor of its own.
#include <cstring>

#include "configuration_files.h"
#include "trace.h"

namespace {

TuningParameters tuning = [] {
  TuningParameters t;
  for (uint32_t &w : t.Word) w = zutTUNING_NOT_GIVEN;
  return t;
}();
zutRestrictedModeBlock restrictedBlock;
bool haveRestrictedBlock = false;

}  // namespace

extern "C" TuningParameters *zutSessionTuningParameters(void) noexcept {
  xtrFNC_ENTRY(KJFN_zutSessionTuningParameters);
  xtrFNC_EXIT(KJFN_zutSessionTuningParameters, 0);
  return &tuning;
}

extern "C" ReturnCode zutSessionRestrictedModeBlock(uint32_t create, zutRestrictedModeBlock **block) noexcept {
  xtrFNC_ENTRY(KJFN_zutSessionRestrictedModeBlock);
  if (create != 0 && !haveRestrictedBlock) {
    std::memset(&restrictedBlock, 0, sizeof restrictedBlock);
    haveRestrictedBlock = true;
  }
  *block = haveRestrictedBlock ? &restrictedBlock : nullptr;
  xtrFNC_EXIT(KJFN_zutSessionRestrictedModeBlock, 0);
  return 0;
}

// Stand-in for the installable services' readers of qm.ini: the stanzas are
// accepted and not kept.
#include "configuration_files.h"
#include "trace.h"

extern "C" int32_t zfpServiceCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zfpServiceCB);
  xtrFNC_EXIT(KJFN_zfpServiceCB, xcsSTANZA_KEEP_CONTINUE);
  return xcsSTANZA_KEEP_CONTINUE;
}

extern "C" int32_t zfpComponentCB(void *, StanzaLine *, StanzaLine *, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_zfpComponentCB);
  xtrFNC_EXIT(KJFN_zfpComponentCB, xcsSTANZA_KEEP_CONTINUE);
  return xcsSTANZA_KEEP_CONTINUE;
}

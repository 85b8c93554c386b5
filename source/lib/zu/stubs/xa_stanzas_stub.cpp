// Stand-in for the XA coordinator's reader of qm.ini: each XAResourceManager
// stanza is accepted and not kept; another stanza stops the browse.
#include "configuration_files.h"
#include "trace.h"

extern "C" int32_t tmxXAResourceManagerCB(void *, StanzaLine *, StanzaLine *header, StanzaLine *) noexcept {
  xtrFNC_ENTRY(KJFN_tmxXAResourceManagerCB);
  const int32_t result = header != nullptr && xcsCompareKeyStrings(header->key, "XAResourceManager") == 0
                             ? xcsSTANZA_KEEP_CONTINUE
                             : xcsSTANZA_ABANDON;
  xtrFNC_EXIT(KJFN_tmxXAResourceManagerCB, result);
  return result;
}

// The application library's answer to the XAResourceManager stanzas of
// qm.ini, which its configuration readers share with the queue manager's:
// an application takes its resource managers from the queue manager when it
// connects (the coordinator's RMConfigRecords), never from the file, so the
// stanza is passed over.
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

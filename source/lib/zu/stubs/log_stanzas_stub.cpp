// The application library's log-stanza entry points. The configuration
// readers and writers of the utilities are shared with the queue manager
// library, which has the log manager's real ones (lqm/log/log_stanzas.cpp);
// an application reads no log configuration and creates no queue manager,
// so here a stanza is passed over and a new qm.ini cannot be built.
#include "configuration_files.h"
#include "ffst.h"
#include "trace.h"

extern "C" int32_t alnLogDefaultsStanzaReadCB(void *context, StanzaLine *, StanzaLine *, StanzaLine *) noexcept {
  if (context != nullptr) static_cast<zutStanzaContext *>(context)->Status = 0;
  return xcsSTANZA_KEEP_CONTINUE;
}

extern "C" int32_t alnLogStanzaReadCB(void *context, StanzaLine *, StanzaLine *, StanzaLine *) noexcept {
  if (context != nullptr) static_cast<zutStanzaContext *>(context)->Status = 0;
  return xcsSTANZA_KEEP_CONTINUE;
}

extern "C" ReturnCode alnLogBuildLineList(zutStanzaContext *, StanzaLine **first) noexcept {
  xtrFNC_ENTRY(KJFN_alnLogBuildLineList);
  *first = nullptr;
  xcsFFST(xtrFID_COMPONENT(KJFN_alnLogBuildLineList), xtrFID_INDEX(KJFN_alnLogBuildLineList), 2,
          xecF_E_INVALID_PARAMETER_VALUE, xcsInserts(), nullptr, 0, 0);
  xtrFNC_EXIT(KJFN_alnLogBuildLineList, krcE_UNEXPECTED_ERROR);
  return krcE_UNEXPECTED_ERROR;
}

/*
 * zutFFSTOnZError and zutDoFFSTOnCSError (failure_reports.h). No locks, no
 * storage of their own: the dump list stays the caller's.
 */
#include "failure_reports.h"
#include "trace.h"

extern "C" void zutFFSTOnZError(uint16_t component, uint16_t function, uint32_t probe,
                                DumpTripletList *dumps) noexcept {
  xtrFNC_ENTRY(KJFN_zutFFSTOnZError);
  xcsFFST(component, function, probe, xecF_E_UNEXPECTED_RC, xcsInserts(), dumps, 0, 0);
  xtrFNC_EXIT(KJFN_zutFFSTOnZError, 0);
}

extern "C" void zutDoFFSTOnCSError(ReturnCode rc, uint16_t component, uint16_t function, uint32_t probe,
                                   DumpTripletList *dumps) noexcept {
  xtrFNC_ENTRY(KJFN_zutDoFFSTOnCSError);
  xcsFFST(component, function, probe, xecF_E_UNEXPECTED_RC, xcsInserts(rc), dumps, 0, 0);
  xtrFNC_EXIT(KJFN_zutDoFFSTOnCSError, 0);
}

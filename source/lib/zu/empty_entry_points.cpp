/*
 * The entry points of empty_entry_points.h. They keep their names and trace
 * points so that callers and trace readers find them.
 */
#include "empty_entry_points.h"
#include "trace.h"

#define ZUT_EMPTY_ENTRY_POINT(name)          \
  extern "C" ReturnCode name(void) noexcept { \
    xtrFNC_ENTRY(KJFN_##name);               \
    xtrFNC_EXIT(KJFN_##name, 0);             \
    return 0;                                \
  }

ZUT_EMPTY_ENTRY_POINT(zutOSInit)
ZUT_EMPTY_ENTRY_POINT(zutUserInit)
ZUT_EMPTY_ENTRY_POINT(zutMarkAsRunning)
ZUT_EMPTY_ENTRY_POINT(zutCheckThread)
ZUT_EMPTY_ENTRY_POINT(zutStartMonitorThread)

extern "C" void zutMonitorThread(void *) noexcept {
  xtrFNC_ENTRY(KJFN_zutMonitorThread);
  xtrFNC_EXIT(KJFN_zutMonitorThread, 0);
}

extern "C" void zutDumpHandleArray(void) noexcept {
  xtrFNC_ENTRY(KJFN_zutDumpHandleArray);
  xtrFNC_EXIT(KJFN_zutDumpHandleArray, 0);
}

/*
 * What every part of the logger shares about its identity in traces and
 * reports, and the rule by which its interface operations merge results.
 */
#ifndef LOGGER_CODES_H
#define LOGGER_CODES_H

#include "xcs_types.h"

/* Trace component and first-failure component of the logger. */
#define hlgCOMPONENT 11u

#ifdef __cplusplus
/*
 * Merges a later result b into the current result a: xecSTOP_ALL outranks
 * xecSTOP, which outranks any other failure, which outranks success.
 */
inline ReturnCode hlgMergeResult(ReturnCode a, ReturnCode b) noexcept {
  if (a == 0 || b == xecSTOP_ALL || (b == xecSTOP && a != xecSTOP_ALL)) return b;
  return a;
}
#endif

#endif

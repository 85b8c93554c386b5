/*
 * Shared by the Linux files of the logger's operating-system layer only.
 */
#ifndef LOGGER_OS_INTERNAL_H
#define LOGGER_OS_INTERNAL_H

#include "logger/logger_codes.h"
#include "logger/os_primitives.h"
#include "trace.h"

/* The function index of a function identity, for reports and sqloderr. */
#define sqloINDEX(fid) static_cast<uint16_t>(xtrFID_INDEX(fid))

/* The code of a path the system did not find: 0x20806819 when its directory
   is missing too, else 0x20806823. */
ReturnCode sqloiMissingPathCode(const char *path) noexcept;
/* Whether a path fits with its terminator in sqloMAX_PATH bytes. */
bool sqloiPathFits(const char *path) noexcept;

#endif

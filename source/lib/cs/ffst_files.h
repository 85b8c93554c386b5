/*
 * Between first-failure reports and their Linux layer: the report file, the
 * line writer, the host description and the system log. Internal to libkjmcs.
 */
#ifndef FFST_FILES_H
#define FFST_FILES_H

#include <stddef.h>

#include "xcs_types.h"

/*
 * Opens "AKJ%s.%d.FDC" in the errors directory (the first n from 0 to 19 that
 * opens) and holds a write lock on it until xcsCloseReportFile; path receives
 * its name. -1 when none opens.
 */
int xcsOpenReportFile(char *path, size_t length) noexcept;
void xcsCloseReportFile(int fd) noexcept;
/* Writes the line and a newline; false once the descriptor can take no more. */
bool xcsWriteReportLine(int fd, const char *line, size_t length) noexcept;
/* "node (system release)", or "Unknown". */
void xcsHostDescription(char *buffer, size_t length) noexcept;

#endif

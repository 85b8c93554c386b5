/*
 * The two files through which the execution controller tells the outside how
 * a run ended, both under the queue manager path (the prefix, "/" unless it
 * ends with one, "qmgrs", "/", the directory name):
 *
 * "qmstatus.ini": a stanza file with one stanza "QueueManagerStatus" and one
 * key "CurrentStatus" ("Running", "Ended", "EndedImmediately",
 * "EndedPreemptive", "EndedUnexpectedly": codes 0 to 4, zutQMSTATUS_). Only
 * "Running" creates the file or the stanza.
 *
 * "startprm/ECRC": exactly 4 bytes, the controller's 32-bit return code in
 * the machine's byte order (little-endian here). The start command removes it
 * before it starts the controller and reads it when the controller ended
 * before the queue manager came up. Written with one write of the whole code,
 * replacing what was there.
 */
#ifndef STATUS_FILES_H
#define STATUS_FILES_H

#include <cstddef>

#include "xcs_types.h"

extern "C" {

#define zxcQM_STATUS_FILE "qmstatus.ini"
#define zxcRETURN_CODE_FILE "startprm/ECRC"
#define zxcRETURN_CODE_LENGTH 4u

/*
 * The queue manager path followed, when tail is given, by "/" and tail, in
 * buffer (length bytes). 0, or 0x7019 when it does not fit or the directory
 * name is not a single path name.
 */
ReturnCode zxcQueueManagerPath(const char *prefix, const char *dirName, const char *tail, char *buffer,
                               size_t length) noexcept;

/*
 * Replaces CurrentStatus by the text of code (0 to 4). A missing file or
 * stanza (or one without lines) is written only for 0, as a new stanza with
 * that one key; otherwise nothing is written and the result is 0. A stanza
 * that holds another key gives 0x7074 and is left as it is. Other failures of
 * the stanza files are returned; each unexpected code with a report.
 */
ReturnCode zxcUpdateStatusIniFile(const char *prefix, const char *dirName, uint32_t code) noexcept;

/*
 * ECRC: writes rc, replacing the file; reads it back into *rc; removes it (a
 * missing file is no failure). 0x7002 when the file cannot be opened, written
 * whole or read as 4 bytes; *rc is then left as it was.
 */
ReturnCode zxcWriteECRC(const char *prefix, const char *dirName, ReturnCode rc) noexcept;
ReturnCode zxcReadECRC(const char *prefix, const char *dirName, ReturnCode *rc) noexcept;
ReturnCode zxcRemoveECRC(const char *prefix, const char *dirName) noexcept;

}  // extern "C"

#endif

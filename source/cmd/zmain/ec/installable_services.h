/*
 * The installable services for a whole queue manager: the set "PLUGSET" in
 * the IPC subpool with copies of the Service and ServiceComponent records
 * that qm.ini gave the session anchor, and the global start and end of the
 * name, authorization and user-identifier services. The execution controller
 * and the create and delete commands start and stop them with these two.
 */
#ifndef INSTALLABLE_SERVICES_H
#define INSTALLABLE_SERVICES_H

#include "xcs_types.h"

extern "C" {

/*
 * Limits ECPlugMemSetSize, creates PLUGSET (kept in labpSessionAnchor) and
 * starts the configured services in the order name, authorization, user
 * identifier; an unconfigured one is skipped. A failure stops the services
 * this call started and removes PLUGSET again before its code is returned:
 * the set's and the services' codes unchanged; 0x20800893 without a session
 * anchor.
 */
ReturnCode zxcStartAllPlugServices(SubpoolHandle ipcSubpool, const char *prefix, const char *qmName) noexcept;

/*
 * Ends the services this process started (only when it has a process
 * anchor) and removes PLUGSET. Without a session anchor, 0. The stop code
 * 0x40406110 when either part gave it, else the more severe code of the two
 * (the services' when equal).
 */
ReturnCode zxcStopAllPlugServices(SubpoolHandle ipcSubpool) noexcept;

}  // extern "C"

#endif

/*
 * The execution controller's shared resources: the session anchor set with
 * the controller's ECAnchor, the tuning limits, its process anchor, the IPC
 * subpool, the sets "IPCCSet" and "IPCCPSet" with the controller's link, and
 * the installable services; and their removal in a fixed order at the end.
 * ResourceFlags in the ECAnchor (session_anchor.h) records which exist.
 *
 * Codes every routine of the controller hands on without a report of its own
 * (zxcIsPassThrough): the stop codes 0x40406109 and 0x40406110, and
 * 0x20800817, 0x20800836 and 0x20800893.
 */
#ifndef EC_RESOURCES_H
#define EC_RESOURCES_H

#include <cstddef>
#include <cstring>

#include "session_anchor.h"
#include "shared_memory_sets.h"
#include "xcs_types.h"

extern "C" {

/*
 * Creates every resource, handing the ECAnchor out (*ec) as soon as it exists,
 * even when a later step fails: what was made stays for zxcCleanUp. The
 * session anchor's set and blocks, the IPC sets, the link and the services
 * pass their codes on unchanged; the qm.ini reader's and the IPC subpool's
 * likewise.
 */
ReturnCode zxcCreateECResources(SubpoolHandle mainSubpool, const char *qmName, const char *prefix,
                                const char *dirName, const char *defaultQMName, ECAnchor **ec) noexcept;

/*
 * The session anchor set ("zutSESSANC", status 1, starting) with the ECAnchor
 * and its three mutexes; points labpSessionAnchor at the anchor and clears
 * labpProcessAnchor. *ec is null only when the set could not be made.
 */
ReturnCode zxcCreateLQMAnchors(SubpoolHandle mainSubpool, const char *qmName, const char *prefix,
                               const char *dirName, const char *defaultQMName, ECAnchor **ec) noexcept;

/*
 * Removes what ResourceFlags says exists, in a fixed order: shuts "IPCCPSet"
 * down, kills the started slot processes, waits (at most ECEndIPCCWaitLen
 * seconds) for the other processes to leave "IPCCPSet", stops the services,
 * waits (at most ECEndPauseLen seconds) until no other process is left in
 * the queue manager's subpool, removes the link, the IPC sets, the auxiliary
 * processes' resources, the IPC subpool, the process anchor and the mutexes,
 * and last destroys the session anchor set, in which the ECAnchor lives: ec
 * is not valid afterwards. A null ec does nothing. Returns 0.
 */
ReturnCode zxcCleanUp(ECAnchor *ec) noexcept;

}  // extern "C"

/* Whether the controller hands the code on unreported. */
inline bool zxcIsPassThrough(ReturnCode rc) {
  return xcsIsStopCode(rc) || rc == lrcE_STORAGE_NOT_AVAILABLE || rc == lrcE_RESOURCE_PROBLEM ||
         rc == zapE_UNEXPECTED_ERROR;
}

/* The session anchor that holds the ECAnchor. */
inline SessionAnchor *zxcSessionAnchorOf(ECAnchor *ec) {
  return reinterpret_cast<SessionAnchor *>(reinterpret_cast<char *>(ec) - offsetof(SessionAnchor, EC));
}

/* The address of a block in this process; null for the null handle or one that does not resolve. */
template <typename T>
T *zxcAddressOf(const HSHMEMB &block) {
  void *address = nullptr;
  if (block.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&block, &address) != 0) return nullptr;
  return static_cast<T *>(address);
}

/* The controller's context, copied out of and into the word-aligned anchor. */
inline DapContext zxcECContext(const ECAnchor *ec) {
  DapContext c;
  std::memcpy(&c, ec->ECContext, sizeof c);
  return c;
}
inline void zxcSetECContext(ECAnchor *ec, const DapContext &c) { std::memcpy(ec->ECContext, &c, sizeof c); }

#endif

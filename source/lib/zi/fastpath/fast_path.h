/*
 * The fast-path plug-in akjzif: what its files share. The module is loaded
 * by name by the application library the first time a connection of the
 * process asks for the fast path; KJPlugInit hands the library zifInitialise,
 * which fills the library's FastFunctionArray with the routines here. Each
 * routine runs the server-side checks and the kernel on the application's
 * own thread, as an agent runs them on a connection thread of its own.
 *
 * Process-wide state (fast_path_connect.cpp): the count of connections that
 * passed the connect checks, whether this module made the ProcessAnchor and
 * its thread mutex, the identity the process was admitted with, the services
 * set. It changes only under the library's local-threads lock (connect,
 * disconnect, thread end, and the break, which takes the lock itself).
 *
 * Per connection (one thread each): the sets attached for it, in thread
 * storage of that thread.
 */
#ifndef ZIF_FAST_PATH_H
#define ZIF_FAST_PATH_H

#include <sys/types.h>

#include <cstdint>

#include "zst/connection_blocks.h"

constexpr uint16_t zifCOMPONENT = 35;

/* PCD State bits the fast path owns. */
constexpr uint32_t zifSTATE_COUNTED = 0x100000u;
constexpr uint32_t zifSTATE_KERNEL = 0x200000u;
constexpr uint32_t zifSTATE_SESSION_SET = 0x400000u;
constexpr uint32_t zifSTATE_PROCESS_ANCHOR = 0x800000u;
constexpr uint32_t zifSTATE_REGISTERED = 0x1000000u;
constexpr uint32_t zifSTATE_WLM_SET = 0x2000000u;

/* Who the process is, as the kernel says: real, effective and saved ids. */
struct zifIdentity {
  bool Known;
  uid_t Uid[3];
  gid_t Gid[3];
};
zifIdentity zifProcessIdentity() noexcept;
/* Every id is the product's user "kjm" and group "kjm". */
bool zifIsProductIdentity(const zifIdentity &id) noexcept;
bool zifSameIdentity(const zifIdentity &a, const zifIdentity &b) noexcept;
/* Whether the calling thread, admitted with id, may still take other ids: it
   holds CAP_SETUID or CAP_SETGID, or the product user has subordinate ids (or
   either cannot be told). */
bool zifIdentityCanChange(const zifIdentity &id) noexcept;
/* Whether the process is the product's user and group; when it is, the identity
   every later verb compares with, unless the calling thread's ids cannot change
   (then its verbs make no comparison). The caller holds the local-threads lock. */
bool zifAdmit() noexcept;

/*
 * The check before and after every verb: 0 to go on; 2009 for a broken
 * block; 2035 (the connection broken first) when the process's identity is
 * no longer the one it was admitted with; 2162 (broken) while the queue
 * manager ends immediately or preemptively; a passed code or 0x40406109 for
 * a status that cannot be read or makes no sense.
 */
ReturnCode zifShutdownOnForce(PCD *pcd) noexcept;
/* The check before a verb: the identity, then zifShutdownOnForce. */
ReturnCode zifVerbStart(PCD *pcd) noexcept;

/* The slots of fast_path_connect.cpp and fast_path_verbs.cpp. */
ReturnCode zifConnectToAgent(const char *qmName, const char *qmDirectory, const char *prefix, CLIASAnchor *anchor,
                             PCD *pcd, int32_t connectionClass, int32_t *compCode, int32_t *reason) noexcept;
ReturnCode zifClearUpAgent(PCD **pcd, CLIASAnchor *anchor) noexcept;
ReturnCode zifBreakConnection(PCD *pcd) noexcept;
void zifFillConnectSlots(FunctionArray *table) noexcept;
void zifFillVerbSlots(FunctionArray *table) noexcept;

/* The codes handed on without a further report. */
bool zifPassedCode(ReturnCode rc) noexcept;

#endif

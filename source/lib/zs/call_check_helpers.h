/*
 * What the server-side verbs share among themselves: the CompCode and Reason
 * rules, the stop-code exit, handle resolution, the handle limit and the
 * object-selector checks. Private to this component: nothing here is exported.
 */
#ifndef CALL_CHECK_HELPERS_H
#define CALL_CHECK_HELPERS_H

#include <cstring>

#include "call_checks.h"
#include "object_names.h"
#include "persistence_interface.h"
#include "queue_manager_names.h"
#include "queue_manager_status.h"

namespace zsqcc {

constexpr uint16_t kComponent = 32;

inline void fail(int32_t *pCompCode, int32_t *pReason, uint32_t reason) {
  *pCompCode = 2;
  *pReason = static_cast<int32_t>(reason);
}

// CompCode 0 or 1: the kernel did what was asked, perhaps with a warning.
inline bool succeeded(int32_t compCode) { return compCode == 0 || compCode == 1; }


// The stop-code exit: a stop code in the Reason becomes CompCode 2 and
// Reason 2195; 0x40406110 also ends the queue manager preemptively.
inline void map_stop_codes(int32_t *pCompCode, int32_t *pReason) {
  if (xcsIsStopCode(static_cast<uint32_t>(*pReason))) zutAlors(static_cast<uint32_t>(*pReason), pCompCode, pReason);
}

// The connection the handle names when it is the caller's own, the one its
// context was connected on. The table is the whole process's: a handle that
// names another connection (another application's, or one of the server's
// trusted internal ones) is refused like a handle that names none.
inline bool own_connection(const DapContext *context, uint32_t hconn, PerConnData **ppcd) {
  *ppcd = nullptr;
  PerConnData *pcd = nullptr;
  if (zsqVerifyPCD(hconn, &pcd) != 0 || context == nullptr || context->PerConnData != pcd) return false;
  *ppcd = pcd;
  return true;
}

// The caller's own connection the handle names, or null after CompCode 2, Reason 2018.
inline PerConnData *verify_connection(const DapContext *context, uint32_t hconn, int32_t *pCompCode,
                                      int32_t *pReason) {
  PerConnData *pcd = nullptr;
  if (!own_connection(context, hconn, &pcd)) fail(pCompCode, pReason, KJRC_HCONN_ERROR);
  return pcd;
}

// An object handle of the connection, whatever its kind: the entry, or null
// after CompCode 2, Reason 2019. A trusted caller's queue handles come this
// way too, since only an entry leads to the kernel's handle.
inline void resolve_object(PerConnData *pcd, uint32_t hobj, PerConnObject **ppObj, int32_t *pCompCode,
                           int32_t *pReason) {
  if (zsqVerifyObj(pcd, hobj, ppObj) != 0) fail(pCompCode, pReason, KJRC_HOBJ_ERROR);
}

// The queue manager's own 48-character name, from the session anchor.
inline const char *own_qm_name() {
  static const char blanks[48] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                  ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  const SessionAnchor *anchor = labpSessionAnchor;
  return anchor != nullptr ? anchor->QMName : blanks;
}

// The handle limit of an open, a put-one (wanted: the descriptor's record
// count) or a scratch-pad open (1): 2017 when it would be passed; 2195 after
// a report (function fid, probe 10) when MaxHandles cannot be read.
void check_handle_limit(FunctionId fid, const PerConnData *pcd, int32_t wanted, int32_t *pCompCode,
                        int32_t *pReason);

// Commit, back out or prepare (action) the unit of work of connection hconn:
// 2018, else the kernel's sync point; the stop codes mapped.
void sync_point(DapContext *context, uint32_t hconn, int32_t action, int32_t *pCompCode, int32_t *pReason);

/*
 * The selector rules of the attribute and definition path, kinds 2 to 6, on
 * the caller's copy: object type, identifier and version, the name (a
 * queue-manager selector's blank name becomes qmName), then the user field
 * blank-padded.
 */
void check_selector(uint32_t kind, ObjectSelector *sel, const char qmName[48], int32_t *pCompCode,
                    int32_t *pReason);

// Identifier "LOS " and version 1, else 28931.
inline void check_selector_identity(const ObjectSelector *sel, int32_t *pCompCode, int32_t *pReason) {
  if (*pCompCode == 0 && (std::memcmp(sel->StrucId, zsqOBJECT_SELECTOR_EYE, 4) != 0 ||
                          sel->Version != zsqOBJECT_SELECTOR_VERSION))
    fail(pCompCode, pReason, lpiRC_OBJECT_SELECTOR_ERROR);
}

// A name blank-padded from its first NUL must be a valid object name, else reason.
inline void check_object_name(char name[48], uint32_t flags, uint32_t reason, int32_t *pCompCode,
                              int32_t *pReason) {
  zutBlankPad(name, 48);
  if (*pCompCode == 0 && zapCheckValidName(name, flags, nullptr) != 0) fail(pCompCode, pReason, reason);
}

}  // namespace zsqcc

#endif

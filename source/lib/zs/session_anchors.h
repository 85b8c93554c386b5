/*
 * Creating and destroying a queue manager's session anchor (the set
 * "zutSESSANC", session_anchor.h), and the thread block of the control
 * commands.
 */
#ifndef SESSION_ANCHORS_H
#define SESSION_ANCHORS_H

#include "session_anchor.h"
#include "xcs_types.h"

KJM_BEGIN_C

/*
 * Creates the set "zutSESSANC" in the subpool and fills its anchor: the queue
 * manager's name (at most 48 characters), directory name (at most 48) and data
 * path prefix (at most 974), every tuning word -1, the initial status. The
 * anchor becomes labpSessionAnchor when the process has none. The set's
 * failures are returned unchanged; 0x20800893 for a name or path that does
 * not fit and for other unexpected failures.
 */
KJM_EXPORT ReturnCode zslCreateSessionAnchor(SubpoolHandle subpool, const char *prefix, const char *qmName,
                                             const char *dirName, uint32_t initialStatus,
                                             SessionAnchor **anchor) KJM_NOEXCEPT;
/*
 * The execution controller's form (zslCONTROLLER_ANCHOR_SIZE and
 * zslCONTROLLER_ANCHOR_OPTIONS): the set made with the given control-block
 * size (at least the anchor's) and options (which must create the mutex held),
 * the anchor filled as above, and the mutex returned in *mutex still held, so
 * that the caller fills its own fields before anyone who takes the mutex can
 * look. The caller releases it. Failures as zslCreateSessionAnchor's.
 */
KJM_EXPORT ReturnCode zslBuildSessionAnchor(SubpoolHandle subpool, const char *prefix, const char *qmName,
                                            const char *dirName, uint32_t initialStatus,
                                            uint32_t controlBlockSize, MemBlockOptions options,
                                            SessionAnchor **anchor, HMTX *mutex) KJM_NOEXCEPT;
/*
 * Disconnects from the anchor's set and destroys it; *anchor (and
 * labpSessionAnchor when it named the same anchor) becomes null. 0, the stop
 * code 0x40406110, or the failure or warning of the set layer.
 */
KJM_EXPORT ReturnCode zslDestroySessionAnchor(SessionAnchor **anchor) KJM_NOEXCEPT;

/*
 * Restricted mode for the queue manager being created: gives its session
 * anchor a restricted-mode block when it has none and records the application
 * group there, so that the new qm.ini gets its RestrictedMode stanza. 0; 2071
 * or 2102 when the block cannot be had; the stop codes; 2195.
 */
KJM_EXPORT ReturnCode zslGroupIdCommandLine(const char *group) KJM_NOEXCEPT;
/* Fills a command's ThreadData for the subpool. Returns 0. */
KJM_EXPORT ReturnCode zslInitThreadData(ThreadData *thread, SubpoolHandle subpool) KJM_NOEXCEPT;

KJM_END_C

#endif

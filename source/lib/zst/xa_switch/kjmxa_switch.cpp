/*
 * The switch load file an outside transaction manager loads to drive the
 * queue manager as an XA resource manager: the data symbol kjmxa_switch, a
 * struct xa_switch_t whose ten functions are the library's entry points
 * (xa_entry_points.h). It lives in libkjmxa, which names libkjm.
 *
 * Choices of this switch: the name "KJM XA"; no dynamic registration, so the
 * transaction manager starts every branch with xa_start before the
 * application's work under syncpoint (which otherwise gets 2072); the agent
 * model 0, under which the queue manager's store keeps no unit of work of its
 * own for the connection and asks every syncpoint operation to belong to the
 * branch the transaction manager started; the interface trace of xa_open and
 * xa_start asked for (bit 0), as every other call gets it.
 *
 * Nothing here has state of its own.
 */
#include "zst/xa_entry_points.h"

namespace {

constexpr int32_t kAgentModel = 0;
constexpr int32_t kTraceParameters = 1;

int open(char *info, int rmid, long flags) {
  return zstXAOpen(info, rmid, flags, kAgentModel, nullptr, kTraceParameters);
}
int close(char *info, int rmid, long flags) { return zstXAClose(info, rmid, flags); }
int start(struct xid_t *xid, int rmid, long flags) { return zstXAStart(xid, rmid, flags, kTraceParameters); }
int end(struct xid_t *xid, int rmid, long flags) { return zstXAEnd(xid, rmid, flags); }
int rollback(struct xid_t *xid, int rmid, long flags) { return zstXARollback(xid, rmid, flags); }
int prepare(struct xid_t *xid, int rmid, long flags) { return zstXAPrepare(xid, rmid, flags); }
int commit(struct xid_t *xid, int rmid, long flags) { return zstXACommit(xid, rmid, flags); }
int recover(struct xid_t *xids, long count, int rmid, long flags) { return zstXARecover(xids, count, rmid, flags); }
int forget(struct xid_t *xid, int rmid, long flags) { return zstXAForget(xid, rmid, flags); }
int complete(int *handle, int *retval, int rmid, long flags) { return zstXAComplete(handle, retval, rmid, flags); }

}  // namespace

extern "C" {
KJM_EXPORT struct xa_switch_t kjmxa_switch = {"KJM XA",  TMNOFLAGS, 0,       open,    close,  start,   end,
                                              rollback, prepare,   commit,  recover, forget, complete};
}

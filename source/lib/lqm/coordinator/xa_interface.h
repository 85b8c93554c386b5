/*
 * The X/Open XA interface between a transaction manager and a resource
 * manager, as the public contract defines it: the transaction identifier,
 * the switch a resource manager hands out, the flags of the calls and their
 * return codes, and the two calls a resource manager makes back (ax_reg,
 * ax_unreg). Written from the contract for this system; C, so that resource
 * managers in C build against it.
 *
 * struct xid_t is the contract's form, with long fields: 152 bytes on 64-bit
 * Linux. The queue manager keeps its own 140-byte form (XID of
 * kernel_interface.h: three 32-bit words and the 128 data bytes) in shared
 * memory, log records and packets; xa_xids.h converts at the switch boundary.
 * A resource manager that wants the contract's name XID for struct xid_t
 * defines KJM_XA_RESOURCE_MANAGER before including this file.
 */
#ifndef LQM_COORDINATOR_XA_INTERFACE_H
#define LQM_COORDINATOR_XA_INTERFACE_H

#ifdef __cplusplus
extern "C" {
#endif

#define XIDDATASIZE 128 /* size in bytes of the data of an identifier */
#define MAXGTRIDSIZE 64 /* maximum size in bytes of a global transaction identifier */
#define MAXBQUALSIZE 64 /* maximum size in bytes of a branch qualifier */

struct xid_t {
  long formatID; /* -1 marks the null identifier */
  long gtrid_length;
  long bqual_length;
  char data[XIDDATASIZE];
};

#ifdef KJM_XA_RESOURCE_MANAGER
typedef struct xid_t XID;
#endif

#define RMNAMESZ 32

/* The switch: name, flags, version and the ten entry points, in this order. */
struct xa_switch_t {
  char name[RMNAMESZ];
  long flags;
  long version; /* 0 */
  int (*xa_open_entry)(char *info, int rmid, long flags);
  int (*xa_close_entry)(char *info, int rmid, long flags);
  int (*xa_start_entry)(struct xid_t *xid, int rmid, long flags);
  int (*xa_end_entry)(struct xid_t *xid, int rmid, long flags);
  int (*xa_rollback_entry)(struct xid_t *xid, int rmid, long flags);
  int (*xa_prepare_entry)(struct xid_t *xid, int rmid, long flags);
  int (*xa_commit_entry)(struct xid_t *xid, int rmid, long flags);
  int (*xa_recover_entry)(struct xid_t *xids, long count, int rmid, long flags);
  int (*xa_forget_entry)(struct xid_t *xid, int rmid, long flags);
  int (*xa_complete_entry)(int *handle, int *retval, int rmid, long flags);
};

/* Switch flags. */
#define TMNOFLAGS 0x00000000L
#define TMREGISTER 0x00000001L  /* the resource manager registers dynamically */
#define TMNOMIGRATE 0x00000002L /* no association migration */
#define TMUSEASYNC 0x00000004L  /* asynchronous operations are supported */

/* Flags of the calls. */
#define TMASYNC 0x80000000L
#define TMONEPHASE 0x40000000L
#define TMFAIL 0x20000000L
#define TMNOWAIT 0x10000000L
#define TMRESUME 0x08000000L
#define TMSUCCESS 0x04000000L
#define TMSUSPEND 0x02000000L
#define TMSTARTRSCAN 0x01000000L
#define TMENDRSCAN 0x00800000L
#define TMMULTIPLE 0x00400000L
#define TMJOIN 0x00200000L
#define TMMIGRATE 0x00100000L

/* ax_reg and ax_unreg results. */
#define TM_JOIN 2
#define TM_RESUME 1
#define TM_OK 0
#define TMER_TMERR (-1)
#define TMER_INVAL (-2)
#define TMER_PROTO (-3)

/* Rollback outcomes. */
#define XA_RBBASE 100
#define XA_RBROLLBACK XA_RBBASE
#define XA_RBCOMMFAIL (XA_RBBASE + 1)
#define XA_RBDEADLOCK (XA_RBBASE + 2)
#define XA_RBINTEGRITY (XA_RBBASE + 3)
#define XA_RBOTHER (XA_RBBASE + 4)
#define XA_RBPROTO (XA_RBBASE + 5)
#define XA_RBTIMEOUT (XA_RBBASE + 6)
#define XA_RBTRANSIENT (XA_RBBASE + 7)
#define XA_RBEND XA_RBTRANSIENT

/* Other results. */
#define XA_NOMIGRATE 9
#define XA_HEURHAZ 8
#define XA_HEURCOM 7
#define XA_HEURRB 6
#define XA_HEURMIX 5
#define XA_RETRY 4
#define XA_RDONLY 3
#define XA_OK 0
#define XAER_ASYNC (-2)
#define XAER_RMERR (-3)
#define XAER_NOTA (-4)
#define XAER_INVAL (-5)
#define XAER_PROTO (-6)
#define XAER_RMFAIL (-7)
#define XAER_DUPID (-8)
#define XAER_OUTSIDE (-9)

/* Served by the transaction manager for resource managers that register dynamically. */
int ax_reg(int rmid, struct xid_t *xid, long flags);
int ax_unreg(int rmid, long flags);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(long) != 8 || sizeof(struct xid_t) == 152, "the 64-bit platform XID is 152 bytes");
static_assert(offsetof(struct xa_switch_t, flags) == RMNAMESZ && offsetof(struct xa_switch_t, xa_open_entry) ==
                  RMNAMESZ + 2 * sizeof(long),
              "switch layout");
#endif

#endif

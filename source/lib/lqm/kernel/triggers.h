/*
 * Triggers: the evaluation of a local queue's trigger conditions after a
 * put, at the close of its last input handle, after a change of its trigger
 * attributes and when its initiation queue gets its first reader, and the
 * trigger message (KJTM) the queue manager then puts on the initiation
 * queue for a trigger monitor to read.
 *
 * KJTM, the trigger message (format "KJTRIG  ", encoding 546: little-endian):
 *   offset size
 *        0    4  "TM  "
 *        4    4  version, 1
 *        8   48  name of the triggered queue
 *       56   48  name of the process definition (blank when none)
 *      104   64  the queue's trigger data
 *      168    4  application type of the process (-1 when none)
 *      172  256  application identifier
 *      428  128  environment data
 *      556  128  user data
 * A trigger monitor reads these 684 bytes; their layout is fixed.
 *
 * Locks: every evaluation is entered with the evaluated queue's object lock
 * and gives it up before it reads the process definition or locks the
 * initiation queue, so the two queue locks are never held together. The
 * trigger time is stored under the evaluated queue's lock taken again.
 *
 * Crash: the trigger message is one store put; the last trigger time and a
 * depth trigger's switch-off follow it. A death in between leaves a trigger
 * message written with its queue's trigger state unchanged: a first trigger
 * may fire once more, a depth trigger stays on. Nothing needs repair.
 */
#ifndef LQM_KERNEL_TRIGGERS_H
#define LQM_KERNEL_TRIGGERS_H

#include "kernel_interface.h"
#include "lqm/admin/attribute_records.h"

KJM_BEGIN_C

struct KernelConnection;
struct QHandle;

#define kqiTM_STRUC_ID "TM  "
#define kqiTM_VERSION 1
#define kqiTM_LENGTH 684
#define kqiTM_FORMAT "KJTRIG  "

/* Trigger types of a local queue. */
#define kqiTT_NONE 0
#define kqiTT_FIRST 1
#define kqiTT_EVERY 2
#define kqiTT_DEPTH 3

typedef struct KJTM {
  char StrucId[4];
  int32_t Version;
  char QName[48];
  char ProcessName[48];
  char TriggerData[64];
  int32_t ApplType;
  char ApplId[256];
  char EnvData[128];
  char UserData[128];
} KJTM;

/*
 * The four evaluations. Each ends quietly at the first condition that fails
 * (the trace names the rule) and returns 0, or a stop code met on the way.
 *
 * On put: count messages of the priority were added to the locked queue by
 * a put with the store's put flags; releases the queue.
 */
KJM_EXPORT ReturnCode kqiTriggerOnPut(DapContext *context, struct KernelConnection *connection, struct QHandle *qh,
                                      int32_t priority, uint32_t putFlags, int32_t count) KJM_NOEXCEPT;
/* The locked queue's last input handle closes: *released 1 when the queue was released. */
KJM_EXPORT ReturnCode kqiTriggerOnClose(DapContext *context, struct KernelConnection *connection,
                                        struct QHandle *qh, int32_t *released) KJM_NOEXCEPT;
/*
 * The locked queue's trigger attributes changed to those of the record (a
 * LocalQAttrs); releases the queue. refind 0: the trigger time is stored on
 * the queue found again by name.
 */
KJM_EXPORT ReturnCode kqiTriggerOnSet(DapContext *context, struct KernelConnection *connection, uint32_t refind,
                                      struct QHandle *qh, void *record) KJM_NOEXCEPT;
/* The locked queue got its first input opener: every queue naming it as initiation queue is
   evaluated as after a change; releases the queue. */
KJM_EXPORT ReturnCode kqiTriggersFromInitQ(DapContext *context, struct KernelConnection *connection,
                                           struct QHandle *qh) KJM_NOEXCEPT;

/*
 * Puts the trigger message of the queue (its record) and process on the
 * locked initiation queue with the store's put flags (0x2 in the unit of
 * work, 0x4 outside); releases it. 0, or 0x00807304 when the message was not
 * put (it went to the dead-letter queue if it could), or a stop code.
 */
KJM_EXPORT ReturnCode kqiCreateTriggerMsg(DapContext *context, struct KernelConnection *connection,
                                          struct QHandle *initq, uint32_t putFlags, const LocalQAttrs *queue,
                                          const ProcessAttrs *process) KJM_NOEXCEPT;
/*
 * Stores the time (two words, high first) as the queue's last trigger time
 * and switches a depth trigger off, under the queue's lock: the queue given
 * (refind 0) or the queue of the record's name when it is still the same
 * block (refind 1). Returns 0, or a stop code.
 */
KJM_EXPORT ReturnCode kqiStoreTriggerTime(DapContext *context, struct KernelConnection *connection,
                                          struct QHandle *qh, int32_t refind, const LocalQAttrs *queue,
                                          const uint32_t time[2]) KJM_NOEXCEPT;

KJM_END_C

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(KJTM) == kqiTM_LENGTH && offsetof(KJTM, QName) == 8 && offsetof(KJTM, ProcessName) == 56 &&
                  offsetof(KJTM, TriggerData) == 104 && offsetof(KJTM, ApplType) == 168 &&
                  offsetof(KJTM, ApplId) == 172 && offsetof(KJTM, EnvData) == 428 && offsetof(KJTM, UserData) == 556,
              "KJTM layout");
#endif

#endif

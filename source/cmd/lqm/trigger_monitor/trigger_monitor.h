/*
 * The trigger monitor: serves one initiation queue of one queue manager. Each
 * trigger message (KJTM, format "KJTRIG  ") is got under syncpoint, turned
 * into its character form KJTMC2 and handed as the one argument to the
 * command its process definition names, run through /bin/sh; a message it
 * cannot act on goes behind a KJDLH to the dead-letter queue. Each message is
 * a unit of work of its own, committed after the start or the dead-letter
 * put: a monitor killed between its get and its commit leaves the message on
 * the initiation queue for the next run.
 *
 * The same modules make runkjtrm (the server library) and runkjtmc (the
 * client library); only the usage message depends on which one runs, chosen
 * from the program's name.
 *
 * Security: the monitor runs whatever ApplId and EnvData a trigger message
 * carries, so whoever may put to the initiation queue chooses the command.
 */
#ifndef CMD_LQM_TRIGGER_MONITOR_H
#define CMD_LQM_TRIGGER_MONITOR_H

#include <cstddef>
#include <cstdint>

#include "kjmc.h"

/*
 * KJTMC2, the character trigger message handed to the application:
 *   offset size
 *        0    4  "TMC "
 *        4    4  "   2"
 *        8   48  name of the triggered queue
 *       56   48  name of the process definition
 *      104   64  trigger data
 *      168    4  four blanks (the application type)
 *      172  256  application identifier
 *      428  128  environment data
 *      556  128  user data
 *      684   48  queue manager name
 */
typedef struct KJTMC2 {
  char StrucId[4];
  char Version[4];
  char QName[48];
  char ProcessName[48];
  char TriggerData[64];
  char ApplType[4];
  char ApplId[256];
  char EnvData[128];
  char UserData[128];
  char QMgrName[48];
} KJTMC2;
static_assert(sizeof(KJTMC2) == 732 && offsetof(KJTMC2, ApplType) == 168 && offsetof(KJTMC2, QMgrName) == 684,
              "KJTMC2 layout");

#define ltmTM_LENGTH 684
#define ltmTMC2_LENGTH 732
#define ltmPUT_APPL_TYPE 6 /* KJAT_UNIX */
/* The longest command: the identifier, the message with every character escaped into
   four, the environment data, the four separators, and the ending NUL. */
#define ltmCOMMAND_LENGTH (256 + 4 * ltmTMC2_LENGTH + 128 + 4 + 1)

/* Messages of the monitor. */
#define ltmMSG_STARTED 0x8601
#define ltmMSG_ENDED 0x8602
#define ltmMSG_USAGE_TRM 0x8603
#define ltmMSG_NOT_AUTHORIZED 0x8604
#define ltmMSG_QM_NOT_AVAILABLE 0x8605
#define ltmMSG_NO_STORAGE 0x8606
#define ltmMSG_CONNECT_FAILED 0x8607
#define ltmMSG_BROKEN 0x8608
#define ltmMSG_QUEUE_NOT_USABLE 0x8609
#define ltmMSG_QUEUE_IN_USE 0x8610
#define ltmMSG_OPEN_FAILED 0x8611
#define ltmMSG_WAITING 0x8612
#define ltmMSG_QUEUE_CHANGED 0x8613
#define ltmMSG_GET_INHIBITED 0x8614
#define ltmMSG_GET_FAILED 0x8615
#define ltmMSG_APPL_STARTED 0x8616
#define ltmMSG_NOT_TRIGGER 0x8617
#define ltmMSG_NOT_STARTED 0x8618
#define ltmMSG_BAD_APPL_TYPE 0x8619
#define ltmMSG_OTHER_REASON 0x8620
#define ltmMSG_USAGE_TMC 0x8621

/* Exit codes. */
#define ltmRC_OK 0
#define ltmRC_GET_OR_COMMIT 10
#define ltmRC_CONNECT_OR_OPEN 20

/* The display name of argv[0] (at most 27 characters and a NUL). */
void ltmFindAppl(const char *argv0, char name[28]) noexcept;
/* Writes the message to standard output. */
void ltmReport(int32_t message, uint32_t arith1 = 0) noexcept;
/* Builds the shell command of an application into command (ltmCOMMAND_LENGTH bytes):
   the identifier, the trigger message as one single-quoted word, the environment data. */
void ltmBuildCommand(const char *applId, const char *tmc2, const char *envData, char *command) noexcept;
/* Runs the application: 0 started, 265 could not be started, 267 type not supported. */
int32_t ltmStart(int32_t applType, const char *applId, const char *tmc2, const char *envData) noexcept;
/* Serves the initiation queue until an error ends the monitor; the exit code. */
int ltmTrigger(const char *qmName, const char *initQName, int32_t putApplType, const char *applName) noexcept;
/* The program: options, then the monitor; the exit code. */
int ltmMain(int argc, char **argv) noexcept;

#endif

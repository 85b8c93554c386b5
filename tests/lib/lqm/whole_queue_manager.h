/*
 * What the tests that run a whole queue manager through the kernel's verbs
 * share (the real log, catalogue, store and transaction manager, created by
 * kjmcrtqm and started by kpiStartup in a helper process): a staged program
 * run to its end, a local queue defined as the define command defines one,
 * and a queue opened on a connection.
 */
#ifndef KJM_WHOLE_QUEUE_MANAGER_H
#define KJM_WHOLE_QUEUE_MANAGER_H

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/qhandles.h"

extern char **environ;

namespace kjmtest {

// A staged program (KJM_STAGE_DIR/bin) run to its end with the test's environment: its exit code.
inline int StagedCommand(std::vector<std::string> words) {
  words[0] = std::string(KJM_STAGE_DIR) + "/bin/" + words[0];
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A local queue, defined as the catalogue defines one for the define command.
inline bool DefineLocalQueue(DapContext *c, const char *name) {
  std::vector<uint8_t> r(kqaMAX_RECORD_LENGTH + 64, 0);
  if (kqaInitRecord(apiOT_LOCAL_QUEUE, r.data(), name) != 0) return false;
  auto *a = reinterpret_cast<LocalQAttrs *>(r.data());
  std::memset(a->InitiationQueueName, ' ', sizeof a->InitiationQueueName);
  a->Q.QueueType = kqaQT_LOCAL;
  a->DefinitionKind = kqaDK_PREDEFINED;
  a->MaxDepth = 100000;
  a->MaxMessageLength = 4194304;
  UserContext creator{};
  std::memset(creator.UserIdentifier, ' ', sizeof creator.UserIdentifier);
  std::memcpy(creator.UserIdentifier, "kjm", 3);
  HSHMEMB h = NULL_HSHMEMB;
  if (apiCreateObject(c, r.data(), apiOT_LOCAL_QUEUE, &creator, &h) != 0) return false;
  return apiUnlockQHandle(c, h, apiLOCK_OBJECT) == 0;
}

// The queue opened on the connection: its handle, or the null handle with *reason.
inline HQC OpenLocalQueue(DapContext *c, HQC hconn, const char *name, int32_t *reason, uint32_t options) {
  KJOD od{};
  std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
  od.Version = KJOD_VERSION_1;
  od.ObjectType = kqiOT_QUEUE;
  std::memcpy(od.ObjectName, Padded(name).data(), 48);
  std::memcpy(od.ObjectQMgrName, Padded("").data(), 48);
  zsqKernelHandle hobj = zsqNULL_KERNEL_HANDLE;
  uint32_t kind = 0;
  int32_t count = 0, compCode = -1;
  const KernelConnection *k = kqiConnectionAddress(hconn);
  kpiKJOPEN(c, kqiKernelHandleOf(hconn), k != nullptr ? k->Options : 0, &od, nullptr, nullptr, options, &hobj, &kind,
            &count, &compCode, reason);
  return compCode == 0 ? ToHQC(hobj) : NULL_HQC;
}

}  // namespace kjmtest

#endif

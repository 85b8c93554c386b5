/*
 * What the programs that run a whole queue manager in their own process
 * through the kernel's verbs share (the real log, catalogue, store,
 * transaction manager and coordinator, created by crtkjm and started by
 * kpiStartup): tests in a helper process and the global unit of work's
 * benchmark. A staged program run to its end, the start, a connection, a
 * local queue defined as the define command defines one and opened, and a
 * put. Nothing here needs the test harness.
 */
#ifndef KJM_WHOLE_QUEUE_MANAGER_H
#define KJM_WHOLE_QUEUE_MANAGER_H

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exit_status.h"
#include "configuration_files.h"
#include "kernel_interface.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/qhandles.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/object_handles.h"
#include "lqm/kernel/put_message.h"

extern char **environ;

namespace kjmwhole {

inline std::string Blank(const std::string &text, size_t length = 48) {
  std::string s = text.substr(0, length);
  s.resize(length, ' ');
  return s;
}

inline HQC ToHQC(const zsqKernelHandle &h) {
  HQC out;
  std::memcpy(&out, &h, sizeof out);
  return out;
}

// A staged program (KJM_STAGE_DIR, else AKJ_INSTALL_ROOT, /bin) run to its end with this
// process's environment: its exit code.
inline int StagedCommand(std::vector<std::string> words) {
#ifdef KJM_STAGE_DIR
  const std::string stage = KJM_STAGE_DIR;
#else
  const char *root = std::getenv("AKJ_INSTALL_ROOT");
  const std::string stage = root != nullptr ? root : ".";
#endif
  words[0] = stage + "/bin/" + words[0];
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return kjmtest::ExitCode(status);
}

// Reads qm.ini as a start does and starts the queue manager (data under root/qmgrs/qm) in this
// process, whose session anchor exists: the start's Reason, 0 when it runs.
inline int32_t StartQueueManager(DapContext *c, const std::string &root, const char *qm) {
  uint32_t chinit = 0;
  if (zutReadQMIniFile(1, c->Subpool, qm, &chinit) != 0) return -1;
  const std::string location = root + "/qmgrs/" + qm;
  int32_t compCode = -1, reason = -1;
  kpiStartup(c, Blank(qm).c_str(), location.c_str(), location.c_str(), &compCode, &reason);
  return compCode == 0 ? 0 : reason;
}

// A context's connection to the queue manager qm: the Reason, 0 with *hconn.
inline int32_t ConnectQueueManager(DapContext *c, const char *qm, HQC *hconn) {
  int32_t compCode = -1, reason = -1;
  kpiInitialise(c, &compCode, &reason);
  if (compCode != 0) return reason;
  const std::string user = Blank("tester", 12), appl = Blank("whole-queue-manager", 28);
  uint8_t token[32] = {};
  zsqKernelHandle h = zsqNULL_KERNEL_HANDLE;
  uint32_t tag = 0;
  kpiKJCONN(c, user.data(), kpiUSER_ID_UNKNOWN, appl.data(), token, getpid(), 0, Blank(qm).data(), 0, 0, &h, &tag, &compCode, &reason);
  *hconn = ToHQC(h);
  return compCode == 0 ? 0 : reason;
}

// A local queue, defined as the catalogue defines one for the define command.
inline bool DefineLocalQueue(DapContext *c, const char *name) {
  std::vector<uint8_t> r(kqaMAX_RECORD_LENGTH + 64, 0);
  if (kqaInitRecord(apiOT_LOCAL_QUEUE, r.data(), name) != 0) return false;
  auto *a = reinterpret_cast<LocalQAttrs *>(r.data());
  std::memset(a->InitiationQueueName, ' ', sizeof a->InitiationQueueName);
  a->Q.QueueType = kqaQT_LOCAL;
  a->DefinitionKind = kqaDK_PREDEFINED;
  a->MaxDepth = 100000000;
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
  std::memcpy(od.ObjectName, Blank(name).data(), 48);
  std::memcpy(od.ObjectQMgrName, Blank("").data(), 48);
  zsqKernelHandle hobj = zsqNULL_KERNEL_HANDLE;
  uint32_t kind = 0;
  int32_t count = 0, compCode = -1;
  const KernelConnection *k = kqiConnectionAddress(hconn);
  kpiKJOPEN(c, kqiKernelHandleOf(hconn), k != nullptr ? k->Options : 0, &od, nullptr, nullptr, options, &hobj, &kind,
            &count, &compCode, reason);
  return compCode == 0 ? ToHQC(hobj) : NULL_HQC;
}

// A put of the bytes with the descriptor and put options: the Reason, 0 when it was put.
inline int32_t PutMessage(DapContext *c, HQC hconn, HQC hobj, const std::string &data, const KJMD &md,
                          uint32_t options) {
  alignas(8) uint8_t area[kqiMH_XMIT_LENGTH] = {};
  auto *header = reinterpret_cast<MessageHeader *>(area);
  header->MsgDesc = md;
  KernelPutOptions opts{};
  std::memcpy(opts.StrucId, "PMO ", 4);
  opts.Version = 2;
  opts.Options = options;
  const KernelConnection *k = kqiConnectionAddress(hconn);
  int32_t compCode = -1, reason = -1;
  kpiKJPUT(c, kqiKernelHandleOf(hconn), k != nullptr ? k->Options : 0, kqiKernelHandleOf(hobj), header, &opts,
           static_cast<int32_t>(data.size()), const_cast<char *>(data.data()), &compCode, &reason, nullptr, nullptr);
  return compCode == 0 ? 0 : reason;
}

// The connection's commit (kpiSYNC_COMMIT) or back-out: CompCode and Reason.
inline void SyncPoint(DapContext *c, HQC hconn, int32_t action, int32_t *compCode, int32_t *reason) {
  zsqKernelHandle h = kqiKernelHandleOf(hconn);
  kpiSyncPoint(c, &h, nullptr, kpiALL_RESOURCE_MANAGERS, 0, action, compCode, reason);
}

}  // namespace kjmwhole

#endif

// kjmcrtqm: creates or deletes a queue manager's persistent store, as the
// create and delete commands will once they exist, so that a queue manager
// can be made, started with "akjzxma0 -m <name> -c" and used.
//
//   kjmcrtqm <name>      records <name> in kjs.ini, makes its directories and
//                        qm.ini, and has the kernel create its store (log,
//                        catalogue, queue-manager object)
//   kjmcrtqm -d <name>   removes the store, the directories and the stanza
//
// Exit 0 on success; a delete of a queue manager another process has exits
// with the delete command's status (5 running, 49 ending, 7 being deleted,
// 3 being created) and its message, and changes nothing; otherwise 1 with
// the reason on standard error. The data
// root is the product's (AKJ_DATA_ROOT moves it). Only the queue manager's
// owner should run it: the files it makes belong to the caller.
//
// Crash: a creation that stops half-way leaves its directories and stanza;
// "kjmcrtqm -d <name>" removes whatever of them exists.
#include <cstdio>
#include <cstring>
#include <string>

#include "common_services.h"
#include "configuration_files.h"
#include "directory_tree.h"
#include "installable_services.h"
#include "ffst.h"
#include "messages.h"
#include "internal_service_verbs.h"
#include "name_tables.h"
#include "processes.h"
#include "queue_manager_names.h"
#include "running_checks.h"
#include "session_anchor.h"
#include "session_anchors.h"
#include "paths.h"

namespace {

constexpr uint32_t kBeingCreated = 128;
constexpr int32_t kHandleLimit = 256;
constexpr int32_t kUncommittedLimit = 10000;
constexpr int32_t kTriggerInterval = 999999999;

int fail(const char *what, uint32_t rc) {
  char name[XTR_NAME_BUFFER];
  xtrFormatRC(name, rc);
  std::fprintf(stderr, "kjmcrtqm: %s failed: %s (%08X)\n", what, name, rc);
  return 1;
}

// The queue manager's own subpool, session anchor, process anchor and context, as the create command has them.
struct QueueManagerSession {
  SubpoolHandle subpool{};
  SessionAnchor *anchor = nullptr;
  HSHMEMS processSet = NULL_HSHMEMS;
  // The context works from an aligned copy: the process anchor's bytes need not be 8-byte aligned.
  DapContext own{};
  DapContext *context = nullptr;
  bool services = false;

  ReturnCode Open(const char *prefix, const char *qmName, const char *dirName) {
    ReturnCode rc = xcsInitialize(xcsINIT_CREATE, zslMAIN_SUBPOOL_ATTRIBUTES, dirName, prefix, &subpool);
    if (rc != 0) return rc;
    if ((rc = zslCreateSessionAnchor(subpool, prefix, qmName, dirName, kBeingCreated, &anchor)) != 0) return rc;
    if ((rc = zutCreateProcessAnchor(subpool, &processSet)) != 0) return rc;
    context = &own;
    context->Subpool = subpool;
    context->ThreadAnchorBlock = NULL_HSHMEMB;
    context->Options = zslDAP_CONTEXT_OPTIONS;
    std::memcpy(labpProcessAnchor->Context, context, sizeof *context);
    ThreadData thread;
    zslInitThreadData(&thread, subpool);
    return zutReadMachineIniFile(0, subpool, qmName);
  }
  // The queue manager's qm.ini into the anchor, and the installable services started, as a creation needs them.
  ReturnCode Configure(const char *prefix, const char *qmName) {
    uint32_t chinit = 0;
    ReturnCode rc = zutReadQMIniFile(0, subpool, qmName, &chinit);
    if (rc != 0) return rc;
    if ((rc = zxcStartAllPlugServices(subpool, prefix, qmName)) != 0) return rc;
    services = true;
    return 0;
  }
  ~QueueManagerSession() {
    if (services) zxcStopAllPlugServices(subpool);
    if (labpProcessAnchor != nullptr) zutDestroyProcessAnchor(processSet);
    if (anchor != nullptr) zslDestroySessionAnchor(&anchor);
    if (subpool.Kind != xcsSUBPOOL_KIND_NULL) xcsTerminate(subpool, xcsTERM_DESTROY);
  }
};

// The creator: the calling user's identifier, blank-padded to 12, and 40 bytes of zero.
UserContext creator(SubpoolHandle subpool) {
  UserContext user;
  std::memset(&user, 0, sizeof user);
  char name[64] = {};
  uint16_t length = sizeof name - 1;
  xcsQueryValueForSubpool(subpool, xcsQV_USER_NAME, name, &length);
  zutCvtKJNameFromStr(name, user.UserIdentifier, sizeof user.UserIdentifier);
  return user;
}

int create(const char *prefix, const char *qmName, const char *name48) {
  char dirName[zutDIR_NAME_LENGTH + 1] = {};
  ReturnCode rc = zutEnsureQMDirTree(prefix);
  if (rc != 0) return fail("making the data tree", rc);
  if (zutPreReadMachineIniFile(0, qmName, nullptr, nullptr, nullptr, nullptr) == 0) {
    std::fprintf(stderr, "kjmcrtqm: queue manager %s already exists\n", qmName);
    return 1;
  }
  if ((rc = zutCreateMangledDirs(qmName, prefix, dirName)) != 0) return fail("making the directories", rc);
  SubpoolHandle mini{};
  if ((rc = xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini)) != 0) return fail("the common services", rc);
  rc = zutCreateQMStanza(mini, qmName, prefix, dirName);
  xcsTerminate(mini, xcsTERM_NO_SUBPOOL);
  if (rc != 0) return fail("recording the queue manager in kjs.ini", rc);
  {
    QueueManagerSession s;
    char root[1024];
    if ((rc = zutCreateRootDirName(prefix, dirName, root, sizeof root)) != 0) return fail("the directory name", rc);
    if ((rc = s.Open(prefix, qmName, dirName)) != 0) return fail("opening the queue manager", rc);
    if ((rc = zutCreateQMIniFile(s.subpool, qmName)) != 0) return fail("writing qm.ini", rc);
    if ((rc = s.Configure(prefix, qmName)) != 0) return fail("reading qm.ini", rc);
    UserContext owner = creator(s.subpool);
    char name[48], description[64], deadLetter[48], xmit[48];
    std::memcpy(name, name48, sizeof name);
    std::memset(description, ' ', sizeof description);
    std::memset(deadLetter, ' ', sizeof deadLetter);
    std::memset(xmit, ' ', sizeof xmit);
    int32_t compCode = 0, reason = 0;
    zsqSPICreateQM(s.context, &owner, prefix, root, name, description, kTriggerInterval, deadLetter, xmit,
                   kHandleLimit, kUncommittedLimit, &compCode, &reason);
    if (compCode != 0) return fail("creating the store", static_cast<uint32_t>(reason));
  }
  std::printf("kjmcrtqm: queue manager %s created in %s/qmgrs/%s\n", qmName, prefix, dirName);
  return 0;
}

// A queue manager another process has (running, ending, being created or
// deleted) is left as it is: the state's message and its exit status, as the
// delete command gives them (5 for a running one, with AKJ8107).
int refused(ReturnCode state) {
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, zslStateMessage(state), xcsInserts(state), xcsDEST_STDERR);
  return static_cast<int>(state & 0xFFu);
}

int remove(const char *prefix, const char *qmName, const char *name48) {
  char qmPrefix[975] = {}, dirName[49] = {};
  ReturnCode rc = zutPreReadMachineIniFile(0, qmName, qmPrefix, dirName, nullptr, nullptr);
  if (rc != 0) {
    std::fprintf(stderr, "kjmcrtqm: queue manager %s does not exist\n", qmName);
    return 1;
  }
  if (const ReturnCode state = zslCheckIfRunning(dirName, qmPrefix); zslStateMessage(state) != 0) return refused(state);
  int result = 0;
  {
    QueueManagerSession s;
    char root[1024];
    rc = zutCreateRootDirName(qmPrefix, dirName, root, sizeof root);
    // A subpool another process holds (one that started since the check): the queue manager is theirs.
    if (rc == 0 && (rc = s.Open(qmPrefix, qmName, dirName)) == xecI_S_FAIL) return refused(lpiRC_Q_MGR_RUNNING);
    if (rc == 0) rc = s.Configure(qmPrefix, qmName);
    if (rc == 0) {
      char name[48];
      std::memcpy(name, name48, sizeof name);
      int32_t compCode = 0, reason = 0;
      zsqSPIDeleteQM(s.context, qmPrefix, root, name, &compCode, &reason);
      if (compCode != 0) result = fail("removing the store", static_cast<uint32_t>(reason));
    } else {
      result = fail("opening the queue manager", rc);
    }
  }
  if ((rc = zutDeleteQMDirs(dirName, qmPrefix, nullptr)) != 0) result = fail("removing the directories", rc);
  SubpoolHandle mini{};
  if (xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini) == 0) {
    rc = zutDeleteQMStanza(mini, qmName);
    if (rc != 0 && rc != 0x7061u) result = fail("removing the stanza from kjs.ini", rc);
    xcsTerminate(mini, xcsTERM_NO_SUBPOOL);
  }
  if (result == 0) std::printf("kjmcrtqm: queue manager %s deleted\n", qmName);
  (void)prefix;
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool remove_ = argc == 3 && std::strcmp(argv[1], "-d") == 0;
  if (!(argc == 2 && argv[1][0] != '-') && !remove_) {
    std::fprintf(stderr, "usage: kjmcrtqm [-d] <queue manager name>\n");
    return 2;
  }
  const char *qmName = argv[argc - 1];
  char name48[48];
  zutCvtKJNameFromStr(qmName, name48, sizeof name48);
  if (std::strlen(qmName) > 48 || zutCheckValidName(name48, 0, 0, nullptr) != 0) {
    std::fprintf(stderr, "kjmcrtqm: %s is not a valid queue manager name\n", qmName);
    return 2;
  }
  const char *prefix = xcsDataRoot();
  return remove_ ? remove(prefix, qmName, name48) : create(prefix, qmName, name48);
}

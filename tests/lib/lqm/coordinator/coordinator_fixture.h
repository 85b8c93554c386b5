/*
 * A queue manager whose coordinator a test starts itself: the main subpool
 * and session anchor of SessionAnchorTest, this process's anchor, a context,
 * the queue manager in kjs.ini with its directory, and helpers to write and
 * read qm.ini, to place copies of the test resource manager's switch file
 * under the root and to read the queue manager's error logs. A child joins
 * with JoinCoordinator.
 */
#ifndef KJM_COORDINATOR_FIXTURE_H
#define KJM_COORDINATOR_FIXTURE_H

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "persistence_fixture.h"
#include "configuration_files.h"
#include "private_storage.h"
#include "fakes/store_numbering_fakes.h"
#include "lqm/coordinator/coordinator_anchors.h"
#include "lqm/coordinator/coordinator_interface.h"
#include "lqm/coordinator/resource_managers.h"
#include "lqm/coordinator/switch_loading.h"
#include "lqm/coordinator/transaction_blocks.h"

namespace kjmtest {

// Every error log under the root, line breaks undone, in one text.
inline std::string ErrorLogs(const std::string &root) {
  std::string flat;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("AKJERR", 0) != 0) continue;
    const std::string text = ReadFile(entry.path().string());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
        flat += ' ';
      } else {
        flat += text[i];
      }
    }
  }
  return flat;
}

inline size_t Occurrences(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The line of the test resource manager's state file that lists x as prepared: format,
// lengths, data in hexadecimal.
inline std::string StateLine(const XID &x) {
  std::string line = std::to_string(x.FormatId) + ' ' + std::to_string(x.GtridLength) + ' ' +
                     std::to_string(x.BqualLength) + ' ';
  char hex[3];
  for (int i = 0; i < 128; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(x.Data[i]));
    line += hex;
  }
  return line + "\n";
}

// An XAResourceManager stanza with its name, its switch file and further lines.
inline std::string Stanza(const std::string &name, const std::string &switchFile, const std::string &more = "") {
  return "XAResourceManager:\n   Name=" + name + "\n   SwitchFile=" + switchFile + "\n" + more;
}

class CoordinatorTest : public SessionAnchorTest {
 protected:
  void SetUp() override {
    SessionAnchorTest::SetUp();
    if (HasFatalFailure()) return;
    StoreNumbering() = StoreNumberingFakes{};
    HSHMEMS own = NULL_HSHMEMS;
    ASSERT_EQ(zutCreateProcessAnchor(subpool_, &own), 0u);
    context_ = NewContext(subpool_);
    ASSERT_EQ(zutCreateQMStanza(subpool_, kQueueManager, root().c_str(), kQueueManager), 0u);
    mkdir(path("qmgrs").c_str(), 0770);
    mkdir(path(std::string("qmgrs/") + kQueueManager).c_str(), 0770);
    WriteQmIni("");
  }
  void TearDown() override {
    if (tmiAnchor() != nullptr) {
      tmxTerminate(&context_);
      tmxShutdown(&context_, 0);
    }
    tmiDeallocateThreadAnchor(&context_);
    // A connection's end leaves the switches it loaded in the process for the connections that
    // follow; the test's process gives them back before it goes.
    while (labpProcessAnchor != nullptr) {
      const auto *head = static_cast<const SwitchLoadEntry *>(zutFromLocalAddress(labpProcessAnchor->SwitchList));
      if (head == nullptr) break;
      const std::string file = head->SwitchFile;
      if (tmiUnloadSwitch(subpool_, file.c_str()) != 0) break;
    }
    tmiDiscardRMConfig();
    SessionAnchorTest::TearDown();
  }

  std::string QmIniPath() const { return path(std::string("qmgrs/") + kQueueManager + "/qm.ini"); }
  void WriteQmIni(const std::string &stanzas) { WriteFile(QmIniPath(), "Log:\n   LogPrimaryFiles=3\n" + stanzas); }
  // Reads qm.ini as the queue manager's start does: its result.
  ReturnCode ReadQmIni() {
    uint32_t chinit = 0;
    return zutReadQMIniFile(1, subpool_, kQueueManager, &chinit);
  }

  // A copy of the test resource manager's switch file under the root with the mode given.
  std::string SwitchCopy(const std::string &name, mode_t mode = 0755) {
    const std::string to = path(name);
    std::filesystem::copy_file(KJM_TEST_RESOURCE_MANAGER, to, std::filesystem::copy_options::overwrite_existing);
    chmod(to.c_str(), mode);
    return to;
  }

  // Reads qm.ini and runs both start phases; the first failing code.
  ReturnCode Start() {
    ReturnCode rc = ReadQmIni();
    if (rc == 0) rc = tmxStartup1(&context_, nullptr);
    if (rc == 0) rc = tmxStartup2(&context_);
    return rc;
  }

  std::string Logs() const { return ErrorLogs(root()); }

  DapContext context_{};
};

// In a child: joins the queue manager of the root in argv[1] and connects to its coordinator.
inline bool JoinCoordinator(char **argv, DapContext *context) {
  if (!JoinQueueManager(argv)) return false;
  *context = NewContext(labpSessionAnchor->Set.Subpool);
  return tmxInitialise(context) == 0;
}

}  // namespace kjmtest

#endif

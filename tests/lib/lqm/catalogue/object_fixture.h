/*
 * A queue manager's catalogue ready for object definitions: the persistence
 * sets, an empty catalogue file, the log up (its records go to the log fake),
 * redo done, the data and process-definition locations, and the catalogue's
 * own reaper behind the fakes' count. Objects are made through the interface.
 */
#ifndef KJM_OBJECT_FIXTURE_H
#define KJM_OBJECT_FIXTURE_H

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "dates.h"
#include "fakes/catalogue_fakes.h"
#include "lqm/log/log_manager.h"
#include "mutex_semaphores.h"
#include "lqm/catalogue/catalogue_file.h"
#include "lqm/catalogue/catalogue_log_records.h"
#include "lqm/catalogue/object_data_files.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/object_locks.h"
#include "persistence_fixture.h"

namespace kjmtest {

inline std::string Padded(const std::string &name) {
  char p[48];
  kqaSetCharField(p, 48, name.c_str());
  return std::string(p, 48);
}

inline bool FileExists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

class ObjectsTest : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    if (HasFatalFailure()) return;
    Fakes().realReaper = true;
    CatalogueNeighbours() = CatalogueFakes{};
    DapSessionData *s = aocSessionData();
    std::snprintf(s->ProcessLocation, sizeof s->ProcessLocation, "%s", location_.c_str());
    s->State = aocSTATE_LOG_UP | aocSTATE_REDO_DONE;
    std::memcpy(creator_.UserIdentifier, "kjm         ", 12);
    ASSERT_EQ(aoiCreateIndex(&context_, &creator_), 0u);
  }

  // A fresh record of the type named.
  std::vector<uint8_t> Record(uint32_t type, const std::string &name) {
    std::vector<uint8_t> r(kqaMAX_RECORD_LENGTH + 64, 0);
    EXPECT_EQ(kqaInitRecord(type, r.data(), name.c_str()), 0u);
    if (type == apiOT_LOCAL_QUEUE || type == apiOT_MODEL_QUEUE) {
      auto *a = reinterpret_cast<LocalQAttrs *>(r.data());
      std::memset(a->InitiationQueueName, ' ', sizeof a->InitiationQueueName);
    }
    if (type == apiOT_NAMELIST) {
      names_.assign(3 * 48, ' ');
      for (int i = 0; i < 3; ++i) std::memcpy(&names_[i * 48], ("NAME" + std::to_string(i)).c_str(), 5);
      reinterpret_cast<NamelistAttrs *>(r.data())->NamesLength = 3 * 48;
      reinterpret_cast<NamelistAttrs *>(r.data())->NameCount = 3;
      kqaSetNamesOf(r.data(), names_.data());
    }
    return r;
  }
  // Creates through the interface and gives the object lock back; null on failure.
  QHandle *Create(uint32_t type, const std::string &name, ReturnCode expected = 0) {
    std::vector<uint8_t> r = Record(type, name);
    HSHMEMB h = NULL_HSHMEMB;
    EXPECT_EQ(apiCreateObject(&context_, r.data(), type, &creator_, &h), expected) << name;
    if (expected != 0 || h.Set.Valid == 0) return nullptr;
    QHandle *qh = aocQHandleOf(KJFN_apiCreateObject, h);
    EXPECT_EQ(apiUnlockQHandle(&context_, h, apiLOCK_OBJECT), 0u);
    return qh;
  }
  std::string FileOf(const QHandle *qh) { return std::string(qh->Directory) + "/" + qh->FileName; }
  // The types of the records logged from index on.
  std::vector<uint32_t> Types(size_t from = 0) {
    std::vector<uint32_t> t;
    for (size_t i = from; i < Log().records.size(); ++i) t.push_back(Log().records[i].type());
    return t;
  }
  std::string ErrorLog() { return ReadFile(path("qmgrs/QM1/errors/AKJERR01.LOG")); }
  static size_t Occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  UserContext creator_{};
  std::string names_;
};

}  // namespace kjmtest

#endif

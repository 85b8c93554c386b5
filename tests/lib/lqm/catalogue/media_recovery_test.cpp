// Media images and media recovery over a real start of a queue manager's
// persistence with a linear log: images written into the log, every
// object's media LSN logged at each checkpoint, and objects whose files are
// lost rebuilt from their images and the log after them.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../queue_manager_fixture.h"
#include "logger/logger_anchors.h"
#include "logger/logger_interface.h"
#include "logger/log_sequence_numbers.h"
#include "lqm/admin/attribute_records.h"
#include "lqm/catalogue/catalogue_table.h"
#include "lqm/catalogue/media_images.h"
#include "lqm/catalogue/object_definitions.h"
#include "lqm/catalogue/persistence_areas.h"
#include "lqm/catalogue/persistence_entry_points.h"
#include "lqm/catalogue/persistence_interface.h"
#include "lqm/catalogue/persistence_startup.h"
#include "lqm/log/log_manager.h"
#include "lqm/log/log_stanzas.h"
#include "lqm/store/queue_file_layouts.h"
#include "private_storage.h"
#include "shared_memory_sets.h"

namespace {

constexpr const char *kQM = "QM1";

std::string Padded(const std::string &name) {
  char p[kqaNAME_LENGTH];
  kqaSetCharField(p, kqaNAME_LENGTH, name.c_str());
  return std::string(p, kqaNAME_LENGTH);
}

MessageHeader Header(const std::string &id) {
  MessageHeader mh{};
  KJMD &md = mh.MsgDesc;
  std::memcpy(md.StrucId, "MD  ", 4);
  md.Version = KJMD_VERSION_2;
  md.MsgType = 8;
  md.Expiry = -1;
  md.Priority = 5;
  md.Persistence = 1;
  md.CodedCharSetId = 819;
  md.Encoding = 546;
  std::memcpy(md.Format, "MQSTR   ", 8);
  std::memcpy(md.MsgId, id.data(), id.size() < 24 ? id.size() : 24);
  md.OriginalLength = -1;
  auto *prefix = reinterpret_cast<MessageHeaderPrefix *>(&mh);
  std::memcpy(prefix->StrucId, "KQMH", 4);
  prefix->Version = 1;
  return mh;
}

class MediaRecovery : public kjmtest::QueueManagerTest {
 protected:
  void SetUp() override {
    QueueManagerTest::SetUp();
    if (HasFatalFailure()) return;
    std::memset(&attrs_, 0, sizeof attrs_);
    std::memcpy(attrs_.EyeCatcher, kqaQMGR_EYE, 4);
    attrs_.Version = 1;
    kqaSetCharField(attrs_.ObjectName, kqaNAME_LENGTH, kQM);
  }
  // A queue manager with a linear log, created and started, this context attached.
  void CreateAndStart(uint16_t pages = 64) {
    LogConfig c = almLogConfigDefaults;
    c.LogType = almLOG_TYPE_LINEAR;
    // Small files, so that a large image crosses them, and many secondary ones, so that the checkpoint
    // process's byte limit (a share of the whole log) never starts a checkpoint of its own in a test:
    // one that moved the log's head past an image would take the image's extent out of the table.
    c.FilePages = pages;
    c.PrimaryFiles = 3;
    c.SecondaryFiles = 60;
    uint32_t given[alnGIVEN_FLAGS] = {1, 1, 0, 1, 1, 0, 0};
    ASSERT_EQ(alnVoilaCommandLine(&c, nullptr, given), 0u);
    ASSERT_EQ(apiConfigure(&context_, &attrs_, location_.c_str(), location_.c_str(), &creator_), 0u);
    StartAttached();
  }
  void StartAttached() {
    ASSERT_EQ(Start(kQM), 0u);
    ASSERT_EQ(apiInitialise(&context_), 0u);
    ASSERT_NE(aocSessionData()->State & aocSTATE_LINEAR_LOG, 0u);
  }
  void StopDetached(uint32_t mode = apiSTOP_CONTROLLED) {
    ASSERT_EQ(apiTerminate(&context_), 0u);
    ASSERT_EQ(Stop(mode), 0u);
  }
  QHandle *Queue(const std::string &name) { return Object(name, apiOT_LOCAL_QUEUE); }
  QHandle *Object(const std::string &name, uint32_t type) {
    HSHMEMB h = NULL_HSHMEMB;
    const ReturnCode rc = apiEnquireObject(&context_, Padded(name).data(), type, nullptr, &h, 0);
    EXPECT_TRUE(rc == 0 || rc == arcW_OBJECT_WOUNDED) << std::hex << rc;
    void *address = nullptr;
    if (h.Set.Valid == 0 || xcsHSHMEMBtoPTRFn(&h, &address) != 0) return nullptr;
    return static_cast<QHandle *>(address);
  }
  QHandle *Create(const std::string &name, uint32_t type = apiOT_LOCAL_QUEUE) {
    std::vector<uint8_t> r(kqaMAX_RECORD_LENGTH + 64, 0);
    EXPECT_EQ(kqaInitRecord(type, r.data(), name.c_str()), 0u);
    if (type == apiOT_LOCAL_QUEUE) {
      auto *a = reinterpret_cast<LocalQAttrs *>(r.data());
      std::memset(a->InitiationQueueName, ' ', sizeof a->InitiationQueueName);
      a->MaxMessageLength = 65536;
      a->MaxDepth = 100;
      a->DefinitionKind = kqaDK_PREDEFINED;
    }
    HSHMEMB h = NULL_HSHMEMB;
    EXPECT_EQ(apiCreateObject(&context_, r.data(), type, &creator_, &h), 0u) << name;
    EXPECT_EQ(apiUnlockQHandle(&context_, h, apiLOCK_OBJECT), 0u);
    return Object(name, type);
  }
  QHandle *CreateQueue(const std::string &name) { return Create(name); }
  // The records of the log from lsn to its end.
  struct Record {
    LSN lsn;
    ALRH h;
    std::string body;
  };
  std::vector<Record> RecordsFrom(const LSN &lsn) {
    std::vector<Record> out;
    hlgHandle logger = almLoggerHandle(&context_);
    EXPECT_EQ(hlgScanLogBegin(logger, lsn, 0), 0u);
    std::vector<char> buffer(almMAX_RECORD);
    for (;;) {
      Record r{};
      const ReturnCode rc = hlgScanLogRecord(logger, buffer.data(), almMAX_RECORD, 0, &r.lsn);
      if (rc != 0) {
        EXPECT_EQ(rc, static_cast<ReturnCode>(hrcI_END_OF_LOG));
        break;
      }
      std::memcpy(&r.h, buffer.data(), sizeof r.h);
      r.body.assign(buffer.data() + sizeof(ALRH), r.h.LogRecdLen - sizeof(ALRH));
      out.push_back(r);
    }
    EXPECT_EQ(hlgScanLogEnd(logger), 0u);
    return out;
  }
  static uint32_t Word(const std::string &body, size_t at) {
    uint32_t w = 0;
    if (at + 4 <= body.size()) std::memcpy(&w, body.data() + at, 4);
    return w;
  }
  ReturnCode Locked(QHandle *qh, ReturnCode (*call)(DapContext *, HSHMEMB, uint32_t)) {
    const ReturnCode lock = apiLockQHandle(&context_, qh->Self, apiLOCK_OBJECT);
    EXPECT_TRUE(lock == 0 || lock == arcW_OBJECT_WOUNDED) << std::hex << lock;
    const ReturnCode rc = call(&context_, qh->Self, qh->ObjectType);
    EXPECT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    return rc;
  }
  // The kernel's open: the queue loaded into memory.
  ReturnCode Load(QHandle *qh) {
    EXPECT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    const ReturnCode rc = apiLoadQueue(&context_, qh->Self);
    EXPECT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    return rc;
  }
  ReturnCode Put(QHandle *qh, const std::string &data) {
    MessageHeader mh = Header(data);
    const void *piece = data.data();
    const uint32_t length = static_cast<uint32_t>(data.size());
    EXPECT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    const ReturnCode rc = apiPutMessage(&context_, qh->Self, 0, &mh, sizeof mh, 1, &piece, &length,
                                        static_cast<int32_t>(length));
    EXPECT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    return rc;
  }
  // The data of every message got from the queue, in order.
  std::vector<std::string> Drain(QHandle *qh) {
    std::vector<std::string> got;
    for (;;) {
      MessageHeader mh = Header("");
      std::memset(mh.MsgDesc.MsgId, 0, sizeof mh.MsgDesc.MsgId);
      std::vector<char> buffer(65536);
      int32_t length = 0, fullLength = 0;
      void *full = nullptr;
      EXPECT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
      const ReturnCode rc = apiGetMessage(&context_, qh->Self, NULL_HQC, static_cast<int32_t>(buffer.size()), 0, 0, 0, &mh, buffer.data(),
                                          &length, &full, &fullLength);
      EXPECT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
      if (full != nullptr) xcsFreeMem(4, full);
      if (rc != 0) {
        EXPECT_EQ(rc, 0x208007F1u) << "no message left";
        break;
      }
      got.emplace_back(buffer.data(), static_cast<size_t>(length));
    }
    return got;
  }
  // The error log, oldest file first: it moves on to a new file as it grows.
  std::string ErrorLog() const {
    std::string all;
    for (const char *f : {"AKJERR03.LOG", "AKJERR02.LOG", "AKJERR01.LOG"})
      if (Exists(location_ + "/errors/" + f)) all += kjmtest::ReadFile(location_ + "/errors/" + f);
    return all;
  }
  std::string QueueFile(const QHandle *qh) const { return location_ + "/" + qh->FileName; }

  QMgrAttrs attrs_;
};

TEST_F(MediaRecovery, AQueueFileDeletedAfterItsImageIsRebuiltWithEveryMessageAndTheMessagesSayWhichExtentsAreNeeded) {
  CreateAndStart();
  QHandle *qh = CreateQueue("MEDIA.Q");
  ASSERT_NE(qh, nullptr);
  ASSERT_EQ(Load(qh), 0u);
  ASSERT_EQ(Put(qh, "one"), 0u);
  ASSERT_EQ(Put(qh, "two"), 0u);
  ASSERT_EQ(Locked(qh, apiRecordMediaImage), 0u);
  EXPECT_FALSE(hlgIsNullLSN(qh->MediaLSN));
  // Put after the image: the log after it brings the queue up to date.
  ASSERT_EQ(Put(qh, "three"), 0u);
  const std::string file = QueueFile(qh);
  StopDetached();

  ASSERT_EQ(unlink(file.c_str()), 0) << file;
  AllowFfst("AD004001");  // the file layer's, the store's and the queue's reports of the lost file
  AllowFfst("AQ158001");
  AllowFfst("AQ135008");
  StartAttached();
  qh = Queue("MEDIA.Q");
  ASSERT_NE(qh, nullptr);
  EXPECT_NE(qh->Flags & aocF_DAMAGED, 0u) << "a queue without its file is damaged";
  ASSERT_EQ(Locked(qh, apiRebuildObject), 0u);
  EXPECT_EQ(qh->Flags & (aocF_DAMAGED | aocF_MEDIA_MISSING), 0u);
  EXPECT_TRUE(Exists(file));
  ASSERT_EQ(Load(qh), 0u);
  EXPECT_EQ(Drain(qh), (std::vector<std::string>{"one", "two", "three"}));
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("AKJ7081"), std::string::npos) << log;
  EXPECT_NE(log.find("Object MEDIA.Q, type queue, was recreated."), std::string::npos) << log;
  EXPECT_NE(log.find("AKJ7467"), std::string::npos) << log;
  EXPECT_NE(log.find("AKJ7468"), std::string::npos) << log;
  StopDetached();
}

// An image larger than half a log file (64-page files here: 128 KB) reserves its log space in portions,
// letting the queue's lock go while it waits for each; the pieces still make up the file as it is.
TEST_F(MediaRecovery, AQueueImageLargerThanHalfALogFileIsWrittenInPortionsAndHoldsTheWholeFile) {
  CreateAndStart();
  QHandle *qh = CreateQueue("LARGE.Q");
  ASSERT_EQ(Load(qh), 0u);
  for (char c = 'a'; c < 'f'; ++c) ASSERT_EQ(Put(qh, std::string(60000, c)), 0u);
  ASSERT_EQ(Locked(qh, apiRecordMediaImage), 0u);
  EXPECT_EQ(qh->Flags & aocF_OPERATION, 0u) << "the waiting mark is gone";
  std::string image;
  LSN prev{};
  for (const Record &r : RecordsFrom(qh->MediaLSN)) {
    if (r.h.LogRecdType == aomREC_MEDIA_CREATE && aocEqualQID(r.h.Qid, qh->Qid)) prev = r.lsn;
    if (r.h.LogRecdType != aomREC_MEDIA_IMAGE || !aocEqualQID(r.h.Qid, qh->Qid)) continue;
    EXPECT_EQ(Word(r.body, 4), image.size()) << "pieces follow each other";
    EXPECT_EQ(hlgCompareLSNs(&r.h.PrevLSN, &prev), 0);
    image += r.body.substr(12);
    prev = r.lsn;
  }
  EXPECT_GT(image.size(), 300000u);
  const std::string file = kjmtest::ReadFile(QueueFile(qh));
  ASSERT_GE(file.size(), image.size());
  EXPECT_TRUE(file.compare(0, image.size(), image) == 0) << "the image is the file's bytes";
  StopDetached();
}

TEST_F(MediaRecovery, AnImageIsCutIntoPiecesOfAtMost15796BytesChainedBehindItsMediaCreateRecord) {
  struct Case {
    uint32_t size;
    std::vector<uint32_t> pieces;
    uint32_t space;
  } cases[] = {{0, {}, 0}, {15796, {15796}, 16020}, {15797, {15796, 1}, 16020 + 225}, {40000, {15796, 15796, 8408}, 40672}};
  CreateAndStart();
  QHandle *qh = CreateQueue("BIG.Q");
  ASSERT_EQ(Load(qh), 0u);
  ASSERT_EQ(Put(qh, std::string(50000, 'x')), 0u) << "a queue file larger than every image below";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(aomCalculateReserveSpace(c.size), c.space);
    const LSN before = qh->MediaLSN;
    EXPECT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    ASSERT_EQ(aomRecordMediaImage(&context_, qh, apiOT_LOCAL_QUEUE, c.size), 0u);
    EXPECT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
    ASSERT_GT(hlgCompareLSNs(&qh->MediaLSN, &before), 0) << "the media LSN moves on";
    // The image's own records, up to its Media LSNs record (a checkpoint of the checkpoint process may write
    // others in between).
    std::vector<Record> records;
    for (const Record &r : RecordsFrom(qh->MediaLSN)) {
      const bool image = r.h.LogRecdOwnr == almOWNER_MEDIA && aocEqualQID(r.h.Qid, qh->Qid);
      const bool ownLSNs = r.h.LogRecdType == aomREC_MEDIA_LSNS && Word(r.body, 4) == 1 &&
                           Word(r.body, 8) == qh->Qid.Hash && Word(r.body, 12) == qh->Qid.Counter;
      if (image || ownLSNs) records.push_back(r);
      if (ownLSNs) break;
    }
    ASSERT_EQ(records.size(), c.pieces.size() + 2);
    // The Media Create record describes the queue as it is: its embedded Create Object record and body.
    const Record &create = records.front();
    EXPECT_EQ(create.h.LogRecdType, aomREC_MEDIA_CREATE);
    EXPECT_EQ(create.body.size(), sizeof(MediaCreateBody));
    MediaCreateBody m;
    std::memcpy(&m, create.body.data(), sizeof m);
    EXPECT_EQ(m.Create.LogRecdType, aocREC_CREATE_OBJECT);
    EXPECT_EQ(std::string(m.Body.Name, 48), Padded("BIG.Q"));
    EXPECT_EQ(std::string(m.Body.UserIdentifier, 12), "QKJM        ");
    EXPECT_EQ(std::string(m.Body.RealName), qh->FileName);
    LSN prev = create.lsn;
    uint32_t offset = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const Record &r = records[i + 1];
      EXPECT_EQ(r.h.LogRecdType, aomREC_MEDIA_IMAGE);
      EXPECT_TRUE(aocEqualQID(r.h.Qid, qh->Qid));
      EXPECT_EQ(hlgCompareLSNs(&r.h.PrevLSN, &prev), 0) << "chained to the record before it";
      EXPECT_EQ(Word(r.body, 4), offset);
      EXPECT_EQ(Word(r.body, 8), c.pieces[i]);
      EXPECT_EQ(r.body.size(), 12 + c.pieces[i]);
      prev = r.lsn;
      offset += c.pieces[i];
    }
    // Then the new media LSN, of this queue alone.
    const Record &lsns = records.back();
    EXPECT_EQ(lsns.h.LogRecdType, aomREC_MEDIA_LSNS);
    EXPECT_EQ(Word(lsns.body, 0), 2u);
    ASSERT_EQ(Word(lsns.body, 4), 1u);
    MediaLSNEntry e;
    std::memcpy(&e, lsns.body.data() + 8, sizeof e);
    EXPECT_TRUE(aocEqualQID(e.Qid, qh->Qid));
    EXPECT_EQ(hlgCompareLSNs(&e.MediaLSN, &qh->MediaLSN), 0);
  }
  // Without a running log an image records nothing and moves nothing. A checkpoint of the checkpoint
  // process, which may come at any time, images the queue manager and the catalogue: only this queue's
  // images count.
  const LSN kept = qh->MediaLSN;
  auto images = [&] {
    size_t n = 0;
    for (const Record &r : RecordsFrom(kept))
      n += r.h.LogRecdOwnr == almOWNER_MEDIA && aocEqualQID(r.h.Qid, qh->Qid) ? 1 : 0;
    return n;
  };
  const size_t logged = images();
  aocSessionData()->State &= ~aocSTATE_LOG_UP;
  EXPECT_EQ(aomRecordMediaImage(&context_, qh, apiOT_LOCAL_QUEUE, 100), 0u);
  aocSessionData()->State |= aocSTATE_LOG_UP;
  EXPECT_EQ(hlgCompareLSNs(&qh->MediaLSN, &kept), 0);
  EXPECT_EQ(images(), logged) << "no image record after the last image's";
  StopDetached();
}

// Collects the queue 791 times under the media lock: 790 entries fill a record.
ReturnCode collect_791(DapContext *context, void *arg) {
  const QHandle *qh = static_cast<const QHandle *>(arg);
  ReturnCode rc = aomAddMediaLSN(context, nullptr, aomADD_START);
  for (int i = 0; rc == 0 && i < 791; ++i) rc = aomAddMediaLSN(context, qh, aomADD_OBJECT);
  return rc == 0 ? aomAddMediaLSN(context, nullptr, aomADD_END) : rc;
}

TEST_F(MediaRecovery, TheCheckpointLogsEveryMediaLSNIn790EntryRecordsAndReportsTheOldest) {
  CreateAndStart();
  QHandle *qh = CreateQueue("OLD.Q");
  QHandle *process = Create("PROC", apiOT_PROCESS);
  ASSERT_NE(process, nullptr);
  const LSN queueLSN = qh->MediaLSN;  // its creation's record
  ASSERT_FALSE(hlgIsNullLSN(queueLSN));
  LSN oldest{};
  ASSERT_EQ(aomRecordMediaLSNs(&context_, &oldest), 0u);
  std::vector<Record> records = RecordsFrom(queueLSN);
  // The Media LSNs records of every object (the checkpoint process may take checkpoints of its own
  // meanwhile): the oldest LSN of one of them is the one reported, and none is older.
  const Record *last = nullptr;
  bool reported = false;
  for (const Record &r : records) {
    if (r.h.LogRecdType != aomREC_MEDIA_LSNS || Word(r.body, 4) < 2) continue;
    LSN least{};
    for (uint32_t i = 0; i < Word(r.body, 4); ++i) {
      MediaLSNEntry e;
      std::memcpy(&e, r.body.data() + 8 + i * sizeof e, sizeof e);
      if (i == 0 || hlgCompareLSNs(&e.MediaLSN, &least) < 0) least = e.MediaLSN;
    }
    EXPECT_LE(hlgCompareLSNs(&oldest, &least), 0);
    reported = reported || hlgCompareLSNs(&oldest, &least) == 0;
    last = &r;
  }
  EXPECT_TRUE(reported);
  ASSERT_NE(last, nullptr);
  EXPECT_LE(hlgCompareLSNs(&oldest, &queueLSN), 0);
  std::vector<QID> qids;
  for (uint32_t i = 0; i < Word(last->body, 4); ++i) {
    MediaLSNEntry e;
    std::memcpy(&e, last->body.data() + 8 + i * sizeof e, sizeof e);
    qids.push_back(e.Qid);
  }
  auto listed = [&](const QID &q) {
    for (const QID &x : qids)
      if (aocEqualQID(x, q)) return true;
    return false;
  };
  EXPECT_TRUE(listed(QID{0, 0xFFFFFFFFu})) << "the catalogue";
  EXPECT_TRUE(listed(qh->Qid));
  EXPECT_TRUE(listed(process->Qid));

  // The catalogue's image holds each of its entries once: the queue manager's, the queue's and the process's.
  ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u);
  ASSERT_EQ(aomRecordCatalogue(&context_), 0u);
  ASSERT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
  std::vector<std::string> catalogued;
  for (const Record &r : RecordsFrom(aocSessionData()->CatalogueMediaLSN)) {
    if (r.h.LogRecdType != aomREC_CATALOGUE_IMAGE) continue;
    if (!catalogued.empty() && hlgIsNullLSN(r.h.PrevLSN)) break;  // a later image
    for (uint32_t i = 0; i < Word(r.body, 4); ++i) {
      ObjCatEntry e;
      std::memcpy(&e, r.body.data() + 8 + i * sizeof e, sizeof e);
      catalogued.push_back(std::string(1, e.Type) + std::string(e.Name, strnlen(e.Name, 48)));
    }
  }
  std::sort(catalogued.begin(), catalogued.end());
  EXPECT_EQ(catalogued, (std::vector<std::string>{"M", "PPROC" + std::string(44, ' '), "QOLD.Q" + std::string(43, ' ')}));

  // 791 entries: one record of 790 and one of 1.
  ASSERT_EQ(aomDoLockMedia(&context_, collect_791, qh), 0u);
  const LSN from = last->lsn;
  std::vector<uint32_t> counts;
  for (const Record &r : RecordsFrom(from))
    if (r.h.LogRecdType == aomREC_MEDIA_LSNS && (Word(r.body, 4) == 790 || counts.size() == 1)) counts.push_back(Word(r.body, 4));
  EXPECT_EQ(counts, (std::vector<uint32_t>{790, 1}));
  StopDetached();
}

TEST_F(MediaRecovery, ACatalogueOf124EntriesIsImagedIn123AndOneEntryRecordsChainedToEachOther) {
  CreateAndStart();
  for (int i = 0; i < 123; ++i) ASSERT_NE(Create("P" + std::to_string(i), apiOT_PROCESS), nullptr) << i;
  ASSERT_EQ(aouLockObjectCatalogue(&context_), 0u);
  ASSERT_EQ(aomRecordCatalogue(&context_), 0u);
  ASSERT_EQ(aouUnlockObjectCatalogue(&context_), 0u);
  std::vector<uint32_t> counts;
  LSN prev{};
  for (const Record &r : RecordsFrom(aocSessionData()->CatalogueMediaLSN)) {
    if (r.h.LogRecdType != aomREC_CATALOGUE_IMAGE) continue;
    if (hlgCompareLSNs(&r.h.PrevLSN, &prev) != 0) break;  // the next image starts again from the null LSN
    counts.push_back(Word(r.body, 4));
    prev = r.lsn;
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{123, 1}));
  StopDetached();
}

TEST_F(MediaRecovery, ReplayedMediaLSNsAndStatusesMarkOnlyKnownObjectsAndVersionOneNeverDamages) {
  CreateAndStart();
  QHandle *qh = CreateQueue("MARKED.Q");
  const LSN a{{0, 0, 0, 0, 0, 0, 0x10, 0}}, b{{0, 0, 0, 0, 0, 0, 0x20, 0}};
  auto lsns = [&](uint32_t version, std::vector<MediaLSNEntry> entries) {
    std::string r(sizeof(ALRH), '\0');
    const MediaLSNsHead head{version, static_cast<uint32_t>(entries.size())};
    r.append(reinterpret_cast<const char *>(&head), sizeof head);
    for (const MediaLSNEntry &e : entries) r.append(reinterpret_cast<const char *>(&e), version == 1 ? 16 : 20);
    ALRH h{};
    h.LogRecdOwnr = almOWNER_CATALOGUE;
    h.LogRecdType = aomREC_MEDIA_LSNS;
    h.LogRecdLen = static_cast<uint32_t>(r.size());
    std::memcpy(r.data(), &h, sizeof h);
    return r;
  };
  struct Case {
    const char *what;
    uint32_t version;
    std::vector<MediaLSNEntry> entries;
    uint32_t flags; /* the queue's damage flags after */
  } cases[] = {
      {"unknown object", 2, {{QID{7, 12345}, a, 1}}, 0},
      {"version 1", 1, {{qh->Qid, a, 1}}, 0},
      {"version 2 missing", 2, {{QID{0, 0xFFFFFFFFu}, b, 0}, {qh->Qid, a, 1}}, aocF_DAMAGED | aocF_MEDIA_MISSING},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    qh->Flags &= ~(aocF_DAMAGED | aocF_MEDIA_MISSING);
    const std::string r = lsns(c.version, c.entries);
    EXPECT_EQ(aomReplayMediaLSNs(&context_, reinterpret_cast<const ALRH *>(r.data())), 0u);
    EXPECT_EQ(qh->Flags & (aocF_DAMAGED | aocF_MEDIA_MISSING), c.flags);
  }
  EXPECT_EQ(hlgCompareLSNs(&qh->MediaLSN, &a), 0);
  EXPECT_EQ(hlgCompareLSNs(&aocSessionData()->CatalogueMediaLSN, &b), 0);
  // A record whose count it cannot hold is refused whole.
  std::string bad = lsns(2, {{qh->Qid, b, 0}});
  reinterpret_cast<ALRH *>(bad.data())->LogRecdLen -= 4;
  ExpectFfst("AO098001");
  EXPECT_EQ(aomReplayMediaLSNs(&context_, reinterpret_cast<const ALRH *>(bad.data())), 0x20800893u);
  EXPECT_EQ(hlgCompareLSNs(&qh->MediaLSN, &a), 0);
  qh->Flags &= ~(aocF_DAMAGED | aocF_MEDIA_MISSING);
  StopDetached();
}

TEST_F(MediaRecovery, AnImageMarkedMissingKeepsTheQueueDamagedAfterARestart) {
  CreateAndStart();
  QHandle *qh = CreateQueue("HALF.Q");
  EXPECT_EQ(apiLockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
  ASSERT_EQ(aomRecordMediaStatus(&context_, qh, aomSTATUS_MISSING), 0u);
  EXPECT_EQ(apiUnlockQHandle(&context_, qh->Self, apiLOCK_OBJECT), 0u);
  EXPECT_EQ(qh->Flags & aocF_MEDIA_MISSING, aocF_MEDIA_MISSING);
  // As a rebuild that died leaves it: the restart's replay of the status marks the queue damaged.
  StopDetached(apiSTOP_PREEMPTIVE);
  StartAttached();
  qh = Queue("HALF.Q");
  ASSERT_NE(qh, nullptr);
  EXPECT_EQ(qh->Flags & (aocF_DAMAGED | aocF_MEDIA_MISSING), aocF_DAMAGED | aocF_MEDIA_MISSING);
  // The rebuild makes it whole and marks its image present.
  ASSERT_EQ(Locked(qh, apiRebuildObject), 0u);
  EXPECT_EQ(qh->Flags & (aocF_DAMAGED | aocF_MEDIA_MISSING), 0u);
  StopDetached();
  StartAttached();
  qh = Queue("HALF.Q");
  EXPECT_EQ(qh->Flags & (aocF_DAMAGED | aocF_MEDIA_MISSING), 0u) << "the present status is replayed too";
  StopDetached();
}

// The log's head moved on past the extent that holds a queue's image (the
// checkpoint of the stop): the extent has left the
// table, but a linear log keeps its file, and the rebuild reads the image and
// the records after it from there.
TEST_F(MediaRecovery, AnImageInAnExtentThatHasLeftTheTableIsReadBackAndTheQueueRebuiltFromIt) {
  CreateAndStart(8);
  QHandle *qh = CreateQueue("OLD.Q");
  ASSERT_NE(qh, nullptr);
  ASSERT_EQ(Load(qh), 0u);
  ASSERT_EQ(Put(qh, "before"), 0u);
  ASSERT_EQ(Locked(qh, apiRecordMediaImage), 0u);
  const LSN image = qh->MediaLSN;
  ASSERT_EQ(Put(qh, "after"), 0u);
  // Enough log beyond it for several extents of 8 pages.
  QHandle *other = CreateQueue("OTHER.Q");
  ASSERT_EQ(Load(other), 0u);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(Put(other, std::string(20000, static_cast<char>('a' + i))), 0u);
  const std::string file = QueueFile(qh);
  StopDetached();
  ASSERT_EQ(unlink(file.c_str()), 0) << file;
  AllowFfst("AD004001");
  AllowFfst("AQ158001");
  AllowFfst("AQ135008");
  StartAttached();
  LSN restart;
  ASSERT_TRUE(hlgQueryLogRestartLSN(almLoggerHandle(&context_), hlgRESTART_CHECKPOINT, &restart) < 0x20000000u);
  const SQLPDBCB *dbcb = almLoggerHandle(&context_)->Dbcb;
  ASSERT_LT(sqlpclsn(&image, &dbcb->Live.baselsn), 0) << "the image's extent has left the table";
  qh = Queue("OLD.Q");
  ASSERT_NE(qh, nullptr);
  EXPECT_NE(qh->Flags & aocF_DAMAGED, 0u);
  ASSERT_EQ(Locked(qh, apiRebuildObject), 0u);
  EXPECT_EQ(qh->Flags & (aocF_DAMAGED | aocF_MEDIA_MISSING), 0u);
  ASSERT_EQ(Load(qh), 0u);
  EXPECT_EQ(Drain(qh), (std::vector<std::string>{"before", "after"}));
  StopDetached();
}

TEST_F(MediaRecovery, ARebuildWhoseImageIsNoLongerInTheLogFailsAndLeavesTheQueueDamaged) {
  CreateAndStart();
  QHandle *qh = CreateQueue("GONE.Q");
  aocMarkDamagedObject(&context_, qh);
  sqlpalsn(&qh->MediaLSN, 3, &qh->MediaLSN);  // no record starts there
  for (const char *probe : {"HL083120", "HL083140", "HL083143", "HL083147"}) AllowFfst(probe);  // the scan's reports
  EXPECT_EQ(Locked(qh, apiRebuildObject), 0x20007042u);
  EXPECT_NE(qh->Flags & aocF_DAMAGED, 0u);
  StopDetached(apiSTOP_IMMEDIATE);
}

TEST_F(MediaRecovery, TheAuthorityObjectsFileIsImagedWithoutAMediaCreateRecordAndRebuilt) {
  CreateAndStart();
  const std::string file = location_ + "/auth/QAADMIN";
  const std::string content = kjmtest::ReadFile(file);
  ASSERT_EQ(content.size(), 8u);
  ASSERT_EQ(apiRecordMediaImage(&context_, NULL_HSHMEMB, apiOT_AUTH_ADMIN), 0u);
  const LSN lsn = aocSessionData()->AuthorityMediaLSN;
  ASSERT_FALSE(hlgIsNullLSN(lsn));
  const std::vector<Record> records = RecordsFrom(lsn);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().h.LogRecdType, aomREC_MEDIA_IMAGE) << "its media LSN is its first image record";
  EXPECT_TRUE(aocEqualQID(records.front().h.Qid, QID{1, 0xFFFFFFFFu}));
  EXPECT_TRUE(hlgIsNullLSN(records.front().h.PrevLSN));
  EXPECT_EQ(records.front().body.substr(12), content);

  kjmtest::WriteFile(file, "garbage of another length");
  ASSERT_EQ(apiRebuildObject(&context_, NULL_HSHMEMB, apiOT_AUTH_ADMIN), 0u);
  EXPECT_EQ(kjmtest::ReadFile(file), content);
  EXPECT_EQ(ErrorLog().find("AKJ7081"), std::string::npos) << "no message for the authority object";
  StopDetached();
}

TEST_F(MediaRecovery, LostQueueManagerCatalogueAndProcessFilesAreRebuiltFromTheirImagesAtTheNextStart) {
  struct Case {
    const char *file;
    const char *message;
  } cases[] = {
      {"qmanager/QMANAGER", "Object QM1, type qmgr, was recreated."},
      {"qmanager/QKJMOBJCAT", "Object QM1, type catalogue, was recreated."},
      {"procdef/PROC", "Object PROC, type process, was recreated."},
  };
  CreateAndStart();
  QHandle *process = Create("PROC", apiOT_PROCESS);
  ASSERT_NE(process, nullptr);
  QHandle *kept = CreateQueue("KEPT.Q");
  ASSERT_EQ(Load(kept), 0u);
  ASSERT_EQ(Put(kept, "kept"), 0u) << "a queue the rebuilt catalogue must still know";
  StopDetached();
  AllowFfst("AD004001");  // the lost files' reports: on opening, and on deleting them for the rebuild
  AllowFfst("AO067002");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(unlink((location_ + "/" + c.file).c_str()), 0);
    StartAttached();
    if (std::string(c.file) == "procdef/PROC") {
      process = Object("PROC", apiOT_PROCESS);
      ASSERT_NE(process, nullptr);
      EXPECT_NE(process->Flags & aocF_DAMAGED, 0u);
      EXPECT_EQ(Locked(process, apiRebuildObject), 0u);
    }
    EXPECT_TRUE(Exists(location_ + "/" + c.file));
    EXPECT_NE(ErrorLog().find(c.message), std::string::npos) << ErrorLog();
    kept = Queue("KEPT.Q");
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(Load(kept), 0u);
    StopDetached();
  }
  StartAttached();
  process = Object("PROC", apiOT_PROCESS);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->Flags & aocF_DAMAGED, 0u);
  EXPECT_EQ(std::string(process->Attributes.Head.EyeCatcher, 4), "LPRA");
  kept = Queue("KEPT.Q");
  ASSERT_EQ(Load(kept), 0u);
  EXPECT_EQ(Drain(kept), (std::vector<std::string>{"kept"}));
  StopDetached();
}

}  // namespace

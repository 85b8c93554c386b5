// The structure and option checks: each rule's reason and the order of the rules.
#include <cstring>
#include <functional>
#include <string>

#include "connection_tables.h"
#include "descriptor_checks.h"
#include "kjm_test.h"

namespace {

class DescriptorChecks : public kjmtest::KjmTest {};

void Blank(char *field, size_t length, const char *text = "") {
  std::memset(field, ' ', length);
  std::memcpy(field, text, std::strlen(text));
}

KJOD DefaultOD() {
  KJOD od;
  std::memset(&od, 0, sizeof od);
  std::memcpy(od.StrucId, KJOD_STRUC_ID, 4);
  od.Version = KJOD_VERSION_3;
  od.ObjectType = KJOT_Q;
  Blank(od.ObjectName, 48, "APP.QUEUE");
  Blank(od.ObjectQMgrName, 48);
  Blank(od.DynamicQName, 48, "AKJ.*");
  Blank(od.AlternateUserId, 12);
  return od;
}

// A distribution list of two queues, given by offset.
KJOD DistListOD() {
  KJOD od = DefaultOD();
  Blank(od.ObjectName, 48);
  od.RecsPresent = 2;
  od.ObjectRecOffset = KJOD_LENGTH_3;
  return od;
}

KJMD DefaultMD() {
  KJMD md;
  std::memset(&md, 0, sizeof md);
  std::memcpy(md.StrucId, KJMD_STRUC_ID, 4);
  md.Version = KJMD_VERSION_2;
  md.MsgType = 8;
  md.Expiry = KJEI_UNLIMITED;
  md.Priority = KJPRI_PRIORITY_AS_Q_DEF;
  md.Persistence = KJPER_PERSISTENCE_AS_Q_DEF;
  Blank(md.ReplyToQ, 48);
  Blank(md.ReplyToQMgr, 48);
  md.MsgSeqNumber = 1;
  md.OriginalLength = KJOL_UNDEFINED;
  return md;
}

KJGMO DefaultGMO() {
  KJGMO gmo;
  std::memset(&gmo, 0, sizeof gmo);
  std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
  gmo.Version = KJGMO_VERSION_1;
  gmo.MatchOptions = KJMO_MATCH_MSG_ID | KJMO_MATCH_CORREL_ID;
  return gmo;
}

KJPMO DefaultPMO() {
  KJPMO pmo;
  std::memset(&pmo, 0, sizeof pmo);
  std::memcpy(pmo.StrucId, KJPMO_STRUC_ID, 4);
  pmo.Version = KJPMO_VERSION_1;
  return pmo;
}

// Every check answers CompCode 2 exactly when it gives a reason, and returns it.
void ExpectOutcome(int32_t returned, int32_t cc, int32_t reason, int32_t expected,
                   const std::string &what) {
  EXPECT_EQ(reason, expected) << what;
  EXPECT_EQ(returned, reason) << what;
  EXPECT_EQ(cc, expected == 0 ? KJCC_OK : KJCC_FAILED) << what;
}

TEST_F(DescriptorChecks, ObjectDescriptorRulesGiveTheFirstFailingReason) {
  struct Case {
    const char *what;
    std::function<void(KJOD &)> change;
    uint32_t put1;
    int32_t reason;
  };
  KJOR records[2];
  KJRR responses[2];
  const Case cases[] = {
      {"default queue", [](KJOD &) {}, 0, 0},
      {"version 1 of old size fields", [](KJOD &od) { od.Version = 1; }, 0, 0},
      {"version 4", [](KJOD &od) { od.Version = 4; }, 0, KJRC_OD_ERROR},
      {"version 0", [](KJOD &od) { od.Version = 0; }, 0, KJRC_OD_ERROR},
      {"identifier", [](KJOD &od) { std::memcpy(od.StrucId, "MD  ", 4); }, 0, KJRC_OD_ERROR},
      {"version before object type", [](KJOD &od) { od.Version = 4; od.ObjectType = 9; }, 0,
       KJRC_OD_ERROR},
      {"queue manager for open", [](KJOD &od) { od.ObjectType = KJOT_Q_MGR; }, 0, 0},
      {"namelist for open", [](KJOD &od) { od.ObjectType = KJOT_NAMELIST; }, 0, 0},
      {"type 4 for open", [](KJOD &od) { od.ObjectType = 4; }, 0, KJRC_OBJECT_TYPE_ERROR},
      {"queue manager for put-one", [](KJOD &od) { od.ObjectType = KJOT_Q_MGR; }, 1,
       KJRC_OBJECT_TYPE_ERROR},
      {"process for put-one", [](KJOD &od) { od.ObjectType = KJOT_PROCESS; }, 1,
       KJRC_OBJECT_TYPE_ERROR},
      {"distribution list", [](KJOD &od) { od = DistListOD(); }, 0, 0},
      {"distribution list by pointer",
       [&](KJOD &od) { od = DistListOD(); od.ObjectRecOffset = 0; od.ObjectRecPtr = records; }, 1, 0},
      {"distribution list of namelists",
       [](KJOD &od) { od = DistListOD(); od.ObjectType = KJOT_NAMELIST; }, 0,
       KJRC_RECS_PRESENT_ERROR},
      {"negative record count", [](KJOD &od) { od = DistListOD(); od.RecsPresent = -1; }, 0,
       KJRC_RECS_PRESENT_ERROR},
      {"records by offset and pointer",
       [&](KJOD &od) { od = DistListOD(); od.ObjectRecPtr = records; }, 0,
       KJRC_OBJECT_RECORDS_ERROR},
      {"no records given", [](KJOD &od) { od = DistListOD(); od.ObjectRecOffset = 0; }, 0,
       KJRC_OBJECT_RECORDS_ERROR},
      {"list with an object name",
       [](KJOD &od) { od = DistListOD(); Blank(od.ObjectName, 48, "Q1"); }, 0,
       KJRC_OBJECT_NAME_ERROR},
      {"name blank up to its NUL",
       [](KJOD &od) { od = DistListOD(); std::memcpy(od.ObjectName, "  \0Q1", 5); }, 0, 0},
      {"list with a queue manager name",
       [](KJOD &od) { od = DistListOD(); Blank(od.ObjectQMgrName, 48, "QM1"); }, 0,
       KJRC_OBJECT_Q_MGR_NAME_ERROR},
      {"object name before queue manager name",
       [](KJOD &od) {
         od = DistListOD();
         Blank(od.ObjectName, 48, "Q1");
         Blank(od.ObjectQMgrName, 48, "QM1");
       },
       0, KJRC_OBJECT_NAME_ERROR},
      {"responses by offset and pointer",
       [&](KJOD &od) { od = DistListOD(); od.ResponseRecOffset = 400; od.ResponseRecPtr = responses; },
       0, KJRC_RESPONSE_RECORDS_ERROR},
      {"responses by pointer",
       [&](KJOD &od) { od = DistListOD(); od.ResponseRecPtr = responses; }, 0, 0},
  };
  for (const Case &c : cases) {
    KJOD od = DefaultOD();
    c.change(od);
    int32_t cc = -1, reason = -1;
    int32_t returned = zsqVerObjDescForOpen(&od, c.put1, &cc, &reason);
    ExpectOutcome(returned, cc, reason, c.reason, c.what);
  }
}

TEST_F(DescriptorChecks, OpenOptionRulesAndTheCrossCheck) {
  struct Case {
    const char *what;
    int32_t options;
    bool distList;
    int32_t objectType;
    int32_t reason; // of the open options check
    int32_t cross;  // of the cross check
  };
  const Case cases[] = {
      {"output", KJOO_OUTPUT, false, KJOT_Q, 0, 0},
      {"unknown bit", 0x10000 | KJOO_OUTPUT, false, KJOT_Q, KJRC_OPTIONS_ERROR, 0},
      {"unknown bit on a list with inquire", 0x10000 | KJOO_INQUIRE, true, KJOT_Q,
       KJRC_OPTION_NOT_VALID_FOR_TYPE, KJRC_OPTIONS_ERROR},
      {"list for output", KJOO_OUTPUT | KJOO_FAIL_IF_QUIESCING, true, KJOT_Q, 0, 0},
      {"list for browse", KJOO_BROWSE | KJOO_OUTPUT, true, KJOT_Q, KJRC_OPTION_NOT_VALID_FOR_TYPE,
       KJRC_OPTIONS_ERROR},
      {"list saving context", KJOO_OUTPUT | KJOO_SAVE_ALL_CONTEXT, true, KJOT_Q,
       KJRC_OPTIONS_ERROR, KJRC_OPTIONS_ERROR},
      {"no access", KJOO_FAIL_IF_QUIESCING, false, KJOT_Q, KJRC_OPTIONS_ERROR, 0},
      {"two input kinds", KJOO_INPUT_SHARED | KJOO_INPUT_EXCLUSIVE, false, KJOT_Q,
       KJRC_OPTIONS_ERROR, 0},
      {"save context without input", KJOO_SAVE_ALL_CONTEXT | KJOO_OUTPUT, false, KJOT_Q,
       KJRC_OPTIONS_ERROR, 0},
      {"save context with input", KJOO_SAVE_ALL_CONTEXT | KJOO_INPUT_SHARED, false, KJOT_Q, 0, 0},
      {"pass identity without output", KJOO_PASS_IDENTITY_CONTEXT | KJOO_INQUIRE, false, KJOT_Q,
       KJRC_OPTIONS_ERROR, 0},
      {"set all with output", KJOO_SET_ALL_CONTEXT | KJOO_OUTPUT, false, KJOT_Q, 0, 0},
      {"namelist for inquire", KJOO_INQUIRE | KJOO_ALTERNATE_USER_AUTHORITY | KJOO_FAIL_IF_QUIESCING,
       false, KJOT_NAMELIST, 0, 0},
      {"process for output", KJOO_OUTPUT, false, KJOT_PROCESS, 0, KJRC_OPTION_NOT_VALID_FOR_TYPE},
  };
  for (const Case &c : cases) {
    KJOD od = c.distList ? DistListOD() : DefaultOD();
    od.ObjectType = c.objectType;
    int32_t cc = -1, reason = -1;
    int32_t returned = zsqVerOptForOpen(c.options, &od, &cc, &reason);
    ExpectOutcome(returned, cc, reason, c.reason, std::string(c.what) + " (options)");
    returned = zsqXChkOptAndDescForOpen(c.options, &od, &cc, &reason);
    ExpectOutcome(returned, cc, reason, c.cross, std::string(c.what) + " (cross check)");
  }
  // The cross check's second test overwrites the first.
  KJOD od = DistListOD();
  od.ObjectType = KJOT_PROCESS;
  int32_t cc = -1, reason = -1;
  zsqXChkOptAndDescForOpen(KJOO_OUTPUT | KJOO_BROWSE, &od, &cc, &reason);
  EXPECT_EQ(reason, KJRC_OPTIONS_ERROR);
}

TEST_F(DescriptorChecks, CloseOptionsAreNoneDeleteOrPurge) {
  const struct {
    int32_t options;
    int32_t reason;
  } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, KJRC_OPTIONS_ERROR}, {-1, KJRC_OPTIONS_ERROR}};
  for (const auto &c : cases) {
    int32_t cc = -1, reason = -1;
    int32_t returned = zsqVerOptForClose(c.options, &cc, &reason);
    ExpectOutcome(returned, cc, reason, c.reason, "close options " + std::to_string(c.options));
  }
}

TEST_F(DescriptorChecks, MessageDescriptorRulesGiveTheFirstFailingReason) {
  struct Case {
    const char *what;
    std::function<void(KJMD &)> change;
    int32_t reason;
  };
  const Case cases[] = {
      {"datagram", [](KJMD &) {}, 0},
      {"version 3", [](KJMD &md) { md.Version = 3; }, KJRC_MD_ERROR},
      {"identifier", [](KJMD &md) { std::memcpy(md.StrucId, "OD  ", 4); }, KJRC_MD_ERROR},
      {"request without reply-to queue", [](KJMD &md) { md.MsgType = KJMT_REQUEST; },
       KJRC_MISSING_REPLY_TO_Q},
      {"request with reply-to queue",
       [](KJMD &md) { md.MsgType = KJMT_REQUEST; Blank(md.ReplyToQ, 48, "REPLY.Q"); }, 0},
      {"reply-to queue NUL after blanks",
       [](KJMD &md) { md.MsgType = KJMT_REQUEST; std::memcpy(md.ReplyToQ, " \0R", 3); },
       KJRC_MISSING_REPLY_TO_Q},
      {"report needing a reply-to queue", [](KJMD &md) { md.Report = 0x01000000; },
       KJRC_MISSING_REPLY_TO_Q},
      {"reply-to before report options",
       [](KJMD &md) { md.MsgType = KJMT_REQUEST; md.Report = 0x00040000; }, KJRC_MISSING_REPLY_TO_Q},
      {"undefined report bit", [](KJMD &md) { md.Report = 0x00040000; }, KJRC_REPORT_OPTIONS_ERROR},
      {"report variant without its kind", [](KJMD &md) { md.Report = 0x00000200; },
       KJRC_REPORT_OPTIONS_ERROR},
      {"report variant with its kind",
       [](KJMD &md) { md.Report = 0x00000300; Blank(md.ReplyToQ, 48, "R"); }, 0},
      {"message type 0", [](KJMD &md) { md.MsgType = 0; }, KJRC_MSG_TYPE_ERROR},
      {"message type too big", [](KJMD &md) { md.MsgType = 1000000000; }, KJRC_MSG_TYPE_ERROR},
      {"type before expiry", [](KJMD &md) { md.MsgType = 0; md.Expiry = 0; }, KJRC_MSG_TYPE_ERROR},
      {"expiry 0", [](KJMD &md) { md.Expiry = 0; }, KJRC_EXPIRY_ERROR},
      {"expiry 1", [](KJMD &md) { md.Expiry = 1; }, 0},
      {"priority -2", [](KJMD &md) { md.Priority = -2; }, KJRC_PRIORITY_ERROR},
      {"priority 0", [](KJMD &md) { md.Priority = 0; }, 0},
      {"persistence 3", [](KJMD &md) { md.Persistence = 3; }, KJRC_PERSISTENCE_ERROR},
      {"feedback negative", [](KJMD &md) { md.Feedback = -5; }, KJRC_FEEDBACK_ERROR},
      {"undefined message flag", [](KJMD &md) { md.MsgFlags = 0x20; }, KJRC_MSG_FLAGS_ERROR},
      {"report on a last segment, length 0",
       [](KJMD &md) { md.MsgType = KJMT_REPORT; md.MsgFlags = KJMF_LAST_SEGMENT; md.OriginalLength = 0; },
       0},
      {"report on a segmentable message, length 0",
       [](KJMD &md) {
         md.MsgType = KJMT_REPORT;
         md.MsgFlags = KJMF_SEGMENTATION_ALLOWED;
         md.OriginalLength = 0;
       },
       KJRC_ORIGINAL_LENGTH_ERROR},
      {"report on a whole message, length undefined",
       [](KJMD &md) { md.MsgType = KJMT_REPORT; md.OriginalLength = KJOL_UNDEFINED; }, 0},
      {"offset -1", [](KJMD &md) { md.Offset = -1; }, KJRC_OFFSET_ERROR},
      {"sequence number 0", [](KJMD &md) { md.MsgSeqNumber = 0; }, KJRC_MSG_SEQ_NUMBER_ERROR},
      {"offset before sequence number", [](KJMD &md) { md.Offset = -1; md.MsgSeqNumber = 0; },
       KJRC_OFFSET_ERROR},
  };
  for (const Case &c : cases) {
    KJMD md = DefaultMD();
    c.change(md);
    int32_t cc = -1, reason = -1;
    int32_t returned = zsqVerMsgDescForPut(&md, &cc, &reason);
    ExpectOutcome(returned, cc, reason, c.reason, c.what);
  }
}

TEST_F(DescriptorChecks, GetOptionRulesGiveTheFirstFailingReason) {
  struct Case {
    const char *what;
    int32_t options;
    int32_t reason;
  };
  const Case cases[] = {
      {"wait", KJGMO_WAIT, 0},
      {"browse first with lock", KJGMO_BROWSE_FIRST | KJGMO_LOCK, 0},
      {"lock alone", KJGMO_LOCK, KJRC_OPTIONS_ERROR},
      {"unlock outside syncpoint", KJGMO_UNLOCK | KJGMO_NO_SYNCPOINT, 0},
      {"unlock with wait", KJGMO_UNLOCK | KJGMO_WAIT, KJRC_OPTIONS_ERROR},
      {"undefined bit", 0x80, KJRC_OPTIONS_ERROR},
      {"undefined high bit", 0x00080000, KJRC_OPTIONS_ERROR},
      {"syncpoint and not", KJGMO_SYNCPOINT | KJGMO_NO_SYNCPOINT, KJRC_OPTIONS_ERROR},
      {"syncpoint and if persistent", KJGMO_SYNCPOINT | KJGMO_SYNCPOINT_IF_PERSISTENT,
       KJRC_OPTIONS_ERROR},
      {"no syncpoint and if persistent", KJGMO_NO_SYNCPOINT | KJGMO_SYNCPOINT_IF_PERSISTENT,
       KJRC_OPTIONS_ERROR},
      {"if persistent with complete message", KJGMO_SYNCPOINT_IF_PERSISTENT | KJGMO_COMPLETE_MSG,
       KJRC_OPTIONS_ERROR},
      {"two browse kinds", KJGMO_BROWSE_FIRST | KJGMO_BROWSE_NEXT, KJRC_OPTIONS_ERROR},
      {"under cursor while browsing", KJGMO_MSG_UNDER_CURSOR | KJGMO_BROWSE_NEXT, KJRC_OPTIONS_ERROR},
      {"syncpoint while browsing", KJGMO_SYNCPOINT | KJGMO_BROWSE_MSG_UNDER_CURSOR,
       KJRC_OPTIONS_ERROR},
      {"browse outside syncpoint", KJGMO_NO_SYNCPOINT | KJGMO_BROWSE_FIRST, 0},
      {"logical order in version 1", KJGMO_LOGICAL_ORDER, KJRC_WRONG_GMO_VERSION},
  };
  for (const Case &c : cases) {
    KJGMO gmo = DefaultGMO();
    gmo.Options = c.options;
    int32_t cc = -1, reason = -1;
    int32_t returned = zsqVerOptForGet(&gmo, KJMD_VERSION_2, &cc, &reason);
    ExpectOutcome(returned, cc, reason, c.reason, c.what);
  }

  struct FieldCase {
    const char *what;
    std::function<void(KJGMO &)> change;
    int32_t mdVersion;
    int32_t reason;
  };
  const FieldCase fieldCases[] = {
      {"version 3", [](KJGMO &g) { g.Version = 3; }, 2, 0},
      {"version 4", [](KJGMO &g) { g.Version = 4; }, 2, KJRC_GMO_ERROR},
      {"identifier", [](KJGMO &g) { std::memcpy(g.StrucId, "PMO ", 4); }, 2, KJRC_GMO_ERROR},
      {"version before options", [](KJGMO &g) { g.Version = 0; g.Options = 0x80; }, 2, KJRC_GMO_ERROR},
      {"undefined match option", [](KJGMO &g) { g.MatchOptions = 0x20; }, 2,
       KJRC_MATCH_OPTIONS_ERROR},
      {"options before match options", [](KJGMO &g) { g.MatchOptions = 0x20; g.Options = 0x80; }, 2,
       KJRC_OPTIONS_ERROR},
      {"wait interval -2", [](KJGMO &g) { g.WaitInterval = -2; }, 2, KJRC_WAIT_INTERVAL_ERROR},
      {"wait interval unlimited", [](KJGMO &g) { g.WaitInterval = KJWI_UNLIMITED; }, 2, 0},
      {"logical order, both too old",
       [](KJGMO &g) { g.Options = KJGMO_LOGICAL_ORDER; }, 1, KJRC_WRONG_MD_VERSION},
      {"logical order, descriptor too old",
       [](KJGMO &g) { g.Version = 2; g.Options = KJGMO_LOGICAL_ORDER; }, 1, KJRC_WRONG_MD_VERSION},
      {"logical order in version 2",
       [](KJGMO &g) { g.Version = 2; g.Options = KJGMO_LOGICAL_ORDER; }, 2, 0},
  };
  for (const FieldCase &c : fieldCases) {
    KJGMO gmo = DefaultGMO();
    c.change(gmo);
    int32_t cc = -1, reason = -1;
    int32_t returned = zsqVerOptForGet(&gmo, c.mdVersion, &cc, &reason);
    ExpectOutcome(returned, cc, reason, c.reason, c.what);
  }
}

class PutOptionChecks : public DescriptorChecks {
 protected:
  void SetUp() override {
    DescriptorChecks::SetUp();
    uint32_t hconn = 0;
    ASSERT_EQ(zsqInsertPCD("QM1", zsqCONN_KIND_AGENT, &pcd_, &hconn), 0u);
    PerConnObject *obj = nullptr;
    ASSERT_EQ(zsqInsertObj(pcd_, &obj, &queue_), 0u);
    obj->ObjectKind = zsqOBJ_KIND_QUEUE;
    ASSERT_EQ(zsqInsertObj(pcd_, &obj, &namelist_), 0u);
    obj->ObjectKind = zsqOBJ_KIND_NOT_A_QUEUE;
    ASSERT_EQ(zsqInsertObj(pcd_, &obj, &closed_), 0u);
    ASSERT_EQ(zsqDeleteObj(pcd_, closed_), 0u);
  }
  void TearDown() override {
    EXPECT_EQ(zsqDeletePCD(pcd_), 0u);
    DescriptorChecks::TearDown();
  }
  PerConnData *pcd_ = nullptr;
  uint32_t queue_ = 0, namelist_ = 0, closed_ = 0;
};

TEST_F(PutOptionChecks, PutOptionRulesGiveTheFirstFailingReason) {
  struct Case {
    const char *what;
    std::function<void(KJPMO &)> change;
    int32_t mdVersion;
    int32_t reason;
  };
  KJRR responses[2];
  char records[2 * 24];
  const Case cases[] = {
      {"no options", [](KJPMO &) {}, 2, 0},
      {"version 3", [](KJPMO &p) { p.Version = 3; }, 2, KJRC_PMO_ERROR},
      {"identifier", [](KJPMO &p) { std::memcpy(p.StrucId, "GMO ", 4); }, 2, KJRC_PMO_ERROR},
      {"undefined bit", [](KJPMO &p) { p.Options = 0x1; }, 2, KJRC_OPTIONS_ERROR},
      {"pass identity and set identity",
       [this](KJPMO &p) {
         p.Options = KJPMO_PASS_IDENTITY_CONTEXT | KJPMO_SET_IDENTITY_CONTEXT;
         p.Context = static_cast<KJHOBJ>(queue_);
       },
       2, KJRC_OPTIONS_ERROR},
      {"two context options", [](KJPMO &p) { p.Options = 0x4000 | KJPMO_SET_ALL_CONTEXT; }, 2,
       KJRC_OPTIONS_ERROR},
      {"syncpoint and not", [](KJPMO &p) { p.Options = KJPMO_SYNCPOINT | KJPMO_NO_SYNCPOINT; }, 2,
       KJRC_OPTIONS_ERROR},
      {"undefined record field", [](KJPMO &p) { p.PutMsgRecFields = 0x20; }, 2,
       KJRC_PMO_RECORD_FLAGS_ERROR},
      {"accounting token without set context",
       [](KJPMO &p) { p.PutMsgRecFields = KJPMRF_ACCOUNTING_TOKEN; }, 2, KJRC_PMO_RECORD_FLAGS_ERROR},
      {"accounting token with set all context",
       [](KJPMO &p) { p.PutMsgRecFields = KJPMRF_ACCOUNTING_TOKEN; p.Options = KJPMO_SET_ALL_CONTEXT; },
       2, 0},
      {"negative record count", [](KJPMO &p) { p.Version = 2; p.RecsPresent = -1; }, 2,
       KJRC_RECS_PRESENT_ERROR},
      {"responses by offset and pointer",
       [&](KJPMO &p) {
         p.Version = 2;
         p.RecsPresent = 2;
         p.ResponseRecOffset = 200;
         p.ResponseRecPtr = responses;
       },
       2, KJRC_RESPONSE_RECORDS_ERROR},
      {"records by offset and pointer",
       [&](KJPMO &p) {
         p.Version = 2;
         p.RecsPresent = 2;
         p.PutMsgRecFields = KJPMRF_MSG_ID;
         p.PutMsgRecOffset = 200;
         p.PutMsgRecPtr = records;
       },
       2, KJRC_PUT_MSG_RECORDS_ERROR},
      {"records without fields",
       [&](KJPMO &p) { p.Version = 2; p.RecsPresent = 2; p.PutMsgRecPtr = records; }, 2,
       KJRC_PMO_RECORD_FLAGS_ERROR},
      {"fields without records",
       [](KJPMO &p) { p.Version = 2; p.RecsPresent = 2; p.PutMsgRecFields = KJPMRF_MSG_ID; }, 2,
       KJRC_PMO_RECORD_FLAGS_ERROR},
      {"records with fields",
       [&](KJPMO &p) {
         p.Version = 2;
         p.RecsPresent = 2;
         p.PutMsgRecFields = KJPMRF_MSG_ID;
         p.PutMsgRecPtr = records;
         p.ResponseRecPtr = responses;
       },
       2, 0},
      {"pass identity from a queue",
       [this](KJPMO &p) { p.Options = KJPMO_PASS_IDENTITY_CONTEXT; p.Context = static_cast<KJHOBJ>(queue_); },
       2, 0},
      {"pass all from a namelist",
       [this](KJPMO &p) { p.Options = KJPMO_PASS_ALL_CONTEXT; p.Context = static_cast<KJHOBJ>(namelist_); },
       2, KJRC_CONTEXT_HANDLE_ERROR},
      {"pass all from a closed handle",
       [this](KJPMO &p) { p.Options = KJPMO_PASS_ALL_CONTEXT; p.Context = static_cast<KJHOBJ>(closed_); },
       2, KJRC_CONTEXT_HANDLE_ERROR},
      {"pass all from the closed value",
       [](KJPMO &p) { p.Options = KJPMO_PASS_ALL_CONTEXT; p.Context = KJHO_UNUSABLE_HOBJ; }, 2,
       KJRC_CONTEXT_HANDLE_ERROR},
      {"bad context handle overwrites an earlier reason",
       [](KJPMO &p) {
         p.Options = KJPMO_PASS_IDENTITY_CONTEXT | KJPMO_SET_IDENTITY_CONTEXT;
         p.Context = KJHO_NONE;
       },
       2, KJRC_CONTEXT_HANDLE_ERROR},
      {"set context needs no context handle",
       [](KJPMO &p) { p.Options = KJPMO_SET_ALL_CONTEXT; p.Context = 12345; }, 2, 0},
      {"logical order with descriptor version 1", [](KJPMO &p) { p.Options = KJPMO_LOGICAL_ORDER; },
       1, KJRC_WRONG_MD_VERSION},
  };
  for (const Case &c : cases) {
    KJPMO pmo = DefaultPMO();
    c.change(pmo);
    int32_t cc = -1, reason = -1;
    int32_t returned = zsqVerOptForPutPut1(pcd_, &pmo, c.mdVersion, &cc, &reason);
    ExpectOutcome(returned, cc, reason, c.reason, c.what);
  }
}

TEST_F(PutOptionChecks, PutAndPutOneEachRefuseTheirOwnOption) {
  struct Case {
    const char *what;
    int32_t options;
    int32_t put;  // reason of zsqVerOptForPut
    int32_t put1; // reason of zsqVerOptForPut1
  };
  const Case cases[] = {
      {"alternate user", KJPMO_ALTERNATE_USER_AUTHORITY, KJRC_OPTIONS_ERROR, 0},
      {"logical order", KJPMO_LOGICAL_ORDER, 0, KJRC_OPTIONS_ERROR},
      {"common rule first", KJPMO_ALTERNATE_USER_AUTHORITY | 0x1, KJRC_OPTIONS_ERROR,
       KJRC_OPTIONS_ERROR},
      {"new message identifier", KJPMO_NEW_MSG_ID | KJPMO_FAIL_IF_QUIESCING, 0, 0},
  };
  for (const Case &c : cases) {
    KJPMO pmo = DefaultPMO();
    pmo.Options = c.options;
    int32_t cc = -1, reason = -1;
    int32_t returned = zsqVerOptForPut(pcd_, &pmo, KJMD_VERSION_2, &cc, &reason);
    ExpectOutcome(returned, cc, reason, c.put, std::string(c.what) + " (put)");
    returned = zsqVerOptForPut1(pcd_, &pmo, KJMD_VERSION_2, &cc, &reason);
    ExpectOutcome(returned, cc, reason, c.put1, std::string(c.what) + " (put-one)");
  }
}

}  // namespace

// The internal-service and XA verbs: the selector path's checks in their order
// for each kind, the single-object verbs, scratch pads and their handles,
// queue manager creation under a recovery point, and the XA verbs' results.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "call_check_fixture.h"
#include "connection_tables.h"
#include "internal_service_verbs.h"
#include "xa_verbs.h"

namespace {

using kjmtest::Padded;
using kjmtest::SetName;

// Drives the internal-service, scratch-pad, queue manager creation and XA verbs against the fake
// kernel and checks results, recorded calls and the state left behind. The refusal tests build a
// valid call, spoil one or two arguments and expect the reason of whichever check comes first,
// with the kernel uncalled. Good calls then show the exact arguments that reached the kernel,
// where 100 is the serial of the fixture's connection. A scripted answer serves one call, so it
// has to be set before the verb it is meant for, and later calls of that name complete with 0.
constexpr int32_t kStop = static_cast<int32_t>(xecSTOP);
// Both stop codes are held as int32_t because verbs return them as results and reasons. Scripted
// as a kpiSyncPoint result, this one moves the status to zapSTATUS_ENDING_PREEMPTIVELY, whereas
// kStop leaves it running.
constexpr int32_t kStopAll = static_cast<int32_t>(xecSTOP_ALL);

// Builds a valid identifier and version, so that a case spoils only what it is about. The user is
// three letters without blank padding, which lets tests see which verbs pad it before the kernel
// gets it.
ObjectSelector Selector(uint32_t type, const char *name) {
  ObjectSelector s{};
  std::memcpy(s.StrucId, zsqOBJECT_SELECTOR_EYE, 4);
  s.Version = zsqOBJECT_SELECTOR_VERSION;
  s.ObjectType = type;
  SetName(s.ObjectName, sizeof s.ObjectName, name);
  SetName(s.AlternateUser.UserIdentifier, 12, "usr");
  return s;
}

class InternalServiceVerbs : public kjmtest::CallCheckTest {
 protected:
  // One call of the selector path of the given kind with these arguments.
  struct SelectorCall {
    uint32_t hconn;
    ObjectSelector sel;
    // The defaults from here on are valid: option 0, a blank like-name and one of each count. The
    // arrays behind the counts are null in Run(), which works because the fake kernel does not
    // read them.
    int32_t option = 0;
    std::string likeName = "";
    int32_t selectors = 1, ints = 1, chars = 1;
  };
  // Brings verbs with different parameter lists under one signature. The local rs is dropped, so a
  // test sees the reason only through the returned value. Option and like-name go unused for kinds
  // that do not take them, and a kind not listed runs as a purge.
  int32_t Run(uint32_t kind, SelectorCall &c, int32_t *cc) {
    int32_t rs = -1;
    char like[48];
    SetName(like, sizeof like, c.likeName.c_str());
    switch (kind) {
      case zsqINQSET_INQUIRE:
        return zsqSPIInq1(&context_, c.hconn, &c.sel, c.selectors, nullptr, c.ints, nullptr, c.chars, nullptr, cc,
                          &rs);
      case zsqINQSET_SET:
        return zsqSPISet1(&context_, c.hconn, &c.sel, c.option, c.selectors, nullptr, c.ints, nullptr, c.chars,
                          nullptr, nullptr, cc, &rs);
      case zsqINQSET_DEFINE:
        return zsqSPIDefine(&context_, c.hconn, c.option, &c.sel, like, c.selectors, nullptr, c.ints, nullptr,
                            c.chars, nullptr, nullptr, cc, &rs);
      case zsqINQSET_DELETE:
        return zsqSPIDelete(&context_, c.hconn, &c.sel, c.option, cc, &rs);
      default:
        return zsqSPIPurge(&context_, c.hconn, &c.sel, cc, &rs);
    }
  }
  // A local queue is the default type because all five kinds accept it.
  SelectorCall Call(uint32_t type = apiOT_LOCAL_QUEUE, const char *name = "Q1") {
    return SelectorCall{hconn_, Selector(type, name)};
  }
};

// Indexed by the kind constant itself: inquire sits at 2 and purge at 6, with two blanks in front,
// so the table must be kept in step with the constants. A kind above 6 would read past its end.
const char *KindName(uint32_t kind) {
  static const char *names[] = {"", "", "inquire", "set", "define", "delete", "purge"};
  return names[kind];
}

TEST_F(InternalServiceVerbs, SelectorChecksRunInOrderAndLeaveTheKernelUncalled) {
  struct Case {
    const char *what;
    uint32_t kind;
    // Spoils a valid call. Where it spoils two things, the expected reason belongs to the check
    // that must come first: selectors = -1 with ints = -1 gives KJRC_SELECTOR_COUNT_ERROR, which
    // shows the selector count is looked at before the integer count.
    std::function<void(SelectorCall &)> setUp;
    int32_t reason;
  } cases[] = {
      {"bad connection", zsqINQSET_INQUIRE, [](SelectorCall &c) { c.hconn = 9; c.sel.ObjectType = 3; },
       KJRC_HCONN_ERROR},
      {"purge of an alias queue", zsqINQSET_PURGE, [](SelectorCall &c) { c.sel.ObjectType = apiOT_ALIAS_QUEUE; },
       KJRC_OBJECT_TYPE_ERROR},
      {"purge of a queue manager", zsqINQSET_PURGE, [](SelectorCall &c) { c.sel.ObjectType = apiOT_Q_MGR; },
       KJRC_OBJECT_TYPE_ERROR},
      {"set of an object list", zsqINQSET_SET, [](SelectorCall &c) { c.sel.ObjectType = apiOT_OBJECT_LIST; },
       KJRC_OBJECT_TYPE_ERROR},
      {"define of a queue manager", zsqINQSET_DEFINE, [](SelectorCall &c) { c.sel.ObjectType = apiOT_Q_MGR; },
       KJRC_OBJECT_TYPE_ERROR},
      {"delete of a queue manager", zsqINQSET_DELETE, [](SelectorCall &c) { c.sel.ObjectType = apiOT_Q_MGR; },
       KJRC_OBJECT_TYPE_ERROR},
      {"unknown type", zsqINQSET_INQUIRE, [](SelectorCall &c) { c.sel.ObjectType = 3; }, KJRC_OBJECT_TYPE_ERROR},
      {"type before version", zsqINQSET_INQUIRE, [](SelectorCall &c) { c.sel.ObjectType = 8; c.sel.Version = 2; },
       KJRC_OBJECT_TYPE_ERROR},
      {"version 2", zsqINQSET_INQUIRE, [](SelectorCall &c) { c.sel.Version = 2; }, lpiRC_OBJECT_SELECTOR_ERROR},
      {"identifier", zsqINQSET_SET, [](SelectorCall &c) { c.sel.StrucId[3] = 'X'; }, lpiRC_OBJECT_SELECTOR_ERROR},
      {"bad queue manager name", zsqINQSET_INQUIRE, [](SelectorCall &c) {
         c.sel.ObjectType = apiOT_Q_MGR;
         // A blank inside the name makes it malformed, so it gets the name error and not the
         // reason for an unknown queue manager.
         SetName(c.sel.ObjectName, 48, "QM 1");
       }, KJRC_Q_MGR_NAME_ERROR},
      {"another queue manager", zsqINQSET_SET, [](SelectorCall &c) {
         c.sel.ObjectType = apiOT_Q_MGR;
         // A well-formed name, but not that of the local queue manager, QM1, so the reason differs
         // from the case before.
         SetName(c.sel.ObjectName, 48, "QM2");
       }, KJRCCF_UNKNOWN_Q_MGR},
      {"bad name to define", zsqINQSET_DEFINE, [](SelectorCall &c) { SetName(c.sel.ObjectName, 48, "A-B"); },
       KJRCCF_OBJECT_NAME_ERROR},
      {"bad name to inquire", zsqINQSET_INQUIRE, [](SelectorCall &c) { SetName(c.sel.ObjectName, 48, "A-B"); },
       KJRC_UNKNOWN_OBJECT_NAME},
      {"blank name to delete", zsqINQSET_DELETE, [](SelectorCall &c) { SetName(c.sel.ObjectName, 48, ""); },
       KJRC_UNKNOWN_OBJECT_NAME},
      {"set option", zsqINQSET_SET, [](SelectorCall &c) { c.option = 2; c.selectors = -1; }, lpiRC_OPTIONS_ERROR},
      {"delete option", zsqINQSET_DELETE, [](SelectorCall &c) { c.option = -1; }, lpiRC_OPTIONS_ERROR},
      {"define option before the like-name", zsqINQSET_DEFINE, [](SelectorCall &c) {
         c.option = 2;
         c.likeName = "A B";
       }, lpiRC_OPTIONS_ERROR},
      {"like-name", zsqINQSET_DEFINE, [](SelectorCall &c) { c.likeName = "A B"; c.selectors = -1; },
       KJRC_UNKNOWN_OBJECT_NAME},
      {"selector count", zsqINQSET_INQUIRE, [](SelectorCall &c) { c.selectors = -1; c.ints = -1; },
       KJRC_SELECTOR_COUNT_ERROR},
      {"selector limit", zsqINQSET_DEFINE, [](SelectorCall &c) { c.selectors = 257; }, KJRC_SELECTOR_LIMIT_EXCEEDED},
      {"integer count", zsqINQSET_SET, [](SelectorCall &c) { c.ints = -1; c.chars = -1; }, KJRC_INT_ATTR_COUNT_ERROR},
      {"character length", zsqINQSET_INQUIRE, [](SelectorCall &c) { c.chars = -1; }, KJRC_CHAR_ATTR_LENGTH_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.what) + " (" + KindName(c.kind) + ")");
    SelectorCall call = Call();
    c.setUp(call);
    // Taken after setUp, so the comparison at the end is with the selector as the verb received
    // it.
    const ObjectSelector before = call.sel;
    int32_t cc = -1;
    EXPECT_EQ(Run(c.kind, call, &cc), c.reason);
    EXPECT_EQ(cc, 2);
    EXPECT_FALSE(KernelCalled());
    EXPECT_EQ(std::memcmp(&call.sel, &before, sizeof before), 0) << "the caller's selector is left as it was";
  }
}

TEST_F(InternalServiceVerbs, TheKindsTakeTheTypesTheyServe) {
  const uint32_t types[] = {apiOT_QUEUE,       apiOT_LOCAL_QUEUE, apiOT_REMOTE_QUEUE, apiOT_ALIAS_QUEUE,
                            apiOT_MODEL_QUEUE, apiOT_PROCESS,     apiOT_NAMELIST,     apiOT_OBJECT_LIST,
                            apiOT_Q_MGR};
  // Relies on the kind constants running without a gap from inquire to purge.
  for (uint32_t kind = zsqINQSET_INQUIRE; kind <= zsqINQSET_PURGE; ++kind) {
    for (uint32_t type : types) {
      // Queue and local queue go with every kind. Beyond those, purge takes nothing, set refuses
      // object lists, and define and delete refuse the queue manager. Set with apiOT_Q_MGR comes
      // out true: not a purge, not an object list, and neither a define nor a delete.
      const bool taken = type == apiOT_QUEUE || type == apiOT_LOCAL_QUEUE ||
                         (kind != zsqINQSET_PURGE && (type != apiOT_OBJECT_LIST || kind != zsqINQSET_SET) &&
                          (type != apiOT_Q_MGR || (kind != zsqINQSET_DEFINE && kind != zsqINQSET_DELETE)));
      SCOPED_TRACE(std::string(KindName(kind)) + " of type " + std::to_string(type));
      // A queue manager selector must carry the local name, since OBJ would be refused as another
      // queue manager and hide whether the type was taken.
      SelectorCall call = Call(type, type == apiOT_Q_MGR ? "QM1" : "OBJ");
      int32_t cc = -1;
      EXPECT_EQ(Run(kind, call, &cc), taken ? 0 : KJRC_OBJECT_TYPE_ERROR);
    }
  }
}

TEST_F(InternalServiceVerbs, BlankQueueManagerSelectorNamesTheLocalQueueManager) {
  SelectorCall call = Call(apiOT_Q_MGR, "");
  int32_t cc = -1;
  EXPECT_EQ(Run(zsqINQSET_INQUIRE, call, &cc), 0);
  // The reference points into the fake's call list, so it is read before the next verb runs and
  // adds to that list.
  const fake::Call &k = fake::Last("kpiSPIInq1");
  EXPECT_EQ(k.text, Padded("QM1", 48));
  EXPECT_EQ(k.args, (std::vector<int64_t>{100, apiOT_Q_MGR, 1, 1, 1}));
  EXPECT_EQ(std::string(fake::K().selector.AlternateUser.UserIdentifier, 12), Padded("usr", 12));
  EXPECT_EQ(call.sel.ObjectName[0], '\0') << "the kernel works on a copy";

  SelectorCall named = Call(apiOT_Q_MGR, "QM1");
  EXPECT_EQ(Run(zsqINQSET_SET, named, &cc), 0) << "its own name is the local queue manager too";
}

TEST_F(InternalServiceVerbs, DefinePassesAPaddedLikeNameAndItsOption) {
  SelectorCall call = Call(apiOT_OBJECT_LIST, "LIST");
  call.option = 1;
  call.likeName = "MODEL.LIST";
  int32_t cc = -1;
  EXPECT_EQ(Run(zsqINQSET_DEFINE, call, &cc), 0);
  const fake::Call &k = fake::Last("kpiSPIDefine");
  EXPECT_EQ(k.text, Padded("LIST", 48) + "|" + Padded("MODEL.LIST", 48));
  EXPECT_EQ(k.args, (std::vector<int64_t>{100, apiOT_OBJECT_LIST, 1, 1, 1, 1}));

  SelectorCall blankLike = Call();
  EXPECT_EQ(Run(zsqINQSET_DEFINE, blankLike, &cc), 0) << "no like-name is a blank one";

  SelectorCall purge = Call(apiOT_QUEUE, "Q1");
  purge.selectors = -1; // not looked at by purge and delete
  EXPECT_EQ(Run(zsqINQSET_PURGE, purge, &cc), 0);
  EXPECT_EQ(Run(zsqINQSET_DELETE, purge, &cc), 0);
  // Both defines are in the list, so the one with a blank like-name did reach the kernel.
  EXPECT_EQ(fake::Names(), (std::vector<std::string>{"kpiSPIDefine", "kpiSPIDefine", "kpiSPIPurge", "kpiSPIDelete"}));
}

// Each verb gets the same three bad calls and then a good one. The version case uses an alias
// queue, a type zsqSPIPerf1 refuses, so its selector error shows that this verb looks at the
// version before the type, the reverse of the selector path.
TEST_F(InternalServiceVerbs, SingleObjectVerbsCheckTheSelectorAndTheName) {
  PerfRecord perf{};
  std::memcpy(perf.StrucId, zsqPERF_RECORD_EYE, 4);
  perf.Version = 1;
  char n1[48], n2[48], kind[8];
  int32_t l1 = 0, l2 = 0, lk = 0;
  struct Verb {
    const char *kernel;
    // Whether the verb blank-pads the alternate user in what it hands to the kernel. Without
    // padding the fourth byte is still the NUL.
    bool padsUser;
    std::function<int32_t(uint32_t, const ObjectSelector &, int32_t *)> call;
  } verbs[] = {
      {"kpiSPIPerf1", true,
       [&](uint32_t h, const ObjectSelector &s, int32_t *cc) {
         int32_t rs = 0;
         return zsqSPIPerf1(&context_, h, &s, &perf, cc, &rs);
       }},
      {"kpiSPIRebuildObject", false,
       [&](uint32_t h, const ObjectSelector &s, int32_t *cc) {
         int32_t rs = 0;
         return zsqSPIRebuildObject(&context_, h, &s, cc, &rs);
       }},
      {"kpiSPIRecordImage", false,
       [&](uint32_t h, const ObjectSelector &s, int32_t *cc) {
         int32_t rs = 0;
         return zsqSPIRecordImage(&context_, h, &s, cc, &rs);
       }},
      {"kpiSPIInqRealName", true,
       [&](uint32_t h, const ObjectSelector &s, int32_t *cc) {
         int32_t rs = 0;
         return zsqSPIInqRealName(&context_, h, &s, n1, &l1, n2, &l2, kind, &lk, cc, &rs);
       }},
  };
  for (const Verb &v : verbs) {
    SCOPED_TRACE(v.kernel);
    struct Case {
      const char *what;
      uint32_t hconn;
      ObjectSelector sel;
      int32_t reason;
    } cases[] = {
        {"connection", 5, Selector(apiOT_LOCAL_QUEUE, "Q1"), KJRC_HCONN_ERROR},
        {"version", hconn_, Selector(apiOT_ALIAS_QUEUE, "Q1"), lpiRC_OBJECT_SELECTOR_ERROR},
        {"name", hconn_, Selector(apiOT_LOCAL_QUEUE, "Q 1"), KJRC_UNKNOWN_OBJECT_NAME},
    };
    cases[1].sel.Version = 2;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      int32_t cc = -1;
      EXPECT_EQ(v.call(c.hconn, c.sel, &cc), c.reason);
      EXPECT_FALSE(KernelCalled());
    }
    int32_t cc = -1;
    EXPECT_EQ(v.call(hconn_, Selector(apiOT_LOCAL_QUEUE, "Q1"), &cc), 0);
    EXPECT_EQ(fake::Last(v.kernel).text, Padded("Q1", 48));
    // The length 4 keeps the NUL in the expected string; built from the literal alone, it would
    // end after usr and could not match.
    EXPECT_EQ(std::string(fake::K().selector.AlternateUser.UserIdentifier, 4), v.padsUser ? "usr " : std::string("usr\0", 4));
    fake::K().calls.clear();
  }
}

TEST_F(InternalServiceVerbs, PerformanceDataIsForLocalQueuesIntoAKnownRecord) {
  PerfRecord perf{};
  std::memcpy(perf.StrucId, zsqPERF_RECORD_EYE, 4);
  perf.Version = 1;
  int32_t cc = -1, rs = -1;
  ObjectSelector alias = Selector(apiOT_ALIAS_QUEUE, "Q 1");
  EXPECT_EQ(zsqSPIPerf1(&context_, hconn_, &alias, &perf, &cc, &rs), KJRC_OBJECT_TYPE_ERROR) << "type before name";
  perf.Version = 2;
  ObjectSelector local = Selector(apiOT_LOCAL_QUEUE, "Q1");
  EXPECT_EQ(zsqSPIPerf1(&context_, hconn_, &local, &perf, &cc, &rs), lpiRC_PERF_DATA_ERROR);
  EXPECT_FALSE(KernelCalled());
}

TEST_F(InternalServiceVerbs, InquireNameIsNotSupported) {
  int32_t cc = -1, rs = -1;
  // The function result stays 0 although the call fails: here the caller must read cc and rs,
  // unlike the verbs whose result repeats the reason.
  EXPECT_EQ(zsqSPIInqKJName(&context_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &cc,
                            &rs),
            0);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(rs, KJRC_UNEXPECTED_ERROR);
  EXPECT_FALSE(KernelCalled());
}

TEST_F(InternalServiceVerbs, TransactionAndAuthorityVerbsPassTheirValuesOn) {
  int32_t cc = -1, rs = -1;
  int32_t length = 0;
  char buffer[16];
  EXPECT_EQ(zsqSPIEnquireTransactions(&context_, 16, 3, buffer, &length, &cc, &rs), 0);
  EXPECT_EQ(fake::Last("kpiEnquireTransactions").args, (std::vector<int64_t>{0, 16, 3}));
  EXPECT_EQ(zsqSPIResolveTransaction(&context_, hconn_, buffer, 2, &cc, &rs), 0);
  EXPECT_EQ(fake::Last("kpiResolveTransaction").args, (std::vector<int64_t>{100, 2}));
  EXPECT_EQ(zsqSPIInquireResourceMgrs(&context_, 16, buffer, &length, &length, &cc, &rs), 0);
  EXPECT_EQ(zsqSPIInquireXATransactions(&context_, 16, buffer, 1, &length, &length, &cc, &rs), 0);
  EXPECT_EQ(zsqSPIDeliverOutcome(&context_, 1, 2, 3, &cc, &rs), 0);
  EXPECT_EQ(fake::Last("kpiDeliverOutcome").args, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(zsqSPIResolveXATransactions(&context_, &cc, &rs), 0);
  EXPECT_EQ(zsqSPIPrepare(&context_, hconn_, &cc, &rs), 0);
  // A prepare goes through kpiSyncPoint with no XID, logged as -1, and with action 3, the same
  // action that zsqXAPrepare sends.
  EXPECT_EQ(fake::Last("kpiSyncPoint").args, (std::vector<int64_t>{100, -1, 0x7FFFFFFF, 0, 3}));

  UserContext user{};
  SetName(user.UserIdentifier, 12, "adopted");
  EXPECT_EQ(zsqSPIAdoptUser(&context_, hconn_, 1, &user, nullptr, 6, nullptr, 0, &cc, &rs), 0);
  // The user is padded in the caller's own record, while the object name further down is padded in
  // a copy. Callers can see the difference, so neither may quietly change.
  EXPECT_EQ(std::string(user.UserIdentifier, 12), Padded("adopted", 12)) << "padded in place";
  EXPECT_EQ(fake::Last("kpiSPIAdoptUser").text, Padded("adopted", 12));

  char object[48];
  SetName(object, sizeof object, "Q1");
  int32_t authority = 0;
  EXPECT_EQ(zsqSPISetObjectAuthority(&context_, hconn_, nullptr, nullptr, 1, object, 1, 0x8, &cc, &rs), 0);
  EXPECT_EQ(fake::Last("kpiSetObjectAuthority").text, Padded("Q1", 48));
  EXPECT_EQ(fake::Last("kpiSetObjectAuthority").args, (std::vector<int64_t>{100, 1, 1, 0x8}));
  EXPECT_EQ(zsqSPIGetObjectAuthority(&context_, hconn_, nullptr, nullptr, 1, object, 4, 0, &authority, &cc, &rs), 0);
  EXPECT_EQ(fake::Last("kpiGetObjectAuthority").text, Padded("Q1", 48));
  EXPECT_EQ(authority, 0x5);
  EXPECT_EQ(object[2], '\0') << "the kernel got a copy";

  fake::K().calls.clear();
  EXPECT_EQ(zsqSPIResolveTransaction(&context_, 3, buffer, 2, &cc, &rs), KJRC_HCONN_ERROR);
  EXPECT_EQ(zsqSPIPrepare(&context_, 3, &cc, &rs), KJRC_HCONN_ERROR);
  EXPECT_EQ(zsqSPIAdoptUser(&context_, 3, 1, &user, nullptr, 6, nullptr, 0, &cc, &rs), KJRC_HCONN_ERROR);
  EXPECT_EQ(zsqSPISetObjectAuthority(&context_, 3, nullptr, nullptr, 1, object, 1, 0x8, &cc, &rs), KJRC_HCONN_ERROR);
  EXPECT_EQ(zsqSPIGetObjectAuthority(&context_, 3, nullptr, nullptr, 1, object, 4, 0, &authority, &cc, &rs),
            KJRC_HCONN_ERROR);
  EXPECT_FALSE(KernelCalled());

  // Stands last because it ends the running status. The stop code arrives as the kernel's reason;
  // the caller gets KJRC_UNEXPECTED_ERROR in its place and only the status shows the stop.
  fake::Script("kpiEnquireTransactions", 2, kStopAll);
  EXPECT_EQ(zsqSPIEnquireTransactions(&context_, 16, 3, buffer, &length, &cc, &rs), KJRC_UNEXPECTED_ERROR);
  EXPECT_EQ(Status(), zapSTATUS_ENDING_PREEMPTIVELY);
}

// ---- scratch pads --------------------------------------------------------------------------

class ScratchPads : public InternalServiceVerbs {
 protected:
  // Gives tests an open pad on the fixture's connection. A failed open is reported but is not
  // fatal. The open itself calls the kernel, so a test that goes on to check KernelCalled() has to
  // clear the log first.
  uint32_t OpenPad(const char *name = "PAD1") {
    char pad[48];
    SetName(pad, sizeof pad, name);
    uint32_t hpad = 0;
    int32_t cc = -1, rs = -1;
    zsqSPIOpenScratchPad(&context_, hconn_, pad, &hpad, &cc, &rs);
    EXPECT_EQ(cc, 0);
    return hpad;
  }
};

TEST_F(ScratchPads, OpenChecksTheHandleLimitThenTheNameAndCountsThePad) {
  char name[48];
  SetName(name, sizeof name, "PAD 1");
  // A marker value that the three refused opens below must leave alone.
  uint32_t hpad = 7;
  int32_t cc = -1, rs = -1;
  pcd_->OpenHandleCount = 256; // MaxHandles 256 held
  // The name holds a blank and is bad as well, so this shows the limit is checked first. With 255
  // held, one handle is free and the name error comes through; after that a bad connection wins
  // over the bad name.
  EXPECT_EQ(zsqSPIOpenScratchPad(&context_, hconn_, name, &hpad, &cc, &rs), KJRC_HANDLE_NOT_AVAILABLE);
  pcd_->OpenHandleCount = 255;
  EXPECT_EQ(zsqSPIOpenScratchPad(&context_, hconn_, name, &hpad, &cc, &rs), KJRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(zsqSPIOpenScratchPad(&context_, 3, name, &hpad, &cc, &rs), KJRC_HCONN_ERROR);
  EXPECT_EQ(hpad, 7u);
  EXPECT_FALSE(KernelCalled());
  EXPECT_EQ(pcd_->OpenHandleCount, 255);
  EXPECT_EQ(pcd_->Objects.InUse, 0u);

  SetName(name, sizeof name, "PAD1");
  EXPECT_EQ(zsqSPIOpenScratchPad(&context_, hconn_, name, &hpad, &cc, &rs), 0);
  EXPECT_EQ(pcd_->OpenHandleCount, 256) << "a pad is one handle";
  const KJOD &od = fake::K().objDesc;
  EXPECT_EQ(std::string(od.StrucId, 4), "OD  ");
  EXPECT_EQ(od.Version, 1);
  EXPECT_EQ(od.ObjectType, 512);
  EXPECT_EQ(std::string(od.ObjectName, 48), Padded("PAD1", 48));
  EXPECT_EQ(std::string(od.DynamicQName, 48), Padded("AKJ.*", 48));
  PerConnObject *pad = nullptr;
  ASSERT_EQ(zsqVerifyObj(pcd_, hpad, &pad), 0u);
  EXPECT_EQ(pad->ObjectKind, 0u);
  // The counter has already moved on, so the last handle made is one less: with the pad at 101,
  // nextHandle stands at 102.
  EXPECT_EQ(fake::Serial(pad->KernelObject), fake::K().nextHandle - 1);
}

TEST_F(ScratchPads, AnOpenTheKernelDoesNotCompleteLeavesNoPad) {
  // CompCode 1 counts as not completed here, although the fake's kpiKJOPEN fills its outputs for
  // it. The fake hands back a pad handle in both rounds, so the verb must go by the code: no
  // handle for the caller, no object in use and nothing counted.
  for (int32_t compCode : {1, 2}) {
    SCOPED_TRACE(compCode);
    fake::Script("kpiSPIOpenScratchPad", compCode, 2085);
    char name[48];
    SetName(name, sizeof name, "PAD1");
    uint32_t hpad = 7;
    int32_t cc = -1, rs = -1;
    zsqSPIOpenScratchPad(&context_, hconn_, name, &hpad, &cc, &rs);
    EXPECT_EQ(cc, compCode);
    EXPECT_EQ(hpad, 7u);
    EXPECT_EQ(pcd_->OpenHandleCount, 0);
    EXPECT_EQ(pcd_->Objects.InUse, 0u);
  }
}

// The cases with a bad pad also carry bad options, 0 for the query and kind 1 for the update, so
// KJRC_HOBJ_ERROR shows that the handle is checked first. The close cases work on a local copy of
// the handle, because a close that completes writes to it.
TEST_F(ScratchPads, PadHandlesAreCheckedBeforeOptionsAndTheCloseEndsThem) {
  uint32_t hpad = OpenPad();
  fake::K().calls.clear();
  int32_t cc = -1, rs = -1, length = 0;
  struct Case {
    const char *what;
    std::function<int32_t()> call;
    int32_t reason;
  } cases[] = {
      {"query: connection", [&] { return zsqSPIQueryScratchPad(&context_, 3, hpad, 0, &length, nullptr, &cc, &rs); },
       KJRC_HCONN_ERROR},
      {"query: pad", [&] { return zsqSPIQueryScratchPad(&context_, hconn_, 3, 0, &length, nullptr, &cc, &rs); },
       KJRC_HOBJ_ERROR},
      {"query: options 0", [&] { return zsqSPIQueryScratchPad(&context_, hconn_, hpad, 0, &length, nullptr, &cc, &rs); },
       lpiRC_OPTIONS_ERROR},
      {"query: options 4", [&] { return zsqSPIQueryScratchPad(&context_, hconn_, hpad, 4, &length, nullptr, &cc, &rs); },
       lpiRC_OPTIONS_ERROR},
      {"update: pad", [&] { return zsqSPIUpdateScratchPad(&context_, hconn_, 3, 1, 0, nullptr, &cc, &rs); },
       KJRC_HOBJ_ERROR},
      {"update: kind 1", [&] { return zsqSPIUpdateScratchPad(&context_, hconn_, hpad, 1, 0, nullptr, &cc, &rs); },
       lpiRC_OPTIONS_ERROR},
      {"update: kind 16", [&] { return zsqSPIUpdateScratchPad(&context_, hconn_, hpad, 16, 0, nullptr, &cc, &rs); },
       lpiRC_OPTIONS_ERROR},
      {"close: connection", [&] { uint32_t h = hpad; return zsqSPICloseScratchPad(&context_, 3, &h, &cc, &rs); },
       KJRC_HCONN_ERROR},
      {"close: pad", [&] { uint32_t h = 3; return zsqSPICloseScratchPad(&context_, hconn_, &h, &cc, &rs); },
       KJRC_HOBJ_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.reason);
    EXPECT_FALSE(KernelCalled());
  }
  PerConnObject *pad = nullptr;
  ASSERT_EQ(zsqVerifyObj(pcd_, hpad, &pad), 0u);
  // The accepted values lie between the refused 0 and 4. The kernel must get the pad's kernel
  // handle and not hpad, hence the serial in the expected arguments.
  for (int32_t options : {1, 2, 3}) {
    EXPECT_EQ(zsqSPIQueryScratchPad(&context_, hconn_, hpad, options, &length, nullptr, &cc, &rs), 0);
    EXPECT_EQ(fake::Last("kpiSPIQueryScratchPad").args,
              (std::vector<int64_t>{100, fake::Serial(pad->KernelObject), options}));
  }
  // These four are the combinations of the bits 4 and 8; kinds 1 and 16 set other bits and were
  // refused above.
  for (int32_t kind : {0, 4, 8, 12}) {
    EXPECT_EQ(zsqSPIUpdateScratchPad(&context_, hconn_, hpad, kind, 9, nullptr, &cc, &rs), 0);
    EXPECT_EQ(fake::Last("kpiSPIUpdateScratchPad").args,
              (std::vector<int64_t>{100, fake::Serial(pad->KernelObject), kind, 9}));
  }

  // A copy, so hpad still holds the old value when the last check shows that it no longer
  // verifies.
  uint32_t h = hpad;
  // A close the kernel refuses must leave the pad open: same handle, one still counted. That uses
  // up the script, so the second close gets the default answer of 0 and ends the pad.
  fake::Script("kpiSPICloseScratchPad", 2, KJRC_HOBJ_ERROR);
  EXPECT_EQ(zsqSPICloseScratchPad(&context_, hconn_, &h, &cc, &rs), KJRC_HOBJ_ERROR);
  EXPECT_EQ(h, hpad);
  EXPECT_EQ(pcd_->OpenHandleCount, 1);
  EXPECT_EQ(zsqSPICloseScratchPad(&context_, hconn_, &h, &cc, &rs), 0);
  EXPECT_EQ(h, zsqHANDLE_CLOSED);
  EXPECT_EQ(pcd_->OpenHandleCount, 0);
  EXPECT_NE(zsqVerifyObj(pcd_, hpad, &pad), 0u);
}

TEST_F(ScratchPads, CreateAndDeleteCheckThePadName) {
  char name[48];
  SetName(name, sizeof name, "PAD1");
  int32_t cc = -1, rs = -1;
  EXPECT_EQ(zsqSPICreateScratchPad(&context_, hconn_, name, 64, 4, &cc, &rs), 0);
  EXPECT_EQ(std::string(name, 48), Padded("PAD1", 48)) << "padded in place";
  EXPECT_EQ(fake::Last("kpiSPICreateScratchPad").args, (std::vector<int64_t>{100, 64, 4}));
  // Written afresh, as the create has filled the name with blanks and the delete should be seen
  // doing its own padding.
  SetName(name, sizeof name, "PAD1");
  EXPECT_EQ(zsqSPIDeleteScratchPad(&context_, hconn_, name, &cc, &rs), 0);
  EXPECT_EQ(fake::Last("kpiSPIDeleteScratchPad").text, Padded("PAD1", 48));

  fake::K().calls.clear();
  SetName(name, sizeof name, "P*");
  EXPECT_EQ(zsqSPICreateScratchPad(&context_, hconn_, name, 64, 4, &cc, &rs), KJRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(zsqSPIDeleteScratchPad(&context_, hconn_, name, &cc, &rs), KJRC_UNKNOWN_OBJECT_NAME);
  // The name is still P*, so getting the connection's reason shows that the handle is checked
  // before the name.
  EXPECT_EQ(zsqSPICreateScratchPad(&context_, 3, name, 64, 4, &cc, &rs), KJRC_HCONN_ERROR);
  EXPECT_EQ(zsqSPIDeleteScratchPad(&context_, 3, name, &cc, &rs), KJRC_HCONN_ERROR);
  EXPECT_FALSE(KernelCalled());
}

// ---- creating and deleting a queue manager -------------------------------------------------

class QueueManagerCreation : public InternalServiceVerbs {
 protected:
  // Defaults that pass the checks, with the trigger interval at 999999999, the largest value
  // accepted: 1000000000 is refused. An empty dead-letter name becomes 48 blanks and is accepted.
  struct Create {
    int32_t trigger = 999999999;
    std::string deadLetter = "";
    std::string xmit = "SYSTEM.XMIT";
    int32_t maxHandles = 256;
    int32_t maxUncommitted = 999999999;
  };
  // Hides the inherited Run() in this class. The names are fixed 48-byte fields with no NUL at the
  // end, which is why they are filled by memcpy at full width and not by a string copy.
  int32_t Run(const Create &c, int32_t *cc, int32_t *rs) {
    UserContext creator{};
    std::memcpy(creator.UserIdentifier, "creator     ", 12);
    char qm[48], description[64], dlq[48], xmitq[48];
    std::memcpy(qm, Padded("QM9", 48).data(), 48);
    std::memset(description, ' ', sizeof description);
    std::memcpy(dlq, Padded(c.deadLetter.c_str(), 48).data(), 48);
    std::memcpy(xmitq, Padded(c.xmit.c_str(), 48).data(), 48);
    char path[] = "/qmgrs/QM9";
    return zsqSPICreateQM(&context_, &creator, "/unused", path, qm, description, c.trigger, dlq, xmitq, c.maxHandles,
                          c.maxUncommitted, cc, rs);
  }
};

TEST_F(QueueManagerCreation, ValuesOutsideTheirRangesAreRefusedInOrder) {
  struct Case {
    const char *what;
    std::function<void(Create &)> setUp;
    int32_t reason;
  } cases[] = {
      {"trigger interval below 0", [](Create &c) { c.trigger = -1; c.maxHandles = 0; }, lpiRC_TRIGGER_INTERVAL_ERROR},
      {"trigger interval above the limit", [](Create &c) { c.trigger = 1000000000; }, lpiRC_TRIGGER_INTERVAL_ERROR},
      {"dead-letter queue", [](Create &c) { c.deadLetter = "DLQ 1"; c.xmit = "X Y"; }, lpiRC_DEAD_LETTER_Q_NAME_ERROR},
      {"transmission queue", [](Create &c) { c.xmit = "X*"; c.maxHandles = 0; }, lpiRC_DEF_XMIT_Q_NAME_ERROR},
      {"maximum handles 0", [](Create &c) { c.maxHandles = 0; c.maxUncommitted = 0; }, lpiRC_MAX_HANDLES_ERROR},
      {"maximum handles above the limit", [](Create &c) { c.maxHandles = 1000000000; }, lpiRC_MAX_HANDLES_ERROR},
      {"maximum uncommitted 0", [](Create &c) { c.maxUncommitted = 0; }, lpiRC_MAX_U_MSGS_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Create create;
    c.setUp(create);
    int32_t cc = -1, rs = -1;
    EXPECT_EQ(Run(create, &cc, &rs), c.reason);
    EXPECT_EQ(cc, 2);
    EXPECT_FALSE(KernelCalled());
  }
  // The smallest accepted values. With 0 refused for both maxima and -1 for the interval in the
  // table, this pins the lower limits at 1, 1 and 0.
  Create edge;
  edge.trigger = 0;
  edge.maxHandles = 1;
  edge.maxUncommitted = 1;
  int32_t cc = -1, rs = -1;
  EXPECT_EQ(Run(edge, &cc, &rs), 0);
  const fake::Call &k = fake::Last("kpiCreateQM");
  EXPECT_EQ(k.args, (std::vector<int64_t>{0, 1, 1}));
  EXPECT_EQ(k.text, Padded("QM9", 48) + "|creator     ");
}

TEST_F(QueueManagerCreation, AFaultInTheKernelIsCaughtAndStopCodesPassUnmapped) {
  ExpectFfst("XC130004");
  int32_t cc = -1, rs = -1;
  fake::Script("kpiCreateQM", 2, -1); // the fake faults on this answer
  // The fake had already set *pReason to -1 before the fault, so the kStop in rs and in the result
  // comes from the verb.
  EXPECT_EQ(Run(Create{}, &cc, &rs), kStop);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(rs, kStop);

  fake::Script("kpiRemoveQM", 2, -1);
  char qm[48];
  std::memcpy(qm, Padded("QM9", 48).data(), 48);
  char path[] = "/qmgrs/QM9";
  EXPECT_EQ(zsqSPIDeleteQM(&context_, "/unused", path, qm, &cc, &rs), kStop);
  EXPECT_EQ(rs, kStop);

  // The points were removed again: a later fault-free call goes through.
  EXPECT_EQ(zsqSPIDeleteQM(&context_, "/unused", path, qm, &cc, &rs), 0);
  EXPECT_EQ(fake::Last("kpiRemoveQM").text, Padded("QM9", 48));

  // As a plain reason, kStopAll comes back as it is and the status stays running. The same code
  // from kpiEnquireTransactions reaches the caller as KJRC_UNEXPECTED_ERROR and ends the running
  // status.
  fake::Script("kpiCreateQM", 2, kStopAll);
  EXPECT_EQ(Run(Create{}, &cc, &rs), kStopAll) << "creation does not take the stop-code exit";
  EXPECT_EQ(Status(), zapSTATUS_RUNNING);
}

// ---- XA ---------------------------------------------------------------------------------------

TEST_F(InternalServiceVerbs, XABranchVerbsActOnTheContextsConnection) {
  XID xid{};
  xid.FormatId = 42;
  const struct {
    int32_t (*verb)(DapContext *, XID *, int32_t, int32_t) noexcept;
    int64_t action;
  } verbs[] = {{zsqXAStart, 1}, {zsqXAEnd, 2}, {zsqXAPrepare, 3}, {zsqXACommit, 4}, {zsqXARollback, 5}};
  for (const auto &v : verbs) {
    SCOPED_TRACE(v.action);
    // 3 is scripted as the function result with both codes 0, so a verb that returned the reason
    // instead would give 0 and fail.
    fake::Script("kpiSyncPoint", 0, 0, 3);
    EXPECT_EQ(v.verb(&context_, &xid, 7, 0x20), 3) << "the XA result as the kernel gave it";
    EXPECT_EQ(fake::Last("kpiSyncPoint").args, (std::vector<int64_t>{100, 42, 7, 0x20, v.action}));
  }
  // A context without a connection is still served: the verb passes a null handle pointer, which
  // the fake logs as -1.
  DapContext bare{};
  EXPECT_EQ(zsqXACommit(&bare, &xid, 7, 0), 0);
  EXPECT_EQ(fake::Last("kpiSyncPoint").args[0], -1) << "no connection: no handle";

  char open[] = "open string";
  // The store's own code goes in as the function result, and -5, the XA value of XAER_INVAL, comes
  // out. The two zeros before it have no effect, as apiOpenRMI has no such outputs.
  fake::Script("apiOpenRMI", 0, 0, static_cast<int32_t>(arcE_XAER_INVAL));
  EXPECT_EQ(zsqXAOpen(&context_, open, 7, 0), -5) << "the store's code as its XA code";
  EXPECT_EQ(fake::Last("apiOpenRMI").text, "open string");
  EXPECT_EQ(zsqXAClose(&context_, open, 7, 0), 0);
  EXPECT_EQ(fake::Last("apiCloseRMI").args, (std::vector<int64_t>{7, 0}));
}

TEST_F(InternalServiceVerbs, XARecoverAnswersTheEndOfTheListWithZero) {
  // 4 * 148 = 592 bytes; the kernel is expected to be given this size and not a number of entries.
  uint8_t tranids[4 * 148];
  int32_t listed = 0;
  fake::Script("kpiEnquireTransactions", 0, 0, static_cast<int32_t>(lrcW_S_END_OF_LIST));
  EXPECT_EQ(zsqXARecover(&context_, tranids, sizeof tranids, 7, 0x5008A, &listed), 0);
  EXPECT_EQ(fake::Last("kpiEnquireTransactions").args, (std::vector<int64_t>{0, 4 * 148, 0x5008A}))
      << "the array's bytes and the listing options of the request, as they came";
  // Only the end of the list turns into 0; another store code must still reach the caller as an
  // error.
  fake::Script("kpiEnquireTransactions", 0, 0, static_cast<int32_t>(arcE_XAER_INVAL));
  EXPECT_EQ(zsqXARecover(&context_, tranids, sizeof tranids, 7, 0x6008A, &listed), -5)
      << "the store's code as its XA code";
}

// Both stop codes come back unmapped, unlike XAER_INVAL in the tests above. Only the status tells
// them apart: kStop leaves it running and kStopAll ends it, so kStop has to be tried first.
TEST_F(InternalServiceVerbs, AStopCodeInAnXAResultEndsTheQueueManagerButIsReturned) {
  XID xid{};
  fake::Script("kpiSyncPoint", 0, 0, kStop);
  EXPECT_EQ(zsqXAEnd(&context_, &xid, 1, 0), kStop);
  EXPECT_EQ(Status(), zapSTATUS_RUNNING);
  fake::Script("kpiSyncPoint", 0, 0, kStopAll);
  EXPECT_EQ(zsqXAEnd(&context_, &xid, 1, 0), kStopAll);
  EXPECT_EQ(Status(), zapSTATUS_ENDING_PREEMPTIVELY);
}

TEST_F(InternalServiceVerbs, DynamicRegistrationNeedsALiveConnection) {
  XID xid{};
  fake::Script("tmxRegisterRM", 0, 0, 0);
  EXPECT_EQ(zsqAXReg(&context_, hconn_, 2, 0, &xid), 0);
  EXPECT_EQ(fake::Last("tmxRegisterRM").args, (std::vector<int64_t>{2, 0, 1})) << "bit 0 of the connect value";
  EXPECT_EQ(zsqAXUnreg(&context_, 2, 0), 0);
  EXPECT_EQ(fake::Last("tmxUnregisterRM").args, (std::vector<int64_t>{2, 0}));

  // The disconnect gets a copy, so hconn_ keeps the value of a connection that is gone, which is
  // what the next registration is tried with.
  uint32_t freed = hconn_;
  int32_t cc = -1, rs = -1;
  ASSERT_EQ(zsqKJDISC(&context_, &freed, 0, &cc, &rs), 0);
  fake::K().calls.clear();
  EXPECT_EQ(zsqAXReg(&context_, hconn_, 2, 0, &xid), static_cast<int32_t>(trcE_TMER_TMERR));
  EXPECT_FALSE(KernelCalled()) << "the coordinator is not asked";
}

}  // namespace

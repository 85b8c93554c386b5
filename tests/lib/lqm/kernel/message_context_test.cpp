// Message context and identifiers: what each context option puts into each of the eight
// context fields, the failures of passing context, and the identifiers the queue manager makes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../kernel_fixture.h"
#include "dates.h"
#include "lqm/kernel/message_context.h"

namespace {

using kjmtest::KernelTest;
using kjmtest::Padded;

// Where a context field's value came from.
enum Source { Conn, Saved, Caller, Blank, Zero, Now, QMgr };

// One row of the table: the options given to kqiSetContext and the source expected for each field.
// Seven sources cover eight fields, because date stands for both PutDate and PutTime.
struct ContextRow {
  const char *name;
  uint32_t options;
  Source user, token, identity, type, applName, date, origin;
};

class MessageContext : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    if (HasFatalFailure()) return;
    c_ = ConnectHere(&hconn_);
    ASSERT_NE(c_, nullptr);
    // The connection, the saved context and the caller's descriptor hold different values in each
    // field compared ('c', 's' and 'x' tokens; types 11, 22 and 33), so a field filled from the
    // wrong source cannot match by accident.
    std::memset(c_->AccountingToken, 'c', sizeof c_->AccountingToken);
    c_->ApplType = 11;
    ctx_ = kjmtest::AllocateHandle(c_, "CONTEXT.Q");
    h_ = kqiHandleAddress(ctx_);
    ASSERT_NE(h_, nullptr);
    // The handle is allocated, not opened, so its options are written by hand. Without the
    // save-context bit the pass options would end in lrcE_CONTEXT_HANDLE_ERROR.
    h_->OpenOptions = 0x1 | kqiOO_SAVE_ALL_CONTEXT;
    SavedContext &s = h_->Context;
    // Stands for a message already got through this handle; with 0 here, passing context fails
    // with lrcE_CONTEXT_NOT_AVAILABLE.
    s.Saved = 1;
    std::memcpy(s.UserIdentifier, Padded("saveduser", 12).data(), 12);
    std::memset(s.AccountingToken, 's', sizeof s.AccountingToken);
    std::memcpy(s.ApplIdentityData, Padded("saved identity", 32).data(), 32);
    s.PutApplType = 22;
    std::memcpy(s.PutApplName, Padded("saved appl", 28).data(), 28);
    std::memcpy(s.PutDate, "19991231", 8);
    std::memcpy(s.PutTime, "23595999", 8);
    std::memcpy(s.ApplOriginData, "SORG", 4);
  }
  void TearDown() override {
    // c_ is still null when SetUp stopped early, and then there is no connection to end. The
    // disconnect comes before the base TearDown, while the fixture's context still stands.
    if (c_ != nullptr) kjmtest::Disconnect(&context_, &hconn_);
    KernelTest::TearDown();
  }
  // A descriptor whose context fields hold the caller's own values.
  static KJMD CallersDescriptor() {
    KJMD md{};
    std::memcpy(md.UserIdentifier, Padded("calleruser", 12).data(), 12);
    std::memset(md.AccountingToken, 'x', sizeof md.AccountingToken);
    std::memcpy(md.ApplIdentityData, Padded("caller identity", 32).data(), 32);
    md.PutApplType = 33;
    std::memcpy(md.PutApplName, Padded("caller appl", 28).data(), 28);
    std::memcpy(md.PutDate, "20000101", 8);
    std::memcpy(md.PutTime, "01020304", 8);
    std::memcpy(md.ApplOriginData, "CORG", 4);
    return md;
  }
  HQC hconn_ = NULL_HQC, ctx_ = NULL_HQC;
  KernelConnection *c_ = nullptr;
  ObjectHandle *h_ = nullptr;
};

// Takes the length explicitly, so zero bytes and trailing blanks take part in the comparison; a
// field of zeros does not equal a field of blanks.
std::string Field(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

TEST_F(MessageContext, EachContextOptionFillsEveryFieldFromItsSource) {
  const ContextRow rows[] = {
      {"default (none)", 0, Conn, Conn, Blank, Conn, Conn, Now, Blank},
      {"default context", kqiPMO_DEFAULT_CONTEXT, Conn, Conn, Blank, Conn, Conn, Now, Blank},
      {"pass identity", kqiPMO_PASS_IDENTITY, Saved, Saved, Saved, Conn, Conn, Now, Blank},
      {"pass all", kqiPMO_PASS_ALL, Saved, Saved, Saved, Saved, Saved, Saved, Saved},
      {"set identity", kqiPMO_SET_IDENTITY, Caller, Caller, Caller, Conn, Conn, Now, Blank},
      {"set all", kqiPMO_SET_ALL, Caller, Caller, Caller, Caller, Caller, Caller, Caller},
      {"no context", kqiPMO_NO_CONTEXT, Blank, Zero, Blank, Zero, Blank, Blank, Blank},
      {"queue manager", kqiCONTEXT_QUEUE_MANAGER, Blank, Zero, Blank, QMgr, QMgr, Now, Blank},
  };
  const KJMD caller = CallersDescriptor();
  for (const ContextRow &row : rows) {
    SCOPED_TRACE(row.name);
    // The clock is read on both sides of the call so that a run over midnight passes: with
    // 20301231 before and 20310101 after, either date is accepted.
    char before[8], ignored[8];
    ASSERT_EQ(xcsQueryPutDateTime(before, ignored), 0u);
    // Each row starts from a new copy, since kqiSetContext writes into the descriptor and caller
    // must keep the values to compare with.
    KJMD md = caller;
    ASSERT_EQ(kqiSetContext(c_, &md, row.options, ctx_), 0u);
    char after[8];
    ASSERT_EQ(xcsQueryPutDateTime(after, ignored), 0u);
    const SavedContext &s = h_->Context;
    // Checks one character field against the source its row names. Callers pass nullptr for conn
    // where no row expects Conn (identity data, origin, date and time); a new row that did so
    // would read through null.
    auto expect_text = [&](Source source, const char *got, size_t n, const void *conn, const void *saved,
                           const void *callers) {
      switch (source) {
        case Conn: EXPECT_EQ(Field(got, n), Field(conn, n)); break;
        case Saved: EXPECT_EQ(Field(got, n), Field(saved, n)); break;
        case Caller: EXPECT_EQ(Field(got, n), Field(callers, n)); break;
        case Blank: EXPECT_EQ(Field(got, n), std::string(n, ' ')); break;
        case Zero: EXPECT_EQ(Field(got, n), std::string(n, '\0')); break;
        // The expected name is padded to the field's own length, for example 28 characters for
        // PutApplName.
        case QMgr: EXPECT_EQ(Field(got, n), Padded(kjmtest::kQueueManager, n)); break;
        case Now: break;
      }
    };
    expect_text(row.user, md.UserIdentifier, 12, c_->Identity.UserIdentifier, s.UserIdentifier, caller.UserIdentifier);
    expect_text(row.token, reinterpret_cast<char *>(md.AccountingToken), 32, c_->AccountingToken, s.AccountingToken,
                caller.AccountingToken);
    expect_text(row.identity, md.ApplIdentityData, 32, nullptr, s.ApplIdentityData, caller.ApplIdentityData);
    expect_text(row.applName, md.PutApplName, 28, c_->ApplName, s.PutApplName, caller.PutApplName);
    expect_text(row.origin, md.ApplOriginData, 4, nullptr, s.ApplOriginData, caller.ApplOriginData);
    // The type is a number, so it is chosen here and not in the lambda; Zero falls through to 0.
    // "pass identity" expects 11 from the connection, "pass all" 22 and "set all" 33.
    const int32_t type = row.type == Conn ? c_->ApplType : row.type == Saved ? s.PutApplType
                         : row.type == Caller ? caller.PutApplType : row.type == QMgr ? kqiAPPL_TYPE_QMGR : 0;
    EXPECT_EQ(md.PutApplType, type);
    if (row.date == Now) {
      const std::string date = Field(md.PutDate, 8);
      EXPECT_TRUE(date == Field(before, 8) || date == Field(after, 8)) << date;
      // The time may move on between the calls, so it is checked only for being eight digits and
      // not for its value.
      EXPECT_EQ(Field(md.PutTime, 8).find_first_not_of("0123456789"), std::string::npos);
    } else {
      expect_text(row.date, md.PutDate, 8, nullptr, s.PutDate, caller.PutDate);
      expect_text(row.date, md.PutTime, 8, nullptr, s.PutTime, caller.PutTime);
    }
  }
}

TEST_F(MessageContext, PassingContextNeedsAHandleThatSavesContextAndHasGotAMessage) {
  for (uint32_t options : {kqiPMO_PASS_IDENTITY, kqiPMO_PASS_ALL}) {
    KJMD md = CallersDescriptor();
    // The handle may save context but has got nothing yet, which is a different failure from a
    // handle that cannot save it.
    h_->Context.Saved = 0;
    EXPECT_EQ(kqiSetContext(c_, &md, options, ctx_), lrcE_CONTEXT_NOT_AVAILABLE);
    // Now the reverse: context is marked as saved, but the open options lack the bit. The options
    // decide, so the error names the handle.
    h_->OpenOptions = 0x1;
    h_->Context.Saved = 1;
    EXPECT_EQ(kqiSetContext(c_, &md, options, ctx_), lrcE_CONTEXT_HANDLE_ERROR) << "whatever it has got";
    EXPECT_EQ(kqiSetContext(c_, &md, options, NULL_HQC), lrcE_CONTEXT_HANDLE_ERROR);
    // Put back for the second pass of the loop, which needs the bit again to reach the first of
    // the two errors.
    h_->OpenOptions = 0x1 | kqiOO_SAVE_ALL_CONTEXT;
  }
}

TEST_F(MessageContext, IdentifiersAreThePrefixTheQueueManagersNameAndAFreshTag) {
  uint8_t first[24] = {}, second[24] = {};
  ASSERT_EQ(kqiSetMsgID(first, &context_, 0), 0u) << "24 zero bytes ask for an identifier";
  ASSERT_EQ(kqiSetMsgID(second, &context_, 0), 0u);
  // An identifier is 24 bytes: 4 of prefix, 12 of queue manager name, then 8 of tag. The first 16
  // are the same for both, so only the tag tells them apart.
  const std::string expectedHead = "AKJ " + Padded(kjmtest::kQueueManager, 12);
  EXPECT_EQ(Field(first, 16), expectedHead);
  EXPECT_EQ(Field(second, 16), expectedHead);
  EXPECT_NE(Field(first + 16, 8), Field(second + 16, 8)) << "two in a row differ in the tag";
  EXPECT_NE(Field(first + 16, 8), std::string(kqiIDENTIFIER_NO_TAG));

  uint8_t kept[24];
  std::memset(kept, 'k', sizeof kept);
  ASSERT_EQ(kqiSetMsgID(kept, &context_, 0), 0u);
  EXPECT_EQ(Field(kept, 24), std::string(24, 'k')) << "a given identifier stands";
  ASSERT_EQ(kqiSetMsgID(kept, &context_, kqiPMO_NEW_MSG_ID), 0u);
  EXPECT_EQ(Field(kept, 16), expectedHead) << "option 0x40 forces a new one";

  uint8_t correl[24] = {};
  // The message identifier's option has no effect on a correlation identifier. Zero bytes alone
  // are no request here either, unlike in kqiSetMsgID.
  ASSERT_EQ(kqiSetCorrelID(correl, &context_, kqiPMO_NEW_MSG_ID), 0u);
  EXPECT_EQ(kqiIsNoIdentifier(correl), 1) << "a zero correlation identifier is kept";
  ASSERT_EQ(kqiSetCorrelID(correl, &context_, kqiPMO_NEW_CORREL_ID), 0u);
  EXPECT_EQ(Field(correl, 16), expectedHead);

  KJMD md{};
  ASSERT_EQ(kqiSetGroupID(md.GroupId, &context_, &md), 0u);
  EXPECT_EQ(kqiIsNoIdentifier(md.GroupId), 1) << "neither in a group nor a segment";
  // Group membership is what asks for an identifier: the same zero field that was left alone above
  // is now filled, and the call after that finds it filled and keeps it.
  md.MsgFlags = kqiMF_IN_GROUP;
  ASSERT_EQ(kqiSetGroupID(md.GroupId, &context_, &md), 0u);
  EXPECT_EQ(Field(md.GroupId, 16), expectedHead);
  const std::string group = Field(md.GroupId, 24);
  ASSERT_EQ(kqiSetGroupID(md.GroupId, &context_, &md), 0u);
  EXPECT_EQ(Field(md.GroupId, 24), group) << "a group in progress keeps its identifier";
}

TEST_F(MessageContext, AnIdentifierMadeWithoutATagCarriesStarsAndThePutGoesOn) {
  // A copy is spoiled, not context_ itself, because TearDown still disconnects with context_.
  DapContext strange = context_;
  std::memset(&strange.Subpool, 0, sizeof strange.Subpool);
  uint8_t id[24] = {};
  // The call returns 0 although no tag could be had, so a caller cannot learn from the return code
  // that the identifier is not unique.
  EXPECT_EQ(kqiSetMsgID(id, &strange, 0), 0u);
  EXPECT_EQ(Field(id, 4), "AKJ ");
  EXPECT_EQ(Field(id + 16, 8), "********");
}

}  // namespace

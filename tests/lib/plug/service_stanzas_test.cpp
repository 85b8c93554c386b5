// qm.ini's Service and ServiceComponent stanzas: what the readers keep in the
// session anchor, and how they report what they cannot keep.
#include <cstring>

#include "plug_fixture.h"

namespace {

// Checks which services and components the stanza readers add to the session, and what they log or
// return when they cannot keep a stanza. Three tests pass qm.ini text through ReadQmIni, and the
// last calls the two reader callbacks directly with stanza lines built by hand. Results are read
// back through Services() and Components(), messages through Log().
class ServiceStanzas : public kjmtest::PlugTest {
 protected:
  // Joins the general error log and the queue manager's own, so a message counts as reported in
  // whichever log it lands.
  std::string Log() const {
    return kjmtest::ReadFile(path("errors/AKJERR01.LOG")) +
           kjmtest::ReadFile(path(std::string("qmgrs/") + kjmtest::kPlugQM + "/errors/AKJERR01.LOG"));
  }
  // Stops at a null or at the field's size, because a value that fills its field may have no
  // terminator.
  static std::string Field(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }
};

TEST_F(ServiceStanzas, CompleteStanzasAreKeptInStanzaOrder) {
  const std::string longName(60, 'n'), module(1024, 'm');
  // EntryPoints yields 12 from "  +12 apples": leading blanks, a plus sign and trailing text do no
  // harm. The 1024-character module fills its field exactly, and the last component is kept
  // although no stanza here defines a service called Second.
  ASSERT_EQ(ReadQmIni("Service:\n   Name=First\n   EntryPoints=  +12 apples\n   SecurityPolicy=Default\n"
                      "ServiceComponent:\n   Service=First\n   Name=one\n   Module=/m/one\n   ComponentDataSize=256\n"
                      "Service:\n   Name=Ignored\n   Name=" + longName + "\n   EntryPoints=5\n"
                      "ServiceComponent:\n   Service=First\n   Name=two\n   Module=" + module +
                      "\n   ComponentDataSize=many\n"
                      "ServiceComponent:\n   Service=Second\n   Name=three\n   Module=m3\n   ComponentDataSize=-5\n"),
            0u);
  const auto services = Services();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(Field(services[0]->Name, 48), "First");
  EXPECT_EQ(services[0]->EntryPoints, 12u);
  EXPECT_EQ(Field(services[1]->Name, 48), longName.substr(0, 48));  // the last Name, cut at 48
  EXPECT_EQ(services[1]->EntryPoints, 5u);

  const auto components = Components();
  ASSERT_EQ(components.size(), 3u);
  EXPECT_EQ(Field(components[0]->Service, 48), "First");
  EXPECT_EQ(Field(components[0]->Name, 48), "one");
  EXPECT_EQ(Field(components[0]->Module, 1024), "/m/one");
  EXPECT_EQ(components[0]->DataSize, 256u);
  EXPECT_EQ(Field(components[1]->Module, 1024), module);
  EXPECT_EQ(components[1]->DataSize, 0u);  // no digits
  EXPECT_EQ(Field(components[2]->Service, 48), "Second");
  // A minus sign is neither refused nor turned into 0, unlike the text without digits above.
  EXPECT_EQ(static_cast<int32_t>(components[2]->DataSize), -5);
  EXPECT_EQ(Log().find("SecurityPolicy"), std::string::npos);  // accepted without a word
}

TEST_F(ServiceStanzas, IncompleteStanzaIsLeftOutAndReadAsKeyNotFound) {
  // Each row lacks one required value. The last has a module path of 1025 characters, one more
  // than the field holds, and it counts as missing rather than being cut as a long Name is.
  const struct {
    const char *name;
    std::string text;
  } rows[] = {
      {"service without EntryPoints", "Service:\n   Name=NameService\n"},
      {"service without Name", "Service:\n   EntryPoints=5\n"},
      {"component without Module",
       "ServiceComponent:\n   Service=NameService\n   Name=c\n   ComponentDataSize=0\n"},
      {"component with a module path that does not fit",
       "ServiceComponent:\n   Service=NameService\n   Name=c\n   Module=/" + std::string(1024, 'm') +
           "\n   ComponentDataSize=0\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReadQmIni(row.text), lpiRC_KEY_NOT_FOUND);
    EXPECT_TRUE(Services().empty());
    EXPECT_TRUE(Components().empty());
  }
  EXPECT_NE(Log().find("mmmm"), std::string::npos);  // the refused path was reported
}

TEST_F(ServiceStanzas, BadLinesAreReportedAndTheStanzaStillRead) {
  // The EntryPoints line without a value does not spoil the stanza, since the later EntryPoints=5
  // completes it.
  ASSERT_EQ(ReadQmIni("Service:\n   Name=NameService\n   Colour=blue\n   EntryPoints\n   EntryPoints=5\n"), 0u);
  ASSERT_EQ(Services().size(), 1u);
  EXPECT_EQ(Services()[0]->EntryPoints, 5u);
  const std::string log = Log();
  EXPECT_NE(log.find("AKJ7075"), std::string::npos);
  EXPECT_NE(log.find("Colour"), std::string::npos);
  EXPECT_NE(log.find("AKJ7076"), std::string::npos);
}

TEST_F(ServiceStanzas, ReadersCheckTheStanzaTheyAreGivenAndTheSkipFlag) {
  StanzaLine name{const_cast<char *>("Name"), const_cast<char *>("NameService"), nullptr, xcsLINE_ATTRIBUTE, 2,
                  nullptr};
  StanzaLine count{const_cast<char *>("EntryPoints"), const_cast<char *>("5"), nullptr, xcsLINE_ATTRIBUTE, 3,
                   nullptr};
  name.next = &count;
  StanzaLine header{const_cast<char *>("Other"), nullptr, nullptr, xcsLINE_HEADER, 1, &name};
  zutStanzaContext ctx;
  zutInitStanzaContext(&ctx, qm_, QmIniPath().c_str(), kjmtest::kPlugQM, xcsINI_READ, zutACTION_READ, zutFILE_QM);

  ExpectFfst("ZF058001");
  ExpectFfst("ZF060003");
  // The failure shows only in ctx.Status; the return value is 0, as it also is for a skipped
  // stanza.
  EXPECT_EQ(zfpServiceCB(&ctx, &header, &header, &count), 0);
  EXPECT_EQ(ctx.Status, krcE_UNEXPECTED_ERROR);
  // Cleared so that the next check cannot pass on the status left by the service reader.
  ctx.Status = 0;
  EXPECT_EQ(zfpComponentCB(&ctx, &header, &header, &count), 0);
  EXPECT_EQ(ctx.Status, krcE_UNEXPECTED_ERROR);
  EXPECT_TRUE(Services().empty());

  header.key = const_cast<char *>("Service");
  ctx.SkipServices = 1;
  EXPECT_EQ(zfpServiceCB(&ctx, &header, &header, &count), 0);
  // Status still held the component reader's error before this call, so the service reader must
  // set it to 0 itself.
  EXPECT_EQ(ctx.Status, 0u);
  EXPECT_TRUE(Services().empty());
  ctx.SkipServices = 0;
  // Only the flag differs from the call before, yet now the result is 8 and the service is kept.
  EXPECT_EQ(zfpServiceCB(&ctx, &header, &header, &count), 8);
  EXPECT_EQ(Services().size(), 1u);
}

}  // namespace

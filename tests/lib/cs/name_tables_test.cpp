// Return-code names, component names, function names and probe identifiers.
#include <gtest/gtest.h>

#include <string>

#include "ffst.h"
#include "name_tables.h"
#include "trace.h"

namespace {

std::string rc_name(uint32_t code) {
  char buf[XTR_NAME_BUFFER];
  xtrFormatRC(buf, code);
  return buf;
}

TEST(ReturnCodeNames, FirstListedNameWinsAndUnknownCodesShowInHex) {
  const struct {
    uint32_t code;
    const char *name;
  } cases[] = {
      {0x00000000, "OK"},
      {0x40406110, "STOP_ALL"},
      {0x40406109, "STOP"},
      {0x20806074, "xecT_E_INVALID_FUNCTION"},
      {0x20006118, "xecF_E_UNEXPECTED_RC"},
      {0xFFFFFFFF, "Unknown"},
      {0x0000002A, "Unknown(2A)"},
      {0x7FFFFFFE, "Unknown(7FFFFFFE)"},
  };
  for (const auto &c : cases) EXPECT_EQ(rc_name(c.code), c.name) << std::hex << c.code;
  char buf[XTR_NAME_BUFFER];
  EXPECT_STREQ(xtr_rname(0x40406110, buf), "STOP_ALL");
}

TEST(ReturnCodeNames, GeneratedConstantsMatchTheirCodes) {
  EXPECT_EQ(xecSTOP, 0x40406109);
  EXPECT_EQ(xecSTOP_ALL, 0x40406110);
  EXPECT_EQ(xecF_E_UNEXPECTED_RC, 0x20006118);
  EXPECT_EQ(KJRC_UNEXPECTED_ERROR, 2195);
  EXPECT_EQ(rc_name(xecI_S_FAIL), "xecI_S_FAIL");
}

TEST(FunctionNames, LookupsFollowTheirOwnTablesAndLimits) {
  const struct {
    uint32_t component, index;
    ReturnCode rc;
    const char *name;
  } cases[] = {
      {23, 3, 0, "xcsFFST"},
      {24, 77, 0, "xtrGetTraceLock"},
      {23, 300, 0, nullptr},
      {23, 301, xecT_E_INVALID_FUNCTION, nullptr},
      {12, 0, xecT_E_INVALID_FUNCTION, nullptr},
      {27, 0, xecT_E_INVALID_FUNCTION, nullptr},
      {9, 0, 0, "exeAddInMain"},
      {39, 1, 0, "MS_JavaKjscInitialise"},
      {41, 0, xecT_E_INVALID_FUNCTION, nullptr},
      {0x10017, 3, 0, "xcsFFST"},  // only the low 16 bits of a component count
  };
  for (const auto &c : cases) {
    const char *name = "untouched";
    EXPECT_EQ(xtrGetFunction(c.component, c.index, &name), c.rc) << c.component << "," << c.index;
    if (c.rc != 0) {
      EXPECT_STREQ(name, "untouched");
    }
    if (c.name != nullptr) {
      EXPECT_STREQ(name, c.name);
    }
  }
  // Every component that has a table names its first row.
  for (uint32_t comp : {1u, 2u, 3u, 4u, 5u, 8u, 10u, 11u, 13u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 26u,
                        28u, 29u, 30u, 32u, 33u, 34u, 35u, 36u, 37u, 40u}) {
    const char *name = nullptr;
    EXPECT_EQ(xtrGetFunction(comp, 0, &name), 0u) << comp;
    ASSERT_NE(name, nullptr);
    EXPECT_GT(std::string(name).size(), 0u) << comp;
  }
}

TEST(FunctionNames, TraceLookupAndComponentNames) {
  char buf[XTR_NAME_BUFFER];
  EXPECT_STREQ(xtr_fname(23, 1, buf), "xcsInitialize");
  EXPECT_STREQ(xtr_fname(9, 0, buf), "Unknown(9,0)");
  EXPECT_STREQ(xtr_fname(27, 0, buf), "");
  EXPECT_STREQ(xtr_fname(23, 5000, buf), "Unknown(23,5000)");
  EXPECT_STREQ(xtr_cname(23, buf), "Common Services");
  EXPECT_STREQ(xtr_cname(13, buf), "LQM Kernal");
  EXPECT_STREQ(xtr_cname(18, buf), "Unknown(18)");
  EXPECT_STREQ(xtr_cname(99, buf), "Unknown(99)");
}

TEST(FunctionIds, EntryAndExitWordsAndGeneratedIdentifiers) {
  EXPECT_EQ(KJFN_xcsFFST, 23u * 1024 + 3);
  EXPECT_EQ(xtrENTRY_FLAG | KJFN_xcsFFST, 0xF0005C03u);
  EXPECT_EQ(xtrFID_COMPONENT(KJFN_xtrGetTraceLock), 24);
  EXPECT_EQ(xtrFID_INDEX(KJFN_xtrGetTraceLock), 77);
  // A name used by two components carries its component.
  EXPECT_EQ(KJFN_zapInquireStatus_C25, 25u * 1024 + 12);
  EXPECT_EQ(KJFN_zapInquireStatus_C32, 32u * 1024 + 276);
}

TEST(ProbeIds, LettersIndexAndProbeInThreeDigits) {
  const struct {
    uint32_t component, index, probe;
    const char *id;
  } cases[] = {
      {23, 3, 1, "XC003001"}, {24, 326, 210, "XY326210"}, {13, 0, 0, "KN000000"},
      {38, 1, 2, "UN001002"}, {99, 1, 2, "UN001002"},     {23, 1000, 5, "XC:00005"},
  };
  for (const auto &c : cases) {
    char id[9];
    xcsFormatProbeId(c.component, c.index, c.probe, id);
    EXPECT_STREQ(id, c.id);
  }
}

}  // namespace

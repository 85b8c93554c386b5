// Queue manager names: the 48-character check and the field/string conversions.
#include <string>

#include "kjm_test.h"
#include "queue_manager_names.h"

namespace {

// Adds nothing to the common fixture; the tests share only the Field helper, which makes the fixed
// 48-byte form of a name.
class QueueManagerNames : public kjmtest::KjmTest {};

std::string Field(std::string text) {
  text.resize(48, ' ');
  return text;
}

TEST_F(QueueManagerNames, NamesAreCheckedForCharactersPaddingBlanksAndGenerics) {
  struct Case {
    const char *what;
    std::string name;
    uint32_t allowBlank, generic;
    ReturnCode rc;
    int32_t end;  // 99: left as it was
  };
  // On success end is -1 for a name without a star, or the star's offset from 0, so "AB*" gives 2.
  // A refused name leaves end untouched.
  const Case cases[] = {
      {"plain name", Field("QM.A/B_1%"), 0, 0, 0, -1},
      {"48 characters", std::string(48, 'Z'), 0, 0, 0, -1},
      {"blank inside", Field("QM A"), 0, 0, zrcW_OBJECT_NAME_ERROR, 99},
      {"invalid character", Field("QM-A"), 0, 0, zrcW_OBJECT_NAME_ERROR, 99},
      {"null inside the 48", std::string("QM") + '\0' + std::string(45, ' '), 0, 0, zrcW_OBJECT_NAME_ERROR, 99},
      {"all blank refused", Field(""), 0, 0, zrcW_OBJECT_NAME_ERROR, 99},
      {"all blank allowed", Field(""), 1, 0, 0, -1},
      {"generic refused", Field("AB*"), 0, 0, zrcW_OBJECT_NAME_ERROR, 99},
      {"generic allowed", Field("AB*"), 0, 1, 0, 2},
      {"star not last", Field("A*B"), 0, 1, zrcW_OBJECT_NAME_ERROR, 99},
  };
  for (const Case &c : cases) {
    // Set again for each case, since 99 is a value no successful check here yields.
    int32_t end = 99;
    EXPECT_EQ(zutCheckValidName(c.name.data(), c.allowBlank, c.generic, &end), c.rc) << c.what;
    EXPECT_EQ(end, c.end) << c.what;
  }
  int32_t cc = -1, reason = -1;
  // An all-blank name passes here, though zutCheckValidName refuses it unless allowBlank is set.
  EXPECT_EQ(zutCheckQMName(Field("").data(), &cc, &reason), 0u);
  EXPECT_EQ(cc, 0);
  EXPECT_EQ(zutCheckQMName(Field("Q M").data(), &cc, &reason), 2058u);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(reason, 2058);
}

TEST_F(QueueManagerNames, ConversionsPadAndTrimAsEachFormNeeds) {
  char field[48];
  zutCvtKJNameFromStr("QM1", field, 48);
  EXPECT_EQ(std::string(field, 48), Field("QM1"));
  // One byte more than the field: a name of 48 characters has no blank to trim, and its terminator
  // needs the 49th byte.
  char out[49];
  zutCvtKJName2Str(field, out, 48);
  EXPECT_STREQ(out, "QM1");
  const std::string full(48, 'X');
  zutCvtKJName2Str(full.data(), out, 48);
  EXPECT_EQ(std::string(out), full);

  // A user identifier keeps its inner blanks and loses only trailing ones.
  const std::string user = std::string("a b") + std::string(5, ' ');
  char u[9];
  zutCvtKJUser2Str(user.data(), u, 8);
  EXPECT_STREQ(u, "a b");
  const std::string blanks(8, ' ');
  zutCvtKJUser2Str(blanks.data(), u, 8);
  EXPECT_STREQ(u, " ") << "the first character stays";

  // Everything from the first null on becomes blank, including the letters and the second null
  // behind it.
  char padded[8] = {'A', 'B', '\0', 'x', 'y', '\0', 'z', 'w'};
  zutBlankPad(padded, 8);
  EXPECT_EQ(std::string(padded, 8), "AB      ");

  EXPECT_TRUE(zutIsItBlank(""));
  EXPECT_TRUE(zutIsItBlank("   "));
  EXPECT_TRUE(zutIsItBlank(Field("").data()));
  EXPECT_FALSE(zutIsItBlank(" a"));
}

}  // namespace

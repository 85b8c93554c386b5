// The object-name check: characters, blank padding, all-blank and generic names.
#include <string>

#include "kjm_test.h"
#include "object_names.h"

namespace {

class ObjectNames : public kjmtest::KjmTest {};

// Pads a name with blanks to the 48 characters of a name field: "ABC" becomes three letters and 45
// blanks, and "" becomes 48 blanks. Longer text would be cut to 48.
std::string Field(std::string text) {
  text.resize(48, ' ');
  return text;
}

TEST_F(ObjectNames, NamesAreCheckedCharacterByCharacter) {
  struct Case {
    const char *what;
    std::string name;
    uint32_t flags;
    ReturnCode rc;
    int32_t position; // expected generic position; 99 = left unwritten
  };
  // The NUL is appended as a single char because a plain literal would end the string there. 2 + 1
  // + 45 characters again make 48, so only the NUL sets this name apart from a padded "AB".
  const std::string nulName = std::string("AB") + '\0' + std::string(45, ' ');
  const Case cases[] = {
      {"three letters", Field("ABC"), 0, 0, 99},
      {"every valid character", Field("Az09./_%"), 0, 0, 99},
      {"48 valid characters fill the field", std::string(48, 'Q'), 0, 0, 99},
      {"embedded blank", Field("AB C"), 0, zapW_OBJECT_NAME_ERROR, 99},
      {"leading blank", Field(" ABC"), zapNAME_ALL_BLANK_ALLOWED, zapW_OBJECT_NAME_ERROR, 99},
      {"invalid character", Field("AB-C"), 0, zapW_OBJECT_NAME_ERROR, 99},
      {"NUL ends no name", nulName, 0, zapW_OBJECT_NAME_ERROR, 99},
      {"generic with flag 2", Field("AB*"), zapNAME_GENERIC_ALLOWED, 0, 2},
      {"generic without flag 2", Field("AB*"), 0, zapW_OBJECT_NAME_ERROR, 99},
      {"lone generic mark", Field("*"), zapNAME_GENERIC_ALLOWED, 0, 0},
      {"generic mark not last", Field("A*B"), zapNAME_GENERIC_ALLOWED, zapW_OBJECT_NAME_ERROR, 99},
      {"two generic marks", Field("A**"), zapNAME_GENERIC_ALLOWED, zapW_OBJECT_NAME_ERROR, 99},
      {"plain name with flag 2", Field("ABC"), zapNAME_GENERIC_ALLOWED, 0, -1},
      {"all blank with flag 1", Field(""), zapNAME_ALL_BLANK_ALLOWED, 0, 99},
      {"all blank without flag 1", Field(""), 0, zapW_OBJECT_NAME_ERROR, 99},
      {"all blank with flag 2 only", Field(""), zapNAME_GENERIC_ALLOWED, zapW_OBJECT_NAME_ERROR, 99},
      {"anything with flag 4", Field("a b-c"), zapNAME_NO_CHECK | zapNAME_GENERIC_ALLOWED, 0, 99},
  };
  for (const Case &c : cases) {
    // Set again for each case, so an expected 99 proves that the call wrote nothing. An accepted
    // name with flag 2 gives the index of the mark (2 for "AB*") or -1 without one, while flag 4
    // leaves it unwritten.
    int32_t position = 99;
    // No length is passed, so each name in the table has to supply the full 48 characters itself.
    EXPECT_EQ(zapCheckValidName(c.name.data(), c.flags, &position), c.rc) << c.what;
    EXPECT_EQ(position, c.position) << c.what;
  }
}

}  // namespace

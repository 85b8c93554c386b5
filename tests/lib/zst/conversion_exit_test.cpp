// A data-conversion exit runs inside the application's get: a verb it calls
// on the same connection is refused with 2219, and the get goes on. This
// binary stands its own conversion in for the library's (its definition
// interposes the library's entry), as an exit loaded by the conversion would
// run.
#include <cstring>

#include "application_fixture.h"
#include "fake_connection.h"
#include "kjmc.h"
#include "zst/connection_blocks.h"

namespace {

KJHCONN connection = KJHC_UNUSABLE_HCONN;
int32_t nestedCompCode = -1, nestedReason = -1, conversions = 0;

ReturnCode fake_get(PCD *, int32_t, void *md, void *, int32_t length, void *buffer, int32_t *dataLength, int32_t *cc,
                    int32_t *rs) {
  static_cast<KJMD *>(md)->CodedCharSetId = 1208;
  std::memcpy(buffer, "text", std::min(length, 4));
  *dataLength = 4;
  *cc = *rs = 0;
  return 0;
}

}  // namespace

// The conversion the get front end calls, here an exit that calls back.
extern "C" __attribute__((visibility("default"))) int32_t vpiConvertData(KJHCONN hconn, int32_t, int32_t, int32_t,
                                                                         KJMD *, void *, int32_t *, int32_t,
                                                                         int32_t *, int32_t *, int32_t *) noexcept {
  ++conversions;
  KJMD md{};
  std::memcpy(md.StrucId, KJMD_STRUC_ID, 4);
  md.Version = KJMD_VERSION_2;
  KJGMO gmo{};
  std::memcpy(gmo.StrucId, KJGMO_STRUC_ID, 4);
  gmo.Version = KJGMO_VERSION_3;
  char buffer[8];
  int32_t length = 0;
  KJGET(hconn, 1, &md, &gmo, sizeof buffer, buffer, &length, &nestedCompCode, &nestedReason);
  return 0;
}

namespace {

class ConversionExit : public kjmtest::ApplicationTest {};

TEST_F(ConversionExit, VerbCalledFromInsideTheConversionOfAGetIsRefusedWith2219) {
  FunctionArray &t = IPCCFunctionArray;
  kjmtest::FillFakeConnection(t);
  t.KJGET = fake_get;
  int32_t cc = -1, rs = -1;
  KJCONN(Name("QM1").c_str(), &connection, &cc, &rs);
  ASSERT_EQ(rs, 0);
  KJMD md = kjmtest::Structure<KJMD>(KJMD_STRUC_ID, KJMD_VERSION_2);
  md.CodedCharSetId = 819;
  KJGMO gmo = kjmtest::Structure<KJGMO>(KJGMO_STRUC_ID, KJGMO_VERSION_3);
  gmo.Options = KJGMO_CONVERT;
  char buffer[16];
  int32_t length = 0;
  KJGET(connection, 1, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rs);
  EXPECT_EQ(conversions, 1);
  EXPECT_EQ(nestedCompCode, KJCC_FAILED);
  EXPECT_EQ(nestedReason, KJRC_CALL_IN_PROGRESS);
  EXPECT_EQ(rs, 0) << "the get itself goes on";
  EXPECT_EQ(length, 4);
  // Once the get is over, the connection takes calls again.
  gmo.Options = 0;
  KJGET(connection, 1, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rs);
  EXPECT_EQ(rs, 0);
  KJDISC(&connection, &cc, &rs);
  EXPECT_EQ(rs, 0);
}

}  // namespace

// A login name too long for the process block. getpwuid_r is replaced for this
// whole test binary, so that the real user appears with a nine-character name.
#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include "common_services.h"
#include "control_blocks.h"
#include "kjm_test.h"

extern "C" __attribute__((visibility("default"))) int getpwuid_r(uid_t uid, struct passwd *pwd, char *buf, size_t size,
                          struct passwd **result) {
  const char *name = std::getenv("KJM_FAKE_LOGIN");
  if (name == nullptr) name = "root";
  if (std::strlen(name) + 1 > size) return ERANGE;
  std::strcpy(buf, name);
  std::memset(pwd, 0, sizeof *pwd);
  pwd->pw_name = buf;
  pwd->pw_uid = uid;
  *result = pwd;
  return 0;
}

namespace {

class LoginName : public kjmtest::KjmTest {};

TEST_F(LoginName, NineCharactersFailTheFirstStartAndLeaveNoBlock) {
  setenv("KJM_FAKE_LOGIN", "ninechars", 1);
  SubpoolHandle h{};
  EXPECT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h),
            static_cast<ReturnCode>(xecX_E_NOT_AUTH));
  EXPECT_EQ(CSCtrl, nullptr);
}

TEST_F(LoginName, EightCharactersFillTheFieldWithoutATerminator) {
  setenv("KJM_FAKE_LOGIN", "eightchr", 1);
  SubpoolHandle h{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &h), 0u);
  EXPECT_EQ(std::memcmp(CSCtrl->UserName, "eightchr", 8), 0);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_NO_SUBPOOL), 0u);
}

}  // namespace

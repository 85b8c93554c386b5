// The repository manager's request checks under a repeatable fuzz run (libFuzzer runs the same target).
#include "targets/repository_request_checks.cpp"

#include "fuzz_driver.h"
#include "kjm_test.h"

namespace {

class RepositoryRequestChecksFuzz : public kjmtest::KjmTest {};

TEST_F(RepositoryRequestChecksFuzz, OnlyASoundHeaderPasses) {
  fuzzdriver::Input sound(8 + 36, 0);
  std::memcpy(sound.data(), "KJADMIN ", 8);
  const RequestHeader h = {1, 36, 1, 1000, 1, 1, 0, 0, 0};
  std::memcpy(sound.data() + 8, &h, sizeof h);
  fuzzdriver::Input longer = sound;
  longer.resize(8 + 200, 0x41);
  fuzzdriver::Run({sound, longer}, fuzzdriver::Iterations(50000, 20000000));
}

}  // namespace

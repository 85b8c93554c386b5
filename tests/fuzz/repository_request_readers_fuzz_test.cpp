// The readers of queue changes and subscription requests under a repeatable fuzz run (libFuzzer
// runs the same target); the seeds are requests the encoder builds, so the mutations start from
// sound ones.
#include "targets/repository_request_readers.cpp"

#include "fuzz_driver.h"
#include "kjm_test.h"

namespace {

class RepositoryRequestReadersFuzz : public kjmtest::KjmTest {};

fuzzdriver::Input Built(int32_t code, uint8_t pick, const char *sender) {
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, "QM1");
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  std::memset(ctx.QMgrId, sender[0], sizeof ctx.QMgrId);
  rfxCLUSTER_Q queue;
  std::memset(&queue, ' ', sizeof queue);
  CLSUB sub;
  std::memset(&sub, ' ', sizeof sub);
  ClusterRecord record{};
  rrmCOMMON common;
  std::memset(&common, ' ', sizeof common);
  void *object = code == 1000 || code == 1004 ? static_cast<void *>(&queue) : static_cast<void *>(&sub);
  if (rrmMakePCF(&wa, &ctx, code, &common, object, &record, "CLUSTER1                                        ", 0) != 0)
    std::abort();
  fuzzdriver::Input in(static_cast<size_t>(ctx.PubLength) + 1);
  in[0] = pick;
  std::memcpy(in.data() + 1, ctx.PubBuffer, static_cast<size_t>(ctx.PubLength));
  std::free(ctx.PubBuffer);
  return in;
}

TEST_F(RepositoryRequestReadersFuzz, EachRequestIsReadDamagedOrLackingAPart) {
  fuzzdriver::Run({Built(1000, 0, "Q"), Built(1004, 1, "R"), Built(1000, 2, "R"), Built(1002, 3, "R"),
                   Built(1023, 4, "Q")},
                  fuzzdriver::Iterations(30000, 10000000));
}

}  // namespace

// The publication decoder under a repeatable fuzz run (libFuzzer runs the same target); the seeds
// are messages the encoder builds, so the mutations start from sound publications.
#include "targets/publication_reader.cpp"

#include "fuzz_driver.h"
#include "kjm_test.h"

namespace {

class PublicationReaderFuzz : public kjmtest::KjmTest {};

// Lets the encoder build the message for code and returns a copy with pick in front, so the
// message itself starts at byte 1. The tail reaches the encoder only for codes other than 1000 and
// 1002, which are given the queue manager object.
fuzzdriver::Input Built(int32_t code, uint8_t pick, const std::string &tail) {
  ChannelWorkArea wa;
  rrxInitWorkArea(&wa, "QM1");
  RepositoryContext ctx;
  rrmInitContext(&ctx);
  std::memset(ctx.QMgrId, 'Q', sizeof ctx.QMgrId);
  std::vector<uint8_t> qmgr(sizeof(rfxCLUSTER_Q_MGR) + tail.size(), ' ');
  auto *q = reinterpret_cast<rfxCLUSTER_Q_MGR *>(qmgr.data());
  // The blank fill above covers this field too, so it must be set to match the tail copied behind
  // the structure.
  q->TailLength = static_cast<uint32_t>(tail.size());
  std::memcpy(qmgr.data() + sizeof(rfxCLUSTER_Q_MGR), tail.data(), tail.size());
  rfxCLUSTER_Q queue;
  std::memset(&queue, ' ', sizeof queue);
  CLSUB sub;
  std::memset(&sub, ' ', sizeof sub);
  ClusterRecord record{};
  rrmCOMMON common{};
  void *object = code == 1000 ? static_cast<void *>(&queue) : code == 1002 ? static_cast<void *>(&sub) : qmgr.data();
  if (rrmMakePCF(&wa, &ctx, code, &common, object, &record, "CLUSTER1                                        ", 0) != 0)
    std::abort();
  fuzzdriver::Input in(static_cast<size_t>(ctx.PubLength) + 1);
  in[0] = pick;
  std::memcpy(in.data() + 1, ctx.PubBuffer, static_cast<size_t>(ctx.PubLength));
  // The encoder leaves its buffer to the caller, so it is freed here once copied.
  std::free(ctx.PubBuffer);
  return in;
}

TEST_F(PublicationReaderFuzz, EveryAcceptedParameterLiesInsideTheMessage) {
  // The pieces are joined at run time because a hex escape takes in every hex digit that follows:
  // \x02 written directly before EXIT2 would be read as \x02E.
  const std::string exits = std::string("EXIT1\x02") + "EXIT2\x02\x01" + "DATA\x02\x01\x01\x01\x01\x01";
  fuzzdriver::Run({Built(1001, 4, exits), Built(1001, 0, std::string(6, '\x01')), Built(1000, 1, ""),
                   Built(1002, 2, "")},
                  fuzzdriver::Iterations(30000, 10000000));
}

}  // namespace

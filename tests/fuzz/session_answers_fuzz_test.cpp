// The session's readers of a partner's bytes under a repeatable fuzz run (libFuzzer runs the same
// target): the responder's initial data, and the answers of confirmation and resynchronisation.
#include "targets/session_answers.cpp"

#include "fuzz_driver.h"
#include "initial_data.h"
#include "kjm_test.h"

namespace {

class SessionAnswersFuzz : public kjmtest::KjmTest {};

// A resynchronisation request as a sender writes it: its sequence number and unit-of-work id.
std::string ResyncRequest() {
  std::string s(44, '\0');
  rriBuildHeader(reinterpret_cast<TransmissionSegmentHeader *>(&s[0]), rrtSEG_RESYNC, rrtCF_ANSWER, nullptr, 819);
  channeltest::PutLe32(s, 28, 16);
  channeltest::PutLe32(s, 32, 5);
  return channeltest::WithLength(s);
}

fuzzdriver::Input Seed(uint8_t mode, uint8_t choice, const std::string &bytes) {
  fuzzdriver::Input in(bytes.size() + 2);
  in[0] = mode;
  in[1] = choice;
  std::memcpy(in.data() + 2, bytes.data(), bytes.size());
  return in;
}

TEST_F(SessionAnswersFuzz, EveryPartnerEndsTheSessionWithACodeOrAnAgreement) {
  AllowFfst("CO051001");  // the dump of a stream out of step
  using channeltest::Id;
  using channeltest::Status;
  Id offer;
  offer.control = rrtCF_ANSWER;
  Id v7 = offer, v3 = offer, foreign = offer, requester = offer, client = offer, marked = offer;
  v7.version = 7;
  v3.version = 3;
  foreign.headerCcsid = foreign.ccsid = 500;
  foreign.byteOrder = 1;
  requester.flags |= rrtID_REQUESTER;
  client.flags |= rrtID_CLIENT;
  marked.channel = "TO.+QMNAME+.X";
  std::vector<fuzzdriver::Input> seeds = {
      Seed(0, 0, offer.Bytes()),
      Seed(0, 0, v7.Bytes() + offer.Bytes()),
      Seed(0, 0, v3.Bytes()),
      Seed(0, 0x80, foreign.Bytes() + offer.Bytes()),
      Seed(0, 1, requester.Bytes()),
      Seed(0, 4, client.Bytes()),
      Seed(0, 0, marked.Bytes()),
      Seed(0, 0, Status(rrtCF_ERROR_DATA | rrtCF_CLOSE, 0x20009520)),
      Seed(1, 0, Status()),
      Seed(1, 0, Status(rrtCF_ERROR_DATA, 6)),
      Seed(1, 1, Status(rrtCF_END_CHANNEL, 0, rrtSEG_HEARTBEAT)),
      Seed(1, 0, Status(rrtCF_DEAD_LETTERED)),
      Seed(2, 0, Status(rrtCF_ERROR_DATA | rrtCF_CLOSE, 22)),
      Seed(2, 0, Status(0, 0, rrtSEG_HEARTBEAT)),
      Seed(3, 0, ResyncRequest()),
      Seed(4, 0, Status(rrtCF_ANSWER)),
      fuzzdriver::Input{0, 0},
  };
  fuzzdriver::Run(seeds, fuzzdriver::Iterations(300, 200000));
}

}  // namespace

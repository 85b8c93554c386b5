// The choice of the agent that takes a connect, as a pure function of the
// class's limits, its counts and the chain of its agents (newest first).
#include <vector>

#include "agent_chooser.h"
#include "kjm_test.h"

namespace kjmtest {
namespace {

// Builds agents with chosen counts and state bits, hands them to the chooser as a plain array and
// checks the index that comes back. No process is started and nothing is shared, so a table row
// describes its case completely. The table checks the final choice, while the second test looks at
// the single phases behind it, each of which is either skipped or walks the chain with a maximum.
AgentAnchor Agent(uint32_t connections, uint32_t threaded = 1, uint32_t state = zxaSTATE_READY | zxaSTATE_SERVING,
                  uint32_t threadedApplication = 0) {
  AgentAnchor a{};
  a.ConnCount = connections;
  a.Threaded = threaded;
  a.StateWord = state;
  a.ThreadedAppl = threadedApplication;
  return a;
}

TEST(AgentChooser, PicksTheAgentTheLimitsAndCountsSayOrNoneForANewAgent) {
  struct Case {
    const char *what;
    // In order: the first limit, the second limit, and the number of agents from which spreading
    // starts. Two agents are enough with {2, 4, 2} but not with {2, 4, 3}.
    zxcClassLimits limits;
    uint32_t connections;  // of the class, this connect counted
    std::vector<AgentAnchor> chain;
    uint32_t threadedApplication;
    int chosen;  // -1: a new agent
  } const cases[] = {
      {"no agent: a new one", {63, 64, 500}, 1, {}, 0, -1},
      {"the newest with room", {63, 64, 500}, 3, {Agent(1), Agent(1)}, 0, 0},
      {"a full newest agent is passed over", {63, 64, 500}, 65, {Agent(63), Agent(1)}, 0, 1},
      {"all at the first limit, under the third: a new agent", {63, 64, 500}, 127, {Agent(63), Agent(63)}, 0, -1},
      {"spread: the newest below the average rounded up", {2, 4, 2}, 5, {Agent(3), Agent(2)}, 0, 1},
      {"spread picks the newest when it has room", {2, 4, 2}, 5, {Agent(2), Agent(2)}, 0, 0},
      {"below the third limit no spreading: a new agent", {2, 4, 3}, 5, {Agent(2), Agent(2)}, 0, -1},
      {"all at the second limit: a new agent", {2, 4, 2}, 9, {Agent(4), Agent(4)}, 0, -1},
      {"one-connection class: a free agent of the same kind is reused", {1, 1, 500}, 1, {Agent(0, 0, 3, 1)}, 1, 0},
      {"one-connection class: never two on one agent", {1, 1, 500}, 2, {Agent(1, 0, 3, 1)}, 1, -1},
      {"one-connection class: another threaded-application kind is not reused", {1, 1, 500}, 1,
       {Agent(0, 0, 3, 0)}, 1, -1},
      {"ending, dead, stopped, draining or over the limit take nothing", {63, 64, 500}, 6,
       {Agent(0, 1, zxaSTATE_ENDING), Agent(0, 1, zxaSTATE_DEAD), Agent(0, 1, zxaSTATE_STOP),
        Agent(0, 1, zxaSTATE_DRAINING), Agent(0, 1, zxaSTATE_OVER_LIMIT)},
       0, -1},
      {"first limit equal to the second: no spreading", {4, 4, 1}, 9, {Agent(4), Agent(4)}, 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The agent count equals the chain's length in each case. For the empty chain both are 0, and
    // the data pointer may then be null.
    EXPECT_EQ(zxcChooseAgent(c.limits, static_cast<uint32_t>(c.chain.size()), c.connections, c.chain.data(),
                             c.chain.size(), c.threadedApplication),
              c.chosen);
  }
}

TEST(AgentChooser, SpreadingAllowsTheAverageRoundedUpAndTheThirdPhaseTheSecondLimit) {
  const zxcClassLimits limits{2, 4, 2};
  // Two agents at the first limit of 2 hold 4 connections, so with a fifth one phase 1 is passed
  // over.
  EXPECT_EQ(zxcChooserPhase(1, limits, 2, 5).What, zxcChoosePhase::Skip);
  // The average of 5 connections over 2 agents is 2.5, which rounds up to a maximum of 3.
  const zxcChoosePhase spread = zxcChooserPhase(2, limits, 2, 5);
  EXPECT_EQ(spread.What, zxcChoosePhase::Walk);
  EXPECT_EQ(spread.Max, 3u);
  EXPECT_EQ(zxcChooserPhase(3, limits, 2, 5).Max, 4u);
  EXPECT_EQ(zxcChooserPhase(1, limits, 2, 4).Max, 2u) << "every agent holds its share: phase 1 walks";
}

}  // namespace
}  // namespace kjmtest

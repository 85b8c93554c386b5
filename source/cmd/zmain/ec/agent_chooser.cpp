/*
 * The rules of the agent choice (agent_chooser.h). Pure functions: no
 * locks, no shared memory of their own.
 */
#include "agent_chooser.h"

zxcChoosePhase zxcChooserPhase(int phase, const zxcClassLimits &limits, uint32_t agents,
                               uint32_t connections) noexcept {
  const uint64_t nA = agents, nC = connections;
  switch (phase) {
    case 1:
      if (nA * limits.First < nC) return {zxcChoosePhase::Skip, 0};
      return {zxcChoosePhase::Walk, limits.First};
    case 2:
      if (nA < limits.Third || limits.First >= limits.Second || nC > limits.Second * nA)
        return {zxcChoosePhase::Stop, 0};
      return {zxcChoosePhase::Walk, static_cast<uint32_t>((nC + nA - 1) / nA)};
    default:
      return {zxcChoosePhase::Walk, limits.Second};
  }
}

bool zxcAgentTakes(const AgentAnchor &agent, uint32_t max, uint32_t threadedApplication) noexcept {
  return agent.ConnCount < max && (agent.StateWord & zxcAGENT_CLOSED_STATES) == 0 &&
         (agent.Threaded == 1 || agent.ThreadedAppl == threadedApplication);
}

int zxcChooseAgent(const zxcClassLimits &limits, uint32_t agents, uint32_t connections, const AgentAnchor *chain,
                   size_t count, uint32_t threadedApplication) noexcept {
  for (int phase = 1; phase <= 3; ++phase) {
    const zxcChoosePhase p = zxcChooserPhase(phase, limits, agents, connections);
    if (p.What == zxcChoosePhase::Stop) return -1;
    if (p.What == zxcChoosePhase::Skip) continue;
    for (size_t i = 0; i < count; ++i)
      if (zxcAgentTakes(chain[i], p.Max, threadedApplication)) return static_cast<int>(i);
  }
  return -1;
}

/*
 * How a connect picks the agent of its class that takes it: up to three
 * phases over the class chain (newest agent first), each with a largest
 * connection count an agent may already hold. The rules are pure functions
 * of the class's limits and counts, so that the connect's walk over the
 * shared anchors (under their mutexes, connect_requests.cpp) and its tests
 * apply the very same ones.
 *
 * With limits L1 <= L2 and L3 (agents before spreading), nA agents of the
 * class and nC connections of the class (this connect counted):
 *   phase 1: max L1, skipped when nA * L1 < nC (every agent holds its share);
 *   phase 2: none (a new agent) when nA < L3, L1 >= L2 or nC > L2 * nA; else
 *            max (nC + nA - 1) / nA, the connections spread evenly;
 *   phase 3: max L2.
 * An agent takes the connect when it holds fewer than max, is neither
 * ending, dead, stopped, draining nor over its limit, and either serves a
 * thread per connection or was made for a connect of the same
 * threaded-application kind.
 */
#ifndef AGENT_CHOOSER_H
#define AGENT_CHOOSER_H

#include <cstddef>
#include <cstdint>

#include "agent_blocks.h"

/* The three limits of an agent class, as the tuning parameters give them. */
struct zxcClassLimits {
  uint32_t First;   // L1
  uint32_t Second;  // L2: the most connections one agent serves
  uint32_t Third;   // L3: agents of the class before connections spread
};

/* A phase's outcome: skip it, stop choosing (start a new agent), or walk the chain with Max. */
struct zxcChoosePhase {
  enum Kind { Skip, Stop, Walk } What;
  uint32_t Max;
};

/* Phase 1, 2 or 3 for nA agents and nC connections of the class. */
zxcChoosePhase zxcChooserPhase(int phase, const zxcClassLimits &limits, uint32_t agents, uint32_t connections) noexcept;

/* StateWord bits that keep an agent from taking new connections. */
constexpr uint32_t zxcAGENT_CLOSED_STATES =
    zxaSTATE_ENDING | zxaSTATE_DEAD | zxaSTATE_STOP | zxaSTATE_DRAINING | zxaSTATE_OVER_LIMIT;

/* Whether the agent takes a connect of that threaded-application kind while at most max - 1 are on it. */
bool zxcAgentTakes(const AgentAnchor &agent, uint32_t max, uint32_t threadedApplication) noexcept;

/*
 * The whole choice over a snapshot of the class chain (newest first): the
 * index of the agent chosen, or -1 for a new agent. The connect walks the
 * shared chain with the same two rules instead.
 */
int zxcChooseAgent(const zxcClassLimits &limits, uint32_t agents, uint32_t connections, const AgentAnchor *chain,
                   size_t count, uint32_t threadedApplication) noexcept;

#endif

/*
 * The kernel context of the connection a thread serves (zlaContext,
 * call_requests.h). An AgentConnectionData lies in shared memory, where a
 * block is only word-aligned, so the DapContext in it cannot be used in
 * place: the serving thread keeps an aligned copy in its own storage, hands
 * that to the kernel and the handlers, and writes it back into the block
 * (for dumps and for whoever looks at the block) after each request.
 *
 * Thread storage only; no locks.
 */
#include <cstring>

#include "agent_connection_context.h"
#include "call_requests.h"

namespace {

thread_local AgentConnectionData *served = nullptr;
thread_local DapContext context;

}  // namespace

extern "C" DapContext *zlaContext(AgentConnectionData *acd) noexcept {
  return acd == served && acd != nullptr ? &context : reinterpret_cast<DapContext *>(acd->Context);
}

void zlaServeContext(AgentConnectionData *acd) noexcept {
  std::memcpy(&context, acd->Context, sizeof context);
  served = acd;
}

void zlaSaveContext(AgentConnectionData *acd) noexcept {
  if (acd == served && acd != nullptr) std::memcpy(acd->Context, &context, sizeof context);
}

void zlaEndContext(AgentConnectionData *acd) noexcept {
  zlaSaveContext(acd);
  if (acd == served) served = nullptr;
}

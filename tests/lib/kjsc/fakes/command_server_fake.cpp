// A module the processor tests preload into the command server (LD_PRELOAD on
// strkjcsv, which akjpcsea inherits), so that what a processor inside the
// server hands on, and one refusal the kernel never gives, are seen and steered
// from the test. Everything lives in the directory KJM_FAKE_COMMAND_SERVER names:
//   calls    a line per repository call, appended: "notify <command>" or
//            "send <command>", the command code in the reply buffer
//   message  the whole latest message handed to the repository sender
//   refuse   "<object> <selector> <reason>": the next define of that object
//            fails with 4005 and an error array naming the selector with the
//            reason (the file goes when it is used)
//   clqmgr   while there, the cluster cache: the queue-manager records it
//            holds, each a 32-bit length and the record with its clusters
//            (the driver writes them); no cluster queue
// Each call is then passed on to the library's own definition.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cluster_cache_services.h"
#include "repository_notification.h"
#include "zst/internal_services.h"

namespace {

std::string file(const char *name) {
  const char *d = std::getenv("KJM_FAKE_COMMAND_SERVER");
  return std::string(d != nullptr ? d : "/nonexistent") + "/" + name;
}

template <typename F>
F next_definition(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void record(const char *kind, const PcfCommandContext *context) {
  int32_t command = 0;
  std::memcpy(&command, context->pReplyBuffer + offsetof(KJCFH, Command), 4);
  std::ofstream(file("calls"), std::ios::app) << kind << " " << command << "\n";
}

// The message in the reply buffer as far as its counted structures reach.
int32_t message_length(const PcfCommandContext *context) {
  KJCFH h;
  std::memcpy(&h, context->pReplyBuffer, sizeof h);
  int32_t at = KJCFH_STRUC_LENGTH;
  for (int32_t i = 0; i < h.ParameterCount && at + 8 <= context->ReplyBufferSize; ++i) {
    int32_t step = 0;
    std::memcpy(&step, context->pReplyBuffer + at + 4, 4);
    if (step < KJCFIN_STRUC_LENGTH || at + step > context->ReplyBufferSize) break;
    at += step;
  }
  return at;
}

}  // namespace

extern "C" void pcmNotifyRepository(PcfCommandContext *context, const char objectName[48]) noexcept {
  record("notify", context);
  next_definition<decltype(&pcmNotifyRepository)>("pcmNotifyRepository")(context, objectName);
}

extern "C" void pcmSendDataToRepository(PcfCommandContext *context, const KJCFSL *list) noexcept {
  record("send", context);
  std::ofstream(file("message"), std::ios::binary | std::ios::trunc)
      .write(context->pReplyBuffer, message_length(context));
  next_definition<decltype(&pcmSendDataToRepository)>("pcmSendDataToRepository")(context, list);
}

namespace {

// A cache of the records in the file "clqmgr", read at the connect.
struct Cache {
  char eye[4] = {'F', 'C', 'C', 'H'};
  std::vector<std::vector<char>> records;
};
Cache *ours(void *cache) {
  auto *c = static_cast<Cache *>(cache);
  return c != nullptr && std::memcmp(c->eye, "FCCH", 4) == 0 ? c : nullptr;
}

}  // namespace

extern "C" ReturnCode rfxConnectCache(ChannelWorkArea *area, void **cache, int32_t options) noexcept {
  std::ifstream in(file("clqmgr"), std::ios::binary);
  if (!in) return next_definition<decltype(&rfxConnectCache)>("rfxConnectCache")(area, cache, options);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto *c = new Cache;
  for (size_t at = 0; at + 4 <= bytes.size();) {
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at, 4);
    at += 4;
    if (length > bytes.size() - at) break;
    c->records.emplace_back(bytes.data() + at, bytes.data() + at + length);
    at += length;
  }
  *cache = c;
  return 0;
}

extern "C" ReturnCode rfxDisconnectCache(ChannelWorkArea *area, void *cache) noexcept {
  if (Cache *c = ours(cache)) {
    delete c;
    return 0;
  }
  return next_definition<decltype(&rfxDisconnectCache)>("rfxDisconnectCache")(area, cache);
}

extern "C" ReturnCode rfxEnumCLQ(ChannelWorkArea *area, void *cache, int32_t zero, rfxCLQCallback callback,
                                 void *argument, int32_t options) noexcept {
  if (ours(cache) != nullptr) return 0;
  return next_definition<decltype(&rfxEnumCLQ)>("rfxEnumCLQ")(area, cache, zero, callback, argument, options);
}

extern "C" ReturnCode rfxEnumCLQMGR(ChannelWorkArea *area, void *cache, int32_t filter, rfxCLQMGRCallback callback,
                                    void *argument, int32_t options) noexcept {
  Cache *c = ours(cache);
  if (c == nullptr)
    return next_definition<decltype(&rfxEnumCLQMGR)>("rfxEnumCLQMGR")(area, cache, filter, callback, argument,
                                                                      options);
  for (std::vector<char> &record : c->records)
    if (callback(area, reinterpret_cast<rfxCLUSTER_Q_MGR *>(record.data()), argument) != 0) break;
  return 0;
}

extern "C" void lpiSPIDefine(KJHCONN hconn, int32_t options, ObjectSelector *selector, char likeName[48],
                             int32_t selectorCount, int32_t *selectors, int32_t intAttrCount, int32_t *intAttrs,
                             int32_t charAttrLength, char *charAttrs, int32_t *attrErrors, int32_t *compCode,
                             int32_t *reason) noexcept {
  std::string object;
  int32_t refusedSelector = 0, refusedReason = 0;
  if (std::ifstream(file("refuse")) >> object >> refusedSelector >> refusedReason) {
    std::string name(selector->ObjectName, 48);
    name.erase(name.find_last_not_of(' ') + 1);
    if (name == object) {
      unlink(file("refuse").c_str());
      for (int32_t i = 0; i < selectorCount; ++i) attrErrors[i] = selectors[i] == refusedSelector ? refusedReason : 0;
      *compCode = KJCC_FAILED;
      *reason = KJRCCF_ATTR_VALUE_ERROR;
      return;
    }
  }
  next_definition<decltype(&lpiSPIDefine)>("lpiSPIDefine")(hconn, options, selector, likeName, selectorCount,
                                                           selectors, intAttrCount, intAttrs, charAttrLength,
                                                           charAttrs, attrErrors, compCode, reason);
}

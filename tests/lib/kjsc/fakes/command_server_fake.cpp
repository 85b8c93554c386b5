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
// Each call is then passed on to the library's own definition.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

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

/*
 * The control commands' messages (command_messages.h): the translation of a
 * received code into the message shown, the object type words, and the
 * writing to standard error or an error log through the catalogue.
 *
 * Nothing is kept between calls and no lock is taken.
 */
#include <setjmp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "command_messages.h"
#include "exit_codes.h"
#include "ffst.h"
#include "messages.h"
#include "recovery.h"
#include "signals.h"

namespace {

struct Translation {
  ReturnCode received;
  ReturnCode shown;  // without its class: every translation shows an error
};

// The comparison is on the whole code: 2035 and 0x208007f3 are two rows with one message.
constexpr Translation kTranslations[] = {
    {KJRC_NOT_AUTHORIZED, lrcE_USER_NOT_AUTHORISED},
    {lrcE_NOT_AUTHORIZED, lrcE_USER_NOT_AUTHORISED},
    {KJRC_SECURITY_ERROR, lpiRC_CSPRC_UNEXPECTED_ERROR},
    {lrcE_SECURITY_ERROR, lpiRC_CSPRC_UNEXPECTED_ERROR},
    {lrcE_UNEXPECTED_ERROR, lpiRC_CSPRC_UNEXPECTED_ERROR},
    {KJRC_UNKNOWN_OBJECT_NAME, lpiRC_CSPRC_UNKNOWN_OBJECT_NAME},
    {lrcE_UNKNOWN_OBJECT_NAME, lpiRC_CSPRC_UNKNOWN_OBJECT_NAME},
    {KJRC_UNKNOWN_ENTITY, lpiRC_CSPRC_UNKNOWN_ENTITY},
    {lrcE_UNKNOWN_ENTITY, lpiRC_CSPRC_UNKNOWN_ENTITY},
    {lrcE_OBJECT_IN_USE, lpiRC_CSPRC_OBJECT_IN_USE},
    {lrcE_Q_MGR_NAME_ERROR, zrc_CSPRC_Q_MGR_NAME_ERROR},
    {lrcE_Q_MGR_NOT_AVAILABLE, lpiRC_CSPRC_Q_MGR_NOT_AVAILABLE},
    {lrcE_STORAGE_NOT_AVAILABLE, lpiRC_CSPRC_STORAGE_NOT_AVAILABLE},
    {lrcE_OBJECT_DAMAGED, lpiRC_CSPRC_OBJECT_DAMAGED},
    {lrcE_RESOURCE_PROBLEM, lpiRC_CSPRC_RESOURCE_PROBLEM},
    {lrcE_Q_MGR_STOPPING, lpiRC_CSPRC_Q_MGR_STOPPING},
};
static_assert(sizeof kTranslations / sizeof kTranslations[0] == 16, "sixteen translated codes");

constexpr ReturnCode kErrorClass = 0x20000000u;

struct TypeWord {
  uint32_t type;
  const char *word;
};

constexpr TypeWord kTypeWords[] = {
    {1, "queue"},          {2, "process"},       {4, "qmgr"},          {32, "catalogue"},
    {512, "syncfile"},     {1024, "namelist"},   {0x10001, "qlocal"},  {0x20001, "qremote"},
    {0x40001, "qalias"},   {0x80001, "qmodel"},
};

constexpr size_t kObjectName = sizeof(ObjectSelector::ObjectName);

}  // namespace

extern "C" ReturnCode oooTranslateMessage(ReturnCode code) noexcept {
  for (const Translation &t : kTranslations)
    if (t.received == code) return (t.shown & 0x00FFFFFFu) | kErrorClass;
  return code;
}

extern "C" ReturnCode oooDisplayMessage(ReturnCode code, MessageInserts inserts) noexcept {
  const ReturnCode shown = oooTranslateMessage(code);
  // The catalogue's own text for a missing catalogue is not shown: the number
  // alone tells a user which message it was, and nothing else is printed.
  char probe[8];
  const ReturnCode got = xcsGetMessage(shown, xcsMSG_NO_PREFIX, xcsInserts(), probe, sizeof probe, nullptr, nullptr);
  if (got == xecE_E_MSG_FILE_NOT_LOADED ||
      xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, shown, inserts, xcsDEST_STDERR) != 0) {
    char line[16];
    const int n = std::snprintf(line, sizeof line, "AKJ%-4.4x\n", shown & 0xFFFFu);
    std::fflush(stderr);
    if (n > 0 && write(STDERR_FILENO, line, static_cast<size_t>(n)) < 0) {
      // Standard error is gone: there is nowhere else to say it.
    }
  }
  return 0;
}

extern "C" ReturnCode oooDisplayObjMessage(ReturnCode code, const ObjectSelector *object) noexcept {
  const char *word = nullptr;
  for (const TypeWord &t : kTypeWords)
    if (object != nullptr && t.type == object->ObjectType) word = t.word;
  if (word == nullptr) return krcE_UNEXPECTED_ERROR;
  // A 49th character, a blank, ends a name of 48 characters that has none.
  char name[kObjectName + 1];
  std::memcpy(name, object->ObjectName, kObjectName);
  name[kObjectName] = ' ';
  *static_cast<char *>(std::memchr(name, ' ', sizeof name)) = '\0';
  return oooDisplayMessage(code, xcsInserts(0, 0, name, word));
}

extern "C" ReturnCode oooStoreMsgInErrLog(SubpoolHandle subpool, ReturnCode code, MessageInserts inserts) noexcept {
  (void)xcsDisplayMessageForSubpool(subpool, oooTranslateMessage(code), inserts, xcsDEST_ERRLOG_10);
  return 0;
}

extern "C" uint32_t oooReportResult(const oooCommandResult *result) noexcept {
  uint32_t status = result->Code;
  if (status != 0) zutMapRCTo8bit(&status);
  uint32_t message = status;
  if (result->Code == 0) {
    message = result->Success;
    zutMapRCTo8bit(&message);
  }
  const bool badArgument = status == (lpiRC_CSPRC_BAD_ARGUMENT & 0xFFu);
  if (result->Quiet == 0) {
    if (result->UsageOnly == 0) {
      MessageInserts inserts = xcsInserts(result->Code, 0, nullptr, nullptr, result->Name);
      if (badArgument)
        inserts = xcsInserts(result->Code, 0, result->KeptWord != nullptr ? result->KeptWord : "",
                             result->Program != nullptr ? result->Program : "", result->Name);
      zutDisplayCSPError(xcsIC_MINI_SUBPOOL, message, result->Code, inserts);
    }
    if (badArgument)
      for (uint32_t i = 0; i < result->UsageCount; ++i) (void)oooDisplayMessage(result->Usage[i], xcsInserts());
  }
  return result->UsageOnly != 0 ? 0u : status;
}

extern "C" int oooIsPassThrough(ReturnCode rc) noexcept {
  return rc == xecSTOP || rc == xecSTOP_ALL || rc == krcE_STORAGE_NOT_AVAILABLE || rc == krcE_RESOURCE_PROBLEM ||
         rc == krcE_UNEXPECTED_ERROR;
}

extern "C" ReturnCode oooMapInitialize(ReturnCode rc) noexcept {
  if (rc == 0 || rc == zrc_CSPRC_AUTH_NO_LOCAL_KJM_GROUP) return rc;
  return rc == xecS_E_NONE ? static_cast<ReturnCode>(KJRC_STORAGE_NOT_AVAILABLE)
                           : static_cast<ReturnCode>(KJRC_UNEXPECTED_ERROR);
}

extern "C" void oooRunTrapped(xehRecoveryFrame *trap, bool *pushed, ReturnCode *code, void (*body)(int, char **),
                              int argc, char **argv) noexcept {
  if (sigsetjmp(trap->Env, 1) != 0) {
    *pushed = false;
    (void)xehTrapSignalsF();
    *code = xecSTOP;
  } else {
    body(argc, argv);
  }
}

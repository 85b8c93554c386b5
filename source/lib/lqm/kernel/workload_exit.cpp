/*
 * The cluster-workload exit of a connection (connections.h): the queue
 * manager's attribute names a module and, in parentheses, a function; the
 * kernel loads the module at connect, keeps the function's address for the
 * cluster cache and unloads the module at disconnect. A module that cannot
 * be loaded or a function that cannot be found does not fail the connect: it
 * is told in the error log and the connection works without the exit.
 *
 * The module and its address belong to the process that serves the
 * connection; nothing here is shared.
 */
#include <cstring>

#include "ffst.h"
#include "lqm/kernel/connections.h"
#include "lqm/kernel/kernel_return_codes.h"
#include "messages.h"
#include "module_loading.h"
#include "name_tables.h"
#include "trace.h"

namespace {

constexpr uint32_t kAttributeLength = 128;

void report(DapContext *context, ReturnCode message, ReturnCode code, const char *module, const char *function) {
  char name[XTR_NAME_BUFFER];
  xtrFormatRC(name, code);
  MessageInserts inserts = function == nullptr ? xcsInserts(code, 0, module, name)
                                               : xcsInserts(code, 0, module, function, name);
  xcsDisplayMessageForSubpool(context->Subpool, message, inserts, xcsDEST_ERRLOG_2);
}

}  // namespace

extern "C" void kqiParseWorkloadExit(const char attribute[128], char module[129], char function[129]) noexcept {
  char text[kAttributeLength + 1];
  std::memcpy(text, attribute, kAttributeLength);
  text[kAttributeLength] = '\0';
  module[0] = function[0] = '\0';
  char *open = std::strchr(text, '(');
  if (open != nullptr) {
    *open = '\0';
    char *close = std::strchr(open + 1, ')');
    if (close != nullptr) *close = '\0';
    std::strcpy(function, kpiStrip(open + 1));
  }
  std::strcpy(module, kpiStrip(text));
}

extern "C" ReturnCode kqiLoadWorkloadExit(DapContext *context, KernelConnection *connection,
                                          const char attribute[128]) noexcept {
  xtrFNC_ENTRY(KJFN_kqiLoadWorkloadExit);
  ReturnCode rc = 0;
  char module[kAttributeLength + 1], function[kAttributeLength + 1];
  kqiParseWorkloadExit(attribute, module, function);
  if (module[0] != '\0') {
    ModuleEntryPoint entry = nullptr;
    void *loaded = nullptr;
    ReturnCode load = xcsLoadFunction(module, context->Subpool, &entry, &loaded, xcsLOAD_TYPE_2);
    if (load != 0) {
      report(context, lrcW_ERROR_LOADING_WLM_EXIT_MSG, load, module, nullptr);
      rc = lrcW_CLUSTER_EXIT_LOAD_ERROR;
    } else {
      void *address = nullptr;
      ReturnCode found = xcsQueryProcAddr(loaded, function, &address);
      if (found != 0 || address == nullptr) {
        report(context, lrcW_BAD_WLM_FUNCTION, found != 0 ? found : xecU_I_FUNCTION_NOT_FOUND, module, function);
        xcsUnloadFunction(loaded);
        rc = lrcW_CLUSTER_EXIT_LOAD_ERROR;
      } else {
        connection->ExitModule = zutToLocalAddress(loaded);
        connection->ExitFunction = zutToLocalAddress(address);
      }
    }
  }
  xtrFNC_EXIT(KJFN_kqiLoadWorkloadExit, rc);
  return rc;
}

extern "C" void kqiUnloadWorkloadExit(KernelConnection *connection) noexcept {
  void *module = zutFromLocalAddress(connection->ExitModule);
  if (module != nullptr) xcsUnloadFunction(module);
  connection->ExitModule = connection->ExitFunction = zutToLocalAddress(nullptr);
}

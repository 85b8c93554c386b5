/*
 * Fixed locations of the system, moved by AKJ_DATA_ROOT and AKJ_INSTALL_ROOT.
 * Stateless: the environment is read on every call, so a test that sets the
 * variables before it starts the common services sees them at once.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths.h"

namespace {

const char *root_from(const char *variable, const char *fallback) {
  // secure_getenv returns null in a set-user-id or set-group-id process.
  const char *value = secure_getenv(variable);
  return (value != nullptr && value[0] == '/') ? value : fallback;
}

constexpr struct {
  xcsPathId id;
  bool install;
  const char *relative;
} kLocations[] = {
    {xcsPATH_DATA_ROOT, false, nullptr}, {xcsPATH_KJS_INI, false, "kjs.ini"},
    {xcsPATH_ERRORS, false, "errors"},   {xcsPATH_TRACE, false, "trace"},
    {xcsPATH_QMGRS, false, "qmgrs"},     {xcsPATH_CONV_TABLE, false, "conv/table"},
    {xcsPATH_LOG, false, "log"},         {xcsPATH_EXITS, false, "exits"},
    {xcsPATH_INSTALL_ROOT, true, nullptr}, {xcsPATH_BIN, true, "bin"},
    {xcsPATH_LIB, true, "lib"},          {xcsPATH_LOCALE, true, "lib/locale"},
    {xcsPATH_CREDENTIAL_KEY, false, "AKJCRED.KEY"},
};

}  // namespace

extern "C" const char *xcsDataRoot(void) noexcept {
  return root_from("AKJ_DATA_ROOT", XCS_DEFAULT_DATA_ROOT);
}

extern "C" const char *xcsInstallRoot(void) noexcept {
  return root_from("AKJ_INSTALL_ROOT", XCS_DEFAULT_INSTALL_ROOT);
}

extern "C" int xcsBuildPath(xcsPathId id, const char *tail, char *buffer, size_t length) noexcept {
  if (buffer == nullptr || length == 0) return -1;
  buffer[0] = '\0';
  for (const auto &loc : kLocations) {
    if (loc.id != id) continue;
    const char *root = loc.install ? xcsInstallRoot() : xcsDataRoot();
    int n;
    if (loc.relative != nullptr && tail != nullptr)
      n = std::snprintf(buffer, length, "%s/%s/%s", root, loc.relative, tail);
    else if (loc.relative != nullptr)
      n = std::snprintf(buffer, length, "%s/%s", root, loc.relative);
    else if (tail != nullptr)
      n = std::snprintf(buffer, length, "%s/%s", root, tail);
    else
      n = std::snprintf(buffer, length, "%s", root);
    if (n < 0 || static_cast<size_t>(n) >= length) {
      buffer[0] = '\0';
      return -1;
    }
    return 0;
  }
  return -1;
}

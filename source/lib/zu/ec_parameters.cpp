/*
 * zutGetECParms (ec_parameters.h). No locks, no shared records: the machine
 * file is only read.
 */
#include <cstring>

#include "configuration_files.h"
#include "ec_parameters.h"
#include "stanza_files.h"
#include "trace.h"

namespace {

// The execution controller's mode for the stanza readers.
constexpr uint32_t kControllerMode = 1;

// text into out (length bytes), cut to length - 1 characters.
void copy_cut(char *out, uint32_t length, const char *text) {
  if (out == nullptr || length == 0) return;
  size_t n = std::strlen(text);
  if (n > length - 1) n = length - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

extern "C" ReturnCode zutGetECParms(int argc, char **argv, char *qmName, char *defaultQMName,
                                    char *prefix, uint32_t length) noexcept {
  xtrFNC_ENTRY(KJFN_zutGetECParms);
  ReturnCode rc = 0;
  char name[zutQM_NAME_LENGTH + 1] = "";
  char foundPrefix[zutPREFIX_LENGTH + 1] = "";
  char defaultName[zutQM_NAME_LENGTH + 1] = "";
  copy_cut(qmName, length, "");
  copy_cut(defaultQMName, length, "");
  copy_cut(prefix, length, "");

  zutiRestartOptionScan();
  for (int c; (c = xugGetOpt(argc, argv, "n:")) != -1;) {
    // A name the machine file cannot hold names no queue manager.
    if (c == 'n' && std::strlen(xugoptarg) < length && std::strlen(xugoptarg) < sizeof name)
      std::memcpy(name, xugoptarg, std::strlen(xugoptarg) + 1);
    else
      rc = zrcX_INVALID_PARMS;
  }
  if (rc == 0) {
    ReturnCode read = zutPreReadMachineIniFile(kControllerMode, name, foundPrefix, nullptr, nullptr, defaultName);
    copy_cut(defaultQMName, length, defaultName);
    if (name[0] == '\0' && defaultName[0] != '\0') {
      // The default queue manager is the one to run: its own stanza gives the prefix.
      std::memcpy(name, defaultName, sizeof name);
      read = zutPreReadMachineIniFile(kControllerMode, name, foundPrefix, nullptr, nullptr, nullptr);
    }
    if (read == 0) copy_cut(prefix, length, foundPrefix);
    copy_cut(qmName, length, name);
    rc = name[0] == '\0' ? zrcX_QMNAME_INDET : read;
  }
  xtrFNC_EXIT(KJFN_zutGetECParms, rc);
  return rc;
}

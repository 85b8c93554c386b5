/* An application's command message, built in C from the staged kjmcf.h alone:
   an inquire-queue request of the queue name (a string of 5 bytes) and the
   list of attributes, written to standard output as bytes. */
#include <stdio.h>
#include <string.h>

#include "kjmcf.h"

int main(void) {
  unsigned char message[KJCFH_STRUC_LENGTH + KJCFST_LENGTH(5) + KJCFIL_LENGTH(2)];
  KJCFH header = {KJCFT_COMMAND, KJCFH_STRUC_LENGTH, KJCFH_VERSION_1, KJCMD_INQUIRE_Q, 1, KJCFC_LAST, 0, 0, 2};
  KJCFST name = {KJCFT_STRING, KJCFST_LENGTH(5), KJCA_Q_NAME, 0, 5};
  KJCFIL list = {KJCFT_INTEGER_LIST, KJCFIL_LENGTH(2), KJIACF_Q_ATTRS, 2};
  const int32_t selectors[2] = {KJIA_MAX_MSG_LENGTH, KJIA_CURRENT_Q_DEPTH};
  size_t at = 0;
  memset(message, 0, sizeof message);
  memcpy(message, &header, sizeof header);
  at += sizeof header;
  memcpy(message + at, &name, sizeof name);
  memcpy(message + at + offsetof(KJCFST, String), "ABCDE", 5);
  at += (size_t)name.StrucLength;
  memcpy(message + at, &list, sizeof list);
  memcpy(message + at + offsetof(KJCFIL, Values), selectors, sizeof selectors);
  at += (size_t)list.StrucLength;
  return fwrite(message, 1, at, stdout) == at && at == sizeof message ? 0 : 1;
}

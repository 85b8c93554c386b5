/* A C program of the kind users write compiles against the bag header alone
   (from the staged include tree, pedantic, warnings as errors). */
#include "kjmbag.h"

int main(void) {
  KJHBAG bag = KJHB_NONE;
  int32_t options = KJCBO_ADMIN_BAG | KJCBO_CHECK_SELECTORS;
  int32_t selectors[] = {KJIASY_TYPE, KJSEL_ANY_USER_SELECTOR, KJIACF_INQUIRY, KJIND_ALL};
  return bag == KJHB_UNUSABLE_HBAG || options == 0 || selectors[0] == 0 || KJIT_STRING != 2;
}

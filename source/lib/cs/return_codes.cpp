/*
 * Lookups over the generated name tables (kjm_names.cpp): return-code names,
 * component display names, function names and probe letters.
 *
 * No locks and no state: the tables are constant data of the library.
 */
#include <cstdio>
#include <cstring>

#include "name_tables.h"

namespace {

// Only the low 16 bits of a component number count; numbers past the table
// behave like components without one.
const xtrComponentEntry *component_entry(uint32_t component) {
  component &= 0xFFFFu;
  return component < XTR_COMPONENT_COUNT ? &xtrComponents[component] : nullptr;
}

}  // namespace

extern "C" void xtrFormatRC(char *buffer, uint32_t code) noexcept {
  // The first row that matches wins, so of two names for one code the earlier shows.
  const xtrRetEntry *row = xtrRetList;
  for (; row->Code != 0xFFFFFFFFu; ++row) {
    if (row->Code == code) {
      std::snprintf(buffer, XTR_NAME_BUFFER, "%s", row->Name);
      return;
    }
  }
  if (code == 0xFFFFFFFFu) {
    std::snprintf(buffer, XTR_NAME_BUFFER, "%s", row->Name);
    return;
  }
  std::snprintf(buffer, XTR_NAME_BUFFER, "%s(%lX)", row->Name, static_cast<unsigned long>(code));
}

extern "C" char *xtr_rname(uint32_t code, char *buffer) noexcept {
  xtrFormatRC(buffer, code);
  return buffer;
}

extern "C" char *xtr_cname(uint32_t component, char *buffer) noexcept {
  const xtrComponentEntry *c = component_entry(component);
  if (c != nullptr && c->DisplayName != nullptr)
    std::snprintf(buffer, XTR_NAME_BUFFER, "%s", c->DisplayName);
  else
    std::snprintf(buffer, XTR_NAME_BUFFER, "Unknown(%d)", static_cast<int>(component));
  return buffer;
}

extern "C" const char *xtr_fname(uint32_t component, uint32_t index, char *buffer) noexcept {
  const xtrComponentEntry *c = component_entry(component);
  if (c == nullptr || c->Table == nullptr || (c->Lookups & xtrLOOKUP_TRACE) == 0 ||
      index >= c->Rows) {
    // The trace lookup does not check the index against the table's length in the
    // original design; reading past the table is refused here instead.
    std::snprintf(buffer, XTR_NAME_BUFFER, "Unknown(%d,%d)", static_cast<int>(component),
                  static_cast<int>(index));
    return buffer;
  }
  return c->Table + static_cast<size_t>(index) * c->RowWidth;
}

extern "C" ReturnCode xtrGetFunction(uint32_t component, uint32_t index,
                                     const char **result) noexcept {
  const xtrComponentEntry *c = component_entry(component);
  if (c == nullptr || c->Table == nullptr || (c->Lookups & xtrLOOKUP_FFST) == 0 ||
      c->LastIndex < 0 || index > static_cast<uint32_t>(c->LastIndex) || index >= c->Rows)
    return xecT_E_INVALID_FUNCTION;
  *result = c->Table + static_cast<size_t>(index) * c->RowWidth;
  return 0;
}

extern "C" const char *xtrProbeLetters(uint32_t component) noexcept {
  component &= 0xFFFFu;
  return component <= 37 ? xtrComponents[component].ProbeLetters : "UN";
}

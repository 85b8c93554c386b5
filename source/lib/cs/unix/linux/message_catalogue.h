/*
 * The message catalogue "akj.cat": finding and opening it, and reading one text.
 * Internal to the messages module.
 */
#ifndef MESSAGE_CATALOGUE_H
#define MESSAGE_CATALOGUE_H

#include <nl_types.h>

#include "xcs_types.h"

namespace xee {

/* All messages are in set 1; message 1 holds the catalogue's CCSID as text. */
constexpr int kCatalogueSet = 1;
constexpr int kCatalogueCcsidKey = 1;

/* Opens the catalogue by the search below; false when none can be opened. */
bool OpenCatalogue(nl_catd *catalogue) noexcept;
/* The text of a message, or null when the catalogue has none; valid until closed. */
const char *CatalogueText(nl_catd catalogue, int key) noexcept;
void CloseCatalogue(nl_catd catalogue) noexcept;

}  // namespace xee

#endif

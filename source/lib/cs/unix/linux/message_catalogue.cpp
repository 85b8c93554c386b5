/*
 * Finding the message catalogue. The product installs it as
 * <install root>/lib/locale/C/LC_MESSAGES/akj.cat (translations beside it under
 * their locale's name). The search:
 *   1. LANG "C" or "POSIX": the C catalogue of the install root;
 *   2. otherwise "akj.cat" by the platform's search (NLSPATH), then the install
 *      root's catalogue for LANG, for LANG without its code set and modifier, and
 *      for its language alone;
 *   3. then "akj" by the platform's search, the C catalogue of the install root
 *      and "./akj.cat".
 * A catalogue is opened and closed for every message; nothing is kept open.
 */
#include "unix/linux/message_catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths.h"

namespace xee {

namespace {

const nl_catd kNoCatalogue = reinterpret_cast<nl_catd>(-1);

bool try_open(const char *name, nl_catd *catalogue) {
  nl_catd c = catopen(name, NL_CAT_LOCALE);
  if (c == kNoCatalogue) return false;
  *catalogue = c;
  return true;
}

bool try_locale(const char *locale, nl_catd *catalogue) {
  char tail[256], path[XCS_MAX_PATH];
  if (locale[0] == '\0' || std::strchr(locale, '/') != nullptr) return false;  // never leave the tree
  if (std::snprintf(tail, sizeof tail, "%s/LC_MESSAGES/akj.cat", locale) >= static_cast<int>(sizeof tail))
    return false;
  return xcsBuildPath(xcsPATH_LOCALE, tail, path, sizeof path) == 0 && try_open(path, catalogue);
}

}  // namespace

bool OpenCatalogue(nl_catd *catalogue) noexcept {
  const char *lang = std::getenv("LANG");
  if (lang != nullptr && (std::strcmp(lang, "C") == 0 || std::strcmp(lang, "POSIX") == 0)) {
    if (try_locale("C", catalogue)) return true;
  } else {
    if (try_open("akj.cat", catalogue)) return true;
    if (lang != nullptr && lang[0] != '\0') {
      char name[128];
      std::snprintf(name, sizeof name, "%s", lang);
      if (try_locale(name, catalogue)) return true;
      name[std::strcspn(name, ".@")] = '\0';
      if (try_locale(name, catalogue)) return true;
      name[std::strcspn(name, "_")] = '\0';
      if (try_locale(name, catalogue)) return true;
    }
  }
  return try_open("akj", catalogue) || try_locale("C", catalogue) || try_open("./akj.cat", catalogue);
}

const char *CatalogueText(nl_catd catalogue, int key) noexcept {
  return catgets(catalogue, kCatalogueSet, key, nullptr);
}

void CloseCatalogue(nl_catd catalogue) noexcept { catclose(catalogue); }

}  // namespace xee

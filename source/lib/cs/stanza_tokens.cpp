/*
 * The token reader of stanza files, for use before a process is fully set up:
 * start-up reads single values of kjs.ini and qm.ini with it before the private
 * services (storage, trace) that the stanza parser relies on exist. It takes no
 * lock and keeps nothing; it reads an edit's backup while one exists, so an
 * edit that runs or was killed half-way does not show it a half-written file.
 */
#include <cctype>
#include <cstdio>
#include <cstring>

#include "paths.h"
#include "processes.h"
#include "stanza_files.h"
#include "trace.h"

namespace {

constexpr size_t kTokenMax = 1024;
constexpr size_t kQMNameMax = 48;

struct Lexer {
  FILE *file;
  uint32_t line;
};

// The next token: "=" alone, or the text up to a newline, end of file, "=", "#",
// tab or carriage return, without trailing spaces; empty at the end of the file.
void getlex(Lexer &lx, char token[kTokenMax + 1]) {
  token[0] = '\0';
  if (lx.file == nullptr) return;
  int c;
  for (;;) {
    c = std::fgetc(lx.file);
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '\n') {
      ++lx.line;
      continue;
    }
    if (c == ';' || c == '#') {
      while ((c = std::fgetc(lx.file)) != EOF && c != '\n') {
      }
      if (c == '\n') ++lx.line;
      continue;
    }
    break;
  }
  if (c == EOF) return;
  if (c == '=') {
    std::strcpy(token, "=");
    return;
  }
  size_t n = 0;
  token[n++] = static_cast<char>(c);
  while (n < kTokenMax) {
    c = std::fgetc(lx.file);
    if (c == EOF || c == '\t' || c == '\r') break;
    if (c == '\n' || c == '=' || c == '#') {
      std::ungetc(c, lx.file);
      break;
    }
    token[n++] = static_cast<char>(c);
  }
  while (n > 0 && token[n - 1] == ' ') --n;
  token[n] = '\0';
}

void xcsUpper(char *text) {
  for (; *text != '\0'; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

bool same_upper(const char *token, const char *wanted) {
  char copy[kTokenMax + 1];
  std::snprintf(copy, sizeof copy, "%s", token);
  xcsUpper(copy);
  return std::strcmp(copy, wanted) == 0;
}

// The value of key in the first stanza named stanza, copied out as written.
bool find_value(FILE *file, const char *stanza, const char *key, char *value, uint32_t length) {
  Lexer lx{file, 1};
  char token[kTokenMax + 1];
  for (;;) {
    getlex(lx, token);
    if (token[0] == '\0') return false;
    if (same_upper(token, stanza)) break;
  }
  for (;;) {
    getlex(lx, token);
    size_t n = std::strlen(token);
    if (n == 0 || token[n - 1] == ':') return false;
    if (same_upper(token, key)) {
      getlex(lx, token);
      if (std::strcmp(token, "=") == 0) getlex(lx, token);
      if (value != nullptr && length > 0) std::snprintf(value, length, "%s", token);
      return true;
    }
  }
}

void cut_at_blank(char *text) { text[std::strcspn(text, " ")] = '\0'; }

// Without the lock, an edit may be rewriting the file right now, or may have
// been killed half-way: while its backup exists, the backup is the whole text.
FILE *open_whole_text(const char *path) {
  FILE *file = xufOpenStanzaBackup(path);
  return file != nullptr ? file : std::fopen(path, "re");
}

}  // namespace

extern "C" ReturnCode xcsReadQMini(const char *qmName, const char *stanza, const char *key,
                                   char *value, uint32_t length, uint32_t *found) noexcept {
  xtrCEI_ENTRY(KJFN_xcsReadQMini);
  ReturnCode rc = 0;
  char path[XCS_MAX_PATH];
  path[0] = '\0';
  if (found != nullptr && *found == 0 && qmName != nullptr && stanza != nullptr && key != nullptr) {
    if (std::strcmp(qmName, "*") == 0) {
      char root[XCS_MAX_PATH];
      uint16_t size = sizeof root;
      if (xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, 10, root, &size) == 0) {
        root[sizeof root - 1] = '\0';
        cut_at_blank(root);
        if (std::snprintf(path, sizeof path, "%s/qm.ini", root) >= static_cast<int>(sizeof path)) path[0] = '\0';
      }
    } else {
      char name[kQMNameMax + 1];
      std::snprintf(name, sizeof name, "%s", qmName);
      cut_at_blank(name);
      rc = xcsGetIniFilename(name, path, sizeof path);
    }
    if (rc == 0) {
      FILE *file = path[0] != '\0' ? open_whole_text(path) : nullptr;
      if (file == nullptr) {
        xtr_text("QM.INI file not opened");
      } else {
        if (find_value(file, stanza, key, value, length)) *found = 1;
        std::fclose(file);
      }
    }
  }
  xtrCEI_EXIT(KJFN_xcsReadQMini, rc);
  return rc;
}

extern "C" ReturnCode xcsReadKJSini(const char *stanza, const char *key, char *value,
                                    uint32_t length) noexcept {
  xtrCEI_ENTRY(KJFN_xcsReadKJSini);
  char path[XCS_MAX_PATH];
  ReturnCode rc = xcsGetIniFilename(nullptr, path, sizeof path);
  if (rc == 0) {
    FILE *file = open_whole_text(path);
    bool got = file != nullptr && stanza != nullptr && key != nullptr &&
               find_value(file, stanza, key, value, length);
    if (file != nullptr) std::fclose(file);
    if (!got) rc = xecU_E_INI_FILE_ERROR;
  }
  if (rc != 0 && value != nullptr && length > 0) value[0] = '\0';
  xtrCEI_EXIT(KJFN_xcsReadKJSini, rc);
  return rc;
}

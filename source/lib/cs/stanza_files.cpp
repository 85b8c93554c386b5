/*
 * Stanza files: the line format, the in-memory stanza (StanzaLine lists), the
 * browse that hands each stanza to a callback and, in edit mode, writes back what
 * the callback leaves, and the names of the machine and queue manager files.
 *
 * A browse in edit mode reads from F.bak (the complete old text) and writes F
 * from its start; the edit protocol of stanza_file_access.cpp guarantees that an
 * interrupted browse is undone by the next editor. Lists are private to the
 * browse: each is freed after its callback returns. No locks other than the
 * file's record lock are taken, and nothing is kept between calls.
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ffst.h"
#include "paths.h"
#include "private_storage.h"
#include "stanza_files.h"
#include "trace.h"

namespace {

constexpr size_t kLineBuffer = xcsSTANZA_LINE_MAX + 1;
constexpr size_t kNameResult = 1024;

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The text area of a line follows its record in the same block.
char *text_area(StanzaLine *line) { return reinterpret_cast<char *>(line + 1); }

// One block for a line record and a text area of the given size.
StanzaLine *xusGetMemory(size_t textLength) {
  xtrCEI_ENTRY(KJFN_xusGetMemory);
  void *p = nullptr;
  StanzaLine *line = nullptr;
  ReturnCode rc = xcsGetMem(24, KJFN_xusGetMemory, static_cast<uint32_t>(sizeof(StanzaLine) + textLength),
                            0, &p);
  if (rc == 0 && p != nullptr) {
    line = static_cast<StanzaLine *>(p);
    std::memset(line, 0, sizeof *line + textLength);
  } else if (p != nullptr) {
    xcsFFSTUnexpectedRC(KJFN_xusGetMemory, 1, rc);
    xcsFreeMem(24, p);
  }
  xtrCEI_EXIT(KJFN_xusGetMemory, line != nullptr ? 0u : rc);
  return line;
}

void free_list(StanzaLine *first) {
  while (first != nullptr) {
    StanzaLine *next = first->next;
    xusDelStanzaLineList(first);
    first = next;
  }
}

// Copies [from, to) into the text area at *at, returns the copy and moves *at on.
char *store(char **at, const char *from, const char *to) {
  char *copy = *at;
  size_t n = static_cast<size_t>(to - from);
  std::memcpy(copy, from, n);
  copy[n] = '\0';
  *at += n + 1;
  return copy;
}

const char *skip_blanks(const char *p, const char *end) {
  while (p < end && is_blank(*p)) ++p;
  return p;
}

const char *trim_end(const char *from, const char *end) {
  while (end > from && is_blank(end[-1])) --end;
  return end;
}

// Reads one piece of a line (at most 2047 characters) and drops its newline. A
// piece that fills the buffer is a line of its own only when the physical line
// goes on; when its newline comes next, that newline ends it, so a line of
// exactly 2047 characters does not grow an empty line behind it.
bool read_line(FILE *file, char *buffer) {
  if (std::fgets(buffer, static_cast<int>(kLineBuffer), file) == nullptr) return false;
  size_t n = std::strlen(buffer);
  if (n > 0 && buffer[n - 1] == '\n') {
    buffer[n - 1] = '\0';
  } else if (n == xcsSTANZA_LINE_MAX) {
    int c = std::fgetc(file);
    if (c != '\n' && c != EOF) std::ungetc(c, file);
  }
  return true;
}

bool write_text(FILE *file, const char *text) { return text == nullptr || std::fputs(text, file) >= 0; }

struct FilenameContext {
  const char *name;
  char result[kNameResult];
};

// Finds the QueueManager stanza whose Name is the sought one and builds the
// path of its qm.ini from Prefix and Directory.
int32_t xuiBuildFilename(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) {
  auto *ctx = static_cast<FilenameContext *>(context);
  bool matched = false;
  const char *prefix = nullptr, *directory = nullptr;
  for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
    if (l->type != xcsLINE_ATTRIBUTE || l->key == nullptr) continue;
    if (std::strcmp(l->key, "Name") == 0 && l->value != nullptr) {
      if (std::strcmp(l->value, ctx->name) != 0) return xcsSTANZA_KEEP_CONTINUE;
      matched = true;
    } else if (std::strcmp(l->key, "Prefix") == 0 && l->value != nullptr) {
      prefix = l->value;
    } else if (std::strcmp(l->key, "Directory") == 0 && l->value != nullptr) {
      directory = l->value;
    }
  }
  if (!matched) return xcsSTANZA_KEEP_CONTINUE;
  if (prefix != nullptr && directory != nullptr) {
    size_t n = std::strlen(prefix);
    const char *slash = (n > 0 && prefix[n - 1] == '/') ? "" : "/";
    int w = std::snprintf(ctx->result, sizeof ctx->result, "%s%sqmgrs/%s/qm.ini", prefix, slash,
                          directory);
    if (w < 0 || static_cast<size_t>(w) >= sizeof ctx->result) ctx->result[0] = '\0';
  }
  return xcsSTANZA_KEEP_STOP;
}

}  // namespace

extern "C" uint32_t xusGetLineType(const char *line) noexcept {
  xtrCEI_ENTRY(KJFN_xusGetLineType);
  uint32_t type = xcsLINE_COMMENT;
  bool text = false, decided = false;
  for (const char *p = line; *p != '\0' && !decided; ++p) {
    if (is_blank(*p)) continue;
    switch (*p) {
      case '#':
      case ';':
        type = text ? xcsLINE_ATTRIBUTE : xcsLINE_COMMENT;
        decided = true;
        break;
      case ':':
        type = xcsLINE_HEADER;
        decided = true;
        break;
      case '=':
        type = xcsLINE_ATTRIBUTE;
        decided = true;
        break;
      default:
        text = true;
    }
  }
  if (!decided) type = text ? xcsLINE_ATTRIBUTE : xcsLINE_COMMENT;
  xtrCEI_EXIT(KJFN_xusGetLineType, type);
  return type;
}

extern "C" StanzaLine *xusAddStanzaLineList(const char *text, uint32_t type) noexcept {
  xtrCEI_ENTRY(KJFN_xusAddStanzaLineList);
  const size_t length = std::strlen(text);
  const char *end = text + length;
  // Key, value and comment are disjoint parts of the line, each with its terminator.
  StanzaLine *line = xusGetMemory(length + 3);
  if (line != nullptr) {
    char *at = text_area(line);
    line->type = type;
    if (type == xcsLINE_HEADER) {
      const char *start = skip_blanks(text, end);
      const char *colon = std::strchr(start, ':');
      if (colon == nullptr) colon = end;
      line->key = store(&at, start, trim_end(start, colon));
      if (colon < end && colon[1] != '\0') line->comment = store(&at, colon + 1, end);
    } else if (type == xcsLINE_ATTRIBUTE) {
      // A value can hold neither '#' nor ';': the first '#' (or, without one, the
      // first ';') starts the comment, together with the blanks just before it.
      const char *mark = std::strchr(text, '#');
      if (mark == nullptr) mark = std::strchr(text, ';');
      const char *stop = end;
      if (mark != nullptr) {
        stop = trim_end(text, mark);
        line->comment = store(&at, stop, end);
      }
      const char *start = skip_blanks(text, stop);
      const char *equals = start;
      while (equals < stop && *equals != '=') ++equals;
      if (equals < stop) {
        line->key = store(&at, start, trim_end(start, equals));
        const char *v = skip_blanks(equals + 1, stop);
        line->value = store(&at, v, trim_end(v, stop));
      } else {
        line->key = store(&at, start, trim_end(start, stop));
      }
    } else {
      line->comment = store(&at, text, end);
    }
  }
  xtrCEI_EXIT(KJFN_xusAddStanzaLineList, line != nullptr ? 0u : static_cast<uint32_t>(xecU_E_INI_FILE_ERROR));
  return line;
}

extern "C" void xusDelStanzaLineList(StanzaLine *line) noexcept {
  xtrCEI_ENTRY(KJFN_xusDelStanzaLineList);
  if (line != nullptr) xcsFreeMem(24, line);
  xtrCEI_EXIT(KJFN_xusDelStanzaLineList, 0);
}

extern "C" ReturnCode xusReadSingleStanza(FILE *file, StanzaLine **first, StanzaLine **header,
                                          StanzaLine **last, uint32_t *lineCounter) noexcept {
  xtrCEI_ENTRY(KJFN_xusReadSingleStanza);
  ReturnCode rc = 0;
  char buffer[kLineBuffer];
  StanzaLine *tail = nullptr;
  long remembered = std::ftell(file);
  *first = *header = *last = nullptr;

  auto append = [&](uint32_t type) -> StanzaLine * {
    StanzaLine *line = xusAddStanzaLineList(buffer, type);
    if (line == nullptr) return nullptr;
    line->lineNumber = (*lineCounter)++;
    if (tail == nullptr)
      *first = line;
    else
      tail->next = line;
    tail = line;
    return line;
  };

  // Up to the header: everything before it travels with this stanza.
  while (rc == 0 && *header == nullptr) {
    if (!read_line(file, buffer)) {
      rc = 2;
      break;
    }
    uint32_t type = xusGetLineType(buffer);
    if (append(type) == nullptr) {
      xcsFFST(24, xtrFID_INDEX(KJFN_xusReadSingleStanza), 1, xecU_E_INI_FILE_ERROR, xcsInserts(),
              nullptr, 0, 0);
      rc = xecU_E_INI_FILE_ERROR;
      break;
    }
    remembered = std::ftell(file);
    if (type == xcsLINE_HEADER) *header = *last = tail;
  }

  // After it: attributes move the end of the stanza on; comments and blank lines
  // only belong to it if no further header follows them.
  while (rc == 0) {
    if (!read_line(file, buffer)) {
      rc = 2;
      break;
    }
    uint32_t type = xusGetLineType(buffer);
    if (type == xcsLINE_HEADER) {
      if (std::fseek(file, remembered, SEEK_SET) != 0) {
        xcsFFST(24, xtrFID_INDEX(KJFN_xusReadSingleStanza), 1, xecU_E_INI_FILE_ERROR, xcsInserts(),
                nullptr, 0, 0);
        rc = xecU_E_INI_FILE_ERROR;
        break;
      }
      StanzaLine *extra = (*last)->next;
      (*last)->next = nullptr;
      for (StanzaLine *l = extra; l != nullptr; l = l->next) --*lineCounter;
      free_list(extra);
      break;
    }
    if (append(type) == nullptr) {
      xcsFFST(24, xtrFID_INDEX(KJFN_xusReadSingleStanza), 1, xecU_E_INI_FILE_ERROR, xcsInserts(),
              nullptr, 0, 0);
      rc = xecU_E_INI_FILE_ERROR;
      break;
    }
    if (type == xcsLINE_ATTRIBUTE) {
      *last = tail;
      remembered = std::ftell(file);
    }
  }

  if (rc != 0 && rc != 2) {
    free_list(*first);
    *first = *header = *last = nullptr;
  }
  xtrCEI_EXIT(KJFN_xusReadSingleStanza, rc);
  return rc;
}

extern "C" ReturnCode xusWriteSingleStanza(FILE *file, StanzaLine *first) noexcept {
  xtrCEI_ENTRY(KJFN_xusWriteSingleStanza);
  ReturnCode rc = 0;
  errno = 0;
  for (StanzaLine *l = first; l != nullptr && rc == 0; l = l->next) {
    bool ok;
    if (l->type == xcsLINE_HEADER) {
      ok = write_text(file, l->key) && write_text(file, ":") && write_text(file, l->comment);
    } else if (l->type == xcsLINE_ATTRIBUTE) {
      ok = write_text(file, "   ") && write_text(file, l->key);
      if (ok && l->value != nullptr) ok = write_text(file, "=") && write_text(file, l->value);
      ok = ok && write_text(file, l->comment);
    } else {
      ok = write_text(file, l->comment);
    }
    if (!ok || !write_text(file, "\n")) {
      char text[128];
      xcsFFST(24, xtrFID_INDEX(KJFN_xusWriteSingleStanza), 1, xecF_E_UNEXPECTED_SYSTEM_RC,
              xcsInserts(static_cast<uint32_t>(errno), 0, nullptr, strerror_r(errno, text, sizeof text)),
              nullptr, xcsFFST_OPT_SYSTEM_CALL, 0);
      rc = xecU_E_INI_FILE_ERROR;
    }
  }
  xtrCEI_EXIT(KJFN_xusWriteSingleStanza, rc);
  return rc;
}

extern "C" ReturnCode xcsBrowseIniCallback(const char *path, uint32_t mode, void *context,
                                           const char *stanzaName, StanzaCallback callback,
                                           uint32_t) noexcept {
  xtrCEI_ENTRY(KJFN_xcsBrowseIniCallback);
  ReturnCode rc = 0;
  FILE *file = nullptr, *backup = nullptr, *in = nullptr;
  bool abandoned = false, failed = false, stopped = false, matched = false;

  if (path == nullptr || callback == nullptr || (mode != xcsINI_READ && mode != xcsINI_EDIT)) {
    xcsFFST(24, xtrFID_INDEX(KJFN_xcsBrowseIniCallback), 2, xecF_E_INVALID_PARAMETER_VALUE,
            xcsInserts(mode, 0, path), nullptr, 0, 0);
    rc = xecU_E_INI_FILE_ERROR;
  } else if (mode == xcsINI_READ) {
    rc = xufOpenIniRead(path, &file);
    in = file;
  } else {
    rc = xufOpenIniEdit(path, &file, &backup);
    in = backup;
  }

  if (rc == 0) {
    std::rewind(in);
    if (mode == xcsINI_EDIT) std::rewind(file);
    FILE *out = mode == xcsINI_EDIT ? file : nullptr;
    uint32_t counter = 1;
    for (;;) {
      StanzaLine *first = nullptr, *header = nullptr, *last = nullptr;
      ReturnCode r = xusReadSingleStanza(in, &first, &header, &last, &counter);
      if ((r == 2 && (first == nullptr || header == nullptr)) || (r != 0 && r != 2)) {
        // A file (or tail) without a header: nothing to hand out, nothing written.
        if (r != 2) {
          rc = r;
          abandoned = failed = true;
        }
        free_list(first);
        break;
      }
      bool stop = false, keep = true;
      if (stanzaName != nullptr && xcsCompareKeyStrings(header->key, stanzaName) != 0) {
        // Not a stanza of the name sought: it stays as it is.
      } else {
        matched = true;
        int32_t answer = callback(context, first, header, last);
        switch (answer) {
          case xcsSTANZA_KEEP:
          case xcsSTANZA_KEEP_CONTINUE:
            break;
          case xcsSTANZA_ABANDON:
            stop = true;
            keep = false;
            abandoned = mode == xcsINI_EDIT;
            break;
          case xcsSTANZA_KEEP_STOP:
            stop = stopped = true;
            break;
          case xcsSTANZA_DROP_STOP:
            stop = stopped = true;
            keep = false;
            break;
          default:
            keep = false;
        }
      }
      if (out != nullptr && keep && !abandoned) {
        ReturnCode w = xusWriteSingleStanza(out, first);
        if (w != 0) {
          rc = w;
          abandoned = failed = true;
          stop = true;
        }
      }
      free_list(first);
      if (stop || r == 2) {
        if (r == 2) stopped = false;  // nothing is left to copy
        break;
      }
    }
  }

  if (file != nullptr && mode == xcsINI_READ) {
    if (xufCloseIniRead(file) != 0 && rc == 0) rc = xecU_E_INI_FILE_ERROR;
  } else if (file != nullptr) {
    if (abandoned) {
      ReturnCode c = xufCloseIniEdit(path, xufRESTORE_ALT, file, backup);
      // A failure keeps its own code once the file is back as it was; an edit the
      // callback abandoned succeeds when the restore does.
      if (!failed || c != 0) rc = c;
    } else {
      if (stopped) {
        // The rest of the old text, from where the reading stopped, unchanged.
        char block[kLineBuffer];
        size_t n;
        while (rc == 0 && (n = std::fread(block, 1, sizeof block, backup)) > 0) {
          errno = 0;
          if (std::fwrite(block, 1, n, file) != n) {
            char text[128];
            xcsFFST(24, xtrFID_INDEX(KJFN_xcsBrowseIniCallback), 1, xecF_E_UNEXPECTED_SYSTEM_RC,
                    xcsInserts(static_cast<uint32_t>(errno), 0, path, strerror_r(errno, text, sizeof text),
                               "fputs to the this file failed"),
                    nullptr, xcsFFST_OPT_SYSTEM_CALL, 0);
            rc = xecU_E_INI_FILE_ERROR;
          }
        }
        if (rc == 0 && std::ferror(backup)) rc = xecU_E_INI_FILE_ERROR;
      }
      if (rc != 0) {
        xufCloseIniEdit(path, xufRESTORE_ALT, file, backup);
      } else if (xufCloseIniEdit(path, xufKEEP, file, backup) != 0) {
        rc = xecU_E_INI_FILE_ERROR;
      }
    }
  }

  if (rc == 0 && stanzaName != nullptr && !matched) rc = xecU_W_KEY_NOT_FOUND;
  xtrCEI_EXIT(KJFN_xcsBrowseIniCallback, rc);
  return rc;
}

extern "C" ReturnCode xcsAddStanza(const char *path, StanzaLine *first, uint32_t) noexcept {
  xtrCEI_ENTRY(KJFN_xcsAddStanza);
  FILE *file = nullptr, *backup = nullptr;
  ReturnCode rc = xufOpenIniEdit(path, &file, &backup);
  if (rc == 0) {
    errno = 0;
    if (std::fseek(file, 0, SEEK_END) != 0) {
      xcsFFSTSystemCall(KJFN_xcsAddStanza, 1, "fseek", errno);
      rc = xecU_E_INI_FILE_ERROR;
    } else {
      rc = xusWriteSingleStanza(file, first);
    }
    if (rc != 0) {
      xufCloseIniEdit(path, xufRESTORE, file, backup);
    } else {
      rc = xufCloseIniEdit(path, xufKEEP, file, backup);
    }
  }
  xtrCEI_EXIT(KJFN_xcsAddStanza, rc);
  return rc;
}

extern "C" StanzaLine *xcsAddNewIniAttribute(StanzaLine *after, const char *key,
                                             const char *value) noexcept {
  xtrCEI_ENTRY(KJFN_xcsAddNewIniAttribute);
  StanzaLine *line = nullptr;
  if (key != nullptr) {
    size_t k = std::strlen(key), v = value != nullptr ? std::strlen(value) : 0;
    line = xusGetMemory(k + 1 + v + 1);
    if (line != nullptr) {
      char *at = text_area(line);
      line->type = xcsLINE_ATTRIBUTE;
      line->key = store(&at, key, key + k);
      if (value != nullptr) line->value = store(&at, value, value + v);
      if (after != nullptr) {
        line->next = after->next;
        after->next = line;
      }
    }
  }
  xtrCEI_EXIT(KJFN_xcsAddNewIniAttribute, line != nullptr ? 0u : static_cast<uint32_t>(xecU_E_INI_FILE_ERROR));
  return line;
}

extern "C" uint32_t xcsDeleteIniAttribute(const char *key, StanzaLine *header) noexcept {
  xtrCEI_ENTRY(KJFN_xcsDeleteIniAttribute);
  uint32_t removed = 0;
  if (key != nullptr && header != nullptr) {
    StanzaLine *previous = header;
    while (StanzaLine *l = previous->next) {
      if (l->type == xcsLINE_ATTRIBUTE && l->key != nullptr && std::strcmp(l->key, key) == 0) {
        previous->next = l->next;
        xusDelStanzaLineList(l);
        ++removed;
      } else {
        previous = l;
      }
    }
  }
  xtrCEI_EXIT(KJFN_xcsDeleteIniAttribute, removed);
  return removed;
}

extern "C" int32_t xcsCompareKeyStrings(const char *a, const char *b) noexcept {
  xtrCEI_ENTRY(KJFN_xcsCompareKeyStrings);
  xtrPARMS(KJFN_xcsCompareKeyStrings, 0, "+++ String 1 = %s", a != nullptr ? a : "(null)");
  xtrPARMS(KJFN_xcsCompareKeyStrings, 0, "+++ String 2 = %s", b != nullptr ? b : "(null)");
  int32_t result = 0;
  if (a == nullptr || b == nullptr) {
    result = -1;
  } else {
    // The same order as strcmp of the upper-cased copies, without the copies.
    for (;; ++a, ++b) {
      int ca = std::toupper(static_cast<unsigned char>(*a));
      int cb = std::toupper(static_cast<unsigned char>(*b));
      if (ca != cb || ca == 0) {
        result = (static_cast<unsigned char>(ca) > static_cast<unsigned char>(cb)) -
                 (static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb));
        break;
      }
    }
  }
  xtrCEI_EXIT(KJFN_xcsCompareKeyStrings, static_cast<uint32_t>(result));
  return result;
}

extern "C" ReturnCode xcsGetWorkPath(char *buffer, uint32_t length) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetWorkPath);
  ReturnCode rc = xcsBuildPath(xcsPATH_DATA_ROOT, nullptr, buffer, length) == 0
                      ? 0u
                      : static_cast<ReturnCode>(xecU_E_INI_FILE_ERROR);
  xtrCEI_EXIT(KJFN_xcsGetWorkPath, rc);
  return rc;
}

extern "C" ReturnCode xcsGetIniFilename(const char *qmName, char *path, uint32_t length) noexcept {
  xtrCEI_ENTRY(KJFN_xcsGetIniFilename);
  ReturnCode rc = 0;
  char machine[XCS_MAX_PATH];
  if (path == nullptr || length == 0 || xcsBuildPath(xcsPATH_KJS_INI, nullptr, machine, sizeof machine) != 0) {
    rc = xecU_E_INI_FILE_ERROR;
  } else {
    xtrPARMS(KJFN_xcsGetIniFilename, 0, "KJS.INI full name : %s", machine);
    if (qmName == nullptr) {
      if (std::snprintf(path, length, "%s", machine) >= static_cast<int>(length)) rc = xecU_E_INI_FILE_ERROR;
    } else {
      FilenameContext ctx;
      ctx.name = qmName;
      ctx.result[0] = '\0';
      rc = xcsBrowseIniCallback(machine, xcsINI_READ, &ctx, "QueueManager", xuiBuildFilename, 0);
      if (rc == 0) {
        if (ctx.result[0] == '\0' ||
            std::snprintf(path, length, "%s", ctx.result) >= static_cast<int>(length)) {
          rc = xecU_E_INI_FILE_ERROR;
        } else {
          xtrPARMS(KJFN_xcsGetIniFilename, 0, "Full QM.INI filename : %s", path);
        }
      } else if (rc != xecU_W_KEY_NOT_FOUND && rc != xecU_W_INI_ACCESS_DENIED &&
                 rc != xecU_E_INI_FILE_ERROR && rc != xecU_E_INI_FILE_NOT_FOUND) {
        xcsFFST(24, xtrFID_INDEX(KJFN_xcsGetIniFilename), 1, xecF_E_UNEXPECTED_RC,
                xcsInserts(rc, 0, qmName, machine),
                xcsDumpList({{"Subpool name", qmName, static_cast<uint32_t>(std::strlen(qmName))},
                             {"Ini path/file name", machine, static_cast<uint32_t>(std::strlen(machine))}}),
                0, 0);
        rc = xecU_E_INI_FILE_ERROR;
      }
    }
  }
  if (rc != 0 && path != nullptr && length > 0) path[0] = '\0';
  xtrCEI_EXIT(KJFN_xcsGetIniFilename, rc);
  return rc;
}

/*
 * Line lists that the utilities build for the files they write, and the
 * report of a bad line (configuration_files.h).
 *
 * A built line is one block of private storage (component 33): the StanzaLine
 * followed by its key and value. No locks.
 */
#include <cstring>

#include "configuration_files.h"
#include "ffst.h"
#include "messages.h"
#include "private_storage.h"
#include "trace.h"

extern "C" ReturnCode zutAllocateStanzaLine(StanzaLine **line, uint32_t type, const char *key,
                                            const char *value) noexcept {
  xtrFNC_ENTRY(KJFN_zutAllocateStanzaLine);
  ReturnCode rc = 0;
  const size_t k = key != nullptr ? std::strlen(key) + 1 : 0;
  const size_t v = value != nullptr ? std::strlen(value) + 1 : 0;
  void *p = nullptr;
  *line = nullptr;
  rc = xcsGetMem(33, KJFN_zutAllocateStanzaLine, static_cast<uint32_t>(sizeof(StanzaLine) + k + v), 0, &p);
  if (rc == 0 && p != nullptr) {
    auto *l = static_cast<StanzaLine *>(p);
    std::memset(l, 0, sizeof *l);
    char *text = reinterpret_cast<char *>(l + 1);
    l->type = type;
    if (key != nullptr) {
      std::memcpy(text, key, k);
      // A comment line carries its text as the comment.
      if (type == xcsLINE_COMMENT)
        l->comment = text;
      else
        l->key = text;
      text += k;
    }
    if (value != nullptr) {
      std::memcpy(text, value, v);
      l->value = text;
    }
    *line = l;
  } else {
    if (p != nullptr) xcsFreeMem(33, p);
    xcsFFSTUnexpectedRC(KJFN_zutAllocateStanzaLine, 1, rc);
    rc = krcE_STORAGE_NOT_AVAILABLE;
  }
  xtrFNC_EXIT(KJFN_zutAllocateStanzaLine, rc);
  return rc;
}

extern "C" void zutwFreeStanzaLines(StanzaLine *first) noexcept {
  xtrFNC_ENTRY(KJFN_zutwFreeStanzaLines);
  while (first != nullptr) {
    StanzaLine *next = first->next;
    xcsFreeMem(33, first);
    first = next;
  }
  xtrFNC_EXIT(KJFN_zutwFreeStanzaLines, 0);
}

extern "C" void zutReportStanzaLine(const zutStanzaContext *context, ReturnCode message,
                                    const StanzaLine *line) noexcept {
  MessageInserts inserts =
      xcsInserts(line != nullptr ? line->lineNumber : 0, 0, context->Path != nullptr ? context->Path : "",
                 line != nullptr && line->key != nullptr ? line->key : "",
                 line != nullptr && line->value != nullptr ? line->value : "");
  (void)xcsDisplayMessageForSubpool(context->Subpool, message, inserts, xcsDEST_ERRLOG_2);
}

extern "C" void zutInitStanzaContext(zutStanzaContext *context, SubpoolHandle subpool, const char *path,
                                      const char *qmName, uint32_t kind, uint32_t action,
                                      uint32_t fileKind) noexcept {
  xtrFNC_ENTRY(KJFN_zutInitStanzaContext);
  std::memset(context, 0, sizeof *context);
  std::memcpy(context->StrucId, "ZUSC", 4);
  context->Subpool = subpool;
  context->Path = path;
  context->QMName = qmName;
  context->Kind = kind;
  context->Action = action;
  context->FileKind = fileKind;
  xtrFNC_EXIT(KJFN_zutInitStanzaContext, 0);
}

extern "C" int zutiWritableValue(const char *value, size_t limit) noexcept {
  if (value == nullptr || value[0] == '\0' || std::strlen(value) > limit) return 0;
  // A line break would start a line of the writer's choosing; '#' and ';' start a comment.
  return std::strpbrk(value, "\n\r#;") == nullptr ? 1 : 0;
}

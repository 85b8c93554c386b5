/*
 * The scanner of the command-script language: one command text, read token
 * by token in the mode the grammar is in.
 *
 *   command  verbs, object types, attribute keywords, "(", separators
 *   name     names, generic names, quoted strings, ")"; blanks and commas skipped
 *   value    "(", value words, unsigned numbers, ")"; blanks and commas skipped
 *   number   "(", unsigned numbers, ")"; blanks and commas skipped
 *   display  object types, display keywords (some with their "("), "(", separators
 *
 * In command and display mode a run of blanks, tabs and commas is one
 * separator token. Keywords match in any case, and the longest keyword the
 * text begins with is taken: there is no catch-all word, so a character that
 * begins no keyword is a stray token by itself (DEFINX is DEF and a stray I).
 * The keyword sets are built at compile time from script_vocabulary.h.
 *
 * Characters are decoded with mbrtowc in the process's LC_CTYPE (a program
 * calls setlocale(LC_CTYPE, "") first); a byte that does not decode counts
 * as one character. Positions count characters, bytes never matter to the
 * user. The scanner never reads past the text's terminating NUL.
 *
 * A scanner belongs to one parse; no locks.
 */
#ifndef KJSC_SCRIPTS_SCRIPT_SCANNER_H
#define KJSC_SCRIPTS_SCRIPT_SCANNER_H

#include <cstdint>
#include <cwchar>
#include <string_view>

#include "request_builders.h"

namespace usc {

enum class Mode : uint8_t { Command, Name, Value, Number, Display };

enum class TokenKind : uint8_t {
  End,        // the end of the text
  Separator,  // command and display mode
  Open,       // "("
  Close,      // ")"
  Keyword,    // `keyword` is the table's spelling
  Name,       // `text` is the tracked copy: upper case, or a quoted string as written
  Generic,    // a name or quoted string that holds a "*"
  Number,     // `number`, saturated far above every range
  Word,       // a value word; `keyword` is its spelling
  Stray,      // a character (or a refused value word) that begins no token
  Failed,     // no storage for a name's copy (AKJ8103(E) is set)
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::string_view keyword;
  Text text;
  int64_t number = 0;
  bool help = false;  // a stray "?"
};

class Scanner {
 public:
  // Starts at the text's first character in command mode, at position 0.
  Scanner(const char *text, ParseRequest &request) noexcept;

  // The next token in the given mode; its characters, and the blanks skipped
  // before it, count towards the position.
  Token Next(Mode mode) noexcept;

  // Characters consumed so far, the last token included.
  int32_t Position() const noexcept { return position_; }

 private:
  size_t CharacterLength(const char *at) noexcept;
  void Consume(const char *to, int32_t characters) noexcept;
  Token Keyword(Mode mode) noexcept;
  Token NameToken() noexcept;
  Token QuotedString() noexcept;
  Token DecConvert() noexcept;
  Token Stray() noexcept;
  Token ValueWord() noexcept;
  bool handleString(const char *from, const char *to, Token &token) noexcept;
  bool handleQString(const char *from, const char *to, Token &token) noexcept;

  const char *at_;
  const char *end_;
  int32_t position_ = 0;
  std::mbstate_t state_{};
  ParseRequest &request_;
};

}  // namespace usc

#endif

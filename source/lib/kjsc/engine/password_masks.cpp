/*
 * Channel passwords in text a script shows: the echo of its lines and the
 * command text printed after a syntax error. The value of PASSWORD(...) is
 * written as asterisks, its parentheses and quotes stay; the keyword may be
 * written in any case and with blanks before its parenthesis, as the
 * language reads it. A value that continues on the next line of a command
 * stays masked there: the state carries from one piece to the next.
 *
 * Also the character counting the parser's positions use, so that a
 * position can be turned into bytes of the text.
 *
 * No state of its own: each mask belongs to its caller.
 */
#include <cstring>
#include <cwchar>

#include "script_engine.h"

namespace usc {

namespace {

constexpr char kKeyword[] = "PASSWORD";
constexpr size_t kKeywordLength = sizeof kKeyword - 1;

char upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void PasswordMask::Apply(char *text, size_t length) noexcept {
  for (size_t i = 0; i < length; ++i) {
    char &c = text[i];
    switch (at) {
      case At::Text:
        if (upper(c) == kKeyword[matched]) {
          if (++matched == kKeywordLength) {
            at = At::Keyword;
            matched = 0;
          }
        } else {
          matched = upper(c) == kKeyword[0] ? 1 : 0;
        }
        break;
      case At::Keyword:
        if (c == '(') {
          at = At::Value;
        } else if (c != ' ' && c != '\t') {
          at = At::Text;
          matched = upper(c) == kKeyword[0] ? 1 : 0;
        }
        break;
      case At::Value:
        // A doubled quote inside a quoted value leaves and enters the quotes again: both stay visible.
        if (c == '\'')
          at = At::Quoted;
        else if (c == ')')
          at = At::Text;
        else
          c = '*';
        break;
      case At::Quoted:
        if (c == '\'')
          at = At::Value;
        else
          c = '*';
        break;
    }
  }
}

size_t ByteOffsetOfCharacters(const char *text, size_t characters) noexcept {
  std::mbstate_t state{};
  const size_t length = std::strlen(text);
  size_t at = 0;
  for (size_t counted = 0; counted < characters && at < length; ++counted) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    wchar_t wide;
    const size_t n = std::mbrtowc(&wide, text + at, length - at, &state);
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      state = std::mbstate_t{};
      ++at;
    } else {
      at += n;
    }
  }
  return at;
}

}  // namespace usc

/*
 * The scanner (modes and token rules in script_scanner.h) and its keyword
 * sets, built at compile time from the vocabulary: every spelling of the
 * verbs, object types, attributes, options and second-form commands for
 * command mode; the object types and display keywords for display mode; the
 * value words and the refused words for value mode. A set is sorted by first
 * letter and, within a letter, longest first, so the first keyword of a
 * letter's bucket that the text begins with is the longest one.
 *
 * Names and quoted strings are copied into the parse's tracked storage.
 * No state beyond the scanner object; no locks.
 */
#include "script_scanner.h"

#include <algorithm>
#include <array>

#include "script_vocabulary.h"

namespace usc {

namespace {

/* ---- the keyword sets ------------------------------------------------------------ */

constexpr size_t kMostSpellings = 1024;

template <typename Visit>
constexpr void each_attribute_set(Visit &&visit) {
  for (const QueueType &q : kQueueTypes) {
    visit(q.define);
    visit(q.alter);
  }
  for (const ChannelType &c : kChannelTypes) {
    visit(c.define);
    visit(c.alter);
  }
  for (const AttributeSet *s : {&kProcessDefineSet, &kProcessAlterSet, &kNamelistDefineSet, &kNamelistAlterSet,
                                &kQMgrSet})
    visit(*s);
  const AttributeGroup options[] = {kDeleteQLocalOptions,  kDeleteChannelOptions, kPingChannelOptions,
                                    kStartChinitOptions,   kStartListenerOptions, kStopChannelOptions,
                                    kResetChannelOptions,  kResolveChannelOptions, kResetClusterOptions,
                                    kSuspendOptions,       kSecondFormResolveOptions, kTypeKeywords};
  for (const AttributeGroup &g : options) visit(AttributeSet{{g}});
}

template <typename Add>
constexpr void command_spellings(Add &&add) {
  for (const VerbWord &v : kVerbs)
    for (std::string_view s : v.spellings) add(s);
  for (const ObjectType &o : kObjectTypes)
    for (std::string_view s : o.spellings) add(s);
  each_attribute_set([&](const AttributeSet &set) {
    for (const AttributeGroup &g : set.groups)
      for (const Attribute &a : g)
        for (std::string_view s : a.spellings) add(s);
  });
  for (const SecondFormCommand &c : kSecondForms) {
    add(c.word);
    for (const Spellings &leading : c.leading)
      for (std::string_view s : leading) add(s);
  }
}

template <typename Add>
constexpr void display_spellings(Add &&add) {
  for (const ObjectType &o : kObjectTypes)
    for (std::string_view s : o.spellings) add(s);
  for (const DisplayObject &d : kDisplayObjects) {
    for (std::string_view s : d.spellings) add(s);
    for (const DisplayKeyword &k : d.keywords)
      for (std::string_view s : k.spellings) add(s);
  }
}

template <typename Add>
constexpr void value_spellings(Add &&add) {
  auto words = [&](ValueWords list) {
    for (const ValueWord &w : list) add(w.word);
  };
  each_attribute_set([&](const AttributeSet &set) {
    for (const AttributeGroup &g : set.groups)
      for (const Attribute &a : g) words(a.words);
  });
  for (const DisplayObject &d : kDisplayObjects)
    for (const DisplayKeyword &k : d.keywords) words(k.words);
  for (std::string_view s : kRefusedValueWords) add(s);
}

struct Distinct {
  std::array<std::string_view, kMostSpellings> words{};
  size_t count = 0;
  constexpr void operator()(std::string_view s) {
    if (s.empty()) return;
    for (size_t i = 0; i < count; ++i)
      if (words[i] == s) return;
    if (count == words.size()) throw "more spellings than a keyword set holds";
    words[count++] = s;
  }
};

template <typename Spellings>
constexpr size_t count_of(Spellings spellings) {
  Distinct d;
  spellings(d);
  return d.count;
}

constexpr size_t kLetters = 26;

template <size_t N>
struct KeywordSet {
  std::array<std::string_view, N> words{};
  std::array<uint16_t, kLetters + 1> bucket{};  // words of letter L: bucket[L] up to bucket[L + 1]
};

constexpr bool before(std::string_view a, std::string_view b) {
  if (a[0] != b[0]) return a[0] < b[0];
  if (a.size() != b.size()) return a.size() > b.size();
  return a < b;
}

template <size_t N, typename Spellings>
constexpr KeywordSet<N> make_set(Spellings spellings) {
  Distinct d;
  spellings(d);
  KeywordSet<N> set;
  for (size_t i = 0; i < N; ++i) {
    if (d.words[i][0] < 'A' || d.words[i][0] > 'Z') throw "a keyword begins with a letter";
    set.words[i] = d.words[i];
  }
  std::sort(set.words.begin(), set.words.end(), before);
  size_t i = 0;
  for (size_t letter = 0; letter <= kLetters; ++letter) {
    while (i < N && static_cast<size_t>(set.words[i][0] - 'A') < letter) ++i;
    set.bucket[letter] = static_cast<uint16_t>(i);
  }
  return set;
}

constexpr auto kCommandSpellings = [](auto &add) { command_spellings(add); };
constexpr auto kDisplaySpellings = [](auto &add) { display_spellings(add); };
constexpr auto kValueSpellings = [](auto &add) { value_spellings(add); };

constexpr auto kCommandKeywords = make_set<count_of(kCommandSpellings)>(kCommandSpellings);
constexpr auto kDisplayKeywords = make_set<count_of(kDisplaySpellings)>(kDisplaySpellings);
constexpr auto kValueWords = make_set<count_of(kValueSpellings)>(kValueSpellings);

static_assert(kCommandKeywords.words.size() > 200 && kDisplayKeywords.words.size() > 150 &&
                  kValueWords.words.size() > 60,
              "the keyword sets hold the vocabulary");
static_assert(kCommandKeywords.bucket[kLetters] == kCommandKeywords.words.size(), "every keyword is in a bucket");

/* ---- characters -------------------------------------------------------------------- */

constexpr bool separator(char c) { return c == ' ' || c == '\t' || c == ','; }
constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '.' || c == '/' || c == '%' ||
         c == '_' || c == '*';
}
constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Numbers saturate here: above every range, far below overflow.
constexpr int64_t kNumberCeiling = int64_t{1} << 40;

template <size_t N>
std::string_view longest(const KeywordSet<N> &set, const char *at, const char *end) {
  const char first = upper(*at);
  if (first < 'A' || first > 'Z') return {};
  const size_t letter = static_cast<size_t>(first - 'A');
  const size_t room = static_cast<size_t>(end - at);
  for (size_t i = set.bucket[letter]; i < set.bucket[letter + 1]; ++i) {
    const std::string_view word = set.words[i];
    if (word.size() > room) continue;
    size_t j = 1;
    while (j < word.size() && upper(at[j]) == word[j]) ++j;
    if (j == word.size()) return word;
  }
  return {};
}

}  // namespace

/* ---- the scanner ------------------------------------------------------------------ */

// yylex_initialise: the whole text, command mode, position 0.
Scanner::Scanner(const char *text, ParseRequest &request) noexcept
    : at_(text), end_(text + std::char_traits<char>::length(text)), request_(request) {}

size_t Scanner::CharacterLength(const char *at) noexcept {
  if (static_cast<unsigned char>(*at) < 0x80) return 1;
  wchar_t decoded;
  const size_t n = std::mbrtowc(&decoded, at, static_cast<size_t>(end_ - at), &state_);
  if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
    // Not a character of this locale: the byte stands for itself.
    state_ = std::mbstate_t{};
    return 1;
  }
  return n;
}

void Scanner::Consume(const char *to, int32_t characters) noexcept {
  at_ = to;
  position_ += characters;
}

// yylex.
Token Scanner::Next(Mode mode) noexcept {
  const bool skipping = mode == Mode::Name || mode == Mode::Value || mode == Mode::Number;
  if (skipping) {
    const char *p = at_;
    while (p < end_ && separator(*p)) ++p;
    Consume(p, static_cast<int32_t>(p - at_));
  }
  Token token;
  if (at_ >= end_) return token;
  const char c = *at_;
  if (!skipping && separator(c)) {
    const char *p = at_;
    while (p < end_ && separator(*p)) ++p;
    Consume(p, static_cast<int32_t>(p - at_));
    token.kind = TokenKind::Separator;
    return token;
  }
  if (c == '(' && mode != Mode::Name) {
    Consume(at_ + 1, 1);
    token.kind = TokenKind::Open;
    return token;
  }
  if (c == ')' && skipping) {
    Consume(at_ + 1, 1);
    token.kind = TokenKind::Close;
    return token;
  }
  switch (mode) {
    case Mode::Command:
    case Mode::Display:
      return Keyword(mode);
    case Mode::Name:
      if (c == '\'') return QuotedString();
      if (name_character(c)) return NameToken();
      return Stray();
    case Mode::Value:
      if (digit(c)) return DecConvert();
      return ValueWord();
    case Mode::Number:
      if (digit(c)) return DecConvert();
      return Stray();
  }
  return Stray();
}

Token Scanner::Keyword(Mode mode) noexcept {
  const std::string_view word = mode == Mode::Display ? longest(kDisplayKeywords, at_, end_)
                                                      : longest(kCommandKeywords, at_, end_);
  if (word.empty()) return Stray();
  Consume(at_ + word.size(), static_cast<int32_t>(word.size()));
  Token token;
  token.kind = TokenKind::Keyword;
  token.keyword = word;
  return token;
}

Token Scanner::ValueWord() noexcept {
  const std::string_view word = longest(kValueWords, at_, end_);
  if (word.empty()) return Stray();
  Consume(at_ + word.size(), static_cast<int32_t>(word.size()));
  Token token;
  token.kind = TokenKind::Word;
  token.keyword = word;
  for (std::string_view refused : kRefusedValueWords)
    if (word == refused) token.kind = TokenKind::Stray;
  return token;
}

Token Scanner::Stray() noexcept {
  Token token;
  token.kind = TokenKind::Stray;
  token.help = *at_ == '?';
  Consume(at_ + CharacterLength(at_), 1);
  return token;
}

// DecConvert.
Token Scanner::DecConvert() noexcept {
  Token token;
  token.kind = TokenKind::Number;
  const char *p = at_;
  for (; p < end_ && digit(*p); ++p) token.number = std::min(token.number * 10 + (*p - '0'), kNumberCeiling);
  Consume(p, static_cast<int32_t>(p - at_));
  return token;
}

Token Scanner::NameToken() noexcept {
  const char *p = at_;
  bool generic = false;
  for (; p < end_ && name_character(*p); ++p) generic = generic || *p == '*';
  Token token;
  token.kind = generic ? TokenKind::Generic : TokenKind::Name;
  if (!handleString(at_, p, token)) token.kind = TokenKind::Failed;
  Consume(p, static_cast<int32_t>(p - at_));
  return token;
}

Token Scanner::QuotedString() noexcept {
  // Find the closing quote, stepping over whole characters so that no byte
  // inside a multibyte character is taken for a quote.
  const char *p = at_ + 1;
  int32_t characters = 1;
  bool closed = false;
  while (p < end_) {
    if (*p == '\'') {
      if (p + 1 < end_ && p[1] == '\'') {
        p += 2;
        characters += 2;
        continue;
      }
      ++p;
      ++characters;
      closed = true;
      break;
    }
    p += CharacterLength(p);
    ++characters;
  }
  state_ = std::mbstate_t{};
  // An unclosed quote begins no token: the parse stops at it.
  if (!closed) return Stray();
  Token token;
  token.kind = std::find(at_ + 1, p - 1, '*') != p - 1 ? TokenKind::Generic : TokenKind::Name;
  if (!handleQString(at_ + 1, p - 1, token)) token.kind = TokenKind::Failed;
  Consume(p, characters);
  return token;
}

bool Scanner::handleString(const char *from, const char *to, Token &token) noexcept {
  const auto length = static_cast<size_t>(to - from);
  auto *copy = static_cast<char *>(upyMalloc(request_.chain, length, &request_.syntaxReason));
  if (copy == nullptr) return false;
  for (size_t i = 0; i < length; ++i) copy[i] = upper(from[i]);
  token.text = {copy, static_cast<int32_t>(length)};
  return true;
}

bool Scanner::handleQString(const char *from, const char *to, Token &token) noexcept {
  auto *copy = static_cast<char *>(upyMalloc(request_.chain, static_cast<size_t>(to - from), &request_.syntaxReason));
  if (copy == nullptr) return false;
  int32_t n = 0;
  for (const char *p = from; p < to; ++p) {
    copy[n++] = *p;
    if (*p == '\'') ++p;  // a doubled quote stands for one
  }
  token.text = {copy, n};
  return true;
}

}  // namespace usc

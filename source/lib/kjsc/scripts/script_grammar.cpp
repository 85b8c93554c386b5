/*
 * The grammar of the command-script language, by recursive descent over the
 * scanner's tokens with one token of look-ahead; every token is read in the
 * mode the grammar needs next, which is the mode the scanner's rules put it
 * in. Main form:
 *
 *   command     := [sep] verb sep object [sep] "(" name ")" {sep attribute} [sep]
 *   attribute   := keyword | keyword [sep] "(" value ")" | keyword"(" word ")"
 *
 * with the objects and attributes of each verb taken from the vocabulary;
 * DISPLAY switches to display mode and its own keywords. Second form: a
 * command word, its leading parameters in a fixed order, then attributes.
 *
 * The language nests nothing, so nothing here recurses on the text: any
 * input, however deep its parentheses, fails at the first token that does
 * not fit, with the stack of a single command.
 *
 * The builders run as each piece is read; the command finishers when the
 * whole command has been read, since LIKE may come last. No state outside
 * the parse; no locks.
 */
#include "script_grammar.h"

#include <algorithm>
#include <iterator>

#include "kjm_rc.h"
#include "script_vocabulary.h"

namespace usc {

namespace {

// The identifier of the queue type where the grammar places it itself; in definitions the
// finishers do so.
constexpr int32_t kQueueType = 20;
// With this set Attributes finds no keyword, so it accepts just the end of the text after at most
// one separator.
constexpr AttributeSet kNoAttributes{};

bool spelled(const Spellings &spellings, std::string_view word) { return spellings.spells(word); }

// The first matching row wins, so the order of a table matters where two rows accept the same
// word. The result points into the table itself.
template <typename Rows>
auto find_spelled(const Rows &rows, std::string_view word) -> decltype(&*std::begin(rows)) {
  for (const auto &row : rows)
    if (spelled(row.spellings, word)) return &row;
  return nullptr;
}

// An object without a row gives 0.
int32_t help_index(Object object) {
  for (const ObjectType &o : kObjectTypes)
    if (o.object == object) return o.helpIndex;
  return 0;
}

// QueueTypeValue uses the result without a null test, so each value among the words of
// kQueueTypeKeyword needs a row in kQueueTypes.
const QueueType *queue_type(int32_t type) {
  for (const QueueType &q : kQueueTypes)
    if (q.type == type) return &q;
  return nullptr;
}

// Null for an object that is no queue, which is how Definition tells queues from the rest.
const QueueType *queue_type(Object object) {
  for (const QueueType &q : kQueueTypes)
    if (q.object == object) return &q;
  return nullptr;
}

// ChannelTypeValue uses the result without a null test, so each value among the words of
// kChannelTypeKeyword needs a row in kChannelTypes.
const ChannelType *channel_type(int32_t type) {
  for (const ChannelType &c : kChannelTypes)
    if (c.type == type) return &c;
  return nullptr;
}

// The word must match exactly; unlike keywords, values have no alternative spellings here.
const ValueWord *find_word(ValueWords words, std::string_view word) {
  for (const ValueWord &w : words)
    if (w.word == word) return &w;
  return nullptr;
}

// A keyword token may carry its "(" as the last character. That parenthesis is then already
// consumed, and the reader of the value must not expect another.
bool ends_with_parenthesis(std::string_view word) { return !word.empty() && word.back() == '('; }

// Each method reads the tokens of its piece and returns true once they fit and the builders have
// accepted them. A false ends the whole parse: no method steps back to try another reading. The &&
// chains rely on this, since their order is both the order of the text and the order in which the
// request is filled.
class Grammar {
 public:
  Grammar(Scanner &scanner, ParseRequest &request, uscSyntaxError &error)
      : scanner_(scanner), r_(request), error_(error) {}

  bool Command();
  // The parse stopped at a stray "?": the user asks what may come there.
  bool StoppedAtQuestionMark() const { return t_.kind == TokenKind::Stray && t_.help; }

 private:
  // The end of the text is a token like any other and gives true, so callers still have to test
  // the kind.
  bool Read(Mode mode) {
    t_ = scanner_.Next(mode);
    return t_.kind != TokenKind::Failed;
  }
  bool Is(TokenKind kind) const { return t_.kind == kind; }
  // A builder's result: 0 goes on, 1 ends the parse with its code.
  static bool Built(int32_t result) { return result == 0; }

  bool MainForm(Verb verb);
  bool SecondFormCommand(const usc::SecondFormCommand &command);
  bool Definition(const ObjectType &object, bool alter);
  bool Delete(const ObjectType &object);
  bool Other(Verb verb, const ObjectType &object);
  bool Display();
  bool EndOfCommand();

  // The separator is required here, whereas ObjectName and EndOfCommand merely permit one.
  bool Separator(Mode mode) { return Read(mode) && Is(TokenKind::Separator); }
  // sep keyword, or the end of the text after at most one separator.
  enum class Step { Keyword, End, Fail };
  // A keyword that follows a ")" directly fails, because the first token must be a separator.
  // Trailing blanks are no error: they give a separator and then the end. Two separator tokens in
  // a row would fail.
  Step NextAttribute(Mode mode) {
    if (!Read(mode)) return Step::Fail;
    if (Is(TokenKind::End)) return Step::End;
    if (!Is(TokenKind::Separator) || !Read(mode)) return Step::Fail;
    if (Is(TokenKind::End)) return Step::End;
    return Is(TokenKind::Keyword) ? Step::Keyword : Step::Fail;
  }
  bool ObjectName(Mode mode, bool genericAllowed, Text &name);
  bool NameInParentheses(bool genericAllowed, Text &name);
  bool Leading(const Spellings &spellings, Text &name);
  const ValueWord *TypeWord(const Attribute &keyword);
  bool ChannelTypeValue(int32_t slot, const ChannelType *&type);
  bool QueueTypeValue(const QueueType *&type);
  bool WordValue(const Attribute &a, bool opened, int64_t &value, int32_t &minimum, int32_t &maximum);
  bool Attributes(const AttributeSet &set);
  bool AttributeValue(const Attribute &a, bool withParenthesis);
  bool PlaceInteger(const Attribute &a, int64_t value, int32_t minimum, int32_t maximum);
  bool DisplayValue(const DisplayKeyword &k, bool withParenthesis);
  // Returns true so that it can close an && chain; the command code is thus set only when
  // everything before it succeeded. It serves commands without a finisher in request_builders.
  bool Finish(int32_t command) {
    r_.command = command;
    return true;
  }

  Scanner &scanner_;
  ParseRequest &r_;
  // Its indexes are filled as soon as a word is recognised, so a parse that fails later still
  // tells how far the command was understood.
  uscSyntaxError &error_;
  // The current token. Each Read replaces it, so a value needed later has to be copied out first.
  Token t_;
};

bool Grammar::Command() {
  if (!Read(Mode::Command)) return false;
  if (Is(TokenKind::Separator) && !Read(Mode::Command)) return false;
  if (!Is(TokenKind::Keyword)) return false;
  // The main form's verbs are tried first; a word found in both tables would be read as a verb of
  // the main form.
  for (const VerbWord &v : kVerbs)
    if (spelled(v.spellings, t_.keyword)) {
      error_.VerbIndex = static_cast<int32_t>(v.verb);
      return MainForm(v.verb);
    }
  // These words are compared exactly, without alternative spellings. One word names both verb and
  // object, so both indexes are known at once.
  for (const usc::SecondFormCommand &c : kSecondForms)
    if (c.word == t_.keyword) {
      error_.VerbIndex = static_cast<int32_t>(c.verb);
      error_.ObjectIndex = c.objectIndex;
      return SecondFormCommand(c);
    }
  return false;
}

// The end of the text, after at most one separator.
bool Grammar::EndOfCommand() {
  if (!Read(Mode::Command)) return false;
  if (Is(TokenKind::Separator) && !Read(Mode::Command)) return false;
  return Is(TokenKind::End);
}

// [sep] "(" name ")": the object name of a command, or a value in parentheses.
bool Grammar::ObjectName(Mode mode, bool genericAllowed, Text &name) {
  // The optional separator costs a second read in the same mode, so that "(" is read alike with or
  // without it.
  if (!Read(mode)) return false;
  if (Is(TokenKind::Separator) && !Read(mode)) return false;
  return Is(TokenKind::Open) && NameInParentheses(genericAllowed, name);
}

// name ")" after the "(".
bool Grammar::NameInParentheses(bool genericAllowed, Text &name) {
  if (!Read(Mode::Name)) return false;
  // An empty "()" fails here, since ")" is not a name. A generic name is a token kind of its own
  // and is refused unless the caller allows it.
  if (!(Is(TokenKind::Name) || (genericAllowed && Is(TokenKind::Generic)))) return false;
  // Taken before the ")" is read into t_. The bytes lie in tracked storage, so the copied pointer
  // stays good until the request is ended.
  name = t_.text;
  return Read(Mode::Name) && Is(TokenKind::Close);
}

// sep keyword "(" name ")": a leading parameter of the second form.
bool Grammar::Leading(const Spellings &spellings, Text &name) {
  // The keyword is fixed by the position, so leading parameters given in another order fail as a
  // syntax error.
  if (!Separator(Mode::Command) || !Read(Mode::Command) || !Is(TokenKind::Keyword) ||
      !spelled(spellings, t_.keyword))
    return false;
  return ObjectName(Mode::Command, false, name);
}

// sep KEYWORD "(" word of a type keyword, or null; the ")" is the caller's to read,
// so that the help knows the type as soon as its word is read.
const ValueWord *Grammar::TypeWord(const Attribute &keyword) {
  if (!Separator(Mode::Command) || !Read(Mode::Command) || !Is(TokenKind::Keyword) ||
      !spelled(keyword.spellings, t_.keyword))
    return nullptr;
  // The scanner changes to value mode once the keyword has been read, so that the type comes back
  // as a Word token.
  if (!Read(Mode::Value) || !Is(TokenKind::Open) || !Read(Mode::Value) || !Is(TokenKind::Word)) return nullptr;
  return find_word(keyword.words, t_.keyword);
}

// sep CHLTYPE "(" type ")": the channel type that leads a channel's attributes.
bool Grammar::ChannelTypeValue(int32_t slot, const ChannelType *&type) {
  const ValueWord *word = TypeWord(kChannelTypeKeyword);
  if (word == nullptr) return false;
  type = channel_type(word->value);
  error_.ChannelTypeIndex = type->helpIndex;
  // The type is stored before the attributes are read. The slot is the caller's choice: 1 for a
  // change, 2 for a create or copy.
  return Read(Mode::Value) && Is(TokenKind::Close) &&
         Built(AddReqIntParm(r_, kChannelTypeKeyword.parameter, word->value, slot, word->value, word->value));
}

// sep QTYPE "(" type ")" of the second form; the finisher places the type.
bool Grammar::QueueTypeValue(const QueueType *&type) {
  // Nothing is stored here, because the slot of the type depends on whether the command is a copy;
  // AddDefQAttrs and AddAltQAttrs decide that.
  const ValueWord *word = TypeWord(kQueueTypeKeyword);
  if (word == nullptr) return false;
  type = queue_type(word->value);
  // Replaces the index set from the command word with that of the particular queue type, whose
  // attributes come next.
  error_.ObjectIndex = help_index(type->object);
  return Read(Mode::Value) && Is(TokenKind::Close);
}

// "(" word ")" or, where allowed, "(" number ")"; opened: the "(" came with the keyword.
bool Grammar::WordValue(const Attribute &a, bool opened, int64_t &value, int32_t &minimum, int32_t &maximum) {
  if (!opened && !(Read(Mode::Value) && Is(TokenKind::Open))) return false;
  if (!Read(Mode::Value)) return false;
  if (Is(TokenKind::Word)) {
    const ValueWord *word = find_word(a.words, t_.keyword);
    if (word == nullptr) return false;
    // A word's value becomes its own range, so it passes even outside the limits for numbers. If a
    // word stood for -1 and numbers ran from 0 to 100, the word would be accepted and a typed -1
    // refused.
    value = minimum = maximum = word->value;
  } else if (Is(TokenKind::Number) && a.numberToo) {
    value = t_.number;
    // The limits are only handed on; the check is made in the builder, which has its own code for
    // a value out of range.
    minimum = a.minimum;
    maximum = a.maximum;
  } else {
    return false;
  }
  return Read(Mode::Value) && Is(TokenKind::Close);
}

// The table row decides whether the value joins the optional area in reading order or takes a
// fixed slot in front of it.
bool Grammar::PlaceInteger(const Attribute &a, int64_t value, int32_t minimum, int32_t maximum) {
  return Built(a.slot == kOptionalArea ? AddIntParm(r_, a.parameter, value, minimum, maximum)
                                       : AddReqIntParm(r_, a.parameter, value, a.slot, minimum, maximum));
}

// {sep attribute} [sep] end, each keyword looked up in the set's groups.
bool Grammar::Attributes(const AttributeSet &set) {
  // Each round reads one separator and one keyword, and AttributeValue consumes whatever belongs
  // to it. The identifiers recorded by the builders then show which required attributes were
  // given, so the second loop must run after the first.
  for (Step step; (step = NextAttribute(Mode::Command)) != Step::End;) {
    if (step == Step::Fail) return false;
    const Attribute *found = nullptr;
    // The groups are searched in order and the first match is kept; a later group cannot override
    // a keyword of an earlier one.
    for (const AttributeGroup &g : set.groups)
      for (const Attribute &a : g)
        if (found == nullptr && spelled(a.spellings, t_.keyword)) found = &a;
    // The flag tells the value's reader whether the "(" is already consumed.
    if (found == nullptr || !AttributeValue(*found, ends_with_parenthesis(t_.keyword))) return false;
  }
  // A required attribute missing fails where the command ends.
  for (const AttributeGroup &g : set.groups)
    for (const Attribute &a : g)
      if ((a.effect & kRequired) != 0 &&
          std::find(r_.integerIds, r_.integerIds + r_.integerCount, a.parameter) == r_.integerIds + r_.integerCount &&
          std::find(r_.stringIds, r_.stringIds + r_.stringCount, a.parameter) == r_.stringIds + r_.stringCount)
        return false;
  return true;
}

bool Grammar::AttributeValue(const Attribute &a, bool withParenthesis) {
  switch (a.form) {
    case ValueForm::Switch:
      // The keyword alone stands for a value, so nothing more is read.
      return PlaceInteger(a, a.value, a.value, a.value);
    case ValueForm::SwitchOrWord:
    case ValueForm::Word: {
      // Only a "(" attached to the keyword opens a value. If a separator stands between them, the
      // keyword counts as a plain switch, and the "(" then fails in NextAttribute because it is
      // not a keyword.
      if (a.form == ValueForm::SwitchOrWord && !withParenthesis) return PlaceInteger(a, a.value, a.value, a.value);
      int64_t value = 0;
      int32_t minimum = 0, maximum = 0;
      return WordValue(a, withParenthesis, value, minimum, maximum) && PlaceInteger(a, value, minimum, maximum);
    }
    case ValueForm::Number: {
      if (!Read(Mode::Number) || !Is(TokenKind::Open) || !Read(Mode::Number) || !Is(TokenKind::Number)) return false;
      const int64_t value = t_.number;
      // The ")" is read before the value is placed, so a missing parenthesis is a syntax error
      // even when the number is also out of range.
      return Read(Mode::Number) && Is(TokenKind::Close) && PlaceInteger(a, value, a.minimum, a.maximum);
    }
    case ValueForm::Name: {
      Text text;
      if (!ObjectName(Mode::Command, true, text)) return false;
      // The finisher reads the kind after the last attribute. In DEFINE QLOCAL(B) LIKE(A) this
      // turns the create into a copy, so B is placed in slot 1 as the target and the queue type in
      // slot 2.
      if ((a.effect & kMakesCopy) != 0) r_.kind = kCopy;
      // AddDefChlAttrs tests this flag for the channel types that need a transmission queue.
      if ((a.effect & kNamesXmitQ) != 0) r_.xmitqGiven = true;
      return Built(a.slot == kOptionalArea ? AddStrParm(r_, a.parameter, text, a.maximum)
                                           : AddReqStrParm(r_, a.parameter, text, a.maximum, a.slot));
    }
    case ValueForm::Ignored: {
      Text text;
      // The value must be well formed but is then dropped. No identifier is recorded, so a repeat
      // is not refused.
      return ObjectName(Mode::Command, true, text);
    }
    case ValueForm::NameList: {
      if (!Read(Mode::Command)) return false;
      if (Is(TokenKind::Separator) && !Read(Mode::Command)) return false;
      if (!Is(TokenKind::Open)) return false;
      // The list is emptied before the first entry, as AddStrList appends to whatever it finds.
      AddStrZList(r_);
      for (;;) {
        if (!Read(Mode::Name)) return false;
        // A ")" right after the "(" ends the loop with no entries and gives an empty list, which
        // is valid. The end of the text is neither a name nor a ")", so an unclosed list fails on
        // the next line.
        if (Is(TokenKind::Close)) break;
        if (!(Is(TokenKind::Name) || Is(TokenKind::Generic)) || !Built(AddStrList(r_, t_.text))) return false;
      }
      // A maxCount of 0 means that the number of entries has no limit of its own.
      return Built(a.maxCount > 0 ? AddStrListMaxParm(r_, a.parameter, a.maximum, a.maxCount)
                                  : AddStrListParm(r_, a.parameter, a.maximum));
    }
  }
  return false;
}

bool Grammar::MainForm(Verb verb) {
  // END and DISPLAY branch off before the object is read: END has none, and DISPLAY needs its
  // tokens in another mode.
  if (verb == Verb::End) return EndOfCommand() && Finish(0);
  if (verb == Verb::Display) return Display();
  if (!Separator(Mode::Command) || !Read(Mode::Command) || !Is(TokenKind::Keyword)) return false;
  const ObjectType *object = find_spelled(kObjectTypes, t_.keyword);
  if (object == nullptr) return false;
  // Set before the verb is matched with the object, so the index is there even when the verb does
  // not apply to that object.
  error_.ObjectIndex = object->helpIndex;
  switch (verb) {
    case Verb::Define:
      return Definition(*object, false);
    case Verb::Alter:
      // AddNlAttrs has no other way to tell a change from a create, so the kind is set before any
      // finisher runs.
      r_.kind = kChange;
      return Definition(*object, true);
    case Verb::Delete:
      return Delete(*object);
    default:
      return Other(verb, *object);
  }
}

// DEFINE and ALTER: the object's attributes, then its finisher.
bool Grammar::Definition(const ObjectType &object, bool alter) {
  Text name;
  // All queue types share this path and differ only in their attribute sets. The name is kept
  // aside until the attributes are read, so a name that is too long is reported after any error
  // among them.
  if (const QueueType *q = queue_type(object.object))
    return ObjectName(Mode::Command, false, name) && Attributes(alter ? q->alter : q->define) &&
           Built((alter ? AddAltQAttrs : AddDefQAttrs)(r_, q->type, name));
  switch (object.object) {
    case Object::Process:
      return ObjectName(Mode::Command, false, name) && Attributes(alter ? kProcessAlterSet : kProcessDefineSet) &&
             Built((alter ? AddAltProAttrs : AddDefProAttrs)(r_, name));
    case Object::Namelist:
      return ObjectName(Mode::Command, false, name) && Attributes(alter ? kNamelistAlterSet : kNamelistDefineSet) &&
             Built(AddNlAttrs(r_, name));
    case Object::Channel: {
      // Set by ChannelTypeValue and used further along the same && chain, which stops before the
      // first use when no type was read.
      const ChannelType *type = nullptr;
      // A definition's type waits in slot 2 until LIKE is known; the finisher moves it for a create.
      return ObjectName(Mode::Command, false, name) && ChannelTypeValue(alter ? 1 : 2, type) &&
             Attributes(alter ? type->alter : type->define) &&
             Built((alter ? AddAltChlAttrs : AddDefChlAttrs)(r_, name));
    }
    case Object::QMgr:
      // Only ALTER applies to the queue manager. It takes no name, and its request has no finisher
      // to set the command.
      return alter && Attributes(kQMgrSet) && Finish(KJCMD_CHANGE_Q_MGR);
    default:
      return false;
  }
}

// The names go in before the options, as a deletion has no LIKE that could change their slot.
bool Grammar::Delete(const ObjectType &object) {
  Text name;
  switch (object.object) {
    // The type takes slot 1, so it stays ahead of the options, which may follow in any order.
    case Object::QLocal:
      return ObjectName(Mode::Command, false, name) && Built(AddReqStrParm(r_, KJCA_Q_NAME, name, 48, 0)) &&
             Built(AddReqIntParm(r_, kQueueType, KJQT_LOCAL, 1, KJQT_LOCAL, KJQT_LOCAL)) &&
             Attributes({{kDeleteQLocalOptions}}) && Finish(KJCMD_DELETE_Q);
    case Object::QModel:
    case Object::QAlias:
    case Object::QRemote:
      // The type goes into the optional area instead of slot 1. It still follows the name
      // directly, because slots 1 to 4 are empty and no attributes are accepted.
      return ObjectName(Mode::Command, false, name) && Built(AddReqStrParm(r_, KJCA_Q_NAME, name, 48, 0)) &&
             Built(AddIntParm(r_, kQueueType, object.queueType, object.queueType, object.queueType)) &&
             Attributes(kNoAttributes) && Finish(KJCMD_DELETE_Q);
    case Object::Process:
      return ObjectName(Mode::Command, false, name) && Built(AddReqStrParm(r_, KJCA_PROCESS_NAME, name, 48, 0)) &&
             Attributes(kNoAttributes) && Finish(KJCMD_DELETE_PROCESS);
    case Object::Namelist:
      return ObjectName(Mode::Command, false, name) && Built(AddReqStrParm(r_, 2010, name, 48, 0)) &&
             Attributes(kNoAttributes) && Finish(KJCMD_DELETE_NAMELIST);
    case Object::Channel:
      // Channel names are limited to 20 bytes; the other objects deleted here allow 48.
      return ObjectName(Mode::Command, false, name) && Built(AddReqStrParm(r_, 3501, name, 20, 0)) &&
             Attributes({{kDeleteChannelOptions}}) && Finish(KJCMD_DELETE_CHANNEL);
    default:
      return false;
  }
}

// CLEAR, PING, START, STOP, RESET, RESOLVE, RESUME, SUSPEND and REFRESH.
bool Grammar::Other(Verb verb, const ObjectType &object) {
  Text name;
  // Shared by the channel commands, which differ in options and command code. Each case tests the
  // object first, so the name is not read for an object the verb does not take.
  auto channel = [&](const AttributeSet &options, int32_t command) {
    return ObjectName(Mode::Command, false, name) && Built(AddReqStrParm(r_, 3501, name, 20, 0)) &&
           Attributes(options) && Finish(command);
  };
  // RESUME and SUSPEND: QMGR, a separator, then CLUSTER or CLUSNL with its name.
  auto cluster_of_qmgr = [&](const AttributeSet &options, int32_t command) {
    if (!Separator(Mode::Command) || !Read(Mode::Command) || !Is(TokenKind::Keyword)) return false;
    // An id of 0 marks any other word and ends the chain before a name is read. Both words have to
    // be written in full.
    const int32_t id = t_.keyword == "CLUSTER" ? KJCA_CLUSTER_NAME : t_.keyword == "CLUSNL" ? KJCA_CLUSTER_NAMELIST : 0;
    return id != 0 && ObjectName(Mode::Command, false, name) && Built(AddReqStrParm(r_, id, name, 48, 0)) &&
           Attributes(options) && Finish(command);
  };
  const Object o = object.object;
  switch (verb) {
    // A known object that does not go with the verb gives false without a builder's code, and so
    // an ordinary syntax error.
    case Verb::Clear:
      return o == Object::QLocal && ObjectName(Mode::Command, false, name) &&
             Built(AddReqStrParm(r_, KJCA_Q_NAME, name, 48, 0)) && Attributes(kNoAttributes) &&
             Finish(KJCMD_CLEAR_Q);
    case Verb::Ping:
      // No parameter is stored, so the finished request is the header alone with a count of 0.
      if (o == Object::QMgr) return Attributes(kNoAttributes) && Finish(KJCMD_PING_Q_MGR);
      return o == Object::Channel && channel({{kPingChannelOptions}}, KJCMD_PING_CHANNEL);
    case Verb::Start:
      if (o == Object::Chinit) return Attributes({{kStartChinitOptions}}) && Finish(KJCMD_START_CHANNEL_INIT);
      if (o == Object::Listener)
        return Attributes({{kStartListenerOptions}}) && Finish(KJCMD_START_CHANNEL_LISTENER);
      return o == Object::Channel && channel(kNoAttributes, KJCMD_START_CHANNEL);
    case Verb::Stop:
      return o == Object::Channel && channel({{kStopChannelOptions}}, KJCMD_STOP_CHANNEL);
    case Verb::Reset:
      // A cluster's name may take 48 bytes and goes through its own chain, as the lambda above is
      // fixed to channel names.
      if (o == Object::Cluster)
        return ObjectName(Mode::Command, false, name) && Built(AddReqStrParm(r_, KJCA_CLUSTER_NAME, name, 48, 0)) &&
               Attributes({{kResetClusterOptions}}) && Finish(KJCMD_RESET_CLUSTER);
      return o == Object::Channel && channel({{kResetChannelOptions}}, KJCMD_RESET_CHANNEL);
    case Verb::Resolve:
      return o == Object::Channel && channel({{kResolveChannelOptions}}, KJCMD_RESOLVE_CHANNEL);
    case Verb::Resume:
      return o == Object::QMgr && cluster_of_qmgr(kNoAttributes, KJCMD_RESUME_Q_MGR_CLUSTER);
    case Verb::Suspend:
      return o == Object::QMgr && cluster_of_qmgr({{kSuspendOptions}}, KJCMD_SUSPEND_Q_MGR_CLUSTER);
    case Verb::Refresh:
      return o == Object::Cluster && ObjectName(Mode::Command, false, name) &&
             Built(AddStrParm(r_, KJCA_CLUSTER_NAME, name, 48)) && Attributes(kNoAttributes) &&
             Finish(KJCMD_REFRESH_CLUSTER);
    default:
      return false;
  }
}

bool Grammar::Display() {
  if (!Separator(Mode::Display) || !Read(Mode::Display) || !Is(TokenKind::Keyword)) return false;
  // Gives the help an index even when the object turns out not to be one that can be displayed;
  // the index of the display object replaces it below.
  if (const ObjectType *o = find_spelled(kObjectTypes, t_.keyword)) error_.ObjectIndex = o->helpIndex;
  const DisplayObject *d = find_spelled(kDisplayObjects, t_.keyword);
  if (d == nullptr) return false;
  error_.ObjectIndex = help_index(d->object);
  // A nameParameter of 0 marks an object that is displayed without a name.
  if (d->nameParameter != 0) {
    Text name;
    // In the first case the "(" came with the keyword; in the second it is a token of its own,
    // perhaps after a separator.
    const bool named = ends_with_parenthesis(t_.keyword) ? NameInParentheses(true, name)
                                                          : ObjectName(Mode::Display, true, name);
    if (!named) return false;
    // Decided from the text of the name. The choice of default attributes below depends on it.
    r_.generic = std::find(name.bytes, name.bytes + name.length, '*') != name.bytes + name.length;
    if (!Built(AddReqStrParm(r_, d->nameParameter, name, d->nameMaximum, 0))) return false;
  }
  // Rows for one particular queue type send it in slot 1; a queueType of 0 sends none. A later
  // type filter for that slot is then refused as a repeat.
  if (d->queueType != 0 && !Built(AddReqIntParm(r_, kQueueType, d->queueType, 1, d->queueType, d->queueType)))
    return false;
  for (Step step; (step = NextAttribute(Mode::Display)) != Step::End;) {
    if (step == Step::Fail) return false;
    const DisplayKeyword *k = find_spelled(d->keywords, t_.keyword);
    if (k == nullptr || !DisplayValue(*k, ends_with_parenthesis(t_.keyword))) return false;
  }
  // Without a list of attributes a specific name asks for everything and a
  // generic one for the defaults of its object; after a list come the names.
  if (r_.selectorCount > 0) {
    // The count may stem from ALL as well. The name's selector is then added too, but AddDspAttrs
    // sends the single value for everything.
    if (d->nameSelector != kNoSelector && !Built(AddListIntParm(r_, d->nameSelector))) return false;
  } else if (!r_.generic && d->specificAll) {
    if (!Built(AddListIntParm(r_, KJIACF_ALL))) return false;
    // Has to go with the selector added above: AddDspAttrs looks at this flag only when at least
    // one selector is recorded.
    r_.allAttributes = true;
  } else if (r_.generic) {
    // A specific name without specificAll reaches neither branch, so no list is sent for it.
    for (int32_t selector : d->genericDefault)
      if (!Built(AddListIntParm(r_, selector))) return false;
  }
  // Comes last because the list structure is sized from the final number of selectors.
  return Built(AddDspAttrs(r_, d->command, d->listParameter));
}

bool Grammar::DisplayValue(const DisplayKeyword &k, bool withParenthesis) {
  switch (k.form) {
    case DisplayForm::Selector:
      return Built(AddListIntParm(r_, k.selector));
    case DisplayForm::All:
      // The flag makes AddDspAttrs send the one value; the selector keeps the count above 0 and
      // makes a second ALL a duplicate.
      r_.allAttributes = true;
      return Built(AddListIntParm(r_, k.selector));
    case DisplayForm::Ignored:
      // The keyword is accepted without a value and leaves no trace in the request.
      return true;
    case DisplayForm::NameFilter: {
      Text name;
      const bool named = withParenthesis ? NameInParentheses(true, name) : ObjectName(Mode::Display, true, name);
      // A filter restricts what is shown and, through its selector, also asks for that attribute.
      // One with kNoSelector leaves the count alone, so the defaults in Display can still apply.
      return named && Built(AddReqStrParm(r_, k.parameter, name, k.maximum, k.slot)) &&
             (k.selector == kNoSelector || Built(AddListIntParm(r_, k.selector)));
    }
    case DisplayForm::TypeFilter: {
      // The word is read at once, so the "(" must have come as part of the keyword.
      if (!Read(Mode::Value) || !Is(TokenKind::Word)) return false;
      const ValueWord *word = find_word(k.words, t_.keyword);
      if (word == nullptr || !Read(Mode::Value) || !Is(TokenKind::Close)) return false;
      return Built(AddReqIntParm(r_, k.parameter, word->value, k.slot, word->value, word->value)) &&
             (k.selector == kNoSelector || Built(AddListIntParm(r_, k.selector)));
    }
    case DisplayForm::SlotValue:
      // The keyword itself stands for the value, so nothing is read. Two such keywords for the
      // same slot exclude each other.
      return Built(AddReqIntParm(r_, k.parameter, k.value, k.slot, k.value, k.value));
  }
  return false;
}

bool Grammar::SecondFormCommand(const usc::SecondFormCommand &c) {
  Text name, to;
  const QueueType *q = nullptr;
  const ChannelType *type = nullptr;
  const Spellings &first = c.leading[0];
  const Spellings &second = c.leading[1];
  // The from-object of a copy goes into slot 0 and makes the command a copy.
  auto from = [&](int32_t id, int32_t maximum) {
    // The source can be stored at once, since slot 0 is its place whatever follows. The target
    // waits in `to` for the finisher, which puts it in slot 1 because the kind is now a copy.
    if (!Leading(first, name) || !Built(AddReqStrParm(r_, id, name, maximum, 0))) return false;
    r_.kind = kCopy;
    return Leading(second, to);
  };
  // Definitions, changes and the deletions and clearing of processes and queues are handled here;
  // the channel operations and the two start commands fall through to the second switch.
  switch (c.form) {
    case SecondForm::CreateProcess:
      return Leading(first, name) && Attributes(kProcessDefineSet) && Built(AddDefProAttrs(r_, name));
    case SecondForm::CopyProcess:
      // Create and copy share their attributes and finisher; the kind set by the lambda selects
      // the command code.
      return from(3003, 48) && Attributes(kProcessDefineSet) && Built(AddDefProAttrs(r_, to));
    case SecondForm::ChangeProcess:
      r_.kind = kChange;
      return Leading(first, name) && Attributes(kProcessAlterSet) && Built(AddAltProAttrs(r_, name));
    case SecondForm::DeleteProcess:
      return Leading(first, name) && Built(AddReqStrParm(r_, KJCA_PROCESS_NAME, name, 48, 0)) &&
             Attributes(kNoAttributes) && Finish(KJCMD_DELETE_PROCESS);
    case SecondForm::CreateQueue:
      // QueueTypeValue must come before Attributes, as q stays null until the type is read and
      // decides which attributes are allowed.
      return Leading(first, name) && QueueTypeValue(q) && Attributes(q->define) &&
             Built(AddDefQAttrs(r_, q->type, name));
    case SecondForm::CopyQueue:
      return from(KJCACF_FROM_Q_NAME, 48) && QueueTypeValue(q) && Attributes(q->define) &&
             Built(AddDefQAttrs(r_, q->type, to));
    case SecondForm::ChangeQueue:
      r_.kind = kChange;
      return Leading(first, name) && QueueTypeValue(q) && Attributes(q->alter) &&
             Built(AddAltQAttrs(r_, q->type, name));
    case SecondForm::DeleteQueue:
      // This form names no queue type, so KJQT_ALL is sent where the main form sends the type of
      // its object.
      return Leading(first, name) && Built(AddReqStrParm(r_, KJCA_Q_NAME, name, 48, 0)) &&
             Built(AddIntParm(r_, kQueueType, KJQT_ALL, KJQT_ALL, KJQT_ALL)) && Attributes(kNoAttributes) &&
             Finish(KJCMD_DELETE_Q);
    case SecondForm::ClearQueue:
      return Leading(first, name) && Built(AddReqStrParm(r_, KJCA_Q_NAME, name, 48, 0)) &&
             Attributes(kNoAttributes) && Finish(KJCMD_CLEAR_Q);
    case SecondForm::CreateChannel:
      // The type waits in slot 2 because LIKE may still follow among the attributes;
      // AddDefChlAttrs moves it to slot 1 if the command remains a create.
      return Leading(first, name) && ChannelTypeValue(2, type) && Attributes(type->define) &&
             Built(AddDefChlAttrs(r_, name));
    case SecondForm::CopyChannel:
      return from(3007, 20) && ChannelTypeValue(2, type) && Attributes(type->define) &&
             Built(AddDefChlAttrs(r_, to));
    case SecondForm::ChangeChannel:
      r_.kind = kChange;
      // A change cannot become a copy, so the type goes straight to slot 1.
      return Leading(first, name) && ChannelTypeValue(1, type) && Attributes(type->alter) &&
             Built(AddAltChlAttrs(r_, name));
    default:
      break;
  }
  // The channel operations: CHLNAME, then the options of the main form's command.
  auto channel = [&](const AttributeSet &options, int32_t command) {
    // Differs from the lambda in Other in how the name is read: here it has a keyword of its own,
    // which Leading checks.
    return Leading(first, name) && Built(AddReqStrParm(r_, 3501, name, 20, 0)) && Attributes(options) &&
           Finish(command);
  };
  switch (c.form) {
    case SecondForm::DeleteChannel:
      return channel(kNoAttributes, KJCMD_DELETE_CHANNEL);
    case SecondForm::StopChannel:
      return channel({{kStopChannelOptions}}, KJCMD_STOP_CHANNEL);
    case SecondForm::PingChannel:
      return channel({{kPingChannelOptions}}, KJCMD_PING_CHANNEL);
    case SecondForm::ResetChannel:
      return channel({{kResetChannelOptions}}, KJCMD_RESET_CHANNEL);
    case SecondForm::ResolveChannel:
      // This command has its own option table, unlike the other channel operations, which share
      // theirs with the main form.
      return channel({{kSecondFormResolveOptions}}, KJCMD_RESOLVE_CHANNEL);
    case SecondForm::StartChannel:
      return channel(kNoAttributes, KJCMD_START_CHANNEL);
    case SecondForm::StartChinit:
      // The initiation queue is a leading parameter here and must be given; it goes into slot 0
      // and no options follow.
      return Leading(first, name) && Built(AddReqStrParm(r_, KJCA_INITIATION_Q_NAME, name, 48, 0)) &&
             Attributes(kNoAttributes) && Finish(KJCMD_START_CHANNEL_INIT);
    case SecondForm::StartListener:
      return Attributes(kNoAttributes) && Finish(KJCMD_START_CHANNEL_LISTENER);
    default:
      return false;
  }
}

}  // namespace

// Expects a request that uscBeginRequest has prepared, since the reason set there is what a plain
// syntax error leaves unchanged. On false the request may be partly filled.
bool yyparse(Scanner &scanner, ParseRequest &request, uscSyntaxError &error) noexcept {
  Grammar grammar(scanner, request, error);
  if (grammar.Command()) return true;
  // A "?" counts as a request for help only while the reason is still the general syntax error; a
  // specific code from a builder or from storage takes precedence.
  error.HelpRequested = grammar.StoppedAtQuestionMark() && request.syntaxReason == urcMS_SYNTAX_ERROR ? 1 : 0;
  return false;
}

}  // namespace usc

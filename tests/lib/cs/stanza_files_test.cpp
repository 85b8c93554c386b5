// Stanza files: the line format, browsing and editing through callbacks, the
// edit protocol across a crash, and editors in several processes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common_services.h"
#include "kjm_test.h"
#include "paths.h"
#include "stanza_files.h"

namespace {

// Tests here write their own starting text under path(), run an edit or a read through the
// library, and compare the file byte for byte afterwards. The edit protocol keeps its backup and
// scratch copy beside the file, as File() + ".bak" and File() + ".tmp", so checking those two
// names shows whether an edit has tidied up.
class StanzaFiles : public kjmtest::KjmTest {
 protected:
  std::string File() const { return path("test.ini"); }
};

// False on any failure of stat, not just a missing name.
bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// What record() saw, and the one answer it should give. With answerFor left at -1 no call matches,
// so every stanza gets 0.
struct Seen {
  std::vector<std::string> headers;
  std::vector<uint32_t> lines;  // number of the header line of each stanza
  int answerFor = -1;           // stanza index whose answer is `answer`
  int32_t answer = 0;
  int calls = 0;
};

int32_t record(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) {
  auto *s = static_cast<Seen *>(context);
  s->headers.push_back(header->key);
  s->lines.push_back(header->lineNumber);
  // The index is compared before it is counted up: answerFor 1 gives its answer on the second
  // stanza, and calls is 2 after it.
  return s->calls++ == s->answerFor ? s->answer : 0;
}

// Types are 0 for a stanza header, 1 for an attribute and 2 for a comment or blank line. The rows
// pin the borders between them: "  Name: x=y" is a header because the colon comes before the
// equals sign, while "key=a:b" is an attribute. A '#' starts a comment even in mid-word, but ';'
// does so only after a blank, so "a=b;c#d" has the value "b;c" and the comment "#d".
TEST_F(StanzaFiles, LinesAreParsedAndWrittenInTheirNormalForm) {
  const struct {
    const char *line;
    uint32_t type;
    const char *key, *value, *comment, *written;
  } cases[] = {
      {"key = value # note", 1, "key", "value", " # note", "   key=value # note"},
      {"a=b;c#d", 1, "a", "b;c", "#d", "   a=b;c#d"},
      {"x=y ; note", 1, "x", "y", " ; note", "   x=y ; note"},
      {"  Name: x=y", 0, "Name", nullptr, " x=y", "Name: x=y"},
      {"QueueManager   :", 0, "QueueManager", nullptr, nullptr, "QueueManager:"},
      {"key=a:b", 1, "key", "a:b", nullptr, "   key=a:b"},
      {"\tlonely text  ", 1, "lonely text", nullptr, nullptr, "   lonely text"},
      {"empty =   ", 1, "empty", "", nullptr, "   empty="},
      {"  # a comment", 2, nullptr, nullptr, "  # a comment", "  # a comment"},
      {";another", 2, nullptr, nullptr, ";another", ";another"},
      {"   ", 2, nullptr, nullptr, "   ", "   "},
      {"", 2, nullptr, nullptr, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    uint32_t type = xusGetLineType(c.line);
    EXPECT_EQ(type, c.type);
    StanzaLine *l = xusAddStanzaLineList(c.line, type);
    ASSERT_NE(l, nullptr);
    // Null and empty are different results: "empty =" has the value "" and is written with its
    // equals sign, while "lonely text" has a null value and is written without one.
    auto same = [](const char *got, const char *want) {
      return want == nullptr ? got == nullptr : got != nullptr && std::strcmp(got, want) == 0;
    };
    EXPECT_TRUE(same(l->key, c.key)) << (l->key ? l->key : "(none)");
    EXPECT_TRUE(same(l->value, c.value)) << (l->value ? l->value : "(none)");
    EXPECT_TRUE(same(l->comment, c.comment)) << (l->comment ? l->comment : "(none)");
    FILE *f = tmpfile();
    ASSERT_EQ(xusWriteSingleStanza(f, l), 0u);
    rewind(f);
    char out[256] = "";
    // fgets keeps the newline, so even the empty line reads back as "\n" and is told apart from
    // nothing written.
    ASSERT_NE(fgets(out, sizeof out, f), nullptr);
    EXPECT_EQ(std::string(out), std::string(c.written) + "\n");
    fclose(f);
    xusDelStanzaLineList(l);
  }
}

// The key line is 7 + 2000 = 2007 characters and stays whole. The second line is 3 + 3000 = 3003
// characters, so it is cut after 2047 and its remaining 956 characters come back as a line of
// their own, which makes three attributes from two lines of text.
TEST_F(StanzaFiles, LongLinesFitTheirLineAndArePiecedAt2047) {
  // A value longer than any fixed text area of a line.
  std::string value(2000, 'v');
  std::string longLine(3000, 'z');
  kjmtest::WriteFile(File(), "S:\n   key=" + value + "\n   " + longLine + "\n");
  struct Got {
    std::vector<std::string> keys, values;
  } got;
  // The lambda captures nothing so that it can be passed as a plain callback; its results travel
  // through the context pointer. Null keys and values are replaced before they reach std::string,
  // which must not be built from null.
  auto collect = [](void *context, StanzaLine *, StanzaLine *header, StanzaLine *) -> int32_t {
    auto *g = static_cast<Got *>(context);
    for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
      g->keys.push_back(l->key != nullptr ? l->key : "");
      g->values.push_back(l->value != nullptr ? l->value : "(none)");
    }
    return 0;
  };
  ASSERT_EQ(xcsBrowseIniCallback(File().c_str(), xcsINI_READ, &got, nullptr, collect), 0u);
  ASSERT_EQ(got.keys.size(), 3u);
  EXPECT_EQ(got.values[0], value);
  EXPECT_EQ(got.keys[1].size() + 3, 2047u) << "the first piece: three blanks and 2044 characters";
  EXPECT_EQ(got.keys[2].size(), 3000u - 2044u);
}

const char *kThree =
    "# machine settings\n"
    "First:\n"
    "   a=1\n"
    "   b=2 # two\n"
    "\n"
    "; before the second\n"
    "Second:\n"
    "   c=3\n"
    "Third:   trailing\n"
    "   d=4\n"
    "# the end\n";

// The number of calls separates answers that stop from those that go on: 12 on the second stanza
// ends the calls at 2 although Third follows, while 11 on the first still leads to 3. A dropped
// stanza takes the comments above it along, so 11 on First also removes "# machine settings" but
// leaves the lines above Second.
TEST_F(StanzaFiles, CallbackResultsDecideWhatAnEditWritesBack) {
  const struct {
    const char *name;
    int answerFor;
    int32_t answer;
    const char *after;
    int calls;
  } cases[] = {
      {"12 drops one stanza (with the comments before it) and copies the rest unchanged", 1, 12,
       "# machine settings\nFirst:\n   a=1\n   b=2 # two\nThird:   trailing\n   d=4\n# the end\n", 2},
      {"9 leaves the file byte for byte", 1, 9, kThree, 2},
      {"10 keeps the stanza and stops", 0, 10, kThree, 1},
      {"another value drops the stanza and goes on", 0, 11,
       "\n; before the second\nSecond:\n   c=3\nThird:   trailing\n   d=4\n# the end\n", 3},
      {"0 keeps every stanza", -1, 0, kThree, 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, because the case before may have dropped stanzas.
    kjmtest::WriteFile(File(), kThree);
    Seen seen;
    seen.answerFor = c.answerFor;
    seen.answer = c.answer;
    // The call returns 0 for every one of these answers, 9 included, so a caller can't learn from
    // the return code that an edit was given up.
    EXPECT_EQ(xcsBrowseIniCallback(File().c_str(), xcsINI_EDIT, &seen, nullptr, record), 0u);
    EXPECT_EQ(kjmtest::ReadFile(File()), c.after);
    EXPECT_EQ(seen.calls, c.calls);
    EXPECT_FALSE(exists(File() + ".bak"));
    EXPECT_FALSE(exists(File() + ".tmp"));
  }
}

TEST_F(StanzaFiles, BrowseHandsOutStanzasWithTheirLineNumbersAndFiltersByName) {
  kjmtest::WriteFile(File(), kThree);
  Seen all;
  ASSERT_EQ(xcsBrowseIniCallback(File().c_str(), xcsINI_READ, &all, nullptr, record), 0u);
  EXPECT_EQ(all.headers, (std::vector<std::string>{"First", "Second", "Third"}));
  // Lines are counted from 1, with comments and blank lines included.
  EXPECT_EQ(all.lines, (std::vector<uint32_t>{2, 7, 9}));

  Seen one;
  ASSERT_EQ(xcsBrowseIniCallback(File().c_str(), xcsINI_READ, &one, "sECOND", record), 0u);
  EXPECT_EQ(one.headers, (std::vector<std::string>{"Second"})) << "names compare ignoring case";

  // A name that matches nothing is a warning of its own, even though the edit ran and rewrote the
  // file. Without a name, a file that holds no stanza at all gives 0, as the comments-only case
  // below shows.
  Seen none;
  EXPECT_EQ(xcsBrowseIniCallback(File().c_str(), xcsINI_EDIT, &none, "Fourth", record),
            static_cast<ReturnCode>(xecU_W_KEY_NOT_FOUND));
  EXPECT_EQ(kjmtest::ReadFile(File()), kThree) << "stanzas of other names are written back unchanged";

  Seen missing;
  EXPECT_EQ(xcsBrowseIniCallback(path("nothing.ini").c_str(), xcsINI_READ, &missing, nullptr, record),
            static_cast<ReturnCode>(xecU_E_INI_FILE_NOT_FOUND));

  kjmtest::WriteFile(File(), "# only\n; comments\n");
  Seen comments;
  EXPECT_EQ(xcsBrowseIniCallback(File().c_str(), xcsINI_READ, &comments, nullptr, record), 0u);
  EXPECT_EQ(comments.calls, 0);
}

TEST_F(StanzaFiles, CallbacksEditAttributesAndAddStanzaAppends) {
  kjmtest::WriteFile(File(), "Log:\n   A=1\n   B=2\n   A=3\n");
  auto edit = [](void *, StanzaLine *, StanzaLine *header, StanzaLine *) -> int32_t {
    // The delete returns how many lines it removed, here A=1 and A=3. Answering 9 on any other
    // count leaves the file as it was, so the comparison below fails.
    if (xcsDeleteIniAttribute("A", header) != 2) return 9;
    return xcsAddNewIniAttribute(header, "New", "value") != nullptr ? 8 : 9;
  };
  ASSERT_EQ(xcsBrowseIniCallback(File().c_str(), xcsINI_EDIT, nullptr, "Log", edit), 0u);
  // The new attribute goes directly after the line it was added to, the header, and so stands
  // above B.
  EXPECT_EQ(kjmtest::ReadFile(File()), "Log:\n   New=value\n   B=2\n");

  StanzaLine *header = xusAddStanzaLineList("QueueManager:", 0);
  ASSERT_NE(header, nullptr);
  // Each attribute is added after the one before it, not after the header, which would turn their
  // order round.
  StanzaLine *name = xcsAddNewIniAttribute(header, "Name", "QM1");
  StanzaLine *prefix = xcsAddNewIniAttribute(name, "Prefix", root().c_str());
  StanzaLine *dir = xcsAddNewIniAttribute(prefix, "Directory", "QM1");
  ASSERT_NE(dir, nullptr);
  ASSERT_EQ(xcsAddStanza(path("kjs.ini").c_str(), header), 0u);
  // The caller still owns the lines after xcsAddStanza and frees them one by one, so next has to
  // be read before its line is deleted.
  for (StanzaLine *l = header; l != nullptr;) {
    StanzaLine *next = l->next;
    xusDelStanzaLineList(l);
    l = next;
  }
  char qmini[XCS_MAX_PATH];
  ASSERT_EQ(xcsGetIniFilename("QM1", qmini, sizeof qmini), 0u);
  // The path is built as Prefix, "/qmgrs/", Directory, "/qm.ini". A null name gives kjs.ini
  // itself.
  EXPECT_EQ(std::string(qmini), root() + "/qmgrs/QM1/qm.ini");
  ASSERT_EQ(xcsGetIniFilename(nullptr, qmini, sizeof qmini), 0u);
  EXPECT_EQ(std::string(qmini), path("kjs.ini"));
  EXPECT_EQ(xcsGetIniFilename("QM2", qmini, sizeof qmini), static_cast<ReturnCode>(xecU_E_INI_FILE_ERROR));

  kjmtest::WriteFile(path("kjs.ini"), "QueueManager:\n   Name=QM3\n   Prefix=/p\n");
  EXPECT_EQ(xcsGetIniFilename("QM3", qmini, sizeof qmini), static_cast<ReturnCode>(xecU_E_INI_FILE_ERROR))
      << "a stanza without Directory names no file";
}

TEST_F(StanzaFiles, EarlyTokenReaderFindsValuesAsWritten) {
  kjmtest::WriteFile(path("kjs.ini"),
                     "; comment\nAllQueueManagers:\n   DefaultPrefix=/x\n"
                     "ClientExitPath:\n   ExitsDefaultPath = /opt/My Exits # where\n");
  char value[256];
  // The stanza (with its colon) and the attribute are passed in capitals and match the file's
  // mixed case. The value keeps its own case and inner blanks; the blanks around it and the
  // comment are cut off.
  ASSERT_EQ(xcsReadKJSini("CLIENTEXITPATH:", "EXITSDEFAULTPATH", value, sizeof value), 0u);
  EXPECT_STREQ(value, "/opt/My Exits");
  EXPECT_EQ(xcsReadKJSini("CLIENTEXITPATH:", "OTHER", value, sizeof value),
            static_cast<ReturnCode>(xecU_E_INI_FILE_ERROR));
  EXPECT_EQ(xcsReadKJSini("ALLQUEUEMANAGERS:", "EXITSDEFAULTPATH", value, sizeof value),
            static_cast<ReturnCode>(xecU_E_INI_FILE_ERROR))
      << "the search stops at the next stanza";
  // Five bytes hold four characters and the terminator, and a cut value still counts as success.
  char small[5];
  ASSERT_EQ(xcsReadKJSini("CLIENTEXITPATH:", "EXITSDEFAULTPATH", small, sizeof small), 0u);
  EXPECT_STREQ(small, "/opt") << "cut to the buffer";

  kjmtest::WriteFile(path("qm.ini"), "ExitPath:\n   ExitsDefaultPath=/q\n");
  // "*" names the mini subpool's data root, which the started services know.
  SubpoolHandle mini{};
  ASSERT_EQ(xcsInitialize(xcsINIT_CONNECT, 0, nullptr, nullptr, &mini), 0u);
  // Both input and output: it must be 0 for a search to take place, and becomes 1 once the value
  // is found.
  uint32_t found = 0;
  ASSERT_EQ(xcsReadQMini("*", "EXITPATH:", "EXITSDEFAULTPATH", value, sizeof value, &found), 0u);
  EXPECT_EQ(found, 1u);
  EXPECT_STREQ(value, "/q");
  std::strcpy(value, "untouched");
  ASSERT_EQ(xcsReadQMini("*", "EXITPATH:", "EXITSDEFAULTPATH", value, sizeof value, &found), 0u);
  EXPECT_STREQ(value, "untouched") << "found already set: nothing is read";
  EXPECT_EQ(xcsTerminate(mini, xcsTERM_NO_SUBPOOL), 0u);
}

KJM_CHILD(killed_editor) {
  // Opens the file for edit, half rewrites it and waits to be killed.
  FILE *file = nullptr, *backup = nullptr;
  if (xufOpenIniEdit(argv[1], &file, &backup) != 0) return 2;
  std::rewind(file);
  std::fputs("Half:\n   writ", file);
  // Without the flush the text would stay in this process's stdio buffer and vanish with SIGKILL,
  // leaving the file looking untouched. The signal must come after it for the same reason.
  std::fflush(file);
  kjmtest::ChildSignal("editing");
  pause();
  return 0;
}

TEST_F(StanzaFiles, EditorKilledMidEditLeavesBackupThatNextEditRestores) {
  const std::string text = "First:\n   a=1\nSecond:\n   b=2\n";
  kjmtest::WriteFile(File(), text);
  kjmtest::Child child = kjmtest::Child::Start("killed_editor", {File()});
  ASSERT_TRUE(child.WaitFor("editing"));
  // SIGKILL can't be caught, so no cleanup of the edit runs in the child.
  child.Kill(SIGKILL);
  child.Wait();

  ASSERT_TRUE(exists(File() + ".bak"));
  EXPECT_EQ(kjmtest::ReadFile(File() + ".bak"), text);
  EXPECT_NE(kjmtest::ReadFile(File()), text) << "the file was left half rewritten";
  // Planted so that the next edit also meets an old scratch copy, which it must neither take text
  // from nor leave behind.
  kjmtest::WriteFile(File() + ".tmp", "stale scratch copy");

  Seen seen;
  ASSERT_EQ(xcsBrowseIniCallback(File().c_str(), xcsINI_EDIT, &seen, nullptr, record), 0u);
  EXPECT_EQ(seen.headers, (std::vector<std::string>{"First", "Second"})) << "the edit saw the old text";
  // record() answers 0 for both stanzas, so the file must come back exactly as it was before the
  // killed edit.
  EXPECT_EQ(kjmtest::ReadFile(File()), text);
  EXPECT_FALSE(exists(File() + ".bak"));
  EXPECT_FALSE(exists(File() + ".tmp"));
}

// Adds one to the Count attribute of the Counter stanza.
int32_t increment_count(void *, StanzaLine *, StanzaLine *header, StanzaLine *) {
  for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
    // The type is tested first because comment and blank lines have a null key, which strcmp must
    // not be given.
    if (l->type != 1 || std::strcmp(l->key, "Count") != 0 || l->value == nullptr) continue;
    // The new value is worked out as a separate string before the old line is deleted. After the
    // delete l is not used again, and the return leaves the loop before it could step on from a
    // removed line.
    std::string next = std::to_string(std::atoi(l->value) + 1);
    xcsDeleteIniAttribute("Count", header);
    return xcsAddNewIniAttribute(header, "Count", next.c_str()) != nullptr ? 8 : 9;
  }
  // Gives the edit up. The browse call still returns 0 then, so a missing increment shows only in
  // the final Count.
  return 9;
}

KJM_CHILD(counting_editor) {
  // argv[1]: the file, argv[2]: the stanza file to append to, argv[3]: a tag,
  // argv[4]: the number of rounds.
  kjmtest::ChildSignal("ready");
  for (int i = 0; i < std::atoi(argv[4]); ++i) {
    // The exit codes tell the steps apart: 2 for the edit, 3 for building the entry, 4 for
    // appending it.
    if (xcsBrowseIniCallback(argv[1], xcsINI_EDIT, nullptr, "Counter", increment_count) != 0) return 2;
    StanzaLine *header = xusAddStanzaLineList("Entry:", 0);
    std::string value = std::string(argv[3]) + "-" + std::to_string(i);
    if (header == nullptr || xcsAddNewIniAttribute(header, "Name", value.c_str()) == nullptr) return 3;
    ReturnCode rc = xcsAddStanza(argv[2], header);
    // The list is just the header and its Name line. The second line goes first, since it is
    // reached through the header, and both go before rc is looked at so that a failure doesn't
    // leak them.
    xusDelStanzaLineList(header->next);
    xusDelStanzaLineList(header);
    if (rc != 0) return 4;
  }
  return 0;
}

// If both editors read Count=3, both would write 4 and one step would be lost. With 4 rounds each,
// only fully serialized edits end at Count=8, and the appended file must likewise hold 8 entries.
TEST_F(StanzaFiles, TwoProcessesEditingOneFileNeverLoseAnEdit) {
  kjmtest::WriteFile(File(), "# shared\nCounter:\n   Count=0\n");
  const std::string appended = path("appended.ini");  // created by whichever editor comes first
  const int rounds = 4;
  std::vector<kjmtest::Child> children;
  for (const char *tag : {"A", "B"})
    children.push_back(kjmtest::Child::Start("counting_editor", {File(), appended, tag, std::to_string(rounds)}));
  for (auto &c : children) {
    int status = c.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(kjmtest::ReadFile(File()), "# shared\nCounter:\n   Count=" + std::to_string(2 * rounds) + "\n");
  Seen entries;
  ASSERT_EQ(xcsBrowseIniCallback(appended.c_str(), xcsINI_READ, &entries, "Entry", record), 0u);
  EXPECT_EQ(entries.calls, 2 * rounds);
  struct stat st;
  ASSERT_EQ(stat(appended.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u) << "an editor creates a missing file with mode 0664";
}

// The stanza the restricted-mode check looks for, last in the file, after a
// long first stanza whose length every edit changes.
std::string GuardedText(int lines) {
  // The ending is the same whatever the first stanza holds, so a reader's text can be checked by
  // its last lines after any number of edits.
  std::string text = "Long:\n";
  for (int i = 0; i < lines; ++i) text += "   Key" + std::to_string(i) + "=value of line " + std::to_string(i) + "\n";
  return text + "Slow:\n   pause=1\nRestrictedMode:\n   ApplicationGroup=apps\n";
}

// found counts calls, so 1 means the stanza was seen exactly once, neither lost nor doubled.
struct Guard {
  int found = 0;
  std::string group;
};

// The text xufReadIniText hands out, or "(failed)".
std::string WholeText(const std::string &file) {
  std::string text;
  // The text is taken by its length and replaces what was there, so the whole text has to arrive
  // in a single call.
  if (xufReadIniText(file.c_str(), &text,
                     [](void *to, const char *t, size_t n) { static_cast<std::string *>(to)->assign(t, n); }) != 0)
    text = "(failed)";
  return text;
}

int32_t find_guard(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) {
  auto *g = static_cast<Guard *>(context);
  ++g->found;
  for (StanzaLine *l = header->next; l != nullptr; l = l->next)
    if (l->type == 1 && std::strcmp(l->key, "ApplicationGroup") == 0 && l->value != nullptr) g->group = l->value;
  return 0;
}

// Lengthens or shortens every line of the long stanza; lingers on the slow one,
// when part of the new text is in the file already.
int32_t rewrite_stanza(void *, StanzaLine *, StanzaLine *header, StanzaLine *) {
  if (std::strcmp(header->key, "Slow") == 0) {
    usleep(10000);
  } else if (std::strcmp(header->key, "Long") == 0) {
    // In place: a line read from the file has a text area of 512 bytes.
    for (StanzaLine *l = header->next; l != nullptr; l = l->next) {
      if (l->type != 1 || l->value == nullptr) continue;
      const char *value = std::strlen(l->value) > 20 ? "short" : "a value long enough to move the rest of the file";
      // The value is placed right behind the key's terminator in the same text area. "Key199" with
      // the long value takes 7 + 49 = 56 bytes, well within the 512; a longer key or value has to
      // keep to that limit.
      l->value = l->key + std::strlen(l->key) + 1;
      std::strcpy(l->value, value);
    }
  }
  // 8 keeps the stanza as changed and goes on to the next one, unlike 10, which stops.
  return 8;
}

KJM_CHILD(endless_editor) {
  kjmtest::ChildSignal("ready");
  for (;;)
    if (xcsBrowseIniCallback(argv[1], xcsINI_EDIT, nullptr, nullptr, rewrite_stanza) != 0) return 2;
}

TEST_F(StanzaFiles, ReadersKeepFindingEveryStanzaWhileAnEditorIsKilledAtAnyPoint) {
  // A queue manager's qm.ini, so that the early token reader finds it by name.
  kjmtest::WriteFile(path("kjs.ini"), "QueueManager:\n   Name=QM1\n   Prefix=" + root() + "\n   Directory=QM1\n");
  ASSERT_EQ(mkdir(path("qmgrs/QM1").c_str(), 0755), 0);
  const std::string file = path("qmgrs/QM1/qm.ini");
  kjmtest::WriteFile(file, GuardedText(200));
  const char *more = std::getenv("KJM_STRESS_KILLS");
  // The variable replaces the default of 40 rounds; text that isn't a number gives 0 and skips the
  // loop.
  const int kills = more != nullptr ? std::atoi(more) : 40;
  // Seeded by process id, so the kill points differ from run to run.
  std::mt19937 random(static_cast<unsigned>(getpid()));
  int halfWritten = 0;
  for (int i = 0; i < kills; ++i) {
    auto editor = kjmtest::Child::Start("endless_editor", {file});
    ASSERT_TRUE(editor.WaitFor("ready"));
    // Between 2000 and 21999 microseconds, a range that spans the 10000 the editor lingers on the
    // slow stanza, so kills can land before, during and after it.
    usleep(static_cast<useconds_t>(2000 + random() % 20000));
    editor.Kill(SIGKILL);
    editor.Wait();
    // Reads the raw file, not through the library, to see whether the kill really cut it short.
    // Timing decides how often that happens, so the count is only recorded and never asserted.
    if (exists(file + ".bak") && kjmtest::ReadFile(file).find("RestrictedMode:") == std::string::npos)
      ++halfWritten;
    // Every reader, with the file as the kill left it: the whole text of one edit or the other.
    const std::string whole = WholeText(file);
    EXPECT_TRUE(whole.ends_with("Slow:\n   pause=1\nRestrictedMode:\n   ApplicationGroup=apps\n")) << "kill " << i;
    // While a backup exists the file itself may be partial, so readers must hand out the backup's
    // text.
    if (exists(file + ".bak")) {
      EXPECT_EQ(whole, kjmtest::ReadFile(file + ".bak")) << "kill " << i;
    }
    Guard g;
    ASSERT_EQ(xcsBrowseIniCallback(file.c_str(), xcsINI_READ, &g, "RestrictedMode", find_guard), 0u) << i;
    EXPECT_EQ(g.found, 1) << "kill " << i;
    EXPECT_EQ(g.group, "apps") << "kill " << i;
    char value[64] = {};
    uint32_t found = 0;
    EXPECT_EQ(xcsReadQMini("QM1", "RESTRICTEDMODE:", "APPLICATIONGROUP", value, sizeof value, &found), 0u);
    EXPECT_EQ(found, 1u) << "kill " << i;
    EXPECT_STREQ(value, "apps") << "kill " << i;
  }
  // The next edit repairs what the last kill left.
  ASSERT_EQ(xcsBrowseIniCallback(file.c_str(), xcsINI_EDIT, nullptr, "Slow", rewrite_stanza), 0u);
  // Merely opening the file for edit has to restore it; the callback changes nothing in the Slow
  // stanza but its timing.
  EXPECT_FALSE(exists(file + ".bak"));
  RecordProperty("KillsThatLeftTheFileHalfWritten", halfWritten);
}

// lockHeld stays -1 if the question was never asked, which sets that apart from 0, lock gone.
struct InsideRead {
  std::string file, whole;
  Guard seen;
  int lockHeld = -1;
};

// Reads the file it is editing, then has another process ask whether the
// edit's lock is still there.
int32_t read_while_editing(void *context, StanzaLine *, StanzaLine *header, StanzaLine *) {
  auto *r = static_cast<InsideRead *>(context);
  // By the time Slow is reached the edit has already dealt with the long stanza, so the reads
  // happen in mid-edit.
  if (std::strcmp(header->key, "Slow") != 0) return 8;
  if (xcsBrowseIniCallback(r->file.c_str(), xcsINI_READ, &r->seen, "RestrictedMode", find_guard) != 0) return 9;
  r->whole = WholeText(r->file);
  // Record locks belong to a process: F_GETLK never reports the caller's own, and a forked child
  // doesn't inherit them, so only another process can see this lock. Closing any descriptor of the
  // file drops all the locks its process holds on it, which is how a careless read would lose the
  // edit's lock.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(r->file.c_str(), O_RDONLY);
    struct flock l{};
    // A read lock conflicts only with a write lock, so l_type comes back as F_WRLCK if the edit
    // holds one and as F_UNLCK if nothing is in the way.
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    // _exit, not exit: the child has copies of the edit's open stdio streams, and a normal exit
    // would flush their buffers into the files.
    _exit(fd >= 0 && fcntl(fd, F_GETLK, &l) == 0 && l.l_type == F_WRLCK ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r->lockHeld = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
  return 8;
}

TEST_F(StanzaFiles, ReadingTheFileFromItsOwnEditKeepsTheEditsLockAndSeesTheOldText) {
  kjmtest::WriteFile(File(), GuardedText(3));
  InsideRead r;
  r.file = File();
  ASSERT_EQ(xcsBrowseIniCallback(File().c_str(), xcsINI_EDIT, &r, nullptr, read_while_editing), 0u);
  EXPECT_EQ(r.seen.found, 1);
  EXPECT_EQ(r.seen.group, "apps");
  EXPECT_EQ(r.lockHeld, 1) << "the reads did not drop the edit's lock";
  EXPECT_EQ(r.whole, GuardedText(3));
  // Every answer is 8 and GuardedText is already in the normal form, so the rewritten file equals
  // the old one.
  EXPECT_EQ(kjmtest::ReadFile(File()), GuardedText(3));
}

// Record locks don't keep threads of one process apart, so this needs exclusion inside the process
// as well. Four threads of 100 rounds must end at Count=400.
TEST_F(StanzaFiles, ThreadsOfOneProcessEditingOneFileNeverLoseAnEdit) {
  kjmtest::WriteFile(File(), "# shared\nCounter:\n   Count=0\n");
  const int rounds = 100;
  // Atomic because all the threads add to it; it is checked only after they have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> editors;
  for (int t = 0; t < 4; ++t) {
    editors.emplace_back([&] {
      for (int i = 0; i < rounds; ++i)
        if (xcsBrowseIniCallback(File().c_str(), xcsINI_EDIT, nullptr, "Counter", increment_count) != 0) ++failures;
    });
  }
  for (auto &t : editors) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(kjmtest::ReadFile(File()), "# shared\nCounter:\n   Count=" + std::to_string(4 * rounds) + "\n");
}

}  // namespace

/*
 * Checks the script reader from single lines up to whole runs, mostly with tables whose rows carry
 * a description, an input and the expected result. The first groups call ReadScriptLine,
 * SplitFields, ReadTextBlock and UnescapeText directly. The later ones hand a complete script to
 * RunScript for one or more phases and then look in two places: the calls recorded by the host and
 * the shared shellState. That state outlives a run, so phases run one after another build on each
 * other, and the fixture has to reset it around each test. The Delete tests work on a real
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sfx/script.h"
#include "tests/platform/file_test_support.h"
#include "tests/sfx/shell_test_support.h"

namespace {

// Base for the tests that go through RunScript. A fresh host and a reset shellState per test keep
// the result of one table row from leaking into the next.
class ScriptTest : public testing::Test {
 protected:
  void SetUp() override { ResetShellState(); }
  // The texts are freed while shellState still holds their pointers; resetting first could lose
  // the blocks collected by a Text or License test.
  void TearDown() override {
    FreeShellTexts();
    ResetShellState();
  }
  // Runs the script in each of the phases, in the order given.
  void Run(const std::string& script, std::initializer_list<RunPhase> phases) {
    // State is not reset between phases, so a flag set in an earlier phase is seen by the later
    // ones. Tests of SavePath and TempMode depend on this order.
    for (RunPhase phase : phases) RunScript(host, &window, script.c_str(), phase);
  }
  RecordingScriptHost host;
  // Just supplies a distinct non-null address to pass as the window; the number in it plays no
  // part in the tests.
  int window = 0;
};

// ---- ReadScriptLine -------------------------------------------------------------------------

struct LineCase {
  // Printed when the row fails, since the generated test names carry no more than the row's index.
  const char* what;
  const char* text;
  std::vector<std::string> keywords;  // with "=value" appended where the line had an '='
};

// A line end closes a line but does not open another: "a\r" gives one line, not "a" and an empty
// one. Text after the last line end still counts as a line, as "c=3" in the first row shows.
const LineCase kLines[] = {
    {"CR LF and LF line ends", "a=1\r\nb\nc=3", {"a=1", "b", "c=3"}},
    {"a bare CR ends the line and keeps the next character", "a=1\rb=2\rc", {"a=1", "b=2", "c"}},
    {"CR LF CR: the second CR ends an empty line", "a\r\n\rb", {"a", "", "b"}},
    {"CR at the very end", "a\r", {"a"}},
    {"only the first '=' splits", "k=v=w", {"k=v=w"}},
    {"spaces around '=' stay in keyword and value", "Title = x", {"Title = x"}},
    {"'=' at the start gives an empty keyword", "=v", {"=v"}},
    {"empty lines", "\n\na", {"", "", "a"}},
};

class ReadLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ReadLineTest, SplitsLines) {
  const LineCase& c = GetParam();
  RecordingScriptHost host;
  std::vector<std::string> got;
  char keyword[kScriptLineSize], value[kScriptLineSize];
  bool cut, hasEquals;
  const char* p = c.text;
  // The returned pointer is where the next line starts and goes straight back in. Null means that
  // no line was read, so the buffers are looked at only after a non-null result; the last line of
  // a text still returns non-null.
  while ((p = ReadScriptLine(host, p, keyword, value, &cut, &hasEquals)) != nullptr) {
    // Joining on hasEquals keeps "k" and "k=" apart, which an empty value buffer alone could not
    // do.
    got.push_back(std::string(keyword) + (hasEquals ? "=" + std::string(value) : ""));
    EXPECT_FALSE(cut);
  }
  EXPECT_EQ(got, c.keywords) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, ReadLineTest, testing::ValuesIn(kLines));

// A null value buffer selects the raw way of reading, in which the whole line lands in keyword.
// Text blocks need the same treatment, as their rows further down show.
TEST(ReadLine, WithoutValueBufferEqualsIsOrdinaryAndNothingIsExpanded) {
  RecordingScriptHost host;
  // X is defined on purpose: if expansion did take place, the keyword would read "a=expanded" and
  // the comparison would fail.
  host.variables["X"] = "expanded";
  char keyword[kScriptLineSize];
  bool cut, hasEquals;
  const char* next = ReadScriptLine(host, "a=%x%\nb", keyword, nullptr, &cut, &hasEquals);
  EXPECT_STREQ(keyword, "a=%x%");
  EXPECT_FALSE(hasEquals);
  EXPECT_STREQ(next, "b");
  // next points at "b", so next + 1 is the terminating NUL, where no line is left. The null
  // pointer on the following line gives null too, so a finished reader can be called again without
  // harm.
  EXPECT_EQ(ReadScriptLine(host, next + 1, keyword, nullptr, &cut, &hasEquals), nullptr);
  EXPECT_EQ(ReadScriptLine(host, nullptr, keyword, nullptr, &cut, &hasEquals), nullptr);
}

// A cut splits one long line over several reads: the returned pointer stays inside the line, and
// the following call carries on from there.
TEST(ReadLine, LongLineIsCutAsSoonAsThe4095thCharacterIsStored) {
  RecordingScriptHost host;
  // Exactly 4095 characters before the line end: the buffer is full before the reader has seen the
  // '\n', so it reports a cut although no character of the line is lost.
  std::string text = std::string(4095, 'a') + "\nb";
  char keyword[kScriptLineSize], value[kScriptLineSize];
  bool cut, hasEquals;
  const char* p = ReadScriptLine(host, text.c_str(), keyword, value, &cut, &hasEquals);
  EXPECT_TRUE(cut);
  EXPECT_EQ(std::strlen(keyword), 4095u);
  // The line end after exactly 4095 characters is read as an empty line of its own.
  p = ReadScriptLine(host, p, keyword, value, &cut, &hasEquals);
  EXPECT_STREQ(keyword, "");
  EXPECT_FALSE(cut);
  p = ReadScriptLine(host, p, keyword, value, &cut, &hasEquals);
  EXPECT_STREQ(keyword, "b");

  // 5000 characters take two reads, 4095 and then 905. The second reaches the end of the text with
  // room to spare and so is not marked as cut.
  std::string longer = std::string(5000, 'c');
  p = ReadScriptLine(host, longer.c_str(), keyword, value, &cut, &hasEquals);
  EXPECT_TRUE(cut);
  p = ReadScriptLine(host, p, keyword, value, &cut, &hasEquals);
  EXPECT_EQ(std::strlen(keyword), 5000u - 4095u);
  EXPECT_FALSE(cut);
}

struct ExpandCase {
  const char* what;
  const char* line;
  const char* value;
};

// The sign that closes an undefined name is used up with it. In "%nope%sfxname%" the rest is
// "sfxname%", which has no opening sign, so it stays as it is. In "%nope%%sfxname%" a new sign
// follows, and the second name is expanded.
const ExpandCase kExpansions[] = {
    {"defined name", "k=%sfxname%", "C:\\p\\pkg.exe"},
    {"name matched without case", "k=%SFXNAME%\\x", "C:\\p\\pkg.exe\\x"},
    {"undefined name keeps both signs", "k=%nope%", "%nope%"},
    {"scan goes on after an undefined name", "k=%nope%sfxname%", "%nope%sfxname%"},
    {"defined after undefined", "k=%nope%%sfxname%", "%nope%C:\\p\\pkg.exe"},
    {"lone percent sign", "k=100%", "100%"},
    {"empty name", "k=a%%b", "a%%b"},
    {"two names", "k=%a%-%b%", "1-2"},
};

class ExpandTest : public testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandTest, ExpandsVariables) {
  const ExpandCase& c = GetParam();
  RecordingScriptHost host;
  // The keys are in upper case while rows spell the names as %sfxname%, %SFXNAME% and %a%, so a
  // match shows that case is disregarded.
  host.variables["SFXNAME"] = "C:\\p\\pkg.exe";
  host.variables["A"] = "1";
  host.variables["B"] = "2";
  char keyword[kScriptLineSize], value[kScriptLineSize];
  bool cut, hasEquals;
  ReadScriptLine(host, c.line, keyword, value, &cut, &hasEquals);
  EXPECT_STREQ(keyword, "k");
  EXPECT_STREQ(value, c.value) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, ExpandTest, testing::ValuesIn(kExpansions));

// The limit applies to the expanded value, not to the short line in the script. Two expansions of
// 3000 characters make 6000; the value keeps the first 3000 and 1095 of the second.
TEST(ReadLine, ExpansionIsCutTo4095Characters) {
  RecordingScriptHost host;
  host.variables["BIG"] = std::string(3000, 'z');
  char keyword[kScriptLineSize], value[kScriptLineSize];
  bool cut, hasEquals;
  ReadScriptLine(host, "k=%big%%big%", keyword, value, &cut, &hasEquals);
  EXPECT_EQ(std::string(value), std::string(4095, 'z'));
}

// ---- SplitFields ----------------------------------------------------------------------------

struct FieldsCase {
  const char* what;
  const char* value;
  std::vector<std::string> fields;  // the six fields
};

// Blanks are skipped after a comma but kept before one, so "a, \tb ,c" gives "b " with its
// trailing space. A doubled quote stands for one quote both inside and outside a quoted part.
// Values with fewer than six fields are filled up with empty ones, and a seventh field is not
// returned.
const FieldsCase kFields[] = {
    {"plain fields", "a,b,c", {"a", "b", "c", "", "", ""}},
    {"spaces and tabs after a comma skipped", "a, \tb ,c", {"a", "b ", "c", "", "", ""}},
    {"quotes protect commas", "\"a,b\",c", {"a,b", "c", "", "", "", ""}},
    {"doubled quote is one quote", "a\"\"b,c", {"a\"b", "c", "", "", "", ""}},
    {"doubled quote inside quotes", "\"x\"\"y\",z", {"x\"y", "z", "", "", "", ""}},
    {"empty quoted field", "\"\",x", {"", "x", "", "", "", ""}},
    {"quote without partner is copied", "a\"b,c", {"a\"b", "c", "", "", "", ""}},
    {"more than six fields", "1,2,3,4,5,6,7", {"1", "2", "3", "4", "5", "6"}},
    {"empty value", "", {"", "", "", "", "", ""}},
    {"trailing comma", "a,", {"a", "", "", "", "", ""}},
};

class FieldsTest : public testing::TestWithParam<FieldsCase> {};

TEST_P(FieldsTest, SplitsValue) {
  const FieldsCase& c = GetParam();
  ScriptFields fields;
  const char* p = c.value;
  std::vector<std::string> got;
  // Goes on for all six fields even after SplitFields has returned null. This works because a null
  // input yields an empty field again, so the caller needs no check between calls.
  for (int i = 0; i < kScriptFieldCount; i++) {
    p = SplitFields(p, fields.field[i]);
    got.push_back(fields.field[i]);
  }
  EXPECT_EQ(got, c.fields) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, FieldsTest, testing::ValuesIn(kFields));

// Two different ends are told apart here: a pointer to the NUL after the last field, and null once
// a call has started at that NUL. The first call returns text + 2, just past the comma.
TEST(SplitFields, ResultPositions) {
  char field[kScriptLineSize];
  const char* text = "a,b";
  const char* p = SplitFields(text, field);
  EXPECT_EQ(p, text + 2);
  p = SplitFields(p, field);
  EXPECT_STREQ(field, "b");
  EXPECT_EQ(p, text + 3);  // the NUL: the next call yields an empty field and null
  // The field still held "b" from the previous call; it must come back empty, or a missing field
  // would repeat the one before it.
  EXPECT_EQ(SplitFields(p, field), nullptr);
  EXPECT_STREQ(field, "");
  EXPECT_EQ(SplitFields(nullptr, field), nullptr);
}

// ---- ReadTextBlock and UnescapeText -----------------------------------------------------------

struct BlockCase {
  const char* what;
  const char* text;  // what follows the Text or License line
  const char* block;
};

// Opening braces are skipped just until the first line of text. An empty line is such text, so in
// "{\n\n{\n}" the second brace belongs to the block. Each line is stored with CR LF, whichever
// line end the script used.
const BlockCase kBlocks[] = {
    {"braces on lines of their own", "{\nx\n}\nrest", "x\r\n"},
    {"trailing spaces removed", "{\nx  \ny\n}", "x\r\ny\r\n"},
    {"several opening braces before the text", "{\n{\nx\n}", "x\r\n"},
    {"a brace inside the text is kept", "{\nx\n{\n}", "x\r\n{\r\n"},
    {"rest of the closing line ignored", "{\nx\n} trailing", "x\r\n"},
    {"end of the script ends the block", "{\nx\ny", "x\r\ny\r\n"},
    {"no expansion and '=' ordinary", "{\na=%b%\n}", "a=%b%\r\n"},
    {"an empty line counts as text", "{\n\n{\n}", "\r\n{\r\n"},
};

class BlockTest : public testing::TestWithParam<BlockCase> {};

TEST_P(BlockTest, CollectsBlock) {
  const BlockCase& c = GetParam();
  RecordingScriptHost host;
  // Defined so that an expansion would show: the row with "a=%b%" would then collect "a=no".
  host.variables["B"] = "no";
  // The block is allocated by ReadTextBlock and owned by the caller, who releases it with Free.
  // The ASSERT comes before the comparison because the text cannot be compared without a block.
  char* block = ReadTextBlock(host, c.text);
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, c.block) << c.what;
  Free(block);
}

INSTANTIATE_TEST_SUITE_P(Table, BlockTest, testing::ValuesIn(kBlocks));

// Covers both limits of a block: the total length, which drops whole lines, and the length of one
// read, which must leave no trace in the joined text.
TEST(ReadTextBlock, StopsBeforeALineThatWouldPassTheLimitAndKeepsCutLinesJoined) {
  RecordingScriptHost host;
  std::string text = "{\n";
  for (int i = 0; i < 20; i++) text += std::string(4000, 'a' + i % 26) + "\n";
  char* block = ReadTextBlock(host, text.c_str());
  ASSERT_NE(block, nullptr);
  // Each stored line takes 4000 characters and a CR LF, 4002 in all. Sixteen make 64032; a
  // seventeenth would make 68034, so it is left out whole instead of being shortened.
  EXPECT_EQ(std::strlen(block), 16u * 4002u);  // the 17th line would pass 65531
  Free(block);

  std::string longest = "{\n" + std::string(4094, 'l') + "\n}";  // the longest line that is not cut
  block = ReadTextBlock(host, longest.c_str());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block), std::string(4094, 'l') + "\r\n");
  Free(block);

  // The first read is cut after 4095 characters, so the CR LF has to wait for the rest, "  yz ".
  // The two spaces in front are in the middle of the line and stay, while the one at its true end
  // is removed.
  std::string cut = "{\n" + std::string(4095, 'x') + "  yz \n}";
  block = ReadTextBlock(host, cut.c_str());
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block), std::string(4095, 'x') + "  yz\r\n");
  Free(block);
}

TEST(UnescapeText, Table) {
  // Read left to right, a pair of backslashes is taken first: the characters a\\nb become a\nb
  // with a plain backslash and 'n', not a line feed. Other sequences such as \t, and a single
  // backslash at the end, stay unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"a\\nb", "a\nb"}, {"a\\\\nb", "a\\nb"}, {"a\\tb", "a\\tb"}, {"end\\", "end\\"}, {"", ""},
  };
  for (auto& c : cases) {
    // UnescapeText changes the text in place, so each literal is copied into a writable buffer
    // first.
    char text[64];
    std::strcpy(text, c.first);
    UnescapeText(text);
    EXPECT_STREQ(text, c.second) << c.first;
  }
}

// ---- Commands and their phases --------------------------------------------------------------

struct PhaseCase {
  const char* what;
  const char* script;
  RunPhase phase;
  std::vector<std::string> calls;
};

// An empty list of calls is a real expectation: the command must leave no trace in that phase. For
// TempMode a question is followed by "end: 1", and it is split at '@' only when there is no comma;
// in "\"Go@on?\",Caption" the comma decides and '@' stays in the question.
const PhaseCase kPhaseCases[] = {
    {"Title in phase 0", "Title=Setup", PhaseDialog, {"caption: Setup"}},
    {"Title outside phase 0", "Title=Setup", PhaseLicense, {}},
    {"keywords without regard to case", "tItLe=x", PhaseDialog, {"caption: x"}},
    {"space before '=' is no keyword", "Title =x", PhaseDialog, {}},
    {"leading space is no keyword", " Title=x", PhaseDialog, {}},
    {"Setup in phase 4", "Setup=a.exe /q", PhaseSetup, {"setup: a.exe /q"}},
    {"Setup outside phase 4", "Setup=a.exe", PhasePostExtract, {}},
    {"Presetup in phase 5", "Presetup=p.bat", PhasePreExtract, {"presetup: p.bat"}},
    {"Presetup outside phase 5", "Presetup=p.bat", PhaseSetup, {}},
    {"several Setup lines in script order", "Setup=1\nSetup=2", PhaseSetup, {"setup: 1", "setup: 2"}},
    {"Shortcut in phase 6", "Shortcut=D,\"a.exe\" -x,sub,desc,name,ico",
     PhasePostExtract, {"shortcut: [D] [a.exe -x] [sub] [desc] [name] [ico]"}},
    {"Shortcut outside phase 6", "Shortcut=D,a.exe", PhaseDelete, {}},
    {"ExtSign ignored", "ExtSign=abc", PhaseDialog, {}},
    {"License caption in phase 3", "License=Terms\n{\nx\n}", PhaseLicense, {"caption: Terms"}},
    {"License outside phase 3", "License=Terms\n{\nx\n}", PhaseDialog, {}},
    {"block line Title=X is run as well", "Text\n{\nTitle=X\n}", PhaseDialog, {"caption: X"}},
    {"Delete outside phase 2 does nothing", "Delete=*.tmp", PhaseDialog, {}},
    {"TempMode in phase 1: folder and question", "TempMode=Continue?@Setup", PhaseTempFolder,
     {"temp", "destination: C:\\Temp\\ZefSFX0", "ask: Continue?|Setup", "end: 1"}},
    {"TempMode question with a comma: the fields", "TempMode=\"Go@on?\",Caption", PhaseTempFolder,
     {"temp", "destination: C:\\Temp\\ZefSFX0", "ask: Go@on?|Caption", "end: 1"}},
    {"TempMode question with '\\n' and '\\\\'", "TempMode=a\\nb\\\\c@T", PhaseTempFolder,
     {"temp", "destination: C:\\Temp\\ZefSFX0", "ask: a\nb\\c|T", "end: 1"}},
    {"TempMode without value asks nothing", "TempMode", PhaseTempFolder,
     {"temp", "destination: C:\\Temp\\ZefSFX0"}},
    {"TempMode in phase 7 touches no window", "TempMode=q", PhaseSettings, {}},
};

class PhaseTest : public ScriptTest, public testing::WithParamInterface<PhaseCase> {};

TEST_P(PhaseTest, ActsOnlyInItsPhase) {
  const PhaseCase& c = GetParam();
  // One phase per row, so the recorded calls cannot come from another pass. The whole list is
  // compared, which also catches extra calls and a wrong order.
  Run(c.script, {c.phase});
  EXPECT_EQ(host.calls, c.calls) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, PhaseTest, testing::ValuesIn(kPhaseCases));

TEST_F(ScriptTest, NullScriptDoesNothing) {
  RunScript(host, &window, nullptr, PhaseDialog);
  EXPECT_TRUE(host.calls.empty());
}

// Two lines in two phases give four records. The values are expanded in each pass, even though x
// and y lead to no call of their own.
TEST_F(ScriptTest, EveryPassReadsTheWholeScript) {
  Run("x=%phase%\ny=%phase%", {PhaseSettings, PhaseDialog});
  EXPECT_EQ(host.calls, (std::vector<std::string>{"pass", "pass", "pass", "pass"}));
}

// Both runs share one shellState, so the accepting run comes first, before a refusal has changed
// the flags.
TEST_F(ScriptTest, TempModeAnswers) {
  host.answers = {true};
  Run("TempMode=Go?", {PhaseTempFolder});
  EXPECT_FALSE(shellState.tempDeclined);
  EXPECT_EQ(shellState.runState, Running);
  host.answers = {false};
  Run("TempMode=Go?", {PhaseTempFolder});
  EXPECT_TRUE(shellState.tempDeclined);
  EXPECT_EQ(shellState.runState, BreakRequested);
  // The closing call is made after a refusal as well, so whatever was begun for the question is
  // ended on both ways out.
  EXPECT_EQ(host.calls.back(), "end: 1");
}

// The switch suppresses the question but not the proposal of a folder: the calls stop after
// "destination", with no "ask" and no "end".
TEST_F(ScriptTest, TempModeAsksNothingWithTheCommandLineSwitch) {
  shellState.silentLevel = 1;
  shellState.silentFromCommandLine = true;
  Run("TempMode=Go?", {PhaseTempFolder});
  EXPECT_EQ(host.calls, (std::vector<std::string>{"temp", "destination: C:\\Temp\\ZefSFX0"}));
}

TEST_F(ScriptTest, TempModeProposesTheNextFreeFolder) {
  TempFolder temp;
  std::filesystem::create_directories(temp / "ZefSFX0");
  std::filesystem::create_directories(temp / "ZefSFX1");
  // Puts the real folder in place of the host's usual one. The path ends with a separator because
  // the folder name is appended to it, and the existing numbers 0 and 1 leave 2 as the first free
  // one.
  host.tempFolder = temp.Path() + "/";
  Run("TempMode", {PhaseTempFolder});
  EXPECT_EQ(host.calls.back(), "destination: " + temp.Path() + "/ZefSFX2");
}

// startLevel and fromCommandLine are set before the run; the members after them are what
// shellState must hold once all phases have run.
struct StateCase {
  const char* what;
  const char* script;
  std::vector<RunPhase> phases;
  int startLevel;
  bool fromCommandLine;
  int silentLevel;
  bool overwriteAll, skipAll, tempMode, savePath;
};

// TempMode sets its flag in PhaseSettings, and the level 2 follows in PhaseDialog; without the
// first phase the level stays 0. An explicit Silent=0 beats that 2 whether it stands before or
// after TempMode, but it cannot lower a level that came from the command line.
const StateCase kStates[] = {
    {"Silent alone is 2", "Silent", {PhaseDialog}, 0, false, 2, false, false, false, false},
    {"Silent=1 is 1", "Silent=1", {PhaseDialog}, 0, false, 1, false, false, false, false},
    {"Silent=0 cannot lower the switch", "Silent=0", {PhaseDialog}, 1, true, 1, false, false, false, false},
    {"Silent=x is 2", "Silent=x", {PhaseDialog}, 0, false, 2, false, false, false, false},
    {"TempMode alone raises to 2", "TempMode", {PhaseSettings, PhaseDialog}, 0, false, 2, false, false, true, false},
    {"TempMode then Silent=0", "TempMode\nSilent=0", {PhaseSettings, PhaseDialog}, 0, false, 0, false, false, true,
     false},
    {"Silent=0 then TempMode", "Silent=0\nTempMode", {PhaseSettings, PhaseDialog}, 0, false, 0, false, false, true,
     false},
    {"TempMode flag only in phase 7", "TempMode", {PhaseDialog}, 0, false, 0, false, false, false, false},
    {"Overwrite alone", "Overwrite", {PhaseDialog}, 0, false, 0, true, false, false, false},
    {"Overwrite=1", "Overwrite=1", {PhaseSetup}, 0, false, 0, true, false, false, false},
    {"Overwrite=2", "Overwrite=2", {PhaseDelete}, 0, false, 0, false, true, false, false},
    {"Overwrite=1 then 0", "Overwrite=1\nOverwrite=0", {PhaseDialog}, 0, false, 0, false, false, false, false},
    {"Overwrite=3 changes nothing", "Overwrite=2\nOverwrite=3", {PhaseDialog}, 0, false, 0, false, true, false, false},
    {"SavePath in phase 7", "SavePath", {PhaseSettings}, 0, false, 0, false, false, false, true},
    {"SavePath outside phase 7", "SavePath", {PhaseDialog}, 0, false, 0, false, false, false, false},
};

class StateTest : public ScriptTest, public testing::WithParamInterface<StateCase> {};

TEST_P(StateTest, SetsState) {
  const StateCase& c = GetParam();
  // Set after SetUp has reset the state, otherwise the starting level would be wiped out before
  // the script runs.
  shellState.silentLevel = c.startLevel;
  shellState.silentFromCommandLine = c.fromCommandLine;
  // Loops here instead of calling Run, which takes an initializer_list and cannot be given the
  // vector of the row.
  for (RunPhase phase : c.phases) RunScript(host, &window, c.script, phase);
  EXPECT_EQ(shellState.silentLevel, c.silentLevel) << c.what;
  EXPECT_EQ(shellState.overwriteAll, c.overwriteAll) << c.what;
  EXPECT_EQ(shellState.skipAllExisting, c.skipAll) << c.what;
  EXPECT_EQ(shellState.tempMode, c.tempMode) << c.what;
  EXPECT_EQ(shellState.savePathEnabled, c.savePath) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, StateTest, testing::ValuesIn(kStates));

// ---- Text and License -----------------------------------------------------------------------

struct TextCase {
  const char* what;
  const char* script;
  const char* collected;  // null: none
};

// The "<br>" is put between texts, not after each one, and an empty text gets none, so "Text="
// before "Text=b" leaves just "b". A block keeps its own final CR LF in front of the "<br>".
const TextCase kTexts[] = {
    {"two Text lines", "Text=a\nText=b", "a<br>b"},
    {"an empty Text, then b", "Text=\nText=b", "b"},
    {"Text block", "Text\n{\nx\n}", "x\r\n"},
    {"Text block and line", "Text\n{\nx\n}\nText=y", "x\r\n<br>y"},
    {"expanded value", "Text=%a%!", "1!"},
    {"no Text", "Title=t", nullptr},
};

class TextTest : public ScriptTest, public testing::WithParamInterface<TextCase> {};

TEST_P(TextTest, CollectsText) {
  const TextCase& c = GetParam();
  host.variables["A"] = "1";
  Run(c.script, {PhaseDialog});
  // Null says that the script had no Text at all, which is not the same as an empty text, so it
  // has a branch of its own.
  if (c.collected == nullptr) {
    EXPECT_EQ(shellState.collectedText, nullptr) << c.what;
  } else {
    ASSERT_NE(shellState.collectedText, nullptr) << c.what;
    EXPECT_STREQ(shellState.collectedText, c.collected) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TextTest, testing::ValuesIn(kTexts));

// The second block replaces the first instead of being joined to it as Text lines are. There is
// one caption call because the first License line has no value.
TEST_F(ScriptTest, LastLicenseBlockWins) {
  Run("License\n{\nfirst\n}\nLicense=Second\n{\nsecond\n}", {PhaseLicense});
  ASSERT_NE(shellState.licenseText, nullptr);
  EXPECT_STREQ(shellState.licenseText, "second\r\n");
  EXPECT_EQ(host.calls, (std::vector<std::string>{"caption: Second"}));
}

TEST_F(ScriptTest, LicenseWithEqualsStillTakesTheBlock) {
  Run("License=Terms of use\n{\nline one\nline two\n}", {PhaseLicense});
  ASSERT_NE(shellState.licenseText, nullptr);
  EXPECT_STREQ(shellState.licenseText, "line one\r\nline two\r\n");
}

// ---- Path -----------------------------------------------------------------------------------

struct PathCase {
  const char* what;
  const char* value;
  bool registryReadable;
  const char* programFiles;
  const char* result;
};

// A plain relative name goes under the program files folder, with one backslash between them
// whether or not the folder ends in one. If that folder is unreadable or empty, the name stays
// alone: "Sub", not "\\Sub". A leading ".\\" is dropped and keeps the name out of program files.
const PathCase kPaths[] = {
    {"relative to the current folder", ".\\Sub", true, "C:\\PF", "Sub"},
    {"under program files", "Sub", true, "C:\\PF", "C:\\PF\\Sub"},
    {"program files with a backslash", "Sub", true, "C:\\PF\\", "C:\\PF\\Sub"},
    {"drive with colon as it is", "D:Sub", true, "C:\\PF", "D:Sub"},
    {"rooted as it is", "\\x\\y", true, "C:\\PF", "\\x\\y"},
    {"quoted", "\"C:\\a b\\c\"", true, "C:\\PF", "C:\\a b\\c"},
    {"quoted relative", "\"Sub Dir\"", true, "C:\\PF", "C:\\PF\\Sub Dir"},
    {"registry unreadable", "Sub", false, "", "Sub"},
    {"empty program files", "Sub", true, "", "Sub"},
};

class PathTest : public ScriptTest, public testing::WithParamInterface<PathCase> {};

TEST_P(PathTest, SetsDestination) {
  const PathCase& c = GetParam();
  host.programFilesReadable = c.registryReadable;
  host.programFiles = c.programFiles;
  Run(std::string("Path=") + c.value, {PhaseDialog});
  EXPECT_STREQ(shellState.defaultPath, c.result) << c.what;
  // The destination is set before the choice is added to the list, and both receive the finished
  // path, not the text from the script.
  EXPECT_EQ(host.calls, (std::vector<std::string>{std::string("destination: ") + c.result,
                                                   std::string("choice: ") + c.result}))
      << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, PathTest, testing::ValuesIn(kPaths));

TEST_F(ScriptTest, PathLimitCountsAfterTheQuote) {
  std::string value(1023, 'a');
  // The colon makes the value a drive path. Without it the program files folder would be put in
  // front and the length under test would no longer be 1023.
  value[1] = ':';
  Run("Path=\"" + value, {PhaseDialog});
  EXPECT_EQ(std::string(shellState.defaultPath), value);
  host.calls.clear();
  // Cleared so that the second run can be judged: a path left from the first run would hide
  // whether the longer value was ignored.
  shellState.defaultPath[0] = 0;
  Run("Path=\"" + value + "a", {PhaseDialog});  // 1024 after the quote: ignored
  EXPECT_TRUE(host.calls.empty());
  EXPECT_STREQ(shellState.defaultPath, "");
}

// The folder has 1003 characters, and a backslash and 30 more would make 1034. The name is then
// dropped as a whole, so the result never names a folder with a shortened name.
TEST_F(ScriptTest, PathUnderLongProgramFilesFolderIsThatFolderAlone) {
  host.programFiles = "C:\\" + std::string(1000, 'p');
  Run("Path=" + std::string(30, 's'), {PhaseDialog});
  EXPECT_EQ(std::string(shellState.defaultPath), host.programFiles + "\\");
}

// PhaseSettings must run first, as it switches saving on for the Path lines in PhaseDialog. Each
// Path then looks up its saved folder, which becomes the destination, while defaultPath keeps the
// path from the script. Both are listed, the script's path first.
TEST_F(ScriptTest, SavedPathReplacesTheResultAndBothAreListed) {
  host.savedFolder = "E:\\Chosen";
  Run("SavePath\nPath=D:\\App\nPath=D:\\Other", {PhaseSettings, PhaseDialog});
  EXPECT_STREQ(shellState.defaultPath, "D:\\Other");
  EXPECT_EQ(host.calls, (std::vector<std::string>{
                            "load-saved: D:\\App", "destination: E:\\Chosen", "choice: D:\\App",
                            "choice: E:\\Chosen", "load-saved: D:\\Other", "destination: E:\\Chosen",
                            "choice: D:\\Other", "choice: E:\\Chosen"}));
}

// ---- Delete on a real folder ----------------------------------------------------------------

class DeleteTest : public ScriptTest {
 protected:
  // The base SetUp has to be called explicitly, since this override replaces it and shellState
  // would otherwise not be reset.
  void SetUp() override {
    ScriptTest::SetUp();
    host.currentFolder = folder.Path();
    // Lets the host really remove trees, so the tests can check the disk and not just the recorded
    // calls. The error_code form keeps file system errors from being thrown through RunScript.
    host.deleteTree = [](const std::string& path) {
      std::error_code ec;
      return std::filesystem::remove_all(path, ec) > 0;
    };
  }
  bool Has(const std::string& name) { return std::filesystem::exists(folder / name); }
  TempFolder folder;
};

TEST_F(DeleteTest, RemovesMatchesFilesAndFolders) {
  WriteBytes(folder / "a.tmp", "1");
  WriteBytes(folder / "b.tmp", "2");
  WriteBytes(folder / "keep.txt", "3");
  std::filesystem::create_directories(folder / "old/deep");
  WriteBytes(folder / "old/deep/f", "4");
  // Leaves the file with read permission alone; the delete has to cope with a read-only file too.
  std::filesystem::permissions(folder / "a.tmp", std::filesystem::perms::owner_read);
  Run("Delete=*.tmp\nDelete=old", {PhaseDelete});
  EXPECT_FALSE(Has("a.tmp"));
  EXPECT_FALSE(Has("b.tmp"));
  EXPECT_FALSE(Has("old"));
  EXPECT_TRUE(Has("keep.txt"));
  // Searched for rather than compared with the whole list, since the order of the calls for the
  // two masks is not the point here. The item's path is joined with a backslash.
  EXPECT_NE(std::find(host.calls.begin(), host.calls.end(), "delete-tree: " + folder.Path() + "\\old"),
            host.calls.end());
}

// The new name is the old one with a number and ".tmp". Number 0 is taken by an existing folder,
// which must survive, so the item becomes busy.1.tmp.
TEST_F(DeleteTest, ItemThatStaysIsRenamedToTheNextFreeNameAndMarked) {
  std::filesystem::create_directories(folder / "busy");
  std::filesystem::create_directories(folder / "busy.0.tmp");
  host.deleteTree = [](const std::string&) { return false; };  // the tree delete fails
  Run("Delete=busy", {PhaseDelete});
  EXPECT_FALSE(Has("busy"));
  EXPECT_TRUE(Has("busy.0.tmp"));
  EXPECT_TRUE(Has("busy.1.tmp"));
  std::string renamed = folder.Path() + "\\busy.1.tmp";
  // The restart mark carries the new name, so the rename has to come before it; a mark on "busy"
  // would point at nothing.
  EXPECT_EQ(host.calls.back(), "restart: " + renamed);
}

TEST_F(DeleteTest, MatchesNothingAndDoesNothing) {
  WriteBytes(folder / "keep.txt", "3");
  Run("Delete=*.none", {PhaseDelete});
  EXPECT_TRUE(Has("keep.txt"));
  // Asking for the current folder is allowed any number of times; a delete or a restart mark would
  // fail the test.
  for (auto& call : host.calls) EXPECT_EQ(call, "current");
}

// An "a" followed by stars would match the file even after being shortened, so the file's survival
// shows that an overlong mask is dropped whole. This matters because a shortened mask could match
// files that the script never named.
TEST_F(DeleteTest, TooLongMaskIsNotCut) {
  WriteBytes(folder / "a", "1");
  Run("Delete=" + std::string(1100, '?') + "\n", {PhaseDelete});
  Run("Delete=a" + std::string(1100, '*'), {PhaseDelete});
  EXPECT_TRUE(Has("a"));
}

}  // namespace

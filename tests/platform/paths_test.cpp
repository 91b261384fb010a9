/*
 * Checks the path helpers as pure text functions, without touching the disk: unsafe prefixes, name
 * and folder parts, extensions, wildcards, bad characters, roots and version suffixes. Tables pair
 * an input with its expected result, and several run the narrow and the wide form on the same
 * text, where both have to agree. Stripped names are also held against a rule that does not depend
 * on the function under test, for the known names as well as for generated ones. Double-byte
 * handling depends on the global leadByteTable, which one test replaces while it runs.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/text.h"

namespace {

// Copies each char as it is, which is right for ASCII only: where char is signed, a byte above
// 0x7F would turn into a value such as 0xFFE9.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += static_cast<char>(c);
  return out;
}

// Makes 0x81 to 0x9F lead bytes while the object lives, whatever code page the machine uses. The
// table is global, so the destructor puts the saved one back, also when a test returns early.
class FakeDbcs {
 public:
  FakeDbcs() : saved_(leadByteTable) {
    for (int b = 0; b < 256; b++) leadByteTable.lead[b] = b >= 0x81 && b <= 0x9F;
    leadByteTable.multiByte = true;
  }
  ~FakeDbcs() { leadByteTable = saved_; }

 private:
  LeadByteTable saved_;
};

// Joined to a destination folder, a safe name never climbs above it: walking its components
// ('..' up, '.' and empty stay, anything else down) never goes below the start.
bool StaysInside(const std::string& name) {
  int depth = 0;
  size_t start = 0;
  // Runs one step past the last character, so that the end of the name closes the last component
  // just as a separator would.
  for (size_t i = 0; i <= name.size(); i++) {
    if (i < name.size() && !IsSeparator(name[i])) continue;
    std::string part = name.substr(start, i - start);
    if (part == "..") {
      // Checked at each step and not only at the end: a\..\..\b goes 1, 0, -1 and fails there,
      // although the b would bring the depth back to 0.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      depth++;
    }
    start = i + 1;
  }
  return true;
}

void CheckSafe(const std::string& result) {
  // An empty result is allowed, because names such as .. and c: leave nothing over.
  EXPECT_TRUE(result.empty() || !IsSeparator(result[0])) << result;
  // With a drive in front, the name would ignore the destination folder it is joined to.
  EXPECT_FALSE(result.size() >= 2 && IsDriveColon(result[1])) << result;
  EXPECT_NE(result, "..");
  EXPECT_TRUE(StaysInside(result)) << result;
}

// The narrow and the wide form on the same text, with and without a destination, and in place.
std::string Strip(const std::string& path) {
  std::vector<char> narrow(path.begin(), path.end());
  narrow.push_back(0);
  const char* start = StripUnsafePrefix(static_cast<const char*>(narrow.data()), nullptr);
  EXPECT_GE(start, narrow.data());
  // The result points into the given path, at the latest at its NUL. It is no new string, so the
  // path has to outlive it.
  EXPECT_LE(start, narrow.data() + path.size());
  std::string result(start);

  char copy[kPathSize];
  // The fill makes a missing NUL visible, as the text read from the copy would then run on into
  // the z's.
  memset(copy, 'z', sizeof(copy));
  // Even with a destination the return value points into the source, not into the copy.
  EXPECT_EQ(StripUnsafePrefix(narrow.data(), copy), narrow.data() + (start - narrow.data()));
  EXPECT_EQ(std::string(copy), result);

  std::u16string widePath = Widen(path);
  const char16_t* wideStart = StripUnsafePrefixW(widePath.c_str(), nullptr);
  // Compared as offsets, since the two pointers belong to different strings.
  EXPECT_EQ(wideStart - widePath.c_str(), start - narrow.data()) << "wide differs for " << path;
  char16_t wideCopy[kPathSize];
  StripUnsafePrefixW(widePath.c_str(), wideCopy);
  EXPECT_EQ(Narrow(wideCopy), result);

  std::vector<char> inPlace = narrow;
  // The ranges overlap here: for c:\x\y the text x\y moves three places forward within its own
  // buffer, which strcpy does not allow.
  StripUnsafePrefix(inPlace.data(), inPlace.data());
  EXPECT_EQ(std::string(inPlace.data()), result);
  std::u16string wideInPlace = widePath;
  StripUnsafePrefixW(&wideInPlace[0], &wideInPlace[0]);
  EXPECT_EQ(Narrow(wideInPlace.c_str()), result);
  return result;
}

// Everything up to the last unsafe part goes, so a\..\b gives b and C:\C:\x loses both drives. A
// .. at the very end has no separator behind it: a\.. stays whole, as it only leads back to the
// start, while .. alone becomes empty. A server and share are dropped only if a backslash follows
// the share; otherwise just the leading backslashes go. With forward slashes they are ordinary
// folders, so //srv/share/x keeps both names.
TEST(PathsStripUnsafePrefix, KnownResults) {
  struct Case {
    const char* path;
    const char* safe;
  } cases[] = {
      {"c:\\x\\y", "x\\y"},
      {"\\\\srv\\share\\d\\f", "d\\f"},
      {"..\\..\\a", "a"},
      {"a\\..\\b", "b"},
      {".\\a", "a"},
      {"...\\a", "a"},
      {".a", ".a"},
      {".profile", ".profile"},
      {"a..", "a.."},
      {"a..\\b", "a..\\b"},
      {"x..\\..\\y", "y"},
      {"x\\..", "x\\.."},
      {"a/./b", "a/./b"},
      {"\\\\srv\\share", "srv\\share"},
      {"..", ""},
      {"..\\", ""},
      {"c:", ""},
      {"", ""},
      {"plain\\name.txt", "plain\\name.txt"},
      // Hostile names.
      {"/etc/x", "etc/x"},
      {"\\\\?\\C:\\x", "x"},
      {"\\\\.\\COM1", "COM1"},
      {"a\\..\\..\\b", "b"},
      {"C:..\\x", "x"},
      {"c:/x", "x"},
      {"a/..\\b", "b"},
      {"a\\../b", "b"},
      {"/\\/a", "a"},
      {"c:\\..\\..\\windows\\x", "windows\\x"},
      {"C:\\C:\\x", "x"},
      {"c:c:..", ""},
      {".../..", ""},
      {"a\\...\\..\\..\\b", "b"},
      {"\\\\srv/share\\d", "srv/share\\d"},
      {"\\\\srv\\share\\..\\..\\x", "x"},
      {"//srv/share/x", "srv/share/x"},
      {"./../.\\..\\x", "x"},
      {"a\\..", "a\\.."},
      {"\\..", ""},
      {"\\\\", ""},
      {"...", "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string result = Strip(c.path);
    EXPECT_EQ(result, c.safe);
    // Runs on top of the exact comparison, so a row whose expected text was itself unsafe would
    // fail as well.
    CheckSafe(result);
  }
}

TEST(PathsStripUnsafePrefix, GeneratedNamesNeverEscape) {
  // The dot is listed twice to make .. frequent: two picks in a row give it with a chance of 1 in
  // 16.
  const char alphabet[] = {'\\', '/', '.', '.', ':', 'a', 'c', ' '};
  // The fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int i = 0; i < 20000; i++) {
    std::string path;
    int length = static_cast<int>(random() % 12);
    for (int j = 0; j < length; j++) path += alphabet[random() % sizeof(alphabet)];
    SCOPED_TRACE(path);
    CheckSafe(Strip(path));
    // One bad name is enough, and the trace shows it; going on could repeat the same failure
    // thousands of times.
    if (HasFailure()) break;
  }
}

TEST(PathsStripUnsafePrefix, CopyKeepsAtMost1023Elements) {
  // Three characters are stripped and 2000 remain, more than the destination takes, so the copy
  // has to be cut to kPathSize - 1 and a NUL.
  std::string path = "c:\\" + std::string(2000, 'n');
  // The 64 extra elements lie beyond the limit. The z found at kPathSize afterwards shows that the
  // copy stopped in time.
  std::vector<char> out(kPathSize + 64, 'z');
  const char* start = StripUnsafePrefix(path.c_str(), out.data());
  EXPECT_EQ(start, path.c_str() + 3);
  EXPECT_EQ(strlen(out.data()), static_cast<size_t>(kPathSize - 1));
  EXPECT_EQ(out[kPathSize], 'z');

  std::u16string wide = Widen(path);
  std::vector<char16_t> wideOut(kPathSize + 64, u'z');
  StripUnsafePrefixW(wide.c_str(), wideOut.data());
  EXPECT_EQ(wideOut[kPathSize - 1], 0);
  EXPECT_EQ(wideOut[kPathSize - 2], u'n');
  EXPECT_EQ(wideOut[kPathSize], u'z');
}

TEST(PathsNameStart, NarrowAndWide) {
  struct Case {
    const char* path;
    size_t offset;
  } cases[] = {
      {"c:\\x\\y", 5}, {"c:", 2},     {"", 0},       {"a/b", 2}, {"c:name", 2},
      {"dir\\", 4},    {"name", 0},   {"\\\\s\\n", 4}, {":x", 0},  {"a\\b/c", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(NameStart(c.path), c.path + c.offset);
    std::u16string wide = Widen(c.path);
    EXPECT_EQ(NameStartW(wide.c_str()), wide.c_str() + c.offset);
  }
}

TEST(PathsLastCharStart, StartOfTheLastCharacter) {
  const char empty[] = "";
  // With no last character to find, the result is the start itself and not a position before it.
  EXPECT_EQ(LastCharStart(empty), empty);
  const char s[] = "abc";
  EXPECT_EQ(LastCharStart(s), s + 2);
}

TEST(PathsDbcs, TrailBytesAreNotSeparators) {
  FakeDbcs dbcs;
  const char trail[] = "\x81\\name";
  EXPECT_EQ(NameStart(trail), trail);  // the 0x5C is the second byte of a character
  // The first backslash is a real separator. The second is the trail byte of the character that
  // starts at 4, so the name begins there.
  const char folder[] = "dir\\\x81\\";
  EXPECT_EQ(NameStart(folder), folder + 4);
  const char last[] = "ab\x81\\";
  EXPECT_EQ(LastCharStart(last), last + 2);
  const char cut[] = "a\x81";
  EXPECT_EQ(LastCharStart(cut), cut + 1);  // a lead byte before the NUL stands alone
  const char colon[] = "\x81:x";
  EXPECT_EQ(NameStart(colon), colon);  // a two-byte first character is no drive letter
  const char dot[] = "x\x81.";
  EXPECT_EQ(FindExtension(dot), nullptr);
  // These scan bytes and take the trail byte at face value.
  EXPECT_TRUE(HasWildcards("\x81?", nullptr));
  EXPECT_EQ(StripUnsafePrefix("z\x81\\..\\b", nullptr), std::string("b"));
  char slash[] = "\x81/a/";
  // Unlike the two calls above, this one walks whole characters: the first slash belongs to 0x81
  // and stays, the second is converted.
  ForwardToBackslash(slash, nullptr, sizeof(slash));
  EXPECT_STREQ(slash, "\x81/a\\");
  char split[] = "n\x81;x;5";
  EXPECT_EQ(SplitVersionSuffix(split, nullptr, true), 5u);
  EXPECT_STREQ(split, "n\x81;x");
  // The only semicolon is a trail byte, so there is no suffix to read or to cut.
  char only[] = "n\x81;";
  EXPECT_EQ(SplitVersionSuffix(only, nullptr, true), 0u);
  EXPECT_STREQ(only, "n\x81;");
}

TEST(PathsFindExtension, LastDotOfTheNamePart) {
  // Only the name part is searched, so the dot in dir.x\name does not count. The offset is that of
  // the dot itself, which is why name. gives 4 and not none.
  struct Case {
    const char* path;
    int offset;  // -1: none
  } cases[] = {{"a.txt", 1},       {"dir.x\\name", -1}, {"a.b.c", 3}, {"name.", 4},
               {"c:.x", 2},        {"", -1},             {"d.d/n.e", 5}, {"noext", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const char* found = FindExtension(c.path);
    if (c.offset < 0) {
      EXPECT_EQ(found, nullptr);
    } else {
      EXPECT_EQ(found, c.path + c.offset);
    }
  }
  // Case is ignored, but the whole extension has to match: tx is too short for .txt, and txt for
  // .txtx. A name that ends in a dot has an empty extension.
  EXPECT_TRUE(HasExtension("setup.EXE", "exe"));
  EXPECT_TRUE(HasExtension("a.", ""));
  EXPECT_FALSE(HasExtension("a.txt", "tx"));
  EXPECT_FALSE(HasExtension("a.txtx", "txt"));
  EXPECT_FALSE(HasExtension("exe", "exe"));
  EXPECT_FALSE(HasExtension("x.exe\\name", "exe"));
}

TEST(PathsHasWildcards, WideNameWinsWhenPresent) {
  EXPECT_FALSE(HasWildcards(nullptr, nullptr));
  EXPECT_TRUE(HasWildcards("a*", nullptr));
  // An empty wide name counts as absent, so the narrow one decides here. In the next line the wide
  // b has no wildcard and the a* beside it is not looked at.
  EXPECT_TRUE(HasWildcards("a?", u""));
  EXPECT_FALSE(HasWildcards("a*", u"b"));
  EXPECT_TRUE(HasWildcards(nullptr, u"?"));
  EXPECT_TRUE(HasWildcards("b", u"x*"));
  EXPECT_FALSE(HasWildcards("plain", nullptr));
}

// CutNamePart also drops the separator before the name, except that of a root: c:\dir\name becomes
// c:\dir, but c:\name stays c:\, since c: alone means the current folder of that drive.
// CopyFolderPart keeps the separator in both cases.
TEST(PathsCutNamePart, FolderPartRemains) {
  struct Case {
    const char* path;
    const char* cut;
    const char* folder;  // CopyFolderPart of the same path
  } cases[] = {
      {"c:\\dir\\name", "c:\\dir", "c:\\dir\\"},
      {"c:\\name", "c:\\", "c:\\"},
      {"c:name", "c:", "c:"},
      {"dir\\name", "dir", "dir\\"},
      {"\\name", "\\", "\\"},
      {"name", "", ""},
      {"", "", ""},
      {"a/b/", "a/b", "a/b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char buffer[64];
    strcpy(buffer, c.path);
    CutNamePart(buffer);
    EXPECT_STREQ(buffer, c.cut);
    char folder[64];
    CopyFolderPart(c.path, folder);
    EXPECT_STREQ(folder, c.folder);
    strcpy(buffer, c.path);
    // Source and destination may be the same buffer, which cuts the name off in place.
    CopyFolderPart(buffer, buffer);
    EXPECT_STREQ(buffer, c.folder);
  }
}

TEST(PathsNameIsUsable, RejectsWhatCannotBeCreated) {
  // A colon passes in the first two places only, so a:b is usable and ab: is not. Bytes such as
  // 0xE9 are allowed; as a signed char they are negative, so the check for control characters has
  // to compare them unsigned.
  struct Case {
    const char* name;
    bool usable;
  } cases[] = {
      {"a", true},        {"", false},       {"c:x", true},    {"a:b", true},   {":", true},
      {"ab:", false},     {"dir\\a:b", false}, {"a\x01", false}, {"\x1F", false}, {"a?", false},
      {"a*", false},      {"a<", false},     {"a>", false},    {"a|", false},   {"a\"", false},
      {"na me.txt", true}, {"\xE9t\xE9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NameIsUsable(c.name), c.usable);
  }
}

TEST(PathsReplaceBadChars, ReplacesAndKeepsTheDrive) {
  // The first two places may keep a colon, so ::: becomes ::_. Without strict only ?, * and later
  // colons are replaced; strict adds <, >, |, the quote and control characters.
  struct Case {
    const char* name;
    bool strict;
    const char* result;
  } cases[] = {
      {"c:a:b", true, "c:a_b"},     {"a?*", false, "a__"},       {"a<>|\"", false, "a<>|\""},
      {"a<>|\"", true, "a____"},    {"\x01x", true, "_x"},       {"\x01x", false, "\x01x"},
      {"::x", false, "::x"},        {":::", false, "::_"},       {"", true, ""},
      {"ok.txt", true, "ok.txt"},   {"c:\\d\\f:s", false, "c:\\d\\f_s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buffer[64];
    strcpy(buffer, c.name);
    ReplaceBadChars(buffer, c.strict);
    EXPECT_STREQ(buffer, c.result);
  }
  // The strict form makes every name with printable characters usable.
  char name[] = "a|b<c>:\"d?\x02";
  ReplaceBadChars(name, true);
  EXPECT_TRUE(NameIsUsable(name)) << name;
}

TEST(PathsForwardToBackslash, InPlaceAndToADestination) {
  char inPlace[] = "a/b/c";
  // A null destination means that the source itself is changed, and the size of 0 plays no part.
  EXPECT_EQ(ForwardToBackslash(inPlace, nullptr, 0), inPlace);
  EXPECT_STREQ(inPlace, "a\\b\\c");

  const char* source = "x/y\\z/";
  char out[16];
  memset(out, 'q', sizeof(out));
  // The source has six characters, so 7 bytes are just enough for it and the NUL.
  EXPECT_EQ(ForwardToBackslash(source, out, 7), out);
  EXPECT_STREQ(out, "x\\y\\z\\");
  EXPECT_STREQ(source, "x/y\\z/");

  memset(out, 'q', sizeof(out));
  EXPECT_EQ(ForwardToBackslash(source, out, 6), out);  // 6 bytes cannot hold 6 and a NUL
  // A destination that is too small gets an empty string, not a shortened path that could name
  // something else.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 'q');

  char same[] = "p/q";
  EXPECT_EQ(ForwardToBackslash(same, same, 1), same);  // destination is the source: no size test
  EXPECT_STREQ(same, "p\\q");
}

TEST(PathsRoots, DriveAndUncRoots) {
  // A drive root gets its backslash even if the path has none, so c: and C:x give a full root. A
  // network root needs server and share, so \\srv alone gives none; a share at the end of the path
  // is copied without a backslash.
  struct Case {
    const char* path;
    bool drive;
    const char* root;
  } cases[] = {
      {"c:\\x", true, "c:\\"},
      {"C:x", true, "C:\\"},
      {"c:", true, "c:\\"},
      {"1:\\x", false, ""},
      {"c", false, ""},
      {"", false, ""},
      {":\\", false, ""},
      {"\x82:\\x", false, ""},  // an accented letter is no drive
      {"\\\\srv\\share\\d", false, "\\\\srv\\share\\"},
      {"\\\\srv\\share", false, "\\\\srv\\share"},
      {"\\\\srv", false, ""},
      {"\\single", false, ""},
      {"dir\\x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(StartsWithDrive(c.path), c.drive);
    char root[64];
    memset(root, 'q', sizeof(root));
    CopyRoot(c.path, root);
    EXPECT_STREQ(root, c.root);
  }
}

TEST(PathsSplitVersionSuffix, NarrowThenWide) {
  // Digits after the last semicolon are read up to the first other character: 2x gives 2 and b
  // gives 0. With cut the suffix goes even if it is no number. A narrow version other than 0 wins
  // over the wide one, so x;3 with x;5 gives 3, but x;0 with x;5 gives 5.
  struct Case {
    const char* name;
    const char16_t* wide;  // null: none
    bool cut;
    uint32_t version;
    const char* nameAfter;
    const char16_t* wideAfter;
  } cases[] = {
      {"file.txt;12", nullptr, true, 12, "file.txt", nullptr},
      {"file.txt;12", nullptr, false, 12, "file.txt;12", nullptr},
      {"a;b", nullptr, true, 0, "a", nullptr},
      {"a;1;2x", nullptr, true, 2, "a;1", nullptr},
      {"plain", nullptr, true, 0, "plain", nullptr},
      {"x", u"x;7", true, 7, "x", u"x"},
      {"x;3", u"x;5", true, 3, "x", u"x"},
      {"x;0", u"x;5", false, 5, "x;0", u"x;5"},
      {"x;", u"x", true, 0, "x", u"x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char name[64];
    strcpy(name, c.name);
    std::u16string wide = c.wide != nullptr ? c.wide : u"";
    EXPECT_EQ(SplitVersionSuffix(name, c.wide != nullptr ? &wide[0] : nullptr, c.cut), c.version);
    EXPECT_STREQ(name, c.nameAfter);
    if (c.wide != nullptr) {
      // The cut writes a NUL into the string's buffer and leaves its size alone, so the text is
      // compared only up to that NUL.
      EXPECT_EQ(std::u16string(wide.c_str()), c.wideAfter);
    }
  }
}

}  // namespace

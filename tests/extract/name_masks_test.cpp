/*
 * Checks how name masks select archive entries, from one mask against one name up to a list of
 * masks against an entry header. Tables of cases drive the three matching functions: MatchWildcard
 * for a single name, MatchName for paths with backslash separators, and MatchEntry for a
 * FileHeader against the masks held in ExtractOptions. The list tests use NameMaskList directly
 * and follow its cursor, which Next and NextName advance and Rewind puts back to the first item.
 * The tests at the end fix the longest name that can still match.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/headers.h"
#include "extract/extract_options.h"
#include "extract/name_masks.h"

namespace {

// One row of the MatchWildcard table; shows is printed only when the row fails, so it should say
// which rule the row stands for.
struct WildcardCase {
  const char* mask;
  const char* name;
  bool caseSensitive;
  bool expected;
  const char* shows;
};

class MatchWildcardTest : public testing::TestWithParam<WildcardCase> {};

TEST_P(MatchWildcardTest, MatchesLikeTheSystemMasks) {
  const WildcardCase& c = GetParam();
  EXPECT_EQ(MatchWildcard(c.mask, c.name, c.caseSensitive), c.expected)
      << c.shows << ": mask '" << c.mask << "' name '" << c.name << "'";
}

// The dot is not compared as an ordinary character: "abc.*", "abc." and "*.*" all accept "abc",
// which has none. The extension starts at the last dot, so "*.txt" takes "a.b.txt" but not
// "a.txt.bak".
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchWildcardTest,
    testing::Values(
        WildcardCase{"*.txt", "a.txt", false, true, "extension mask"},
        WildcardCase{"*.txt", "a.b.txt", false, true, "extension after further dots"},
        WildcardCase{"*.txt", "atxt", false, false, "no dot, no extension"},
        WildcardCase{"*.txt", "a.txt.bak", false, false, "extension is the last one"},
        WildcardCase{"*.t?t", "a.b.tst", false, true, "wildcard in the extension"},
        WildcardCase{"abc.*", "abc", false, true, "dot-star matches no extension"},
        WildcardCase{"abc.", "abc", false, true, "trailing dot matches no extension"},
        WildcardCase{"*.", "abc", false, true, "star-dot: a name without extension"},
        WildcardCase{"*.", "abc.", false, true, "star-dot: a dot at the end"},
        WildcardCase{"*.", "abc.d", false, false, "star-dot: a name with an extension"},
        WildcardCase{"*.*", "abc", false, true, "star-dot-star matches everything"},
        WildcardCase{"?", "", false, false, "question mark needs a character"},
        WildcardCase{"a?c", "abc", false, true, "question mark takes one character"},
        WildcardCase{"a?c", "ac", false, false, "question mark does not take none"},
        WildcardCase{"*", "", false, true, "star matches an empty name"},
        WildcardCase{"*x", "", false, false, "star and more need a name"},
        WildcardCase{"a*b*c", "aXbYc", false, true, "several stars"},
        WildcardCase{"a*b*c", "aXbY", false, false, "several stars, missing end"},
        WildcardCase{"*.TXT", "a.txt", false, true, "case ignored"},
        WildcardCase{"*.TXT", "a.txt", true, false, "case kept (extension comparison)"},
        WildcardCase{"ABC", "abc", false, true, "plain name, case ignored"},
        WildcardCase{"ABC", "abc", true, false, "plain name, case kept"},
        WildcardCase{"abc", "abcd", false, false, "name longer than the mask"},
        WildcardCase{"abcd", "abc", false, false, "name shorter than the mask"}));

#ifdef _WIN32
// Narrow names are in the ANSI code page (1252 under test), where letters beyond ASCII have
// upper cases too.
TEST(MatchWildcardAnsiTest, UpperCasesAnsiLetters) {
  // 0xC9 and 0xE9 are the upper and lower case of one accented letter in code page 1252. A hex
  // escape runs on over every hex digit after it, so the character following each one must not be
  // 0-9 or a-f; T, t and the dot end it.
  EXPECT_TRUE(MatchWildcard("\xC9T\xC9.*", "\xE9t\xE9.txt", false));
  EXPECT_FALSE(MatchWildcard("\xC9T\xC9.*", "\xE9t\xE9.txt", true));
}
#endif

struct NameCase {
  const char* mask;
  const char* name;
  bool caseSensitive;
  bool expected;
  const char* shows;
};

class MatchNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(MatchNameTest, RelatesMaskAndPath) {
  const NameCase& c = GetParam();
  EXPECT_EQ(MatchName(c.mask, c.name, c.caseSensitive), c.expected)
      << c.shows << ": mask '" << c.mask << "' name '" << c.name << "'";
}

// The reserved prefix is looked for in the last path part and beats even a mask equal to the name.
// A plain mask also selects what lies below it, but only at a separator: "sub" takes "sub\a.txt"
// and not "subway\a.txt".
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchNameTest,
    testing::Values(
        NameCase{"*", "sub\\file.txt", false, true, "star selects entries in folders"},
        NameCase{"*", "file", true, true, "star selects a top-level name, case kept"},
        NameCase{"*", "deep\\er\\name.", false, true, "star selects a name ending in a dot"},
        NameCase{"*", "sub\\", false, true, "star selects a folder part"},
        NameCase{"*", "sub\\__zef_tmp.bin", false, false, "reserved prefix"},
        NameCase{"*", "sub\\__ZEF_tmp.bin", false, false, "reserved prefix, upper case"},
        NameCase{"*", "__Zef_x", true, false, "reserved prefix ignores case even when case counts"},
        NameCase{"__zef_x", "__zef_x", false, false, "reserved prefix whatever the mask"},
        NameCase{"*", "sub\\__zef", false, true, "shorter than the prefix"},
        NameCase{"sub", "sub\\a.txt", false, true, "mask names the folder of the entry"},
        NameCase{"sub", "sub", false, true, "mask names the entry"},
        NameCase{"sub", "subway\\a.txt", false, false, "folder name is only a prefix"},
        NameCase{"sub\\", "sub\\a.txt", false, true, "mask is the folder part"},
        NameCase{"sub\\*.txt", "sub\\a.txt", false, true, "wildcard in the folder"},
        NameCase{"sub\\*.txt", "sub\\deep\\a.txt", false, true, "wildcard reaches subfolders"},
        NameCase{"sub\\*.txt", "other\\a.txt", false, false, "wildcard in another folder"},
        NameCase{"*\\a.txt", "x\\a.txt", false, true, "wildcard folder matches whole paths"},
        NameCase{"*\\a.txt", "x\\b.txt", false, false, "wildcard folder, other name"},
        NameCase{"a.txt", "sub\\a.txt", false, false, "plain mask, other folder"},
        NameCase{"sub\\a.txt", "SUB\\A.TXT", false, true, "plain mask, case ignored"},
        NameCase{"sub\\a.txt", "SUB\\A.TXT", true, false, "plain mask, case kept"}));

// Add does not return an item index: it rises by two for each of these one-letter names, with or
// without a wide twin, while Count rises by one.
TEST(NameMaskListTest, HandsOutItemsWithTheirWideTwins) {
  NameMaskList list;
  EXPECT_EQ(list.Add("a", u"\u03b1"), 0);
  EXPECT_EQ(list.Add("b"), 2);
  EXPECT_EQ(list.Add("c", u""), 4);  // an empty wide name is no twin
  EXPECT_EQ(list.Add("d", u"delta"), 6);
  EXPECT_EQ(list.Count(), 4);

  // The second round shows that Rewind restarts the narrow and wide names together; if only one
  // went back, the twins would be paired with the wrong items.
  for (int round = 0; round < 2; round++) {
    list.Rewind();
    const char* narrow;
    const char16_t* wide;
    std::vector<std::pair<std::string, std::u16string>> got;
    while (list.Next(&narrow, &wide)) got.push_back({narrow, wide ? std::u16string(wide) : u"<none>"});
    std::vector<std::pair<std::string, std::u16string>> want = {
        {"a", u"\u03b1"}, {"b", u"<none>"}, {"c", u"<none>"}, {"d", u"delta"}};
    EXPECT_EQ(got, want) << "round " << round;
  }
}

TEST(NameMaskListTest, NextNameCopiesIntoBoundedBuffers) {
  NameMaskList list;
  list.Add("abcdef", u"uvwxyz");
  list.Add("g");
  char narrow[4];
  char16_t wide[4];
  // Fills the buffer with nonzero units, so "uvw" can only compare equal if NextName writes the
  // terminator itself: a size of 4 leaves room for three characters.
  std::memset(wide, 0x55, sizeof wide);
  ASSERT_TRUE(list.NextName(narrow, wide, 4));
  EXPECT_STREQ(narrow, "abc");
  EXPECT_EQ(std::u16string(wide), u"uvw");
  ASSERT_TRUE(list.NextName(narrow, wide, 4));
  EXPECT_STREQ(narrow, "g");
  // The buffer still held "uvw" from the item before, so an item without a wide name has to empty
  // it.
  EXPECT_EQ(std::u16string(wide), u"");
  EXPECT_FALSE(list.NextName(narrow, wide, 4));
}

TEST(NameMaskListTest, ManyItemsSurviveGrowthAndClear) {
  NameMaskList list;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; i++) {
    names.push_back("item" + std::to_string(i));
    std::u16string wide(names.back().begin(), names.back().end());
    // The wide string dies at the end of each pass and names may move its strings as it grows, so
    // the checks below hold only if the list keeps its own copies. Items 0, 3, 6 and so on get a
    // twin, which puts two items without one between neighbours that have one.
    list.Add(names.back().c_str(), i % 3 == 0 ? wide.c_str() : nullptr);
  }
  list.Rewind();
  const char* narrow;
  const char16_t* wide;
  for (int i = 0; i < 3000; i++) {
    ASSERT_TRUE(list.Next(&narrow, &wide));
    ASSERT_EQ(narrow, names[i]);
    if (i % 3 == 0) {
      ASSERT_NE(wide, nullptr);
      ASSERT_EQ(std::u16string(wide), std::u16string(names[i].begin(), names[i].end()));
    } else {
      ASSERT_EQ(wide, nullptr);
    }
  }
  EXPECT_FALSE(list.Next(&narrow, &wide));

  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_FALSE(list.Next(&narrow, &wide));
  // Positions start again from 0 after Clear, as in a new list.
  EXPECT_EQ(list.Add("again"), 0);
  list.Rewind();
  ASSERT_TRUE(list.Next(&narrow, &wide));
  EXPECT_STREQ(narrow, "again");
}

// One row of the MatchEntry table. The position counts masks from 1, and 0 means that none
// selected the entry; exact has no meaning in that case and is not compared.
struct EntryCase {
  std::vector<const char*> masks;
  const char* name;
  int position;
  bool exact;
  const char* shows;
};

class MatchEntryTest : public testing::TestWithParam<EntryCase> {};

TEST_P(MatchEntryTest, GivesThePositionOfTheFirstSelectingMask) {
  const EntryCase& c = GetParam();
  ExtractOptions options;
  for (const char* mask : c.masks) options.file_masks.Add(mask);
  FileHeader header;
  std::strcpy(header.name, c.name);
  // Starts as the opposite of the expected value, so a call that selects the entry but leaves
  // exact unwritten fails the row.
  bool exact = !c.exact;
  EXPECT_EQ(MatchEntry(options, header, &exact), c.position) << c.shows;
  if (c.position != 0) {
    EXPECT_EQ(exact, c.exact) << c.shows;
  }
  EXPECT_EQ(MatchEntry(options, header, nullptr), c.position) << c.shows << ", exact not asked for";
}

// With the masks "*.doc" and "*", "a.doc" fits both and gives 1, the first of them, while "b.txt"
// fits only the second and gives 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchEntryTest,
    testing::Values(EntryCase{{"*"}, "sub\\file.txt", 1, false, "the system's one mask"},
                    EntryCase{{"*"}, "sub\\__ZEF_tmp.bin", 0, false, "reserved names never"},
                    EntryCase{{"*"}, "*", 1, true, "an entry literally named star"},
                    EntryCase{{"*.doc", "*"}, "a.doc", 1, false, "first mask"},
                    EntryCase{{"*.doc", "*"}, "b.txt", 2, false, "second mask"},
                    EntryCase{{"*.doc"}, "b.txt", 0, false, "no mask"},
                    EntryCase{{"readme"}, "README", 1, true, "exact ignores case"},
                    EntryCase{{}, "a", 0, false, "empty list"}));

TEST(MatchNameLengthTest, OverlongMasksAndNamesNeverMatch) {
  // Mask and name are equal here, so only their length of 1024 can make the first match fail.
  std::string longName(1024, 'a');
  EXPECT_FALSE(MatchName(longName.c_str(), longName.c_str(), false));
  EXPECT_FALSE(MatchName("*", longName.c_str(), false));
  std::string longMask = std::string(1100, 'x') + "\\*";
  EXPECT_FALSE(MatchName(longMask.c_str(), "a", false));
  // 1023 characters is the longest name accepted, one less than the length refused above.
  EXPECT_TRUE(MatchName("*", std::string(1023, 'a').c_str(), false));
}

TEST(MatchEntryTest, OverlongNamesAreNeverSelected) {
  ExtractOptions options;
  options.file_masks.Add("*");
  FileHeader header;
  std::memset(header.name, 'a', sizeof header.name);  // no terminator within the buffer
  bool exact = true;
  EXPECT_EQ(MatchEntry(options, header, &exact), 0);

  FileHeader wideHeader;
  std::strcpy(wideHeader.name, "short");
  // Fills the whole wide name and leaves no terminator. The narrow name is short and valid, so the
  // refusal comes from the wide one alone.
  for (auto& unit : wideHeader.wide_name) unit = u'w';
  EXPECT_EQ(MatchEntry(options, wideHeader, &exact), 0);

  // Ends the wide name after 1023 units, the same limit as for narrow names, and the entry is
  // selected again by the first mask.
  wideHeader.wide_name[1023] = 0;
  EXPECT_EQ(MatchEntry(options, wideHeader, &exact), 1);
}

}  // namespace

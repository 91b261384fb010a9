/*
 * Runs the file system functions against real folders: scans, lookups, folder creation,
 * attributes, removal, full paths and folder times. Tests that touch the disk work in a
 * TempFolder, and often prepare with the standard library what the functions then report, or check
 * with it what they did, so that one side tests the other. Many calls take a narrow and a wide
 * name together, and several tests show that a wide name with text in it wins. The expectations
 * have to hold on Win32 and on POSIX, which is why separators are mixed and one check is left out
 * on Windows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "platform/file_system.h"
#include "platform/text.h"
#include "tests/platform/file_test_support.h"

namespace {

// Goes through ToWide instead of widening each byte, because the path of the temporary folder may
// hold characters outside ASCII.
std::u16string Wide(const std::string& narrow) {
  char16_t buffer[1024];
  EXPECT_TRUE(ToWide(narrow.c_str(), buffer, 1024));
  return buffer;
}

TimeRecord Make(int year, int month, int day, int hour, int minute, int second, uint32_t remainder = 0) {
  TimeRecord t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.remainder = remainder;
  return t;
}

// Meant for failure messages, so the fields are not padded: the first time used below reads
// 2001-2-3 4:5:6.1234500.
std::string Show(const TimeRecord& t) {
  return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
         std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second) + "." +
         std::to_string(t.remainder);
}

// Every entry of a scan, keyed by the name part.
std::map<std::string, DirEntry> ScanAll(const std::string& mask) {
  std::map<std::string, DirEntry> found;
  DirScanner scanner;
  scanner.SetPattern(mask.c_str());
  DirEntry entry;
  while (scanner.NextEntry(&entry)) {
    std::string name = entry.name;
    // The entry's name carries the folder of the mask, so the key is what follows the last
    // separator of either kind. Masks written with a slash and with a backslash therefore give the
    // same keys.
    size_t cut = name.find_last_of("\\/");
    found[cut == std::string::npos ? name : name.substr(cut + 1)] = entry;
    // Ends a scan that runs far beyond the few files a test makes. It counts different names, as a
    // repeated name overwrites its own slot in the map.
    if (found.size() > 100) break;
  }
  return found;
}

TEST(FileSystemTest, OsVersionSelectsTheWideInterface) {
  EXPECT_NE(OsMajorVersion(), 0);
  EXPECT_TRUE(UseWideName(u"x"));
  // An empty wide name counts as absent, just like a null one.
  EXPECT_FALSE(UseWideName(u""));
  EXPECT_FALSE(UseWideName(nullptr));
}

TEST(FileSystemTest, IsFolderAttrRejectsTheInvalidValue) {
  // The invalid value has every bit set, 0x10 included, so a bare test of the folder bit would
  // take a failed query for a folder.
  EXPECT_FALSE(IsFolderAttr(0xFFFFFFFF));
  EXPECT_TRUE(IsFolderAttr(0x10));
  EXPECT_TRUE(IsFolderAttr(0x11));
  EXPECT_FALSE(IsFolderAttr(0x20));
  EXPECT_FALSE(IsFolderAttr(0));
}

TEST(FileSystemTest, ScanListsEntriesWithoutDotNames) {
  TempFolder dir;
  WriteBytes(dir / "a.txt", "12345");
  WriteBytes(dir / "b.txt", "");
  WriteBytes(dir / "c.dat", "xy");
  std::filesystem::create_directory(dir / "sub");

  // Three files and one folder. The system's own listing also holds the dot names, which the
  // scanner has to leave out.
  std::map<std::string, DirEntry> all = ScanAll(dir / "*");
  // Asserted before the lookups below, because operator[] on a map inserts a blank entry for a
  // missing name and would change the count.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.count("."), 0u);
  EXPECT_EQ(all.count(".."), 0u);
  EXPECT_EQ(all["a.txt"].size, 5u);
  EXPECT_FALSE(all["a.txt"].isFolder);
  EXPECT_TRUE(all["sub"].isFolder);
  EXPECT_TRUE(IsFolderAttr(all["sub"].attributes));
  EXPECT_EQ(all["c.dat"].size, 2u);
  // The folder part of the mask is kept in front of the found name.
  EXPECT_EQ(std::string(all["a.txt"].name), dir / "a.txt");
  EXPECT_EQ(all["a.txt"].wideName[0], 0) << "plain ASCII names carry no wide name";
  // The entry holds the time in two forms. Comparing one with the other tests that they agree
  // without fixing the time of the test run.
  EXPECT_EQ(all["a.txt"].dosTime, all["a.txt"].modificationTime.DosTime());

  std::map<std::string, DirEntry> texts = ScanAll(dir / "*.txt");
  EXPECT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts.count("a.txt") + texts.count("b.txt"), 2u);
  EXPECT_EQ(ScanAll(dir / "?.dat").size(), 1u);
  EXPECT_TRUE(ScanAll(dir / "*.none").empty());
  EXPECT_EQ(ScanAll(dir / "sub/*").size(), 0u) << "an empty folder yields nothing, not its dot entries";
  // Archived names use backslashes: they work on every backend.
  EXPECT_EQ(ScanAll(dir.Path() + "\\*.txt").size(), 2u);

  DirScanner empty;
  DirEntry entry;
  // Without a pattern there is no scan to continue, so the first call already answers false.
  EXPECT_FALSE(empty.NextEntry(&entry));
}

TEST(FileSystemTest, ScanCanBeRestartedWithAnotherPattern) {
  TempFolder dir;
  WriteBytes(dir / "one.a", "1");
  WriteBytes(dir / "two.b", "2");
  DirScanner scanner;
  DirEntry entry;
  scanner.SetPattern((dir / "*.a").c_str());
  ASSERT_TRUE(scanner.NextEntry(&entry));
  EXPECT_EQ(std::string(entry.name), dir / "one.a");
  // The first scan is still open here, since NextEntry has not yet returned false. The new pattern
  // has to drop it, or the next call would go on looking for *.a.
  scanner.SetPattern((dir / "*.b").c_str());
  ASSERT_TRUE(scanner.NextEntry(&entry));
  EXPECT_EQ(std::string(entry.name), dir / "two.b");
  EXPECT_FALSE(scanner.NextEntry(&entry));
}

TEST(FileSystemTest, NonAsciiNamesKeepTheirWideName) {
  TempFolder dir;
  std::u16string wide = Wide(dir.Path()) + u"/\u00e9t\u00e9.txt";
  std::u16string wideFolder = Wide(dir.Path()) + u"/*";
  // The standard library converts the name for the system here, independently of the functions
  // under test. The stream is a temporary and closes at the end of the statement, so all 3 bytes
  // are in the file before it is scanned.
  std::ofstream(std::filesystem::path(wide), std::ios::binary) << "abc";
  ASSERT_TRUE(Exists(nullptr, wide.c_str()));
  DirScanner scanner;
  // The narrow mask is empty, so the wide one alone drives the scan, and its folder part comes
  // back in front of the found wide name.
  scanner.SetPattern("", wideFolder.c_str());
  DirEntry entry;
  ASSERT_TRUE(scanner.NextEntry(&entry));
  EXPECT_EQ(std::u16string(entry.wideName), wide);
  EXPECT_EQ(entry.size, 3u);
  DirEntry looked;
  ASSERT_TRUE(LookUp(nullptr, wide.c_str(), &looked));
  EXPECT_EQ(std::u16string(looked.wideName), wide);
}

TEST(FileSystemTest, LookUpFindsOneNameAndRefusesWildcards) {
  TempFolder dir;
  WriteBytes(dir / "file.txt", "hello");
  std::filesystem::create_directory(dir / "folder");
  DirEntry entry;
  ASSERT_TRUE(LookUp((dir / "file.txt").c_str(), nullptr, &entry));
  EXPECT_EQ(entry.size, 5u);
  EXPECT_FALSE(entry.isFolder);
  EXPECT_EQ(std::string(entry.name), dir / "file.txt");
  ASSERT_TRUE(LookUp((dir / "folder").c_str(), nullptr, &entry));
  EXPECT_TRUE(entry.isFolder);
  EXPECT_FALSE(LookUp((dir / "missing.txt").c_str(), nullptr, &entry));
  EXPECT_FALSE(LookUp(nullptr, nullptr, &entry));
  EXPECT_FALSE(LookUp("", u"", &entry));
  // As a scan mask this would find file.txt. LookUp stands for one exact name, so a * or ? makes
  // it fail instead of returning some match.
  EXPECT_FALSE(LookUp((dir / "file.*").c_str(), nullptr, &entry));
  EXPECT_FALSE(LookUp((dir / "fil?.txt").c_str(), nullptr, &entry));
  // The narrow name beside it exists and would be found by itself, so the failure can only come
  // from the wildcard in the wide one.
  std::u16string wideWild = Wide(dir / "f*");
  EXPECT_FALSE(LookUp((dir / "file.txt").c_str(), wideWild.c_str(), &entry)) << "the wide name decides";
}

TEST(FileSystemTest, MakeFolderResults) {
  TempFolder dir;
  EXPECT_EQ(MakeFolder((dir / "new").c_str(), nullptr, 0), MakeFolderDone);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new"));
  EXPECT_EQ(MakeFolder((dir / "new").c_str(), nullptr, 0), MakeFolderFailed) << "exists already";
  // MakeFolder creates a single level. A missing parent has its own result, so a caller can tell
  // it from a folder that exists already and create the parents first.
  EXPECT_EQ(MakeFolder((dir / "none/inner").c_str(), nullptr, 0), MakeFolderNoParent);
  std::u16string wide = Wide(dir.Path()) + u"/\u00fcber";
  EXPECT_EQ(MakeFolder("ignored", wide.c_str(), 0), MakeFolderDone);
  EXPECT_TRUE(IsFolderAttr(ReadAttributes(nullptr, wide.c_str())));
  EXPECT_EQ(MakeFolder((dir / "ro").c_str(), nullptr, AttributeReadOnly), MakeFolderDone);
#ifndef _WIN32
  // Wine keeps no read-only bit on folders.
  EXPECT_NE(ReadAttributes((dir / "ro").c_str(), nullptr) & AttributeReadOnly, 0u) << "attributes are applied";
#endif
  ClearAttributes((dir / "ro").c_str(), nullptr);
}

// The path is cut at each backslash and every prefix is created in turn: for base\a\b\f.txt first
// a, then a/b. With endsWithFileName the part after the last backslash is left alone. Prefixes
// that exist already, such as base itself, do not stop the chain.
TEST(FileSystemTest, MakeFolderChainCreatesEachBackslashPrefix) {
  TempFolder dir;
  const std::string base = dir.Path();
  struct Case {
    const char* what;
    std::string path;
    bool endsWithFileName;
    std::vector<std::string> made;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"a file path makes its folders only", base + "\\a\\b\\f.txt", true, {"a", "a/b"}, {"a/b/f.txt"}},
      {"a folder path makes the whole chain", base + "\\c\\d", false, {"c", "c/d"}, {}},
      {"a trailing separator ends the chain", base + "\\e\\f\\", false, {"e", "e/f"}, {}},
      {"forward slashes only: just the whole path is tried", base + "/g/h", false, {}, {"g", "g/h"}},
  };
  for (const Case& c : cases) {
    MakeFolderChain(c.path.c_str(), nullptr, c.endsWithFileName);
    for (const std::string& m : c.made) EXPECT_TRUE(std::filesystem::is_directory(dir / m)) << c.what << ": " << m;
    // In the row with forward slashes no cut falls between g and h, so h is tried while g is still
    // missing, and neither of them appears.
    for (const std::string& m : c.absent) EXPECT_FALSE(std::filesystem::exists(dir / m)) << c.what << ": " << m;
  }
  // The wide path is used when given.
  std::u16string wide = Wide(base) + u"\\\u00e4\\\u00f6";
  MakeFolderChain(nullptr, wide.c_str(), false);
  // The outer folder is checked as well, which shows that the wide path is also cut at its
  // backslashes.
  EXPECT_TRUE(IsFolderAttr(ReadAttributes(nullptr, (Wide(base) + u"\\\u00e4").c_str())));
  EXPECT_TRUE(IsFolderAttr(ReadAttributes(nullptr, wide.c_str())));
}

TEST(FileSystemTest, AttributesExistenceAndRemoval) {
  TempFolder dir;
  const std::string file = dir / "f.bin";
  WriteBytes(file, "x");
  uint32_t attributes = ReadAttributes(file.c_str(), nullptr);
  ASSERT_NE(attributes, AttributeInvalid);
  EXPECT_FALSE(IsFolderAttr(attributes));
  EXPECT_EQ(attributes & AttributeReadOnly, 0u);
  EXPECT_TRUE(IsFolderAttr(ReadAttributes(dir.Path().c_str(), nullptr)));
  EXPECT_TRUE(Exists(file.c_str(), nullptr));

  EXPECT_TRUE(WriteAttributes(file.c_str(), nullptr, AttributeReadOnly));
  EXPECT_NE(ReadAttributes(file.c_str(), nullptr) & AttributeReadOnly, 0u);
  // Has to come before the removal below, because Win32 refuses to delete a read-only file.
  EXPECT_TRUE(ClearAttributes(file.c_str(), nullptr));
  EXPECT_EQ(ReadAttributes(file.c_str(), nullptr) & AttributeReadOnly, 0u);

  EXPECT_TRUE(RemoveFile(file.c_str(), nullptr));
  EXPECT_FALSE(Exists(file.c_str(), nullptr));
  EXPECT_EQ(ReadAttributes(file.c_str(), nullptr), AttributeInvalid);
  // The file is gone by now, so a second removal and a change of its attributes both have to
  // report failure.
  EXPECT_FALSE(RemoveFile(file.c_str(), nullptr));
  EXPECT_FALSE(WriteAttributes(file.c_str(), nullptr, 0));
  // The wide name wins over a wrong narrow one.
  WriteBytes(dir / "w.bin", "y");
  std::u16string wide = Wide(dir / "w.bin");
  EXPECT_TRUE(Exists("no-such-name", wide.c_str()));
  EXPECT_TRUE(RemoveFile("no-such-name", wide.c_str()));
  EXPECT_FALSE(std::filesystem::exists(dir / "w.bin"));
}

TEST(FileSystemTest, FullPathIsAbsoluteAndNormalised) {
  // A relative name is resolved against the current folder, so the expected text is built from it
  // at run time.
  const std::string cwd = std::filesystem::current_path().string();
  const char sep = static_cast<char>(std::filesystem::path::preferred_separator);
  char out[1024];
  FullPath("name.txt", out);
  EXPECT_EQ(std::string(out), cwd + sep + "name.txt");
  // No folder a is made for this, so the two dots have to cancel it in the text alone.
  FullPath("a\\..\\b.txt", out);
  EXPECT_EQ(std::string(out), cwd + sep + "b.txt");
  TempFolder dir;
  const std::string absolute = dir / "x.txt";
  FullPath(absolute.c_str(), out);
  EXPECT_EQ(std::string(out), absolute);
  std::strcpy(out, "same.txt");
  // Source and destination are the same buffer and the result is longer than the name, so the name
  // must be read completely before the first byte is written.
  FullPath(out, out);
  EXPECT_EQ(std::string(out), cwd + sep + "same.txt");
}

TEST(FileSystemTest, FolderTimesRoundTripAndUnsetTimesStay) {
  TempFolder dir;
  const std::string folder = dir / "timed";
  std::filesystem::create_directory(folder);
  TimeRecord modification = Make(2001, 2, 3, 4, 5, 6, 1234500);
  TimeRecord access = Make(2002, 6, 7, 12, 30, 0);
  SetFolderTimes(folder.c_str(), &modification, nullptr, &access);
  DirEntry entry;
  ASSERT_TRUE(LookUp(folder.c_str(), nullptr, &entry));
  EXPECT_TRUE(Same(entry.modificationTime, modification)) << Show(entry.modificationTime);
  EXPECT_TRUE(Same(entry.accessTime, access)) << Show(entry.accessTime);
  // Index 2 of systemTimes holds the modification time. It is compared as a whole value, so the
  // remainder of 1234500 has to survive the round trip.
  EXPECT_EQ(entry.systemTimes[2], modification.SystemTime());

  // A default TimeRecord counts as unset. Passing it must leave the folder's time as it was, so
  // the result is compared with the entry read before the call.
  TimeRecord unset;
  SetFolderTimes(folder.c_str(), &unset, nullptr, nullptr);
  DirEntry again;
  ASSERT_TRUE(LookUp(folder.c_str(), nullptr, &again));
  EXPECT_EQ(again.systemTimes[2], entry.systemTimes[2]);

  // A read-only folder gets its times and keeps its attributes.
  ASSERT_TRUE(WriteAttributes(folder.c_str(), nullptr, AttributeReadOnly));
  // Read back rather than assumed, since the system reports the folder bit along with the
  // read-only one.
  uint32_t before = ReadAttributes(folder.c_str(), nullptr);
  TimeRecord later = Make(2011, 11, 11, 11, 11, 10);
  SetFolderTimes(folder.c_str(), &later, nullptr, nullptr);
  ASSERT_TRUE(LookUp(folder.c_str(), nullptr, &again));
  EXPECT_TRUE(Same(again.modificationTime, later)) << Show(again.modificationTime);
  EXPECT_EQ(ReadAttributes(folder.c_str(), nullptr), before);
  ClearAttributes(folder.c_str(), nullptr);
}

}  // namespace

// Names far beyond the old 260-character path limit, up to what the format allows: created
// on every platform, and checked like any other name.
#include "platform/disk_file.h"
#include "platform/extract_services.h"
#ifdef _WIN32
#include "platform/win32/file_calls.h"
#endif
#include "tests/extract/extract_test_support.h"

namespace {

// A folder chain of components of 50 characters each, joined with "\", about length long.
std::string Deep(size_t length, char letter) {
  // Worked example for Deep(600, 'f'): levels 0 to 9 give 49 characters each, so ten of them with
  // nine separators make 499; level 10 has two digits and brings the path to 550, and 550 + 51
  // exceeds 600. The level number makes each component differ from its neighbours.
  std::string path;
  int level = 0;
  while (path.size() + 51 <= length) {
    if (!path.empty()) path += '\\';
    path += std::string(1, letter) + std::to_string(level++) + std::string(47, letter);
  }
  return path;
}

// Entry names use "\" while the tree keys from ScanTree use "/", so expected names go through here
// before a lookup.
std::string Generic(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

// The tree below a folder as the platform layer reads it: std::filesystem of the Windows
// build cannot walk paths beyond the old limit, the backend can.
void ScanTree(const std::u16string& folder, const std::string& prefix, FileTree* tree, bool remove) {
  // The entries are collected first and handled after the scan has ended, so that removing files
  // does not change the folder while it is being listed.
  DirScanner scan;
  std::u16string mask = folder + u"\\*";
  scan.SetPattern(nullptr, mask.c_str());
  DirEntry entry;
  std::vector<std::pair<std::u16string, bool>> found;
  while (scan.NextEntry(&entry)) {
    // The wide name is preferred; an entry without one has its narrow name widened through
    // fs::path.
    std::u16string path = entry.wideName[0] != 0 ? std::u16string(entry.wideName)
                                                 : fs::path(std::string(entry.name)).u16string();
    found.push_back({path, entry.isFolder});
  }
  for (const auto& f : found) {
    // This relies on the scanner returning paths that start with the given folder: for a folder of
    // 10 units, the relative part begins at unit 11, behind the separator.
    std::u16string part = f.first.substr(folder.size() + 1);
    std::string key = prefix + fs::path(part).generic_u8string();
    if (f.second) {
      // A folder's key ends in "/", which keeps it apart from an empty file, whose value is "" as
      // well.
      if (tree) (*tree)[key + "/"] = "";
      // The recursion comes before the removal below because a folder can be removed only once it
      // is empty.
      ScanTree(f.first, key + "/", tree, remove);
#ifdef _WIN32
      if (remove) {
        char16_t system[kWin32PathUnits];
        if (Win32SystemPath(nullptr, f.first.c_str(), system, kWin32PathUnits)) SystemFileCalls().removeFolder(system);
      }
#endif
      continue;
    }
    if (tree) {
      DiskFile file;
      // A file that cannot be opened still gets its key, with empty text, so a comparison of
      // contents shows the failure.
      std::string text;
      if (file.Open(nullptr, f.first.c_str())) {
        char buffer[4096];
        int32_t n;
        while ((n = file.Read(buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
      }
      (*tree)[key] = text;
    }
    if (remove) {
      // Attributes are cleared first, since Windows refuses to delete a read-only file.
      WriteAttributes(nullptr, f.first.c_str(), 0);
      RemoveFile(nullptr, f.first.c_str());
    }
  }
}

#ifdef _WIN32
// Wine takes plain wide paths of any length; Windows without the "\\?\" form stops at 260
// units. The calls are watched for a plain path that Windows would refuse.
struct PathWatch {
  // Keeps its maximum across calls until a test sets it back to 0.
  static size_t longestPlain;
  static void See(const char16_t* path) {
    std::u16string p(path);
    // Paths that start with the long form's four units are not counted; for the others the length
    // in UTF-16 units is kept when it is a new maximum.
    if (p.compare(0, 4, u"\\\\?\\") != 0 && p.size() > longestPlain) longestPlain = p.size();
  }
  // The comma operator records the path first and then returns the result of the forwarded call,
  // so watching does not alter the outcome.
  static uint32_t GetAttributes(const char16_t* p) { return See(p), SystemFileCalls().getAttributes(p); }
  static bool SetAttributes(const char16_t* p, uint32_t a) { return See(p), SystemFileCalls().setAttributes(p, a); }
  static bool DeleteFile(const char16_t* p) { return See(p), SystemFileCalls().deleteFile(p); }
  static bool RemoveFolder(const char16_t* p) { return See(p), SystemFileCalls().removeFolder(p); }
  static int CreateFolder(const char16_t* p) { return See(p), SystemFileCalls().createFolder(p); }
  static intptr_t CreateFile(const char16_t* p, uint32_t access, uint32_t share, uint32_t disposition,
                             uint32_t flags) {
    return See(p), SystemFileCalls().createFile(p, access, share, disposition, flags);
  }
};
size_t PathWatch::longestPlain = 0;
// The entries are matched to the table's fields by position. DeleteFile and RemoveFolder have the
// same signature, so exchanging them would still compile.
const Win32FileCalls kWatchedCalls = {PathWatch::GetAttributes, PathWatch::SetAttributes, PathWatch::DeleteFile,
                                      PathWatch::RemoveFolder,  PathWatch::CreateFolder,  PathWatch::CreateFile};
#endif

class LongNamesTest : public ExtractTest {
 protected:
  FileTree LongTree() {
    FileTree tree;
    ScanTree(fs::absolute(dest).u16string(), "", &tree, false);
    return tree;
  }
  // Folders past the old limit are removed by the backend before the test folder goes.
  void Clear() {
    // An absolute path is needed to build the "\\?\" form, which Windows does not resolve against
    // the current folder.
    ScanTree(fs::absolute(dest).u16string(), "", nullptr, true);
    std::error_code ec;
    // The error code keeps a failed removal from throwing. The folder is created again because a
    // test may extract more than once.
    fs::remove_all(dest, ec);
    fs::create_directories(dest);
  }
  void TearDown() override { Clear(); }
};

TEST_F(LongNamesTest, DeepTreesAreCreated) {
  const std::string folders = Deep(600, 'f');
  const std::string file = Deep(900, 'g') + "\\end.txt";
  ArchiveWriter w;
  w.Main();
  w.File(EntryRecipe::Folder(folders));
  w.File(EntryRecipe::Stored(folders + "\\inside.txt", "inside"));
  w.File(EntryRecipe::Stored(file, "deep"));
  EntryRecipe wide;
  // Four components: 202 + 200 + 200 + 204 units and three separators make 809, with one letter
  // beyond ASCII so that the wide name matters.
  wide.wide_name = std::u16string(u"w\u00e9") + std::u16string(200, u'x') + u"\\" + std::u16string(200, u'y') +
                   u"\\" + std::u16string(200, u'z') + u"\\" + std::u16string(200, u'q') + u".txt";
  wide.name_form = NameForm::Utf8;
  wide.data = ToBytes("wide");
  w.File(wide);
  w.End();
  ASSERT_GT(file.size(), 850u);

#ifdef _WIN32
  PathWatch::longestPlain = 0;
  SetFileCallsForTests(&kWatchedCalls);
#endif
  int code = Extract(w.Bytes());
#ifdef _WIN32
  // The watch ends before the tree is read back, so the paths of the test's own scan do not count
  // towards the maximum.
  SetFileCallsForTests(nullptr);
  EXPECT_LT(PathWatch::longestPlain, 260u);
#endif
  EXPECT_EQ(code, Success) << rec->errors.size() << (rec->errors.empty() ? "" : rec->errors[0]);
  FileTree tree = LongTree();
  EXPECT_TRUE(tree.count(Generic(folders) + "/")) << tree.size();
  // Looking up a missing key yields "", which differs from the expected text, so an absent file
  // fails here too.
  EXPECT_EQ(tree[Generic(folders) + "/inside.txt"], "inside");
  EXPECT_EQ(tree[Generic(file)], "deep");
  std::u16string wideGeneric = wide.wide_name;
  for (char16_t& c : wideGeneric)
    if (c == u'\\') c = u'/';
  EXPECT_EQ(tree[fs::path(wideGeneric).generic_u8string()], "wide");
  EXPECT_TRUE(Outside().empty());
}

TEST_F(LongNamesTest, LongNamesAreCheckedLikeShortOnes) {
  struct Case {
    const char* what;
    std::string name;
    bool windowsOnly;
    int code;
    const char* created;  // where the data ends up, "" for nowhere
  };
  // Eight folders of 49 characters with seven separators, 399 in all. The first case has more
  // parent steps than that and must still end inside the destination.
  const std::string deep = Deep(400, 'h');
  const Case cases[] = {
      {"parent steps deep inside", deep + "\\..\\..\\..\\..\\..\\..\\..\\..\\..\\escaped.txt", false, Success,
       "escaped.txt"},
      {"a trailing dot", deep + "\\dot.", true, CreateFailed, ""},
      {"a device name", deep + "\\con.txt", true, CreateFailed, ""},
  };
  for (const Case& c : cases) {
    // The trailing dot and the device name are refused under Windows path rules only, so elsewhere
    // these cases have no expected result.
    if (c.windowsOnly && kSystemPathRules != PathRulesWindows) continue;
    SCOPED_TRACE(c.what);
    Clear();
    ArchiveWriter w;
    w.Main();
    w.File(EntryRecipe::Stored(c.name, "refused"));
    w.End();
    EXPECT_EQ(Extract(w.Bytes()), c.code);
    EXPECT_TRUE(Outside().empty());
    FileTree files;
    // Folders are left out of the comparison, so a case passes whether or not the parent folders
    // were created; only files and their contents count.
    for (const auto& entry : LongTree())
      if (entry.first.back() != '/') files.insert(entry);
    FileTree expected;
    if (c.created[0] != 0) expected[c.created] = "refused";
    EXPECT_EQ(files, expected);
  }
}

}  // namespace

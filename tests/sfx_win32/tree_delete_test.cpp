// The module's tree delete against an in-memory folder tree: links and junctions met inside
// the tree are unlinked, never entered, so nothing outside the deleted folder is touched.
// (Wine shows Unix links as plain files, so the system calls cannot show this there.)
#ifdef _WIN32
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sfx/win32/win32_shell.h"

namespace {

// Checks DeleteTreeNoFollow against a map of paths and attributes, reached through a table of fake
// file functions, and then against real files in the temp folder. The fakes take no context
// argument, so they find the current tree through a global pointer that the parameterized test
// sets before the call and clears afterwards. A link to a folder is modelled by entries below its
// own path, which stand for the target's contents and must survive. Each case then compares what
// is left and which folders were listed.
struct FakeTree {
  std::map<std::string, DWORD> entries;  // full path -> attributes
  std::vector<std::string> listed;       // folders whose contents were asked for
  std::vector<std::string> removed;      // in order
};
// The fakes use this without a check, so it must point to a live FakeTree for the whole delete.
FakeTree* tree = nullptr;

// State of one search. The items are a snapshot taken in FindFirst, so entries removed while the
// search is open do not disturb it.
struct FakeFind {
  std::vector<WIN32_FIND_DATAA> items;
  size_t next = 0;
};

// Accepts direct children only. For folder "T", "T\a.txt" passes, "T\sub\b.txt" fails on its
// second backslash, and "Tx\a" fails because no backslash follows the prefix. The size test comes
// first, which keeps the index in range and rules out an empty name.
bool IsChild(const std::string& folder, const std::string& path) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '\\' && path.find('\\', folder.size() + 1) == std::string::npos;
}

void Fill(WIN32_FIND_DATAA* data, const std::string& name, DWORD attributes) {
  *data = WIN32_FIND_DATAA();
  data->dwFileAttributes = attributes;
  lstrcpynA(data->cFileName, name.c_str(), MAX_PATH);
}

HANDLE FindFirst(const char* mask, WIN32_FIND_DATAA* data) {
  std::string folder(mask);
  // Turns "T\sub\*" into "T\sub". The mask must have at least two characters, or the unsigned
  // subtraction wraps.
  folder.resize(folder.size() - 2);  // "\*"
  tree->listed.push_back(folder);
  auto find = new FakeFind;
  WIN32_FIND_DATAA item;
  // A Windows search also yields "." and "..", so the code under test has to skip them instead of
  // descending into the same folder or climbing to its parent. They also ensure that there is a
  // first item to return.
  Fill(&item, ".", FILE_ATTRIBUTE_DIRECTORY);
  find->items.push_back(item);
  Fill(&item, "..", FILE_ATTRIBUTE_DIRECTORY);
  find->items.push_back(item);
  for (auto& e : tree->entries)
    if (IsChild(folder, e.first)) {
      Fill(&item, e.first.substr(folder.size() + 1), e.second);
      find->items.push_back(item);
    }
  *data = find->items[find->next++];
  // The handle is the FakeFind itself, and only FindDone frees it, so each search must be closed.
  return reinterpret_cast<HANDLE>(find);
}
BOOL FindNext(HANDLE handle, WIN32_FIND_DATAA* data) {
  auto find = reinterpret_cast<FakeFind*>(handle);
  if (find->next >= find->items.size()) return FALSE;
  *data = find->items[find->next++];
  return TRUE;
}
BOOL FindDone(HANDLE handle) {
  delete reinterpret_cast<FakeFind*>(handle);
  return TRUE;
}
DWORD Attributes(const char* path) {
  auto it = tree->entries.find(path);
  return it == tree->entries.end() ? INVALID_FILE_ATTRIBUTES : it->second;
}
BOOL SetAttributes(const char* path, DWORD attributes) {
  auto it = tree->entries.find(path);
  if (it == tree->entries.end()) return FALSE;
  it->second = attributes;
  return TRUE;
}
BOOL Remove(const char* path, bool folder) {
  auto it = tree->entries.find(path);
  // The kind must match the call: a folder link goes through RemoveFolder, a file link through
  // DeleteOne.
  if (it == tree->entries.end() || ((it->second & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder) return FALSE;
  // Forces the code under test to clear the read-only attribute through SetAttributes first.
  if (it->second & FILE_ATTRIBUTE_READONLY) return FALSE;
  // A link is exempt from the empty check, since the entries below it belong to its target:
  // "T\jump" can go while "T\jump\victim.txt" stays.
  if (folder && !(it->second & FILE_ATTRIBUTE_REPARSE_POINT))
    for (auto& e : tree->entries)
      if (IsChild(path, e.first)) return FALSE;  // not empty
  tree->removed.push_back(path);
  // Unlinking a link leaves what it points to; the fake keeps the "target" entries below it.
  tree->entries.erase(it);
  return TRUE;
}
BOOL RemoveFolder(const char* path) { return Remove(path, true); }
BOOL DeleteOne(const char* path) { return Remove(path, false); }

// The order is positional. RemoveFolder and DeleteOne share a signature, so swapping them would
// still compile, but Remove would then refuse every call for the wrong kind.
const TreeOps kFakeOps = {FindFirst, FindNext, FindDone, Attributes, SetAttributes, RemoveFolder, DeleteOne};

constexpr DWORD kDir = FILE_ATTRIBUTE_DIRECTORY;
constexpr DWORD kFile = FILE_ATTRIBUTE_ARCHIVE;
constexpr DWORD kLink = FILE_ATTRIBUTE_REPARSE_POINT;

struct TreeCase {
  const char* what;
  std::vector<std::pair<std::string, DWORD>> entries;
  const char* folder;
  bool result;
  std::vector<std::string> remaining;     // entries that must survive
  std::vector<std::string> neverListed;   // folders that must never be entered
};

class TreeDelete : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeDelete, RemovesOnlyTheTree) {
  const TreeCase& c = GetParam();
  FakeTree fake;
  for (auto& e : c.entries) fake.entries[e.first] = e.second;
  tree = &fake;
  EXPECT_EQ(DeleteTreeNoFollow(c.folder, kFakeOps), c.result) << c.what;
  for (auto& keep : c.remaining) EXPECT_TRUE(fake.entries.count(keep)) << c.what << ": " << keep << " was removed";
  // The opposite direction of the loop above: together they require the surviving entries to equal
  // remaining exactly.
  for (auto& e : fake.entries) {
    bool expected = false;
    for (auto& keep : c.remaining) expected = expected || keep == e.first;
    EXPECT_TRUE(expected) << c.what << ": " << e.first << " was left";
  }
  for (auto& folder : c.neverListed)
    for (auto& listed : fake.listed) EXPECT_NE(listed, folder) << c.what << ": entered " << folder;
  // The tree is a local of this test, so the pointer must not outlive it.
  tree = nullptr;
}

// In the first case "T\sub\deep\c" has to go before "T\sub\deep", and that folder's read-only
// attribute must be cleared as well; otherwise Remove returns FALSE.
const TreeCase kCases[] = {
    {"nested folders with a read-only and a hidden file",
     {{"T", kDir}, {"T\\a.txt", kFile | FILE_ATTRIBUTE_READONLY}, {"T\\sub", kDir},
      {"T\\sub\\b.txt", kFile | FILE_ATTRIBUTE_HIDDEN}, {"T\\sub\\deep", kDir | FILE_ATTRIBUTE_READONLY},
      {"T\\sub\\deep\\c", kFile}, {"Other", kDir}, {"Other\\keep.txt", kFile}},
     "T", true, {"Other", "Other\\keep.txt"}, {}},
    {"a junction inside points out of the tree",
     {{"T", kDir}, {"T\\x.txt", kFile}, {"T\\jump", kDir | kLink}, {"T\\jump\\victim.txt", kFile},
      {"T\\jump\\victimdir", kDir}},
     "T", true, {"T\\jump\\victim.txt", "T\\jump\\victimdir"}, {"T\\jump"}},
    {"a file link inside is deleted as the link",
     {{"T", kDir}, {"T\\link.txt", kFile | kLink}, {"T\\sub", kDir}, {"T\\sub\\dirlink", kDir | kLink},
      {"T\\sub\\dirlink\\outside.txt", kFile}},
     "T", true, {"T\\sub\\dirlink\\outside.txt"}, {"T\\sub\\dirlink"}},
    {"the folder itself is a junction: unlinked, never entered",
     {{"T", kDir | kLink}, {"T\\target.txt", kFile}},
     "T", true, {"T\\target.txt"}, {"T"}},
    {"a plain file is not a tree",
     {{"T", kFile}}, "T", false, {"T"}, {"T"}},
    {"a missing folder",
     {{"Other", kDir}}, "T", false, {"Other"}, {"T"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TreeDelete, ::testing::ValuesIn(kCases));

// The system operations on a real tree: read-only items and nested folders go, a neighbour stays.
TEST(TreeDeleteSystem, RemovesARealTree) {
  char temp[MAX_PATH];
  ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
  // The process id keeps runs at the same time apart. GetTempPathA ends its result with a
  // backslash, so none is added here.
  std::string base = std::string(temp) + "zef_tree_test_" + std::to_string(GetCurrentProcessId());
  std::string root = base + "\\tree", keep = base + "\\keep.txt";
  ASSERT_TRUE(CreateDirectoryA(base.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA(root.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA((root + "\\sub").c_str(), nullptr));
  for (const std::string& file : {keep, root + "\\a.txt", root + "\\sub\\b.txt"}) {
    HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The file was opened with share mode 0, so it cannot be deleted until this handle is closed.
    CloseHandle(h);
  }
  SetFileAttributesA((root + "\\sub\\b.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(DeleteTreeNoFollow(root.c_str(), SystemTreeOps()));
  EXPECT_EQ(GetFileAttributesA(root.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA(keep.c_str()), INVALID_FILE_ATTRIBUTES);
  // RemoveDirectoryA takes only an empty folder, so the neighbour file goes first.
  DeleteFileA(keep.c_str());
  RemoveDirectoryA(base.c_str());
}

}  // namespace
#endif

// Links planted in the destination before extraction: whatever they point to outside stays
// as it was. Entries replace a link itself, never write, change modes or set times through it; a
// folder entry puts a real folder in the link's place, so its files stay inside.
#include "tests/extract/extract_test_support.h"

#ifdef _WIN32
#include <map>

#include "platform/win32/file_calls.h"
#else
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32

// The state of a link's target that extraction must leave alone. mode includes the file type bits,
// so a file turned into a folder would show as well.
struct Snapshot {
  mode_t mode;
  time_t mtime;
  std::string text;
};

// Called on the target's own path, not on the link. For a folder the text stays empty, but a file
// created inside it would move its modification time.
Snapshot Take(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  Snapshot s{st.st_mode, st.st_mtime, ""};
  if (S_ISREG(st.st_mode)) s.text = ReadBytes(p.string());
  return s;
}

void ExpectSame(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.text, b.text);
}

// One pairing of a link's target with the archive entry of the same name.
struct PlantedLink {
  const char* what;
  bool targetIsFolder;
  bool entryIsFolder;
  bool linkReplaced;  // the entry's own object stands under the name afterwards
};

using PlantedLinksTest = ExtractTest;

// Each round plants a symbolic link, extracts an entry with the link's name and compares the
// target before and after. Then it checks that the entry's own file or folder stands where the
// link was.
TEST_F(PlantedLinksTest, NothingOutsideChangesThroughALink) {
  const PlantedLink cases[] = {
      {"file entry over a link to a read-only file", false, false, true},
      {"folder entry over a link to a read-only file", false, true, true},
      {"folder entry over a link to a folder", true, true, true},
  };
  for (const PlantedLink& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all deletes a symbolic link itself without following it, so clearing the destination
    // does not reach the target.
    fs::remove_all(dest);
    fs::create_directories(dest);
    fs::path target = fs::path(dir.Path()) / "outer" / (c.targetIsFolder ? "target_dir" : "target.txt");
    fs::remove_all(target);
    if (c.targetIsFolder) {
      fs::create_directory(target);
      // Sets the mode explicitly, so it does not depend on the umask.
      chmod(target.c_str(), 0755);
    } else {
      WriteBytes(target.string(), "outside");
      // A read-only target is the telling case: making "planted" writable before replacing it
      // would, through the link, change this mode.
      chmod(target.c_str(), 0444);
    }
    // A time far in the past makes any later write visible, even with whole seconds. It is set
    // after the content, because writing moves the time.
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimes(target.c_str(), old);
    Snapshot before = Take(target);
    fs::create_symlink(target, dest / "planted");

    ArchiveWriter w;
    w.Main();
    EntryRecipe entry = c.entryIsFolder ? EntryRecipe::Folder("planted") : EntryRecipe::Stored("planted", "archived");
    // The read-only attribute gives the extraction a mode to apply to "planted". Applied through a
    // surviving link it would hit the target.
    entry.attributes |= AttributeReadOnly;
    w.File(entry);
    // Stored after its folder, so it is extracted once "planted" has been dealt with. If the link
    // were still there, this file would land in the target folder.
    if (c.entryIsFolder) w.File(EntryRecipe::Stored("planted\\inner.txt", "inner"));
    w.End();
    // Existing names are replaced without a question. The flag is shared state, so it is cleared
    // again right after the extraction.
    shellState.overwriteAll = true;
    Extract(w.Bytes());
    shellState.overwriteAll = false;

    ExpectSame(Take(target), before);
    EXPECT_EQ(fs::is_symlink(dest / "planted"), !c.linkReplaced);
    if (c.linkReplaced) {
      // is_directory follows links, so it proves a real folder only together with the symlink
      // check above.
      EXPECT_EQ(fs::is_directory(dest / "planted"), c.entryIsFolder);
      if (!c.entryIsFolder) {
        EXPECT_EQ(ReadBytes((dest / "planted").string()), "archived");
      } else {
        EXPECT_EQ(ReadBytes((dest / "planted" / "inner.txt").string()), "inner");
        if (c.targetIsFolder) {
          EXPECT_FALSE(fs::exists(target / "inner.txt"));
        }
      }
    }
    // Leaves a writable target, so later cleanup does not meet a read-only file.
    chmod(target.c_str(), 0755);
  }
}

#endif

#ifdef _WIN32

// Windows links as the system treats them, over real files of the test folder (Wine has no
// links of its own): looking at a link's attributes, deleting it or opening it with the
// reparse-point flag touches the link; any other open and setting attributes reach the target.
struct FakeLinks {
  static std::map<std::u16string, std::u16string> links;  // name -> target
  static std::map<std::u16string, bool> folderLinks;      // name -> the target is a folder
  static std::vector<std::string> calls;                  // the calls that reached a link

  // Compares the whole path string, so only "planted" itself counts as a link and other paths go
  // to the system calls. The pointer leads into the map and is valid until that link is erased.
  static const std::u16string* Target(const char16_t* path) {
    auto it = links.find(path);
    return it == links.end() ? nullptr : &it->second;
  }
  static void Note(const char* call, const char16_t* path) {
    calls.push_back(std::string(call) + " " + fs::path(std::u16string(path)).u8string());
  }
  // Reports the link's own attributes, without those of the target, so a read-only target is not
  // visible here. The look is not logged, since it changes nothing.
  static uint32_t GetAttributes(const char16_t* path) {
    if (!Target(path)) return SystemFileCalls().getAttributes(path);
    return kWin32ReparsePointAttribute | (folderLinks[path] ? AttributeFolder : AttributeArchive);
  }
  // Passes through to the target, as Windows does, so a wrong call shows up twice: in the log and
  // in the target's attributes.
  static bool SetAttributes(const char16_t* path, uint32_t attributes) {
    const std::u16string* target = Target(path);
    if (target) Note("setAttributes", path);
    return SystemFileCalls().setAttributes(target ? target->c_str() : path, attributes);
  }
  // Removing a link takes it out of the map and leaves the target alone. From then on the same
  // path reaches the real file system, where the entry's own object can be created.
  static bool Remove(const char16_t* path, bool folder) {
    if (!Target(path)) return folder ? SystemFileCalls().removeFolder(path) : SystemFileCalls().deleteFile(path);
    Note(folder ? "removeFolder" : "deleteFile", path);
    // A link to a folder goes only with removeFolder and a link to a file only with deleteFile.
    // The call is logged before this check, so a wrong attempt is also seen by the test.
    if (folderLinks[path] != folder) return false;
    links.erase(path);
    return true;
  }
  static bool DeleteFile(const char16_t* path) { return Remove(path, false); }
  static bool RemoveFolder(const char16_t* path) { return Remove(path, true); }
  // The name is already taken by the link, so creating a folder there fails until the link has
  // been removed.
  static int CreateFolder(const char16_t* path) {
    if (!Target(path)) return SystemFileCalls().createFolder(path);
    Note("createFolder", path);
    return MakeFolderFailed;
  }
  // The flag decides what is opened. With it the link itself is meant and the open fails, so the
  // caller has to delete the link first; without it the open reaches the target and could write
  // there.
  static intptr_t CreateFile(const char16_t* path, uint32_t access, uint32_t share, uint32_t disposition,
                             uint32_t flags) {
    const std::u16string* target = Target(path);
    if (!target) return SystemFileCalls().createFile(path, access, share, disposition, flags);
    Note((flags & kWin32OpenReparsePoint) ? "createFile-link" : "createFile-target", path);
    if (flags & kWin32OpenReparsePoint) return -1;  // the link itself holds no data to use
    return SystemFileCalls().createFile(target->c_str(), access, share, disposition, flags);
  }
};
std::map<std::u16string, std::u16string> FakeLinks::links;
std::map<std::u16string, bool> FakeLinks::folderLinks;
std::vector<std::string> FakeLinks::calls;

// A table of plain function pointers carries no object, which is why the state of FakeLinks is
// static. The order must match the fields of Win32FileCalls.
const Win32FileCalls kFakeLinkCalls = {FakeLinks::GetAttributes, FakeLinks::SetAttributes, FakeLinks::DeleteFile,
                                       FakeLinks::RemoveFolder,  FakeLinks::CreateFolder,  FakeLinks::CreateFile};

struct Snapshot {
  uint32_t attributes;
  uint64_t written;
  std::string text;
};

// Reads the attributes and the write time through LookUp, and the text only for files. It is
// called while the system calls are in place, so the fake links do not affect it.
Snapshot Take(const fs::path& p) {
  DirEntry entry;
  EXPECT_TRUE(LookUp(p.string().c_str(), nullptr, &entry)) << p;
  Snapshot s{entry.attributes, entry.systemTimes[2], ""};
  if (!fs::is_directory(p)) s.text = ReadBytes(p.string());
  return s;
}

struct PlantedLink {
  const char* what;
  bool targetIsFolder;
  bool entryIsFolder;
  bool linkReplaced;
  std::vector<std::string> calls;  // the calls that reach the link
};

using PlantedLinksTest = ExtractTest;

// Follows the same plan as a test with real links, but also fixes the exact calls that may reach
// the link. For a file entry these are one failed open of the link itself and then its deletion; a
// folder entry removes the link straight away.
TEST_F(PlantedLinksTest, TheWindowsBackendReplacesALinkItselfAndNeverItsTarget) {
  const PlantedLink cases[] = {
      {"file entry over a link to a read-only file", false, false, true, {"createFile-link planted", "deleteFile planted"}},
      {"folder entry over a link to a read-only file", false, true, true, {"deleteFile planted"}},
      {"folder entry over a link to a folder", true, true, true, {"removeFolder planted"}},
  };
  for (const PlantedLink& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    fs::create_directories(dest);
    fs::path target = fs::path(dir.Path()) / "outer" / (c.targetIsFolder ? "target_dir" : "target.txt");
    if (c.targetIsFolder) {
      fs::create_directories(target);
    } else {
      // The target is reused between rounds, and a read-only file could not be written again. In
      // the first round there is no file yet, and the result is ignored.
      WriteAttributes(nullptr, target.u16string().c_str(), 0);
      WriteBytes(target.string(), "outside");
    }
    // Set after the content is written, since writing would move the time. Read-only comes last,
    // so the steps before it work on a writable file.
    TimeRecord old;
    old.SetFromDosTime(0x2A8C6B2A);  // 2001-04-12
    SetFolderTimes(target.string().c_str(), &old, nullptr, nullptr);
    if (!c.targetIsFolder) WriteAttributes(nullptr, target.u16string().c_str(), AttributeReadOnly | AttributeArchive);
    Snapshot before = Take(target);
    // The link exists only in this map; nothing named "planted" is on disk. The key is the
    // relative name, which is how the extraction passes it to the file calls.
    FakeLinks::links = {{u"planted", target.u16string()}};
    FakeLinks::folderLinks = {{u"planted", c.targetIsFolder}};
    // The log is static and would otherwise still hold the calls of the previous round.
    FakeLinks::calls.clear();

    ArchiveWriter w;
    w.Main();
    EntryRecipe entry = c.entryIsFolder ? EntryRecipe::Folder("planted") : EntryRecipe::Stored("planted", "archived");
    entry.attributes |= AttributeReadOnly;
    w.File(entry);
    if (c.entryIsFolder) w.File(EntryRecipe::Stored("planted\\inner.txt", "inner"));
    w.End();
    shellState.overwriteAll = true;
    // Installed for the extraction only; passing null afterwards puts the system calls back before
    // the target is examined.
    SetFileCallsForTests(&kFakeLinkCalls);
    Extract(w.Bytes());
    SetFileCallsForTests(nullptr);
    shellState.overwriteAll = false;

    Snapshot after = Take(target);
    EXPECT_EQ(after.attributes, before.attributes);
    EXPECT_EQ(after.written, before.written);
    EXPECT_EQ(after.text, before.text);
    // Compares order and number as well, so an extra setAttributes or a createFile-target would
    // fail even if the target ended up unchanged.
    EXPECT_EQ(FakeLinks::calls, c.calls);
    EXPECT_EQ(FakeLinks::links.count(u"planted") == 1, !c.linkReplaced);
    if (c.linkReplaced) {
      EXPECT_EQ(fs::is_directory(dest / "planted"), c.entryIsFolder);
      if (!c.entryIsFolder) {
        EXPECT_EQ(ReadBytes((dest / "planted").string()), "archived");
      } else {
        EXPECT_EQ(ReadBytes((dest / "planted" / "inner.txt").string()), "inner");
        if (c.targetIsFolder) {
          EXPECT_FALSE(fs::exists(target / "inner.txt"));
        }
      }
      // The entry was extracted as read-only, which would stop the next round from clearing the
      // destination.
      WriteAttributes(nullptr, (dest / "planted").u16string().c_str(), 0);
    }
    // Makes the target writable again for the next round and for the final cleanup.
    WriteAttributes(nullptr, target.u16string().c_str(), 0);
  }
}

#endif

}  // namespace

// Links planted in the destination before extraction: whatever they point to outside stays
// as it was. Entries replace a link itself, never write, change modes or set times through it.
#include "tests/extract/extract_test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32

struct Snapshot {
  mode_t mode;
  time_t mtime;
  std::string text;
};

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

struct PlantedLink {
  const char* what;
  bool targetIsFolder;
  bool entryIsFolder;
  bool linkReplaced;  // the entry's own object stands under the name afterwards
};

using PlantedLinksTest = ExtractTest;

TEST_F(PlantedLinksTest, NothingOutsideChangesThroughALink) {
  const PlantedLink cases[] = {
      {"file entry over a link to a read-only file", false, false, true},
      {"folder entry over a link to a read-only file", false, true, true},
      {"folder entry over a link to a folder", true, true, false},
  };
  for (const PlantedLink& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dest);
    fs::create_directories(dest);
    fs::path target = fs::path(dir.Path()) / "outer" / (c.targetIsFolder ? "target_dir" : "target.txt");
    fs::remove_all(target);
    if (c.targetIsFolder) {
      fs::create_directory(target);
      chmod(target.c_str(), 0755);
    } else {
      WriteBytes(target.string(), "outside");
      chmod(target.c_str(), 0444);
    }
    struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    utimes(target.c_str(), old);
    Snapshot before = Take(target);
    fs::create_symlink(target, dest / "planted");

    ArchiveWriter w;
    w.Main();
    FileSpec entry = c.entryIsFolder ? FileSpec::Folder("planted") : FileSpec::Stored("planted", "archived");
    entry.attributes |= AttributeReadOnly;
    w.File(entry);
    w.End();
    shellState.overwriteAll = true;
    Extract(w.Bytes());
    shellState.overwriteAll = false;

    ExpectSame(Take(target), before);
    EXPECT_EQ(fs::is_symlink(dest / "planted"), !c.linkReplaced);
    if (c.linkReplaced) {
      EXPECT_EQ(fs::is_directory(dest / "planted"), c.entryIsFolder);
      if (!c.entryIsFolder) {
        EXPECT_EQ(ReadBytes((dest / "planted").string()), "archived");
      }
    }
    chmod(target.c_str(), 0755);
  }
}

#endif

}  // namespace

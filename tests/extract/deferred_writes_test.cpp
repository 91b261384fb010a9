// Extraction with the deferred writer against extraction without it: the same archives, the
// same answers, the same hook calls in the same order, the same exit code and the same tree,
// down to each file's modification time and mode.
#include <ctime>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "pack/method_choice.h"
#include "platform/extract_services.h"
#include "platform/file_backend.h"
#include "platform/file_writer.h"
#include "tests/extract/extract_test_support.h"

namespace {

#ifndef _WIN32

struct Outcome {
  int code = 0;
  std::vector<std::string> calls;
  FileTree tree;
  std::map<std::string, std::string> stats;  // modification time and mode of each entry
  bool writtenElsewhere = false;             // a system write ran on another thread
};

std::thread::id testThread;
std::atomic<int> writesElsewhere{0};

bool NotingWrite(FileHandle handle, const void* data, uint32_t size, uint32_t* written) {
  if (std::this_thread::get_id() != testThread) writesElsewhere++;
  return SystemWrite(handle, data, size, written);
}

std::map<std::string, std::string> StatsBelow(const fs::path& root) {
  std::map<std::string, std::string> stats;
  for (auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    // Times that the archive did not give are those of the run.
    bool fromArchive = st.st_mtim.tv_sec < time(nullptr) - 86400;
    std::string when = fromArchive ? std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) : "now";
    stats[fs::relative(entry.path(), root).generic_string()] = when + " " + std::to_string(st.st_mode & 07777);
  }
  return stats;
}

std::string Text(const ByteVector& v) { return std::string(v.begin(), v.end()); }

ByteVector Sample(uint32_t seed, size_t size) {
  static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
  std::string s;
  uint32_t x = 2463534242u + seed;
  while (s.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += kWords[x % 6];
  }
  s.resize(size);
  return ToBytes(s);
}

EntryRecipe Packed(FilePacker& packer, const std::string& name, const ByteVector& data, bool solid) {
  EntryRecipe s;
  s.name = name;
  s.packed = packer.Pack(data, solid, 29);
  s.unpacked_size = data.size();
  s.data_crc = WriterCrc32(data);
  s.method = 0x33;
  s.version = 29;
  if (solid) s.flags = FileSolid;
  return s;
}

struct Scenario {
  const char* what;
  // Builds the archive; may put files into the destination and script the answers.
  std::function<ByteVector(const fs::path& dest, RecordingHooks& rec)> prepare;
};

class DeferredWritesTest : public ExtractTest {
 protected:
  // batch: files the writer thread is woken for (0: the usual number, 1: every file).
  Outcome Run(const Scenario& s, bool deferred, uint32_t batch = 0) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    ResetShellState();
    rec->calls.clear();
    rec->errors.clear();
    rec->lines.clear();
    ByteVector bytes = s.prepare(dest, *rec);
    if (deferred) {
      SetDeferredWriteBatchForTests(batch);
      EXPECT_TRUE(StartDeferredWrites());
    }
    Outcome o;
    testThread = std::this_thread::get_id();
    writesElsewhere = 0;
    SetSystemWriteForTests(NotingWrite);
    o.code = Extract(bytes);
    if (deferred) {
      EXPECT_TRUE(DeferredWritesOn());
      StopDeferredWrites();
      SetDeferredWriteBatchForTests(0);
    }
    SetSystemWriteForTests(nullptr);
    o.writtenElsewhere = writesElsewhere > 0;
    o.calls = rec->calls;
    o.tree = Tree();
    o.stats = StatsBelow(dest);
    // Read-only files would keep the folder from being removed.
    for (auto& entry : fs::recursive_directory_iterator(dest)) WriteAttributes(entry.path().c_str(), nullptr, 0);
    return o;
  }
};

TEST_F(DeferredWritesTest, ExtractionEndsAsWithoutTheWriter) {
  const Scenario scenarios[] = {
      {"many small files with times and attributes, one large file among them",
       [](const fs::path&, RecordingHooks&) {
         ArchiveWriter w;
         w.Main();
         w.File(EntryRecipe::Folder("docs"));
         for (int i = 0; i < 150; i++) {
           EntryRecipe e = EntryRecipe::Stored("docs\\f" + std::to_string(i) + ".txt", Text(Sample(i, i * 37 % 5000)));
           e.dos_time = 0x5A8C6B2A + static_cast<uint32_t>(i);
           if (i % 7 == 3) e.attributes = 0x21;
           if (i % 5 == 0) {
             e.times[0].present = true;
             e.times[0].fraction_bytes = 3;
             e.times[0].fraction = 1234567u * static_cast<uint32_t>(i) % 0x1000000;
           }
           w.File(e);
           if (i == 70) w.File(EntryRecipe::Stored("large.bin", Text(Sample(999, 700000))));
         }
         w.File(EntryRecipe::Stored("empty.bin", ""));
         w.End();
         return w.Bytes();
       }},
      {"a CRC failure between good files, and a truncated last file",
       [](const fs::path&, RecordingHooks&) {
         ArchiveWriter w;
         w.Main();
         w.File(EntryRecipe::Stored("before.txt", "before"));
         EntryRecipe bad = EntryRecipe::Stored("bad.txt", "damaged contents");
         bad.data_crc = WriterCrc32(ToBytes("damaged contents")) ^ 1;
         w.File(bad);
         w.File(EntryRecipe::Stored("after.txt", "after"));
         w.File(EntryRecipe::Stored("cut.txt", std::string(5000, 'c')));
         w.End();
         ByteVector bytes = w.Bytes();
         bytes.resize(bytes.size() - 3000);
         return bytes;
       }},
      {"the same name twice and files that stand, every answer",
       [](const fs::path& dest, RecordingHooks& rec) {
         WriteBytes((dest / "kept.txt").string(), "existing");
         WriteBytes((dest / "renamed.txt").string(), "existing");
         ArchiveWriter w;
         w.Main();
         w.File(EntryRecipe::Stored("twice.txt", "first"));
         w.File(EntryRecipe::Stored("kept.txt", "new"));
         w.File(EntryRecipe::Stored("twice.txt", "second, longer than the first"));
         w.File(EntryRecipe::Stored("renamed.txt", "new name"));
         w.File(EntryRecipe::Stored("last.txt", "last"));
         w.End();
         rec.replaceAnswers = {'N', 'Y', 'R'};
         rec.renameNames = {"other.txt"};
         return w.Bytes();
       }},
      {"solid entries, one of them blocked by a folder",
       [](const fs::path& dest, RecordingHooks&) {
         fs::create_directories(dest / "two.txt" / "x");
         shellState.overwriteAll = true;
         FilePacker solid;
         ArchiveWriter w;
         w.Main(MainSolid);
         w.File(Packed(solid, "one.txt", Sample(1, 30000), false));
         w.File(Packed(solid, "two.txt", Sample(2, 20000), true));
         w.File(Packed(solid, "three.txt", Sample(3, 5000), true));
         w.File(Packed(solid, "four.txt", Sample(4, 300000), true));
         w.End();
         return w.Bytes();
       }},
      {"a stream block after a file",
       [](const fs::path&, RecordingHooks&) {
         ArchiveWriter w;
         w.Main();
         w.File(EntryRecipe::Stored("with.txt", "data"));
         ByteVector streamName = {':', 0, 'x', 0};
         w.Service(EntryRecipe::Service("STM", ToBytes("stream data"), streamName));
         w.File(EntryRecipe::Stored("next.txt", "n"));
         w.End();
         return w.Bytes();
       }},
  };
  ForceNtfsSupportForTests(1);
  for (const Scenario& s : scenarios) {
    Outcome direct = Run(s, false);
    EXPECT_GT(direct.tree.size(), 2u) << s.what;
    EXPECT_FALSE(direct.writtenElsewhere) << s.what;
    // Every file handed to the thread, and the usual batches (the last files of a short
    // archive are written by the caller).
    for (uint32_t batch : {1u, 0u}) {
      SCOPED_TRACE(batch == 1 ? "every file on the thread" : "the usual batches");
      Outcome deferred = Run(s, true, batch);
      EXPECT_EQ(deferred.code, direct.code) << s.what;
      EXPECT_EQ(deferred.calls, direct.calls) << s.what;
      EXPECT_EQ(deferred.tree, direct.tree) << s.what;
      EXPECT_EQ(deferred.stats, direct.stats) << s.what;
      if (batch == 1) {
        EXPECT_TRUE(deferred.writtenElsewhere) << s.what;
      }
    }
  }
  ForceNtfsSupportForTests(-1);
}

#endif

}  // namespace

// Extraction with the deferred writer against extraction without it: the same archives, the
// same answers, the same hook calls in the same order, the same exit code and the same tree,
// down to each file's modification time and mode.
#include <algorithm>
#include <ctime>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "pack/method_choice.h"
#include "platform/extract_services.h"
#include "platform/file_backend.h"
#include "platform/file_writer.h"
#include "sfx/console/console_hooks.h"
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

// The name of the file open under handle ("" when unknown).
std::string NameOf(FileHandle handle) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", static_cast<int>(handle));
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return "";
  target[n] = 0;
  return fs::path(target).filename().string();
}

// A scenario may fail one write of one file, the one that reaches byte failOnceAt of it (after
// writing the bytes before), answered with a retry that the recorder notes among its calls.
std::string failOnceOf;
off_t failOnceAt = 0;
std::atomic<bool> failedOnce{false};
RecordingHooks* retryRecorder = nullptr;

bool RecordedRetry(const char* text) {
  retryRecorder->calls.push_back(std::string("ask-retry: ") + text);
  return true;
}

bool NotingWrite(FileHandle handle, const void* data, uint32_t size, uint32_t* written) {
  if (std::this_thread::get_id() != testThread) writesElsewhere++;
  if (!failOnceOf.empty() && !failedOnce.load() && NameOf(handle) == failOnceOf) {
    off_t at = lseek(static_cast<int>(handle), 0, SEEK_CUR);
    if (at + static_cast<off_t>(size) > failOnceAt) {
      failedOnce = true;
      *written = 0;
      uint32_t before = static_cast<uint32_t>(failOnceAt - at);
      if (before > 0 && SystemWrite(handle, data, before, written)) *written = before;
      return false;
    }
  }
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
    SetRetryPrompt(nullptr);
    failOnceOf.clear();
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
           EntryRecipe e = EntryRecipe::Stored("docs\\f" + std::to_string(i) + ".txt", Text(SampleText(i, i * 37 % 5000)));
           e.dos_time = 0x5A8C6B2A + static_cast<uint32_t>(i);
           if (i % 7 == 3) e.attributes = 0x21;
           if (i % 5 == 0) {
             e.times[0].present = true;
             e.times[0].fraction_bytes = 3;
             e.times[0].fraction = 1234567u * static_cast<uint32_t>(i) % 0x1000000;
           }
           w.File(e);
           if (i == 70) w.File(EntryRecipe::Stored("large.bin", Text(SampleText(999, 700000))));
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
         w.File(Packed(solid, "one.txt", SampleText(1, 30000), false));
         w.File(Packed(solid, "two.txt", SampleText(2, 20000), true));
         w.File(Packed(solid, "three.txt", SampleText(3, 5000), true));
         w.File(Packed(solid, "four.txt", SampleText(4, 300000), true));
         w.End();
         return w.Bytes();
       }},
      {"a failed write of a small file among many, retried",
       [](const fs::path&, RecordingHooks& rec) {
         ArchiveWriter w;
         w.Main();
         for (int i = 0; i < 60; i++) w.File(EntryRecipe::Stored("f" + std::to_string(i) + ".txt", Text(SampleText(i, 50 + i * 91 % 4000))));
         w.End();
         failOnceOf = "f33.txt";
         failOnceAt = 0;
         failedOnce = false;
         retryRecorder = &rec;
         SetRetryPrompt(RecordedRetry);
         return w.Bytes();
       }},
      {"a failed write late in a file stored in several pieces, retried",
       [](const fs::path&, RecordingHooks& rec) {
         ArchiveWriter w;
         w.Main();
         for (int i = 0; i < 12; i++) {
           w.File(EntryRecipe::Stored("f" + std::to_string(i) + ".txt", Text(SampleText(i, 700 + i * 13))));
           if (i == 6) w.File(EntryRecipe::Stored("pieces.txt", Text(SampleText(66, 230000))));
         }
         w.End();
         failOnceOf = "pieces.txt";
         failOnceAt = 150000;
         failedOnce = false;
         retryRecorder = &rec;
         SetRetryPrompt(RecordedRetry);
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
    const bool asked = std::any_of(direct.calls.begin(), direct.calls.end(),
                                   [](const std::string& call) { return call.rfind("ask-retry: ", 0) == 0; });
    EXPECT_EQ(asked, std::string(s.what).find("retried") != std::string::npos) << s.what;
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

// What the console shows: the tool's front end writes its lines, errors and questions to one
// file (stdout and stderr both), answering from a file. A failed write or close of a chosen
// file, answered or not, and the replace questions must give the same text, in the same order,
// with and without the writer, and the same exit code and tree.

// Fails the first system write (or the close) of the output file of that name: the files are
// told apart by name, as the writer may write a large file before small ones queued ahead.
std::string failWriteOf, failCloseOf;
std::vector<std::string> outputsWritten;

bool FailFirstWriteOfNamed(FileHandle handle, const void* data, uint32_t size, uint32_t* written) {
  std::string name = NameOf(handle);
  if (name == failWriteOf && std::find(outputsWritten.begin(), outputsWritten.end(), name) == outputsWritten.end()) {
    outputsWritten.push_back(name);
    *written = 0;
    return false;
  }
  return SystemWrite(handle, data, size, written);
}

bool FailCloseOfNamed(FileHandle handle) {
  bool fail = NameOf(handle) == failCloseOf;
  bool ok = close(static_cast<int>(handle)) == 0;
  return ok && !fail;
}

struct ConsoleCase {
  const char* what;
  std::vector<std::string> standing;  // files in the destination before the run
  const char* failWrite;              // this file's first write fails ("": none)
  const char* failClose;              // this file's close fails ("": none)
  std::string answers;
  bool withDamage;                    // a file with a wrong CRC among them
};

struct ConsoleRun {
  int code = -1;
  std::string text;
  FileTree tree;
};

class DeferredConsoleTest : public ExtractTest {
 protected:
  // 40 small files in a folder, a file too large to queue after the 12th.
  ByteVector Archive(bool withDamage) {
    ArchiveWriter w;
    w.Main();
    w.File(EntryRecipe::Folder("d"));
    for (int i = 0; i < 40; i++) {
      std::string data = Text(SampleText(i, 100 + i * 53 % 3000));
      EntryRecipe e = EntryRecipe::Stored("d\\f" + std::to_string(i) + ".txt", data);
      if (withDamage && i == 25) e.data_crc ^= 1;
      w.File(e);
      if (i == 12) w.File(EntryRecipe::Stored("d\\large.bin", Text(SampleText(77, 400000))));
    }
    w.End();
    return w.Bytes();
  }

  // The run in a child process (the fatal path ends it); batch as in DeferredWritesTest.
  ConsoleRun RunInChild(const ConsoleCase& c, bool deferred, uint32_t batch) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    for (const std::string& name : c.standing) WriteBytes((dest / name).string(), "standing");
    const fs::path answers = fs::path(dir.Path()) / "answers.txt";
    const fs::path shown = fs::path(dir.Path()) / "shown.txt";
    WriteBytes(answers.string(), c.answers);
    fs::remove(shown);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
      int fd = open(shown.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(98);
      close(fd);
      std::FILE* input = std::fopen(answers.c_str(), "r");
      ConsoleHooks hooks;
      SetHooks(&hooks);
      hooks.SetConsole(input, stderr);
      hooks.SetProgress(true);
      ResetShellState();
      ResetReporter();
      SetRetryPrompt(nullptr);
      failWriteOf = c.failWrite;
      failCloseOf = c.failClose;
      if (failWriteOf[0] != 0) SetSystemWriteForTests(FailFirstWriteOfNamed);
      if (failCloseOf[0] != 0) SetSystemCloseForTests(FailCloseOfNamed);
      if (chdir(dest.c_str()) != 0) _exit(97);
      if (deferred) {
        SetDeferredWriteBatchForTests(batch);
        if (!StartDeferredWrites()) _exit(99);
      }
      RunExtraction(archive.c_str(), nullptr, false);
      StopDeferredWrites();
      hooks.Finish();
      std::printf("returned %d\n", int(GetExitCode()));
      std::fflush(stdout);
      _exit(GetExitCode());
    }
    ConsoleRun run;
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
      ADD_FAILURE() << "no child";
      return run;
    }
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
    std::ifstream in(shown, std::ios::binary);
    run.text = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    run.tree = Tree();
    return run;
  }
};

TEST_F(DeferredConsoleTest, TheConsoleShowsTheSameWithAndWithoutTheWriter) {
  const ConsoleCase cases[] = {
      {"every file written", {}, "", "", "", false},
      {"a failed write among the first files, retried", {}, "f2.txt", "", "r\n", false},
      {"a failed write after the large file, retried at the second question", {}, "f19.txt", "", "x\nr\n", false},
      {"a failed write of the large file, retried", {}, "large.bin", "", "r\n", false},
      {"a failed write, cancelled", {}, "f8.txt", "", "c\n", false},
      {"a failed write late in the run, nobody to answer", {}, "f37.txt", "", "", false},
      {"a failed close", {}, "", "f16.txt", "", false},
      {"files that stand: no, yes, rename; a damaged file", {"d/f6.txt", "d/f16.txt", "d/f30.txt"}, "", "",
       "n\ny\nr\nd/renamed.txt\n", true},
      {"a file that stands and a failed write after it, retried", {"d/f5.txt"}, "f7.txt", "", "y\nr\n", false},
      {"a file that stands, cancelled", {"d/f22.txt"}, "", "", "c\n", false},
  };
  for (const ConsoleCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(archive, Text(Archive(c.withDamage)));
    ConsoleRun direct = RunInChild(c, false, 0);
    ASSERT_NE(direct.text.find("Extracting d\\f0.txt\n"), std::string::npos) << direct.text;
    if (c.failWrite[0] != 0) {
      EXPECT_NE(direct.text.find("Retry (r) or cancel (c)? "), std::string::npos) << direct.text;
    }
    for (uint32_t batch : {1u, 0u}) {
      SCOPED_TRACE(batch == 1 ? "every file on the thread" : "the usual batches");
      ConsoleRun deferred = RunInChild(c, true, batch);
      EXPECT_EQ(deferred.code, direct.code);
      EXPECT_EQ(deferred.text, direct.text);
      EXPECT_EQ(deferred.tree, direct.tree);
    }
  }
}

#endif

}  // namespace

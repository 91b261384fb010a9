// Failure sweeps over one small extraction: every allocation of the run is refused in turn,
// then every system write fails in turn, each in a child process because the fatal path ends
// the process. Each run must end with the failure's own code and leave no partial file; the
// sweep ends with the first run that no longer reaches the refused step.
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cstdio>
#include <functional>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "pack/lz_encoder.h"
#include "platform/file_backend.h"
#include "platform/file_writer.h"
#include "platform/heap.h"
#include "tests/extract/extract_test_support.h"

namespace {

constexpr char kPassword[] = "sweep";
constexpr uint32_t kMaxSweepSteps = 2000;

// A child's front end: records like the test recorder and also prints the error lines, the
// retry question and the fatal exit to stderr, where the parent reads them.
class SweepHooks final : public RecordingHooks {
 public:
  bool retryWrites = false;
  bool AskWriteRetry(const char*, const char*) override {
    std::fprintf(stderr, "ask-retry\n");
    return retryWrites;
  }
  void OnFatalExit() override {
    std::fprintf(stderr, "fatal-exit refused=%u failed-writes=%u\n", AllocationsRefused(), failedWrites);
  }
  static uint32_t writesBeforeFailure;
  static uint32_t failedWrites;

 protected:
  void WriteLine(const char* text, bool error) override {
    RecordingHooks::WriteLine(text, error);
    if (error) std::fprintf(stderr, "error: %s\n", text);
  }
};

uint32_t SweepHooks::writesBeforeFailure = 0;
uint32_t SweepHooks::failedWrites = 0;

// The system write, except that the nth call fails having written nothing.
bool FailNthWrite(FileHandle handle, const void* data, uint32_t size, uint32_t* written) {
  if (SweepHooks::writesBeforeFailure != 0 && --SweepHooks::writesBeforeFailure == 0) {
    SweepHooks::failedWrites++;
    *written = 0;
    return false;
  }
  return SystemWrite(handle, data, size, written);
}

#ifndef _WIN32
// Fails the first system write to the nth file written (files told apart by their inode).
uint32_t failFile = 0;
std::vector<ino_t> filesWritten;
bool FailFirstWriteOfNthFile(FileHandle handle, const void* data, uint32_t size, uint32_t* written) {
  struct stat st;
  if (fstat(static_cast<int>(handle), &st) == 0 &&
      std::find(filesWritten.begin(), filesWritten.end(), st.st_ino) == filesWritten.end()) {
    filesWritten.push_back(st.st_ino);
    if (filesWritten.size() == failFile) {
      SweepHooks::failedWrites++;
      *written = 0;
      return false;
    }
  }
  return SystemWrite(handle, data, size, written);
}

// The close of the nth output file (open for writing) fails; the descriptor is closed anyway.
uint32_t failClose = 0;
uint32_t outputCloses = 0;
bool FailNthOutputClose(FileHandle handle) {
  int fd = static_cast<int>(handle);
  int flags = fcntl(fd, F_GETFL);
  bool output = flags != -1 && (flags & O_ACCMODE) == O_RDWR;
  bool ok = close(fd) == 0;
  if (output && ++outputCloses == failClose) return false;
  return ok;
}
#endif

int ExitCodeOf(int status) {
#ifdef _WIN32
  return status;
#else
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
#endif
}

uint32_t NextRandom(uint32_t& state) {
  state = state * 1103515245u + 12345u;
  return state >> 8;
}

// Something like machine code: calls with relative targets between short instruction runs.
ByteVector CodeBytes(size_t size) {
  ByteVector out;
  uint32_t state = 7;
  static const uint8_t kOps[] = {0x55, 0x89, 0xE5, 0x8B, 0x45, 0x08, 0x5D, 0xC3, 0x90, 0x31, 0xC0};
  while (out.size() < size) {
    for (int i = NextRandom(state) % 6; i >= 0; i--) out.push_back(kOps[NextRandom(state) % sizeof kOps]);
    out.push_back(0xE8);
    uint32_t target = 0x1000 + (NextRandom(state) % 64) * 16 - uint32_t(out.size());
    for (int i = 0; i < 4; i++) out.push_back(uint8_t(target >> (8 * i)));
  }
  out.resize(size);
  return out;
}

ByteVector TextBytes(size_t size) {
  static const char* const kWords[] = {"archive", "volume", "the",    "window", "of",    "filter",
                                       "block",   "and",    "header", "packed", "model", "file"};
  std::string text;
  uint32_t state = 11;
  while (text.size() < size) {
    text += kWords[NextRandom(state) % 12];
    text += NextRandom(state) % 9 == 0 ? ".\n" : " ";
  }
  text.resize(size);
  return ToBytes(text);
}

EntryRecipe PackedEntry(const std::string& name, const ByteVector& data, const ByteVector& packed, uint8_t version) {
  EntryRecipe recipe;
  recipe.name = name;
  recipe.packed = packed;
  recipe.unpacked_size = data.size();
  recipe.data_crc = WriterCrc32(data);
  recipe.method = 0x33;
  recipe.version = version;
  recipe.password = kPassword;
  return recipe;
}

struct ChildRun {
  int code = -1;
  std::string output;
};

class FaultSweepTest : public ExtractTest {
 protected:
  void SetUp() override {
    ExtractTest::SetUp();
    const ByteVector code = CodeBytes(48000), text = TextBytes(40000);
    // Stored data is copied in 64 KB pieces, so the stored file takes three writes.
    std::string note;
    while (note.size() < 150000) note += "stored, encrypted, behind encrypted headers\n";

    LzEncoder encoder;
    FilePlan codePlan;
    // Filtered data in the middle: the output before, inside and after it is written apart.
    FilterRegion calls;
    calls.start = 12000;
    calls.length = 24000;
    FilterStep e8;
    e8.type = BuiltinE8;
    calls.steps.push_back(e8);
    codePlan.filters.push_back(calls);
    const ByteVector packedCode = encoder.EncodeFile(code.data(), code.size(), false, codePlan);
    FilePlan textPlan;
    textPlan.segments.push_back(Segment());
    Segment ppm;
    ppm.start = text.size() / 2;
    ppm.ppm = true;
    ppm.ppmSettings.order = 4;
    ppm.ppmSettings.memoryMb = 1;
    textPlan.segments.push_back(ppm);
    const ByteVector packedText = encoder.EncodeFile(text.data(), text.size(), false, textPlan);
    ASSERT_EQ(encoder.Stats().filterAnnouncements, 1u);
    ASSERT_EQ(encoder.Stats().ppmBlocks, 1u);

    ArchiveWriter w;
    w.Main(MainEncryptedHeaders, 36);
    w.HeaderPassword(kPassword);
    EntryRecipe stored = EntryRecipe::Stored("note.txt", note);
    stored.password = kPassword;
    stored.version = 36;
    w.File(stored);
    w.File(PackedEntry("code.bin", code, packedCode, 29));
    w.File(EntryRecipe::Folder("sub"));
    w.File(PackedEntry("sub/text.txt", text, packedText, 36));
    w.End();
    WriteBytes(archive, std::string(w.Bytes().begin(), w.Bytes().end()));
    complete = {{"note.txt", note},
                {"code.bin", std::string(code.begin(), code.end())},
                {"sub/", ""},
                {"sub/text.txt", std::string(text.begin(), text.end())}};
  }

  // Extracts the archive into an empty destination in a child process after seam() has set
  // up the failure; the child's exit code and stderr. A child that returns from the
  // extraction prints "returned" and exits with the reporter's code.
  ChildRun ExtractInChild(const std::function<void()>& seam) {
    ChildRun run;
    std::error_code ec;
    fs::remove_all(dest, ec);
    fs::create_directories(dest);
    EXPECT_EXIT(
        {
          SweepHooks hooks;
          SetHooks(&hooks);
          hooks.passwords = {kPassword};
          SetRetryPrompt(nullptr);
          fs::current_path(dest);
          seam();
          if (deferred) {
            SetDeferredWriteBatchForTests(deferBatch);
            if (!StartDeferredWrites()) std::_Exit(99);
          }
          RunExtraction(archive.c_str(), nullptr, false);
          StopDeferredWrites();
          std::fprintf(stderr, "returned code=%d refused=%u failed-writes=%u\n", int(GetExitCode()),
                       AllocationsRefused(), SweepHooks::failedWrites);
          std::fflush(stderr);
          std::_Exit(GetExitCode());
        },
        [&run](int status) {
          run.code = ExitCodeOf(status);
          return true;
        },
        testing::Matcher<const std::string&>(testing::Truly([&run](const std::string& text) {
          run.output = text;
          return true;
        })));
    return run;
  }

  // What a failed run may leave: complete files and folders only.
  void ExpectNoPartialFile() {
    for (const auto& [name, content] : Tree()) {
      auto expected = complete.find(name);
      if (expected == complete.end())
        ADD_FAILURE() << "unexpected " << name;
      else
        EXPECT_TRUE(content == expected->second) << name << " is left unfinished (" << content.size() << " bytes)";
    }
  }

  // Runs the sweep: step n sets up the nth failure; a run whose output contains finished
  // ends it. Returns the number of runs that failed as intended.
  uint32_t Sweep(const std::function<void(uint32_t)>& failAt, const std::string& finished,
                 const std::function<void(const ChildRun&)>& checkFailedRun) {
    uint32_t failedRuns = 0;
    for (uint32_t n = 1; n <= kMaxSweepSteps; n++) {
      ChildRun run = ExtractInChild([&failAt, n] { failAt(n); });
      // A Win32 death test's child runs the test again from its start and skips the earlier
      // children; only the parent has their results.
      if (run.code < 0) {
        if (HasFailure()) return failedRuns;
        continue;
      }
      SCOPED_TRACE("step " + std::to_string(n) + ": " + run.output);
      if (run.output.find(finished) != std::string::npos) {
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(Tree(), complete);
        return failedRuns;
      }
      checkFailedRun(run);
      ExpectNoPartialFile();
      if (HasFailure()) return failedRuns;
      failedRuns++;
    }
    ADD_FAILURE() << "the sweep did not finish";
    return failedRuns;
  }

  FileTree complete;
  // The child runs the deferred writer, woken for every deferBatch files (1: each file goes
  // to the thread; 0: the usual batches, where the caller writes the files of a short run).
  bool deferred = false;
  uint32_t deferBatch = 1;
};

// One refusal, or a heap that stays exhausted (then the fatal path must not need memory).
// A test per form: the child of a Win32 death test finds its run by its count in the test.
class AllocationSweepTest : public FaultSweepTest, public testing::WithParamInterface<bool> {};

TEST_P(AllocationSweepTest, EveryRefusedAllocationEndsWithTheMemoryError) {
  const bool andAfter = GetParam();
  uint32_t failedRuns = Sweep([andAfter](uint32_t n) { RefuseAllocationForTests(n, andAfter); },
                              "returned code=0 refused=0", [andAfter](const ChildRun& run) {
                                EXPECT_EQ(run.code, int(OutOfMemory));
                                EXPECT_THAT(run.output, testing::HasSubstr("error: Not enough memory"));
                                EXPECT_THAT(run.output, testing::HasSubstr(andAfter ? "fatal-exit refused="
                                                                                    : "fatal-exit refused=1 "));
                              });
  // Reader, decoder, window, bit buffer, PPM model, filter machine, output files...
  EXPECT_GE(failedRuns, 10u);
}

INSTANTIATE_TEST_SUITE_P(OnceOrFromThenOn, AllocationSweepTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "EveryOneFromTheNth" : "TheNthOnly";
                         });

TEST_F(FaultSweepTest, EveryFailedWriteEndsWithTheWriteErrorWhenNotRetried) {
  auto failAt = [](uint32_t n) {
    SweepHooks::writesBeforeFailure = n;
    SetSystemWriteForTests(FailNthWrite);
  };
  uint32_t failedRuns = Sweep(failAt, "returned code=0 refused=0 failed-writes=0", [](const ChildRun& run) {
    EXPECT_EQ(run.code, int(WriteFailed));
    EXPECT_THAT(run.output, testing::HasSubstr("ask-retry"));
    EXPECT_THAT(run.output, testing::HasSubstr("error: Write error in the file"));
    EXPECT_THAT(run.output, testing::HasSubstr("fatal-exit refused=0 failed-writes=1"));
  });
  EXPECT_GE(failedRuns, 3u);  // one write per file at least
}

TEST_F(FaultSweepTest, AFailedWriteRetriedCompletesTheFile) {
  // The first write of the stored file, one inside the filtered stretch, the last one.
  for (uint32_t n : {1u, 5u, 7u}) {
    SCOPED_TRACE("write " + std::to_string(n));
    ChildRun run = ExtractInChild([n] {
      static_cast<SweepHooks&>(Hooks()).retryWrites = true;
      SweepHooks::writesBeforeFailure = n;
      SetSystemWriteForTests(FailNthWrite);
    });
    if (run.code < 0) continue;
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_THAT(run.output, testing::HasSubstr("ask-retry"));
    EXPECT_THAT(run.output, testing::HasSubstr("returned code=0 refused=0 failed-writes=1"));
    EXPECT_EQ(Tree(), complete);
  }
}

#ifndef _WIN32
// A write that fails on the deferred writer is taken up in its file's turn: the same question,
// error lines, exit code and files as when the file is written directly.
TEST_F(FaultSweepTest, AFailedDeferredWriteEndsAsADirectOne) {
  for (uint32_t file = 1; file <= 3; file++) {
    for (int form = 0; form < 4; form++) {
      bool retry = (form & 1) != 0;
      deferBatch = (form & 2) ? 0 : 1;
      SCOPED_TRACE("file " + std::to_string(file) + (retry ? ", retried" : ", not retried") +
                   (deferBatch == 1 ? ", on the thread" : ", by the caller"));
      auto seam = [file, retry] {
        static_cast<SweepHooks&>(Hooks()).retryWrites = retry;
        failFile = file;
        SetSystemWriteForTests(FailFirstWriteOfNthFile);
      };
      deferred = false;
      ChildRun direct = ExtractInChild(seam);
      FileTree directTree = Tree();
      deferred = true;
      ChildRun run = ExtractInChild(seam);
      EXPECT_EQ(run.code, direct.code);
      EXPECT_EQ(run.output, direct.output);
      EXPECT_EQ(Tree(), directTree);
      EXPECT_THAT(run.output, testing::HasSubstr("ask-retry"));
      if (retry) {
        EXPECT_EQ(run.code, 0) << run.output;
        EXPECT_EQ(Tree(), complete);
      } else {
        EXPECT_EQ(run.code, int(WriteFailed)) << run.output;
        ExpectNoPartialFile();
      }
    }
  }
}

// A close that fails on the deferred writer ends the program as a direct one does: the same
// error, code and files.
TEST_F(FaultSweepTest, AFailedDeferredCloseEndsAsADirectOne) {
  for (uint32_t file = 1; file <= 3; file++) {
    SCOPED_TRACE("file " + std::to_string(file));
    auto seam = [file] {
      failClose = file;
      SetSystemCloseForTests(FailNthOutputClose);
    };
    deferred = false;
    ChildRun direct = ExtractInChild(seam);
    FileTree directTree = Tree();
    deferred = true;
    ChildRun run = ExtractInChild(seam);
    EXPECT_EQ(run.code, int(FatalError)) << run.output;
    EXPECT_EQ(run.code, direct.code);
    EXPECT_EQ(run.output, direct.output);
    EXPECT_THAT(run.output, testing::HasSubstr("error: "));
    EXPECT_EQ(Tree(), directTree);
  }
}

// The fatal path with files still queued: those finished are kept whole, the one being
// decoded is deleted. A refused gathering block only sends its file the direct way.
TEST_F(FaultSweepTest, EveryRefusedAllocationWithDeferredWritesLeavesNoPartialFile) {
  deferred = true;
  uint32_t failedRuns = 0;
  for (uint32_t n = 1; n <= kMaxSweepSteps; n++) {
    ChildRun run = ExtractInChild([n] { RefuseAllocationForTests(n, false); });
    SCOPED_TRACE("step " + std::to_string(n) + ": " + run.output);
    if (run.output.find("returned code=0 refused=0") != std::string::npos) {
      EXPECT_EQ(Tree(), complete);
      break;
    }
    if (run.output.find("returned code=0 refused=1") != std::string::npos) {
      EXPECT_EQ(Tree(), complete);
      continue;
    }
    EXPECT_EQ(run.code, int(OutOfMemory));
    EXPECT_THAT(run.output, testing::HasSubstr("error: Not enough memory"));
    ExpectNoPartialFile();
    if (HasFailure()) break;
    failedRuns++;
  }
  EXPECT_GE(failedRuns, 10u);
}
#endif

}  // namespace

/*
 * Exercises DiskFile on real files in a folder made for each test, from creating and seeking to
 * times, attributes and failing system calls. Failures are brought about in two ways: scripted
 * read and write functions replace the system's and note their calls in globals, or a subclass
 * swaps in an unknown handle. The fixture resets the write globals before each test and takes the
 * replacements out afterwards. Recorded messages and the exit code tell a silent failure from a
 * reported one. Errors that end the process run in the children of death tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/disk_file.h"
#include "platform/error_reporter.h"
#include "platform/file_backend.h"
#include "platform/file_system.h"
#include "platform/text.h"
#include "tests/platform/file_test_support.h"
#include "tests/support/recording_hooks.h"

namespace {

// Gives tests a handle the system does not know, to make reads, seeks and closes fail.
class ProbeFile : public DiskFile {
 public:
  // Returns the handle it replaces; a test that goes on must put it back, or the real file is not
  // closed.
  FileHandle SwapHandle(FileHandle handle) {
    FileHandle old = handle_;
    handle_ = handle;
    return old;
  }
};

const FileHandle kBogusHandle = 0x7FFFF0;

// Gives the same n bytes on each call, from a generator whose 32-bit state wraps. The top byte is
// taken because the low bits of such a generator repeat after few steps. The first state is
// 1103527590, so the first byte is 0x41.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Write seams.
int writeCalls = 0;
// How many of the coming calls FailingWrite still refuses; it counts down to 0, after which writes
// succeed.
int failuresLeft = 0;
// How many bytes still reach the file in each refused call; 0 means none.
uint32_t failAfter = 0;
std::vector<std::string> prompts;
// Answers for ScriptedRetry, used up from the front.
std::vector<bool> retryAnswers;

bool CountingWrite(FileHandle handle, const void* data, uint32_t size, uint32_t* written) {
  writeCalls++;
  return SystemWrite(handle, data, size, written);
}

// Writes at most 7 bytes but still returns success, so only the written count tells the caller
// that data is left.
bool ShortWrite(FileHandle handle, const void* data, uint32_t size, uint32_t* written) {
  writeCalls++;
  return SystemWrite(handle, data, size < 7 ? size : 7, written);
}

// Fails (after writing failAfter bytes) while failuresLeft is above 0.
bool FailingWrite(FileHandle handle, const void* data, uint32_t size, uint32_t* written) {
  writeCalls++;
  if (failuresLeft > 0) {
    failuresLeft--;
    *written = 0;
    // The written count is right even though the call fails, so the caller can know how much of
    // the block is already in the file.
    if (failAfter > 0) SystemWrite(handle, data, failAfter < size ? failAfter : size, written);
    return false;
  }
  return SystemWrite(handle, data, size, written);
}

// Refuses reads above 20000 bytes, as a console or pipe may.
std::vector<int32_t> readSizes;
int32_t RefusingRead(FileHandle handle, void* buffer, int32_t count) {
  // The size is noted before the refusal, so the list shows refused requests too.
  readSizes.push_back(count);
  if (count > 20000) return -1;
  std::memset(buffer, 'r', static_cast<size_t>(count));
  return count;
}

bool ScriptedRetry(const char* text) {
  prompts.push_back(text);
  // Once the answers run out the reply is false, so a test that scripts too few of them ends in a
  // cancel instead of retrying without end.
  bool answer = !retryAnswers.empty() && retryAnswers.front();
  if (!retryAnswers.empty()) retryAnswers.erase(retryAnswers.begin());
  return answer;
}

class DiskFileTest : public testing::Test {
 protected:
  // The globals outlive a test, so leftovers would change the next one. readSizes is not reset
  // here; the test that uses it clears it before each read it measures.
  void SetUp() override {
    ResetReporter();
    writeCalls = 0;
    failuresLeft = 0;
    failAfter = 0;
    prompts.clear();
    retryAnswers.clear();
  }
  // The replacements hold for the whole process and have to go before the next test writes or
  // reads anything.
  void TearDown() override {
    SetSystemReadForTests(nullptr);
    SetSystemWriteForTests(nullptr);
    SetRetryPrompt(nullptr);
  }
  TempFolder dir;
  ScopedRecordingHooks rec;
};

TEST_F(DiskFileTest, CreateWriteReadBack) {
  const std::string name = dir / "data.bin";
  DiskFile out;
  ASSERT_TRUE(out.Create(name.c_str()));
  EXPECT_TRUE(out.IsOpen());
  EXPECT_TRUE(out.IsCreated());
  out.Write("hello world", 11);
  EXPECT_EQ(out.GetPosition(), 11);
  EXPECT_TRUE(out.Close());
  EXPECT_EQ(ReadBytes(name), "hello world");

  DiskFile in;
  ASSERT_TRUE(in.Open(name.c_str(), nullptr));
  EXPECT_FALSE(in.IsCreated());
  EXPECT_STREQ(in.Name(), name.c_str());
  char buffer[32] = {};
  EXPECT_EQ(in.Read(buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // Asking for more than is left gives the rest: 11 bytes less the 5 already read leaves 6. The
  // read after that returns 0, which is the end of the file and not an error.
  EXPECT_EQ(in.Read(buffer, 32), 6);
  EXPECT_EQ(in.Read(buffer, 32), 0);
  EXPECT_EQ(in.ReadByte(), 0) << "nothing left to read";
  in.Seek(4, SeekStart);
  EXPECT_EQ(in.ReadByte(), 'o');
  EXPECT_TRUE(rec->errors.empty());
}

#ifndef _WIN32
// A link already standing under the name is replaced, not written through: its target,
// which may lie outside the folder being filled, keeps its contents.
TEST_F(DiskFileTest, CreateReplacesASymbolicLinkItself) {
  const std::string target = dir / "outside.txt";
  const std::string name = dir / "link.txt";
  WriteBytes(target, "keep me");
  std::filesystem::create_symlink(target, name);
  DiskFile out;
  ASSERT_TRUE(out.Create(name.c_str()));
  out.Write("new", 3);
  EXPECT_TRUE(out.Close());
  EXPECT_EQ(ReadBytes(target), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(name));
  EXPECT_EQ(ReadBytes(name), "new");
}
#endif

// Creating only where nothing stands: a file or a link already under the name stays as it is.
TEST_F(DiskFileTest, CreateOnlyNewLeavesWhatStandsUnderTheName) {
  struct Case {
    const char* what;
    int kind;  // 0 nothing, 1 a file, 2 a link that points nowhere
  } cases[] = {{"nothing", 0}, {"a file", 1}, {"a link to nowhere", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = dir / ("only-new-" + std::to_string(c.kind));
    if (c.kind == 1) WriteBytes(name, "old");
    if (c.kind == 2) {
#ifdef _WIN32
      continue;  // no links under Wine
#else
      std::filesystem::create_symlink(dir / "missing", name);
#endif
    }
    DiskFile out;
    // The third argument asks for creation only where the name is free, so just the first case may
    // succeed.
    EXPECT_EQ(out.Create(name.c_str(), nullptr, true), c.kind == 0);
    if (c.kind == 0) {
      EXPECT_FALSE(out.IsDeviceOrPipe());
      out.Write("new", 3);
      EXPECT_TRUE(out.Close());
      EXPECT_EQ(ReadBytes(name), "new");
    } else if (c.kind == 1) {
      EXPECT_EQ(ReadBytes(name), "old");
    } else {
      // is_symlink looks at the link itself, while exists asks for its target. Together they show
      // that the link was kept and that no file was created through it.
      EXPECT_TRUE(std::filesystem::is_symlink(name));
      EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
    }
  }
}

// The count goes up with each call of Close, whether or not a file was open. Creating a file adds
// nothing to it: one file and three calls give 3.
TEST_F(DiskFileTest, CloseOnClosedObjectCountsAndSucceeds) {
  DiskFile file;
  EXPECT_EQ(file.CloseCount(), 0);
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(file.CloseCount(), 1);
  ASSERT_TRUE(file.Create((dir / "c.bin").c_str()));
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(file.CloseCount(), 2);
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(file.CloseCount(), 3);
}

// When the inner block ends, three objects are destroyed: one created and still open, one created
// and closed, one merely opened. Only the first takes its file with it, so a created file must be
// closed to be kept.
TEST_F(DiskFileTest, DestroyingAnOpenCreatedFileDeletesIt) {
  const std::string unfinished = dir / "unfinished.bin";
  const std::string finished = dir / "finished.bin";
  const std::string opened = dir / "opened.bin";
  WriteBytes(opened, "keep");
  {
    DiskFile a, b, c;
    ASSERT_TRUE(a.Create(unfinished.c_str()));
    a.Write("partial", 7);
    ASSERT_TRUE(b.Create(finished.c_str()));
    b.Write("done", 4);
    ASSERT_TRUE(b.Close());
    ASSERT_TRUE(c.Open(opened.c_str(), nullptr));
  }
  EXPECT_FALSE(std::filesystem::exists(unfinished));
  EXPECT_EQ(ReadBytes(finished), "done");
  EXPECT_EQ(ReadBytes(opened), "keep");
}

TEST_F(DiskFileTest, OpenFailuresAndReports) {
  const std::string missing = dir / "missing.bin";
  DiskFile file;
  EXPECT_FALSE(file.Open(missing.c_str(), nullptr));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(rec->errors.empty());

  // The reporting form adds a message but leaves the exit code alone, unlike CreateOrReport below,
  // which also sets CreateFailed.
  EXPECT_FALSE(file.OpenOrReport(missing.c_str()));
  EXPECT_THAT(rec->errors, testing::ElementsAre("Cannot open " + missing));
  EXPECT_EQ(GetExitCode(), Success);

  EXPECT_FALSE(file.Open(dir.Path().c_str(), nullptr)) << "a folder is not a file";

  const std::string noFolder = dir / "none/x.bin";
  EXPECT_FALSE(file.Create(noFolder.c_str()));
  EXPECT_EQ(GetExitCode(), Success);
  // Still the one message from OpenOrReport; the plain Create failed without a word.
  EXPECT_EQ(rec->errors.size(), 1u);
  EXPECT_FALSE(file.CreateOrReport(noFolder.c_str()));
  EXPECT_EQ(GetExitCode(), CreateFailed);
  ASSERT_EQ(rec->errors.size(), 2u);
  EXPECT_EQ(rec->errors[1], "Cannot create " + noFolder);
}

TEST_F(DiskFileTest, WideNamesAndTheNarrowNameMadeFromThem) {
  char16_t wide[1024];
  // Joining with an empty name leaves a separator at the end of the folder, so the file name can
  // be appended directly.
  ASSERT_TRUE(ToWide((dir / "").c_str(), wide, 1024));
  std::u16string name = std::u16string(wide) + u"\u00e5ngstr\u00f6m.txt";
  DiskFile file;
  // With no narrow name given, the object makes one from the wide name, and Name returns it.
  ASSERT_TRUE(file.Create(nullptr, name.c_str()));
  file.Write("abc", 3);
  ASSERT_TRUE(file.Close());
  char narrow[1024];
  ASSERT_TRUE(ToNarrow(name.c_str(), narrow, sizeof narrow));
  EXPECT_STREQ(file.Name(), narrow);
  EXPECT_EQ(std::u16string(file.WideName()), name);
  DiskFile in;
  // When both names are given the wide one picks the file. The narrow one is only kept for Name,
  // so it may name nothing that exists.
  ASSERT_TRUE(in.Open("wrong-narrow-name", name.c_str()));
  EXPECT_EQ(in.GetLength(), 3);
  EXPECT_STREQ(in.Name(), "wrong-narrow-name");
  EXPECT_TRUE(in.Delete());
  EXPECT_FALSE(Exists(nullptr, name.c_str()));
}

TEST_F(DiskFileTest, SeekPositionAndLength) {
  const std::string name = dir / "hundred.bin";
  WriteBytes(name, Pattern(100));
  DiskFile file;
  ASSERT_TRUE(file.Open(name.c_str(), nullptr));
  file.Seek(-10, SeekEnd);
  EXPECT_EQ(file.GetPosition(), 90);
  file.Seek(50, SeekStart);
  file.Seek(-10, SeekCurrent);
  EXPECT_EQ(file.GetPosition(), 40);
  file.Seek(5, SeekCurrent);
  EXPECT_EQ(file.GetPosition(), 45);
  EXPECT_EQ(file.GetLength(), 100);
  EXPECT_EQ(file.GetPosition(), 45) << "GetLength keeps the position";
  // The target is above 2147483647, the largest signed 32-bit value, and far past the end of this
  // 100-byte file; seeking there is allowed.
  file.Seek(3000000000LL, SeekStart);
  EXPECT_EQ(file.GetPosition(), 3000000000LL) << "positions are 64-bit";
  // 100 - 200 gives -100, and a position below 0 is refused.
  EXPECT_FALSE(file.SeekRaw(-200, SeekEnd)) << "before the start";
  DiskFile closed;
  // A raw seek on a closed object does nothing and counts as a success.
  EXPECT_TRUE(closed.SeekRaw(10, SeekStart));
}

TEST_F(DiskFileTest, PositionGuardRestoresUnlessTheFileWasReopened) {
  const std::string first = dir / "first.bin";
  const std::string second = dir / "second.bin";
  WriteBytes(first, Pattern(64));
  WriteBytes(second, Pattern(64));
  DiskFile file;
  ASSERT_TRUE(file.Open(first.c_str(), nullptr));
  file.Seek(20, SeekStart);
  {
    PositionGuard guard(&file);
    file.Seek(50, SeekStart);
  }
  EXPECT_EQ(file.GetPosition(), 20);
  {
    PositionGuard guard(&file);
    // The guard still points to the same object after this, so the pointer alone cannot tell it
    // that the saved position, 20, belongs to another file.
    file.Close();
    ASSERT_TRUE(file.Open(second.c_str(), nullptr));
    file.Seek(7, SeekStart);
  }
  EXPECT_EQ(file.GetPosition(), 7) << "the reopened file is not moved";
}

TEST_F(DiskFileTest, ReserveAndTruncate) {
  DiskFile file;
  ASSERT_TRUE(file.Create((dir / "r.bin").c_str()));
  // Reserving sets the length but leaves the position at 0, so the write that follows lands at the
  // start of the file.
  file.ReserveLength(1000);
  EXPECT_EQ(file.GetLength(), 1000);
  EXPECT_EQ(file.GetPosition(), 0);
  file.Write("abc", 3);
  file.Seek(40, SeekStart);
  // Cuts at the current position, not after the last byte written: the length goes from 1000 to
  // 40, although only 3 bytes were written.
  EXPECT_TRUE(file.TruncateHere());
  EXPECT_EQ(file.GetLength(), 40);
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(ReadBytes(dir / "r.bin").substr(0, 3), "abc");
}

TEST_F(DiskFileTest, DevicesAreRecognised) {
#ifdef _WIN32
  const char* device = "NUL";
#else
  const char* device = "/dev/null";
#endif
  DiskFile file;
  ASSERT_TRUE(file.Open(device, nullptr));
  EXPECT_TRUE(file.IsDeviceOrPipe());
  WriteBytes(dir / "plain", "x");
  DiskFile plain;
  EXPECT_FALSE(plain.IsDeviceOrPipe());
  ASSERT_TRUE(plain.Open((dir / "plain").c_str(), nullptr));
  EXPECT_FALSE(plain.IsDeviceOrPipe());
}

TEST_F(DiskFileTest, LargeDeviceReadIsRetriedOnceWith20000Bytes) {
#ifdef _WIN32
  const char* device = "NUL";
#else
  const char* device = "/dev/null";
#endif
  SetSystemReadForTests(RefusingRead);
  std::vector<char> buffer(40000);
  DiskFile file;
  ASSERT_TRUE(file.Open(device, nullptr));
  // Cleared after opening, so that just the reads of the next call are counted.
  readSizes.clear();
  // The second, smaller attempt succeeds, and its 20000 is returned. A caller that asked for 30000
  // must cope with getting less.
  EXPECT_EQ(file.Read(buffer.data(), 30000), 20000);
  EXPECT_THAT(readSizes, testing::ElementsAre(30000, 20000));

  WriteBytes(dir / "plain", "x");
  DiskFile plain;
  ASSERT_TRUE(plain.Open((dir / "plain").c_str(), nullptr));
  // With reporting on, a failed read ends the process; switched off, it comes back as -1.
  plain.SetReportErrors(false);
  readSizes.clear();
  EXPECT_EQ(plain.Read(buffer.data(), 30000), -1) << "files are not retried";
  EXPECT_THAT(readSizes, testing::ElementsAre(30000));
}

TEST_F(DiskFileTest, TimesRoundTripThroughTheHandle) {
  const std::string name = dir / "t.bin";
  // The three times differ in their year, so one stored in the place of another would show. The
  // remainder of 1234567 checks that parts of a second survive as well.
  TimeRecord modification, access, creation;
  modification.year = 2003, modification.month = 4, modification.day = 5;
  modification.hour = 6, modification.minute = 7, modification.second = 8, modification.remainder = 1234567;
  access = modification;
  access.year = 2004;
  access.remainder = 0;
  creation = modification;
  creation.year = 2002;
  {
    DiskFile file;
    ASSERT_TRUE(file.Create(name.c_str()));
    file.Write("x", 1);
    file.SetTimes(&modification, &creation, &access);
    ASSERT_TRUE(file.Close());
  }
  DirEntry entry;
  ASSERT_TRUE(LookUp(name.c_str(), nullptr, &entry));
  EXPECT_TRUE(Same(entry.modificationTime, modification));
  EXPECT_TRUE(Same(entry.accessTime, access));
  EXPECT_EQ(entry.dosTime, modification.DosTime());
  // Creation times cannot be set on POSIX, nor under Wine; they are only passed on.

  // Unset and absent times stay as they are.
  TimeRecord unset;
  {
    DiskFile file;
    ASSERT_TRUE(file.Open(name.c_str(), nullptr, true));
    file.SetTimes(&unset, nullptr, &unset);
    ASSERT_TRUE(file.Close());
  }
  DirEntry again;
  ASSERT_TRUE(LookUp(name.c_str(), nullptr, &again));
  EXPECT_EQ(again.systemTimes[2], entry.systemTimes[2]);
  EXPECT_EQ(again.systemTimes[1], entry.systemTimes[1]);
}

TEST_F(DiskFileTest, AttributesGoThroughTheNames) {
  const std::string name = dir / "a.bin";
  DiskFile file;
  ASSERT_TRUE(file.Create(name.c_str()));
  ASSERT_TRUE(file.Close());
  // The file is already closed, so the attributes have to be set through the name the object still
  // holds.
  EXPECT_TRUE(file.SetAttributes(AttributeReadOnly));
  EXPECT_NE(ReadAttributes(name.c_str(), nullptr) & AttributeReadOnly, 0u);
  // Read-only is taken off before Delete, since Win32 refuses to delete a read-only file.
  EXPECT_TRUE(file.SetAttributes(0));
  EXPECT_EQ(ReadAttributes(name.c_str(), nullptr) & AttributeReadOnly, 0u);
  EXPECT_TRUE(file.Delete());
  EXPECT_FALSE(Exists(name.c_str(), nullptr));
}

#ifndef _WIN32
// New files skip the look at their mode once one in the folder came out writable; a folder
// where new files come out without write permission (umask 0222) still gets it back, and a
// read-only attribute always takes effect.
TEST_F(DiskFileTest, NewFilesGetTheirAttributesWhatTheirFolderGivesThem) {
  struct Case {
    const char* what;
    mode_t umask;
    const char* name;
    bool replaceExisting;
    uint32_t attributes;
    mode_t expectedMode;
  };
  // The cases depend on their order: what was learned about a folder in one case carries over to
  // the next, and a/3 must be read-only before it is replaced. Folder b is separate, so what holds
  // for a must not be applied to it. There umask 0222 strips all write permission, yet the
  // expected 0644 has the owner's back.
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  const Case cases[] = {
      {"a first plain file", 022, "a/1", false, 0, 0644},
      {"a second plain file in the same folder", 022, "a/2", false, 0, 0644},
      {"a read-only file after them", 022, "a/3", false, AttributeReadOnly, 0444},
      {"a plain file where new files get no write permission", 0222, "b/1", false, 0, 0644},
      {"the next one there", 0222, "b/2", false, 0, 0644},
      {"a read-only file replaced by a plain one", 022, "a/3", true, 0, 0644},
      {"a plain file back in the first folder", 022, "a/4", false, 0, 0644},
  };
  for (const Case& c : cases) {
    mode_t old = umask(c.umask);
    DiskFile file;
    bool created = file.Create((dir / c.name).c_str());
    file.Close();
    file.SetAttributes(c.attributes);
    // The umask belongs to the process, so it is put back before the first assertion that can
    // leave the test early.
    umask(old);
    ASSERT_TRUE(created) << c.what;
    struct stat st;
    ASSERT_EQ(lstat((dir / c.name).c_str(), &st), 0) << c.what;
    // The mask drops the file type and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, c.expectedMode) << c.what;
  }
}
#endif

TEST_F(DiskFileTest, EmptyWriteMakesNoSystemCall) {
  SetSystemWriteForTests(CountingWrite);
  DiskFile closed;
  // With nothing to write, even a closed object is accepted and no error arises.
  closed.Write("x", 0);
  DiskFile file;
  ASSERT_TRUE(file.Create((dir / "e.bin").c_str()));
  file.Write("x", 0);
  EXPECT_EQ(writeCalls, 0);
  file.Write("x", 1);
  EXPECT_EQ(writeCalls, 1);
}

TEST_F(DiskFileTest, ShortWritesAreContinued) {
  SetSystemWriteForTests(ShortWrite);
  const std::string data = Pattern(1000);
  DiskFile file;
  ASSERT_TRUE(file.Create((dir / "s.bin").c_str()));
  file.Write(data.data(), static_cast<int32_t>(data.size()));
  // 1000 bytes at 7 a call take 142 full calls for 994 bytes and one more for the last 6, so 143.
  // A short write is no error, so nobody is asked to retry.
  EXPECT_EQ(writeCalls, 143);
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(ReadBytes(dir / "s.bin"), data);
  EXPECT_TRUE(prompts.empty());
}

TEST_F(DiskFileTest, LargeBlockIsWrittenWhole) {
  const std::string data = Pattern(24 << 20);
  DiskFile file;
  ASSERT_TRUE(file.Create((dir / "big.bin").c_str()));
  file.Write(data.data(), static_cast<int32_t>(data.size()));
  EXPECT_EQ(file.GetLength(), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(file.Close());
  // Compared inside EXPECT_TRUE so that a failure does not print two blocks of 24 MiB.
  EXPECT_TRUE(ReadBytes(dir / "big.bin") == data);
}

TEST_F(DiskFileTest, RetryAfterPartialFailureWritesEachByteOnce) {
  SetSystemWriteForTests(FailingWrite);
  SetRetryPrompt(ScriptedRetry);
  // Two calls fail in turn, each after 3 bytes have reached the file, and the third succeeds. If
  // the retry ignored those bytes, the file would start with 012012 and be longer than 10 bytes.
  failuresLeft = 2;
  failAfter = 3;
  retryAnswers = {true, true};
  const std::string name = dir / "retry.bin";
  DiskFile file;
  ASSERT_TRUE(file.Create(name.c_str()));
  file.Write("0123456789", 10);
  EXPECT_EQ(file.GetPosition(), 10);
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(ReadBytes(name), "0123456789");
  // One prompt for each failed call. A failure that a retry made good leaves no error message and
  // no exit code.
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0], "Write error in the file " + name + ". Probably the disk is full");
  EXPECT_TRUE(rec->errors.empty());
  EXPECT_EQ(GetExitCode(), Success);
}

TEST_F(DiskFileTest, WriteFailureWithReportingOffIsSilent) {
  SetSystemWriteForTests(FailingWrite);
  SetRetryPrompt(ScriptedRetry);
  // failAfter is still 0 from SetUp, so the refused call writes nothing at all.
  failuresLeft = 1;
  DiskFile file;
  ASSERT_TRUE(file.Create((dir / "quiet.bin").c_str()));
  file.SetReportErrors(false);
  file.Write("abc", 3);
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(GetExitCode(), Success);
}

TEST_F(DiskFileTest, FailuresWithReportingOffAreReturned) {
  WriteBytes(dir / "f.bin", "abc");
  ProbeFile file;
  ASSERT_TRUE(file.Open((dir / "f.bin").c_str(), nullptr));
  // Must come before the handle is swapped, because with reporting on the first failing call would
  // end the process.
  file.SetReportErrors(false);
  FileHandle real = file.SwapHandle(kBogusHandle);
  char buffer[4];
  EXPECT_EQ(file.Read(buffer, 4), -1);
  EXPECT_EQ(file.GetPosition(), -1);
  EXPECT_FALSE(file.SeekRaw(1, SeekStart));
  // This call only has to come back; with reporting on, the same failure ends the process.
  file.Seek(1, SeekStart);
  // The real handle goes back in so that the file is closed properly when the object is destroyed.
  file.SwapHandle(real);
  EXPECT_TRUE(rec->errors.empty());
  EXPECT_EQ(GetExitCode(), Success);
}

TEST_F(DiskFileTest, CloseAllFilesDeletesCreatedAndClosesOpened) {
  const std::string created = dir / "created.bin";
  const std::string opened = dir / "opened.bin";
  WriteBytes(opened, "keep");
  DiskFile a, b;
  ASSERT_TRUE(a.Create(created.c_str()));
  ASSERT_TRUE(b.Open(opened.c_str(), nullptr));
  EXPECT_TRUE(CloseAllFiles());
  EXPECT_FALSE(a.IsOpen());
  EXPECT_FALSE(b.IsOpen());
  // CloseAllFiles also turns reporting off in the objects it closes.
  EXPECT_FALSE(a.ReportsErrors());
  EXPECT_FALSE(std::filesystem::exists(created));
  EXPECT_EQ(ReadBytes(opened), "keep");
  for (DiskFile* slot : OpenFileTable) EXPECT_TRUE(slot != &a && slot != &b);
}

TEST_F(DiskFileTest, TableHoldsAtMost256Files) {
  const std::string name = dir / "shared.bin";
  WriteBytes(name, "s");
  std::vector<std::unique_ptr<DiskFile>> files;
  for (int i = 0; i < kOpenFileSlots; i++) {
    files.push_back(std::make_unique<DiskFile>());
    ASSERT_TRUE(files.back()->Open(name.c_str(), nullptr)) << i;
  }
  for (DiskFile* slot : OpenFileTable) EXPECT_NE(slot, nullptr);
  DiskFile extra;
  // With the table full, opening still works; the file is just not entered. It therefore has to be
  // closed by its own object, as the checks below show.
  ASSERT_TRUE(extra.Open(name.c_str(), nullptr));
  for (DiskFile* slot : OpenFileTable) EXPECT_NE(slot, &extra);
  EXPECT_TRUE(CloseAllFiles());
  for (auto& f : files) EXPECT_FALSE(f->IsOpen());
  EXPECT_TRUE(extra.IsOpen()) << "an unregistered file escapes CloseAllFiles";
  for (DiskFile* slot : OpenFileTable) EXPECT_EQ(slot, nullptr);
  // Closing frees the slot for the next file.
  files[0]->Open(name.c_str(), nullptr);
  // All slots are empty at this point, and the first free one is taken.
  EXPECT_EQ(OpenFileTable[0], files[0].get());
  files[0]->Close();
  EXPECT_EQ(OpenFileTable[0], nullptr);
}

using DiskFileDeathTest = DiskFileTest;

bool AlwaysCancel(const char* text) { return false; }

// Googletest runs suites whose names end in DeathTest before the others, which is why the fixture
// has a second name. Hooks and replacements are set inside the child, so the parent's stay
// untouched. With 1000 failures in store, it is the cancel that ends the process and not a write
// that works at last.
TEST_F(DiskFileDeathTest, WriteErrorCancelledEndsWithFiveAndDeletesTheFile) {
  const std::string name = dir / "full.bin";
  EXPECT_EXIT(
      {
        StderrHooks hooks;
        SetHooks(&hooks);
        SetSystemWriteForTests(FailingWrite);
        SetRetryPrompt(AlwaysCancel);
        failuresLeft = 1000;
        DiskFile file;
        file.Create(name.c_str());
        file.Write("abcdef", 6);
      },
      testing::ExitedWithCode(5), "error: Write error in the file .*full\\.bin\\. Probably the disk is full");
  EXPECT_FALSE(std::filesystem::exists(name));
}

TEST_F(DiskFileDeathTest, ReadSeekAndCloseErrorsAreFatal) {
  const std::string name = dir / "r.bin";
  WriteBytes(name, "abc");
  auto run = [&](int what) {
    StderrHooks hooks;
    SetHooks(&hooks);
    // An earlier outcome is recorded first; the fatal error must still end the process with 2.
    SetExitCode(BadChecksum);
    ProbeFile file;
    file.Open(name.c_str(), nullptr);
    file.SwapHandle(kBogusHandle);
    char buffer[4];
    if (what == 0) file.Read(buffer, 4);
    if (what == 1) file.Seek(2, SeekStart);
    if (what == 2) file.GetPosition();
    if (what == 3) file.Close();
    // Reached only if the call returned. The exit code 0 then fails the test, since 2 is expected.
    std::fprintf(stderr, "survived\n");
    std::exit(0);
  };
  EXPECT_EXIT(run(0), testing::ExitedWithCode(2), "error: Read error in the file .*r\\.bin");
  // Seek and position errors end the process without an error line, whereas read and close errors
  // print one.
  EXPECT_EXIT(run(1), testing::ExitedWithCode(2), testing::Not(testing::HasSubstr("error:")));
  EXPECT_EXIT(run(2), testing::ExitedWithCode(2), testing::Not(testing::HasSubstr("error:")));
  EXPECT_EXIT(run(3), testing::ExitedWithCode(2), "error: File close error");
}

}  // namespace

/*
 * Checks that named streams and security descriptors from an archive reach a file on disk, and
 * that malformed or hostile ones leave no trace. Pure checks come first: which stream names and
 * which descriptor bytes are accepted. NtfsTest then calls the restoring functions directly, with
 * stream support forced on or off and the system's security calls replaced by static recorders,
 * and judges them by exit code, folder contents and recorded calls. ServiceBlockTest takes the
 * longer way: it writes an archive, reads it block by block and applies each service block to
 * a.txt. The forced settings and the reporter are shared state, so SetUp must reset them before
 * each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/headers.h"
#include "crypt/crc32.h"
#include "extract/extract_options.h"
#include "extract/ntfs.h"
#include "pack/archive_writer.h"
#include "platform/error_reporter.h"
#include "platform/extract_services.h"
#include "platform/file_system.h"
#include "platform/text.h"
#include "tests/extract/output_test_support.h"
#include "tests/support/recording_hooks.h"

namespace {

// Splits each UTF-16 unit into two bytes, low byte first: U+4E2D becomes 2D 4E.
std::vector<uint8_t> Units(const std::u16string& s) {
  std::vector<uint8_t> bytes;
  for (char16_t c : s) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// Puts the name where a service header carries it, as raw bytes without a terminator; its length
// is given by the size of the data alone.
void SetStreamName(FileHeader& header, const std::u16string& name) {
  std::vector<uint8_t> bytes = Units(name);
  header.service_data.SetLength(bytes.size());
  // The guard leaves out the copy for an empty name, for which the data pointers may be null.
  if (!bytes.empty()) std::memcpy(header.service_data.Data(), bytes.data(), bytes.size());
}

struct StreamNameCase {
  std::u16string name;
  bool plain;
  const char* shows;
};

TEST(StreamNameTest, OnlyPlainStreamNamesAreAccepted) {
  // The accepted form is a colon, a name, and optionally ":$DATA" in any case. The case with a
  // zero unit is built with an explicit length, because the literal alone would end at the zero
  // and leave ":a", which is a plain name.
  const StreamNameCase cases[] = {
      {u":notes", true, "plain"},
      {u":notes:$DATA", true, "with its type"},
      {u":notes:$data", true, "type in any case"},
      {u":\u00e9t\u00e9 \u4e2d", true, "any letters and inner spaces"},
      {u"notes", false, "no leading colon"},
      {u":", false, "colon only"},
      {u"", false, "empty"},
      {u"::$DATA", false, "the file's own data"},
      {u":x\\..\\..\\evil.exe", false, "backslash and parent steps"},
      {u":x/../../evil.exe", false, "slash and parent steps"},
      {u":a:b", false, "a second colon without the type"},
      {u":a:$DATA:x", false, "something after the type"},
      {u":a:$INDEX_ALLOCATION", false, "another type"},
      {u":C:\\evil.exe", false, "a drive"},
      {std::u16string(u":a\0b", 4), false, "a zero unit"},
      {u":a\u0001", false, "a control character"},
      {u":x.", false, "a trailing dot"},
      {u":x ", false, "a trailing space"},
  };
  for (const StreamNameCase& c : cases) {
    std::vector<uint8_t> bytes = Units(c.name);
    // The function takes a count of units, so the number of bytes is halved.
    EXPECT_EQ(IsPlainStreamName(bytes.data(), bytes.size() / 2), c.plain) << c.shows;
  }
  std::vector<uint8_t> odd = Units(u":ab");
  // Seven bytes halve to three units, so the backslash is never looked at; counted as a unit it
  // would make the name fail.
  odd.push_back('\\');  // a stray last byte is not a unit
  EXPECT_TRUE(IsPlainStreamName(odd.data(), odd.size() / 2));
}

// Descriptor: S-1-5-32-544 as owner and group, an access list granting S-1-1-0.
std::vector<uint8_t> Descriptor() {
  // The 20-byte header is little-endian: control flags 0x8004 (self-relative, access list
  // present), owner at 20, group at 36, no audit list, access list at 52. With two identifiers of
  // 16 bytes and a list of 28, the total is 80. The cases in DescriptorTest change single bytes by
  // position, so a change of this layout must be carried over to them.
  std::vector<uint8_t> d = {1, 0, 0x04, 0x80, 20, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 52, 0, 0, 0};
  // Revision 1 with two sub-authorities, 32 and 0x0220 = 544; its size is 8 + 2 * 4 = 16 bytes.
  const uint8_t sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  d.insert(d.end(), sid, sid + sizeof sid);
  d.insert(d.end(), sid, sid + sizeof sid);
  // The list declares 28 bytes and one entry: 8 for the list header and 20 for the entry, of which
  // 12 are the identifier.
  const uint8_t acl[] = {2, 0, 28, 0, 1, 0, 0, 0, 0, 0, 20, 0, 0xFF, 0x01, 0x1F, 0x00,
                         1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  d.insert(d.end(), acl, acl + sizeof acl);
  return d;
}

// Changes one byte of the good descriptor; the rest stays valid, so the refusal can be put down to
// that byte.
struct DescriptorCase {
  size_t at;
  uint8_t value;
  const char* shows;
};

TEST(DescriptorTest, OnlyWellFormedSelfRelativeDescriptorsPass) {
  std::vector<uint8_t> good = Descriptor();
  // Guards the fixed offsets and sizes used below against a change in Descriptor().
  ASSERT_EQ(good.size(), 80u);
  EXPECT_TRUE(IsSelfRelativeDescriptor(good.data(), 80));
  // The header alone takes 20 bytes, and the access list ends exactly at byte 80, so 19 and 79 are
  // each one byte short.
  EXPECT_FALSE(IsSelfRelativeDescriptor(good.data(), 19)) << "shorter than a header";
  EXPECT_FALSE(IsSelfRelativeDescriptor(good.data(), 79)) << "cut inside the access list";
  EXPECT_FALSE(IsSelfRelativeDescriptor(nullptr, 0));
  // Positions 4, 12 and 16 are low bytes of header offsets, 21 is the owner's sub-authority count,
  // and 54, 56 and 62 are the list's size, its entry count and the size of its entry. For example,
  // a list size of 100 would end at 52 + 100 = 152, beyond 80, and a second entry would have to
  // start at 8 + 20 = 28, where the list is already over.
  const DescriptorCase cases[] = {
      {0, 2, "another revision"},
      {3, 0x00, "not self-relative"},
      {4, 200, "owner beyond the end"},
      {4, 70, "owner runs past the end"},
      {4, 10, "owner inside the header"},
      {21, 16, "too many sub-authorities"},
      {16, 200, "access list beyond the end"},
      {54, 100, "access list longer than the descriptor"},
      {56, 2, "more entries than the list holds"},
      {62, 0, "an entry of size 0"},
      {62, 40, "an entry longer than the list"},
      {12, 60, "audit list runs past the end"},
  };
  for (const DescriptorCase& c : cases) {
    std::vector<uint8_t> d = good;
    d[c.at] = c.value;
    EXPECT_FALSE(IsSelfRelativeDescriptor(d.data(), static_cast<uint32_t>(d.size()))) << c.shows;
  }
}

class NtfsTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetReporter();
    ResetPrivilegesForTests();
    // Forced on, so the tests run the restoring code whatever the file system of the test folder
    // supports.
    ForceNtfsSupportForTests(1);
    calls.clear();
    requests = 0;
    grant = true;
    setResult = true;
    // From here on security requests end in the recorders below, and no real privilege or
    // descriptor on the machine is touched.
    SetSecurityFunctionsForTests(&Request, &Set);
  }
  // The overrides are set through free functions, so they would outlive the fixture and leak into
  // later tests if they were not undone here.
  void TearDown() override {
    ForceNtfsSupportForTests(-1);
    SetSecurityFunctionsForTests(nullptr, nullptr);
    ResetPrivilegesForTests();
  }

  // Copies the arguments of a call, since the pointers passed in need not stay valid after it
  // returns.
  struct SecurityCall {
    std::string name;
    std::u16string wide;
    uint32_t parts;
    std::vector<uint8_t> bytes;
  };
  // Static because the recorders are plain functions without an object; SetUp therefore has to
  // reset these values for each test.
  static std::vector<SecurityCall> calls;
  static int requests;
  static bool grant;
  static bool setResult;
  static bool Request() {
    requests++;
    return grant;
  }
  static bool Set(const char* name, const char16_t* wide, uint32_t parts, const uint8_t* d, uint32_t size) {
    // Null names are stored as empty strings, because a std::string must not be built from a null
    // pointer.
    calls.push_back({name ? name : "", wide ? wide : u"", parts, std::vector<uint8_t>(d, d + size)});
    return setResult;
  }

  std::set<std::string> Tree() { return TreeHere(); }

  DestinationFolder folder_;
  ScopedRecordingHooks rec_;
};

std::vector<NtfsTest::SecurityCall> NtfsTest::calls;
int NtfsTest::requests = 0;
bool NtfsTest::grant = true;
bool NtfsTest::setResult = true;

TEST_F(NtfsTest, StreamPathIsTheFileFollowedByTheStreamName) {
  struct PathCase {
    const char* name;
    std::u16string wide;
    std::u16string stream;
    std::u16string path;
  } cases[] = {
      {"a", u"", u":x", u".\\a:x"},
      {"a.txt", u"", u":notes", u"a.txt:notes"},
      {"narrow.txt", u"wide\u00e9.txt", u":s", u"wide\u00e9.txt:s"},
      {"sub\\b", u"", u":s:$DATA", u"sub\\b:s:$DATA"},
      {"b", u"\u4e2d", u":s", u".\\\u4e2d:s"},
  };
  for (const PathCase& c : cases) {
    FileHeader header;
    SetStreamName(header, c.stream);
    char16_t path[kStreamPathSize];
    // An empty wide name in the table stands for none and is passed as null.
    ASSERT_EQ(BuildStreamPath(header, c.name, c.wide.empty() ? nullptr : c.wide.c_str(), path), StreamPathBuilt)
        << c.name;
    EXPECT_EQ(std::u16string(path), c.path) << c.name;
  }
}

TEST_F(NtfsTest, StreamPathMustFitItsBuffer) {
  std::string file(1000, 'f');
  FileHeader header;
  SetStreamName(header, u":" + std::u16string(24, u's'));  // 1000 + 25 = 1025 units
  // The two lengths tried below fix the capacity at 1026 units: 1025 units and a terminator fit,
  // and one more unit does not.
  char16_t path[kStreamPathSize];
  EXPECT_EQ(BuildStreamPath(header, file.c_str(), nullptr, path), StreamPathBuilt);
  EXPECT_EQ(WideLength(path), 1025u);
  SetStreamName(header, u":" + std::u16string(25, u's'));
  EXPECT_EQ(BuildStreamPath(header, file.c_str(), nullptr, path), StreamPathTooLong);

  WriteBytes("a.txt", "main");
  // 5 units for the file and 1031 for the stream are too many. RestoreStream must report this
  // through the exit code and must not write to a shortened path.
  SetStreamName(header, u":" + std::u16string(1030, u's'));
  RestoreStream(header, "a.txt", nullptr, reinterpret_cast<const uint8_t*>("x"), 1);
  EXPECT_EQ(GetExitCode(), BadChecksum);
  EXPECT_EQ(Tree(), (std::set<std::string>{"a.txt"}));
}

TEST_F(NtfsTest, StreamIsWrittenKeepingTheFileTimesAndReadOnly) {
  WriteBytes("a.txt", "main");
  // Moved back 400 days, so a time changed by writing the stream would differ clearly from the
  // original.
  std::filesystem::last_write_time("a.txt", std::filesystem::last_write_time("a.txt") - std::chrono::hours(24 * 400));
  // A read-only file refuses to be opened for writing on Windows, so the attribute has to be
  // lifted for the stream and set again afterwards, as the checks below show.
  ASSERT_TRUE(WriteAttributes("a.txt", nullptr, AttributeReadOnly | AttributeArchive));
  DirEntry before;
  ASSERT_TRUE(LookUp("a.txt", nullptr, &before));

  FileHeader header;
  SetStreamName(header, u":notes");
  RestoreStream(header, "a.txt", nullptr, reinterpret_cast<const uint8_t*>("hello"), 5);

  EXPECT_EQ(GetExitCode(), Success);
  // Without alternate streams on this file system the stream path is a file of its own.
  EXPECT_EQ(ReadBytes("a.txt:notes"), "hello");
  EXPECT_EQ(ReadBytes("a.txt"), "main");
  DirEntry after;
  ASSERT_TRUE(LookUp("a.txt", nullptr, &after));
  EXPECT_EQ(after.attributes & AttributeReadOnly, AttributeReadOnly);
  // The time is compared with the value read back before the stream was written, not with the
  // value set above, so rounding by the file system does not matter.
  EXPECT_EQ(after.systemTimes[2], before.systemTimes[2]);
}

TEST_F(NtfsTest, OneLetterFileIsNotTakenForADrive) {
  WriteBytes("a", "main");
  FileHeader header;
  SetStreamName(header, u":x");
  RestoreStream(header, "a", nullptr, reinterpret_cast<const uint8_t*>("s"), 1);
  EXPECT_EQ(GetExitCode(), Success);
  // Read with "./" in front for the same reason that the stream path gets its ".\".
  EXPECT_EQ(ReadBytes("./a:x"), "s");
  // Library folder walks take "a:x" for a drive-relative path, so it goes before the folder.
  EXPECT_TRUE(RemoveFile(".\\a:x", nullptr));
}

TEST_F(NtfsTest, HostileStreamNamesWriteNothing) {
  // Some of these names would climb out of the folder if joined to a path unchecked, others name a
  // drive, the main data or nothing at all. The file name "a.txt" is harmless, so any refusal is
  // due to the stream name.
  const std::u16string names[] = {
      u":x\\..\\..\\zef-outfiles-evil.exe",
      u":x/../../zef-outfiles-evil.exe",
      u"\\..\\zef-outfiles-evil.exe",
      u":..\\zef-outfiles-evil.exe",
      u":C:\\zef-outfiles-evil.exe",
      u":a:b",
      u"::$DATA",
      std::u16string(u":x\0\\..\\zef-outfiles-evil.exe", 29),
      u":x.",
      u"",
  };
  WriteBytes("a.txt", "main");
  // Runs with support on and then off; the disk must look the same both times, and only the exit
  // code differs.
  for (int supported = 1; supported >= 0; supported--) {
    ForceNtfsSupportForTests(supported);
    for (const std::u16string& name : names) {
      // Needed for each name, otherwise the warning of an earlier name would hide a missing one.
      ResetReporter();
      FileHeader header;
      SetStreamName(header, name);
      RestoreStream(header, "a.txt", nullptr, reinterpret_cast<const uint8_t*>("evil"), 4);
      // Without stream support every stream block is passed over silently.
      EXPECT_EQ(GetExitCode(), supported ? Warning : Success)
          << "stream name " << name.size() << " units, support " << supported;
      EXPECT_EQ(Tree(), (std::set<std::string>{"a.txt"}));
      EXPECT_EQ(ReadBytes("a.txt"), "main");
      // These are places where the climbing names would end up; Tree() looks at the destination
      // and would not show them.
      EXPECT_FALSE(ExistsHere(folder_.Outside("zef-outfiles-evil.exe")));
      EXPECT_FALSE(ExistsHere("../../zef-outfiles-evil.exe"));
    }
  }
  // A refused stream name sets the exit code but prints no error.
  EXPECT_TRUE(rec_->errors.empty());
}

TEST_F(NtfsTest, StreamOfAnUnsafeFileNameIsRejected) {
  WriteBytes("a.txt", "main");
  FileHeader header;
  SetStreamName(header, u":s");
  // The stream name is valid here; it is the parent step in the file name that must be refused.
  RestoreStream(header, "..\\a.txt", nullptr, reinterpret_cast<const uint8_t*>("evil"), 4);
  EXPECT_EQ(GetExitCode(), Warning);
  EXPECT_FALSE(ExistsHere(folder_.Outside("a.txt:s")));
  EXPECT_EQ(Tree(), (std::set<std::string>{"a.txt"}));
}

TEST_F(NtfsTest, WithoutStreamSupportNothingIsWritten) {
  ForceNtfsSupportForTests(0);
  WriteBytes("a.txt", "main");
  FileHeader header;
  SetStreamName(header, u":notes");
  RestoreStream(header, "a.txt", nullptr, reinterpret_cast<const uint8_t*>("hello"), 5);
  EXPECT_EQ(GetExitCode(), Success);
  EXPECT_EQ(Tree(), (std::set<std::string>{"a.txt"}));
}

TEST_F(NtfsTest, StreamWhoseContentsFailIsDeleted) {
  // Writes four bytes before it reports failure, so a partly written stream exists and has to be
  // removed again.
  struct FailingContents final : StreamContents {
    bool WriteTo(DiskFile& stream) override {
      stream.Write("part", 4);
      return false;
    }
  } failing;
  WriteBytes("a.txt", "main");
  FileHeader header;
  SetStreamName(header, u":s");
  RestoreStream(header, "a.txt", nullptr, failing);
  EXPECT_EQ(Tree(), (std::set<std::string>{"a.txt"}));
}

TEST_F(NtfsTest, StreamThatCannotBeCreatedIsReported) {
  FileHeader header;
  SetStreamName(header, u":s");
  // The folder does not exist, so creating the stream fails. The message names the full stream
  // path, and the empty tree shows that neither the folder nor the file was created on the way.
  RestoreStream(header, "missing\\a.txt", nullptr, reinterpret_cast<const uint8_t*>("x"), 1);
  EXPECT_EQ(GetExitCode(), CreateFailed);
  ASSERT_EQ(rec_->errors.size(), 1u);
  EXPECT_EQ(rec_->errors[0], "Cannot create missing\\a.txt:s");
  EXPECT_TRUE(Tree().empty());
}

TEST_F(NtfsTest, SecurityPartsFollowTheGrantedPrivilege) {
  std::vector<uint8_t> d = Descriptor();
  for (bool granted : {false, true}) {
    // The answer to the privilege request is remembered, so without this reset the second pass
    // would reuse the refusal of the first.
    ResetPrivilegesForTests();
    calls.clear();
    requests = 0;
    grant = granted;
    RestoreSecurity("a.txt", nullptr, d.data(), static_cast<uint32_t>(d.size()));
    RestoreSecurity("b.txt", u"b\u00e9.txt", d.data(), static_cast<uint32_t>(d.size()));
    // Two files are restored per pass, yet the request may be made only once.
    EXPECT_EQ(requests, 1) << "privileges are requested once";
    ASSERT_EQ(calls.size(), 2u);
    // 15 is 7 with bit 8 added: that part is applied only when the privilege was granted, and the
    // other three in both cases.
    uint32_t parts = granted ? 15u : 7u;
    EXPECT_EQ(calls[0].parts, parts);
    EXPECT_EQ(calls[1].parts, parts);
    EXPECT_EQ(calls[0].name, "a.txt");
    EXPECT_EQ(calls[1].wide, u"b\u00e9.txt");
    EXPECT_EQ(calls[0].bytes, d) << "the descriptor is passed unchanged";
  }
  EXPECT_EQ(GetExitCode(), Success);
}

TEST_F(NtfsTest, SecurityFailureIsAWarningWithoutText) {
  std::vector<uint8_t> d = Descriptor();
  // The replaced system call now reports failure. The call is still made, and the failure shows as
  // a warning exit code without a message.
  setResult = false;
  RestoreSecurity("a.txt", nullptr, d.data(), static_cast<uint32_t>(d.size()));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(GetExitCode(), Warning);
  EXPECT_TRUE(rec_->errors.empty());
}

TEST_F(NtfsTest, MalformedDescriptorsAndUnsafeNamesNeverReachTheSystem) {
  std::vector<uint8_t> d = Descriptor();
  // Cut to 60 bytes, the header still points to an access list that runs from 52 to 80.
  RestoreSecurity("a.txt", nullptr, d.data(), 60);
  RestoreSecurity("a.txt", nullptr, nullptr, 0);
  RestoreSecurity("..\\a.txt", nullptr, d.data(), static_cast<uint32_t>(d.size()));
  // The narrow name is harmless, but the wide name addresses a device, so checking the narrow one
  // alone would not be enough.
  RestoreSecurity("a.txt", u"\\\\.\\PhysicalDrive0", d.data(), static_cast<uint32_t>(d.size()));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(GetExitCode(), Warning);
}

TEST_F(NtfsTest, WithoutSecuritySupportNothingIsApplied) {
  ForceNtfsSupportForTests(0);
  std::vector<uint8_t> d = Descriptor();
  RestoreSecurity("a.txt", nullptr, d.data(), static_cast<uint32_t>(d.size()));
  EXPECT_TRUE(calls.empty());
  // Support is checked before privileges are asked for, so the request is not made at all.
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(GetExitCode(), Success);
}

// Service blocks read from an archive and applied to the file written before them.
class ServiceBlockTest : public NtfsTest {
 protected:
  // Writes an archive holding a.txt and the given service blocks next to the destination,
  // then applies every service block to a.txt in order.
  void ApplyAll(const std::vector<EntryRecipe>& services, bool restoreSecurity = true) {
    // The table must exist before the archive is read, since the checksums depend on it.
    BuildCrc32Table();
    ArchiveWriter w;
    w.Main();
    w.File(EntryRecipe::Stored("a.txt", "main"));
    for (const EntryRecipe& s : services) w.Service(s);
    w.End();
    // Kept outside the destination, so that Tree() does not list the archive among the extracted
    // files.
    std::string archiveName = folder_.Outside("zef-outfiles-services.zef");
    WriteBytes(archiveName, std::string(w.Bytes().begin(), w.Bytes().end()));
    WriteBytes("a.txt", "main");
    ExtractOptions options;
    options.restore_security = restoreSecurity;
    {
      // The inner scope closes the archive before it is deleted below; Windows would refuse to
      // delete a file that is still open.
      ArchiveReader archive;
      ASSERT_TRUE(archive.OpenArchive(archiveName.c_str(), nullptr));
      while (archive.ReadBlockHeader() > 0) {
        if (archive.current_block_type == ServiceBlock) ApplyServiceBlock(options, archive, "a.txt", nullptr);
        // Applying a block may leave the archive closed, and a closed archive cannot be moved to
        // its next block.
        if (!archive.IsOpen()) break;
        // Moves on from the block's header, so a block that was not applied, such as the file
        // entry itself, is passed over as well.
        archive.SeekToNextBlock();
      }
    }
    std::remove(archiveName.c_str());
  }
};

TEST_F(ServiceBlockTest, StreamAndSecurityBlocksReachTheFile) {
  std::vector<uint8_t> d = Descriptor();
  // With the privilege refused, the security call below is expected with parts 7. The blocks "XYZ"
  // and "CMT" must leave no trace in the tree, the calls or the exit code.
  grant = false;
  ApplyAll({EntryRecipe::Service("STM", ToBytes("hello"), Units(u":notes")), EntryRecipe::Service("ACL", d),
            EntryRecipe::Service("XYZ", ToBytes("ignored")), EntryRecipe::Service("CMT", ToBytes("comment"))});
  EXPECT_EQ(GetExitCode(), Success);
  EXPECT_EQ(ReadBytes("a.txt:notes"), "hello");
  EXPECT_EQ(ReadBytes("a.txt"), "main");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "a.txt");
  EXPECT_EQ(calls[0].parts, 7u);
  EXPECT_EQ(calls[0].bytes, d);
  EXPECT_EQ(Tree(), (std::set<std::string>{"a.txt", "a.txt:notes"}));
}

TEST_F(ServiceBlockTest, SecurityBlocksNeedTheOption) {
  // The descriptor is well formed, so the option is the only reason for it not to be applied.
  ApplyAll({EntryRecipe::Service("ACL", Descriptor())}, false);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(GetExitCode(), Success);
}

TEST_F(ServiceBlockTest, HostileStreamNameInAnArchiveWritesNothing) {
  // The same kind of name as in the direct test, now carried through the archive's header, so the
  // check must also hold for names read from a file.
  ApplyAll({EntryRecipe::Service("STM", ToBytes("evil"), Units(u":x\\..\\..\\zef-outfiles-evil.exe"))});
  EXPECT_EQ(GetExitCode(), Warning);
  EXPECT_EQ(Tree(), (std::set<std::string>{"a.txt"}));
  EXPECT_FALSE(ExistsHere(folder_.Outside("zef-outfiles-evil.exe")));
}

TEST_F(ServiceBlockTest, StreamWithABadChecksumIsDeleted) {
  EntryRecipe bad = EntryRecipe::Service("STM", ToBytes("hello"), Units(u":notes"));
  // The stored bytes differ from the checksummed ones in the last letter but not in length, so
  // only the checksum reveals the damage. It is known only after the data has been read, which is
  // why the stream must be deleted afterwards.
  bad.packed = ToBytes("hellp");
  bad.unpacked_size = 5;
  bad.data_crc = WriterCrc32(ToBytes("hello"));
  ApplyAll({bad});
  EXPECT_EQ(GetExitCode(), BadChecksum);
  EXPECT_EQ(Tree(), (std::set<std::string>{"a.txt"}));
}

}  // namespace

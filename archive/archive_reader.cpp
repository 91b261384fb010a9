/*
 * Walks the blocks of an archive file and decodes each header into the record of its type.
 * CheckArchive has to run first: it finds archive_offset, reads the main header and sets
 * headers_encrypted, on which ReadBlockHeader decides whether to decrypt. ReadBlockHeader leaves
 * the file behind the header it read and the start of the following block in next_block_position,
 * and the search loops alternate it with SeekToNextBlock. Reads pass through one buffer, whose
 * logical position can lie before the system's.
 */
#include "archive/archive_reader.h"

#include <cstring>

#include "archive/header_buffer.h"
#include "archive/wide_name.h"
#include "platform/error_reporter.h"
#include "platform/hooks.h"
#include "platform/text.h"

namespace {

constexpr int kNameWorkSize = 4096;

// Appends text to a 1024-byte name, cutting it to fit.
void AppendToName(char* name, const char* text) {
  size_t length = std::strlen(name);
  size_t i = 0;
  while (text[i] != 0 && length + 1 < 1024) name[length++] = text[i++];
  name[length] = 0;
}

// Writes up to limit + 1 bytes, since the NUL comes on top of the limit; callers pass the
// destination's size less one.
void CopyUpToNul(char* destination, const char* source, size_t limit) {
  size_t i = 0;
  for (; i < limit && source[i] != 0; i++) destination[i] = source[i];
  destination[i] = 0;
}

}  // namespace

ArchiveReader::ArchiveReader() {
  main_header.block_type = MainBlock;
  main_header.header_size = kMainHeaderSize;
}

ArchiveReader::~ArchiveReader() {
  file_header.service_data.Reset();
  service_header.service_data.Reset();
  Free(read_buffer_);
}

bool ArchiveReader::BufferValid() const { return IsOpen() && buffer_close_count_ == CloseCount(); }

// Makes the buffer empty at a position the system file already has; it moves nothing itself. The
// close counts are compared before the new one is stored, so the known length survives a drop
// within one opening and is forgotten after a reopening.
void ArchiveReader::DropBuffer(int64_t systemPosition) {
  if (buffer_close_count_ != CloseCount()) known_length_ = -1;
  buffer_close_count_ = CloseCount();
  buffer_start_ = systemPosition;
  buffer_fill_ = 0;
  buffer_position_ = 0;
}

// Takes what the buffer holds first, then reads the rest directly or refills the buffer, depending
// on how much is missing. With 100 bytes buffered and 50000 asked for, 100 are copied and the
// other 49900, being at least 32768, go straight to the caller.
int32_t ArchiveReader::Read(void* buffer, int32_t count) {
  if (!IsOpen() || count <= 0) return DiskFile::Read(buffer, count);
  if (!BufferValid()) DropBuffer(DiskFile::GetPosition());
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count) {
    int32_t have = buffer_fill_ - buffer_position_;
    if (have > 0) {
      const int32_t n = have < count - done ? have : count - done;
      memcpy(out + done, read_buffer_ + buffer_position_, size_t(n));
      buffer_position_ += n;
      done += n;
      continue;
    }
    const int64_t position = buffer_start_ + buffer_fill_;
    if (count - done >= kArchiveReadBuffer / 2) {
      // Large reads go straight to the caller's memory.
      const int32_t n = DiskFile::Read(out + done, count - done);
      // Bytes already delivered win over the error; a negative result comes back only when nothing
      // was copied.
      if (n < 0) return done > 0 ? done : n;
      // The system position has moved past the old buffer, so the buffer is restarted there;
      // otherwise GetPosition would answer with the old place.
      DropBuffer(position + n);
      done += n;
      break;
    }
    if (read_buffer_ == nullptr) {
      read_buffer_ = static_cast<uint8_t*>(Allocate(kArchiveReadBuffer));
      if (read_buffer_ == nullptr) ReportMemoryError();
    }
    const int32_t n = DiskFile::Read(read_buffer_, kArchiveReadBuffer);
    if (n <= 0) {
      DropBuffer(position);
      if (n < 0 && done == 0) return n;
      break;
    }
    buffer_start_ = position;
    buffer_fill_ = n;
    buffer_position_ = 0;
  }
  return done;
}

void ArchiveReader::Seek(int64_t offset, SeekOrigin origin) {
  if (!IsOpen()) return;
  if (!BufferValid()) DropBuffer(DiskFile::GetPosition());
  int64_t target = offset;
  if (origin == SeekCurrent) target += buffer_start_ + buffer_position_;
  if (origin == SeekEnd) target += GetLength();
  // The end of the buffer is included, because the system position is there and the next Read
  // simply refills. A buffer of 500 bytes from 1000 serves targets 1000 to 1500 without moving the
  // system file.
  if (target >= buffer_start_ && target <= buffer_start_ + buffer_fill_) {
    buffer_position_ = int32_t(target - buffer_start_);
    return;
  }
  // A position before the start is the seek error of the unbuffered file.
  if (SeekRaw(target, SeekStart)) {
    DropBuffer(target);
    return;
  }
  if (ReportsErrors()) ReportSeekError(Name());
  buffer_close_count_ = -1;  // the system position is asked again
}

int64_t ArchiveReader::GetPosition() {
  if (!IsOpen()) return DiskFile::GetPosition();
  if (!BufferValid()) DropBuffer(DiskFile::GetPosition());
  return buffer_start_ + buffer_position_;
}

int64_t ArchiveReader::GetLength() {
  if (!IsOpen()) return DiskFile::GetLength();
  if (!BufferValid()) DropBuffer(DiskFile::GetPosition());
  if (known_length_ < 0) {
    // Asked of the system directly (the inherited query would come back through Seek); the
    // system position, behind the buffer, is restored.
    const int64_t systemPosition = buffer_start_ + buffer_fill_;
    DiskFile::Seek(0, SeekEnd);
    known_length_ = DiskFile::GetPosition();
    DiskFile::Seek(systemPosition, SeekStart);
  }
  return known_length_;
}

bool ArchiveReader::MatchSignature(const uint8_t* bytes) {
  // Volatile loads keep the compiler from fusing the comparisons into one wide constant.
  const volatile uint8_t* b = bytes;
  return b[0] == 0x5A && b[1] == 0x65 && b[2] == 0x66 && b[3] == 0x21 && b[4] == 0x1A && b[5] == 0x07 &&
         b[6] == 0x00;
}

// A block that claims to end beyond the file is followed at the end of the file: the next
// read then reports the unexpected end, and no seek is asked far beyond what the file system
// allows.
void ArchiveReader::SeekToNextBlock() {
  int64_t length = GetLength();
  Seek(next_block_position < length ? next_block_position : length, SeekStart);
}

void ArchiveReader::ReportUnexpectedEnd() {
  ReportError(Name(), LoadText(TextUnexpectedEnd));
  SetExitCode(Warning);
}

bool ArchiveReader::ZeroPaddedBeforeHere() {
  PositionGuard guard(this);
  Seek(-7, SeekCurrent);
  bool zero = true;
  for (int i = 0; i < 7; i++)
    if (ReadByte() != 0) zero = false;
  return zero;
}

// Reads the 7-byte prefix, then as much as its size field says, decodes by type and checks the
// CRC. A result of 0 means a normal end as well as damage, but damage is reported before the
// return. An unencrypted file or service header with a wrong CRC is reported and still returned,
// so the walk goes on.
int ArchiveReader::ReadBlockHeader() {
  current_block_position = GetPosition();
  HeaderBuffer buffer(this);
  // The 7 signature bytes and the 13 of the main header are stored plain, so decryption starts 20
  // bytes behind archive_offset, at 1020 for an archive at 1000.
  bool decrypt = headers_encrypted && current_block_position >= static_cast<int64_t>(archive_offset) + 20;
  if (decrypt) {
    // A cut between two blocks ends the walk silently (the end block is optional); a cut
    // inside the salt or the encrypted header is an unexpected end.
    int32_t saltRead = Read(header_salt, 8);
    if (saltRead < 8) {
      if (saltRead > 0) ReportUnexpectedEnd();
      return 0;
    }
    if (password.empty()) {
      if (!AskPassword(PasswordForHeaders, Name(), password.data())) {
        Close();
        ExitProgram(UserBreak);
      }
      password.data()[password.size() - 1] = 0;
    }
    SetPasswordKey(header_cipher, password.data(), header_salt, main_header.crypt_version >= 36, false);
    buffer.cipher = &header_cipher;
  }

  buffer.ReadFromArchive(7);
  if (buffer.cut_short) {
    ReportUnexpectedEnd();
    return 0;
  }
  if (buffer.filled == 0) {
    // SeekToNextBlock stops at the end of the file, so a block that claimed more data than there
    // is shows only here, by next_block_position lying beyond the length. Otherwise no bytes mean
    // a regular end.
    int64_t length = GetLength();
    if (current_block_position > length || next_block_position > length) {
      ReportError(Name(), LoadText(TextUnexpectedEnd));
      SetExitCode(Warning);
    }
    return 0;
  }

  BlockHeader prefix;
  prefix.header_crc = buffer.GetUint16();
  prefix.block_type = buffer.GetByte();
  prefix.block_flags = buffer.GetUint16();
  prefix.header_size = buffer.GetUint16();
  block_header = prefix;
  if (prefix.header_size < 7) {
    ReportError(Name(), LoadText(TextFileHeaderCorrupt), "???");
    broken_file_header = true;
    SetExitCode(BadChecksum);
    return 0;
  }

  uint8_t type = prefix.block_type;
  bool shortHeader = type == OldCommentBlock || (type == MainBlock && (prefix.block_flags & MainOldComment));
  buffer.ReadFromArchive(shortHeader ? 6 : prefix.header_size - 7);
  // A wrong password also makes the rest of a header seem to run past the end; only a prefix
  // that decrypted to a block type of the format counts as a header cut short. An end block
  // is left to its CRC check (it may be zero-padded, and nothing follows it).
  if (buffer.cut_short && type >= MainBlock && type < EndBlock) {
    ReportUnexpectedEnd();
    return 0;
  }

  // Positions are added as unsigned numbers: a size that wraps shows as a block that does
  // not advance.
  uint64_t next = static_cast<uint64_t>(current_block_position) + prefix.header_size;

  switch (type) {
    case MainBlock:
      static_cast<BlockHeader&>(main_header) = prefix;
      main_header.reserved_1 = buffer.GetUint16();
      main_header.reserved_2 = buffer.GetUint32();
      main_header.crypt_version = (prefix.block_flags & MainCryptVersion) ? buffer.GetByte() : 0;
      break;
    case FileBlock:
    case ServiceBlock: {
      bool service = type == ServiceBlock;
      FileHeader& header = service ? service_header : file_header;
      static_cast<BlockHeader&>(header) = prefix;
      ReadFileHeader(buffer, header, service);
      next += header.full_packed_size;
      // The stored CRC is the low 16 bits of the complemented CRC-32. With an old-form comment in
      // the header it covers only the fields up to the read position, so ReadFileHeader has to run
      // first.
      uint32_t crc = ~buffer.ComputeCrc((prefix.block_flags & FileOldComment) != 0) & 0xFFFF;
      if (crc != prefix.header_crc) {
        if (service) AppendToName(header.name, "- ???");
        broken_file_header = true;
        SetExitCode(Warning);
        ReportError(Name(), LoadText(TextFileHeaderCorrupt), OemToAnsiShared(header.name));
      }
      break;
    }
    case EndBlock:
      static_cast<BlockHeader&>(end_header) = prefix;
      end_header.end_value_32 = (prefix.block_flags & EndHasValue32) ? buffer.GetUint32() : 0;
      end_header.end_value_16 = (prefix.block_flags & EndHasValue16) ? buffer.GetUint16() : 0;
      break;
    default:
      if (prefix.block_flags & LongBlock) next += buffer.GetUint32();
      break;
  }

  computed_header_crc = static_cast<uint16_t>(~buffer.ComputeCrc(false) & 0xFFFF);
  current_block_type = type;

  // A block of another kind is skipped, but only when its header proves intact: a damaged
  // file header can look like one, and skipping it silently would lose the file.
  bool otherKind = type != MainBlock && type != FileBlock && type != ServiceBlock && type != EndBlock;
  if (otherKind && !decrypt && prefix.header_crc != computed_header_crc) {
    broken_file_header = true;
    SetExitCode(Warning);
    ReportError(Name(), LoadText(TextFileHeaderCorrupt), "???");
  }

  if (decrypt) {
    // On disk the header is filled up to 16-byte blocks and has its salt in front. A 45-byte
    // header occupies 48, so 3 + 8 are added and the next block starts 56 bytes on, plus any
    // packed data.
    next += (buffer.Held() - buffer.filled) + 8;
    next_block_position = static_cast<int64_t>(next);
    if (prefix.header_crc != computed_header_crc) {
      // A failed CRC is forgiven only for an end block flagged EndZeroPadded whose last seven raw
      // bytes are zero. Any other mismatch, as from a wrong password, closes the file and ends the
      // walk.
      bool padded = type == EndBlock && (prefix.block_flags & EndZeroPadded) && ZeroPaddedBeforeHere();
      if (!padded) {
        ReportError(Name(), LoadText(TextEncryptedCrcFailed), Name());
        Close();
        broken_file_header = true;
        SetExitCode(BadChecksum);
        return 0;
      }
    }
  }
  next_block_position = static_cast<int64_t>(next);

  // Stops sizes that wrap: at position 1000 a 32-byte header with packed size 0xFFFFFFFFFFFFFFE0
  // gives 1000 again, and the search loops would read the same block for ever.
  if (next_block_position <= current_block_position) {
    ReportError(Name(), LoadText(TextFileHeaderCorrupt), "???");
    broken_file_header = true;
    SetExitCode(BadChecksum);
    return 0;
  }
  return static_cast<int>(buffer.filled);
}

// Takes the fields in their order on disk, since each getter moves the buffer on. The CRC is
// checked only after the return, so lengths and names here may come from a damaged header.
void ArchiveReader::ReadFileHeader(HeaderBuffer& buffer, FileHeader& header, bool service) {
  header.packed_size = buffer.GetUint32();
  header.unpacked_size = buffer.GetUint32();
  header.host_system = buffer.GetByte();
  header.data_crc = buffer.GetUint32();
  header.dos_time = buffer.GetUint32();
  header.version_needed = buffer.GetByte();
  header.method = buffer.GetByte();
  header.name_size = buffer.GetUint16();
  header.attributes = buffer.GetUint32();
  if (header.block_flags & FileLarge) {
    header.packed_size_high = buffer.GetUint32();
    header.unpacked_size_high = buffer.GetUint32();
  } else {
    header.packed_size_high = 0;
    header.unpacked_size_high = 0;
    if (header.unpacked_size == 0xFFFFFFFFu) {
      header.unpacked_size = 0;
      header.unpacked_size_high = 0x7FFFFFFF;
    }
  }
  header.full_packed_size = (static_cast<uint64_t>(header.packed_size_high) << 32) | header.packed_size;
  header.full_unpacked_size = (static_cast<uint64_t>(header.unpacked_size_high) << 32) | header.unpacked_size;

  char work[kNameWorkSize];
  size_t field = header.name_size < kNameWorkSize - 1 ? header.name_size : kNameWorkSize - 1;
  buffer.GetBytes(work, field);
  work[field] = 0;
  std::memset(header.name, 0, sizeof header.name);
  CopyUpToNul(header.name, work, sizeof header.name - 1);
  header.wide_name[0] = 0;

  if (service) {
    // Signed arithmetic, so that sizes that contradict each other give a negative length, not a
    // huge one: header_size 40 with name_size 20 gives -12 and the data is cleared.
    int32_t length = static_cast<int32_t>(header.header_size) - header.name_size - 32;
    if (header.block_flags & FileSalt) length -= 8;
    if (length > 0) {
      header.service_data.SetLength(static_cast<size_t>(length));
      buffer.GetBytes(header.service_data.Data(), static_cast<size_t>(length));
    } else {
      header.service_data.Clear();
    }
  }

  if (header.block_flags & FileUnicodeName) {
    size_t length = std::strlen(work);
    // No NUL inside the field means that all of it is UTF-8, and the narrow name is made from it.
    // Otherwise the narrow name ends at the NUL and the encoded wide name follows.
    if (length == header.name_size) {
      Utf8ToWide(work, header.wide_name, 1023);
      char ansi[1024];
      ansi[0] = 0;
      if (!ToNarrow(header.wide_name, ansi, 1023)) ansi[0] = 0;
      ansi[1023] = 0;
      std::memset(header.name, 0, sizeof header.name);
      if (!AnsiToOem(ansi, header.name, 1024)) CopyUpToNul(header.name, ansi, 1023);
      header.name[1023] = 0;
    } else {
      // Only the bytes held in the work buffer are decoded, also when the field was longer.
      size_t encoded = field > length + 1 ? field - length - 1 : 0;
      DecodeWideName(header.name, reinterpret_cast<const uint8_t*>(work) + length + 1, encoded,
                     header.wide_name, 1024);
    }
    // Keeps the flag and the wide name in step: where the flag stays set, wide_name is not empty.
    if (header.wide_name[0] == 0) header.block_flags &= ~FileUnicodeName;
  }

  if (!service) {
    // Entries for versions below 20 may mark a folder by attribute 0x10 alone. The mask is set
    // before the next line, which asks IsDirectory and overwrites the attributes.
    if (header.version_needed < 20 && (header.attributes & 0x10)) header.block_flags |= FileDirectoryMask;
    if (header.host_system >= 6) header.attributes = header.IsDirectory() ? 0x10 : 0x20;
    for (char* p = header.name; *p != 0; p = NextChar(p))
      if (*p == '/') *p = '\\';
    for (char16_t* p = header.wide_name; *p != 0; p++)
      if (*p == u'/') *p = u'\\';
  }

  if (header.block_flags & FileSalt) buffer.GetBytes(header.salt, 8);

  header.modification_time.SetFromDosTime(header.dos_time);
  header.creation_time.Clear();
  header.access_time.Clear();
  header.archive_time.Clear();
  if (header.block_flags & FileExtTime) ReadExtendedTimes(buffer, header);
}

// Splits 16 bits into four groups, the modification time in the top one: value 8 says present, 4
// adds a second, the low two bits count fraction bytes. 0xB900 means three fraction bytes for the
// modification time, a DOS time and one fraction byte for the creation time, and nothing for the
// others.
void ArchiveReader::ReadExtendedTimes(HeaderBuffer& buffer, FileHeader& header) {
  uint32_t mode = buffer.GetUint16();
  TimeRecord* times[4] = {&header.modification_time, &header.creation_time, &header.access_time,
                          &header.archive_time};
  for (int i = 0; i < 4; i++) {
    uint32_t group = (mode >> (4 * (3 - i))) & 0xF;
    if ((group & 8) == 0) continue;
    TimeRecord& t = *times[i];
    if (i > 0) t.SetFromDosTime(buffer.GetUint32());
    if (group & 4) t.second += 1;
    int count = group & 3;
    uint32_t fraction = 0;
    // Aligns the bytes to the top of a 24-bit number: a single 0x12 gives 0x120000, and 0x34, 0x12
    // give 0x123400.
    for (int j = 0; j < count; j++) fraction |= static_cast<uint32_t>(buffer.GetByte()) << (8 * (j + 3 - count));
    t.remainder = fraction;
  }
}

bool ArchiveReader::CheckArchive(bool enable_broken) {
  headers_encrypted = false;
  if (Read(signature, 7) < 7) return false;
  archive_offset = 0;
  if (!MatchSignature(signature)) {
    uint8_t* search = static_cast<uint8_t*>(Allocate(kSignatureSearchBuffer));
    if (search == nullptr) ReportMemoryError();
    int64_t start = GetPosition();
    // Six bytes beyond the searched area are read too, so that a signature starting in its
    // last bytes is compared with the file's own bytes.
    int32_t n = Read(search, kSignatureSearchLength + 6);
    int32_t candidates = n < kSignatureSearchLength ? n : kSignatureSearchLength;
    for (int32_t i = 0; i < candidates; i++) {
      if (search[i] == 0x5A && i + 7 <= n && MatchSignature(search + i)) {
        // The search starts behind the first seven bytes, so an offset found is never 0 and 0 can
        // mean not found below. From start 7, i = 993 gives 1000.
        archive_offset = static_cast<uint32_t>(start + i);
        Seek(archive_offset, SeekStart);
        Read(signature, 7);
        break;
      }
    }
    Free(search);
    if (archive_offset == 0) return false;
  }

  main_header = MainHeader();
  main_header.block_type = MainBlock;
  main_header.header_size = kMainHeaderSize;
  // Without a main header there is nothing to check or use.
  if (ReadBlockHeader() == 0) return false;
  SeekToNextBlock();
  bool isMain = current_block_type == MainBlock;
  if (!isMain || computed_header_crc != main_header.header_crc) {
    ReportError(Name(), LoadText(TextArchiveHeaderCorrupt));
    OnDamageReported();
    if (!enable_broken || !isMain) return false;
  }

  is_volume = (main_header.block_flags & MainVolume) != 0;
  is_solid = (main_header.block_flags & MainSolid) != 0;
  has_comment = (main_header.block_flags & MainOldComment) != 0;
  // Set before the look-ahead below, whose headers may already be encrypted and may then ask for
  // the password.
  headers_encrypted = (main_header.block_flags & MainEncryptedHeaders) != 0;

  if (main_header.crypt_version > 36) {
    SetExitCode(Warning);
    return false;
  }

  {
    // Looks through the service blocks behind the main header for a comment. The file position and
    // both block positions are put back, whereas current_block_type and the records keep what was
    // read last.
    PositionGuard guard(this);
    int64_t savedCurrent = current_block_position;
    int64_t savedNext = next_block_position;
    while (ReadBlockHeader() != 0) {
      if (current_block_type != ServiceBlock) break;
      if (SameString(service_header.name, "CMT") == 0) has_comment = true;
      SeekToNextBlock();
    }
    current_block_position = savedCurrent;
    next_block_position = savedNext;
  }
  return true;
}

bool ArchiveReader::OpenArchive(const char* name, const char16_t* wideName) {
  if (!OpenOrReport(name, wideName)) return false;
  if (!CheckArchive(false)) {
    ReportError(Name(), LoadText(TextUnknownFormat));
    Close();
    return false;
  }
  return true;
}

void ArchiveReader::CheckArchiveOrFail(bool enable_broken) {
  if (!CheckArchive(enable_broken)) {
    ReportError(Name(), LoadText(TextUnknownFormat));
    ExitProgram(FatalError);
  }
}

// Returns with the file just behind the header found. To search on, the caller has to call
// SeekToNextBlock first, or the block's data would be read as a header.
int ArchiveReader::FindBlock(uint8_t type) {
  int count = 0;
  for (;;) {
    int size = ReadBlockHeader();
    if (size == 0) return 0;
    if (current_block_type == EndBlock && type != EndBlock) return 0;
    if (++count % 128 == 0) CheckUserBreak();
    if (current_block_type == type) return size;
    SeekToNextBlock();
  }
}

int ArchiveReader::FindServiceBlock(const char* name) {
  for (;;) {
    int size = ReadBlockHeader();
    if (size == 0 || current_block_type == EndBlock) return 0;
    if (current_block_type == ServiceBlock && SameString(service_header.name, name) == 0) return size;
    SeekToNextBlock();
  }
}

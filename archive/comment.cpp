/*
 * Turns the archive's "CMT" service block into text. ReadArchiveComment opens the file with a
 * reader of its own, ReadComment goes back to the first block behind the main header and searches
 * from there, and ReadCommentData unpacks the block found and converts it. The lengths of the
 * blocks passed on do not count a terminating NUL.
 */
#include "archive/comment.h"

#include <cstring>

#include "archive/archive_reader.h"
#include "archive/headers.h"
#include "archive/sub_block.h"
#include "crypt/crc32.h"
#include "platform/disk_file.h"
#include "platform/error_reporter.h"
#include "platform/text.h"

namespace {

// The first block after a main header without its crypt version byte.
constexpr int64_t kOldCommentOffset = kSignatureSize + kMainHeaderSize;

// A NUL after the block's bytes, not counted in its length.
const char* TerminatedText(ByteBlock& block) {
  size_t length = block.Length();
  block.Push(0);
  block.SetLength(length);
  return reinterpret_cast<const char*>(block.Data());
}

void CopyToWide(const char* narrow, size_t length, WideBlock* wide) {
  wide->SetLength(length + 1);
  if (!ToWide(narrow, wide->Data(), static_cast<int>(length + 1))) (*wide)[0] = 0;
  // The room taken for the conversion is cut back to the text itself; after a failed conversion
  // that is length 0.
  wide->SetLength(WideLength(wide->Data()));
}

}  // namespace

// Works on the service_header just read, so it has to follow the search directly. A comment that
// converts to empty text returns 0 like a failure, and ReadComment then answers false.
size_t ReadCommentData(ArchiveReader& archive, ByteBlock& block, WideBlock* wide) {
  const bool utf16 = (archive.service_header.attributes & 1) != 0;
  if (!UnpackSubBlock(archive, &block, nullptr)) return 0;
  size_t length = block.Length();
  if (utf16) {
    size_t units = length / 2;
    WideBlock text;
    text.SetLength(units + 1);
    BytesLEToWide(block.Data(), text.Data(), static_cast<int>(units));
    text[units] = 0;
    // The block is reused for the narrow text, which is why the UTF-16 units were copied out
    // first. Four bytes are allowed per unit: 9 input bytes give 4 units, the odd byte is dropped,
    // and the block gets 17 bytes with the NUL.
    block.SetLength(units * 4 + 1);
    char* narrow = reinterpret_cast<char*>(block.Data());
    if (units == 0 || !ToNarrow(text.Data(), narrow, static_cast<int>(units * 4))) narrow[0] = 0;
    narrow[units * 4] = 0;
    length = std::strlen(narrow);
    block.SetLength(length);
    if (wide != nullptr) {
      size_t wideLength = WideLength(text.Data());
      wide->SetLength(wideLength + 1);
      WideCopy(wide->Data(), text.Data());
      wide->SetLength(wideLength);
    }
  } else if (wide != nullptr) {
    CopyToWide(TerminatedText(block), length, wide);
  }
  return length;
}

bool ArchiveReader::ReadComment(ByteBlock& block, WideBlock* wide) {
  // A reader whose file was closed by a failed check has nothing to read.
  if (!has_comment || !IsOpen()) return false;
  PositionGuard guard(this);
  bool result = false;
  if (main_header.block_flags & MainOldComment) {
    // The old form is recognised, but its text is never read.
    Seek(archive_offset + kOldCommentOffset, SeekStart);
    ReadBlockHeader();
    if (block.Length() != 0) {
      size_t length = block.Length();
      char* text = reinterpret_cast<char*>(block.Data());
      TerminatedText(block);
      if (!OemToAnsi(text, text, static_cast<int>(length + 1))) text[0] = 0;
      block.SetLength(std::strlen(text));
      if (wide != nullptr) CopyToWide(text, block.Length(), wide);
    }
    result = block.Length() != 0;
  } else {
    // header_size counts the optional crypt version byte, so with 13 or 14 the search starts 20 or
    // 21 bytes behind archive_offset.
    Seek(archive_offset + kSignatureSize + main_header.header_size, SeekStart);
    if (FindServiceBlock("CMT") != 0) result = ReadCommentData(*this, block, wide) != 0;
  }
  return result;
}

bool ReadArchiveComment(const char* path, char** text, int* length) {
  BuildCrc32Table();
  ResetReporter();
  ArchiveReader* archive = New<ArchiveReader>();
  if (archive == nullptr) ReportMemoryError();
  ByteBlock block;
  // A failed open has been reported; a closed reader is never walked.
  bool found = archive->OpenArchive(path, nullptr) && archive->ReadComment(block, nullptr);
  if (found) {
    *length = static_cast<int>(block.Length());
    char* copy = static_cast<char*>(Allocate(block.Length() + 1));
    if (copy != nullptr) {
      std::memcpy(copy, block.Data(), block.Length());
      copy[block.Length()] = 0;
    }
    *text = copy;
  }
  block.Reset();
  Delete(archive);
  return found;
}

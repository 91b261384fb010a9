#include "archive/volume.h"

#include <cstdint>
#include <cstring>

#include "archive/archive_reader.h"
#include "archive/headers.h"
#include "archive/packed_data_stream.h"
#include "platform/disk_file.h"
#include "platform/hooks.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

constexpr size_t kNameLimit = kPathSize - 1;  // characters a volume name may hold

// Inserts text at position at of name, if the result still fits.
bool InsertText(char* name, char* at, const char* text) {
  size_t length = std::strlen(name);
  size_t count = std::strlen(text);
  if (length + count > kNameLimit) return false;
  std::memmove(at + count, at, length - static_cast<size_t>(at - name) + 1);
  std::memcpy(at, text, count);
  return true;
}

// Appends ".zef" when the name has no extension and replaces an empty, "exe" or "sfx"
// extension by "zef". Returns the extension's dot, or null when the name could not take it.
char* NormalizeVolumeExtension(char* name) {
  char* dot = FindExtension(name);
  if (dot == nullptr) {
    size_t length = std::strlen(name);
    if (length + 4 > kNameLimit) return nullptr;
    std::memcpy(name + length, ".zef", 5);
    return name + length;
  }
  char* text = dot + 1;
  if (*text == 0 || CompareNoCase(text, "exe") == 0 || CompareNoCase(text, "sfx") == 0) {
    if (static_cast<size_t>(text - name) + 3 > kNameLimit) return nullptr;
    std::memcpy(text, "zef", 4);
  }
  return dot;
}

bool NextNumberedName(char* name, char* dot) {
  char* p = FindVolumeNumber(name);
  // A first volume renamed so that it carries no number: the set goes on with part 2.
  if (p == nullptr) return InsertText(name, dot, ".part2");
  char* start = NameStart(name);
  for (;;) {
    if (++*p <= '9') return true;
    *p = '0';
    if (p == start || !IsDigit(p[-1])) return InsertText(name, p, "1");
    p--;
  }
}

bool NextExtensionName(char* name, char* dot) {
  char* ext = dot + 1;
  if (!IsDigit(ext[1]) || !IsDigit(ext[2])) {
    if (static_cast<size_t>(ext + 1 - name) + 2 > kNameLimit) return false;
    std::memcpy(ext + 1, "00", 3);
    return true;
  }
  char* p = ext + 2;
  for (++*p; *p == '9' + 1; ++*p) {
    if (p[-1] == '.') {
      *p = 'A';
      break;
    }
    *p = '0';
    p--;
  }
  return true;
}

const FileHeader& LastEntryHeader(ArchiveReader& archive) {
  return archive.current_block_type == ServiceBlock ? archive.service_header : archive.file_header;
}

}  // namespace

char* FindVolumeNumber(char* name) {
  // Only the name part is searched: a digit in a folder name never numbers the volume.
  char* start = NameStart(name);
  char* d = start + std::strlen(start);
  while (d != start && !IsDigit(d[-1])) d--;
  if (d == start) return nullptr;
  d--;
  char* c = d;
  while (c != start && IsDigit(c[-1])) c--;
  if (c != start) c--;
  const char* firstDot = std::strchr(start, '.');
  for (char* p = c; p != start && *p != '.';) {
    p--;
    if (IsDigit(*p)) {
      if (firstDot != nullptr && p > firstDot) return p;
      break;
    }
  }
  return d;
}

bool MakeNextVolumeName(char* name, bool extensionScheme) {
  char* dot = NormalizeVolumeExtension(name);
  if (dot == nullptr) return false;
  return extensionScheme ? NextExtensionName(name, dot) : NextNumberedName(name, dot);
}

bool SwitchToNextVolume(ArchiveReader& archive, PackedDataStream* stream, char operationLetter) {
  const uint8_t lastType = archive.current_block_type;
  bool split = false;
  if (lastType == FileBlock || lastType == ServiceBlock) {
    const FileHeader& header = LastEntryHeader(archive);
    split = (header.block_flags & FileSplitAfter) != 0;
    if (stream != nullptr && split && header.version_needed >= 20 && header.data_crc != 0xFFFFFFFFu &&
        stream->packedCrc != ~header.data_crc)
      ReportError(archive.Name(), LoadText(TextPackedCrcFailed), OemToAnsiShared(header.name));
  }

  char previous[kPathSize];
  char16_t previousWide[kPathSize];
  std::memcpy(previous, archive.Name(), sizeof previous);
  std::memcpy(previousWide, archive.WideName(), sizeof previousWide);
  previous[kPathSize - 1] = 0;
  previousWide[kPathSize - 1] = 0;
  int64_t position = archive.GetPosition();
  archive.Close();

  const bool extensionScheme = (archive.main_header.block_flags & MainNewNumbering) == 0;
  char next[kPathSize];
  std::memcpy(next, previous, sizeof next);
  // A name that cannot be formed is never tried; the question still offers to give another.
  bool formed = MakeNextVolumeName(next, extensionScheme);
  if (!formed) next[0] = 0;
  bool missing = false;
  if (!formed || !archive.Open(next, nullptr, false, false)) {
    char alt[kPathSize];
    std::memcpy(alt, previous, sizeof alt);
    if (MakeNextVolumeName(alt, true) && archive.Open(alt, nullptr, false, false)) {
      std::memcpy(next, alt, sizeof next);
    } else {
      for (;;) {
        if (AskNextVolume(next) == 0) {
          missing = true;
          break;
        }
        next[kPathSize - 1] = 0;
        if (next[0] != 0 && archive.Open(next, nullptr, false, false)) break;
      }
    }
  }

  if (missing) {
    ReportError(archive.Name(), LoadText(TextVolumeAbsent));
    if (archive.Open(previous, previousWide[0] != 0 ? previousWide : nullptr, false, false) && position >= 0)
      archive.Seek(position, SeekStart);
    return false;
  }

  archive.CheckArchiveOrFail(true);

  // Extraction names the volume it goes on with; a listing shows the volume itself and the test
  // command has no text for that line.
  const char* format = operationLetter == 'T' || operationLetter == 'L' ? "" : LoadText(TextExtractingFrom);
  if (format[0] != 0) {
    char line[kFormatSize];
    FormatText(line, format, NameStart(next));
    LogText(line);
  }
  OnVolumeLine();

  bool found = split ? archive.FindBlock(lastType) != 0 : archive.ReadBlockHeader() != 0;
  if (found && archive.current_block_type == FileBlock) {
    archive.file_header.NormalizeAttributes();
    archive.Seek(archive.next_block_position - static_cast<int64_t>(archive.file_header.full_packed_size),
                 SeekStart);
  }

  if (stream != nullptr) {
    if (lastType == EndBlock) {
      stream->continuesInNextVolume = false;
    } else if (found && archive.current_block_type == lastType) {
      const FileHeader& part = LastEntryHeader(archive);
      stream->continuesInNextVolume = (part.block_flags & FileSplitAfter) != 0;
      uint64_t size = part.full_packed_size;
      stream->packedBytesLeft = size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size);
    } else {
      // The continuation is not in this volume: the entry ends here and fails its checks.
      stream->continuesInNextVolume = false;
      stream->packedBytesLeft = 0;
    }
    stream->volumeLength = static_cast<uint64_t>(archive.GetLength());
    stream->packedBytesRead = 0;
    stream->packedCrc = 0xFFFFFFFFu;
  }
  return true;
}

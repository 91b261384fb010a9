// Opens arbitrary bytes as an archive (the signature anywhere in them, or a generated
// archive with plain or encrypted headers) and searches its blocks.
#include <cstring>

#include "archive/archive_reader.h"
#include "fuzz/fuzz_archive_input.h"
#include "platform/error_reporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  SetHooks(&fuzzHooks);
  ResetReporter();
  uint8_t mode = data[0];
  uint8_t search = data[1];
  std::vector<uint8_t> file;
  if (mode & 0x80) {
    file.assign(data + 2, data + size);
  } else {
    FuzzArchiveMode build = {(mode & 1) != 0, (mode & 2) != 0, (mode & 4) != 0, static_cast<uint16_t>(mode >> 3)};
    // Some inputs carry the archive behind a stub, as an executable would.
    if (mode & 0x40) file.assign(64 + (search & 0x3F), 'M');
    std::vector<uint8_t> archive = BuildFuzzArchive(data + 2, size - 2, build);
    file.insert(file.end(), archive.begin(), archive.end());
  }
  const std::string path = FuzzFilePath("fuzz_check_archive");
  if (!WriteFuzzFile(path, file)) return 0;

  ArchiveReader reader;
  if (!reader.Open(path.c_str(), nullptr)) return 0;
  if (!reader.CheckArchive((search & 0x40) != 0) || !reader.IsOpen()) return 0;
  static const uint8_t kTypes[] = {0x73, 0x74, 0x75, 0x76, 0x79, 0x7A, 0x7B, 0x77};
  static const char* const kNames[] = {"CMT", "ACL", "STM", "AV"};
  int found = 0;
  if (search & 0x80)
    found = reader.FindServiceBlock(kNames[search & 3]);
  else
    found = reader.FindBlock(kTypes[search & 7]);
  for (int i = 0; i < 64 && found > 0 && reader.IsOpen(); i++) {
    reader.SeekToNextBlock();
    found = reader.FindBlock(kTypes[(search + i) & 7]);
  }
  return 0;
}

// Walks the block headers of arbitrary bytes, plain or laid out as an archive (optionally with
// encrypted headers under a fixed password and salt).
#include <cstring>

#include "archive/archive_reader.h"
#include "fuzz/fuzz_archive_input.h"
#include "platform/error_reporter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SetHooks(&fuzzHooks);
  ResetReporter();
  uint8_t mode = data[0];
  bool raw = (mode & 0x80) != 0;
  // The shifted mode supplies the main header flags, of which BuildFuzzArchive keeps only a few.
  // Mode 0x4B asks for encryption and correct CRCs, passes 9 as flags, and through bit 6 also
  // presets the password below.
  FuzzArchiveMode build = {(mode & 1) != 0, (mode & 2) != 0, (mode & 4) != 0, static_cast<uint16_t>(mode >> 3)};
  std::vector<uint8_t> file =
      raw ? std::vector<uint8_t>(data + 1, data + size) : BuildFuzzArchive(data + 1, size - 1, build);
  const std::string path = FuzzFilePath("fuzz_block_header");
  if (!WriteFuzzFile(path, file)) return 0;

  ArchiveReader reader;
  if (mode & 0x40) std::strcpy(reader.password.data(), kFuzzPassword);
  if (!reader.Open(path.c_str(), nullptr)) return 0;
  // The main header is skipped, so the values the walk needs from it are set by hand. The first
  // block starts after the 7 signature bytes and a main header of 13 or 14 bytes, at 20 or 21.
  if (!raw) {
    reader.headers_encrypted = build.encrypt;
    reader.main_header.crypt_version = build.newKeyForm ? 36 : 0;
    reader.Seek(build.newKeyForm ? 21 : 20, SeekStart);
  }
  uint32_t sum = 0;
  for (int i = 0; i < 256 && reader.IsOpen(); i++) {
    int n = reader.ReadBlockHeader();
    if (n <= 0) break;
    const FileHeader& h = reader.current_block_type == 0x7A ? reader.service_header : reader.file_header;
    sum += static_cast<uint32_t>(std::strlen(h.name)) + h.wide_name[0] + static_cast<uint32_t>(h.service_data.Length());
    // Reading a header can close the archive, so this is tested again before seeking.
    if (!reader.IsOpen()) break;
    reader.SeekToNextBlock();
  }
  return sum == 0xFFFFFFFFu ? 1 : 0;
}

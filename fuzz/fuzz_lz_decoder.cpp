// Arbitrary packed data through the LZ decoder: two files of a solid sequence, version 29 or
// 36, into a bounded memory target. Mode bit 0x80 instead encodes the input with the packer's
// encoder (LZ or PPM, with filters) and damages a few bytes of the result, which reaches the
// deeper states (filters, PPM model, table differences) far more often than random bytes.
//
// Input: mode byte (0x40: version 36, 0x80: encode and damage), the 16-bit length of the first
// file's part, the two destination sizes in 4 KB units, then the two parts.
//
// One decoder with its window serves every input (fuzz_lz_session.h).
#include <cstring>
#include <vector>

#include "fuzz/fuzz_lz_session.h"
#include "pack/lz_encoder.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr size_t kHeader = 5;
constexpr uint32_t kMaxOutput = 1 << 20;

std::vector<uint8_t> EncodeDamaged(const uint8_t* data, size_t size, uint8_t mode, bool solid, LzEncoder& encoder) {
  FilePlan plan;
  Segment first;
  first.ppm = (mode & 1) != 0;
  first.ppmSettings.order = 2 + (mode >> 1) % 8;
  first.ppmSettings.memoryMb = 1;
  plan.segments.push_back(first);
  if ((mode & 2) && size > 64) {
    Segment second;
    second.start = size / 2;
    second.ppm = !first.ppm;
    second.ppmSettings.memoryMb = 1;
    plan.segments.push_back(second);
  }
  if ((mode & 4) && size > 32) {
    FilterRegion region;
    region.start = 8;
    region.length = (size / 2 > 16 ? size / 2 : size) - 8;
    FilterStep step;
    static const BuiltinFilterType kTypes[] = {BuiltinE8, BuiltinE8E9, BuiltinDelta, BuiltinEscape};
    step.type = kTypes[(mode >> 3) & 3];
    step.channels = 1 + (mode >> 5);
    region.steps.push_back(step);
    plan.filters.push_back(region);
  }
  std::vector<uint8_t> packed;
  try {
    packed = encoder.EncodeFile(data, size, solid, plan);
  } catch (...) {
    packed = encoder.EncodeFile(data, size, solid);
  }
  // Damage: one byte per 16 input bytes, positions and values from the data itself.
  for (size_t i = 0; i + 3 < size && !packed.empty(); i += 16) {
    size_t at = (size_t(data[i]) << 8 | data[i + 1]) % packed.size();
    packed[at] ^= uint8_t(data[i + 2] | 1);
  }
  return packed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader || size > kMaxInput) return 0;
  const uint8_t mode = data[0];
  const int version = (mode & 0x40) ? 36 : 29;
  const size_t split = kHeader + (size_t(data[1]) | size_t(data[2]) << 8) % (size - kHeader + 1);
  uint32_t sizes[2] = {uint32_t(data[3]) << 12, uint32_t(data[4]) << 12};

  std::vector<uint8_t> files[2];
  if (mode & 0x80) {
    static LzEncoder encoder;
    files[0] = EncodeDamaged(data + kHeader, split - kHeader, mode, false, encoder);
    files[1] = EncodeDamaged(data + split, size - split, data[1], true, encoder);
  } else {
    files[0].assign(data + kHeader, data + split);
    files[1].assign(data + split, data + size);
  }

  // A file that starts with a new PPM model gets 1 MB for it, the size the encoder path uses:
  // the model memory is then set up once, not for every input (hundreds of megabytes under
  // the sanitizer cost more than all the rest).
  for (std::vector<uint8_t>& file : files)
    if (file.size() >= 2 && (file[0] & 0xA0) == 0xA0) file[1] = 0;

  FuzzLzSession& session = FuzzLzSession::Get();
  session.Start();
  static std::vector<uint8_t> target(kMaxOutput);
  for (int i = 0; i < 2; i++) {
    uint64_t written = session.Decode(files[i].data(), files[i].size(), target.data(), kMaxOutput, sizes[i],
                                      version, i == 1);
    // Window bytes are cut at the destination size, filter output is passed on whole (so
    // damaged data may pass the size with it); everything passed on is counted.
    if (written > session.decoder.writtenSize) __builtin_trap();
  }
  return 0;
}

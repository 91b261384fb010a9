// Arbitrary packed data through the LZ decoder: two files of a solid sequence, version 29 or
// 36, into a bounded memory target. Mode bit 0x80 instead encodes the input with the packer's
// encoder (LZ or PPM, with filters) and damages a few bytes of the result, which reaches the
// deeper states (filters, PPM model, table differences) far more often than random bytes.
#include <cstring>
#include <vector>

#include "archive/packed_data_stream.h"
#include "pack/lz_encoder.h"
#include "platform/error_reporter.h"
#include "sfx/basic_hooks.h"
#include "unpack/lz_decoder.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr uint32_t kMaxOutput = 1 << 20;

class QuietHooks final : public BasicHooks {
 protected:
  void WriteLine(const char*, bool) override {}
};
QuietHooks hooks;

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
  if (size < 4 || size > kMaxInput) return 0;
  SetHooks(&hooks);
  ResetReporter();
  const uint8_t mode = data[0];
  const int version = (mode & 0x40) ? 36 : 29;
  const size_t split = 4 + data[1] % (size - 3);
  uint32_t sizes[2] = {uint32_t(data[2]) << 12, uint32_t(data[3]) << 12};
  for (uint32_t& s : sizes)
    if (s > kMaxOutput) s = kMaxOutput;

  std::vector<uint8_t> files[2];
  if (mode & 0x80) {
    static LzEncoder encoder;
    files[0] = EncodeDamaged(data + 4, split - 4, mode, false, encoder);
    files[1] = EncodeDamaged(data + split, size - split, data[1], true, encoder);
  } else {
    files[0].assign(data + 4, data + split);
    files[1].assign(data + split, data + size);
  }

  std::vector<uint8_t> target(kMaxOutput);
  PackedDataStream stream;
  LzDecoder decoder(&stream);
  decoder.SetWindow(nullptr);
  for (int i = 0; i < 2; i++) {
    stream.packedBytesRead = 0;
    stream.unpackedBytesWritten = 0;
    stream.unpackedCrc = 0xFFFFFFFF;
    stream.SetMemorySource(files[i].data(), files[i].size());
    stream.SetMemoryTarget(target.data(), uint32_t(target.size()));
    decoder.SetDestinationSize(sizes[i]);
    decoder.DecodeFile(version, i == 1);
    if (stream.unpackedBytesWritten > sizes[i]) __builtin_trap();
  }
  return 0;
}

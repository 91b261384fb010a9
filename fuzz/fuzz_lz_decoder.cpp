// Arbitrary packed data through the LZ decoder: two files of a solid sequence, version 29 or
// 36, into a bounded memory target. Mode bit 0x80 instead encodes the input with the packer's
// encoder (LZ or PPM, with filters) and damages a few bytes of the result, which reaches the
// deeper states (filters, PPM model, table differences) far more often than random bytes.
//
// Input: mode byte (0x40: version 36, 0x80: encode and damage), the 16-bit length of the first
// file's part, the two destination sizes in 4 KB units, then the two parts.
//
// One decoder with its window serves every input: building one costs far more than decoding a
// small input. Each input starts from what a new decoder would see: a cleared window, no PPM
// model, no filters.
#include <cstring>
#include <vector>

#include "pack/lz_encoder.h"
#include "platform/error_reporter.h"
#include "sfx/basic_hooks.h"
#include "unpack/filter_scheduler.h"
#include "unpack/lz_decoder.h"
#include "unpack/ppm_model.h"
#include "unpack/packed_data_stream.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr size_t kHeader = 5;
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

// The decoder and its buffers, made once.
struct Session {
  Session() : target(kMaxOutput), window(kWindowSize), decoder(&stream) {
    stream.decoder = &decoder;
    decoder.SetWindow(window.data());
    decoder.filters->machine.SetCommandBudget(100000);  // as in the filter target
  }
  std::vector<uint8_t> target;
  std::vector<uint8_t> window;
  PackedDataStream stream;
  LzDecoder decoder;
};

Session& GetSession() {
  static Session* session = new Session;
  return *session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader || size > kMaxInput) return 0;
  SetHooks(&hooks);
  ResetReporter();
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

  Session& s = GetSession();
  LzDecoder& decoder = s.decoder;
  std::memset(s.window.data(), 0, kWindowSize);
  std::memset(decoder.reader.buffer, 0, kBitReaderSize + kBitReaderSlack);
  if (uint8_t* memory = decoder.filters->machine.Memory()) std::memset(memory, 0, kFilterMemorySize + 4);
  decoder.ppm->ForgetModel();
  for (int i = 0; i < 2; i++) {
    PackedDataStream& stream = s.stream;
    stream.packedBytesRead = 0;
    stream.unpackedBytesWritten = 0;
    stream.unpackedCrc = 0xFFFFFFFF;
    stream.SetMemorySource(files[i].data(), files[i].size());
    stream.SetMemoryTarget(s.target.data(), uint32_t(s.target.size()));
    decoder.SetDestinationSize(sizes[i]);
    decoder.DecodeFile(version, i == 1);
    // Window bytes are cut at the destination size, filter output is passed on whole (so
    // damaged data may pass the size with it); everything passed on is counted.
    if (stream.unpackedBytesWritten > decoder.writtenSize) __builtin_trap();
  }
  return 0;
}

// Random bytes and random encoder settings through the packer's encoder and back through the
// LZ decoder: two files of a solid sequence must come back byte for byte, and a second
// encoder that reads them in small pieces must pack them to the same bytes.
//
// Input: eight settings bytes, then the data (split into the two files).
//   0: bits 0..2 level (1..5), 3 version 36, 4 literals only, 5..6 table form, 7 new tables
//      for the solid file
//   1: where the data is split
//   2: bit 0/1 a PPM stretch in the first/second file, bits 2..7 where it starts
//   3: PPM order (2..16), bit 6 the second file continues the first one's model, bit 7 no
//      escape-coded matches
//   4: filter type (0 none, 1..7), bits 3..7 its channels or line width
//   5, 6: start and length of the filtered stretch
//   7: bits 0..2 symbols per LZ block, bits 3..7 how early filters are announced
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fuzz/fuzz_lz_session.h"
#include "pack/lz_encoder.h"

namespace {

constexpr size_t kSettings = 8;
constexpr size_t kMaxData = 16384;

FilePlan PlanFor(const uint8_t* s, size_t size, int file) {
  FilePlan plan;
  plan.segments.push_back(Segment());
  size_t ppmStart = size * (s[2] >> 2) / 64;
  if ((s[2] >> file) & 1) {
    Segment ppm;
    ppm.start = ppmStart;
    ppm.ppm = true;
    ppm.ppmSettings.order = 2 + s[3] % 15;
    ppm.ppmSettings.memoryMb = 1;
    ppm.ppmSettings.newModel = file == 0 || !(s[3] & 0x40);
    ppm.ppmSettings.matches = !(s[3] & 0x80);
    if (ppm.start == 0)
      plan.segments[0] = ppm;
    else
      plan.segments.push_back(ppm);
  }
  const BuiltinFilterType type = BuiltinFilterType(s[4] & 7);
  if (type != BuiltinNone && size > 16) {
    FilterRegion region;
    region.start = size * s[5] / 512;
    region.length = (size - region.start) * (1 + s[6]) / 256;
    FilterStep step;
    step.type = type;
    const uint32_t parameter = s[4] >> 3;
    step.channels = type == BuiltinAudio ? 1 + parameter % 4 : 1 + parameter % 16;
    if (type == BuiltinRgb) {
      step.width = 3 * (8 + parameter);
      step.firstRed = s[6] % 3;
    }
    region.steps.push_back(step);
    plan.filters.push_back(region);
  }
  return plan;
}

// The plan, or the same without filters, or plain LZ, whichever the encoder takes first
// (left in used).
std::vector<uint8_t> Encode(LzEncoder& encoder, const uint8_t* data, size_t size, bool solid, FilePlan plan,
                            FilePlan* used) {
  try {
    *used = plan;
    return encoder.EncodeFile(data, size, solid, plan);
  } catch (const std::invalid_argument&) {
  }
  plan.filters.clear();
  try {
    *used = plan;
    return encoder.EncodeFile(data, size, solid, plan);
  } catch (const std::invalid_argument&) {
  }
  *used = FilePlan();
  return encoder.EncodeFile(data, size, solid);
}

class PieceInput : public EncoderInput {
 public:
  PieceInput(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
  size_t Read(uint8_t* to, size_t max) override {
    const size_t n = std::min(std::min(max, step_), size_ - at_);
    if (n > 0) std::memcpy(to, data_ + at_, n);
    at_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_, step_, at_ = 0;
};

class CollectedOutput : public EncoderOutput {
 public:
  void Write(const uint8_t* data, size_t size) override { bytes.insert(bytes.end(), data, data + size); }
  std::vector<uint8_t> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  if (inputSize < kSettings || inputSize - kSettings > kMaxData) return 0;
  const uint8_t* s = input;
  const uint8_t* data = input + kSettings;
  const size_t size = inputSize - kSettings;

  LzEncoderOptions options;
  options.level = 1 + (s[0] & 7) % 5;
  options.literalsOnly = (s[0] & 0x10) != 0;
  options.tableForm = TableForm((s[0] >> 5) % 3);
  options.solidNewTables = (s[0] & 0x80) != 0;
  options.blockTokens = 64u << (s[7] & 7);
  options.announceLead = uint32_t(s[7] >> 3) * 16;
  const int version = (s[0] & 8) ? 36 : 29;
  static LzEncoder encoder;
  encoder.SetOptions(options);

  const size_t split = size * s[1] / 256;
  const size_t sizes[2] = {split, size - split};
  const uint8_t* parts[2] = {data, data + split};
  static LzEncoder pieces;
  LzEncoderOptions pieceOptions = options;
  pieceOptions.inputPiece = 1 + s[1] % 97;
  pieces.SetOptions(pieceOptions);
  bool compare = true;
  std::vector<uint8_t> packed[2];
  for (int i = 0; i < 2; i++) {
    FilePlan used;
    packed[i] = Encode(encoder, parts[i], sizes[i], i == 1, PlanFor(s, sizes[i], i), &used);
    if (!compare) continue;
    for (size_t k = 0; k < used.segments.size(); k++) {
      Segment& seg = used.segments[k];
      if (!seg.ppm) continue;
      const size_t end = k + 1 < used.segments.size() ? size_t(used.segments[k + 1].start) : sizes[i];
      seg.byteCounts.assign(256, 0);
      for (size_t b = size_t(seg.start); b < end; b++) seg.byteCounts[parts[i][b]]++;
    }
    PieceInput in(parts[i], sizes[i], 1 + s[6] % 29);
    CollectedOutput out;
    try {
      pieces.EncodeFile(in, sizes[i], i == 1, used, out);
    } catch (const std::invalid_argument&) {
      compare = false;  // a PPM segment over a filter region, which input in pieces does not take
      continue;
    }
    if (out.bytes != packed[i]) {
      std::fprintf(stderr, "file %d: %zu bytes packed in pieces, %zu whole\n", i, out.bytes.size(), packed[i].size());
      __builtin_trap();
    }
  }

  FuzzLzSession& session = FuzzLzSession::Get();
  session.Start();
  std::vector<uint8_t> out;
  for (int i = 0; i < 2; i++) {
    out.assign(sizes[i] + 1, 0xA5);  // one byte of room more, to see output past the size
    uint64_t written = session.Decode(packed[i].data(), packed[i].size(), out.data(), uint32_t(out.size()),
                                      sizes[i], version, i == 1);
    if (written != sizes[i] || std::memcmp(out.data(), parts[i], sizes[i]) != 0 || GetExitCode() != Success) {
      std::fprintf(stderr, "file %d: %zu bytes, %llu decoded, exit code %d\n", i, sizes[i],
                   static_cast<unsigned long long>(written), int(GetExitCode()));
      __builtin_trap();
    }
  }
  return 0;
}

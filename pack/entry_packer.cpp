#include "pack/entry_packer.h"

#include <algorithm>
#include <stdexcept>

#include "crypt/crc32.h"

EntryPacker::EntryPacker(int level, bool solid) : level_(level), solid_(solid) {
  if (level_ > 0) {
    PackOptions options;
    options.level = level_;
    options.method = level_ >= 4 ? MethodPolicy::Automatic : MethodPolicy::LzOnly;
    packer_ = std::make_unique<FilePacker>(options);
  }
}

void EntryPacker::Pack(const ByteVector& data, EntryRecipe* recipe) {
  recipe->version = 29;
  // Noise-like files are stored without passing through the codec; a solid sequence simply
  // goes on past them, since the decoder never sees stored entries.
  if (!packer_ || data.empty() || LooksIncompressible(data.data(), data.size())) {
    recipe->data = data;
    recipe->method = kMethodStored;
    return;
  }
  bool continues = solid_ && filesPacked_ > 0;
  ByteVector packed = packer_->Pack(data, continues, recipe->version);
  filesPacked_++;
  // In a solid sequence the file is in the codec's state now, so its entry stays packed.
  if (!solid_ && packed.size() >= data.size()) {
    recipe->data = data;
    recipe->method = kMethodStored;
    return;
  }
  recipe->unpacked_size = data.size();
  recipe->data_crc = WriterCrc32(data);
  recipe->packed = std::move(packed);
  recipe->method = static_cast<uint8_t>(kMethodStored + level_);
  if (continues) recipe->flags |= FileSolid;
}

namespace {

constexpr size_t kPiece = size_t(1) << 20;

void ReadOrThrow(FileSource& source, uint64_t offset, uint8_t* to, size_t n) {
  if (!source.ReadAt(offset, to, n)) throw std::runtime_error("read error");
}

// The source from its start, with the CRC-32 of what went by.
class CountingInput : public EncoderInput {
 public:
  CountingInput(FileSource& source, uint64_t size) : source_(source), size_(size) {}
  size_t Read(uint8_t* to, size_t max) override {
    const size_t n = size_t(std::min<uint64_t>(max, size_ - at_));
    if (n == 0 || !source_.ReadAt(at_, to, n)) return 0;
    crc_ = UpdateCrc32(crc_, to, uint32_t(n));
    at_ += n;
    return n;
  }
  uint32_t Crc() const { return ~crc_; }

 private:
  FileSource& source_;
  uint64_t size_;
  uint64_t at_ = 0;
  uint32_t crc_ = 0xFFFFFFFFu;
};

// One pass over the source: its CRC-32, and the byte counts of each PPM segment of the plan
// that chooses its escape byte.
uint32_t ReadPass(FileSource& source, uint64_t size, FilePlan* plan) {
  std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(size, kPiece)));
  std::vector<Segment*> counted;
  for (Segment& s : plan->segments)
    if (s.ppm && s.ppmSettings.escapeByte < 0) {
      s.byteCounts.assign(256, 0);
      counted.push_back(&s);
    }
  uint32_t crc = 0xFFFFFFFFu;
  std::vector<Segment>& segments = plan->segments;
  size_t next = 0;  // the first segment that starts after the current byte
  for (uint64_t at = 0; at < size;) {
    const size_t n = size_t(std::min<uint64_t>(size - at, buffer.size()));
    ReadOrThrow(source, at, buffer.data(), n);
    crc = UpdateCrc32(crc, buffer.data(), uint32_t(n));
    for (size_t i = 0; i < n && !counted.empty();) {
      while (next < segments.size() && segments[next].start <= at + i) next++;
      const uint64_t stop = next < segments.size() ? segments[next].start : size;
      const size_t end = size_t(std::min<uint64_t>(n, stop - at));
      if (next > 0 && !segments[next - 1].byteCounts.empty())
        for (size_t k = i; k < end; k++) segments[next - 1].byteCounts[buffer[k]]++;
      i = end;
    }
    at += n;
  }
  return ~crc;
}

}  // namespace

bool EntryPacker::PackFromSource(FileSource& source, uint64_t size, EncoderOutput& output, EntryRecipe* recipe,
                                 OutsideKind* kind) {
  recipe->version = 29;
  recipe->unpacked_size = size;
  recipe->outside_size = size;
  recipe->method = kMethodStored;
  *kind = OutsideKind::Stored;
  FileSample sample;
  sample.size = size;
  for (const FileSample::Range& r : FileSample::Ranges(size)) {
    FileSample::Part part;
    part.offset = r.from;
    part.bytes.resize(size_t(r.to - r.from));
    ReadOrThrow(source, r.from, part.bytes.data(), part.bytes.size());
    sample.parts.push_back(std::move(part));
  }
  bool incompressible = false;
  if (!LooksIncompressible(sample, &incompressible)) return false;
  if (!packer_ || size == 0 || incompressible) {
    FilePlan none;
    recipe->data_crc = ReadPass(source, size, &none);
    return true;
  }
  const bool continues = solid_ && filesPacked_ > 0;
  FilePlan plan;
  if (!packer_->PlanFromSample(sample, continues, &plan)) return false;
  sample.parts.clear();
  bool needCounts = false;
  for (const Segment& s : plan.segments) needCounts |= s.ppm && s.ppmSettings.escapeByte < 0;
  uint32_t crc = 0;
  if (needCounts) crc = ReadPass(source, size, &plan);
  CountingInput input(source, size);
  // Counts what the output got, to see whether packing paid.
  struct Measured : EncoderOutput {
    explicit Measured(EncoderOutput& to) : to(to) {}
    void Write(const uint8_t* data, size_t n) override {
      to.Write(data, n);
      bytes += n;
    }
    EncoderOutput& to;
    uint64_t bytes = 0;
  } measured(output);
  packer_->PackPlanned(input, size, continues, plan, measured, recipe->version);
  filesPacked_++;
  recipe->data_crc = needCounts ? crc : input.Crc();
  if (!solid_ && measured.bytes >= size) return true;  // stored after all
  *kind = OutsideKind::Packed;
  recipe->outside_size = measured.bytes;
  recipe->method = static_cast<uint8_t>(kMethodStored + level_);
  if (continues) recipe->flags |= FileSolid;
  return true;
}

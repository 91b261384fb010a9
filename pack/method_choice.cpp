/*
 * Sorts a file by its bytes into a content kind, turns that into a plan (a PPM segment, a filter
 * region, or an empty plan for plain LZ) and has the encoder pack by it. The tests read through
 * ByteView, which serves a whole buffer or the parts of a sample; a read that no part covers
 * throws NotSampled, and the sample entry points turn that into false. FilePacker carries the PPM
 * settings from file to file, so files must be packed in archive order. For a sampled file,
 * PlanFromSample comes first and PackPlanned must follow before the next file is planned.
 */
#include "pack/method_choice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

// The bytes of a file the choice reads: all of them in memory, or the parts of a sample.
class ByteView {
 public:
  ByteView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit ByteView(const FileSample& s) : sample_(&s), size_(s.size) {}
  uint64_t size() const { return size_; }
  // n bytes from offset (within the file); a sample without them throws NotSampled.
  const uint8_t* At(uint64_t offset, size_t n) const {
    if (data_) return data_ + offset;
    // The range must lie within a single part: one that straddles two parts throws even if they
    // adjoin. The pointer returned points into the sample, which must outlive its use.
    for (const FileSample::Part& p : sample_->parts)
      if (offset >= p.offset && offset + n <= p.offset + p.bytes.size()) return p.bytes.data() + (offset - p.offset);
    throw NotSampled();
  }
  struct NotSampled {};

 private:
  const uint8_t* data_ = nullptr;
  const FileSample* sample_ = nullptr;
  uint64_t size_;
};

// Built from single bytes, so p needs no alignment and the result does not depend on the host's
// byte order.
uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (Le16(p + 2) << 16); }

// Must not exceed FileSample::kHeadBytes, or the scans from offset 0 would find no part holding
// them.
constexpr size_t kSample = 1 << 20;

// Passes with at most 1 control byte per 1000 and at least 85 % printable bytes: of 1000 bytes, 1
// control and 850 printable pass, 2 controls fail. High bytes count as neither, so they can make
// up at most 15 %.
bool LooksLikeText(const ByteView& v) {
  const size_t n = size_t(std::min<uint64_t>(v.size(), kSample));
  const uint8_t* data = v.At(0, n);
  size_t printable = 0, controls = 0;
  for (size_t i = 0; i < n; i++) {
    const uint8_t c = data[i];
    if ((c >= 32 && c < 127) || c == '\n' || c == '\r' || c == '\t')
      printable++;
    else if (c < 32 || c == 127)
      controls++;
  }
  // High bytes (UTF-8, code pages) are neither: allowed in moderation.
  return controls * 1000 <= n && printable * 100 >= n * 85;
}

bool LooksLikeExecutable(const ByteView& v) {
  const uint64_t size = v.size();
  if (size >= 64 && v.At(0, 2)[0] == 'M' && v.At(0, 2)[1] == 'Z') {
    // Held in 64 bits so that pe + 4 cannot wrap for an offset near 4 GiB. In a sample the offset
    // must fall in one of the parts, else the whole choice ends in NotSampled.
    const uint64_t pe = Le32(v.At(60, 4));
    if (pe + 4 <= size && std::memcmp(v.At(pe, 4), "PE\0\0", 4) == 0) return true;
  }
  // The literal is split because a hex escape takes in every hex digit that follows, and E is one.
  if (size >= 16 && std::memcmp(v.At(0, 4), "\x7f" "ELF", 4) == 0) return true;
  // Raw code: call opcodes well above their chance rate.
  const size_t n = size_t(std::min<uint64_t>(size, kSample));
  // In so few bytes a handful of chance E8 values would pass the rate test.
  if (n < 4096) return false;
  const uint8_t* data = v.At(0, n);
  size_t e8 = 0;
  for (size_t i = 0; i < n; i++) e8 += data[i] == 0xE8;
  // At least 1.2 %, against 1 in 256 (about 0.4 %) by chance: a full 1 MiB sample needs 12583 such
  // bytes.
  return e8 * 1000 >= n * 12;
}

}  // namespace

// Sums -c * log2(c / size) over the values that occur; zero counts are skipped because log2(0) is
// infinite. The bytes AABB give 4 bits in all, so 1 bit per byte. Empty input returns 0 before the
// division.
double ByteEntropy(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint64_t counts[256] = {};
  for (size_t i = 0; i < size; i++) counts[data[i]]++;
  double bits = 0;
  for (uint64_t c : counts)
    if (c) bits -= double(c) * std::log2(double(c) / double(size));
  return bits / double(size);
}

namespace {

// The signatures of common compressed formats: PNG, JPEG, GIF, gzip, zip (and jar, docx...),
// bzip2, xz, zstd, Ogg, FLAC and WebP.
bool HasCompressedSignature(const uint8_t* data, size_t size) {
  // Lengths are stored because the data compared is not null-terminated. A literal is split where
  // the next character would be read as part of the hex escape.
  static const struct {
    const char* magic;
    size_t length;
  } kSignatures[] = {
      {"\x89PNG\r\n\x1a\n", 8}, {"\xff\xd8\xff", 3}, {"GIF8", 4},     {"\x1f\x8b", 2},
      {"PK\x03\x04", 4},          {"BZh", 3},          {"\xfd" "7zXZ", 5}, {"\x28\xb5\x2f\xfd", 4},
      {"OggS", 4},                {"fLaC", 4},
  };
  for (const auto& s : kSignatures)
    if (size >= s.length && std::memcmp(data, s.magic, s.length) == 0) return true;
  // RIFF is a container that wave files use too, so the form name at offset 8 has to match as
  // well.
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

}  // namespace

namespace {

bool LooksIncompressible(const ByteView& v) {
  const uint64_t size = v.size();
  // Too short for a sample: a small file in a compressed format costs more packed than stored.
  if (size < 4096) return size >= 64 && HasCompressedSignature(v.At(0, size_t(size)), size_t(size));
  // Samples from the start, the middle and the end.
  const size_t part = size_t(std::min<uint64_t>(size / 3, 0x8000));
  // part is at most a third of the file, so the three samples do not overlap. FileSample::Ranges
  // must keep covering all three: raising the 0x8000 limit means widening its end range too.
  const uint8_t* start = v.At(0, part);
  const uint8_t* middle = v.At(size / 2 - part / 2, part);
  const uint8_t* end = v.At(size - part, part);
  std::vector<uint8_t> sample(start, start + part);
  sample.insert(sample.end(), middle, middle + part);
  sample.insert(sample.end(), end, end + part);
  const double n = double(sample.size());
  // What uniform random bytes give on a sample this small, less a little slack.
  const double expected = 8.0 - 255.0 / (2.0 * n * std::log(2.0));
  // With the full 98304 bytes, expected is about 7.998 and the bar about 7.968 bits; the 4095
  // bytes sampled from a 4096-byte file lower the bar to about 7.925.
  if (ByteEntropy(sample.data(), sample.size()) < expected - 0.03) return false;
  // Each slot remembers the last 4-byte string that hashed to it, stored plus one so that a fresh
  // zero slot does not pass for the string 0. A collision overwrites the slot, which can only miss
  // a repeat.
  std::vector<uint32_t> seen(1 << 16, 0);
  size_t repeats = 0;
  for (size_t i = 0; i + 4 <= sample.size(); i++) {
    const uint32_t v = Le32(sample.data() + i);
    uint32_t& slot = seen[(v * 2654435761u) >> 16];
    repeats += slot == v + 1;
    slot = v + 1;
  }
  // Fewer than one repeat per 512 bytes: with 98304 bytes, 191 repeats still count as noise and
  // 192 do not.
  return repeats * 512 < sample.size();
}

// The first matching test wins: bitmap, wave, executable, then text or binary. A header that fails
// a later check falls through to the remaining tests instead of fixing the kind.
ContentAnalysis AnalyzeContent(const ByteView& v) {
  ContentAnalysis a;
  const uint64_t size = v.size();
  // Answered before the first read: a view of a null pointer with size 0 has neither a buffer nor
  // a sample to read from.
  if (size == 0) {
    a.kind = ContentKind::Empty;
    return a;
  }
  // 24-bit uncompressed bitmap.
  const uint8_t* data = v.At(0, size_t(std::min<uint64_t>(size, 54)));
  // data holds only min(size, 54) bytes, so the size test must come before the header fields are
  // read.
  if (size >= 54 && data[0] == 'B' && data[1] == 'M' && Le16(data + 28) == 24 && Le32(data + 30) == 0) {
    const uint32_t offset = Le32(data + 10);
    const int32_t width = int32_t(Le32(data + 18));
    // A negative height marks a bitmap stored top row first; only its magnitude matters here.
    const int32_t height = int32_t(Le32(data + 22));
    if (width > 0 && height != 0 && offset < size) {
      // Rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes and occupy 16.
      const uint64_t line = (uint64_t(width) * 3 + 3) & ~uint64_t(3);
      a.kind = ContentKind::Image;
      a.dataStart = offset;
      // The height is widened before abs, since the most negative 32-bit value has no positive
      // counterpart in 32 bits. The result is cut to what the file really holds.
      a.dataLength = std::min<uint64_t>(line * uint64_t(std::abs(int64_t(height))), size - offset);
      a.lineBytes = uint32_t(line);
      return a;
    }
  }
  // PCM wave.
  if (size >= 44 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0) {
    // The chunks start after the 12 bytes of RIFF, size and WAVE.
    uint64_t p = 12;
    uint32_t frame = 0;
    while (p + 8 <= size) {
      const uint8_t* header = v.At(p, 8);
      const uint32_t chunk = Le32(header + 4);
      if (std::memcmp(header, "fmt ", 4) == 0 && p + 8 + 16 <= size) {
        const uint8_t* format = v.At(p + 8, 16);
        // Only format tag 1 (PCM) sets the frame size. With any other tag, or with data ahead of
        // the format chunk, frame stays 0 and the data chunk ends the search.
        if (Le16(format) == 1) frame = Le16(format + 12);
      } else if (std::memcmp(header, "data", 4) == 0) {
        if (frame >= 1 && frame <= 8) {
          a.kind = ContentKind::Audio;
          a.dataStart = p + 8;
          // The chunk's stated size can exceed the file, so it is clipped to the bytes that follow
          // its header.
          a.dataLength = std::min<uint64_t>(chunk, size - (p + 8));
          a.frameBytes = frame;
          return a;
        }
        break;
      }
      // Chunks are padded to even length: one of 5 bytes advances p by 14. The 64-bit sum cannot
      // wrap for a chunk near 4 GiB, and p grows by at least 8 each round, so the loop ends.
      p += 8 + uint64_t(chunk) + (chunk & 1);
    }
  }
  if (LooksLikeExecutable(v)) {
    a.kind = ContentKind::Executable;
    return a;
  }
  a.kind = LooksLikeText(v) ? ContentKind::Text : ContentKind::Binary;
  return a;
}

// Order-0 entropy of a sample after a transform (the transform's own block limits apply).
double TransformedEntropy(const uint8_t* data, size_t size, const FilterStep& step) {
  const size_t n = std::min<size_t>(size, 0x10000);
  uint32_t unit = step.type == BuiltinRgb ? step.width : std::max<uint32_t>(step.channels, 1);
  // Only whole rows or frames are measured: with rows of 1920 bytes, 65536 becomes 34 rows or
  // 65280 bytes.
  const size_t len = unit > 1 ? n / unit * unit : n;
  // A row longer than the sample leaves nothing to measure; 8 is the highest entropy possible, so
  // the caller sees no gain and drops the filter.
  if (len == 0) return 8;
  BuiltinFilterParams p;
  p.type = step.type;
  p.channels = step.channels;
  p.width = step.width;
  std::vector<uint8_t> t = EncodeBuiltinBlock(p, data, len);
  return ByteEntropy(t.data(), t.size());
}

// How much an x86 filter would help: the call (and jump) operands that repeat an earlier one
// once made absolute, minus those that repeat as they are (object files with unresolved
// calls repeat more before than after). Counted the way the filter walks the block.
struct X86Gain {
  int64_t calls = 0;
  int64_t jumps = 0;
};

X86Gain MeasureX86Gain(const ByteView& v) {
  const size_t n = size_t(std::min<uint64_t>(v.size(), kSample));
  const uint8_t* data = v.At(0, n);
  X86Gain gain;
  // One table for each opcode, calls at index 0 and jumps at 1, so that a jump does not count as
  // the repeat of a call.
  std::vector<uint32_t> seenRaw[2], seenAbsolute[2];
  for (auto& v : seenRaw) v.assign(1 << 16, 0);
  for (auto& v : seenAbsolute) v.assign(1 << 16, 0);
  auto seen = [](std::vector<uint32_t>& table, uint32_t value) {
    uint32_t& slot = table[(value * 2654435761u) >> 16];
    const bool hit = slot == value + 1;
    slot = value + 1;
    return hit;
  };
  for (size_t i = 0; i + 5 <= n;) {
    const uint8_t b = data[i++];
    if (b != 0xE8 && b != 0xE9) continue;
    const int kind = b == 0xE9;
    const uint32_t raw = Le32(data + i);
    // Calls to one target differ as stored but agree once the position is added: operands 1000 at
    // offset 100 and 800 at offset 300 both give 1100, which makes the second call count +1. The
    // sum wraps modulo 2^32, as negative displacements need.
    const uint32_t absolute = raw + uint32_t(i);
    const int64_t delta = int64_t(seen(seenAbsolute[kind], absolute)) - int64_t(seen(seenRaw[kind], raw));
    (kind ? gain.jumps : gain.calls) += delta;
    // Steps over the operand, so that an E8 or E9 inside it is not taken for an opcode.
    i += 4;
  }
  return gain;
}

PpmSettings PpmFor(const PackOptions& options, size_t size) {
  PpmSettings s;
  const int level = std::clamp(options.level, 1, 5);
  // Order 8 coded the test corpus's text best; 10 and above came out larger.
  static const int kOrders[6] = {0, 4, 5, 6, 8, 8};
  s.order = options.ppmOrder ? options.ppmOrder : kOrders[level];
  if (options.ppmMemoryMb) {
    s.memoryMb = options.ppmMemoryMb;
  } else {
    // About 12 bytes of model memory per input byte plus 4 MB: 1 MiB asks for 16, 10 MiB for 124,
    // which levels below 4 cut to 40.
    const uint64_t want = uint64_t(size) * 12 / (1 << 20) + 4;
    s.memoryMb = int(std::clamp<uint64_t>(want, 8, level >= 4 ? 128 : 40));
  }
  return s;
}

FilePlan ChoosePlan(const ByteView& v, const PackOptions& options, const PpmSettings* previousPpm) {
  FilePlan plan;
  const uint64_t size = v.size();
  const ContentAnalysis a = AnalyzeContent(v);
  const bool ppmAllowed = options.method != MethodPolicy::LzOnly;
  // PpmOnly takes this branch for every kind and size, even an empty file; otherwise only text
  // from 512 bytes on does.
  if (options.method == MethodPolicy::PpmOnly || (ppmAllowed && a.kind == ContentKind::Text && size >= 512)) {
    Segment s;
    s.ppm = true;
    s.ppmSettings = PpmFor(options, size);
    // The running model can go on only with the same order and at least the memory wanted: one of
    // 40 MB serves a file that asks for 8, but not the reverse. All its settings are copied, so
    // the memory recorded for the next file stays that of the model in use.
    if (previousPpm && previousPpm->order == s.ppmSettings.order && previousPpm->memoryMb >= s.ppmSettings.memoryMb) {
      s.ppmSettings = *previousPpm;
      s.ppmSettings.newModel = false;
    }
    plan.segments.push_back(s);
    return plan;
  }
  if (!options.filters) return plan;
  FilterRegion region;
  switch (a.kind) {
    case ContentKind::Executable:
    case ContentKind::Binary: {
      const X86Gain gain = MeasureX86Gain(v);
      // One net repeat gained per 2048 bytes scanned, and at least 16: 1 MiB needs 512. The scan
      // stops at 1 MiB, but the region covers the whole file.
      const int64_t threshold = std::max<int64_t>(16, int64_t(std::min<uint64_t>(size, kSample) / 2048));
      if (gain.calls < threshold) break;
      FilterStep st;
      st.type = gain.jumps > gain.calls / 8 ? BuiltinE8E9 : BuiltinE8;
      region.start = 0;
      region.length = size;
      region.steps.push_back(st);
      break;
    }
    case ContentKind::Image: {
      FilterStep st;
      // The image filter is used only when a row is a multiple of 3 bytes: 100 pixels make 300,
      // while 101 make 303, padded to 304, and go to the 3-channel delta instead.
      if (a.lineBytes % 3 == 0) {
        st.type = BuiltinRgb;
        st.width = a.lineBytes;
      } else {
        st.type = BuiltinDelta;
        st.channels = 3;
      }
      const size_t n = size_t(std::min<uint64_t>(a.dataLength, 0x10000));
      const double plain = ByteEntropy(v.At(a.dataStart, n), n);
      // The transform must save more than a quarter bit per byte on the first 64 KiB, or the image
      // stays unfiltered.
      if (TransformedEntropy(v.At(a.dataStart, n), n, st) < plain - 0.25) {
        region.start = a.dataStart;
        region.length = a.dataLength;
        region.steps.push_back(st);
      }
      break;
    }
    case ContentKind::Audio: {
      FilterStep audio, delta;
      audio.type = BuiltinAudio;
      audio.channels = a.frameBytes;
      delta.type = BuiltinDelta;
      delta.channels = a.frameBytes;
      const size_t n = size_t(std::min<uint64_t>(a.dataLength, 0x10000));
      const uint8_t* p = v.At(a.dataStart, n);
      const double plain = ByteEntropy(p, n);
      const double ea = TransformedEntropy(p, n, audio);
      const double ed = TransformedEntropy(p, n, delta);
      const FilterStep& best = ea <= ed ? audio : delta;
      if (std::min(ea, ed) < plain - 0.25) {
        region.start = a.dataStart;
        // Cut to whole frames: 1003 bytes with 4-byte frames filter 1000 and leave the last 3
        // alone.
        region.length = a.dataLength / a.frameBytes * a.frameBytes;
        region.steps.push_back(best);
      }
      break;
    }
    default:
      break;
  }
  if (!region.steps.empty() && region.length > 0) plan.filters.push_back(region);
  return plan;
}

}  // namespace

bool LooksIncompressible(const uint8_t* data, size_t size) { return LooksIncompressible(ByteView(data, size)); }

ContentAnalysis AnalyzeContent(const uint8_t* data, size_t size) { return AnalyzeContent(ByteView(data, size)); }

FilePlan ChoosePlan(const uint8_t* data, size_t size, const PackOptions& options, const PpmSettings* previousPpm) {
  return ChoosePlan(ByteView(data, size), options, previousPpm);
}

// The head serves the scans of up to 1 MiB, the middle both the noise test and the PPM trial, the
// end the noise test. For a small file the ranges overlap, which does no harm since At takes the
// first part that holds the bytes.
std::vector<FileSample::Range> FileSample::Ranges(uint64_t size) {
  auto clipped = [size](uint64_t from, uint64_t to) { return Range{std::min(from, size), std::min(to, size)}; };
  const uint64_t middle = size / 2;
  return {clipped(0, kHeadBytes), clipped(middle > 0x10000 ? middle - 0x10000 : 0, middle + 0x10000),
          clipped(size > 0x8000 ? size - 0x8000 : 0, size)};
}

// *answer is written only when true is returned.
bool LooksIncompressible(const FileSample& sample, bool* answer) {
  try {
    *answer = LooksIncompressible(ByteView(sample));
    return true;
  } catch (const ByteView::NotSampled&) {
    return false;
  }
}


namespace {

// The LZ reach of a level. In solid groups the lazy levels spend their time on cache misses,
// not on chain steps (the chain ring of a 4 MB reach is 16 MB): a 2 MB reach packed the
// 100 MiB corpus at -m3 1.25 x as fast for 0.4 % more bytes.
uint32_t ReachFor(const PackOptions& options) {
  return std::min<uint32_t>(options.dictionary, options.level <= 3 ? 0x200000 : kMaxDictionary);
}

}  // namespace

FilePacker::FilePacker(const PackOptions& options) : options_(options) {
  LzEncoderOptions lz;
  lz.level = options.level;
  lz.dictionary = ReachFor(options);
  encoder_.SetOptions(lz);
}

bool FilePacker::PpmPays(uint64_t size, const uint8_t* sample) {
  if (size < kPpmTrialMinimum) return true;
  const size_t n = size_t(std::min<uint64_t>(size, kPpmTrialSample));
  // Made at the first trial and kept. It is separate from encoder_, whose state a solid sequence
  // still needs, but uses the same level and reach, so that the LZ size compared is the one this
  // packer would get.
  if (!trial_) {
    LzEncoderOptions lz;
    lz.level = options_.level;
    lz.dictionary = ReachFor(options_);
    trial_ = std::make_unique<LzEncoder>(lz);
  }
  const size_t lzSize = trial_->EncodeFile(sample, n, false).size();
  FilePlan ppm;
  Segment s;
  s.ppm = true;
  // Sized for the sample, not for the file: 64 KiB asks for the 8 MB minimum unless the options
  // fix the memory.
  s.ppmSettings = PpmFor(options_, n);
  ppm.segments.push_back(s);
  const size_t ppmSize = trial_->EncodeFile(sample, n, false, ppm).size();
  // An LZ size of 30000 needs a PPM size of 27000 or less.
  return ppmSize * 100 <= lzSize * (100 - kPpmMinimumSaving);
}

// The sample for the PPM trial: from the middle of the file.
static uint64_t TrialOffset(uint64_t size) { return (size - std::min<uint64_t>(size, kPpmTrialSample)) / 2; }

std::vector<uint8_t> FilePacker::Pack(const uint8_t* data, size_t size, bool solid, int version) {
  if (version != 29 && version != 36) throw std::invalid_argument("only versions 29 and 36 are packed");
  // Outside a solid sequence no earlier model may be continued, so this must come before the plan
  // is chosen.
  if (!solid) ppmActive_ = false;
  lastPlan_ = ChoosePlan(data, size, options_, ppmActive_ ? &ppm_ : nullptr);
  if (options_.method == MethodPolicy::Automatic && !lastPlan_.segments.empty() && lastPlan_.segments[0].ppm &&
      !PpmPays(size, data + TrialOffset(size)))
    lastPlan_ = FilePlan();
  // The kind describes the content, not the coding: text that failed the trial is still reported
  // as Text.
  lastKind_ = AnalyzeContent(data, size).kind;
  std::vector<uint8_t> packed = encoder_.EncodeFile(data, size, solid, lastPlan_);
  KeepPpmState();
  return packed;
}

// A plan without PPM leaves ppm_ and ppmActive_ as they were, so within a solid sequence a text
// file can continue the model of an earlier one across LZ files in between.
void FilePacker::KeepPpmState() {
  for (const Segment& s : lastPlan_.segments)
    if (s.ppm) {
      ppm_ = s.ppmSettings;
      ppmActive_ = true;
    }
}

// When this returns false, *plan may already have been overwritten and must not be used. ppm_ is
// left alone, because the settings count as active only once PackPlanned has coded the file.
bool FilePacker::PlanFromSample(const FileSample& sample, bool solid, FilePlan* plan) {
  if (!solid) ppmActive_ = false;
  try {
    const ByteView v(sample);
    *plan = ChoosePlan(v, options_, ppmActive_ ? &ppm_ : nullptr);
    if (options_.method == MethodPolicy::Automatic && !plan->segments.empty() && plan->segments[0].ppm &&
        !PpmPays(sample.size, v.At(TrialOffset(sample.size), size_t(std::min<uint64_t>(sample.size, kPpmTrialSample)))))
      *plan = FilePlan();
    lastKind_ = AnalyzeContent(v).kind;
  } catch (const ByteView::NotSampled&) {
    return false;
  }
  return true;
}

void FilePacker::PackPlanned(EncoderInput& input, uint64_t size, bool solid, const FilePlan& plan,
                             EncoderOutput& output, int version) {
  if (version != 29 && version != 36) throw std::invalid_argument("only versions 29 and 36 are packed");
  // solid is not checked against ppmActive_ here; it must be the value given to PlanFromSample,
  // which dropped the old PPM state if need be.
  lastPlan_ = plan;
  encoder_.EncodeFile(input, size, solid, lastPlan_, output);
  KeepPpmState();
}

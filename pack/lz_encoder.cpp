#include "pack/lz_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "pack/ppm_encoder.h"
#include "unpack/format/filter_machine.h"
#include "unpack/format/lz_format.h"


namespace {

// Slot of distance - 1 in the shared distance slots.
int DistanceSlot(uint32_t value) {
  // Binary search for the last slot whose base is not above the value. Rounding mid up is needed:
  // with hi = lo + 1 a mid rounded down could stay at lo and loop for ever.
  int lo = 0, hi = int(kDistanceSymbols) - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (kDistanceSlots.base[mid] <= value)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Length slot for a value (length minus the slot table's offset), 0..255.
struct LengthSlots {
  // Filled from the slot bases and bit counts at start-up, so finding a slot is a single lookup;
  // values from 256 on have no entry.
  uint8_t slot[256];
  LengthSlots() {
    for (int s = 0; s < int(kLengthSlots); s++)
      for (int v = kLengthBase[s]; v < kLengthBase[s] + (1 << kLengthBits[s]) && v < 256; v++) slot[v] = uint8_t(s);
  }
};
const LengthSlots kLength;

// Takes the distance itself and compares distance - 1, so it must not be given 0, which would wrap
// to the largest value.
int ShortSlot(uint32_t distance) {
  for (int n = 7; n >= 0; n--)
    if (distance - 1 >= kShortBase[n]) return n;
  return 0;
}

// Filter tokens cover no window bytes; the other kinds move the position on by their length.
enum TokenKind : uint8_t { kLiteral, kMatch, kLastRepeat, kOldRepeat, kShort, kFilter };

// The variable-length number of the filter announcements.
void PutNumber(BitWriter& w, uint32_t v) {
  PutFilterNumber(v, [&w](uint32_t value, int count) { w.PutBits(value, count); });
}

// Gives the exclusive block limit for any type, not only for those transformed in place.
uint32_t InPlaceLimit(BuiltinFilterType t) {
  return (t == BuiltinE8 || t == BuiltinE8E9 || t == BuiltinItanium) ? kMaxInPlaceFilterBlock : kMaxAppendFilterBlock;
}

struct LevelParams {
  int depth;          // chain links (tree nodes for the optimal parse) followed per search
  uint32_t nice;      // a match this long is taken at once
  int lazy;           // positions looked ahead for a better match
  uint32_t lazyBelow;  // only matches shorter than this are questioned
  int ppmDepth;       // chain links per search for the long matches of PPM blocks
  bool optimal;       // price every way through a stretch instead of the lazy parse
};
// Looking two positions ahead made the output larger on every class of the test corpus, so
// the lazy levels look one ahead; without it -m1 came out larger than gzip -9 on text. PPM
// blocks search only for the long matches the escape codes, and a short chain finds nearly
// all of them.
const LevelParams kLevels[5] = {
    {6, 32, 1, 16, 4, false}, {10, 40, 1, 20, 4, false}, {24, 64, 1, 32, 4, false}, {64, 128, 1, 64, 8, false},
    {12, 128, 0, 0, 16, true},
};
// Levels outside 1 to 5 are clamped: 0 uses the first row and 9 the last.
inline const LevelParams& ParamsFor(int level) { return kLevels[std::clamp(level, 1, 5) - 1]; }

// Positions priced together by the optimal parse; a match is cut at the end of the stretch.
constexpr uint32_t kOptimalStretch = 4096;
// The optimal parse searches a binary tree that orders positions by their first 32 bytes and
// follows 12 nodes (the level's depth): on the 100-file corpus that packed 0.3 % smaller in the
// same time as hash chains of depth 48, the 12 MB bitmap 8 % smaller in 27 % less time. Depth 16
// gained 0.2 % more for 5 % more time; a reach of 64 was slower for no gain.
constexpr uint32_t kTreeReach = 32;
// PPM blocks search for long matches once per this many positions: on the corpus text at -m5
// that took 40 % less time for 0.3 % more bytes (16: 0.4 %).
constexpr size_t kPpmProbe = 8;
// Prices of the optimal parse are in sixteenths of a bit.
constexpr uint32_t kBit = 16;

// The old distances and the last match after a token, as the decoder keeps them.
void Advance(uint32_t* old, uint32_t* lastDistance, uint32_t* lastLength, uint8_t kind, uint8_t index, uint32_t length,
             uint32_t distance) {
  switch (kind) {
    case kMatch:
    case kShort:
      old[3] = old[2];
      old[2] = old[1];
      old[1] = old[0];
      old[0] = distance;
      *lastDistance = distance;
      *lastLength = length;
      break;
    case kOldRepeat: {
      const uint32_t d = old[index];
      for (int i = index; i > 0; i--) old[i] = old[i - 1];
      old[0] = d;
      *lastDistance = d;
      *lastLength = length;
      break;
    }
    default:
      break;
  }
}

}  // namespace

// One parsed step. Tokens are collected for a whole block because the code tables, which depend on
// all of them, must be written before the first one.
struct LzEncoder::Token {
  uint8_t kind;
  uint8_t index;      // literal byte, old-distance index
  uint16_t length;
  uint32_t distance;  // match distance; for a filter: index of the announcement
  uint32_t aux;       // filter: offset S of the block start from the announcement position
};

// One filter run on one chunk. The steps of a chain have the same windowStart, and each has the
// length that its own filter reads.
struct LzEncoder::Announcement {
  size_t windowStart = 0;  // history position of the block
  uint32_t length = 0;     // window bytes the filter reads
  FilterStep step;
  uint32_t filePos = 0;
  bool chained = false;
};

// The default is a literal with gain 0, so a match has to save something to replace it. Gains and
// prices are in quarter bits.
struct LzEncoder::Candidate {
  uint8_t kind = kLiteral;
  uint8_t index = 0;
  uint32_t length = 1;
  uint32_t distance = 0;
  int32_t gain = 0;
};

// The packed bytes of one file: a bit writer for LZ blocks, with PPM bytes appended aligned.
class LzEncoder::Output {
 public:
  BitWriter bits;
};

// ---- PPM blocks ----

// The PPM encoder behind the block protocol: header bytes, one model byte at a time, and a
// flush that leaves the decoder exactly at the end of the block's bytes.
class PpmBlockWriter {
 public:
  // Continuing keeps the statistics of earlier PPM blocks. An escape of -1, as EncodePpmSegment
  // passes it, stands for no new escape byte.
  void Start(std::vector<uint8_t>& out, bool newModel, int order, int memoryMb, int escape) {
    if (newModel)
      encoder.StartNewModel(out, order, memoryMb, escape);
    else
      encoder.ContinueModel(out, escape);
  }
  void Encode(int byte) { encoder.EncodeByte(uint8_t(byte)); }
  void Finish() { encoder.EndBlock(); }
  bool HasModel() const { return encoder.HasModel(); }

  PpmEncoder encoder;
};

LzEncoder::LzEncoder(const LzEncoderOptions& options) : options_(options) {
  // The finder has to exist before ResetState, which resets it.
  finder_.reset(new MatchFinder(options_.dictionary));
  ResetState();
  SetDefaultPrices();
}

LzEncoder::~LzEncoder() = default;

void LzEncoder::SetOptions(const LzEncoderOptions& options) {
  // The finder is built for one dictionary size and replaced only when that changes, so other
  // options can be switched between solid files without losing its entries.
  if (options.dictionary != options_.dictionary) finder_.reset(new MatchFinder(options.dictionary));
  options_ = options;
}

void LzEncoder::ResetState() {
  history_.clear();
  dropped_ = 0;
  finder_->Reset();
  std::fill(std::begin(oldDistances_), std::end(oldDistances_), 0);
  lastDistance_ = lastLength_ = 0;
  previousLowBits_ = 0;
  tablesRead_ = false;
  blockOpen_ = false;
  std::fill(std::begin(previousLengths_), std::end(previousLengths_), 0);
  escapeByte_ = 2;
  ppmModelExists_ = false;
  slots_.clear();
  oldLengths_.clear();
  lastSlot_ = 0;
  previousCounts_ = SymbolCounts();
  // A file that starts afresh is parsed the same whatever was packed before it, so its bytes
  // do not depend on which packer (or thread) had it.
  SetDefaultPrices();
}

// The input of one file on its way into the history: the plan's segments mapped to history
// positions as the window is built, and the filter region being transformed. A dry feed
// only walks the plan, to reject it before anything is read.
struct LzEncoder::Feed {
  const FilePlan* plan = nullptr;
  uint64_t size = 0;
  const uint8_t* whole = nullptr;  // the file in memory
  EncoderInput* input = nullptr;   // or read in pieces into buffer
  bool dry = false;
  size_t dryEnd = 0;
  std::vector<uint8_t> buffer;
  uint64_t bufferStart = 0;  // file offset of buffer[0]
  uint64_t orig = 0;         // file offset of the next byte to enter the history
  size_t region = 0;         // the next filter region
  bool regionStarted = false;
  uint64_t chunk = 0;
  std::vector<uint64_t> segOrig;
  std::vector<const Segment*> segKinds;
  std::vector<size_t> segPos;  // SIZE_MAX until the history reaches the segment
  size_t nextSeg = 0;
  bool firstAnnouncement = true;
  bool done = false;
};

namespace {

constexpr size_t kKeepBehind = 4096;  // below the window's reach, for the finder's inserts

}  // namespace

std::vector<uint8_t> LzEncoder::EncodeFile(const uint8_t* data, size_t size, bool solid, const FilePlan& plan) {
  Feed f;
  f.plan = &plan;
  f.size = size;
  f.whole = data;
  Output out;
  Encode(f, solid, out);
  return std::move(out.bits.Bytes());
}

void LzEncoder::EncodeFile(EncoderInput& input, uint64_t size, bool solid, const FilePlan& plan,
                           EncoderOutput& output) {
  {
    Feed dry;
    dry.plan = &plan;
    dry.size = size;
    dry.dry = true;
    StartFeed(dry);
    BuildHistory(dry, SIZE_MAX);
  }
  Feed f;
  f.plan = &plan;
  f.size = size;
  f.input = &input;
  Output out;
  feed_ = &f;
  out_ = &out;
  sink_ = &output;
  try {
    Encode(f, solid, out);
  } catch (...) {
    feed_ = nullptr;
    out_ = nullptr;
    sink_ = nullptr;
    throw;
  }
  feed_ = nullptr;
  out_ = nullptr;
  sink_ = nullptr;
  const std::vector<uint8_t>& rest = out.bits.Bytes();
  if (!rest.empty()) output.Write(rest.data(), rest.size());
}

void LzEncoder::Encode(Feed& f, bool solid, Output& out) {
  const size_t size = size_t(f.size);
  if (!solid) {
    ResetState();
    finder_->Reset(size);
  } else if (finder_->SizedForLess()) {
    // The file before was sized alone; the sequence goes on, so the tables get their full
    // size and the history so far is entered again.
    finder_->Reset();
    finder_->InsertUpTo(Window(), HistoryEnd(), HistoryEnd());
  }
  // Only a kept LZ table lets a solid file start with symbols.
  blockOpen_ = solid && tablesRead_ && blockKind_ == 0;

  // A long solid sequence keeps only what the decoder's window can still reach.
  if (HistoryEnd() > std::max<size_t>(options_.historyLimit, 2 * size_t(kMaxDictionary))) {
    history_.erase(history_.begin(), history_.end() - kMaxDictionary);
    dropped_ = 0;
    finder_->Reset();
    finder_->InsertUpTo(history_.data(), history_.size(), history_.size());
  }
  announcements_.clear();
  nextAnnouncement_ = 0;
  const size_t mark = history_.size();
  try {
    StartFeed(f);
    // In memory the whole file enters the history now; in pieces, as the parse needs it.
    BuildHistory(f, f.input ? HistoryEnd() + 1 : SIZE_MAX);
  } catch (...) {
    if (!f.input) history_.resize(std::min(mark, history_.size()));  // a rejected plan changes nothing
    throw;
  }

  bool wroteBlock = false;
  const size_t segments = f.segOrig.size();
  for (size_t i = 0; i < segments; i++) {
    while (f.segPos[i] == SIZE_MAX) BuildHistory(f, HistoryEnd() + 1);
    const size_t from = f.segPos[i];
    if (!f.done && HistoryEnd() <= from) BuildHistory(f, from + 1);
    const size_t to = SegmentEnd(f, i);
    if (from == to && (wroteBlock || i + 1 < segments)) continue;
    segment_ = i;
    if (f.segKinds[i] && f.segKinds[i]->ppm)
      EncodePpmSegment(out, from, to, *f.segKinds[i]);
    else
      EncodeLzSegment(out, from, to);
    wroteBlock = true;
  }
  if (nextAnnouncement_ != announcements_.size()) throw std::logic_error("filter announcements left over");
  EndCurrentBlock(out, true);
}

void LzEncoder::StartFeed(Feed& f) const {
  const FilePlan& plan = *f.plan;
  if (plan.segments.empty() || plan.segments[0].start != 0) {
    f.segOrig.push_back(0);
    f.segKinds.push_back(nullptr);
  }
  for (size_t i = 0; i < plan.segments.size(); i++) {
    const Segment& s = plan.segments[i];
    if (s.start > f.size) throw std::invalid_argument("segment beyond the file");
    if (s.ppm && (!PpmEncoder::OrderIsCodable(s.ppmSettings.order) || s.ppmSettings.memoryMb < 1 ||
                  s.ppmSettings.memoryMb > 256 || s.ppmSettings.escapeByte > 255))
      throw std::invalid_argument("PPM settings not codable");
    if (!f.segOrig.empty() && s.start < f.segOrig.back()) throw std::invalid_argument("segments out of order");
    if ((f.dry || f.input) && s.ppm && s.ppmSettings.escapeByte < 0) {
      if (s.byteCounts.size() != 256) throw std::invalid_argument("PPM segment read in pieces without its byte counts");
      const uint64_t end = i + 1 < plan.segments.size() ? plan.segments[i + 1].start : f.size;
      for (const FilterRegion& r : plan.filters)
        if (r.start < end && r.start + r.length > s.start)
          throw std::invalid_argument("PPM segment read in pieces with a filter region");
    }
    f.segOrig.push_back(s.start);
    f.segKinds.push_back(&s);
  }
  f.segPos.assign(f.segOrig.size(), SIZE_MAX);
}

// Input bytes [orig, orig + n): in place for a file in memory, else read into the buffer.
const uint8_t* LzEncoder::FeedBytes(Feed& f, uint64_t n) {
  if (f.whole) return f.whole + f.orig;
  if (f.dry) return nullptr;
  const uint64_t bufferEnd = f.bufferStart + f.buffer.size();
  if (f.orig + n > bufferEnd) {
    const size_t keep = size_t(bufferEnd - f.orig);
    if (keep > 0) std::memmove(f.buffer.data(), f.buffer.data() + (f.orig - f.bufferStart), keep);
    f.bufferStart = f.orig;
    const size_t want = size_t(std::min<uint64_t>(std::max<uint64_t>(n, options_.inputPiece), f.size - f.orig));
    f.buffer.resize(want);
    for (size_t have = keep; have < want;) {
      const size_t got = f.input->Read(f.buffer.data() + have, want - have);
      if (got == 0) throw std::runtime_error("the input ended before its size");
      have += got;
    }
  }
  return f.buffer.data() + (f.orig - f.bufferStart);
}

// Builds the history on until it reaches wanted or the file's end: plain bytes, and filter
// regions transformed chunk by chunk with their announcements.
void LzEncoder::BuildHistory(Feed& f, size_t wanted) {
  const FilePlan& plan = *f.plan;
  auto end = [&] { return f.dry ? f.dryEnd : HistoryEnd(); };
  auto append = [&](const uint8_t* p, size_t n) {
    if (f.dry)
      f.dryEnd += n;
    else
      history_.insert(history_.end(), p, p + n);
  };
  auto mapSegments = [&](uint64_t orig, size_t pos) {
    while (f.nextSeg < f.segOrig.size() && f.segOrig[f.nextSeg] <= orig) {
      if (f.segOrig[f.nextSeg] < orig) throw std::invalid_argument("a segment starts inside a filter region");
      f.segPos[f.nextSeg++] = pos;
    }
  };
  // Plain bytes toward limit, stopping at the next segment start.
  auto plain = [&](uint64_t limit) {
    mapSegments(f.orig, end());
    uint64_t stop = limit;
    if (f.nextSeg < f.segOrig.size() && f.segOrig[f.nextSeg] < stop)
      stop = std::max<uint64_t>(f.segOrig[f.nextSeg], f.orig + 1);
    const uint64_t n = f.input ? std::min<uint64_t>(stop - f.orig, std::max<size_t>(options_.inputPiece, 1)) : stop - f.orig;
    append(FeedBytes(f, n), size_t(n));
    f.orig += n;
  };

  while (!f.done && end() < wanted) {
    if (f.region < plan.filters.size()) {
      const FilterRegion& region = plan.filters[f.region];
      if (!f.regionStarted) {
        if (region.start < f.orig || region.start + region.length > f.size || region.steps.empty())
          throw std::invalid_argument("bad filter region");
        for (const auto& st : region.steps)
          if (st.extraGlobalData.size() >= 0xF000) throw std::invalid_argument("global data too long");
        // Chunk size: within every step's block limit, a multiple of its record size.
        uint64_t chunk = 0x3B000;
        uint32_t unit = 1;
        for (const auto& st : region.steps) {
          uint64_t limit = InPlaceLimit(st.type) - 0x100;
          if (st.type == BuiltinEscape) limit /= 2;  // escaping may double the block
          chunk = std::min(chunk, limit);
          if (st.type == BuiltinRgb) unit = std::max(unit, st.width);
          if (st.type == BuiltinAudio || st.type == BuiltinDelta) unit = std::max(unit, std::max<uint32_t>(st.channels, 1));
        }
        if (unit > 1) chunk = std::max<uint64_t>(chunk / unit * unit, unit);
        f.chunk = chunk;
        f.regionStarted = true;
      }
      if (f.orig < region.start) {
        plain(region.start);
        continue;
      }
      const uint64_t regionEnd = region.start + region.length;
      if (f.orig >= regionEnd) {
        f.region++;
        f.regionStarted = false;
        continue;
      }
      mapSegments(f.orig, end());
      const uint64_t n = std::min(f.chunk, regionEnd - f.orig);
      if (f.nextSeg < f.segOrig.size() && f.segOrig[f.nextSeg] > f.orig && f.segOrig[f.nextSeg] < f.orig + n)
        throw std::invalid_argument("a segment starts inside a filter region");
      std::vector<uint8_t> cur;
      std::vector<uint32_t> inputSizes(region.steps.size(), uint32_t(n));
      // A dry feed passes a few zero bytes through the region's steps once, which rejects
      // parameters the filters cannot take.
      const bool transform = !f.dry || f.orig == region.start;
      if (f.dry) {
        cur.assign(size_t(std::min<uint64_t>(n, 64)), 0);
      } else {
        const uint8_t* in = FeedBytes(f, n);
        cur.assign(in, in + n);
      }
      if (transform) {
        for (size_t k = region.steps.size(); k-- > 0;) {
          const FilterStep& st = region.steps[k];
          BuiltinFilterParams p;
          p.type = st.type;
          p.filePos = uint32_t(f.orig);
          p.channels = st.channels;
          p.width = st.width;
          p.firstRed = st.firstRed;
          bool escaped[256] = {};
          for (size_t b = 0; b < st.escaped.size() && b < 256; b++) escaped[b] = st.escaped[b];
          p.escaped = escaped;
          cur = EncodeBuiltinBlock(p, cur.data(), cur.size());
          if (!f.dry) inputSizes[k] = uint32_t(cur.size());
          if (cur.size() >= InPlaceLimit(st.type)) throw std::invalid_argument("filter block too long");
        }
      }
      const size_t pos = end();
      for (size_t k = 0; k < region.steps.size(); k++) {
        Announcement a;
        a.windowStart = pos;
        a.length = inputSizes[k];
        a.step = region.steps[k];
        if (f.orig != region.start) a.step.resetSlots = false;  // the region's first block only
        if (a.step.resetSlots && !f.firstAnnouncement)
          throw std::invalid_argument("slots can only be reset by a file's first announcement");
        a.filePos = uint32_t(f.orig);
        a.chained = k > 0;
        if (!f.dry) announcements_.push_back(std::move(a));
        f.firstAnnouncement = false;
      }
      append(cur.data(), f.dry ? size_t(n) : cur.size());
      f.orig += n;
      continue;
    }
    if (f.orig < f.size) {
      plain(f.size);
      continue;
    }
    mapSegments(f.size, end());
    f.done = true;
  }
}

// Where segment i ends as far as the history is built: SIZE_MAX while that is not known.
size_t LzEncoder::SegmentEnd(const Feed& f, size_t segment) const {
  if (segment + 1 < f.segPos.size() && f.segPos[segment + 1] != SIZE_MAX) return f.segPos[segment + 1];
  return f.done && segment + 1 == f.segPos.size() ? HistoryEnd() : SIZE_MAX;
}

// Input in pieces: keeps the history ahead of pos by more than any search reads, lets go of
// what the window no longer reaches and hands over the packed bytes made so far; to becomes
// the segment's end once it is known.
void LzEncoder::Refill(size_t pos, size_t& to) {
  if (!feed_) return;
  // An optimal stretch reads a whole stretch and the longest match past it.
  const size_t ahead = 1024 + kOptimalStretch + options_.announceLead;
  if (feed_->done || HistoryEnd() >= pos + ahead) return;
  const size_t keepFrom = pos > kMaxDictionary + kKeepBehind ? pos - kMaxDictionary - kKeepBehind : 0;
  if (keepFrom > dropped_ + std::max<size_t>(options_.inputPiece, size_t(1) << 20)) {
    history_.erase(history_.begin(), history_.begin() + (keepFrom - dropped_));
    dropped_ = keepFrom;
  }
  BuildHistory(*feed_, pos + ahead + options_.inputPiece);
  to = SegmentEnd(*feed_, segment_);
  std::vector<uint8_t> bytes;
  out_->bits.TakeWholeBytes(bytes);
  if (!bytes.empty()) sink_->Write(bytes.data(), bytes.size());
  out_->bits.TakeWholeBytes(bytes);  // the buffer back, empty
}

// ---- LZ parsing ----

LzEncoder::Candidate LzEncoder::BestAt(size_t pos, uint32_t limit) const {
  Candidate best;
  if (options_.literalsOnly || limit < 2) return best;
  const uint8_t* h = Window();
  const int32_t lp = int32_t(literalPrice_);
  const LevelParams& params = ParamsFor(options_.level);

  for (int n = 0; n < 4; n++) {
    const uint32_t d = oldDistances_[n];
    if (d == 0 || d > pos || d > kMaxDictionary) continue;
    const uint32_t len = CommonLength(h + pos, h + pos - d, std::min<uint32_t>(limit, 257));
    if (n == 0 && lastLength_ && d == lastDistance_ && len >= lastLength_) {
      const int32_t gain = int32_t(lastLength_) * lp - int32_t(mainPrice_[kSymbolLastMatch]);
      if (gain > best.gain) best = {kLastRepeat, 0, lastLength_, d, gain};
    }
    if (len >= 2) {
      const uint32_t slot = kLength.slot[len - 2];
      const int32_t price = mainPrice_[kSymbolOldDistance + n] + repeatPrice_[slot] + 4 * kLengthBits[slot];
      const int32_t gain = int32_t(len) * lp - price;
      if (gain > best.gain) best = {kOldRepeat, uint8_t(n), len, d, gain};
    }
  }
  if (best.length >= params.nice) return best;
  if (limit >= 3) {
    const MatchFinder::Match m =
        finder_->Longest(h, pos, 0, std::min<uint32_t>(limit, 260), params.depth, params.nice, literalPrice_);
    if (m.length) {
      const uint32_t coded = m.length - DistanceBonus(m.distance);
      const int ls = kLength.slot[coded - 3];
      const int ds = DistanceSlot(m.distance - 1);
      int32_t price = mainPrice_[kSymbolMatch + ls] + 4 * kLengthBits[ls] + distancePrice_[ds];
      price += ds > int(kLastPlainDistanceSlot) ? 4 * (kDistanceSlots.bits[ds] - 4) + lowPrice_ : 4 * kDistanceSlots.bits[ds];
      const int32_t gain = int32_t(m.length) * lp - price;
      if (gain > best.gain) best = {kMatch, 0, m.length, m.distance, gain};
    }
  }
  if (best.length < 3) {
    const uint32_t d = finder_->NearPair(h, pos, 0);
    if (d) {
      const int n = ShortSlot(d);
      const int32_t gain = 2 * lp - int32_t(mainPrice_[kSymbolShortMatch + n] + 4 * kShortBits[n]);
      if (gain > best.gain) best = {kShort, 0, 2, d, gain};
    }
  }
  return best;
}

void LzEncoder::SetDefaultPrices() {
  // Prices are in quarter bits, hence the factor 4: a literal starts at 8 bits, which is 32.
  literalPrice_ = 8 * 4;
  for (uint32_t s = 0; s < kMainSymbols; s++) mainPrice_[s] = s < kSymbolBlockEnd ? 8 * 4 : 7 * 4;
  mainPrice_[kSymbolLastMatch] = 6 * 4;
  for (uint32_t s = kSymbolShortMatch; s < kSymbolMatch; s++) mainPrice_[s] = 8 * 4;
  for (auto& p : distancePrice_) p = 5 * 4;
  for (auto& p : repeatPrice_) p = 3 * 4;
  lowPrice_ = 3 * 4;
}

// The literal price for the next block's parsing: the average literal code length of the
// block just written. Match prices stay at their fixed estimates, which favour matches a
// little; prices taken from the tables made the parser keep literals it should have matched.
void LzEncoder::UpdatePrices(const uint32_t* mainFreq) {
  uint64_t litBits = 0, lits = 0;
  for (uint32_t s = 0; s < kSymbolBlockEnd; s++) {
    litBits += uint64_t(mainFreq[s]) * mainCode_.lengths[s] * 4;
    lits += mainFreq[s];
  }
  // Below 256 literals the average is not updated and the earlier price stays.
  if (lits < 256) return;  // too little to go by
  // One bit under the average: on the test corpus this parses best.
  literalPrice_ = uint32_t(std::clamp<int64_t>(int64_t((litBits + lits / 2) / lits) - 4, 16, 36));
}

void LzEncoder::ApplyToken(const Token& t) {
  Advance(oldDistances_, &lastDistance_, &lastLength_, t.kind, t.index, t.length, t.distance);
}

size_t LzEncoder::ParseBlock(size_t pos, size_t& to, std::vector<Token>* tokens) {
  const LevelParams& params = ParamsFor(options_.level);
  const uint8_t* h = Window();
  size_t end = HistoryEnd();
  const bool optimal = params.optimal && !options_.literalsOnly;
  blockCounts_ = SymbolCounts();
  Candidate cached;
  size_t cachedPos = SIZE_MAX;
  while (pos < to && tokens->size() < options_.blockTokens) {
    if (feed_) {
      Refill(pos, to);
      h = Window();
      end = HistoryEnd();
    }
    // Announcements due here come first; matches stop where the next one is due.
    size_t limitEnd = to;
    if (nextAnnouncement_ < announcements_.size()) {
      const Announcement& a = announcements_[nextAnnouncement_];
      const size_t due = a.windowStart > options_.announceLead ? a.windowStart - options_.announceLead : 0;
      if (due <= pos) {
        tokens->push_back({kFilter, 0, 0, uint32_t(nextAnnouncement_), uint32_t(a.windowStart - pos)});
        nextAnnouncement_++;
        cachedPos = SIZE_MAX;
        continue;
      }
      limitEnd = std::min(limitEnd, due);
    }
    if (optimal) {
      const size_t room = std::min<size_t>(options_.blockTokens - tokens->size(), kOptimalStretch);
      pos = ParseOptimal(pos, std::min(limitEnd, pos + room), tokens);
      continue;
    }
    finder_->InsertUpTo(h, pos, end);
    const uint32_t limit = uint32_t(std::min<size_t>(limitEnd - pos, 260));
    Candidate cur = cachedPos == pos ? cached : BestAt(pos, limit);
    cachedPos = SIZE_MAX;
    if (cur.kind != kLiteral && params.lazy && cur.length < params.lazyBelow && pos + 1 < limitEnd) {
      finder_->InsertUpTo(h, pos + 1, end);
      const Candidate next = BestAt(pos + 1, uint32_t(std::min<size_t>(limitEnd - pos - 1, 260)));
      bool deferred = next.gain > cur.gain;
      if (!deferred && params.lazy > 1 && pos + 2 < limitEnd && next.length < params.nice) {
        finder_->InsertUpTo(h, pos + 2, end);
        const Candidate next2 = BestAt(pos + 2, uint32_t(std::min<size_t>(limitEnd - pos - 2, 260)));
        deferred = next2.gain > cur.gain + int32_t(literalPrice_);
      }
      if (deferred) {
        cached = next;
        cachedPos = pos + 1;
        cur = Candidate();
      }
    }
    Token t{cur.kind, cur.index, uint16_t(cur.length), cur.distance, 0};
    if (cur.kind == kLiteral) {
      t.index = h[pos];
      t.length = 1;
    }
    ApplyToken(t);
    tokens->push_back(t);
    pos += t.length;
  }
  // Announcements due exactly at the segment's end.
  while (pos == to && nextAnnouncement_ < announcements_.size() && tokens->size() < options_.blockTokens) {
    const Announcement& a = announcements_[nextAnnouncement_];
    const size_t due = a.windowStart > options_.announceLead ? a.windowStart - options_.announceLead : 0;
    if (due > pos || a.windowStart < pos) break;
    tokens->push_back({kFilter, 0, 0, uint32_t(nextAnnouncement_), uint32_t(a.windowStart - pos)});
    nextAnnouncement_++;
  }
  if (optimal) previousCounts_ = blockCounts_;
  return pos;
}

// ---- optimal parse ----
//
// A forward pass over a stretch of positions keeps, for each position, the cheapest known way
// to reach it (price, the token that ends there, and the old distances that way leaves); each
// position then offers a literal, the last match again, every length of each old distance,
// every length of each match the finder reports and the short match to the positions after
// it. The cheapest way to the stretch's end is read back from there. Symbol prices come from
// the counts of the block so far and of the block before it, so they follow the content.

struct LzEncoder::OptimalNode {
  uint32_t price;
  uint32_t from;
  uint32_t distance;
  uint16_t length;
  uint8_t kind;
  uint8_t index;
  uint32_t old[4];
  uint32_t lastDistance;
  uint32_t lastLength;
};

void LzEncoder::CountToken(const Token& t) {
  SymbolCounts& c = blockCounts_;
  switch (t.kind) {
    case kLiteral: c.main[t.index]++; break;
    case kMatch: {
      c.main[kSymbolMatch + kLength.slot[t.length - DistanceBonus(t.distance) - 3]]++;
      const uint32_t v = t.distance - 1;
      const int ds = DistanceSlot(v);
      c.distance[ds]++;
      if (ds > int(kLastPlainDistanceSlot)) c.low[(v - kDistanceSlots.base[ds]) & 15]++;
      break;
    }
    case kLastRepeat: c.main[kSymbolLastMatch]++; break;
    case kOldRepeat:
      c.main[kSymbolOldDistance + t.index]++;
      c.repeat[kLength.slot[t.length - 2]]++;
      break;
    case kShort: c.main[kSymbolShortMatch + ShortSlot(t.distance)]++; break;
    default: c.main[kSymbolFilter]++; break;
  }
}

namespace {

// Price of each symbol from its weighted count: the block before counts a twentieth, enough to
// start a block with but soon outweighed by the block so far (in a solid group the block
// before is often another kind of file: with it weighing half as much as the block so far,
// the bitmaps of the corpus came out 3 % larger); every symbol has half a count, so none is
// free or unreachable.
template <size_t N>
void PricesFrom(const uint32_t (&before)[N], const uint32_t (&now)[N], uint32_t* price) {
  double weight[N], total = 0;
  for (size_t s = 0; s < N; s++) {
    weight[s] = double(before[s]) / 20 + now[s] + 0.5;
    total += weight[s];
  }
  for (size_t s = 0; s < N; s++) price[s] = uint32_t(std::min(std::log2(total / weight[s]), 24.0) * kBit + 0.5);
}

}  // namespace

void LzEncoder::SetOptimalPrices() {
  OptimalPrices& p = optimalPrices_;
  PricesFrom(previousCounts_.main, blockCounts_.main, p.main);
  PricesFrom(previousCounts_.distance, blockCounts_.distance, p.distance);
  PricesFrom(previousCounts_.low, blockCounts_.low, p.low);
  uint32_t repeat[kRepeatLengthSymbols];
  PricesFrom(previousCounts_.repeat, blockCounts_.repeat, repeat);
  for (uint32_t v = 0; v < 256; v++) {
    const int slot = kLength.slot[v];
    p.matchLength[v] = p.main[kSymbolMatch + slot] + kBit * kLengthBits[slot];
    p.repeatLength[v] = repeat[slot] + kBit * kLengthBits[slot];
  }
}

size_t LzEncoder::ParseOptimal(size_t start, size_t stop, std::vector<Token>* tokens) {
  const LevelParams& params = ParamsFor(options_.level);
  const uint8_t* h = Window();
  const size_t end = HistoryEnd();
  const uint32_t n = uint32_t(stop - start);
  SetOptimalPrices();
  const OptimalPrices& pr = optimalPrices_;
  optimalNodes_.resize(size_t(n) + 1);
  OptimalNode* nodes = optimalNodes_.data();
  for (uint32_t j = 1; j <= n; j++) nodes[j].price = UINT32_MAX;
  nodes[0].price = 0;
  std::copy(std::begin(oldDistances_), std::end(oldDistances_), nodes[0].old);
  nodes[0].lastDistance = lastDistance_;
  nodes[0].lastLength = lastLength_;

  auto offer = [nodes](uint32_t j, uint32_t price, uint32_t from, uint8_t kind, uint8_t index, uint32_t length,
                       uint32_t distance) {
    OptimalNode& t = nodes[j];
    if (price < t.price) {
      t.price = price;
      t.from = from;
      t.kind = kind;
      t.index = index;
      t.length = uint16_t(length);
      t.distance = distance;
    }
  };

  MatchFinder::Match matches[64];
  uint32_t finish = n;
  Token last{kLiteral, 0, 0, 0, 0};  // a long match that ends the stretch early
  for (uint32_t i = 0; i < n; i++) {
    OptimalNode& node = nodes[i];
    if (i > 0) {
      const OptimalNode& from = nodes[node.from];
      std::copy(std::begin(from.old), std::end(from.old), node.old);
      node.lastDistance = from.lastDistance;
      node.lastLength = from.lastLength;
      Advance(node.old, &node.lastDistance, &node.lastLength, node.kind, node.index, node.length, node.distance);
    }
    const size_t pos = start + i;
    finder_->InsertUpTo(h, pos, end);
    const uint32_t room = n - i;
    const uint32_t base = node.price;
    offer(i + 1, base + pr.main[h[pos]], i, kLiteral, h[pos], 1, 0);
    if (room < 2) continue;

    uint32_t longestOld = 0;
    int longestOldIndex = 0;
    for (int r = 0; r < 4; r++) {
      const uint32_t d = node.old[r];
      if (d == 0 || d > pos || d > kMaxDictionary) continue;
      if (h[pos] != h[pos - d] || h[pos + 1] != h[pos + 1 - d]) continue;
      const uint32_t len = CommonLength(h + pos, h + pos - d, std::min<uint32_t>(room, 257));
      if (r == 0 && node.lastLength && d == node.lastDistance && len >= node.lastLength)
        offer(i + node.lastLength, base + pr.main[kSymbolLastMatch], i, kLastRepeat, 0, node.lastLength, d);
      const uint32_t symbol = base + pr.main[kSymbolOldDistance + r];
      for (uint32_t l = 2; l <= len; l++) offer(i + l, symbol + pr.repeatLength[l - 2], i, kOldRepeat, uint8_t(r), l, d);
      if (len > longestOld) {
        longestOld = len;
        longestOldIndex = r;
      }
    }

    const int count = room >= 3 ? finder_->TreeMatches(h, pos, std::min<uint32_t>(room, 260), params.depth, kTreeReach,
                                                   matches, 64)
                                : 0;
    const uint32_t longest = count ? matches[count - 1].length : 0;
    if (std::max(longest, longestOld) >= params.nice) {
      // Long enough to take as it is: the stretch ends here.
      finish = i;
      if (longestOld + 1 >= longest)
        last = {kOldRepeat, uint8_t(longestOldIndex), uint16_t(longestOld), node.old[longestOldIndex], 0};
      else
        last = {kMatch, 0, uint16_t(longest), matches[count - 1].distance, 0};
      break;
    }
    uint32_t covered = 2;
    for (int k = 0; k < count; k++) {
      const uint32_t d = matches[k].distance;
      const uint32_t bonus = DistanceBonus(d);
      const uint32_t v = d - 1;
      const int ds = DistanceSlot(v);
      uint32_t price = base + pr.distance[ds];
      if (ds > int(kLastPlainDistanceSlot))
        price += kBit * (kDistanceSlots.bits[ds] - 4) + pr.low[(v - kDistanceSlots.base[ds]) & 15];
      else
        price += kBit * kDistanceSlots.bits[ds];
      for (uint32_t l = std::max(covered + 1, 3 + bonus); l <= matches[k].length; l++)
        offer(i + l, price + pr.matchLength[l - bonus - 3], i, kMatch, 0, l, d);
      covered = matches[k].length;
    }
    const uint32_t d = finder_->NearPair(h, pos, 0);
    if (d) {
      const int slot = ShortSlot(d);
      offer(i + 2, base + pr.main[kSymbolShortMatch + slot] + kBit * kShortBits[slot], i, kShort, 0, 2, d);
    }
  }

  // Read the cheapest way back from its end.
  size_t first = tokens->size();
  for (uint32_t j = finish; j > 0; j = nodes[j].from) {
    const OptimalNode& t = nodes[j];
    tokens->push_back({t.kind, t.index, t.length, t.distance, 0});
  }
  std::reverse(tokens->begin() + first, tokens->end());
  if (last.length) tokens->push_back(last);
  for (size_t k = first; k < tokens->size(); k++) {
    ApplyToken((*tokens)[k]);
    CountToken((*tokens)[k]);
  }
  return start + finish + last.length;
}

// ---- filter announcements ----

std::vector<uint8_t> LzEncoder::AnnouncementBytes(const Announcement& a, size_t pos) {
  // Builds the body first, because the flags that precede it are known only once the fields are
  // chosen. The call also updates slots_, lastSlot_ and oldLengths_, so it must be made exactly
  // once for each announcement, in the order they are written.
  BitWriter body;
  uint8_t flags = 0;
  const BuiltinFilterType type = a.step.type;
  uint32_t slot;
  bool isNew;
  if (a.step.resetSlots) {
    slots_.clear();
    oldLengths_.clear();
    flags |= 0x80;
    // Slot number 0 asks for a reset; real slots are sent as index + 1, so that 0 stays free for
    // this.
    PutNumber(body, 0);
    slot = 0;
    isNew = true;
  } else {
    // There is one slot per filter type: its program is sent the first time and later
    // announcements only name the slot.
    auto it = std::find(slots_.begin(), slots_.end(), type);
    slot = it != slots_.end() ? uint32_t(it - slots_.begin()) : uint32_t(slots_.size());
    isNew = it == slots_.end();
    // The slot number is left out when it equals the last one used. After a reset both are 0, so
    // the first program needs no number either.
    if (slot == lastSlot_ && lastSlot_ <= slots_.size()) {
      stats_.filterLastSlot++;
    } else {
      flags |= 0x80;
      PutNumber(body, slot + 1);
      if (!isNew) stats_.filterSlotReuses++;
    }
  }
  lastSlot_ = slot;
  if (isNew) {
    slots_.push_back(type);
    oldLengths_.push_back(0);
    stats_.filterNewPrograms++;
  }
  const size_t s = a.windowStart - pos;
  // Starts from 258 on are sent less 258 with their own flag: 300 is written as 42.
  if (s >= 258) {
    flags |= 0x40;
    PutNumber(body, uint32_t(s - 258));
    stats_.filterLongStart++;
  } else {
    PutNumber(body, uint32_t(s));
  }
  // A length equal to the last one used in this slot can be left out. New slots begin at 0, so
  // their first length is sent.
  if (a.step.sendLength || oldLengths_[slot] != a.length) {
    flags |= 0x20;
    PutNumber(body, a.length);
    stats_.filterExplicitLengths++;
  } else {
    stats_.filterReusedLengths++;
  }
  oldLengths_[slot] = a.length;
  BuiltinFilterParams p;
  p.type = type;
  p.filePos = a.filePos;
  p.channels = a.step.channels;
  p.width = a.step.width;
  p.firstRed = a.step.firstRed;
  const FilterRegisterSet regs = BuiltinFilterRegisters(p);
  if (regs.mask & 0x7F) {
    flags |= 0x10;
    body.PutBits(regs.mask & 0x7F, 7);
    // The values follow the 7-bit mask in ascending register order, with nothing for registers
    // whose bit is clear.
    for (int i = 0; i < 7; i++)
      if (regs.mask & (1u << i)) PutNumber(body, regs.values[i]);
  }
  if (isNew) {
    const std::vector<uint8_t>& program = BuiltinFilterProgram(type);
    PutNumber(body, uint32_t(program.size()));
    for (uint8_t b : program) body.PutByte(b);
  }
  if (!a.step.extraGlobalData.empty()) {
    if (a.step.extraGlobalData.size() >= 0x10000) throw std::invalid_argument("global data too long");
    flags |= 0x08;
    PutNumber(body, uint32_t(a.step.extraGlobalData.size()));
    for (uint8_t b : a.step.extraGlobalData) body.PutByte(b);
  }
  if (a.chained) stats_.filterChained++;
  stats_.filterAnnouncements++;

  const std::vector<uint8_t>& bytes = body.Bytes();
  const size_t length = bytes.size();
  std::vector<uint8_t> frame;
  // The low three bits of the first byte hold the length: up to 6 as length - 1, then 6 with one
  // more byte, or 7 with two. A body of 10 bytes gives 6 and 3; one of 300 gives 7, 1 and 44. The
  // body holds at least the start number, so length - 1 does not go below zero.
  if (length <= 6) {
    frame.push_back(uint8_t(flags | (length - 1)));
  } else if (length <= 262) {
    frame.push_back(uint8_t(flags | 6));
    frame.push_back(uint8_t(length - 7));
  } else {
    if (length > 0xFFFF) throw std::invalid_argument("announcement too long");
    frame.push_back(uint8_t(flags | 7));
    frame.push_back(uint8_t(length >> 8));
    frame.push_back(uint8_t(length));
  }
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  return frame;
}

// ---- LZ blocks ----

namespace {

// Low-distance symbols of a block: -1 where the repeat count covers the distance, 16 for
// the repeat symbol, else the low bits. Symbol 16 is used only when the 15 following long
// distances of the block share the low bits, so the count never outlives the block.
std::vector<int8_t> ChooseLowSymbols(const std::vector<uint8_t>& lows, uint32_t* previous) {
  std::vector<int8_t> choice(lows.size());
  int count = 0;
  uint32_t prev = *previous;
  for (size_t i = 0; i < lows.size(); i++) {
    if (count > 0) {
      count--;
      choice[i] = -1;
      continue;
    }
    // The symbol pays only for this distance and the next 15 together, so 16 equal entries are
    // required. With prev = 3 and sixteen 3s the choice is one 16 followed by fifteen -1.
    bool repeat = lows[i] == prev && i + 15 < lows.size();
    for (size_t k = 1; repeat && k <= 15; k++) repeat = lows[i + k] == prev;
    if (repeat) {
      choice[i] = 16;
      count = 15;
    } else {
      choice[i] = int8_t(lows[i]);
      // Only a value sent explicitly becomes the new previous one; a repeat leaves it as it was.
      prev = lows[i];
    }
  }
  *previous = prev;
  return choice;
}

}  // namespace

void LzEncoder::WriteTokens(BitWriter& w, const std::vector<Token>& tokens, const std::vector<int8_t>& lowChoice) {
  size_t lowIndex = 0;
  // Follows the window position of each token, which AnnouncementBytes needs to express the block
  // start relative to it.
  size_t pos = tokenStart_;
  for (const Token& t : tokens) {
    switch (t.kind) {
      case kLiteral:
        mainCode_.Put(w, t.index);
        break;
      case kMatch: {
        const uint32_t bonus = DistanceBonus(t.distance);
        // Lengths are sent from zero and without the bonus: 10 bytes at a distance with bonus 1
        // are coded as 6.
        const uint32_t coded = t.length - bonus - 3;
        const int ls = kLength.slot[coded];
        mainCode_.Put(w, kSymbolMatch + ls);
        if (kLengthBits[ls]) w.PutBits(coded - kLengthBase[ls], kLengthBits[ls]);
        const uint32_t v = t.distance - 1;
        const int ds = DistanceSlot(v);
        distanceCode_.Put(w, ds);
        const uint32_t extra = v - kDistanceSlots.base[ds];
        const int b = kDistanceSlots.bits[ds];
        if (b > 0) {
          if (ds > 9) {
            if (b > 4) w.PutBits(extra >> 4, b - 4);
            // One entry is used for each long distance, in the token order in which WriteLzBlock
            // collected them. The slot test here has to agree with the one there, or the two fall
            // out of step.
            const int8_t low = lowChoice[lowIndex++];
            // A negative entry writes nothing, because an earlier repeat symbol covers this
            // distance.
            if (low >= 0) lowCode_.Put(w, uint32_t(low));
          } else {
            w.PutBits(extra, b);
          }
        }
        break;
      }
      case kLastRepeat:
        mainCode_.Put(w, kSymbolLastMatch);
        break;
      case kOldRepeat: {
        mainCode_.Put(w, kSymbolOldDistance + t.index);
        const uint32_t v = t.length - 2;
        const int rs = kLength.slot[v];
        repeatCode_.Put(w, rs);
        if (kLengthBits[rs]) w.PutBits(v - kLengthBase[rs], kLengthBits[rs]);
        break;
      }
      case kShort: {
        const int n = ShortSlot(t.distance);
        mainCode_.Put(w, kSymbolShortMatch + n);
        w.PutBits(t.distance - 1 - kShortBase[n], kShortBits[n]);
        break;
      }
      case kFilter: {
        mainCode_.Put(w, kSymbolFilter);
        const std::vector<uint8_t> bytes = AnnouncementBytes(announcements_[t.distance], pos);
        for (uint8_t b : bytes) w.PutByte(b);
        break;
      }
    }
    if (t.kind != kFilter) pos += t.length;
  }
}

// Counts the block's symbols, builds new codes from them and then either goes on with the tables
// in force or closes the open block and sends the new ones, whichever is estimated to be shorter.
void LzEncoder::WriteLzBlock(Output& out, const std::vector<Token>& tokens, bool canReuse) {
  // Statistics of the block.
  uint32_t mainFreq[kMainSymbols] = {}, distFreq[kDistanceSymbols] = {}, repFreq[kRepeatLengthSymbols] = {};
  std::vector<uint8_t> lows;
  for (const Token& t : tokens) {
    switch (t.kind) {
      case kLiteral: mainFreq[t.index]++; break;
      case kMatch: {
        const uint32_t bonus = DistanceBonus(t.distance);
        mainFreq[kSymbolMatch + kLength.slot[t.length - bonus - 3]]++;
        const uint32_t v = t.distance - 1;
        const int ds = DistanceSlot(v);
        distFreq[ds]++;
        if (ds > int(kLastPlainDistanceSlot)) lows.push_back(uint8_t((v - kDistanceSlots.base[ds]) & 15));
        stats_.lengthBonus[bonus]++;
        break;
      }
      case kLastRepeat: mainFreq[kSymbolLastMatch]++; break;
      case kOldRepeat:
        mainFreq[kSymbolOldDistance + t.index]++;
        repFreq[kLength.slot[t.length - 2]]++;
        break;
      case kShort: mainFreq[kSymbolShortMatch + ShortSlot(t.distance)]++; break;
      case kFilter: mainFreq[kSymbolFilter]++; break;
    }
  }
  // The end symbol is counted although it is written later by EndCurrentBlock, so that each new
  // main code contains it.
  mainFreq[kSymbolBlockEnd]++;  // the block end

  // Two sets of low symbols are needed, as they depend on the previous low bits: kept tables carry
  // these on, new tables start from 0.
  uint32_t prevKeep = previousLowBits_;
  const std::vector<int8_t> lowKeep = ChooseLowSymbols(lows, &prevKeep);
  uint32_t prevNew = 0;
  const std::vector<int8_t> lowNew = ChooseLowSymbols(lows, &prevNew);
  auto lowFreqOf = [](const std::vector<int8_t>& choice, uint32_t* f) {
    for (int8_t c : choice)
      if (c >= 0) f[c]++;
  };
  uint32_t lowFreqNew[kLowDistanceSymbols] = {};
  lowFreqOf(lowNew, lowFreqNew);

  HuffmanCode mainNew, distNew, lowNewCode, repNew;
  mainNew.Build(mainFreq, kMainSymbols);
  distNew.Build(distFreq, kDistanceSymbols);
  lowNewCode.Build(lowFreqNew, kLowDistanceSymbols);
  repNew.Build(repFreq, kRepeatLengthSymbols);
  uint8_t lengths[kTableLengthCount];
  // The four length tables lie one behind the other in a fixed order: main, distance, low
  // distance, repeat length.
  std::copy(mainNew.lengths.begin(), mainNew.lengths.end(), lengths);
  std::copy(distNew.lengths.begin(), distNew.lengths.end(), lengths + kMainSymbols);
  std::copy(lowNewCode.lengths.begin(), lowNewCode.lengths.end(), lengths + kMainSymbols + kDistanceSymbols);
  std::copy(repNew.lengths.begin(), repNew.lengths.end(), lengths + kMainSymbols + kDistanceSymbols + kLowDistanceSymbols);

  bool reuse = false;
  if (canReuse && blockOpen_ && blockKind_ == 0) {
    uint32_t lowFreqKeep[kLowDistanceSymbols] = {};
    lowFreqOf(lowKeep, lowFreqKeep);
    bool fits = true;
    // Kept tables can be used only when every symbol of this block has a code in them; Cost would
    // count a missing one as free.
    for (uint32_t s = 0; s < kMainSymbols && fits; s++) fits = !mainFreq[s] || mainCode_.Has(s);
    for (uint32_t s = 0; s < kDistanceSymbols && fits; s++) fits = !distFreq[s] || distanceCode_.Has(s);
    for (uint32_t s = 0; s < kLowDistanceSymbols && fits; s++) fits = !lowFreqKeep[s] || lowCode_.Has(s);
    for (uint32_t s = 0; s < kRepeatLengthSymbols && fits; s++) fits = !repFreq[s] || repeatCode_.Has(s);
    if (fits) {
      const uint64_t keepBits = mainCode_.Cost(mainFreq, kMainSymbols) + distanceCode_.Cost(distFreq, kDistanceSymbols) +
                                lowCode_.Cost(lowFreqKeep, kLowDistanceSymbols) + repeatCode_.Cost(repFreq, kRepeatLengthSymbols);
      // New tables also cost their header and the old block's end symbol; the 8 bits allow for
      // alignment and the bit after that symbol.
      const uint64_t newBits = mainNew.Cost(mainFreq, kMainSymbols) + distNew.Cost(distFreq, kDistanceSymbols) +
                               lowNewCode.Cost(lowFreqNew, kLowDistanceSymbols) + repNew.Cost(repFreq, kRepeatLengthSymbols) +
                               CodeTablesCost(lengths, previousLengths_, options_.tableForm) + mainCode_.lengths[kSymbolBlockEnd] + 8;
      reuse = keepBits <= newBits;
    }
  }

  BitWriter& w = out.bits;
  if (reuse) {
    stats_.reusedTables++;
    previousLowBits_ = prevKeep;
    // The tokens just continue the open block, without end symbol or header.
    WriteTokens(w, tokens, lowKeep);
  } else {
    // The old block must be closed before the codes are replaced, because its end symbol is
    // written with the old main code.
    EndCurrentBlock(out, false);
    const bool diff = WriteCodeTables(w, lengths, previousLengths_, options_.tableForm);
    (diff ? stats_.differenceTables : stats_.fullTables)++;
    // The sent lengths become the base for the next difference form, after WriteCodeTables has
    // used the old ones.
    std::copy(lengths, lengths + kTableLengthCount, previousLengths_);
    mainCode_ = std::move(mainNew);
    distanceCode_ = std::move(distNew);
    lowCode_ = std::move(lowNewCode);
    repeatCode_ = std::move(repNew);
    tablesRead_ = true;
    blockKind_ = 0;
    blockOpen_ = true;
    previousLowBits_ = prevNew;
    WriteTokens(w, tokens, lowNew);
  }
  stats_.lzBlocks++;

  // Comes after the codes are settled, since the average is taken with the main code now in force.
  UpdatePrices(mainFreq);

  for (const Token& t : tokens) {
    switch (t.kind) {
      case kLiteral: stats_.mainSymbols[t.index]++; break;
      case kMatch: {
        stats_.mainSymbols[kSymbolMatch + kLength.slot[t.length - DistanceBonus(t.distance) - 3]]++;
        stats_.distanceSlots[DistanceSlot(t.distance - 1)]++;
        break;
      }
      case kLastRepeat: stats_.mainSymbols[kSymbolLastMatch]++; break;
      case kOldRepeat:
        stats_.mainSymbols[kSymbolOldDistance + t.index]++;
        stats_.repeatLengthSlots[kLength.slot[t.length - 2]]++;
        break;
      case kShort: stats_.mainSymbols[kSymbolShortMatch + ShortSlot(t.distance)]++; break;
      case kFilter: stats_.mainSymbols[kSymbolFilter]++; break;
    }
  }
  for (int8_t c : reuse ? lowKeep : lowNew)
    if (c >= 0) stats_.lowDistanceSymbols[c]++;
}

void LzEncoder::EncodeLzSegment(Output& out, size_t from, size_t to) {
  size_t pos = from;
  bool first = true;
  do {
    std::vector<Token> tokens;
    tokens.reserve(std::min<size_t>(options_.blockTokens, to == SIZE_MAX ? SIZE_MAX : to - pos + 16));
    tokenStart_ = pos;
    pos = ParseBlock(pos, to, &tokens);
    WriteLzBlock(out, tokens, first);
    first = false;
  } while (pos < to);
}

void LzEncoder::EndCurrentBlock(Output& out, bool fileEnd) {
  // Closing with nothing open is allowed between segments, but a file must end inside a block,
  // which carries its end mark.
  if (!blockOpen_) {
    if (fileEnd) throw std::logic_error("file without a block");
    return;
  }
  BitWriter& w = out.bits;
  if (blockKind_ == 0) {
    mainCode_.Put(w, kSymbolBlockEnd);
    stats_.mainSymbols[kSymbolBlockEnd]++;
    if (fileEnd) {
      // At the end of a file a 0 bit follows the end symbol, and then one bit that says whether
      // the next solid file brings new tables. EncodeFile reads that decision back from
      // tablesRead_.
      w.PutBits(0, 1);
      w.PutBits(options_.solidNewTables ? 1 : 0, 1);
      tablesRead_ = !options_.solidNewTables;
    } else {
      // A single 1 bit means that another block follows in the same file.
      w.PutBits(1, 1);
      tablesRead_ = false;
    }
  } else {
    EndPpmBlock(out, fileEnd);
  }
  blockOpen_ = false;
}

void LzEncoder::PpmPut(int byte) { ppm_->Encode(byte & 0xFF); }

void LzEncoder::EncodePpmSegment(Output& out, size_t from, size_t to, const Segment& segment) {
  const PpmSettings& settings = segment.ppmSettings;
  if (!PpmEncoder::OrderIsCodable(settings.order))
    throw std::invalid_argument("PPM order not codable");
  if (settings.memoryMb < 1 || settings.memoryMb > 256) throw std::invalid_argument("PPM memory size");
  EndCurrentBlock(out, false);
  if (!ppm_) ppm_.reset(new PpmBlockWriter());
  const uint8_t* h = Window();
  const bool newModel = settings.newModel || !ppmModelExists_ || !ppm_->HasModel();
  int escape = settings.escapeByte;
  if (escape < 0) {
    uint64_t counts[256] = {};
    if (feed_)
      std::copy(segment.byteCounts.begin(), segment.byteCounts.end(), counts);
    else
      for (size_t i = from; i < to; i++) counts[h[i]]++;
    escape = escapeByte_;
    for (int b = 0; b < 256; b++)
      if (counts[b] < counts[escape]) escape = b;
  }
  const bool sendEscape = escape != escapeByte_ || settings.escapeByte >= 0;
  escapeByte_ = escape;
  ppm_->Start(out.bits.Bytes(), newModel, settings.order, settings.memoryMb, sendEscape ? escape : -1);
  ppmModelExists_ = true;
  blockKind_ = 1;
  blockOpen_ = true;
  stats_.ppmBlocks++;
  if (newModel) stats_.ppmNewModels++;

  const LevelParams& params = ParamsFor(options_.level);
  size_t end = HistoryEnd();
  size_t pos = from;
  size_t nextProbe = from;          // the first start position no search has covered
  size_t planStart = SIZE_MAX;      // where the match found ahead starts
  MatchFinder::Match plan;
  while (pos < to) {
    if (feed_) {
      Refill(pos, to);
      h = Window();
      end = HistoryEnd();
    }
    size_t limitEnd = to;
    if (nextAnnouncement_ < announcements_.size()) {
      const Announcement& a = announcements_[nextAnnouncement_];
      const size_t due = a.windowStart > options_.announceLead ? a.windowStart - options_.announceLead : 0;
      if (due <= pos) {
        const std::vector<uint8_t> ann = AnnouncementBytes(a, pos);
        PpmPut(escape);
        PpmPut(3);
        for (uint8_t b : ann) PpmPut(b);
        nextAnnouncement_++;
        continue;
      }
      limitEnd = std::min(limitEnd, due);
    }
    const size_t room = limitEnd - pos;
    if (settings.matches && room >= 32) {
      // A run of the previous byte, or a long match.
      if (pos > 0) {
        const uint32_t run = CommonLength(h + pos, h + pos - 1, uint32_t(std::min<size_t>(room, 259)));
        if (run >= 32) {
          PpmPut(escape);
          PpmPut(5);
          PpmPut(int(run - 4));
          stats_.ppmRuns++;
          pos += run;
          continue;
        }
      }
      // Shorter matches code better as PPM symbols: only matches of 64 bytes and more are
      // looked for, by one search per kPpmProbe positions. A match that starts at one of them
      // is still long at the last one, where the search goes, and is followed back to its start.
      if (planStart < pos) planStart = SIZE_MAX;  // passed by a run
      if (pos >= nextProbe && planStart == SIZE_MAX) {
        const size_t q = pos + kPpmProbe - 1;
        nextProbe = pos + kPpmProbe;
        const uint32_t atLeast = 64 - uint32_t(kPpmProbe - 1);
        if (q + atLeast <= limitEnd) {
          finder_->InsertUpTo(h, q, end);
          const MatchFinder::Match m =
              finder_->LongMatch(h, q, uint32_t(std::min<size_t>(limitEnd - q, 287)), params.ppmDepth, atLeast);
          if (m.length) {
            size_t back = 0;
            while (q - back > pos && q - back - 1 >= m.distance && h[q - back - 1] == h[q - back - 1 - m.distance]) back++;
            if (m.length + back >= 64 && m.distance >= 2) {
              planStart = q - back;
              plan.length = uint32_t(std::min<size_t>(m.length + back, 287));
              plan.distance = m.distance;
            }
          }
        }
      }
      if (planStart == pos) {
        const uint32_t d = plan.distance - 2;
        PpmPut(escape);
        PpmPut(4);
        PpmPut(int(d >> 16));
        PpmPut(int(d >> 8));
        PpmPut(int(d));
        PpmPut(int(plan.length - 32));
        stats_.ppmMatches++;
        pos += plan.length;
        planStart = SIZE_MAX;
        continue;
      }
    }
    const int c = h[pos];
    PpmPut(c);
    if (c == escape) {
      PpmPut(1);
      stats_.ppmEscapedLiterals++;
    }
    pos++;
  }
  while (nextAnnouncement_ < announcements_.size()) {
    const Announcement& a = announcements_[nextAnnouncement_];
    const size_t due = a.windowStart > options_.announceLead ? a.windowStart - options_.announceLead : 0;
    if (due > pos || a.windowStart < pos) break;
    const std::vector<uint8_t> ann = AnnouncementBytes(a, pos);
    PpmPut(escape);
    PpmPut(3);
    for (uint8_t b : ann) PpmPut(b);
    nextAnnouncement_++;
  }
  finder_->InsertUpTo(h, to, end);
}

void LzEncoder::EndPpmBlock(Output& out, bool fileEnd) {
  PpmPut(escapeByte_);
  // After the escape byte, 2 ends the file and 0 only the block.
  PpmPut(fileEnd ? 2 : 0);
  ppm_->Finish();
}

// Forward transforms of the built-in filters. Each one mirrors the decoder's loop exactly
// (same scan order, same state updates), computing the source byte the decoder must see to
// reproduce the original.
#include "pack/filter_transforms.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "crypt/crc32.h"
#include "platform/byte_order.h"

namespace {

// The register starts at all ones and the result is complemented, the usual CRC-32 convention.
uint32_t Crc(const std::vector<uint8_t>& b) {
  return ~UpdateCrc32(0xFFFFFFFFu, b.data(), uint32_t(b.size()));
}

}  // namespace

namespace {

// The decoder's mapping of one stored address field.
uint32_t DecodeX86Field(uint32_t a, uint32_t offset) {
  const uint32_t kFileSize = 0x1000000;
  // A negative field that the offset lifts to zero or above moves up by 16 MB: 0xFFFFFFF0 at
  // offset 0x100 gives 0x00FFFFF0. Other negative fields come back unchanged.
  if (int32_t(a) < 0) return int32_t(a + offset) >= 0 ? a + kFileSize : a;
  // A field inside the 16 MB range is taken as absolute and made relative: 0x1500 at offset 0x500
  // gives 0x1000.
  return a < kFileSize ? a - offset : a;
}

}  // namespace

// Scans for call (and optionally jump) opcodes and replaces the four bytes after each by a value
// that DecodeX86Field maps back to the original. The bound i + 4 < n leaves room for a whole field
// after the opcode, so an opcode in the last four bytes stays untouched.
void EncodeX86Block(uint8_t* data, size_t size, uint32_t filePos, bool jumpsToo) {
  const uint32_t kFileSize = 0x1000000;
  int64_t n = int64_t(size);
  for (int64_t i = 0; i + 4 < n;) {
    uint8_t b = data[i++];
    if (b == 0xE8 || (jumpsToo && b == 0xE9)) {
      // i is already past the opcode, so the offset is the file position of the field itself,
      // modulo 2^32.
      uint32_t offset = uint32_t(i) + filePos;
      uint32_t y = Load32Le(data + i);
      // Preimages in the order: relative address made absolute, wrapped negative, unchanged.
      const uint32_t candidates[3] = {y + offset, y - kFileSize, y};
      bool found = false;
      // Each candidate is tried through the decoder's mapping, because the ranges decide which
      // branch it takes. For y = 0x00FFFFF0 at offset 0x100 the first candidate, 0x010000F0, lies
      // outside the range and decodes to itself; the second, 0xFFFFFFF0, decodes to y.
      for (uint32_t a : candidates) {
        if (DecodeX86Field(a, offset) == y) {
          Store32Le(data + i, a);
          found = true;
          break;
        }
      }
      if (!found) throw std::invalid_argument("address field not representable at this position");
      // The field is skipped whole, so an 0xE8 byte inside an address is not mistaken for an
      // opcode.
      i += 4;
    }
  }
}

// Adds the 16-byte bundle number to the 20-bit address field of matching instructions. The bound i
// + 21 < size keeps the 4-byte loads inside the block (the furthest ends at i + 18), so the final
// bytes of a block stay as they are.
void EncodeItaniumBlock(uint8_t* data, size_t size, uint32_t filePos) {
  // Indexed by the bundle's template less 16; bit s set means that slot s is examined.
  static const uint8_t kSlotMasks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
  uint32_t p = filePos >> 4;
  for (size_t i = 0; i + 21 < size; i += 16, ++p) {
    uint8_t* bundle = data + i;
    int t = (bundle[0] & 0x1F) - 16;
    if (t < 0) continue;
    for (uint32_t s = 0; s < 3; ++s) {
      if ((kSlotMasks[t] & (1u << s)) == 0) continue;
      // A bundle has 5 template bits and then three slots of 41 bits, so the slots start at bits
      // 5, 46 and 87.
      uint32_t start = 41 * s + 5;
      uint32_t opPos = start + 37;
      // Only a slot whose top four bits are 5 is changed. Those bits lie outside the rewritten
      // field, so the decoder makes the same choice on the encoded bundle.
      if (((Load32Le(bundle + opPos / 8) >> (opPos & 7)) & 0xF) != 5) continue;
      uint32_t pos = start + 13;
      uint8_t* q = bundle + pos / 8;
      uint32_t shift = pos & 7;
      uint32_t mask = 0xFFFFFu << shift;
      uint32_t word = Load32Le(q);
      // The sum wraps at 20 bits, so a subtraction of the same bundle number restores the field:
      // 0xFFFFF with p = 2 becomes 1.
      uint32_t v = ((word >> shift) + p) & 0xFFFFF;
      Store32Le(q, (word & ~mask) | (v << shift));
    }
  }
}

// Writes the channels one after another, each byte as previous minus current modulo 256. With two
// channels, 10 20 13 25 becomes 246 253 for the first and 236 251 for the second.
std::vector<uint8_t> EncodeDeltaBlock(const uint8_t* data, size_t size, uint32_t channels) {
  std::vector<uint8_t> out;
  out.reserve(size);
  for (uint32_t k = 0; k < channels && k < size; ++k) {
    uint8_t previous = 0;
    for (size_t j = k; j < size; j += channels) {
      out.push_back(uint8_t(previous - data[j]));
      previous = data[j];
    }
  }
  out.resize(size);  // no channels: the decoder transforms nothing
  return out;
}

std::vector<uint8_t> EncodeRgbBlock(const uint8_t* data, size_t size, uint32_t width,
                                    uint32_t firstRed) {
  if (width < 3 || width % 3 != 0) throw std::invalid_argument("image width must be 3k");
  // The decoder adds green to red and blue last; take it out first.
  std::vector<uint8_t> d(data, data + size);
  // Differences are taken from data, not d, so the green byte is still the original one for both.
  // An incomplete pixel at the end is left alone.
  for (size_t i = firstRed; i + 2 < size; i += 3) {
    d[i] = uint8_t(data[i] - data[i + 1]);
    d[i + 2] = uint8_t(data[i + 2] - data[i + 1]);
  }
  std::vector<uint8_t> out;
  out.reserve(size);
  for (size_t k = 0; k < 3; ++k) {
    uint32_t previous = 0;
    for (size_t i = k; i < size; i += 3) {
      uint32_t predicted = previous;
      // Below this index the upper-left neighbour would lie before the block, so the first line
      // and the first pixel of the second use only the byte to the left.
      if (i >= size_t(width) + 3) {
        uint32_t upper = d[i - width];
        uint32_t upperLeft = d[i - width - 3];
        // Paeth prediction: the neighbour nearest to left + upper - upperLeft wins, with ties
        // going to left, then upper. For left 100, upper 110 and upperLeft 105, p is 105 and
        // upperLeft is chosen.
        int p = int(previous + upper - upperLeft);
        int pa = abs(p - int(previous));
        int pb = abs(p - int(upper));
        int pc = abs(p - int(upperLeft));
        if (pa > pb || pa > pc) predicted = pc < pb ? upperLeft : upper;
      }
      out.push_back(uint8_t(predicted - d[i]));
      // Neighbours come from d, with green already removed, because the decoder adds green back
      // only after all three planes are done.
      previous = d[i];
    }
  }
  return out;
}

std::vector<uint8_t> EncodeAudioBlock(const uint8_t* data, size_t size, uint32_t channels) {
  std::vector<uint8_t> out;
  out.reserve(size);
  for (uint32_t k = 0; k < channels && k < size; ++k) {
    uint32_t prevByte = 0;
    int prevDelta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
    uint32_t err[7] = {0, 0, 0, 0, 0, 0, 0};
    uint32_t byteCount = 0;
    for (size_t i = k; i < size; i += channels) {
      // The order matters: d3 takes the old d2, and d2 needs the old d1 before it is overwritten.
      // With prevDelta 5 and d1 3, d2 becomes 2 and d1 becomes 5.
      d3 = d2;
      d2 = prevDelta - d1;
      d1 = prevDelta;
      // The weights count in eighths. Negative products wrap in unsigned arithmetic, which leaves
      // the eight bits kept here correct.
      uint32_t predicted = ((8 * prevByte + uint32_t(k1 * d1 + k2 * d2 + k3 * d3)) >> 3) & 0xFF;
      uint32_t r = data[i];
      uint32_t s = (predicted - r) & 0xFF;
      out.push_back(uint8_t(s));
      // The difference is taken as a signed byte, so a step from 250 to 3 counts as +9.
      prevDelta = int8_t(uint8_t(r - prevByte));
      prevByte = r;
      int e = int8_t(uint8_t(s)) * 8;
      // err[0] sums the error as coded; the other six sum what it would roughly be with one weight
      // a step lower or higher. The factor 8 in e matches the weights' scale.
      err[0] += uint32_t(abs(e));
      err[1] += uint32_t(abs(e - d1));
      err[2] += uint32_t(abs(e + d1));
      err[3] += uint32_t(abs(e - d2));
      err[4] += uint32_t(abs(e + d2));
      err[5] += uint32_t(abs(e - d3));
      err[6] += uint32_t(abs(e + d3));
      // Adaptation runs at bytes 0, 32, 64 and so on of each channel. The decoder has to adapt at
      // the same bytes, or its predictions drift from these.
      if ((byteCount & 31) == 0) {
        AudioAdapt(err, k1, k2, k3);
        for (uint32_t& v : err) v = 0;
      }
      ++byteCount;
    }
  }
  out.resize(size);
  return out;
}

std::vector<uint8_t> EncodeEscapeBlock(const uint8_t* data, size_t size, const bool* escaped) {
  std::vector<uint8_t> out;
  out.reserve(size + size / 8);
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = data[i];
    // 2 is the escape byte itself, so it is written twice whatever the flags say.
    if (b == 2) {
      out.push_back(2);
      out.push_back(2);
    } else if (escaped && escaped[b] && b != 0xE2) {  // 0xE2 would come back as 2
      out.push_back(2);
      // The sum is kept modulo 256: 0xE8 is stored as 2, 0x08.
      out.push_back(uint8_t(b + 32));
    } else {
      out.push_back(b);
    }
  }
  return out;
}

std::vector<uint8_t> EncodeBuiltinBlock(const BuiltinFilterParams& params, const uint8_t* data,
                                        size_t size) {
  switch (params.type) {
    case BuiltinE8:
    case BuiltinE8E9:
    case BuiltinItanium: {
      if (size >= kMaxInPlaceFilterBlock) throw std::invalid_argument("block too long");
      // The transforms work on a copy, so the caller's data is intact even when a field cannot be
      // encoded.
      std::vector<uint8_t> out(data, data + size);
      if (params.type == BuiltinItanium)
        EncodeItaniumBlock(out.data(), size, params.filePos);
      else
        EncodeX86Block(out.data(), size, params.filePos, params.type == BuiltinE8E9);
      return out;
    }
    case BuiltinDelta:
      if (size >= kMaxAppendFilterBlock) throw std::invalid_argument("block too long");
      if (params.channels == 0) throw std::invalid_argument("no channels");
      return EncodeDeltaBlock(data, size, params.channels);
    case BuiltinAudio:
      if (size >= kMaxAppendFilterBlock) throw std::invalid_argument("block too long");
      if (params.channels == 0) throw std::invalid_argument("no channels");
      return EncodeAudioBlock(data, size, params.channels);
    case BuiltinRgb:
      if (size >= kMaxAppendFilterBlock) throw std::invalid_argument("block too long");
      if (params.firstRed > 2) throw std::invalid_argument("first red byte beyond 2");
      return EncodeRgbBlock(data, size, params.width, params.firstRed);
    case BuiltinEscape: {
      std::vector<uint8_t> out = EncodeEscapeBlock(data, size, params.escaped);
      // Escaping can lengthen the block, so the limit is tested on the result; the other types
      // keep their size and are tested beforehand.
      if (out.size() >= kMaxAppendFilterBlock) throw std::invalid_argument("block too long");
      return out;
    }
    default:
      throw std::invalid_argument("not a built-in filter");
  }
}

FilterRegisterSet BuiltinFilterRegisters(const BuiltinFilterParams& params) {
  FilterRegisterSet set;
  switch (params.type) {
    case BuiltinDelta:
    case BuiltinAudio:
      set.values[0] = params.channels;
      set.mask = 1;
      break;
    case BuiltinRgb:
      set.values[0] = params.width + 3;
      set.values[1] = params.firstRed;
      set.mask = 3;
      break;
    default:
      // The remaining types send no registers; the file position of the x86 and Itanium filters is
      // R6, which the decoder sets itself.
      break;
  }
  return set;
}

std::vector<uint8_t> MakeProgramWithCrc(uint32_t length, uint32_t crc, uint32_t seed) {
  // Five free bytes give 40 bits to meet 32 CRC conditions; the sixth byte is the check byte.
  if (length < 6) throw std::invalid_argument("program too short");
  std::vector<uint8_t> b(length);
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (uint8_t& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = uint8_t(x >> 24);
  }
  auto fixCheck = [&]() {
    uint8_t c = 0;
    for (size_t i = 1; i < b.size(); ++i) c ^= b[i];
    b[0] = c;
  };
  fixCheck();
  // Flipping bit j of byte p (p >= 1) also flips bit j of the check byte; each such pair
  // changes the CRC by a fixed vector. Solve for the pairs that turn the CRC into the target.
  const uint32_t base = Crc(b);
  // At most 8 bytes are free, so that a set of flips fits the 64 bits of Column::bits.
  uint32_t freeBytes = length - 1 < 8 ? length - 1 : 8;
  struct Column {
    uint32_t delta;
    uint64_t bits;  // which free bits make up this combination
  };
  std::vector<Column> cols;
  for (uint32_t p = 1; p <= freeBytes; ++p) {
    for (int j = 0; j < 8; ++j) {
      std::vector<uint8_t> t = b;
      t[p] ^= uint8_t(1 << j);
      t[0] ^= uint8_t(1 << j);
      cols.push_back({Crc(t) ^ base, uint64_t(1) << ((p - 1) * 8 + uint32_t(j))});
    }
  }
  // Gaussian elimination: one pivot per CRC bit.
  Column pivots[32] = {};
  bool have[32] = {};
  for (Column c : cols) {
    // Each column is reduced from its top bit by the pivots found so far. It becomes a new pivot
    // at the first bit without one; a column that reduces to zero depends on the others and is
    // dropped.
    for (int bit = 31; bit >= 0 && c.delta; --bit) {
      if (!((c.delta >> bit) & 1)) continue;
      if (!have[bit]) {
        pivots[bit] = c;
        have[bit] = true;
        break;
      }
      c.delta ^= pivots[bit].delta;
      c.bits ^= pivots[bit].bits;
    }
  }
  uint32_t need = base ^ crc;
  uint64_t flips = 0;
  for (int bit = 31; bit >= 0; --bit) {
    if (!((need >> bit) & 1)) continue;
    if (!have[bit]) throw std::runtime_error("CRC constraints not solvable");
    // A pivot's highest set bit is this bit, so the XOR clears it and touches only lower bits,
    // which are still to come.
    need ^= pivots[bit].delta;
    flips ^= pivots[bit].bits;
  }
  for (uint32_t k = 0; k < freeBytes * 8; ++k)
    if ((flips >> k) & 1) b[1 + k / 8] ^= uint8_t(1 << (k % 8));
  fixCheck();
  if (Crc(b) != crc) throw std::runtime_error("CRC construction failed");
  return b;
}

const std::vector<uint8_t>& BuiltinFilterProgram(BuiltinFilterType type) {
  static std::mutex lock;  // packers on several threads share the cache
  static std::map<int, std::vector<uint8_t>> cache;
  std::lock_guard<std::mutex> hold(lock);
  auto it = cache.find(type);
  if (it != cache.end()) return it->second;
  for (const BuiltinProgram& p : kBuiltinPrograms) {
    // The reference stays valid after the lock is released: map nodes do not move, and entries are
    // not changed once built.
    if (p.type == type) return cache[type] = MakeProgramWithCrc(p.length, p.crc, uint32_t(type));
  }
  throw std::invalid_argument("not a built-in filter");
}

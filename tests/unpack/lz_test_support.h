// Hand-assembly of LZ packed data for the decoder tests, written from the format's rules
// alone (slot tables, canonical codes, table header) so that it shares no code with the
// decoder or the encoder. Also the memory-to-memory decode used by the tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/packed_data_stream.h"
#include "pack/bit_writer.h"
#include "unpack/lz_decoder.h"

namespace lztest {

constexpr uint32_t kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                      24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr uint32_t kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                      2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr uint32_t kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr uint32_t kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

struct DistanceSlots {
  uint32_t base[60];
  uint32_t bits[60];
  DistanceSlots() {
    const int perWidth[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
    uint32_t b = 0;
    int slot = 0;
    for (int w = 0; w < 19; w++)
      for (int i = 0; i < perWidth[w]; i++, slot++) {
        base[slot] = b;
        bits[slot] = uint32_t(w);
        b += 1u << w;
      }
  }
};

inline std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  std::vector<uint32_t> codes(lengths.size(), 0);
  uint32_t code = 0;
  for (int len = 1; len <= 15; len++) {
    for (size_t s = 0; s < lengths.size(); s++)
      if (lengths[s] == len) codes[s] = code++;
    code <<= 1;
  }
  return codes;
}

// Writes LZ blocks. Every table here gives each used symbol a length taken from the test,
// and the code-length alphabet is sent with all 20 symbols at 5 bits, so that code-length
// symbol c is simply c in 5 bits.
class LzAssembler {
 public:
  BitWriter w;
  std::vector<uint8_t> previous = std::vector<uint8_t>(404, 0);
  std::vector<uint8_t> lengths = std::vector<uint8_t>(404, 0);
  std::vector<uint32_t> codes;
  uint32_t previousLow = 0;

  void Bits(uint32_t value, int count) { w.PutBits(value, count); }

  // A table header: the lengths of main (299), distance (60), low distance (17) and repeat
  // length (28) symbols. With differences the lengths go as (new - previous) mod 16.
  void Tables(const std::vector<uint8_t>& all, bool differences = false) {
    w.AlignToByte();
    Bits(0, 1);
    Bits(differences ? 1 : 0, 1);
    for (int i = 0; i < 20; i++) Bits(5, 4);
    if (!differences) previous.assign(404, 0);
    for (size_t i = 0; i < 404;) {
      if (all[i] == 0 && !differences) {
        size_t run = 0;
        while (i + run < 404 && all[i + run] == 0 && run < 138) run++;
        if (run >= 11) {
          Bits(19, 5);
          Bits(uint32_t(run - 11), 7);
          i += run;
          continue;
        }
        if (run >= 3) {
          Bits(18, 5);
          Bits(uint32_t(run - 3), 3);
          i += run;
          continue;
        }
      }
      Bits((all[i] - previous[i]) & 15, 5);
      i++;
    }
    lengths = all;
    previous = all;
    SetCodes();
    previousLow = 0;
  }
  // Canonical codes of each of the four tables.
  void SetCodes() {
    codes.assign(404, 0);
    const size_t starts[5] = {0, 299, 359, 376, 404};
    for (int t = 0; t < 4; t++) {
      std::vector<uint8_t> slice(lengths.begin() + long(starts[t]), lengths.begin() + long(starts[t + 1]));
      std::vector<uint32_t> c = CanonicalCodes(slice);
      for (size_t i = 0; i < c.size(); i++) codes[starts[t] + i] = c[i];
    }
  }
  void Main(uint32_t s) { Put(0, s); }
  void Literal(uint8_t c) { Main(c); }
  void Literals(const std::string& text) {
    for (char c : text) Literal(uint8_t(c));
  }
  void Put(size_t offset, uint32_t s) {
    if (lengths.at(offset + s) == 0) throw std::runtime_error("symbol without a code");
    Bits(codes[offset + s], lengths[offset + s]);
  }
  void Distance(uint32_t slot) { Put(299, slot); }
  void Low(uint32_t t) { Put(359, t); }
  void RepeatLength(uint32_t slot) { Put(376, slot); }

  static int LengthSlot(uint32_t value) {
    for (int s = 27; s >= 0; s--)
      if (value >= kLengthBase[s]) return s;
    return 0;
  }
  // A new match (main symbols 271..298); low distance bits through the low table unless
  // lowRepeat says the previous low bits are reused (the caller tracks the repeat count).
  void NewMatch(uint32_t length, uint32_t distance, bool lowRepeat = false) {
    static const DistanceSlots slots;
    uint32_t adjusted = length - (distance >= 0x2000) - (distance >= 0x40000);
    int ls = LengthSlot(adjusted - 3);
    Main(271 + uint32_t(ls));
    if (kLengthBits[ls]) Bits(adjusted - 3 - kLengthBase[ls], int(kLengthBits[ls]));
    uint32_t v = distance - 1;
    int d = 59;
    while (slots.base[d] > v) d--;
    Distance(uint32_t(d));
    uint32_t extra = v - slots.base[d];
    uint32_t b = slots.bits[d];
    if (b == 0) return;
    if (d > 9) {
      if (b > 4) Bits(extra >> 4, int(b - 4));
      if (lowRepeat) {
        if ((extra & 15) != previousLow) throw std::runtime_error("low bits differ from the repeated ones");
      } else {
        Low(extra & 15);
        previousLow = extra & 15;
      }
    } else {
      Bits(extra, int(b));
    }
  }
  void RepeatOld(uint32_t index, uint32_t length) {
    Main(259 + index);
    int ls = LengthSlot(length - 2);
    RepeatLength(uint32_t(ls));
    if (kLengthBits[ls]) Bits(length - 2 - kLengthBase[ls], int(kLengthBits[ls]));
  }
  void Short(uint32_t distance) {
    uint32_t v = distance - 1;
    int n = 7;
    while (kShortBase[n] > v) n--;
    Main(263 + uint32_t(n));
    Bits(v - kShortBase[n], int(kShortBits[n]));
  }
  // Symbol 256 and the end-of-file bits.
  void EndFile(bool newTablesNext) {
    Main(256);
    Bits(0, 1);
    Bits(newTablesNext ? 1 : 0, 1);
  }
  // Symbol 256 with the new-tables bit; the caller writes the tables next.
  void EndBlock() {
    Main(256);
    Bits(1, 1);
  }
  std::vector<uint8_t> Finish() {
    std::vector<uint8_t> out = w.Bytes();
    return out;
  }
};

// Lengths with every symbol in the list at the given length (others 0).
struct LengthPlan {
  std::vector<uint8_t> all = std::vector<uint8_t>(404, 0);
  LengthPlan& Main(uint32_t s, uint8_t len) {
    all[s] = len;
    return *this;
  }
  LengthPlan& MainRange(uint32_t from, uint32_t to, uint8_t len) {
    for (uint32_t s = from; s <= to; s++) all[s] = len;
    return *this;
  }
  LengthPlan& Distance(uint32_t s, uint8_t len) {
    all[299 + s] = len;
    return *this;
  }
  LengthPlan& DistanceRange(uint32_t from, uint32_t to, uint8_t len) {
    for (uint32_t s = from; s <= to; s++) all[299 + s] = len;
    return *this;
  }
  LengthPlan& LowAll(uint8_t len) {
    for (uint32_t s = 0; s < 17; s++) all[359 + s] = len;
    return *this;
  }
  LengthPlan& RepeatAll(uint8_t len) {
    for (uint32_t s = 0; s < 28; s++) all[376 + s] = len;
    return *this;
  }
};

// Every symbol of every table at 9 bits (main) / 6 / 5 / 5 bits: all symbols usable.
inline LengthPlan FullPlan() {
  LengthPlan p;
  p.MainRange(0, 298, 9).DistanceRange(0, 59, 6).LowAll(5).RepeatAll(5);
  return p;
}

// One decoder and one stream with a memory source and a memory target.
struct MemoryCodec {
  PackedDataStream stream;
  LzDecoder decoder{&stream};
  std::vector<uint8_t> output;

  MemoryCodec() {
    decoder.SetWindow(nullptr);
  }
  // Decodes one file; the output is the bytes the stream received.
  std::vector<uint8_t> Decode(const std::vector<uint8_t>& packed, uint64_t size, bool solid = false,
                              int version = 29, uint32_t room = 1 << 24) {
    stream.ResetStream();
    stream.SetMemorySource(packed.data(), packed.size());
    output.assign(room, 0);
    stream.SetMemoryTarget(output.data(), room);
    decoder.SetDestinationSize(size);
    decoder.DecodeFile(version, solid);
    output.resize(stream.unpackedBytesWritten);
    return output;
  }
};

// "" when equal, else where and how the two differ (keeps failure output short).
inline std::string Difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) + ", first difference at " +
         std::to_string(i);
}

inline std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace lztest

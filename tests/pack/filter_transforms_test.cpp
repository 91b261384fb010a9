// Forward filter transforms: each one, run through the decoder's built-in filter on the filter
// machine, gives back its input (random and structured data); parameter checks; program
// strings with a chosen length and CRC-32.
#include "pack/filter_transforms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "crypt/crc32.h"
#include "unpack/format/filter_machine.h"

namespace {

// Writes the low byte first on any host, as the machine's global data is read back that way.
void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Decodes one encoded block as the decoder would: the built-in program parsed by the machine,
// the announced registers, the block at address 0.
class Decoder {
 public:
  // The program is parsed once; Decode reuses the record for every block and resets its registers
  // and global data each time.
  explicit Decoder(BuiltinFilterType type) {
    m.EnsureMemory();
    const std::vector<uint8_t>& code = BuiltinFilterProgram(type);
    m.ParseProgram(code.data(), uint32_t(code.size()), prog);
  }

  std::vector<uint8_t> Decode(const BuiltinFilterParams& params, const std::vector<uint8_t>& block) {
    FilterRegisterSet set = BuiltinFilterRegisters(params);
    uint32_t n = uint32_t(block.size());
    // The defaults for registers 3 to 6 are the global data address, block length, run count and
    // file position.
    uint32_t regs[7] = {0, 0, 0, kFilterGlobalAddress, n, runCount, params.filePos};
    // Bit i of the mask lets the filter's own value replace default i. RGB has mask 3, so only
    // registers 0 and 1 change.
    for (int i = 0; i < 7; ++i)
      if (set.mask & (1u << i)) regs[i] = set.values[i];
    for (int i = 0; i < 7; ++i) prog.initRegisters[i] = regs[i];
    // The fixed global area is sized and cleared before the stores below, so that nothing from an
    // earlier run of the same program reaches this one.
    prog.globalData.SetLength(kFilterFixedGlobalSize);
    memset(prog.globalData.Data(), 0, kFilterFixedGlobalSize);
    // The seven registers are also mirrored into the first 28 bytes of the global data.
    for (int i = 0; i < 7; ++i) Store32(prog.globalData.Data() + 4 * i, regs[i]);
    Store32(prog.globalData.Data() + kGlobalBlockLength, n);
    // The count is raised only here, after register 5 has taken the same value, so register and
    // global data agree within a run.
    Store32(prog.globalData.Data() + kGlobalRunCount, runCount++);
    m.SetMemory(0, block.data(), n);
    EXPECT_TRUE(m.RunProgram(prog));
    // The output is copied out, so a result stays valid after the next Decode.
    return std::vector<uint8_t>(prog.output, prog.output + prog.outputSize);
  }

  FilterMachine m;
  FilterRecord prog;
  uint32_t runCount = 0;
};

// Encodes and decodes with the same parameters, so a mismatch in either direction shows up as
// changed data.
std::vector<uint8_t> RoundTrip(Decoder& d, const BuiltinFilterParams& params,
                               const std::vector<uint8_t>& data) {
  return d.Decode(params, EncodeBuiltinBlock(params, data.data(), data.size()));
}

// The same size and seed give the same bytes every time; the delta test relies on this when it
// calls the function twice for one comparison.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = uint8_t(rng());
  return v;
}

// Code-like bytes: opcodes, relative calls and jumps to nearby targets, some far ones.
std::vector<uint8_t> X86Like(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  while (v.size() < n) {
    uint32_t r = rng();
    switch (r % 6) {
      case 0:
      case 1: {
        v.push_back((r & 64) ? 0xE9 : 0xE8);
        // Displacements run from -100000 to 99999, so targets lie on both sides of the call.
        int32_t rel = int32_t(rng() % 200000) - 100000;
        // Both bits are clear in about a quarter of the calls, and these get any 32-bit
        // displacement, including values the filter must leave alone or map back with care.
        if ((r & 0x300) == 0) rel = int32_t(rng());  // far or garbage
        for (int i = 0; i < 4; ++i) v.push_back(uint8_t(uint32_t(rel) >> (8 * i)));
        break;
      }
      case 2:
        v.push_back(0x8B);
        v.push_back(uint8_t(r >> 8));
        break;
      default:
        v.push_back(uint8_t(r >> 16));
    }
  }
  // The last instruction may run up to four bytes past n; the cut can leave an incomplete call at
  // the end, which is a useful edge case.
  v.resize(n);
  return v;
}

// A 24-bit image: smooth gradients with a little noise and a sharp edge.
std::vector<uint8_t> Image(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // One noise value goes into the first and third byte of a pixel, so these two channels vary
      // together.
      uint32_t noise = rng() % 5;
      bool edge = x > w / 2 && y > h / 3;
      v.push_back(uint8_t(x * 2 + noise));
      v.push_back(uint8_t(y * 3 + (edge ? 128 : 0)));
      v.push_back(uint8_t(x + y + noise));
    }
  }
  return v;
}

// 16-bit little-endian PCM, `channels` interleaved sines; returned as bytes.
std::vector<uint8_t> Audio(size_t frames, uint32_t channels) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < channels; ++c) {
      // The peak is at most 12000 + 300, which fits in 16 bits. Channel c runs at c + 1 times the
      // base frequency, so the channels differ.
      int16_t s = int16_t(12000 * std::sin(double(i) * 0.01 * (c + 1)) + 300 * std::sin(double(i) * 0.7));
      v.push_back(uint8_t(s));
      v.push_back(uint8_t(uint16_t(s) >> 8));
    }
  }
  return v;
}

TEST(FilterTransforms, X86RoundTrips) {
  for (BuiltinFilterType type : {BuiltinE8, BuiltinE8E9}) {
    Decoder d(type);
    struct Case {
      const char* name;
      std::vector<uint8_t> data;
      uint32_t filePos;
    } cases[] = {
        {"empty", {}, 0},
        {"short", {0xE8, 1, 2, 3}, 0},
        {"marker at the end", {0, 0, 0, 0xE8, 1, 2, 3, 4}, 0},
        {"random", RandomBytes(70000, 1), 0},
        {"code-like", X86Like(200000, 2), 0},
        {"code-like at a file position", X86Like(100000, 3), 0x123456},
        {"code-like beyond 16 MB", X86Like(50000, 4), 0x1800000},
        {"code-like at 2 GB", X86Like(50000, 6), 0x80000000},
        {"random near 4 GB", RandomBytes(50000, 8), 0xFFFF0000},
        {"longest block", X86Like(kMaxInPlaceFilterBlock - 1, 5), 777},
    };
    for (const Case& c : cases) {
      BuiltinFilterParams p;
      p.type = type;
      p.filePos = c.filePos;
      std::vector<uint8_t> encoded = EncodeBuiltinBlock(p, c.data.data(), c.data.size());
      ASSERT_EQ(encoded.size(), c.data.size());
      // Short blocks may hold nothing to convert, so they may encode to themselves. From 2 GB on
      // only the round trip is checked.
      if (c.data.size() > 1000 && c.filePos < 0x80000000u) {
        EXPECT_NE(encoded, c.data) << c.name;
      }
      EXPECT_EQ(d.Decode(p, encoded), c.data) << c.name << " type " << type;
    }
  }
}

TEST(FilterTransforms, X86RejectsFieldsTheDecoderCannotProduce) {
  // Near 4 GB the decoder's mapping skips some values: a small relative call cannot be stored.
  std::vector<uint8_t> code = {0xE8, 0x10, 0, 0, 0, 0x90, 0x90, 0x90, 0x90};
  EXPECT_THROW(EncodeX86Block(code.data(), code.size(), 0xFFFFF000u, false), std::invalid_argument);
  // There is no assertion here: an exception would fail the test.
  EncodeX86Block(code.data(), code.size(), 0x7FFFF000u, false);  // fine below 2 GB
}

TEST(FilterTransforms, X86EncodesRelativeCallsAsAbsolute) {
  // Two calls to the same target get the same stored value.
  std::vector<uint8_t> code(64, 0x90);
  auto call = [&](size_t at, uint32_t target) {
    code[at] = 0xE8;
    // The filter counts from the byte after the opcode, not from the end of the instruction, so
    // the displacement is taken from at + 1. For target 0x40 the call at 3 holds 0x3C and the call
    // at 20 holds 0x2B; encoding turns both into 0x40.
    Store32(&code[at + 1], target - uint32_t(at + 1));
  };
  call(3, 0x40);
  call(20, 0x40);
  EncodeX86Block(code.data(), code.size(), 0, false);
  EXPECT_EQ(code[4], 0x40);
  EXPECT_EQ(code[21], 0x40);
  // The second byte of the stored value, zero because the target is below 256.
  EXPECT_EQ(code[22], 0);
}

TEST(FilterTransforms, ItaniumRoundTrips) {
  Decoder d(BuiltinItanium);
  std::mt19937 rng(11);
  // 21 and 22, like 37 and 38, are one byte apart, and the pairs are one 16-byte bundle apart.
  // They test where the filter stops before the end of a block.
  for (size_t size : {size_t(0), size_t(21), size_t(22), size_t(37), size_t(38), size_t(4096),
                      size_t(kMaxInPlaceFilterBlock - 1)}) {
    std::vector<uint8_t> data = RandomBytes(size, uint32_t(size));
    // Make most bundles branch bundles with opcode 5 in their slots.
    for (size_t i = 0; i + 16 <= size; i += 16) {
      // Keeps the low five bits, the bundle's template, within 0x10 to 0x1F.
      data[i] = uint8_t(0x10 + rng() % 16);
      // The high nibble of the last byte is the opcode of the third slot. A quarter of the bundles
      // keep their random value, so other opcodes occur too.
      if (rng() % 4) data[i + 15] = uint8_t((data[i + 15] & 0x0F) | 0x50);
      if (rng() % 4) data[i + 10] = uint8_t((data[i + 10] & 0xFC) | 0x01), data[i + 9] |= 0x40;
    }
    // From 0xFFFFFFF0 the position wraps to zero after the first bundle, so encoder and decoder
    // must both calculate modulo 2^32.
    for (uint32_t filePos : {0u, 0x4560u, 0xFFFFFFF0u}) {
      BuiltinFilterParams p;
      p.type = BuiltinItanium;
      p.filePos = filePos;
      std::vector<uint8_t> encoded = EncodeBuiltinBlock(p, data.data(), data.size());
      if (size >= 4096) {
        EXPECT_NE(encoded, data);
      }
      EXPECT_EQ(d.Decode(p, encoded), data) << size << " at " << filePos;
    }
  }
}

TEST(FilterTransforms, DeltaRoundTrips) {
  Decoder d(BuiltinDelta);
  // With 200 channels the blocks of 1 and 7 bytes leave most channels empty.
  for (uint32_t channels : {1u, 2u, 3u, 4u, 5u, 8u, 31u, 200u}) {
    for (size_t size : {size_t(0), size_t(1), size_t(7), size_t(1000), size_t(kMaxAppendFilterBlock - 1)}) {
      BuiltinFilterParams p;
      p.type = BuiltinDelta;
      p.channels = channels;
      EXPECT_EQ(RoundTrip(d, p, RandomBytes(size, channels)), RandomBytes(size, channels));
      // One frame is four bytes and one frame is added, so the resize only ever trims: size 7
      // makes 8 bytes and cuts the last sample in half.
      std::vector<uint8_t> table = Audio(size / 4 + 1, 2);
      table.resize(size);
      EXPECT_EQ(RoundTrip(d, p, table), table) << channels << " " << size;
    }
  }
}

TEST(FilterTransforms, RgbRoundTrips) {
  Decoder d(BuiltinRgb);
  struct Case {
    uint32_t w, h;
  } cases[] = {{1, 1}, {1, 50}, {2, 2}, {17, 13}, {100, 60}, {255, 160}};
  for (const Case& c : cases) {
    for (uint32_t firstRed : {0u, 1u, 2u}) {
      BuiltinFilterParams p;
      p.type = BuiltinRgb;
      // The width is in bytes per line, three for each pixel.
      p.width = c.w * 3;
      p.firstRed = firstRed;
      std::vector<uint8_t> img = Image(c.w, c.h, c.w * c.h);
      EXPECT_EQ(RoundTrip(d, p, img), img) << c.w << "x" << c.h << " red " << firstRed;
      std::vector<uint8_t> noise = RandomBytes(img.size(), c.w);
      EXPECT_EQ(RoundTrip(d, p, noise), noise) << c.w << "x" << c.h;
      // A block that ends inside a line.
      img.resize(img.size() * 2 / 3);
      // For 17x13 the 663 bytes become 442, that is eight lines of 51 bytes and 34 bytes of a
      // ninth.
      EXPECT_EQ(RoundTrip(d, p, img), img) << c.w << "x" << c.h << " cut";
    }
  }
  // The largest block the decoder takes.
  BuiltinFilterParams p;
  p.type = BuiltinRgb;
  p.width = 3 * 300;
  std::vector<uint8_t> big = Image(300, 136, 1);
  // Sets the exact size whether the 122400 image bytes lie above or below it. One byte more is
  // refused, as ParameterChecks shows.
  big.resize(kMaxAppendFilterBlock - 1);
  EXPECT_EQ(RoundTrip(d, p, big), big);
}

TEST(FilterTransforms, RgbPredictionHelpsSmoothImages) {
  BuiltinFilterParams p;
  p.type = BuiltinRgb;
  p.width = 3 * 64;
  std::vector<uint8_t> img = Image(64, 64, 9);
  std::vector<uint8_t> enc = EncodeBuiltinBlock(p, img.data(), img.size());
  size_t small = 0;
  // Residuals are bytes modulo 256, so 0 to 7 and 249 to 255 stand for -7 to 7.
  for (uint8_t b : enc) small += (b < 8 || b > 248);
  EXPECT_GT(small, enc.size() * 3 / 4);  // residuals near zero
}

TEST(FilterTransforms, AudioRoundTrips) {
  Decoder d(BuiltinAudio);
  for (uint32_t channels : {1u, 2u, 4u, 6u}) {
    // 31 and 33 frames give block sizes that are not multiples of 32 bytes, so the block ends at
    // uneven points of the filter's periodic adaptation.
    for (size_t frames : {size_t(0), size_t(1), size_t(31), size_t(33), size_t(5000)}) {
      BuiltinFilterParams p;
      p.type = BuiltinAudio;
      p.channels = channels;
      // The filter's channels are byte lanes, two for each 16-bit sample channel: 6 lanes carry 3
      // sample channels. A single lane still gets one sample channel.
      std::vector<uint8_t> pcm = Audio(frames, channels / 2 ? channels / 2 : 1);
      EXPECT_EQ(RoundTrip(d, p, pcm), pcm) << channels << " channels " << frames;
      // The length need not be a multiple of the channel count: 31 * 3 = 93 bytes leave one over
      // with four channels.
      std::vector<uint8_t> noise = RandomBytes(frames * 3, channels);
      EXPECT_EQ(RoundTrip(d, p, noise), noise) << channels << " channels noise";
    }
  }
  BuiltinFilterParams p;
  p.type = BuiltinAudio;
  p.channels = 4;
  std::vector<uint8_t> big = Audio(40000, 2);
  big.resize(kMaxAppendFilterBlock - 1);
  EXPECT_EQ(RoundTrip(d, p, big), big);
}

TEST(FilterTransforms, EscapeRoundTrips) {
  Decoder d(BuiltinEscape);
  bool escaped[256] = {};
  // 0xFF makes the shifted value wrap around, and 0xE2 would shift onto the escape byte 2 itself.
  escaped[0x41] = escaped[0xE2] = escaped[0xFF] = escaped[0] = true;
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const bool* set;
  } cases[] = {
      {"empty", {}, nullptr},
      {"only twos", std::vector<uint8_t>(100, 2), nullptr},
      {"ends with two", {1, 2, 3, 2}, nullptr},
      {"escaped set", {0x41, 0xE2, 0xFF, 0, 2, 7}, escaped},
      {"random", RandomBytes(50000, 3), escaped},
  };
  for (const Case& c : cases) {
    BuiltinFilterParams p;
    p.type = BuiltinEscape;
    p.escaped = c.set;
    EXPECT_EQ(RoundTrip(d, p, c.data), c.data) << c.name;
  }
  std::vector<uint8_t> enc = EncodeEscapeBlock(cases[3].data.data(), 6, escaped);
  // An escaped byte becomes 2 and the byte plus 0x20: 0x41 gives 2, 0x61 and 0xFF wraps to 2,
  // 0x1F. A literal 2 is doubled. 0xE2 stays plain although it is in the set, because 0xE2 + 0x20
  // is 2 and would read back as a literal 2.
  EXPECT_EQ(enc, (std::vector<uint8_t>{2, 0x61, 0xE2, 2, 0x1F, 2, 0x20, 2, 2, 7}));
}

TEST(FilterTransforms, ParameterChecks) {
  std::vector<uint8_t> data(100, 1);
  std::vector<uint8_t> big(kMaxAppendFilterBlock, 1);
  std::vector<uint8_t> huge(kMaxInPlaceFilterBlock, 1);
  auto params = [](BuiltinFilterType t, uint32_t channels, uint32_t width) {
    BuiltinFilterParams p;
    p.type = t;
    p.channels = channels;
    p.width = width;
    return p;
  };
  EXPECT_THROW(EncodeBuiltinBlock(params(BuiltinDelta, 0, 0), data.data(), data.size()), std::invalid_argument);
  EXPECT_THROW(EncodeBuiltinBlock(params(BuiltinAudio, 0, 0), data.data(), data.size()), std::invalid_argument);
  // A line width must be a nonzero multiple of three; 10 breaks the second condition, 0 in the
  // next check the first.
  EXPECT_THROW(EncodeBuiltinBlock(params(BuiltinRgb, 0, 10), data.data(), data.size()), std::invalid_argument);
  EXPECT_THROW(EncodeBuiltinBlock(params(BuiltinRgb, 0, 0), data.data(), data.size()), std::invalid_argument);
  // The size limits are exclusive: a block of exactly the limit is refused, while the round trips
  // above pass with one byte less.
  EXPECT_THROW(EncodeBuiltinBlock(params(BuiltinDelta, 2, 0), big.data(), big.size()), std::invalid_argument);
  EXPECT_THROW(EncodeBuiltinBlock(params(BuiltinE8, 0, 0), huge.data(), huge.size()), std::invalid_argument);
  EXPECT_THROW(EncodeBuiltinBlock(params(BuiltinNone, 0, 0), data.data(), data.size()), std::invalid_argument);
  // The input is below the limit, but each 2 is written as two bytes, so the encoded block reaches
  // it. The check must look at the output size as well.
  std::vector<uint8_t> twos(kMaxAppendFilterBlock / 2, 2);
  EXPECT_THROW(EncodeBuiltinBlock(params(BuiltinEscape, 0, 0), twos.data(), twos.size()), std::invalid_argument);

  FilterRegisterSet rgb = BuiltinFilterRegisters([] {
    BuiltinFilterParams p;
    p.type = BuiltinRgb;
    p.width = 300;
    p.firstRed = 2;
    return p;
  }());
  EXPECT_EQ(rgb.mask, 3u);
  // Register 0 carries the line width plus 3: 300 becomes 303.
  EXPECT_EQ(rgb.values[0], 303u);
  EXPECT_EQ(rgb.values[1], 2u);
  EXPECT_EQ(BuiltinFilterRegisters(params(BuiltinDelta, 5, 0)).values[0], 5u);
  // The x86 filter sets no registers of its own, so the channel count is ignored.
  EXPECT_EQ(BuiltinFilterRegisters(params(BuiltinE8, 5, 0)).mask, 0u);
}

TEST(FilterTransforms, ProgramsWithChosenLengthAndCrc) {
  std::mt19937 rng(123);
  for (int i = 0; i < 40; ++i) {
    // Lengths run from 6, the shortest accepted, to 305.
    uint32_t length = 6 + rng() % 300;
    uint32_t crc = rng();
    std::vector<uint8_t> code = MakeProgramWithCrc(length, crc, uint32_t(i));
    ASSERT_EQ(code.size(), length);
    // The CRC starts from all ones and is inverted at the end, as is usual for CRC-32.
    EXPECT_EQ(~UpdateCrc32(0xFFFFFFFFu, code.data(), length), crc);
    uint8_t check = 0;
    // The first byte of a program must be the XOR of all the others, so the CRC has to be met
    // without breaking this check byte.
    for (size_t k = 1; k < code.size(); ++k) check ^= code[k];
    EXPECT_EQ(code[0], check);
    EXPECT_EQ(MakeProgramWithCrc(length, crc, uint32_t(i)), code);  // deterministic
  }
  EXPECT_THROW(MakeProgramWithCrc(5, 0, 0), std::invalid_argument);
  EXPECT_THROW(BuiltinFilterProgram(BuiltinNone), std::invalid_argument);
}

}  // namespace

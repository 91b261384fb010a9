// Content-based choice of the coding, and the packer entry point round-tripped through the
// decoder for every kind of content, alone and in solid sequences.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "pack/method_choice.h"
#include "tests/support/media_files.h"
#include "tests/pack/lz_codec_support.h"

namespace {

std::vector<uint8_t> TextFile(uint32_t seed, size_t n) {
  DataMaker m(seed);
  m.Text(n);
  return m.out;
}

// Builds an executable in miniature: 0x200 header bytes, then random opcodes in which about one
// byte in six starts an E8 call. A call adds five bytes at once, so the result can run up to four
// bytes past n, and it is never shorter than 0x200.
std::vector<uint8_t> ExecutableFile(uint32_t seed, size_t n) {
  DataMaker m(seed);
  m.out.assign(0x200, 0);
  m.out[0] = 'M';
  m.out[1] = 'Z';
  // The field at offset 60 of an MZ header holds the position of the PE signature, so this value
  // and the copy to 0x80 below must agree.
  Put32(m.out, 60, 0x80);
  std::memcpy(m.out.data() + 0x80, "PE\0\0", 4);
  while (m.out.size() < n) {
    const uint32_t r = m.Next();
    if (r % 6 == 0) {
      m.out.push_back(0xE8);
      // Calls go to 100 destinations, 0x2000 to 0x2630, stored relative to the operand's own
      // position, so the same destination gives different bytes at each call. With the opcode at
      // 0x3000 and destination 0x2000, the operand is 0x2000 - 0x3001 = 0xFFFFEFFF. Adding the
      // position back makes the operands repeat, which is what an E8 filter gains from.
      const uint32_t target = 0x2000 + (m.Next() % 100) * 16 - uint32_t(m.out.size());
      for (int k = 0; k < 4; k++) m.out.push_back(uint8_t(target >> (8 * k)));
    } else {
      static const uint8_t kOps[] = {0x8B, 0x89, 0x83, 0xC3, 0x55, 0x5D, 0x0F, 0x85, 0x74, 0x00};
      m.out.push_back(kOps[r % 10]);
    }
  }
  return m.out;
}

// Fills each colour channel with its own gradient, rising by 1, 2 or 3 per pixel and by 2 per
// line, plus noise of 0 to 2, modulo 256. A byte is thus close to the one three places before it
// but not to its direct neighbour. Byte x = 4 of line y = 1 is pixel 1, channel 1: 1 * 2 + 2 +
// noise, so 4 to 6.
std::vector<uint8_t> BitmapFile(uint32_t width, uint32_t height) {
  const uint32_t line = BitmapLine(width);
  std::vector<uint8_t> b = BlankBitmap(width, height);
  DataMaker m(9);
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width * 3; x++) b[54 + size_t(y) * line + x] = uint8_t((x / 3) * (1 + x % 3) + y * 2 + m.Next() % 3);
  return b;
}

// Writes 16-bit stereo frames of four bytes after a 44-byte header. The left channel is a random
// walk in steps of -100 to 100 and the right follows at half its height plus 0 to 49, so samples
// are predictable from earlier ones and from the other channel.
std::vector<uint8_t> WaveFile(uint32_t frames) {
  std::vector<uint8_t> b = BlankWave(frames);
  DataMaker m(10);
  int left = 0, right = 0;
  for (uint32_t i = 0; i < frames; i++) {
    left += int(m.Next() % 201) - 100;
    right = left / 2 + int(m.Next() % 50);
    // The mask keeps the low 16 bits in two's complement, so -100 is stored as 0xFF9C, and a walk
    // that leaves the 16-bit range wraps instead of being clamped.
    Put16(b, 44 + size_t(i) * 4, uint32_t(left) & 0xFFFF);
    Put16(b, 46 + size_t(i) * 4, uint32_t(right) & 0xFFFF);
  }
  return b;
}

std::vector<uint8_t> NoiseFile(size_t n) {
  DataMaker m(12);
  m.Random(n);
  return m.out;
}

// One input with the plan expected for it. BuiltinNone in filter means that the plan must hold no
// filter at all, while BuiltinAudio also admits a delta filter.
struct KindCase {
  const char* name;
  std::vector<uint8_t> data;
  ContentKind kind;
  bool ppm;
  BuiltinFilterType filter;
};

// The order matters to the solid round trip, which packs the list as one sequence: it begins with
// an empty file, and text is the only entry expected to use PPM. The two bitmaps differ in
// padding: 200 pixels take 600 bytes, a multiple of four, while 201 take 603 and are padded to
// 604, so the three-byte pixel rhythm breaks at every line end.
std::vector<KindCase> KindCases() {
  std::vector<uint8_t> elf = ExecutableFile(2, 50000);
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // would become part of it. The copy replaces the MZ mark and leaves the code bytes as they are.
  std::memcpy(elf.data(), "\x7f" "ELF", 4);
  return {
      {"empty", {}, ContentKind::Empty, false, BuiltinNone},
      {"text", TextFile(1, 50000), ContentKind::Text, true, BuiltinNone},
      {"PE executable", ExecutableFile(1, 80000), ContentKind::Executable, false, BuiltinE8},
      {"ELF executable", elf, ContentKind::Executable, false, BuiltinE8},
      {"24-bit bitmap", BitmapFile(200, 150), ContentKind::Image, false, BuiltinRgb},
      {"24-bit bitmap with padded lines", BitmapFile(201, 100), ContentKind::Image, false, BuiltinDelta},
      {"PCM wave", WaveFile(60000), ContentKind::Audio, false, BuiltinAudio},
      {"noise", NoiseFile(60000), ContentKind::Binary, false, BuiltinNone},
  };
}

TEST(MethodChoice, ContentDecidesTheCoding) {
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(int(AnalyzeContent(c.data.data(), c.data.size()).kind), int(c.kind));
    const FilePlan plan = ChoosePlan(c.data.data(), c.data.size(), PackOptions(), nullptr);
    // A plan may have no segments, which counts as not using PPM.
    const bool ppm = !plan.segments.empty() && plan.segments[0].ppm;
    EXPECT_EQ(ppm, c.ppm);
    if (c.filter == BuiltinNone) {
      EXPECT_TRUE(plan.filters.empty());
    } else if (c.filter == BuiltinAudio) {
      ASSERT_EQ(plan.filters.size(), 1u);
      const BuiltinFilterType t = plan.filters[0].steps[0].type;
      EXPECT_TRUE(t == BuiltinAudio || t == BuiltinDelta);
      // Four channels for stereo because the filter works on bytes: each byte of a four-byte frame
      // is compared with the same byte of earlier frames. The start of 44 leaves the header out.
      EXPECT_EQ(plan.filters[0].steps[0].channels, 4u);
      EXPECT_EQ(plan.filters[0].start, 44u);
    } else {
      ASSERT_EQ(plan.filters.size(), 1u);
      EXPECT_EQ(plan.filters[0].steps[0].type, c.filter);
    }
  }
}

TEST(MethodChoice, NoiseIsToldApartFromPackableData) {
  std::vector<uint8_t> twice = NoiseFile(40000);
  twice.insert(twice.end(), twice.begin(), twice.end());  // repeats itself: packable
  std::vector<uint8_t> skewed = NoiseFile(60000);
  for (auto& b : skewed) b &= 0x7F;  // seven bits per byte: packable
  std::vector<uint8_t> png = NoiseFile(1500);
  std::memcpy(png.data(), "\x89PNG\r\n\x1a\n", 8);
  std::vector<uint8_t> pngText = TextFile(5, 1500);
  // Only six of the eight signature bytes are written and the text continues after them, so a
  // check that stopped at the PNG letters would wrongly report this file as incompressible.
  std::memcpy(pngText.data(), "\x89PNG\r\n", 6);  // the signature cut short
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    bool incompressible;
  } cases[] = {
      {"noise", NoiseFile(200000), true},         {"small noise", NoiseFile(5000), true},
      {"noise shorter than a sample", NoiseFile(1000), false},
      {"noise repeated", twice, false},           {"seven-bit noise", skewed, false},
      {"small PNG", png, true},                   {"small text with a PNG-like start", pngText, false},
      {"text", TextFile(4, 100000), false},       {"bitmap", BitmapFile(200, 100), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LooksIncompressible(c.data.data(), c.data.size()), c.incompressible) << c.name;
  }
}

// Text goes to PPM only where PPM saves enough over LZ: prose does; base64 lines of random
// bytes, where neither finds more than the 6 bits per character, do not.
TEST(FilePacker, PpmOnlyWherePpmPays) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> base64;
  DataMaker random(23);
  // Whole lines of 77 bytes are added, so the data ends at 3897 lines or 300069 bytes. At 6 bits
  // per character a line cannot be expected to take less than about 57 bytes.
  while (base64.size() < 300000) {
    for (int i = 0; i < 76; i++) base64.push_back(uint8_t(kDigits[random.Next() % 64]));
    base64.push_back('\n');
  }
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    bool ppm;
  } cases[] = {
      {"prose", TextFile(20, 300000), true},
      {"base64", base64, false},
      {"small text, not measured", TextFile(22, kPpmTrialMinimum - 1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackOptions options;
    options.level = 5;
    FilePacker packer(options);
    const std::vector<uint8_t> packed = packer.Pack(c.data, false);
    const FilePlan& plan = packer.LastPlan();
    EXPECT_EQ(!plan.segments.empty() && plan.segments[0].ppm, c.ppm);
    DecoderSession session;
    EXPECT_TRUE(session.Decode(packed, c.data.size(), false, 29) == c.data);
  }
}

// Each level packs every kind of content at least as small as the level below it, within
// 0.1 %: a lazy parse is not monotone in the chain depth (this bitmap comes out 22 bytes
// larger at -m5 than at -m4). Against gzip -9 the levels are compared on the real corpus by
// bench/pack_bench.sh; on a text of twenty words in random order, unlike any file of the
// corpus, every level is larger than zlib's best.
TEST(FilePacker, NoLevelLosesToALowerOne) {
  const struct {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"text", TextFile(30, 200000)},
      {"executable", ExecutableFile(31, 200000)},
      {"bitmap", BitmapFile(300, 200)},
      {"wave", WaveFile(50000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t below = SIZE_MAX;
    for (int level = 1; level <= 5; level++) {
      PackOptions options;
      options.level = level;
      // Levels 1 to 3 are held to LZ, so the step from 3 to 4 is also where text may change over
      // to PPM.
      options.method = level >= 4 ? MethodPolicy::Automatic : MethodPolicy::LzOnly;
      FilePacker packer(options);
      const size_t size = packer.Pack(c.data, false).size();
      // SIZE_MAX stands for no lower level yet; level 1 passes with any size, and the margin is
      // not added to it because the sum would wrap. After 50000 bytes the next level may take up
      // to 50050; below 1000 bytes the margin rounds down to nothing.
      EXPECT_LE(size, below == SIZE_MAX ? below : below + below / 1000) << "level " << level;
      below = size;
    }
  }
}

// Each policy is tried on content that by default gets the opposite: text for LZ only, an
// executable for no filters and for PPM only.
TEST(MethodChoice, PoliciesOverrideTheContent) {
  const std::vector<uint8_t> text = TextFile(3, 20000);
  PackOptions lz;
  lz.method = MethodPolicy::LzOnly;
  FilePlan plan = ChoosePlan(text.data(), text.size(), lz, nullptr);
  EXPECT_TRUE(plan.segments.empty() || !plan.segments[0].ppm);
  const std::vector<uint8_t> exe = ExecutableFile(3, 20000);
  PackOptions noFilters;
  noFilters.filters = false;
  EXPECT_TRUE(ChoosePlan(exe.data(), exe.size(), noFilters, nullptr).filters.empty());
  PackOptions ppm;
  ppm.method = MethodPolicy::PpmOnly;
  plan = ChoosePlan(exe.data(), exe.size(), ppm, nullptr);
  ASSERT_FALSE(plan.segments.empty());
  EXPECT_TRUE(plan.segments[0].ppm);
}

TEST(FilePacker, EveryKindRoundTripsAloneAndSolid) {
  const std::vector<KindCase> cases = KindCases();
  for (int version : {29, 36}) {
    for (bool solid : {false, true}) {
      SCOPED_TRACE(std::string(solid ? "solid" : "separate") + " version " + std::to_string(version));
      // Packer and session live through both rounds, because solid files build on the state left
      // by earlier ones. The two must see the same files in the same order with the same continues
      // flag.
      FilePacker packer;
      DecoderSession session;
      for (int round = 0; round < 2; round++) {
        for (size_t i = 0; i < cases.size(); i++) {
          SCOPED_TRACE(cases[i].name);
          // Only the very first file of a solid run starts afresh; the first file of the second
          // round already continues.
          const bool continues = solid && (round > 0 || i > 0);
          const std::vector<uint8_t> packed = packer.Pack(cases[i].data, continues, version);
          EXPECT_EQ(int(packer.LastKind()), int(cases[i].kind));
          const std::vector<uint8_t> got = session.Decode(packed, cases[i].data.size(), continues, version);
          ASSERT_EQ(got.size(), cases[i].data.size());
          EXPECT_TRUE(got == cases[i].data);
          EXPECT_EQ(session.Crc(), WriterCrc32(cases[i].data));
          if (cases[i].kind == ContentKind::Image || cases[i].kind == ContentKind::Executable) {
            EXPECT_LT(packed.size(), cases[i].data.size());
          }
        }
      }
      if (solid) {
        EXPECT_EQ(packer.Stats().ppmNewModels, 1u);  // later text continues the model
      }
    }
  }
}

TEST(FilePacker, FiltersMakeStructuredDataSmaller) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {{"executable", ExecutableFile(5, 300000)}, {"bitmap", BitmapFile(300, 200)}, {"wave", WaveFile(80000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackOptions plain;
    plain.filters = false;
    // Two packers per case, so neither result profits from data the other has packed.
    FilePacker with, without(plain);
    EXPECT_LT(with.Pack(c.data, false).size(), without.Pack(c.data, false).size());
  }
}

TEST(FilePacker, MisleadingHeadersStillPack) {
  std::vector<uint8_t> wideBitmap = BitmapFile(40, 40);
  Put32(wideBitmap, 18, 0x7FFFFFFF);  // width far beyond the data
  std::vector<uint8_t> tallBitmap = BitmapFile(40, 40);
  // Read as a signed number this is -2147483648, whose negation does not fit in 32 bits, so a
  // plain sign change for top-down bitmaps would overflow.
  Put32(tallBitmap, 22, 0x80000000);  // most negative height
  std::vector<uint8_t> farPixels = BitmapFile(40, 40);
  Put32(farPixels, 10, 0xFFFFFFF0);  // pixel data beyond the end
  std::vector<uint8_t> longWave = WaveFile(1000);
  Put32(longWave, 40, 0xFFFFFFF0);  // data chunk longer than the file
  std::vector<uint8_t> loopingWave = WaveFile(1000);
  // The fmt body starts at 20, and 20 + 0xFFFFFFF8 is 12 in 32 bits, the start of the same chunk.
  // A walk in 32-bit arithmetic would return there forever.
  Put32(loopingWave, 16, 0xFFFFFFF8);  // fmt chunk size that wraps the walk
  std::vector<uint8_t> hugeFrame = WaveFile(1000);
  Put16(hugeFrame, 32, 0);  // no bytes per frame
  // Just long enough to hold the field at 60 to 63, which then points far outside the 70 bytes.
  std::vector<uint8_t> shortPe(70, 0);
  shortPe[0] = 'M';
  shortPe[1] = 'Z';
  Put32(shortPe, 60, 0xFFFFFFFF);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"bitmap width beyond the data", wideBitmap},   {"bitmap height most negative", tallBitmap},
      {"bitmap pixels beyond the end", farPixels},    {"wave data chunk beyond the end", longWave},
      {"wave chunk size wrapping", loopingWave},      {"wave without frame size", hugeFrame},
      {"executable header pointing outside", shortPe}, {"bitmap header alone", std::vector<uint8_t>(wideBitmap.begin(), wideBitmap.begin() + 54)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    FilePacker packer;
    std::vector<uint8_t> packed;
    ASSERT_NO_THROW(packed = packer.Pack(c.second, false));
    DecoderSession session;
    const std::vector<uint8_t> got = session.Decode(packed, c.second.size(), false);
    EXPECT_TRUE(got == c.second);
  }
}

TEST(FilePacker, RejectsOtherVersions) {
  FilePacker packer;
  const std::vector<uint8_t> data = TextFile(1, 100);
  EXPECT_THROW(packer.Pack(data, false, 20), std::invalid_argument);
}

}  // namespace

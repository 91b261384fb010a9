// The built-in filters against plain forms written out step by step: the image filter's
// side-by-side channels (widths whose line is a whole number of pixels) and its block-wise
// green correction against the channel-by-channel order with masked neighbour reads, and the
// audio filter's channels decoded side by side, with their error sums taken per stretch,
// against the byte-by-byte prediction and weight adaptation; over random, smooth and
// structured data, tables of edge and hostile parameters, and leftover memory. Each runs
// once on the SSE2 paths (where the processor has them) and once on the scalar ones, and the
// image filter also on its SSE4.1 path.
#include <gtest/gtest.h>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstring>
#include <random>
#include <vector>

#include "pack/filter_transforms.h"
#include "platform/cpu_features.h"
#include "tests/support/plain_filters.h"
#include "unpack/format/builtin_filters.h"
#include "unpack/format/filter_machine.h"

namespace {

using plain_filters::PlainAudioFilter;
using plain_filters::PlainImageFilter;

// The parameter: whether the SSE2 paths are asked for.
class FilterFastPaths : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    LimitCpuFeatures(GetParam() ? kAllCpuFeatures : kAllCpuFeatures & ~CpuSse2);
    if (BuiltinFiltersUseSse2() != GetParam()) GTEST_SKIP() << "no SSE2 paths on this processor or build";
  }
  void TearDown() override { LimitCpuFeatures(kAllCpuFeatures); }
};

INSTANTIATE_TEST_SUITE_P(FilterPaths, FilterFastPaths, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Sse2" : "Scalar"; });

// The image filter's paths: SSE4.1, SSE2 and scalar, chosen by the features that the processor
// shows.
struct ImagePath {
  const char* name;
  uint32_t features;
  bool sse2, sse41;  // the paths this one must take
};
const ImagePath kImagePaths[] = {
    {"Sse41", kAllCpuFeatures, true, true},
    {"Sse2", kAllCpuFeatures & ~CpuSse41, true, false},
    {"Scalar", kAllCpuFeatures & ~CpuSse2, false, false},
};

void PrintTo(const ImagePath& path, std::ostream* os) { *os << path.name; }

class ImageFastPaths : public testing::TestWithParam<ImagePath> {
 protected:
  void SetUp() override {
    LimitCpuFeatures(GetParam().features);
    if (BuiltinFiltersUseSse2() != GetParam().sse2 || BuiltinImageFilterUsesSse41() != GetParam().sse41)
      GTEST_SKIP() << "this path is not on this processor or build";
  }
  void TearDown() override { LimitCpuFeatures(kAllCpuFeatures); }
};

INSTANTIATE_TEST_SUITE_P(ImagePaths, ImageFastPaths, testing::ValuesIn(kImagePaths),
                         [](const testing::TestParamInfo<ImagePath>& info) { return info.param.name; });

TEST(FilterPathChoice, ImageSse41ExactlyWhereTheProcessorHasIt) {
  bool has = false;
#if defined(__i386__) || defined(__x86_64__)
  unsigned a, b, c, d;
  has = __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 19)) != 0;
#endif
  EXPECT_EQ(has, BuiltinImageFilterUsesSse41());
  for (uint32_t hidden : {uint32_t(CpuSse41), uint32_t(CpuSse2)}) {
    LimitCpuFeatures(kAllCpuFeatures & ~hidden);
    EXPECT_FALSE(BuiltinImageFilterUsesSse41()) << "hidden " << hidden;
  }
  LimitCpuFeatures(kAllCpuFeatures);
  EXPECT_EQ(has, BuiltinImageFilterUsesSse41());
}

TEST(FilterPathChoice, Sse2ExactlyWhereTheProcessorHasIt) {
  bool has = false;
#if defined(__i386__) || defined(__x86_64__)
  unsigned a, b, c, d;
  has = __get_cpuid(1, &a, &b, &c, &d) && (d & (1u << 26)) != 0;
#endif
#if !defined(__i386__) && !defined(__x86_64__)
  has = false;
#endif
  EXPECT_EQ(has, BuiltinFiltersUseSse2());
  RecordProperty("sse2", has ? "chosen" : "absent");
  LimitCpuFeatures(kAllCpuFeatures & ~CpuSse2);
  EXPECT_FALSE(BuiltinFiltersUseSse2());
  LimitCpuFeatures(kAllCpuFeatures);
  EXPECT_EQ(has, BuiltinFiltersUseSse2());
}

TEST_P(ImageFastPaths, ImageChannelsSideBySideMatchThePlainOrder) {
  std::mt19937 rng(23);
  const size_t memorySize = kFilterMemorySize + 4;
  std::vector<uint8_t> fast(memorySize);
  std::vector<uint8_t> plain(memorySize);
  for (int round = 0; round < 600; round++) {
    const int32_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 100, 1 + int32_t(rng() % 4000), 0x1DFFF};
    const int32_t n = sizes[rng() % 10];
    // Whole-pixel lines (including lines of 0 and 1 pixels), other widths, and hostile ones.
    const uint32_t pixels = rng() % 300;
    const uint32_t widths[] = {3 * pixels + 3, 3 * pixels + 3, 3 * pixels + 4, 3 * pixels + 5,
                               uint32_t(rng() % 8), uint32_t(n) + 3, 0x7FFFFFFFu, uint32_t(0xFFFFFFF0u + rng() % 16)};
    const uint32_t width = widths[rng() % 8];
    const uint32_t firstRed = rng() % 4 == 0 ? uint32_t(rng()) : rng() % 3;
    // Smooth data (the prediction picks every neighbour) or noise; stale bytes behind it.
    const bool smooth = rng() % 2 == 0;
    for (size_t i = 0; i < memorySize; i++) fast[i] = uint8_t(smooth ? (i / 7 + (rng() % 3)) : rng());
    plain = fast;
    uint32_t registers[8] = {width, firstRed, 0, 0, uint32_t(n), 0, 0, 0};
    RunBuiltinFilter(BuiltinRgb, fast.data(), registers);
    PlainImageFilter(plain.data(), n, width, firstRed);
    ASSERT_EQ(0, memcmp(fast.data(), plain.data(), kFilterGlobalAddress))
        << "round " << round << " n " << n << " width " << width << " first red " << firstRed;
  }
}

// Every input of the prediction (previous, upper and upper-left byte: 2^24 of them) through
// the filter, in pictures built for it: rows that run through all pairs of neighbouring bytes
// (pieces of a sequence that holds every pair of bytes once) alternate with rows whose left
// neighbours take every value, position by position, over 256 such rows. The three channels
// share the pieces out among them. Each block is packed by the packer's own encoder and must
// come back whole; the pictures are checked to hold every input.
struct ImageProbes {
  static constexpr int32_t kRowPixels = 1024;
  static constexpr int32_t kRowBytes = 3 * kRowPixels;
  static constexpr int32_t kProbeRows = 19;  // a block: upper, probe, upper, ..., probe, upper
  static constexpr int32_t kBlock = (2 * kProbeRows + 1) * kRowBytes;
  std::vector<std::vector<uint8_t>> plain, packed;
  std::vector<uint64_t> seen = std::vector<uint64_t>(1 << 18);  // a bit per (left, upper, upper-left)

  ImageProbes() {
    // Lyndon words of one and two bytes in order: cyclically, every pair of bytes once.
    std::vector<uint8_t> pairs;
    for (int a = 0; a < 256; ++a) {
      pairs.push_back(uint8_t(a));
      for (int b = a + 1; b < 256; ++b) {
        pairs.push_back(uint8_t(a));
        pairs.push_back(uint8_t(b));
      }
    }
    // Piece s covers pairs s * (kRowPixels - 1) on; channel c takes the pieces s = c mod 3,
    // each with 256 probe rows.
    const int pieces = (65536 + kRowPixels - 2) / (kRowPixels - 1);
    std::vector<std::pair<int, int>> work[3];
    for (int s = 0; s < pieces; ++s)
      for (int k = 0; k < 256; ++k) work[s % 3].push_back({s, k});
    const size_t rows = work[0].size();
    for (size_t first = 0; first < rows; first += kProbeRows) {
      // The prediction's own bytes d, then the stored picture: green added to red and blue.
      std::vector<uint8_t> d(kBlock);
      for (int32_t q = 0; q < kProbeRows; ++q) {
        uint8_t* upper = d.data() + 2 * q * kRowBytes;
        uint8_t* probe = upper + kRowBytes;
        for (int c = 0; c < 3; ++c) {
          const std::pair<int, int> item = work[c][(first + size_t(q)) % work[c].size()];
          for (int32_t x = 0; x < kRowPixels; ++x) {
            upper[3 * x + c] = pairs[size_t(item.first * (kRowPixels - 1) + x) % pairs.size()];
            probe[3 * x + c] = uint8_t(x + 1 + item.second);
          }
          for (int32_t x = 1; x < kRowPixels; ++x) {
            const uint32_t input = uint32_t(probe[3 * x - 3 + c]) << 16 | uint32_t(upper[3 * x + c]) << 8 |
                                   upper[3 * x - 3 + c];
            seen[input >> 6] |= uint64_t(1) << (input & 63);
          }
        }
      }
      std::vector<uint8_t> picture = d;
      for (int32_t i = 0; i < kBlock; i += 3) {
        picture[i] = uint8_t(d[i] + d[i + 1]);
        picture[i + 2] = uint8_t(d[i + 2] + d[i + 1]);
      }
      BuiltinFilterParams params;
      params.type = BuiltinRgb;
      params.width = kRowBytes;
      params.firstRed = 0;
      packed.push_back(EncodeBuiltinBlock(params, picture.data(), picture.size()));
      plain.push_back(std::move(picture));
    }
  }
};

TEST_P(ImageFastPaths, ImageEveryPredictionInputComesBackWhole) {
  static const ImageProbes probes;
  for (uint64_t bits : probes.seen) ASSERT_EQ(~uint64_t(0), bits) << "an input the pictures miss";
  std::vector<uint8_t> memory(kFilterMemorySize + 4);
  for (size_t b = 0; b < probes.packed.size(); ++b) {
    const std::vector<uint8_t>& block = probes.packed[b];
    ASSERT_EQ(size_t(ImageProbes::kBlock), block.size());
    memcpy(memory.data(), block.data(), block.size());
    uint32_t registers[8] = {ImageProbes::kRowBytes + 3, 0, 0, 0, uint32_t(block.size()), 0, 0, 0};
    RunBuiltinFilter(BuiltinRgb, memory.data(), registers);
    ASSERT_EQ(0, memcmp(memory.data() + block.size(), probes.plain[b].data(), block.size())) << "block " << b;
  }
}

TEST_P(FilterFastPaths, AudioMatchesThePlainSteps) {
  std::mt19937 rng(31);
  const size_t memorySize = kFilterMemorySize + 4;
  std::vector<uint8_t> fast(memorySize);
  std::vector<uint8_t> plain(memorySize);
  for (int round = 0; round < 400; round++) {
    // Channels of 32 * q + 0..2 bytes put the weight updates at the ends of a channel.
    const int32_t stretches = int32_t((32 * (1 + rng() % 4) + rng() % 3) * (1 + rng() % 4) + rng() % 4);
    const int32_t sizes[] = {0, 1, 5, 33, 100, stretches, 1 + int32_t(rng() % 20000), 0x1DFFF};
    const int32_t n = sizes[rng() % 8];
    const int32_t channelChoices[] = {1, 2, 3, 4, 6, 1 + int32_t(rng() % 40), n + 1, -1, 0x7FFFFFFF};
    const int32_t channels = channelChoices[rng() % 9];
    // Smooth waves (the weights move) or noise.
    const bool smooth = rng() % 2 == 0;
    for (size_t i = 0; i < memorySize; i++)
      fast[i] = uint8_t(smooth ? int(40 * __builtin_sin(double(i) / (3 + round % 17))) + int(rng() % 5) : int(rng()));
    plain = fast;
    uint32_t registers[8] = {uint32_t(channels), 0, 0, 0, uint32_t(n), 0, 0, 0};
    RunBuiltinFilter(BuiltinAudio, fast.data(), registers);
    PlainAudioFilter(plain.data(), n, channels);
    ASSERT_EQ(0, memcmp(fast.data(), plain.data(), kFilterGlobalAddress))
        << "round " << round << " n " << n << " channels " << channels;
  }
}

// Ways to fill the whole machine memory (block, stale bytes behind it, global area).
enum Fill { FillNoise, FillSmooth, FillConstant, FillExtremes, FillRamp };
const Fill kFills[] = {FillNoise, FillSmooth, FillConstant, FillExtremes, FillRamp};

void FillMemory(std::vector<uint8_t>& memory, Fill fill, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < memory.size(); i++) {
    switch (fill) {
      case FillNoise: memory[i] = uint8_t(rng()); break;
      // Waves with a little noise: the weights and predictions move.
      case FillSmooth: memory[i] = uint8_t(int(50 * __builtin_sin(double(i) / 9)) + int(rng() % 5)); break;
      // One byte throughout: the weights run into their limits.
      case FillConstant: memory[i] = uint8_t(0xF0 + seed % 3); break;
      // 0x80 and 0x7F: deltas of -128 and 127, the largest sums.
      case FillExtremes: memory[i] = (i / (1 + seed % 3)) % 2 ? 0x80 : 0x7F; break;
      case FillRamp: memory[i] = uint8_t(i * 7 / 5); break;
    }
  }
}

struct Runner {
  std::vector<uint8_t> fast = std::vector<uint8_t>(kFilterMemorySize + 4);
  std::vector<uint8_t> plain = std::vector<uint8_t>(kFilterMemorySize + 4);
  // Memory filled in one of the ways (three variants of each, made once).
  void Prepare(Fill fill, uint32_t seed) {
    static std::vector<std::vector<uint8_t>> made(3 * 5);
    std::vector<uint8_t>& m = made[3 * fill + seed % 3];
    if (m.empty()) {
      m.resize(kFilterMemorySize + 4);
      FillMemory(m, fill, seed % 3);
    }
    fast = m;
    plain = m;
  }
  // Everything below the global area must agree (nothing written outside the output).
  bool Same() const { return memcmp(fast.data(), plain.data(), kFilterGlobalAddress) == 0; }
};

TEST_P(ImageFastPaths, ImageOverATableOfWidthsFirstRedBytesAndSizes) {
  Runner run;
  // Sizes around the vector paths' blocks of 16 pixels (48 bytes) too.
  const int32_t sizes[] = {0, 1, 2, 3, 6, 47, 48, 49, 50, 51, 97, 98, 99, 196, 199, 391, 1000, 4801, 0x1DFFF};
  uint32_t seed = 0;
  for (int32_t n : sizes) {
    const uint32_t widths[] = {0, 1, 2, 3, 4, 5, 6, 9, 12, 13, 3 * 7 + 3, 3 * 160 + 3, 3 * 161 + 4,
                               uint32_t(n), uint32_t(n) + 3, uint32_t(n) + 6, 0x7FFFFFFFu,
                               0x80000000u, 0x80000003u, 0xFFFFFFFDu, 0xFFFFFFFFu};
    const uint32_t firstReds[] = {0, 1, 2, 3, 4, 47, uint32_t(n) - 3, uint32_t(n) - 2,
                                  uint32_t(n), 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t width : widths) {
      for (uint32_t firstRed : firstReds) {
        const Fill fill = kFills[seed % 5];
        run.Prepare(fill, seed++);
        uint32_t registers[8] = {width, firstRed, 0, 0, uint32_t(n), 0, 0, 0};
        RunBuiltinFilter(BuiltinRgb, run.fast.data(), registers);
        PlainImageFilter(run.plain.data(), n, width, firstRed);
        ASSERT_TRUE(run.Same()) << "n " << n << " width " << width << " first red " << firstRed
                                << " fill " << fill;
      }
    }
  }
}

TEST_P(FilterFastPaths, AudioOverATableOfChannelCountsAndChannelLengths) {
  Runner run;
  // Channel lengths around the 32-byte stretches; channels of one block differ by at most one
  // byte, so the side-by-side part ends at the shortest one.
  const int64_t lengths[] = {1, 2, 3, 31, 32, 33, 34, 35, 64, 65, 66, 97, 129, 1000};
  const int32_t channelCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16, 31};
  uint32_t seed = 0;
  for (int32_t channels : channelCounts) {
    for (int64_t length : lengths) {
      for (int32_t extra : {0, 1, channels - 1}) {
        const int64_t n64 = channels * (length - 1) + 1 + extra;  // the first channel has `length` bytes
        if (n64 >= 0x1E000) continue;
        const int32_t n = int32_t(n64);
        const Fill fill = kFills[seed % 5];
        run.Prepare(fill, seed++);
        uint32_t registers[8] = {uint32_t(channels), 0, 0, 0, uint32_t(n), 0, 0, 0};
        RunBuiltinFilter(BuiltinAudio, run.fast.data(), registers);
        PlainAudioFilter(run.plain.data(), n, channels);
        ASSERT_TRUE(run.Same()) << "n " << n << " channels " << channels << " fill " << fill;
      }
    }
  }
  // Channel counts from the block's own size, hostile ones, and the largest blocks.
  for (int32_t n : {0, 1, 2, 5, 100, 4097, 0x1DFFF, 0x1E000, 0x20000}) {
    for (int32_t channels : {0, -1, -32, n - 1, n, n + 1, 4, 0x7FFFFFFF, int32_t(0x80000000u)}) {
      for (Fill fill : kFills) {
        run.Prepare(fill, seed++);
        uint32_t registers[8] = {uint32_t(channels), 0, 0, 0, uint32_t(n), 0, 0, 0};
        RunBuiltinFilter(BuiltinAudio, run.fast.data(), registers);
        PlainAudioFilter(run.plain.data(), n, channels);
        ASSERT_TRUE(run.Same()) << "n " << n << " channels " << channels << " fill " << fill;
      }
    }
  }
}

}  // namespace

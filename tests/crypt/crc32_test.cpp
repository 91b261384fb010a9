/*
 * Checks the CRC-32 update functions against published values, against each other and, where the
 * build has zlib, against zlib. The byte-wise function is the reference: random data goes through
 * it and through each other path, and the results must match for varied lengths, alignments, start
 * values and splits. The functions take and return the raw register, so a standard CRC starts from
 * 0xFFFFFFFF and is complemented at the end. Some tests change process-wide state, the lookup
 * table or the processor feature limit, and put it back before they end.
 */
#include "crypt/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu_features.h"

#ifdef ZEF_HAVE_OPENSSL
#include <zlib.h>
#endif

namespace {

using CrcFn = uint32_t (*)(uint32_t, const void*, uint32_t);

struct CrcPath {
  const char* name;
  CrcFn fn;
};

// The tests that loop over this table ask for no processor feature first, so every function here
// must return the right value on any machine that runs them.
const CrcPath kPaths[] = {
    {"dispatch", UpdateCrc32},
    {"bytewise", UpdateCrc32Bytewise},
    {"slicing", UpdateCrc32Slicing},
    {"clmul", UpdateCrc32Clmul},
    {"clmul256", UpdateCrc32Clmul256},
    {"clmul512", UpdateCrc32Clmul512},
};

// A fixed seed gives the same bytes on every run, so a reported offset and length can be
// reproduced.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(Crc32, CheckValueAndEmptyInputOnEveryPath) {
  for (const CrcPath& p : kPaths) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(~p.fn(0xFFFFFFFF, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(p.fn(0xFFFFFFFF, "x", 0), 0xFFFFFFFFu);
    // With length 0 the register comes back unchanged and the pointer may be null.
    EXPECT_EQ(p.fn(0x12345678, nullptr, 0), 0x12345678u);
  }
}

TEST(Crc32, KnownValuesOfLongerInputs) {
  // 1000 zero bytes and 1000 bytes of 0xFF: well-known CRC-32 values, long enough for the
  // folding path.
  std::vector<uint8_t> zeros(1000, 0), ones(1000, 0xFF);
  for (const CrcPath& p : kPaths) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(~p.fn(0xFFFFFFFF, zeros.data(), 1000), 0x060B1780u);
    EXPECT_EQ(~p.fn(0xFFFFFFFF, "The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
  }
  EXPECT_EQ(~UpdateCrc32Bytewise(0xFFFFFFFF, ones.data(), 1000), ~UpdateCrc32(0xFFFFFFFF, ones.data(), 1000));
}

TEST(Crc32, TableIsBuiltOnFirstUseAndRebuildsTheSame) {
  uint32_t before[256];
  BuildCrc32Table();
  memcpy(before, Crc32Table, sizeof before);
  // Entry 0 is zero in a built table too, so only the other entries can tell a built table from a
  // cleared one.
  EXPECT_EQ(Crc32Table[0], 0u);
  EXPECT_EQ(Crc32Table[1], 0x77073096u);
  EXPECT_EQ(Crc32Table[255], 0x2D02EF8Du);
  memset(Crc32Table, 0, sizeof Crc32Table);  // back to the unbuilt mark
  // This call has to rebuild the table itself. A byte-wise update over a zeroed table would only
  // shift the register right, reaching 0 after four bytes and giving 0xFFFFFFFF here.
  EXPECT_EQ(~UpdateCrc32(0xFFFFFFFF, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(memcmp(before, Crc32Table, sizeof before), 0);
  BuildCrc32Table();
  EXPECT_EQ(memcmp(before, Crc32Table, sizeof before), 0);
}

TEST(Crc32, AllPathsAgreeOnEveryLengthAndAlignment) {
  // The 16 spare bytes keep the furthest read inside the buffer: offset 15 plus length 700 ends at
  // 715 of 716. Sixteen consecutive offsets meet every address modulo 16, wherever the vector
  // lies.
  std::vector<uint8_t> data = RandomBytes(700 + 16, 1);
  for (uint32_t offset = 0; offset < 16; offset++) {
    for (uint32_t length = 0; length <= 700; length++) {
      const uint8_t* p = data.data() + offset;
      uint32_t expected = UpdateCrc32Bytewise(0x9E3779B9u, p, length);
      for (const CrcPath& path : kPaths) {
        ASSERT_EQ(path.fn(0x9E3779B9u, p, length), expected) << path.name << " offset " << offset << " length " << length;
      }
    }
  }
}

TEST(Crc32, SplittingAtAnyPositionGivesTheSameValue) {
  std::vector<uint8_t> data = RandomBytes(300 + 8, 2);
  for (uint32_t offset = 0; offset < 8; offset++) {
    const uint8_t* p = data.data() + offset;
    uint32_t whole = UpdateCrc32Bytewise(0xFFFFFFFF, p, 300);
    for (const CrcPath& path : kPaths) {
      for (uint32_t split = 0; split <= 300; split++) {
        uint32_t crc = path.fn(0xFFFFFFFF, p, split);
        // The register is passed on as returned, with no complement between the parts. Splits 0
        // and 300 make one part empty.
        crc = path.fn(crc, p + split, 300 - split);
        ASSERT_EQ(crc, whole) << path.name << " offset " << offset << " split " << split;
      }
    }
  }
}

// Each carry-less multiply width against the byte-wise path over lengths that take its wide
// steps several times and, after them, every count of the narrower steps (one lane, 16 bytes)
// and every byte tail, from many alignments and start values.
struct FoldPath {
  const char* name;
  CrcFn fn;
  bool (*available)();
};

bool Always() { return true; }

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const FoldPath& path, std::ostream* os) { *os << path.name; }

const FoldPath kFoldPaths[] = {
    {"dispatch", UpdateCrc32, Always},
    {"clmul", UpdateCrc32Clmul, Crc32ClmulAvailable},
    {"clmul256", UpdateCrc32Clmul256, Crc32Clmul256Available},
    {"clmul512", UpdateCrc32Clmul512, Crc32Clmul512Available},
};

class Crc32FoldPath : public testing::TestWithParam<FoldPath> {};

TEST_P(Crc32FoldPath, AgreesWithTheBytewisePathOnEveryStepCombination) {
  const FoldPath& path = GetParam();
  // A missing path is reported as skipped, so a run does not look as if it had tested that width.
  if (!path.available()) GTEST_SKIP() << "no " << path.name << " path on this processor or in this build";
  std::vector<uint8_t> data = RandomBytes(1100 + 64, 4);
  std::mt19937 rng(5);
  const uint32_t offsets[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 31, 33, 48, 63};
  for (uint32_t offset : offsets) {
    for (uint32_t length = 0; length <= 1100; length++) {
      const uint8_t* p = data.data() + offset;
      // A new start value for each pair; the failure message prints it because it comes from the
      // running generator.
      const uint32_t start = static_cast<uint32_t>(rng());
      ASSERT_EQ(path.fn(start, p, length), UpdateCrc32Bytewise(start, p, length))
          << "offset " << offset << " length " << length << " start " << start;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, Crc32FoldPath, testing::ValuesIn(kFoldPaths),
                         [](const testing::TestParamInfo<FoldPath>& info) { return std::string(info.param.name); });

// The dispatching entry point under each set of processor features picks a path that agrees.
TEST(Crc32, DispatchAgreesUnderEveryFeatureSet) {
  struct Set {
    const char* name;
    uint32_t allowed;
  } const sets[] = {
      {"everything the processor has", kAllCpuFeatures},
      {"without AVX-512", kAllCpuFeatures & ~CpuAvx512},
      {"without VPCLMULQDQ", kAllCpuFeatures & ~CpuVpclmulAvx2},
      {"without carry-less multiply", kAllCpuFeatures & ~CpuPclmul},
      {"nothing", 0},
  };
  std::vector<uint8_t> data = RandomBytes(5000 + 8, 6);
  for (const Set& set : sets) {
    SCOPED_TRACE(set.name);
    // The limit outlasts this test, so every way out of the loop must lift it again.
    LimitCpuFeatures(set.allowed);
    for (uint32_t offset = 0; offset < 8; offset += 3) {
      // Every length up to 600, then steps of 61 (661, 722 and on to 4992), which keeps the long
      // inputs affordable while varying the tail.
      for (uint32_t length = 0; length <= 5000; length += length < 600 ? 1 : 61) {
        const uint8_t* p = data.data() + offset;
        const uint32_t start = 0x01234567u * (length + 1);
        const uint32_t got = UpdateCrc32(start, p, length), expected = UpdateCrc32Bytewise(start, p, length);
        // A plain comparison instead of ASSERT_EQ, which would return before the limit is lifted.
        if (got != expected) {
          LimitCpuFeatures(kAllCpuFeatures);
          FAIL() << "offset " << offset << " length " << length;
        }
      }
    }
  }
  LimitCpuFeatures(kAllCpuFeatures);
}

// A wider path needs everything a narrower one does: hiding a feature hides it and the paths
// above it, and leaves the narrower ones as the processor has them.
TEST(Crc32, HidingAFeatureHidesTheWiderPaths) {
  // Read before any limit is set, so these hold what the processor offers; the narrower paths are
  // compared with them because they may be absent anyway.
  const bool has128 = Crc32ClmulAvailable(), has256 = Crc32Clmul256Available();
  LimitCpuFeatures(kAllCpuFeatures & ~CpuAvx512);
  EXPECT_FALSE(Crc32Clmul512Available());
  EXPECT_EQ(Crc32Clmul256Available(), has256);
  LimitCpuFeatures(kAllCpuFeatures & ~CpuVpclmulAvx2);
  EXPECT_FALSE(Crc32Clmul512Available());
  EXPECT_FALSE(Crc32Clmul256Available());
  EXPECT_EQ(Crc32ClmulAvailable(), has128);
  LimitCpuFeatures(kAllCpuFeatures & ~CpuPclmul);
  EXPECT_FALSE(Crc32Clmul512Available());
  EXPECT_FALSE(Crc32Clmul256Available());
  EXPECT_FALSE(Crc32ClmulAvailable());
  LimitCpuFeatures(kAllCpuFeatures);
}

#ifdef ZEF_HAVE_OPENSSL
TEST(Crc32, MatchesZlibOnLargeRandomBlocks) {
  std::vector<uint8_t> data = RandomBytes((1 << 20) + 13, 3);
  const uint32_t lengths[] = {1 << 20, (1 << 20) + 13, 65537, 4095};
  for (uint32_t length : lengths) {
    for (uint32_t offset : {0u, 3u}) {
      // Skips only offset 3 with the longest input, which would run 3 bytes past the end.
      if (offset + length > data.size()) continue;
      // zlib complements on entry and exit itself, so its start value 0 matches 0xFFFFFFFF here.
      uint32_t expected = static_cast<uint32_t>(crc32(0, data.data() + offset, length));
      for (const CrcPath& path : kPaths)
        EXPECT_EQ(~path.fn(0xFFFFFFFF, data.data() + offset, length), expected) << path.name << " length " << length;
    }
  }
}
#endif

}  // namespace

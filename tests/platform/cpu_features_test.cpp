// The one processor probe: hiding features turns every fast path off (AES, CRC-32, SHA-1, the
// filters), and each public entry point gives the plain path's result under every set of
// features, all in one process.
#include "platform/cpu_features.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypt/aes.h"
#include "crypt/crc32.h"
#include "crypt/crypt_context.h"
#include "crypt/sha1.h"
#include "unpack/format/builtin_filters.h"
#include "unpack/format/filter_machine.h"

namespace {

// The results of one pass over one input. The buffers are compared whole, so a single differing
// byte from any of the algorithms makes two passes unequal.
struct Outputs {
  uint32_t crc;
  uint32_t sha1[5];
  std::vector<uint8_t> decrypted;
  std::vector<uint8_t> audio;
  std::vector<uint8_t> image;
  bool operator==(const Outputs& o) const {
    return crc == o.crc && std::equal(sha1, sha1 + 5, o.sha1) && decrypted == o.decrypted && audio == o.audio &&
           image == o.image;
  }
};

// Everything through the dispatching entry points.
Outputs RunAll(const std::vector<uint8_t>& data) {
  Outputs out{};
  out.crc = UpdateCrc32(0xFFFFFFFF, data.data(), uint32_t(data.size()));

  std::vector<uint8_t> copy = data;
  Sha1Context sha;
  Sha1Start(sha);
  // The hash works on its own copy, so the steps below see the input unchanged whatever the call
  // does with its buffer.
  Sha1Add(sha, copy.data(), uint32_t(copy.size()), false);
  Sha1Finish(sha, out.sha1, false);

  CryptContext context;
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t iv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  InitCipher(context, key, iv);
  out.decrypted = data;
  // Only whole 16-byte blocks are decrypted: of 0x10007 bytes 0x10000 go through the cipher, and
  // the last 7 stay as they were in every pass.
  DecryptCbc(context, out.decrypted.data(), int32_t(out.decrypted.size() & ~size_t(15)));

  const uint32_t n = 0x4000;
  // The filter memory starts as zeros, so bytes no filter touches are equal between passes. The
  // input must hold at least n bytes, which is not checked here.
  out.audio.assign(kFilterMemorySize + 4, 0);
  std::copy(data.begin(), data.begin() + n, out.audio.begin());
  const uint32_t audio[8] = {3, 0, 0, 0, n, 0, 0, 0};
  RunBuiltinFilter(BuiltinAudio, out.audio.data(), audio);
  out.image.assign(kFilterMemorySize + 4, 0);
  std::copy(data.begin(), data.begin() + n, out.image.begin());
  const uint32_t image[8] = {3 * 64 + 3, 1, 0, 0, n, 0, 0, 0};
  RunBuiltinFilter(BuiltinRgb, out.image.data(), image);
  return out;
}

struct FeatureSet {
  const char* name;
  uint32_t allowed;
};

// Each mask is applied in turn and compared with the pass under mask 0. That mask is not listed
// because it gives the reference.
const FeatureSet kSets[] = {
    {"SSE2 only", CpuSse2},
    {"without VAES", kAllCpuFeatures & ~CpuVaesAvx2},
    {"without SHA", kAllCpuFeatures & ~CpuShaNi},
    {"without carry-less multiply", kAllCpuFeatures & ~CpuPclmul},
    {"without VPCLMULQDQ", kAllCpuFeatures & ~CpuVpclmulAvx2},
    {"without AVX-512", kAllCpuFeatures & ~CpuAvx512},
    {"everything the processor has", kAllCpuFeatures},
};

class CpuFeaturesTest : public testing::Test {
 protected:
  // The limit holds for the whole process, so it is lifted after each test, also after a failed
  // one.
  void TearDown() override { LimitCpuFeatures(kAllCpuFeatures); }
};

TEST_F(CpuFeaturesTest, HidingEveryFeatureLeavesOnlyThePlainPaths) {
  EXPECT_EQ(LimitCpuFeatures(0), 0u);
  EXPECT_FALSE(Crc32ClmulAvailable());
  EXPECT_FALSE(Crc32Clmul256Available());
  EXPECT_FALSE(Crc32Clmul512Available());
  EXPECT_FALSE(AesNiAvailable());
  EXPECT_FALSE(AesVaesAvailable());
  EXPECT_FALSE(Sha1ShaNiAvailable());
  EXPECT_FALSE(BuiltinFiltersUseSse2());
  // The expectations below are worked out from what this processor really has, so the test holds
  // on any machine.
  const uint32_t all = LimitCpuFeatures(kAllCpuFeatures);
  EXPECT_EQ(all, CpuFeatures());
  LimitCpuFeatures(CpuPclmul | CpuSse41 | CpuSse2);
  // The carry-less multiply path needs all three features together; on a processor that lacks one
  // of them the expected answer is false.
  EXPECT_EQ(Crc32ClmulAvailable(), (all & (CpuPclmul | CpuSse41 | CpuSse2)) == (CpuPclmul | CpuSse41 | CpuSse2));
  EXPECT_FALSE(AesNiAvailable());
  RecordProperty("features", std::to_string(all));
}

TEST_F(CpuFeaturesTest, EveryFeatureSetGivesThePlainResults) {
  // The fixed seed gives the same input in each run. The 7 bytes beyond 0x10000 make the checksum
  // and the hash deal with an uneven tail.
  std::mt19937 rng(41);
  std::vector<uint8_t> data(0x10000 + 7);
  for (uint8_t& b : data) b = uint8_t(rng());
  // The reference must be made while everything is hidden; otherwise the fast paths would be
  // compared with themselves.
  LimitCpuFeatures(0);
  const Outputs plain = RunAll(data);
  for (const FeatureSet& set : kSets) {
    SCOPED_TRACE(set.name);
    LimitCpuFeatures(set.allowed);
    EXPECT_TRUE(RunAll(data) == plain);
  }
}

}  // namespace

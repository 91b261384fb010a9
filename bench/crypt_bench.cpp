// Checksum, cipher and key derivation throughput, ours next to zlib and OpenSSL. After the
// benchmark table a summary prints each ratio of our throughput to the peer's (above 1 means
// faster than the peer).
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypt/crc32.h"
#include "crypt/crypt_context.h"

namespace {

// A multiple of the 16-byte AES block, so the cipher benchmarks can decrypt the whole buffer
// without padding.
constexpr size_t kBlockBytes = 1 << 20;

// Best throughput of each benchmark, in bytes or operations per second.
struct Summary {
  std::map<std::string, double> rate;
  ~Summary() {
    struct Pair {
      const char* ours;
      const char* peer;
      const char* what;
    } pairs[] = {
        {"crc32/ours", "crc32/zlib", "CRC-32, dispatched path vs zlib crc32"},
        {"crc32/clmul512", "crc32/zlib", "CRC-32, 512-bit carry-less multiply vs zlib crc32"},
        {"crc32/clmul256", "crc32/zlib", "CRC-32, 256-bit carry-less multiply vs zlib crc32"},
        {"crc32/clmul", "crc32/zlib", "CRC-32, 128-bit carry-less multiply vs zlib crc32"},
        {"crc32/slicing", "crc32/zlib", "CRC-32, slicing tables vs zlib crc32"},
        {"crc32/bytewise", "crc32/zlib", "CRC-32, byte-wise vs zlib crc32"},
        {"crc32/ours/17", "crc32/zlib/17", "CRC-32 in 17-byte pieces, dispatched vs zlib"},
        {"crc32/ours/64", "crc32/zlib/64", "CRC-32 in 64-byte pieces, dispatched vs zlib"},
        {"crc32/ours/200", "crc32/zlib/200", "CRC-32 in 200-byte pieces, dispatched vs zlib"},
        {"crc32/ours/1000", "crc32/zlib/1000", "CRC-32 in 1000-byte pieces, dispatched vs zlib"},
        {"crc32/ours/32768", "crc32/zlib/32768", "CRC-32 in 32 KiB pieces, dispatched vs zlib"},
        {"crc32/clmul/200", "crc32/zlib/200", "CRC-32 in 200-byte pieces, 128-bit vs zlib"},
        {"crc32/clmul/1000", "crc32/zlib/1000", "CRC-32 in 1000-byte pieces, 128-bit vs zlib"},
        {"aes128cbc/ours", "aes128cbc/openssl", "AES-128-CBC decrypt, dispatched path vs OpenSSL"},
        {"aes128cbc/vaes", "aes128cbc/openssl", "AES-128-CBC decrypt, VAES vs OpenSSL"},
        {"aes128cbc/aesni", "aes128cbc/openssl", "AES-128-CBC decrypt, AES-NI vs OpenSSL"},
        {"aes128cbc/table", "aes128cbc/openssl", "AES-128-CBC decrypt, tables vs OpenSSL"},
        {"kdf36/ours", "kdf/openssl", "key derivation (new form) vs OpenSSL SHA-1 loop"},
        {"kdf29/ours", "kdf/openssl", "key derivation (older form) vs OpenSSL SHA-1 loop"},
    };
    bool header = false;
    for (const Pair& p : pairs) {
      auto a = rate.find(p.ours), b = rate.find(p.peer);
      // Skips a pair when either side did not run or left no rate. The names must equal those
      // given to RateTimer, including the "/17" kind of ending that BM_Crc32Pieces adds.
      if (a == rate.end() || b == rate.end() || b->second <= 0) continue;
      // The heading waits for the first pair found, so a run without these benchmarks prints
      // nothing.
      if (!header) {
        printf("\n%-52s %s\n", "ratio ours / peer (throughput)", "ratio");
        header = true;
      }
      printf("%-52s %.2f\n", p.what, a->second / b->second);
    }
    fflush(stdout);
  }
};
// Destroyed after main returns, which is when the ratios are printed. The unnamed namespace keeps
// it apart from the object of the same name in the codec benchmark.
Summary summary;

// Times a whole benchmark loop with its own clock, apart from the library's timing. Start goes
// right before the loop and Stop right after it, when state.iterations() holds the final count.
class RateTimer {
 public:
  RateTimer(const char* name, double unitsPerIteration) : name_(name), units_(unitsPerIteration) {}
  void Start() { start_ = std::chrono::steady_clock::now(); }
  void Stop(benchmark::State& state) {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Best of the runs (the calibration runs and any repetitions), for ours and the peer alike.
    if (seconds > 0 && state.iterations() >= 8) {
      // 1000 iterations of 1 MiB in 0.1 s give about 10.5 GB/s. With a unit of 1, as for key
      // derivation, the result is operations per second.
      double rate = units_ * static_cast<double>(state.iterations()) / seconds;
      double& best = summary.rate[name_];
      if (rate > best) best = rate;
    }
  }

 private:
  // A copy, because BM_Crc32Pieces passes the text of a temporary string that is gone once the
  // constructor has returned.
  std::string name_;
  double units_;
  std::chrono::steady_clock::time_point start_;
};

// The fixed seed gives ours and the peer the same bytes.
std::vector<uint8_t> RandomBlock() {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(kBlockBytes);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_Crc32(benchmark::State& state, uint32_t (*Fn)(uint32_t, const void*, uint32_t), const char* name) {
  std::vector<uint8_t> data = RandomBlock();
  RateTimer timer(name, kBlockBytes);
  timer.Start();
  // The functions take and return the running value without the final inversion, hence the start
  // value 0xFFFFFFFF. DoNotOptimize keeps the compiler from dropping the unused result.
  for (auto _ : state) benchmark::DoNotOptimize(Fn(0xFFFFFFFF, data.data(), static_cast<uint32_t>(data.size())));
  timer.Stop(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
}
BENCHMARK_CAPTURE(BM_Crc32, ours, UpdateCrc32, "crc32/ours");
BENCHMARK_CAPTURE(BM_Crc32, clmul512, UpdateCrc32Clmul512, "crc32/clmul512");
BENCHMARK_CAPTURE(BM_Crc32, clmul256, UpdateCrc32Clmul256, "crc32/clmul256");
BENCHMARK_CAPTURE(BM_Crc32, clmul, UpdateCrc32Clmul, "crc32/clmul");
BENCHMARK_CAPTURE(BM_Crc32, slicing, UpdateCrc32Slicing, "crc32/slicing");
BENCHMARK_CAPTURE(BM_Crc32, bytewise, UpdateCrc32Bytewise, "crc32/bytewise");

void BM_Crc32Zlib(benchmark::State& state) {
  std::vector<uint8_t> data = RandomBlock();
  RateTimer timer("crc32/zlib", kBlockBytes);
  timer.Start();
  // zlib inverts inside crc32, so its 0 stands for the same starting state as 0xFFFFFFFF in
  // BM_Crc32.
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
  timer.Stop(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
}
BENCHMARK(BM_Crc32Zlib);

// The same block in pieces of one length, the running value carried along: short calls
// (small files, flush pieces) pay for the set-up and the tails.
void BM_Crc32Pieces(benchmark::State& state, uint32_t (*Fn)(uint32_t, const void*, uint32_t), const char* name) {
  std::vector<uint8_t> data = RandomBlock();
  const uint32_t piece = static_cast<uint32_t>(state.range(0));
  RateTimer timer((std::string(name) + "/" + std::to_string(piece)).c_str(), kBlockBytes);
  timer.Start();
  for (auto _ : state) {
    uint32_t crc = 0xFFFFFFFF;
    // Only whole pieces are taken. With 17 bytes, 61680 pieces cover 1048560 bytes and the last 16
    // are left out, while the rate still counts the full block; ours and zlib skip the same tail,
    // so the ratio is not affected.
    for (size_t at = 0; at + piece <= data.size(); at += piece) crc = Fn(crc, data.data() + at, piece);
    benchmark::DoNotOptimize(crc);
  }
  timer.Stop(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
}
// Gives zlib's crc32 the calling form of ours by inverting the value on the way in and out:
// 0xFFFFFFFF becomes zlib's initial 0, and the result is again a raw running value that can go
// into the next piece.
uint32_t ZlibCrc32(uint32_t crc, const void* data, uint32_t length) {
  return ~static_cast<uint32_t>(crc32(~crc, static_cast<const Bytef*>(data), length));
}
// The lengths become part of the summary's keys, so a length changed here needs its rows in the
// table of pairs changed too.
#define ZEF_CRC_PIECES ->Arg(17)->Arg(64)->Arg(200)->Arg(1000)->Arg(32768)
BENCHMARK_CAPTURE(BM_Crc32Pieces, ours, UpdateCrc32, "crc32/ours") ZEF_CRC_PIECES;
BENCHMARK_CAPTURE(BM_Crc32Pieces, clmul, UpdateCrc32Clmul, "crc32/clmul") ZEF_CRC_PIECES;
BENCHMARK_CAPTURE(BM_Crc32Pieces, zlib, ZlibCrc32, "crc32/zlib") ZEF_CRC_PIECES;

const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const uint8_t kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

void BM_AesCbc(benchmark::State& state, int32_t (*Fn)(CryptContext&, uint8_t*, int32_t), const char* name) {
  std::vector<uint8_t> data = RandomBlock();
  CryptContext context;
  // Done once before the clock starts, so the cipher set-up is not part of the rate.
  InitCipher(context, kKey, kIv);
  RateTimer timer(name, kBlockBytes);
  timer.Start();
  for (auto _ : state) {
    // Decrypts in place, so each iteration works on the output of the one before. ClobberMemory
    // makes the compiler treat the buffer as used.
    Fn(context, data.data(), static_cast<int32_t>(data.size()));
    benchmark::ClobberMemory();
  }
  timer.Stop(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
}
BENCHMARK_CAPTURE(BM_AesCbc, ours, DecryptCbc, "aes128cbc/ours");
BENCHMARK_CAPTURE(BM_AesCbc, aesni, DecryptCbcAesNi, "aes128cbc/aesni");
BENCHMARK_CAPTURE(BM_AesCbc, vaes, DecryptCbcVaes, "aes128cbc/vaes");
BENCHMARK_CAPTURE(BM_AesCbc, table, DecryptCbcTable, "aes128cbc/table");

void BM_AesCbcOpenSsl(benchmark::State& state) {
  std::vector<uint8_t> data = RandomBlock();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey, kIv);
  // With padding on, OpenSSL would hold back the last block until the final call. Off, each update
  // returns the full 1 MiB, the same work as ours.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  RateTimer timer("aes128cbc/openssl", kBlockBytes);
  timer.Start();
  for (auto _ : state) {
    int out = 0;
    EVP_DecryptUpdate(ctx, data.data(), &out, data.data(), static_cast<int>(data.size()));
    benchmark::ClobberMemory();
  }
  timer.Stop(state);
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockBytes);
}
BENCHMARK(BM_AesCbcOpenSsl);

const char kPassword[] = "correct horse";  // 13 units: 26 bytes of password, 8 of salt
const uint8_t kSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};

void BM_DeriveKey(benchmark::State& state, bool newKeyForm, const char* name) {
  uint8_t key[16], iv[16];
  RateTimer timer(name, 1);
  timer.Start();
  for (auto _ : state) {
    DeriveKey(kPassword, kSalt, newKeyForm, key, iv);
    benchmark::DoNotOptimize(key);
  }
  timer.Stop(state);
}
BENCHMARK_CAPTURE(BM_DeriveKey, new_form, true, "kdf36/ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeriveKey, old_form, false, "kdf29/ours")->Unit(benchmark::kMillisecond);

// The same hashing with OpenSSL: the password as UTF-16LE plus the salt and a 3-byte counter
// per round, and 16 intermediate digests from copies of the context.
void BM_DeriveKeyOpenSsl(benchmark::State& state) {
  // Two bytes per character plus 8 of salt: "correct horse" takes 26 + 8 = 34. The array has room
  // for at most 28 characters, so a longer kPassword needs a larger one.
  uint8_t raw[64];
  size_t n = 0;
  for (const char* p = kPassword; *p; p++) {
    raw[n++] = static_cast<uint8_t>(*p);
    // A zero high byte is right for UTF-16LE as long as the password is plain ASCII.
    raw[n++] = 0;
  }
  memcpy(raw + n, kSalt, 8);
  n += 8;
  uint8_t key[16], iv[16], md[20];
  RateTimer timer("kdf/openssl", 1);
  timer.Start();
  for (auto _ : state) {
    SHA_CTX c, copy;
    SHA1_Init(&c);
    // 262144 rounds of 34 + 3 = 37 bytes, about 9.7 million bytes hashed per derivation.
    for (uint32_t i = 0; i < 0x40000; i++) {
      SHA1_Update(&c, raw, n);
      // Low byte first; the largest counter, 0x3FFFF, fits in three bytes.
      uint8_t counter[3] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
      SHA1_Update(&c, counter, 3);
      // True at rounds 0, 16384, 32768 and so on, 16 times in all, so i / 0x4000 runs from 0 to 15
      // and fills iv exactly.
      if (i % 0x4000 == 0) {
        // SHA1_Final ends the context it is given, so the digest is taken from a copy and c goes
        // on hashing.
        copy = c;
        SHA1_Final(md, &copy);
        iv[i / 0x4000] = md[19];
      }
    }
    SHA1_Final(md, &c);
    // The key is the first 16 of the digest's 20 bytes.
    memcpy(key, md, 16);
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(iv);
  }
  timer.Stop(state);
}
BENCHMARK(BM_DeriveKeyOpenSsl)->Unit(benchmark::kMillisecond);

}  // namespace

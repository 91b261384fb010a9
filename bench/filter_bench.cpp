// Filter throughput: the native built-in filters next to the same filters written in the
// filter byte code and run by the interpreter (the machine's own general path), and the
// native image and audio filters next to plain step-by-step versions of them. The summary
// prints the throughput ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pack/filter_assembler.h"
#include "pack/filter_transforms.h"
#include "platform/cpu_features.h"
#include "tests/support/filter_programs.h"
#include "tests/support/plain_filters.h"
#include "unpack/format/builtin_filters.h"
#include "unpack/format/filter_machine.h"

namespace {

using filter_programs::kDeltaSource;
using filter_programs::kE8Source;

// Size of every generated input. Timed also uses it as the bytes handled per iteration, so a
// benchmark run through Timed must go over exactly this much data each time.
constexpr size_t kDataBytes = 4 << 20;
// 241664 bytes, so the 4 MiB input makes 17 full blocks and a last one of 86016 bytes.
constexpr uint32_t kX86Block = 0x3B000;
constexpr uint32_t kDeltaBlock = 0x1D000;

// Best throughput seen for each name, in bytes per second. Timed fills it and the destructor of
// summary reads it; it is declared before summary so that it is destroyed after it.
std::map<std::string, double> rates;

// Prints from its destructor, which runs at program exit, when the benchmarks have finished and
// left their figures in rates.
struct Summary {
  ~Summary() {
    // Each row holds the key of the numerator, the key of the denominator and the label to print.
    // The keys must match the strings passed to Timed, or the row is silently left out.
    const char* pairs[][3] = {
        {"filter/e8e9_native", "filter/e8_bytecode", "x86 filter, native E8E9 vs byte code E8"},
        {"filter/e8_native", "filter/e8_bytecode", "x86 filter, native E8 vs byte code E8"},
        {"filter/delta_native", "filter/delta_bytecode", "delta filter, native vs byte code"},
        {"filter/audio_native", "filter/audio_plain", "audio filter, native vs plain"},
        {"filter/image_native", "filter/image_plain", "image filter, native vs plain"},
        {"filter/audio_native", "filter/audio_scalar", "audio filter, SSE2 vs scalar native"},
        {"filter/image_native", "filter/image_scalar", "image filter, native (SSE4.1) vs scalar"},
        {"filter/image_sse2", "filter/image_scalar", "image filter, SSE2 chain vs scalar"},
    };
    bool header = false;
    for (auto& p : pairs) {
      auto a = rates.find(p[0]), b = rates.find(p[1]);
      // A pair is skipped when either side did not run, for example under a benchmark name filter.
      if (a == rates.end() || b == rates.end() || b->second <= 0) continue;
      if (!header) printf("\n%-52s %s\n", "ratio native / other (throughput)", "ratio");
      header = true;
      printf("%-52s %.1f\n", p[2], a->second / b->second);
    }
    fflush(stdout);
  }
} summary;

// Builds the same bytes on every run, thanks to the fixed seed. About one draw in five gives an
// opcode with a four-byte offset and the others give one byte, so roughly five bytes in nine
// belong to such instructions.
std::vector<uint8_t> CodeLike() {
  std::mt19937 rng(1);
  std::vector<uint8_t> v;
  v.reserve(kDataBytes);
  while (v.size() < kDataBytes) {
    uint32_t r = rng();
    if (r % 5 == 0) {
      v.push_back((r & 64) ? 0xE9 : 0xE8);
      // Offsets run from -100000 to 99999 and are stored low byte first: -2 becomes FE FF FF FF.
      int32_t rel = int32_t(rng() % 200000) - 100000;
      for (int i = 0; i < 4; ++i) v.push_back(uint8_t(uint32_t(rel) >> (8 * i)));
    } else {
      v.push_back(uint8_t(r >> 8));
    }
  }
  // The last instruction can overshoot the target by up to four bytes; the cut restores the exact
  // size.
  v.resize(kDataBytes);
  return v;
}

// Runs `program` over data in blocks the way the window flush does: copy the block to address
// 0, set the registers and global area, run.
void RunBlocks(benchmark::State& state, const std::vector<uint8_t>& program, uint32_t block,
               uint32_t r0) {
  // Made on the first call and shared by all the x86 and delta runs, so native and byte code work
  // on identical input.
  static const std::vector<uint8_t> data = CodeLike();
  FilterMachine m;
  m.EnsureMemory();
  FilterRecord prog;
  m.ParseProgram(program.data(), uint32_t(program.size()), prog);
  // The global area must have its full size before the loop, which writes into it through raw
  // pointers.
  prog.globalData.SetLength(kFilterFixedGlobalSize);
  size_t done = 0;
  for (auto _ : state) {
    for (size_t pos = 0; pos < data.size(); pos += block) {
      uint32_t n = uint32_t(std::min<size_t>(block, data.size() - pos));
      m.SetMemory(0, data.data() + pos, n);
      // Register 3 holds the global area's address, 4 the block length and 6 the block's offset in
      // the data, which is 241664 for the second x86 block.
      uint32_t regs[7] = {r0, 0, 0, kFilterGlobalAddress, n, 0, uint32_t(pos)};
      // Clearing comes before the copies below, which it would otherwise wipe, and gives each
      // block the same starting state.
      memset(prog.globalData.Data(), 0, kFilterFixedGlobalSize);
      // Each register is set twice: as an initial value and as a copy at byte 4 * i of the global
      // area, so register 6 lands at byte 24.
      for (int i = 0; i < 7; ++i) {
        prog.initRegisters[i] = regs[i];
        memcpy(prog.globalData.Data() + 4 * i, &regs[i], 4);
      }
      memcpy(prog.globalData.Data() + kGlobalBlockLength, &n, 4);
      m.RunProgram(prog);
      benchmark::DoNotOptimize(prog.output[0]);
    }
    done += data.size();
  }
  state.SetBytesProcessed(int64_t(done));
}

// Takes its own wall-clock time around the whole call, including any setup inside run, since the
// summary needs a figure after the benchmark state is gone.
template <typename F>
void Timed(benchmark::State& state, const char* name, F run) {
  auto start = std::chrono::steady_clock::now();
  run(state);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The library may call a benchmark several times; keeping the maximum means a slow call, such as
  // one that also builds static data, does not lower the result. Ten iterations in 0.02 s give
  // about 2.1e9 bytes per second.
  if (s > 0) rates[name] = std::max(rates[name], double(kDataBytes) * double(state.iterations()) / s);
}

// Native and byte code versions share RunBlocks, with the same copying and register setup, so the
// ratio includes that common cost and not the filters alone.
void BM_E8Native(benchmark::State& state) {
  Timed(state, "filter/e8_native", [](benchmark::State& s) {
    RunBlocks(s, BuiltinFilterProgram(BuiltinE8), kX86Block, 0);
  });
}
void BM_E8E9Native(benchmark::State& state) {
  Timed(state, "filter/e8e9_native", [](benchmark::State& s) {
    RunBlocks(s, BuiltinFilterProgram(BuiltinE8E9), kX86Block, 0);
  });
}
void BM_E8ByteCode(benchmark::State& state) {
  Timed(state, "filter/e8_bytecode", [](benchmark::State& s) {
    RunBlocks(s, AssembleFilterProgram(kE8Source), kX86Block, 0);
  });
}
// The 4 goes into register 0 and must equal the one in the byte code run for the two to do the
// same work.
void BM_DeltaNative(benchmark::State& state) {
  Timed(state, "filter/delta_native", [](benchmark::State& s) {
    RunBlocks(s, BuiltinFilterProgram(BuiltinDelta), kDeltaBlock, 4);
  });
}
void BM_DeltaByteCode(benchmark::State& state) {
  Timed(state, "filter/delta_bytecode", [](benchmark::State& s) {
    RunBlocks(s, AssembleFilterProgram(kDeltaSource), kDeltaBlock, 4);
  });
}


// ---- image and audio: native against plain versions ----

using plain_filters::PlainAudioFilter;
using plain_filters::PlainImageFilter;

// Decoding leaves its output right behind the input, so a block of 118784 bytes occupies twice
// that in filter memory.
constexpr uint32_t kMediaBlock = 0x1D000;
// Bytes in a row: 640 pixels of three bytes.
constexpr uint32_t kImageWidth = 3 * 640;

// 16-bit stereo: two tones per channel and a little noise, as 4 byte channels.
std::vector<uint8_t> WaveLike() {
  std::mt19937 rng(3);
  std::vector<uint8_t> v(kDataBytes);
  for (size_t i = 0; i + 4 <= v.size(); i += 4) {
    const double t = double(i / 4);
    for (int ch = 0; ch < 2; ++ch) {
      // The sum stays within -12100 and 12099, so the conversion to 16 bits cannot overflow.
      const double x = 9000 * std::sin(t * (0.013 + 0.004 * ch)) + 3000 * std::sin(t * 0.101) +
                       double(int(rng() % 200) - 100);
      const int16_t sample = int16_t(x);
      // Low byte first, so each of the four byte positions in a frame forms a channel of its own.
      v[i + 2 * ch] = uint8_t(sample);
      v[i + 2 * ch + 1] = uint8_t(uint16_t(sample) >> 8);
    }
  }
  return v;
}

// A smooth photograph-like 24-bit picture with some grain.
std::vector<uint8_t> ImageLike() {
  std::mt19937 rng(4);
  std::vector<uint8_t> v(kDataBytes);
  for (size_t i = 0; i < v.size(); ++i) {
    // Byte 1925 is column 1, row 1, colour 2. Colours stay aligned across rows because the row
    // length is a multiple of three.
    const size_t x = (i % kImageWidth) / 3, y = i / kImageWidth, ch = i % 3;
    // The value lies between 18 and 246, so it fits a byte without wrapping.
    v[i] = uint8_t(128 + 60 * std::sin(double(x) / (17 + 5 * ch)) + 50 * std::cos(double(y) / 23) +
                   double(rng() % 9));
  }
  return v;
}

// The data in encoded blocks of at most kMediaBlock bytes.
std::vector<std::vector<uint8_t>> EncodeMediaBlocks(const std::vector<uint8_t>& data,
                                                    const BuiltinFilterParams& params) {
  std::vector<std::vector<uint8_t>> blocks;
  for (size_t pos = 0; pos < data.size(); pos += kMediaBlock) {
    const size_t n = std::min<size_t>(kMediaBlock, data.size() - pos);
    // Blocks are encoded independently and kept in order. RunMediaBlocks takes the encoded length
    // as the decoded length too, so both must be equal. An image block is not a whole number of
    // rows (61 rows and 1664 bytes), and each one counts its rows from its own start.
    blocks.push_back(EncodeBuiltinBlock(params, data.data() + pos, n));
  }
  return blocks;
}

// Decodes each block with `decode(memory, n)`; the first pass checks the result.
template <typename Decode>
void RunMediaBlocks(benchmark::State& state, const std::vector<uint8_t>& data,
                    const std::vector<std::vector<uint8_t>>& blocks, Decode decode) {
  std::vector<uint8_t> memory(kFilterMemorySize + 4);
  size_t done = 0;
  bool check = true;
  for (auto _ : state) {
    size_t pos = 0;
    for (const std::vector<uint8_t>& b : blocks) {
      // The buffer is reused, so the input is copied in again for each block; native and plain
      // runs both pay for this.
      memcpy(memory.data(), b.data(), b.size());
      decode(memory.data(), int32_t(b.size()));
      // The decoded bytes start at offset b.size(). Comparing in the first pass only keeps the
      // cost out of the later ones.
      if (check && memcmp(memory.data() + b.size(), data.data() + pos, b.size()) != 0)
        state.SkipWithError("decoded block differs from the original");
      pos += b.size();
      benchmark::DoNotOptimize(memory[b.size()]);
    }
    check = false;
    done += data.size();
  }
  state.SetBytesProcessed(int64_t(done));
}

// The default of 4 matches the frame size of WaveLike, and the decoder must be given the same
// count.
BuiltinFilterParams AudioParams(uint32_t channels = 4) {
  BuiltinFilterParams p;
  p.type = BuiltinAudio;
  p.channels = channels;
  return p;
}

// The width here is the plain row length in bytes, while the decoders take it plus 3, that is
// 1923, together with the same first red position, 0.
BuiltinFilterParams ImageParams() {
  BuiltinFilterParams p;
  p.type = BuiltinRgb;
  p.width = kImageWidth;
  p.firstRed = 0;
  return p;
}

const std::vector<uint8_t>& Wave() {
  static const std::vector<uint8_t> data = WaveLike();
  return data;
}
// Encodes on first use and builds the wave as well, so one call prepares all that the audio runs
// need.
const std::vector<std::vector<uint8_t>>& WaveBlocks() {
  static const std::vector<std::vector<uint8_t>> blocks = EncodeMediaBlocks(Wave(), AudioParams());
  return blocks;
}
const std::vector<uint8_t>& Image() {
  static const std::vector<uint8_t> data = ImageLike();
  return data;
}
const std::vector<std::vector<uint8_t>>& ImageBlocks() {
  static const std::vector<std::vector<uint8_t>> blocks = EncodeMediaBlocks(Image(), ImageParams());
  return blocks;
}

void BM_AudioNative(benchmark::State& state) {
  // Called for its side effect: the data is built and encoded before Timed starts its clock.
  WaveBlocks();
  Timed(state, "filter/audio_native", [](benchmark::State& s) {
    RunMediaBlocks(s, Wave(), WaveBlocks(), [](uint8_t* memory, int32_t n) {
      // Calls the filter directly, without a FilterMachine: register 0 is the channel count and
      // register 4 the block length.
      uint32_t regs[8] = {4, 0, 0, kFilterGlobalAddress, uint32_t(n), 0, 0, 0};
      RunBuiltinFilter(BuiltinAudio, memory, regs);
    });
  });
}
// The same wave packed as fewer channels (8-bit mono and stereo, 16-bit mono): fewer chains
// side by side.
void BM_AudioNativeChannels(benchmark::State& state) {
  const uint32_t channels = uint32_t(state.range(0));
  // Keeps the encoded blocks for each channel count, so repeated calls do not encode again.
  static std::map<uint32_t, std::vector<std::vector<uint8_t>>> made;
  std::vector<std::vector<uint8_t>>& blocks = made[channels];
  if (blocks.empty()) blocks = EncodeMediaBlocks(Wave(), AudioParams(channels));
  // Runs without Timed, so these figures appear in the benchmark's own report but not in the
  // summary.
  RunMediaBlocks(state, Wave(), blocks, [channels](uint8_t* memory, int32_t n) {
    uint32_t regs[8] = {channels, 0, 0, kFilterGlobalAddress, uint32_t(n), 0, 0, 0};
    RunBuiltinFilter(BuiltinAudio, memory, regs);
  });
}
// The native filters with their SSE2 paths turned off (the same as native without SSE2).
struct ScalarPaths {
  // The limit outlives this object unless it is lifted, so the destructor must run before the next
  // benchmark. It restores all features rather than an earlier limit, so these guards must not be
  // nested.
  ScalarPaths() { LimitCpuFeatures(kAllCpuFeatures & ~CpuSse2); }
  ~ScalarPaths() { LimitCpuFeatures(kAllCpuFeatures); }
};
void BM_AudioScalar(benchmark::State& state) {
  WaveBlocks();
  // Created after the blocks are encoded and kept until the function returns, so it covers the
  // whole timed run.
  ScalarPaths scalar;
  Timed(state, "filter/audio_scalar", [](benchmark::State& s) {
    RunMediaBlocks(s, Wave(), WaveBlocks(), [](uint8_t* memory, int32_t n) {
      uint32_t regs[8] = {4, 0, 0, kFilterGlobalAddress, uint32_t(n), 0, 0, 0};
      RunBuiltinFilter(BuiltinAudio, memory, regs);
    });
  });
}
void BM_ImageScalar(benchmark::State& state) {
  ImageBlocks();
  ScalarPaths scalar;
  Timed(state, "filter/image_scalar", [](benchmark::State& s) {
    RunMediaBlocks(s, Image(), ImageBlocks(), [](uint8_t* memory, int32_t n) {
      uint32_t regs[8] = {kImageWidth + 3, 0, 0, kFilterGlobalAddress, uint32_t(n), 0, 0, 0};
      RunBuiltinFilter(BuiltinRgb, memory, regs);
    });
  });
}
// The image filter's SSE2 chain, with SSE4.1 hidden (the path of processors without it).
void BM_ImageSse2(benchmark::State& state) {
  ImageBlocks();
  // Hides SSE4.1 alone and leaves SSE2 on, unlike ScalarPaths.
  struct Sse2Chain {
    Sse2Chain() { LimitCpuFeatures(kAllCpuFeatures & ~CpuSse41); }
    ~Sse2Chain() { LimitCpuFeatures(kAllCpuFeatures); }
  } sse2;
  Timed(state, "filter/image_sse2", [](benchmark::State& s) {
    RunMediaBlocks(s, Image(), ImageBlocks(), [](uint8_t* memory, int32_t n) {
      uint32_t regs[8] = {kImageWidth + 3, 0, 0, kFilterGlobalAddress, uint32_t(n), 0, 0, 0};
      RunBuiltinFilter(BuiltinRgb, memory, regs);
    });
  });
}
// Decodes the same encoded blocks as the native run and passes the same check, so only the decoder
// differs.
void BM_AudioPlain(benchmark::State& state) {
  WaveBlocks();
  Timed(state, "filter/audio_plain", [](benchmark::State& s) {
    RunMediaBlocks(s, Wave(), WaveBlocks(), [](uint8_t* memory, int32_t n) { PlainAudioFilter(memory, n, 4); });
  });
}
void BM_ImageNative(benchmark::State& state) {
  ImageBlocks();
  Timed(state, "filter/image_native", [](benchmark::State& s) {
    RunMediaBlocks(s, Image(), ImageBlocks(), [](uint8_t* memory, int32_t n) {
      uint32_t regs[8] = {kImageWidth + 3, 0, 0, kFilterGlobalAddress, uint32_t(n), 0, 0, 0};
      RunBuiltinFilter(BuiltinRgb, memory, regs);
    });
  });
}
void BM_ImagePlain(benchmark::State& state) {
  ImageBlocks();
  Timed(state, "filter/image_plain", [](benchmark::State& s) {
    RunMediaBlocks(s, Image(), ImageBlocks(),
                   [](uint8_t* memory, int32_t n) { PlainImageFilter(memory, n, kImageWidth + 3, 0); });
  });
}

}  // namespace

BENCHMARK(BM_E8Native)->Name("filter/e8_native")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E8E9Native)->Name("filter/e8e9_native")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E8ByteCode)->Name("filter/e8_bytecode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaNative)->Name("filter/delta_native")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaByteCode)->Name("filter/delta_bytecode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioNative)->Name("filter/audio_native")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioScalar)->Name("filter/audio_scalar")->Unit(benchmark::kMillisecond);
// Registers two runs, with one and two channels; the four-channel case is filter/audio_native.
BENCHMARK(BM_AudioNativeChannels)->Name("filter/audio_native_channels")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioPlain)->Name("filter/audio_plain")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageNative)->Name("filter/image_native")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageSse2)->Name("filter/image_sse2")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageScalar)->Name("filter/image_scalar")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImagePlain)->Name("filter/image_plain")->Unit(benchmark::kMillisecond);

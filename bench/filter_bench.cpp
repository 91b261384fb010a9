// Filter throughput: the native built-in filters next to the same filters written in the
// filter byte code and run by the interpreter (the machine's own general path). The summary
// prints native / interpreted throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pack/filter_assembler.h"
#include "pack/filter_transforms.h"
#include "unpack/builtin_filters.h"
#include "unpack/filter_machine.h"

namespace {

constexpr size_t kDataBytes = 4 << 20;
constexpr uint32_t kX86Block = 0x3B000;
constexpr uint32_t kDeltaBlock = 0x1D000;

std::map<std::string, double> rates;

struct Summary {
  ~Summary() {
    const char* pairs[][3] = {
        {"filter/e8e9_native", "filter/e8_bytecode", "x86 filter, native E8E9 vs byte code E8"},
        {"filter/e8_native", "filter/e8_bytecode", "x86 filter, native E8 vs byte code E8"},
        {"filter/delta_native", "filter/delta_bytecode", "delta filter, native vs byte code"},
    };
    bool header = false;
    for (auto& p : pairs) {
      auto a = rates.find(p[0]), b = rates.find(p[1]);
      if (a == rates.end() || b == rates.end() || b->second <= 0) continue;
      if (!header) printf("\n%-52s %s\n", "ratio native / interpreted (throughput)", "ratio");
      header = true;
      printf("%-52s %.1f\n", p[2], a->second / b->second);
    }
    fflush(stdout);
  }
} summary;

std::vector<uint8_t> CodeLike() {
  std::mt19937 rng(1);
  std::vector<uint8_t> v;
  v.reserve(kDataBytes);
  while (v.size() < kDataBytes) {
    uint32_t r = rng();
    if (r % 5 == 0) {
      v.push_back((r & 64) ? 0xE9 : 0xE8);
      int32_t rel = int32_t(rng() % 200000) - 100000;
      for (int i = 0; i < 4; ++i) v.push_back(uint8_t(uint32_t(rel) >> (8 * i)));
    } else {
      v.push_back(uint8_t(r >> 8));
    }
  }
  v.resize(kDataBytes);
  return v;
}

const char kE8Source[] = R"(
        mov r1, #0
        mov r2, r4
        sub r2, #4
        cmp r4, #5
        jb done
scan:   cmp r1, r2
        jae done
        movzx r0, [r1]
        inc r1
        cmp r0, #0xe8
        jnz scan
        mov r3, r1
        add r3, r6
        mov r5, [r1]
        test r5, r5
        js negative
        cmp r5, #0x1000000
        jae skip
        sub r5, r3
        mov [r1], r5
        jmp skip
negative:
        mov r0, r5
        add r0, r3
        js skip
        add r5, #0x1000000
        mov [r1], r5
skip:   add r1, #4
        jmp scan
done:   ret
)";

const char kDeltaSource[] = R"(
        mov [#0x3c020], r4
        mov r1, #0
        mov r2, #0
        mov r3, r4
        add r3, r4
chan:   cmp r2, r0
        jae done
        mov r5, r4
        add r5, r2
        mov r6, #0
inner:  cmp r5, r3
        jae next
        sub.b r6, [r1]
        mov.b [r5], r6
        inc r1
        add r5, r0
        jmp inner
next:   inc r2
        jmp chan
done:   ret
)";

// Runs `program` over data in blocks the way the window flush does: copy the block to address
// 0, set the registers and global area, run.
void RunBlocks(benchmark::State& state, const std::vector<uint8_t>& program, uint32_t block,
               uint32_t r0) {
  static const std::vector<uint8_t> data = CodeLike();
  FilterMachine m;
  m.EnsureMemory();
  FilterRecord prog;
  m.ParseProgram(program.data(), uint32_t(program.size()), prog);
  prog.globalData.SetLength(kFilterFixedGlobalSize);
  size_t done = 0;
  for (auto _ : state) {
    for (size_t pos = 0; pos < data.size(); pos += block) {
      uint32_t n = uint32_t(std::min<size_t>(block, data.size() - pos));
      m.SetMemory(0, data.data() + pos, n);
      uint32_t regs[7] = {r0, 0, 0, kFilterGlobalAddress, n, 0, uint32_t(pos)};
      memset(prog.globalData.Data(), 0, kFilterFixedGlobalSize);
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

template <typename F>
void Timed(benchmark::State& state, const char* name, F run) {
  auto start = std::chrono::steady_clock::now();
  run(state);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (s > 0) rates[name] = std::max(rates[name], double(kDataBytes) * double(state.iterations()) / s);
}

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

}  // namespace

BENCHMARK(BM_E8Native)->Name("filter/e8_native")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E8E9Native)->Name("filter/e8e9_native")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_E8ByteCode)->Name("filter/e8_bytecode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaNative)->Name("filter/delta_native")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaByteCode)->Name("filter/delta_bytecode")->Unit(benchmark::kMillisecond);

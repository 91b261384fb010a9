// Parses and runs arbitrary filter programs (or the built-in ones) over arbitrary registers and
// memory, twice per input, and checks that the output stays inside the machine's memory.
//
// Input: mode byte (bits 0..2: built-in type 1..7 instead of the program; bit 3: fix the
// check byte so the program is really parsed), R0..R6 (28 bytes),
// a 16-bit program length, the program, then the block placed at address 0.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pack/filter_transforms.h"
#include "unpack/format/filter_machine.h"

namespace {

uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 31) return 0;
  uint8_t mode = data[0];
  uint32_t regs[7];
  for (int i = 0; i < 7; ++i) regs[i] = Load32(data + 1 + 4 * i);
  size_t length = size_t(data[29]) | size_t(data[30]) << 8;
  data += 31;
  size -= 31;
  if (length > size) length = size;
  if (length > 8192) length = 8192;

  std::vector<uint8_t> program;
  uint32_t type = mode & 7;
  if (type) {
    program = BuiltinFilterProgram(BuiltinFilterType(type));
  } else {
    program.assign(data, data + length);
    if ((mode & 8) && !program.empty()) {
      uint8_t check = 0;
      for (size_t i = 1; i < program.size(); ++i) check ^= program[i];
      program[0] = check;
    }
  }
  const uint8_t* block = data + length;
  size_t blockSize = size - length;

  FilterMachine m;
  m.EnsureMemory();
  m.SetCommandBudget(100000);  // the real budget only makes runaway programs slower
  FilterRecord prog;
  m.ParseProgram(program.data(), uint32_t(program.size()), prog);
  if (prog.commands.Length() == 0 || prog.commands[prog.commands.Length() - 1].opcode != OpRet)
    abort();

  for (int run = 0; run < 2; ++run) {
    m.SetMemory(0, block, uint32_t(blockSize > 0x40000 ? 0x40000 : blockSize));
    for (int i = 0; i < 7; ++i) prog.initRegisters[i] = regs[i];
    prog.initRegisters[5] = uint32_t(run);
    prog.globalData.SetLength(kFilterFixedGlobalSize);
    memset(prog.globalData.Data(), 0, kFilterFixedGlobalSize);
    for (int i = 0; i < 7; ++i) Store32(prog.globalData.Data() + 4 * i, prog.initRegisters[i]);
    Store32(prog.globalData.Data() + kGlobalBlockLength, regs[4]);
    Store32(prog.globalData.Data() + kGlobalRunCount, uint32_t(run));
    m.RunProgram(prog);
    if (prog.output < m.Memory() || prog.outputSize >= kFilterMemorySize ||
        prog.output + prog.outputSize > m.Memory() + kFilterMemorySize)
      abort();
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < prog.outputSize; i += 4096) sink = sink ^ prog.output[i];
    (void)sink;
  }
  return 0;
}

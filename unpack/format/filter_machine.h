// Filter machine: a 32-bit register machine with 256 KB of memory, eight registers (R7 is the
// stack pointer) and three flags, running the filter programs announced in packed data.
//
// Program byte code, read most significant bit first:
//   byte 0          XOR of all later bytes (a mismatch makes the program an empty one)
//   1 bit           static data follows: a number k, then up to k + 1 bytes
//   commands        opcode: 0xxx (0..7, 4 bits) or 1xxxxx (6 bits, value - 24 = 8..39);
//                   one byte-mode bit for opcodes that have it; then 0..2 operands:
//                     1rrr           register
//                     00 <imm>       immediate: 8 bits in byte mode, else a number
//                     010rrr         memory [register]
//                     0110rrr <num>  memory [register + number]
//                     0111 <num>     memory [number]
//   number          00 + 4 bits | 01 + 8 bits (01 0000 + 8 bits: 0xFFFFFF00 | byte)
//                   | 10 + 16 bits | 11 + 32 bits
// Programs are parsed once into a command list; each operand keeps a direct reference to
// the storage it names (a register or its own value field), so running decodes nothing.
// Programs matching one of the built-in filters (length and CRC-32) become a single native
// command.
#pragma once

#include <cstdint>

#include "platform/heap.h"

constexpr uint32_t kFilterMemorySize = 0x40000;
constexpr uint32_t kFilterMemoryMask = 0x3FFFF;
constexpr uint32_t kFilterGlobalAddress = 0x3C000;
constexpr uint32_t kFilterGlobalSize = 0x2000;
constexpr uint32_t kFilterFixedGlobalSize = 0x40;  // fixed part before the extra global data
constexpr uint32_t kFilterStackTop = 0x40000;
constexpr uint32_t kFilterCommandBudget = 25000000;
constexpr uint32_t kFilterParseBufferSize = 32768;

// Offsets of the fixed global area (from kFilterGlobalAddress).
constexpr uint32_t kGlobalBlockLength = 0x1C;  // on exit: output size
constexpr uint32_t kGlobalOutputPosition = 0x20;
constexpr uint32_t kGlobalWrittenSize = 0x24;  // 64 bits
constexpr uint32_t kGlobalRunCount = 0x2C;

constexpr uint32_t kFlagCarry = 1;
constexpr uint32_t kFlagZero = 2;
constexpr uint32_t kFlagSign = 0x80000000u;

enum FilterOpcode : uint8_t {
  OpMov, OpCmp, OpAdd, OpSub, OpJz, OpJnz, OpInc, OpDec,
  OpJmp, OpXor, OpAnd, OpOr, OpTest, OpJs, OpJns, OpJb,
  OpJbe, OpJa, OpJae, OpPush, OpPop, OpCall, OpRet, OpNot,
  OpShl, OpShr, OpSar, OpNeg, OpPusha, OpPopa, OpPushf, OpPopf,
  OpMovzx, OpMovsx, OpXchg, OpMul, OpDiv, OpAdc, OpSbb, OpNop,
  OpBuiltin,  // run the built-in filter whose type is operand 1's value
};
constexpr int kFilterOpcodeCount = 40;

// Properties of opcodes 0..39: bits 0..1 operand count, bit 2 byte mode, bit 3 jump,
// bit 4 call or return, bit 5 reads flags, bit 6 writes flags.
constexpr uint8_t kOpPropOperandMask = 3;
constexpr uint8_t kOpPropByteMode = 4;
constexpr uint8_t kOpPropJump = 8;
constexpr uint8_t kOpPropCallRet = 16;
constexpr uint8_t kOpPropReadsFlags = 32;
constexpr uint8_t kOpPropWritesFlags = 64;
extern const uint8_t kFilterOpcodeProperties[kFilterOpcodeCount];

enum FilterOperandKind : uint8_t { OperandNone, OperandRegister, OperandImmediate, OperandMemory };

struct FilterOperand {
  uint8_t kind;     // FilterOperandKind
  uint8_t reg;      // register number (register and [register + base] operands)
  uint32_t value;   // register number or immediate (a converted jump target for jumps)
  uint32_t base;    // memory offset
  uint32_t* ref;    // register operands: the register; others: &value. Memory address is
                    // (*ref + base) AND kFilterMemoryMask (value is 0 for [number]).
};

struct FilterCommand {
  uint8_t opcode;  // FilterOpcode
  bool byteMode;
  FilterOperand op1;
  FilterOperand op2;
};

using FilterCommandList = GrowBlock<FilterCommand>;

// One filter program slot or one pending filter (the scheduler keeps lists of both).
struct FilterRecord {
  uint32_t blockStart = 0;
  uint32_t blockLength = 0;
  uint32_t runCount = 0;
  bool nextWindow = false;
  FilterCommandList commands;                // owned by program-list records only
  FilterCommandList* sharedCommands = nullptr;  // the program's list run by a pending filter
  ByteBlock globalData;                      // copied to kFilterGlobalAddress before a run
  ByteBlock staticData;                      // copied right after the global data
  uint32_t initRegisters[7] = {0, 0, 0, 0, 0, 0, 0};
  uint8_t* output = nullptr;  // the run's result, inside the machine's memory
  uint32_t outputSize = 0;

  // The list a run executes: the shared one, or the record's own.
  FilterCommandList& ActiveCommands() { return sharedCommands ? *sharedCommands : commands; }
};

// Variable-length number of the byte code and of filter announcements. Works on any reader
// with PeekBits() (next 16 bits, MSB first) and SkipBits(n).
template <typename Reader>
uint32_t ReadFilterNumber(Reader& reader) {
  uint32_t bits = reader.PeekBits();
  switch (bits & 0xC000) {
    case 0:
      reader.SkipBits(6);
      return (bits >> 10) & 0xF;
    case 0x4000:
      if ((bits & 0x3C00) == 0) {
        reader.SkipBits(14);
        return 0xFFFFFF00u | ((bits >> 2) & 0xFF);
      }
      reader.SkipBits(10);
      return (bits >> 6) & 0xFF;
    case 0x8000:
      reader.SkipBits(2);
      bits = reader.PeekBits();
      reader.SkipBits(16);
      return bits;
    default: {
      reader.SkipBits(2);
      uint32_t high = reader.PeekBits();
      reader.SkipBits(16);
      uint32_t low = reader.PeekBits();
      reader.SkipBits(16);
      return (high << 16) | low;
    }
  }
}

// The writer's side of ReadFilterNumber: v in its shortest form through put(value, bit count).
template <typename PutBits>
void PutFilterNumber(uint32_t v, PutBits put) {
  if (v < 16) {
    put(0u, 2);
    put(v, 4);
  } else if (v < 256) {
    put(1u, 2);
    put(v, 8);
  } else if (v >= 0xFFFFFF00u) {
    put(1u, 2);
    put(0u, 4);
    put(v & 0xFF, 8);
  } else if (v < 0x10000) {
    put(2u, 2);
    put(v, 16);
  } else {
    put(3u, 2);
    put(v >> 16, 16);
    put(v & 0xFFFF, 16);
  }
}

class FilterMachine {
 public:
  FilterMachine() = default;
  FilterMachine(const FilterMachine&) = delete;
  FilterMachine& operator=(const FilterMachine&) = delete;
  ~FilterMachine();

  // Allocates the memory (zero-filled) if it is not there yet; failure is the memory error.
  void EnsureMemory();
  uint8_t* Memory() { return memory_; }

  // Builds record.commands (and record.staticData) from the program bytes. Operand
  // references point into this machine, so the program runs on this machine only.
  void ParseProgram(const uint8_t* bytes, uint32_t length, FilterRecord& record);

  // Loads registers and the global area, executes the record's (shared) command list and
  // stores the output pointer and size in the record. Returns false when the run failed
  // (command budget exhausted); the program is then disabled for later runs.
  bool RunProgram(FilterRecord& record);

  // Copies min(size, 0x40000 - address) bytes to address (nothing when address >= 0x40000).
  void SetMemory(uint32_t address, const void* data, uint32_t size);

  uint32_t Register(int i) const { return r_[i]; }
  uint32_t Flags() const { return flags_; }

  // Executes a command list from command 0 with the registers and memory as they are.
  // Exposed for tests; RunProgram is the normal entry.
  bool Execute(FilterCommand* commands, uint32_t count);
  void SetRegister(int i, uint32_t value) { r_[i] = value; }
  // Commands a run may execute (kFilterCommandBudget unless changed, e.g. by the fuzzer).
  void SetCommandBudget(uint32_t budget) { budget_ = budget; }

 private:
  void FinishCommands(FilterCommandList& list);

  uint8_t* memory_ = nullptr;
  uint32_t r_[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint32_t flags_ = 0;
  uint32_t budget_ = kFilterCommandBudget;
};

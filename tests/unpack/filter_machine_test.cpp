// Filter machine: byte code layout, every instruction, flags, jumps, stack, command budget,
// global area and output rules, memory clearing.
#include "unpack/format/filter_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pack/filter_assembler.h"

namespace {

// Builds the value from single bytes, lowest first, so neither the host's byte order nor the
// alignment of p matters: 78 56 34 12 gives 0x12345678.
uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// "0101 1..." -> bytes, MSB first, zero-padded; spaces ignored.
std::vector<uint8_t> Bits(const std::string& text) {
  std::vector<uint8_t> out;
  int n = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    // A new byte starts at zero on every eighth digit, which is where the padding comes from: 13
    // digits give two bytes, the last three bits zero.
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= uint8_t(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// A program from hand-written body bits: the check byte is prepended.
std::vector<uint8_t> HandProgram(const std::string& bodyBits) {
  std::vector<uint8_t> body = Bits(bodyBits);
  uint8_t check = 0;
  // The check is the XOR of the body bytes, padding included, so a body of 0F F0 gets FF in front.
  for (uint8_t b : body) check ^= b;
  body.insert(body.begin(), check);
  return body;
}

// Sets up a record like the scheduler does for a pending filter over a block.
void PrepareRecord(FilterRecord& r, uint32_t blockLength, const uint32_t* regs = nullptr) {
  for (int i = 0; i < 7; ++i) r.initRegisters[i] = regs ? regs[i] : 0;
  // Registers 3 and 4 are fixed here whatever regs holds, so a caller can choose registers 0, 1,
  // 2, 5 and 6.
  r.initRegisters[3] = kFilterGlobalAddress;
  r.initRegisters[4] = blockLength;
  // This sets the length back to the fixed part. A test that wants extra global bytes must add
  // them after this call, not before.
  r.globalData.SetLength(kFilterFixedGlobalSize);
  memset(r.globalData.Data(), 0, kFilterFixedGlobalSize);
  // The register copies fill offsets 0 to 27 of the global data. The block length follows in a
  // field of its own, which the machine reads as the default output size.
  for (int i = 0; i < 7; ++i) Store32(r.globalData.Data() + 4 * i, r.initRegisters[i]);
  Store32(r.globalData.Data() + kGlobalBlockLength, blockLength);
}

struct Machine {
  FilterMachine m;
  FilterRecord prog;

  void Parse(const std::vector<uint8_t>& code) {
    // Memory must exist before the parse returns, because tests write block bytes through mem() or
    // SetMemory between parsing and running.
    m.EnsureMemory();
    m.ParseProgram(code.data(), uint32_t(code.size()), prog);
  }
  // Parses and runs with R0..R2 set; returns the run's result.
  bool Run(const std::vector<uint8_t>& code, uint32_t r0 = 0, uint32_t r1 = 0, uint32_t r2 = 0,
           uint32_t blockLength = 0) {
    Parse(code);
    uint32_t regs[7] = {r0, r1, r2, 0, 0, 0, 0};
    PrepareRecord(prog, blockLength, regs);
    prog.initRegisters[0] = r0;
    prog.initRegisters[1] = r1;
    prog.initRegisters[2] = r2;
    return m.RunProgram(prog);
  }
  uint8_t* mem() { return m.Memory(); }
};

// ---- number and layout ----

struct ReaderOver {
  // PeekBits touches three bytes from the current one, so four zero bytes are appended. They keep
  // the reads in range up to 15 bits past the data.
  explicit ReaderOver(std::vector<uint8_t> b) : bytes(std::move(b)) { bytes.resize(bytes.size() + 4); }
  uint32_t PeekBits() const {
    uint32_t v = uint32_t(bytes[pos / 8]) << 16 | uint32_t(bytes[pos / 8 + 1]) << 8 | bytes[pos / 8 + 2];
    // The 24-bit window is cut to the 16 bits at pos. With pos % 8 = 3, the shift by 5 drops the
    // low bits not yet due and the mask drops the 3 bits already consumed.
    return (v >> (8 - pos % 8)) & 0xFFFF;
  }
  void SkipBits(uint32_t n) { pos += n; }
  std::vector<uint8_t> bytes;
  uint32_t pos = 0;
};

struct NumberCase {
  const char* name;
  const char* bits;
  uint32_t value;
  uint32_t consumed;
};

TEST(FilterMachineNumber, ReadsEachForm) {
  // Two prefix bits choose the form: 00 takes 4 bits, 10 takes 16, 11 takes 32. After 01 come 8
  // bits, which are the value if their high nibble is not zero. If it is zero, the 8 bits after
  // that nibble are the low byte of a value whose upper 24 bits are ones, so 01 0000 1111 1110 is
  // 0xFFFFFFFE in 14 bits.
  const NumberCase cases[] = {
      {"four bits", "00 1011", 11, 6},
      {"eight bits", "01 1010 0101", 0xA5, 10},
      {"eight bits, low nibble-high zero not taken", "01 0001 0000", 0x10, 10},
      {"negative byte", "01 0000 1111 1110", 0xFFFFFFFE, 14},
      {"negative byte zero", "01 0000 0000 0000", 0xFFFFFF00, 14},
      {"sixteen bits", "10 1000 0000 0000 0001", 0x8001, 18},
      {"thirty-two bits high half first", "11 0001 0010 0011 0100 0101 0110 0111 1000", 0x12345678, 34},
  };
  for (const NumberCase& c : cases) {
    // The tail of mixed bits makes a reader that takes too much pick up ones rather than harmless
    // zero padding.
    ReaderOver r(Bits(std::string(c.bits) + "1111 0000 1111"));
    EXPECT_EQ(ReadFilterNumber(r), c.value) << c.name;
    EXPECT_EQ(r.pos, c.consumed) << c.name;
  }
}

TEST(FilterMachineNumber, WriterProducesTheShortestReadableForm) {
  // The values sit on both sides of each change of form: 15 is the last for 4 bits, 255 for 8,
  // 0xFFFF for 16. 0xFFFFFF00 is the first that fits the negative byte, while 0xFFFFFEFF needs all
  // 32 bits.
  const uint32_t values[] = {0, 15, 16, 255, 256, 0xFFFF, 0x10000, 0xFFFFFEFF, 0xFFFFFF00, 0xFFFFFFFF};
  for (uint32_t v : values) {
    ProgramBitWriter w;
    w.PutNumber(v);
    ReaderOver r(w.Bytes());
    EXPECT_EQ(ReadFilterNumber(r), v);
    EXPECT_EQ(r.pos, w.BitCount());
  }
}

// Hand-built bit strings, independent of the assembler: each program stores a result in R0.
struct LayoutCase {
  const char* name;
  const char* bits;
  uint32_t r0;
};

TEST(FilterMachineLayout, ParsesHandBuiltOperandForms) {
  // The first bit says whether static data follows. Then comes each command: opcode, a byte-mode
  // bit where the opcode has one, and the operands. Operands start with 1 for a register, 00 for
  // an immediate, 010 for [R], 0110 for [R + number] and 0111 for an absolute address. A byte-mode
  // immediate is 8 plain bits without a number prefix.
  const LayoutCase cases[] = {
      // no static data | mov(0000) word(0) R0(1000) imm(00 + number 00 0101)
      {"register and short immediate", "0 0000 0 1000 00 00 0101", 5},
      // mov.b R0, imm8 0x9C: mov 0000, byte 1, R0 1000, imm 00 + 8 bits
      {"byte immediate", "0 0000 1 1000 00 1001 1100", 0x9C},
      // mov [#0x100](0111 + 10 0000 0001 0000 0000), imm 0x77 (01 0111 0111); mov R0, [#0x100]
      {"absolute memory",
       "0 0000 0 0111 10 0000 0001 0000 0000 00 01 0111 0111 0000 0 1000 0111 10 0000 0001 0000 0000",
       0x77},
      // mov R1, #0x200; mov [R1] (010 001), #9; mov R0, [R1 + 0] via [R1+number]: 0110 001 00 0000
      {"register memory forms",
       "0 0000 0 1001 00 10 0000 0010 0000 0000 0000 0 010 001 00 00 1001 0000 0 1000 0110 001 00 0000",
       9},
      // 6-bit opcode: xor(9 -> 33 = 100001) word R0, imm 0x0F -> 0 ^ 15
      {"six-bit opcode", "0 100001 0 1000 00 00 1111", 15},
      // static data: 1, number 1 (00 0001) -> 2 bytes AB CD; then mov R0, [R3 + 0x40]
      {"static data after global data",
       "1 00 0001 1010 1011 1100 1101 0000 0 1000 0110 011 01 0100 0000", 0xCDAB},
  };
  for (const LayoutCase& c : cases) {
    // A new machine for each case keeps a value left at 0x100 or 0x200 by one program from
    // satisfying the next.
    Machine vm;
    EXPECT_TRUE(vm.Run(HandProgram(c.bits))) << c.name;
    EXPECT_EQ(vm.m.Register(0), c.r0) << c.name;
  }
}

TEST(FilterMachineLayout, AssemblerMatchesHandBuiltBits) {
  FilterAssembler a;
  a.Emit(OpMov, Reg(0), Imm(5));
  a.Emit(OpXor, Reg(0), Imm(15));
  a.EmitByte(OpMov, Reg(0), Imm(0x9C));
  // Comparing whole byte vectors covers the check byte and the padding too. Finish is called again
  // below, so it must give the same bytes each time.
  EXPECT_EQ(a.Finish(),
            HandProgram("0 0000 0 1000 00 00 0101 100001 0 1000 00 00 1111 0000 1 1000 00 1001 1100"));
  EXPECT_EQ(AssembleFilterProgram("mov r0, #5\nxor r0, 15 ; comment\n mov.b r0, #0x9c"), a.Finish());
}

TEST(FilterMachineLayout, StaticDataStopsAtProgramEnd) {
  // k = 200 announces 201 bytes, only 2 follow.
  Machine vm;
  // The last byte's 5 unused bits still start a byte of static data (read as zeros).
  vm.Parse(HandProgram("1 01 1100 1000 1010 1011 1100 1101"));
  // The written bits number 27 of the 32 in the body: 1 flag, 10 for the number and 16 of data.
  // The 5 left over begin a third byte, and reading stops there.
  ASSERT_EQ(vm.prog.staticData.Length(), 3u);
  EXPECT_EQ(vm.prog.staticData[0], 0xAB);
  EXPECT_EQ(vm.prog.staticData[1], 0xCD);
  EXPECT_EQ(vm.prog.staticData[2], 0x00);
  // No bits remain for code, so the one command is the return the parser adds.
  EXPECT_EQ(vm.prog.commands.Length(), 1u);
}

// ---- damaged programs ----

TEST(FilterMachineParse, WrongCheckByteGivesAnEmptyProgram) {
  // If it were accepted, this program would report 3 bytes at position 100, so the unchanged block
  // below shows that it did not run.
  std::vector<uint8_t> code = AssembleFilterProgram("mov [#0x3c020], #100\nmov [#0x3c01c], #3");
  code[0] ^= 1;
  Machine vm;
  vm.Parse(code);
  ASSERT_EQ(vm.prog.commands.Length(), 1u);
  EXPECT_EQ(vm.prog.commands[0].opcode, OpRet);
  // The block passes unchanged: position 0, the block length as size.
  memcpy(vm.mem(), "abcdef", 6);
  PrepareRecord(vm.prog, 6);
  EXPECT_TRUE(vm.m.RunProgram(vm.prog));
  EXPECT_EQ(vm.prog.output, vm.mem());
  EXPECT_EQ(vm.prog.outputSize, 6u);
}

TEST(FilterMachineParse, EmptyAndTruncatedPrograms) {
  Machine vm;
  vm.m.EnsureMemory();
  vm.m.ParseProgram(nullptr, 0, vm.prog);
  EXPECT_EQ(vm.prog.commands.Length(), 1u);

  // Every prefix of a real program parses into a bounded list ending in a return.
  std::vector<uint8_t> code = AssembleFilterProgram(
      "mov r0, [r3+0x1c]\nmov r1, #0x12345678\nloop: add [r2+0x1000], r1\ndec r0\njnz loop");
  // With n = 1 just the check byte is left, and its value becomes 0 because there is no body to
  // XOR.
  for (size_t n = 1; n <= code.size(); ++n) {
    std::vector<uint8_t> part(code.begin(), code.begin() + long(n));
    uint8_t check = 0;
    for (size_t i = 1; i < n; ++i) check ^= part[i];
    // The check is recomputed for each prefix. Otherwise the parser would reject the cut programs
    // at the check byte and the truncated operands would not be reached.
    part[0] = check;
    vm.m.ParseProgram(part.data(), uint32_t(n), vm.prog);
    ASSERT_GE(vm.prog.commands.Length(), 1u);
    EXPECT_LE(vm.prog.commands.Length(), n * 2 + 1);
    EXPECT_EQ(vm.prog.commands[vm.prog.commands.Length() - 1].opcode, OpRet);
    PrepareRecord(vm.prog, 16);
    // The result is not checked, since a cut program may behave in ways the full one does not.
    // What must hold is that its output stays inside the machine's memory.
    vm.m.RunProgram(vm.prog);
    EXPECT_LE(vm.prog.output + vm.prog.outputSize, vm.mem() + kFilterMemorySize);
  }
}

TEST(FilterMachineParse, BytesPastTheParseBufferAreNotRead) {
  // 0xFF bits parse as nops (6 bits each); a program of 40000 bytes stops at 32768.
  std::vector<uint8_t> code(40000, 0xFF);
  code[1] = 0x7F;  // no static data
  uint8_t check = 0;
  for (size_t i = 1; i < code.size(); ++i) check ^= code[i];
  code[0] = check;
  Machine vm;
  vm.Parse(code);
  // 32768 bytes are 262144 bits. Without the check byte and the static data flag 262135 remain,
  // enough for 43689 six-bit nops, and the slack of 3 makes the limit 43692. Reading all 40000
  // bytes would give about 53331 commands and fail the first check, while stopping early fails the
  // second.
  size_t limit = (kFilterParseBufferSize * 8 - 9) / 6 + 3;
  EXPECT_LE(vm.prog.commands.Length(), limit);
  EXPECT_GT(vm.prog.commands.Length(), limit - 5);
}

// ---- instructions ----

struct InstrCase {
  const char* name;
  const char* source;
  uint32_t r0, r1;       // initial R0, R1
  int reg;               // register to check
  uint32_t expected;
  // Wider than the 32-bit flags, so that -1 cannot collide with a real value such as 0x80000003.
  int64_t flags;         // expected flags, or -1
};

// The stack rows rest on R7 starting at 0x40000 and dropping by 4 before each store: one push
// lands at 0x3FFFC, and the eight values of pusha reach down to 0x3FFE0. Addresses wrap at
// 0x40000, so 0x7FFFF + 1 reads and writes address 0.
TEST(FilterMachineInstructions, Table) {
  // Some flag results differ from what a real processor gives. Adding 1 to 0xFFFFFFFF sets zero
  // without carry, while adding 2 gives 1 with carry. inc.b on 0x1FF stores a zero byte but sees
  // the 32-bit result 0x100, so zero stays clear. For adc with carry set, 5 + 0xFFFFFFFF + 1 is 5
  // again, and carry must be set although the result equals the operand.
  const InstrCase cases[] = {
      {"mov", "mov r1, r0", 7, 0, 1, 7, 0},
      {"mov.b keeps upper register bits", "mov.b r0, #0xab", 0x11223344, 0, 0, 0x112233AB, 0},
      {"mov.b reads the low byte", "mov.b r1, r0", 0x1234, 0xFFFFFF00, 1, 0xFFFFFF34, -1},
      {"cmp equal", "cmp r0, r1", 5, 5, 0, 5, kFlagZero},
      {"cmp below", "cmp r0, r1", 3, 5, 0, 3, kFlagSign | kFlagCarry},
      {"cmp above", "cmp r0, r1", 5, 3, 0, 5, 0},
      {"add", "add r0, r1", 2, 3, 0, 5, 0},
      {"add.b 200 + 100", "add.b r0, #100", 200, 0, 0, 44, 0},
      {"add wraps to zero: zero only", "add r0, #1", 0xFFFFFFFF, 0, 0, 0, kFlagZero},
      {"add carry", "add r0, r1", 0xFFFFFFFF, 2, 0, 1, kFlagCarry},
      {"add sign", "add r0, #1", 0x7FFFFFFF, 0, 0, 0x80000000, kFlagSign},
      {"sub borrow", "sub r0, r1", 3, 5, 0, 0xFFFFFFFE, kFlagSign | kFlagCarry},
      {"sub zero", "sub r0, r1", 5, 5, 0, 0, kFlagZero},
      {"inc", "inc r0", 0xFFFFFFFF, 0, 0, 0, kFlagZero},
      {"inc.b flags from 32-bit result", "inc.b r0", 0x1FF, 0, 0, 0x100, 0},
      {"dec to sign", "dec r0", 0, 0, 0, 0xFFFFFFFF, kFlagSign},
      {"dec to zero", "dec r0", 1, 0, 0, 0, kFlagZero},
      {"xor", "xor r0, r1", 0xF0F0, 0xFF00, 0, 0x0FF0, 0},
      {"xor self", "xor r0, r0", 0x1234, 0, 0, 0, kFlagZero},
      {"and", "and r0, r1", 0x80000F0F, 0x800000FF, 0, 0x8000000F, kFlagSign},
      {"or", "or r0, r1", 0x0F, 0xF0, 0, 0xFF, 0},
      {"test keeps operand", "test r0, r1", 0x0F, 0xF0, 0, 0x0F, kFlagZero},
      {"not", "not r0", 0x0F0F0F0F, 0, 0, 0xF0F0F0F0, -1},
      {"not.b", "not.b r0", 0x12345600, 0, 0, 0x123456FF, -1},
      {"not leaves flags", "cmp r1, r1\nnot r0", 0, 0, 0, 0xFFFFFFFF, kFlagZero},
      {"shl carry out", "shl r0, #1", 0x80000001, 0, 0, 2, kFlagCarry},
      {"shl by zero: carry is bit 0", "shl r0, r1", 1, 0, 0, 1, kFlagCarry},
      {"shl count masked", "shl r0, #33", 1, 0, 0, 2, 0},
      {"shl to zero with carry", "shl r0, #1", 0x80000000, 0, 0, 0, kFlagCarry | kFlagZero},
      {"shr", "shr r0, #1", 3, 0, 0, 1, kFlagCarry},
      {"shr sign clear", "shr r0, #4", 0x80000000, 0, 0, 0x08000000, 0},
      {"sar", "sar r0, #4", 0x80000000, 0, 0, 0xF8000000, kFlagSign},
      {"sar carry", "sar r0, #2", 0x80000002, 0, 0, 0xE0000000, kFlagSign | kFlagCarry},
      {"neg", "neg r0", 1, 0, 0, 0xFFFFFFFF, kFlagSign | kFlagCarry},
      {"neg zero", "neg r0", 0, 0, 0, 0, kFlagZero},
      {"neg.b", "neg.b r0", 0x101, 0, 0, 0x1FF, kFlagSign | kFlagCarry},
      {"movzx", "mov [#0x100], #0xF0\nmovzx r0, [#0x100]", 0xFFFFFFFF, 0, 0, 0xF0, -1},
      {"movsx", "mov [#0x100], #0xF0\nmovsx r0, [#0x100]", 0, 0, 0, 0xFFFFFFF0, -1},
      {"movzx from register", "movzx r1, r0", 0x1234, 0, 1, 0x34, -1},
      {"xchg", "xchg r0, r1", 1, 2, 0, 2, -1},
      {"xchg other side", "xchg r0, r1", 1, 2, 1, 1, -1},
      {"xchg.b", "xchg.b r0, r1", 0x1111, 0x2222, 0, 0x1122, -1},
      {"mul", "mul r0, r1", 0x10001, 0x10001, 0, 0x20001, -1},
      {"mul.b", "mul.b r0, #16", 0x1020, 0, 0, 0x1000, -1},
      {"div", "div r0, r1", 100, 7, 0, 14, -1},
      {"div by zero leaves operand", "div r0, r1", 100, 0, 0, 100, -1},
      {"adc without carry", "adc r0, r1", 2, 3, 0, 5, 0},
      {"adc with carry", "cmp r1, #4\nadc r0, r1", 2, 3, 0, 6, 0},
      {"adc r = a with carry", "cmp r0, #6\nadc r0, r1", 5, 0xFFFFFFFF, 0, 5, kFlagCarry},
      {"sbb without carry", "sbb r0, r1", 5, 3, 0, 2, 0},
      {"sbb with carry", "cmp r1, #4\nsbb r0, r1", 5, 3, 0, 1, 0},
      {"sbb r = a with carry", "cmp r0, #6\nsbb r0, r1", 5, 0xFFFFFFFF, 0, 5, kFlagCarry},
      {"nop", "nop", 9, 0, 0, 9, 0},
      {"push pop", "push r0\npop r1", 0xABCD, 0, 1, 0xABCD, -1},
      {"push lands below the stack top", "push r0\nmov r1, [#0x3fffc]", 0x55AA, 0, 1, 0x55AA, -1},
      {"push r7 pushes the decremented value", "push r7\npop r0", 0, 0, 0, 0x3FFFC, -1},
      {"stack pointer after push pop", "push r0\npop r1\nmov r0, r7", 1, 0, 0, 0x40000, -1},
      {"pushf popf", "cmp r0, r1\npushf\npop r0", 3, 5, 0, kFlagSign | kFlagCarry, -1},
      {"popf", "push #0x80000003\npopf", 0, 0, 0, 0, 0x80000003},
      {"pusha layout: R0 first", "pusha\nmov r2, [#0x3fffc]", 0x11, 0x22, 2, 0x11, -1},
      {"pusha layout: R7 last", "pusha\nmov r2, [#0x3ffe0]", 0x11, 0x22, 2, 0x40000, -1},
      {"pusha moves the stack", "pusha\nmov r0, r7", 0, 0, 0, 0x3FFE0, -1},
      {"popa restores", "pusha\nmov r0, #0\nmov r1, #0\nmov r7, #5\nmov r7, #0x3ffe0\npopa", 0x11, 0x22, 1, 0x22, -1},
      {"popa restores r7", "pusha\npopa\nmov r0, r7", 0, 0, 0, 0x40000, -1},
      {"memory byte mode", "mov [#0x200], #0x11223344\nmov.b [#0x200], #0x99\nmov r0, [#0x200]", 0, 0, 0, 0x11223399, -1},
      {"memory [r+base] masked", "mov r1, #0x7ffff\nmov [r1+1], #0xBEEF\nmov r0, [#0x0]", 0, 0, 0, 0xBEEF, -1},
      {"4-byte access at the last address stays inside", "mov [#0x3ffff], #0x12345678\nmov r0, [#0x3ffff]", 0, 0, 0, 0x12345678, -1},
      {"call and ret", "call sub\ninc r0\nret\nsub: mov r0, #10\nret", 0, 0, 0, 11, -1},
      {"call pushes the next index", "call sub\nret\nsub: pop r0\npush r0", 0, 0, 0, 1, -1},
      {"ret on empty stack ends", "ret\nmov r0, #1", 0, 0, 0, 0, -1},
      {"ret with r7 beyond stack top ends", "mov r7, #0x50000\nret\nmov r0, #1", 0, 0, 0, 0, -1},
  };
  for (const InstrCase& c : cases) {
    Machine vm;
    bool ok = vm.Run(AssembleFilterProgram(c.source), c.r0, c.r1);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(vm.m.Register(c.reg), c.expected) << c.name;
    if (c.flags >= 0) {
      EXPECT_EQ(int64_t(vm.m.Flags()), c.flags) << c.name;
    }
  }
}

// ---- jumps ----

struct JumpCase {
  const char* op;
  uint32_t flags;
  bool taken;
};

TEST(FilterMachineJumps, ConditionsOnEachFlagState) {
  // The states include flags a condition must ignore: ja needs carry and zero clear but is still
  // taken with sign set, and jae looks at carry alone.
  const JumpCase cases[] = {
      {"jz", kFlagZero, true},    {"jz", 0, false},
      {"jnz", 0, true},           {"jnz", kFlagZero, false},
      {"js", kFlagSign, true},    {"js", kFlagCarry, false},
      {"jns", kFlagCarry, true},  {"jns", kFlagSign, false},
      {"jb", kFlagCarry, true},   {"jb", kFlagZero, false},
      {"jbe", kFlagCarry, true},  {"jbe", kFlagZero, true},  {"jbe", kFlagSign, false},
      {"ja", kFlagSign, true},    {"ja", kFlagCarry, false}, {"ja", kFlagZero, false},
      {"jae", kFlagZero, true},   {"jae", kFlagCarry, false},
      {"jmp", 0, true},           {"jmp", kFlagCarry | kFlagZero | kFlagSign, true},
  };
  for (const JumpCase& c : cases) {
    // popf loads the flag word directly, so the test does not depend on how other instructions set
    // flags. The ret before the label ends the path not taken with R0 = 1.
    std::string src = "push #" + std::to_string(c.flags) + "\npopf\n" + c.op +
                      " there\nmov r0, #1\nret\nthere: mov r0, #2";
    Machine vm;
    EXPECT_TRUE(vm.Run(AssembleFilterProgram(src))) << c.op << " " << c.flags;
    EXPECT_EQ(vm.m.Register(0), c.taken ? 2u : 1u) << c.op << " flags " << c.flags;
  }
}

// Immediates below 256 are relative, in four ranges: 0 to 7 count as they are, 8 to 15 lose 16, 16
// to 135 lose 8, and 136 to 255 lose 264. From 256 on, the target is the absolute index d - 256,
// so 300 is command 44.
TEST(FilterMachineJumps, ImmediateTargetsBecomeCommandIndexes) {
  struct Case {
    uint32_t d;
    int64_t target;  // relative to the command itself unless absolute
    bool absolute;
  } cases[] = {{0, 0, false},      {7, 7, false},      {8, -8, false},    {15, -1, false},
               {16, 8, false},     {135, 127, false},  {136, -128, false}, {255, -9, false},
               {256, 0, true},     {300, 44, true}};
  for (const Case& c : cases) {
    for (FilterOpcode op : {OpJmp, OpJz, OpCall, OpJae}) {
      FilterAssembler a;
      // Twenty nops put the tested command at index 20, so relative and absolute targets give
      // different numbers.
      for (int i = 0; i < 20; ++i) a.Emit(OpNop);
      a.Emit(op, Imm(c.d));
      Machine vm;
      vm.Parse(a.Finish());
      // Targets before the program's start wrap in 32 bits: 136 at command 20 gives 20 - 128 =
      // -108, which is 0xFFFFFF94. The program is parsed but not run.
      uint32_t expect = c.absolute ? uint32_t(c.target) : uint32_t(20 + c.target);
      EXPECT_EQ(vm.prog.commands[20].op1.value, expect) << c.d;
    }
  }
  // Not converted: register operands, and commands that are no jump.
  Machine vm;
  vm.Parse(AssembleFilterProgram("mov r0, #8\njmp r0\npush #8"));
  // The push is command 2. Had its 8 been treated as a jump distance, it would have become 2 - 8,
  // wrapped.
  EXPECT_EQ(vm.prog.commands[2].op1.value, 8u);
}

TEST(FilterMachineJumps, RelativeJumpRunsToTheRightCommand) {
  // Command 10 holds "jmp 8": it jumps to command 2.
  FilterAssembler a;
  int start = a.NewLabel();
  // The label is bound at command 10, so this jump passes over both movs. R0 = 42 with command 1
  // skipped then depends on the jump back from 10 landing exactly on 2.
  a.Jump(OpJmp, start);              // 0
  a.Emit(OpMov, Reg(0), Imm(1));     // 1
  a.Emit(OpMov, Reg(0), Imm(42));    // 2
  a.Emit(OpRet);                     // 3
  for (int i = 4; i < 10; ++i) a.Emit(OpNop);
  a.Bind(start);
  a.Emit(OpJmp, Imm(8));             // 10
  Machine vm;
  EXPECT_TRUE(vm.Run(a.Finish()));
  EXPECT_EQ(vm.m.Register(0), 42u);

  // "jmp 256" goes to command 0.
  Machine loop;
  // Each pass restarts at the inc, so R0 counts 1, 2, 3 before the jz leaves. A wrong absolute
  // target would give another count or an endless run.
  EXPECT_TRUE(loop.Run(AssembleFilterProgram("inc r0\ncmp r0, #3\njz done\njmp 256\ndone: ret")));
  EXPECT_EQ(loop.m.Register(0), 3u);
}

TEST(FilterMachineJumps, TargetsAtOrPastTheEndFinishTheRun) {
  // The last mov would set R0 to 2, so a final 1 shows that the run ended at the transfer. The
  // register and stack targets are used as plain indexes, without the conversion immediates get.
  const char* programs[] = {
      "mov r0, #1\njmp 0x10000\nmov r0, #2",
      "mov r1, #0xFFFFFFFF\nmov r0, #1\njmp r1\nmov r0, #2",
      "mov r0, #1\ncall 0x10000\nmov r0, #2",
      "mov r0, #1\npush #0x9999\nret\nmov r0, #2",
  };
  for (const char* p : programs) {
    Machine vm;
    EXPECT_TRUE(vm.Run(AssembleFilterProgram(p))) << p;
    EXPECT_EQ(vm.m.Register(0), 1u) << p;
  }
  // A jump to exactly the command count ends too; one below it is the final return.
  for (uint32_t back = 0; back < 2; ++back) {
    bool built = false;
    // The jump's value depends on the command count, which is known only after assembly. Each
    // count from 3 to 7 is therefore assumed in turn and kept if the program really parses to it.
    for (uint32_t count = 3; count < 8 && !built; ++count) {
      FilterAssembler a;
      a.Emit(OpMov, Reg(0), Imm(1));
      a.Emit(OpMov, Reg(1), Imm(1));
      // Decodes to index count - back: with 4 commands, 260 is index 4, one past the last, and 259
      // is index 3, the last command.
      a.Emit(OpJmp, Imm(256 + count - back));
      if (a.ParsedCommandCount() != count) continue;
      built = true;
      Machine vm;
      vm.Parse(a.Finish());
      ASSERT_EQ(vm.prog.commands.Length(), count);
      EXPECT_TRUE(vm.Run(a.Finish()));
      EXPECT_EQ(vm.m.Register(0), 1u);
    }
    // Without this check the test would pass even if no assumed count matched and nothing had run.
    EXPECT_TRUE(built);
  }
}

TEST(FilterMachineJumps, ImmediateOperandsAreStorage) {
  // Writing to an immediate changes the command's own value, which later runs see.
  Machine vm;
  EXPECT_TRUE(vm.Run(AssembleFilterProgram("xchg r0, #5"), 9));
  EXPECT_EQ(vm.m.Register(0), 5u);
  // Renews the registers and global data but leaves the parsed commands alone. Parsing again would
  // restore the 5 and hide the exchanged value.
  PrepareRecord(vm.prog, 0);
  vm.prog.initRegisters[0] = 1;
  EXPECT_TRUE(vm.m.RunProgram(vm.prog));
  EXPECT_EQ(vm.m.Register(0), 9u);
}

// ---- command budget ----

// dec r0 / jnz loop, then the final return: the last taken jnz is executed command
// 2 * (k - 1), plus one when a nop comes first.
std::vector<uint8_t> CountdownProgram(bool leadingNop) {
  return AssembleFilterProgram(std::string(leadingNop ? "nop\n" : "") + "loop: dec r0\njnz loop");
}

TEST(FilterMachineBudget, TakenJumpAsCommand25000000Fails) {
  Machine vm;
  EXPECT_FALSE(vm.Run(CountdownProgram(false), 12500001));  // jump #25,000,000
  // The failing jump is the one after the 12,500,000th dec, which leaves 1 of the starting
  // 12,500,001.
  EXPECT_EQ(vm.m.Register(0), 1u);
  // Disabled: later runs of the same program do nothing.
  EXPECT_EQ(vm.prog.commands[0].opcode, OpRet);
  uint32_t regs[7] = {5, 0, 0, 0, 0, 0, 0};
  PrepareRecord(vm.prog, 0, regs);
  EXPECT_TRUE(vm.m.RunProgram(vm.prog));
  // With the first command replaced by a return, the 5 stays; a live program would count it down
  // to 0.
  EXPECT_EQ(vm.m.Register(0), 5u);
}

TEST(FilterMachineBudget, TakenJumpAsCommand24999999Succeeds) {
  Machine vm;
  // After the last taken jump, one dec and one jnz that is not taken still run as commands
  // 25,000,000 and 25,000,001. The run must succeed all the same, so it is a taken jump that trips
  // the budget.
  EXPECT_TRUE(vm.Run(CountdownProgram(true), 12500000));  // last jump #24,999,999
  EXPECT_EQ(vm.m.Register(0), 0u);
}

TEST(FilterMachineBudget, EndlessLoopStopsAndKeepsGlobalOutput) {
  Machine vm;
  vm.Parse(AssembleFilterProgram("mov [#0x3c020], #4\nmov [#0x3c01c], #8\nloop: jmp loop"));
  PrepareRecord(vm.prog, 100);
  EXPECT_FALSE(vm.m.RunProgram(vm.prog));
  // The program sets position 4 and size 8 before it loops. A stopped run must still report them,
  // not the block length of 100.
  EXPECT_EQ(vm.prog.output, vm.mem() + 4);
  EXPECT_EQ(vm.prog.outputSize, 8u);
}

// ---- global area and output ----

TEST(FilterMachineRun, RegistersAndGlobalAreaOnEntry) {
  Machine vm;
  vm.Parse(AssembleFilterProgram(
      "mov [#0x100], r3\nmov [#0x104], r4\nmov [#0x108], r5\nmov [#0x10c], r6\n"
      "mov [#0x110], r7\nmov [#0x114], [r3+0x1c]\nmov [#0x118], [r3+0x44]\npushf\npop [#0x11c]"));
  uint32_t regs[7] = {1, 2, 0, 0, 0, 7, 9};
  PrepareRecord(vm.prog, 0x30, regs);
  vm.prog.initRegisters[5] = 7;
  vm.prog.initRegisters[6] = 9;
  // The extra 8 bytes are added after PrepareRecord, which would have cut them off. Offset 0x44
  // then appears to the program at 0x3C044.
  vm.prog.globalData.SetLength(0x48);
  memset(vm.prog.globalData.Data() + 0x40, 0, 8);
  Store32(vm.prog.globalData.Data() + 0x44, 0xFEEDF00D);
  EXPECT_TRUE(vm.m.RunProgram(vm.prog));
  uint8_t* m = vm.mem();
  EXPECT_EQ(Load32(m + 0x100), kFilterGlobalAddress);
  EXPECT_EQ(Load32(m + 0x104), 0x30u);
  EXPECT_EQ(Load32(m + 0x108), 7u);
  EXPECT_EQ(Load32(m + 0x10C), 9u);
  EXPECT_EQ(Load32(m + 0x110), kFilterStackTop);
  EXPECT_EQ(Load32(m + 0x114), 0x30u);
  EXPECT_EQ(Load32(m + 0x118), 0xFEEDF00Du);
  EXPECT_EQ(Load32(m + 0x11C), 0u);  // flags start cleared
}

TEST(FilterMachineRun, StaticDataFollowsGlobalDataWithinTheArea) {
  Machine vm;
  vm.Parse(AssembleFilterProgram(".static 11 22 33 44\nmov r0, [r3+0x40]"));
  PrepareRecord(vm.prog, 0);
  EXPECT_TRUE(vm.m.RunProgram(vm.prog));
  EXPECT_EQ(vm.m.Register(0), 0x44332211u);

  // Global data is cut at 8 KB, and static data gets what is left of the area.
  Machine big;
  big.Parse(AssembleFilterProgram("ret"));
  PrepareRecord(big.prog, 0);
  // The area runs from 0x3C000 to 0x3DFFF. This length is 16 bytes more than it holds, so no room
  // is left for the static byte 0x77.
  big.prog.globalData.SetLength(0x2000 + 16);
  memset(big.prog.globalData.Data() + 0x40, 0x5A, 0x2000 + 16 - 0x40);
  big.prog.staticData.Clear();
  big.prog.staticData.Push(0x77);
  // A marker just past the area: copying the uncut global data, or the static byte after it, would
  // overwrite it.
  big.mem()[0x3E000] = 0x01;
  EXPECT_TRUE(big.m.RunProgram(big.prog));
  EXPECT_EQ(big.mem()[0x3DFFF], 0x5A);
  EXPECT_EQ(big.mem()[0x3E000], 0x01);  // nothing past the area
}

struct OutputCase {
  const char* name;
  uint32_t position, size;
  uint32_t wantPosition, wantSize;
};

TEST(FilterMachineRun, OutputPositionAndSizeChecks) {
  // Position and size are each masked with 0x3FFFF first, then their sum must stay below 0x40000.
  // 0x3FF00 + 0xFF = 0x3FFFF passes, and one byte more gives an empty output at 0. The huge pair
  // masks to 0x3FFFF twice, and the sum 0x7FFFE is rejected.
  const OutputCase cases[] = {
      {"inside", 0x1000, 0x200, 0x1000, 0x200},
      {"ends one below the limit", 0x3FF00, 0xFF, 0x3FF00, 0xFF},
      {"ends at the limit: empty", 0x3FF00, 0x100, 0, 0},
      {"size masked", 0x10, 0x40020, 0x10, 0x20},
      {"position masked", 0x40010, 0x20, 0x10, 0x20},
      {"huge both", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0},
  };
  for (const OutputCase& c : cases) {
    Machine vm;
    std::string src = "mov [#0x3c020], #" + std::to_string(c.position) + "\nmov [#0x3c01c], #" +
                      std::to_string(c.size);
    vm.Parse(AssembleFilterProgram(src));
    // A block length of 50 matches none of the wanted sizes, so a program whose stores were
    // ignored could not pass.
    PrepareRecord(vm.prog, 50);
    EXPECT_TRUE(vm.m.RunProgram(vm.prog)) << c.name;
    EXPECT_EQ(vm.prog.output, vm.mem() + c.wantPosition) << c.name;
    EXPECT_EQ(vm.prog.outputSize, c.wantSize) << c.name;
  }
}

TEST(FilterMachineRun, ProgramFilteringItsBlock) {
  // Adds 1 to every byte of the block and leaves it in place.
  Machine vm;
  vm.Parse(AssembleFilterProgram(
      "mov r1, #0\n"
      "loop: cmp r1, r4\njae done\nadd.b [r1], #1\ninc r1\njmp loop\ndone: ret"));
  const char text[] = "HAL";
  // The block sits at address 0, which lets R1 serve as both index and address while R4 holds the
  // length. The program leaves the output fields alone, so the result is the block itself.
  vm.m.SetMemory(0, text, 3);
  PrepareRecord(vm.prog, 3);
  EXPECT_TRUE(vm.m.RunProgram(vm.prog));
  ASSERT_EQ(vm.prog.outputSize, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(vm.prog.output), 3), "IBM");
}

TEST(FilterMachineRun, SharedCommandsAreRun) {
  Machine vm;
  vm.Parse(AssembleFilterProgram("mov r0, #77"));
  FilterRecord pending;
  // The pending record has no commands of its own and points at those of vm.prog, which must
  // outlive it.
  pending.sharedCommands = &vm.prog.commands;
  PrepareRecord(pending, 0);
  EXPECT_TRUE(vm.m.RunProgram(pending));
  EXPECT_EQ(vm.m.Register(0), 77u);
}

// ---- memory ----

TEST(FilterMachineMemory, ClearedWhenAllocated) {
  // Leave non-zero blocks of the same size on the heap first, so a reused block would show.
  for (int i = 0; i < 3; ++i) {
    void* p = Allocate(kFilterMemorySize + 4);
    ASSERT_NE(p, nullptr);
    memset(p, 0xA5, kFilterMemorySize + 4);
    Free(p);
  }
  FilterMachine m;
  m.EnsureMemory();
  const uint8_t* mem = m.Memory();
  size_t nonZero = 0;
  // The count includes the 4 bytes past the memory size, which an access at the last address
  // spills into, so they must start cleared too.
  for (uint32_t i = 0; i < kFilterMemorySize + 4; ++i) nonZero += mem[i] != 0;
  EXPECT_EQ(nonZero, 0u);

  // A program reading memory nobody wrote sees zeros.
  FilterRecord r;
  // The reads cover plain memory, the top stack slot and the end of the global area. They are
  // combined with or, so one stray bit anywhere shows in R0.
  std::vector<uint8_t> code = AssembleFilterProgram(
      "mov r0, [#0x1234]\nmov r1, [#0x3fffc]\nmov r2, [#0x3dff0]\nor r0, r1\nor r0, r2");
  m.ParseProgram(code.data(), uint32_t(code.size()), r);
  PrepareRecord(r, 0);
  // A starting value other than 0 shows that the program really ran.
  r.initRegisters[0] = 99;
  EXPECT_TRUE(m.RunProgram(r));
  EXPECT_EQ(m.Register(0), 0u);
}

TEST(FilterMachineMemory, PersistsBetweenRuns) {
  Machine vm;
  EXPECT_TRUE(vm.Run(AssembleFilterProgram("mov [#0x2000], #0x55")));
  FilterRecord second;
  std::vector<uint8_t> code = AssembleFilterProgram("mov r0, [#0x2000]");
  // The second program is parsed on the same machine, so neither the parse nor the start of a run
  // may clear what the first one stored.
  vm.m.ParseProgram(code.data(), uint32_t(code.size()), second);
  PrepareRecord(second, 0);
  EXPECT_TRUE(vm.m.RunProgram(second));
  EXPECT_EQ(vm.m.Register(0), 0x55u);
}

TEST(FilterMachineMemory, SetMemoryClipsAndIgnoresOutside) {
  FilterMachine m;
  m.EnsureMemory();
  std::vector<uint8_t> data(100, 0x33);
  // Of the 100 bytes, 10 fit; the rest must be dropped, not wrapped to address 0.
  m.SetMemory(kFilterMemorySize - 10, data.data(), 100);
  EXPECT_EQ(m.Memory()[kFilterMemorySize - 1], 0x33);
  EXPECT_EQ(m.Memory()[kFilterMemorySize], 0);  // the 4 guard bytes stay untouched
  m.SetMemory(kFilterMemorySize, data.data(), 100);
  // In 32 bits 0xFFFFFFF0 + 100 wraps to 0x54, so a test of the end address alone would accept
  // this call. The position itself has to be compared with the memory size.
  m.SetMemory(0xFFFFFFF0u, data.data(), 100);
  EXPECT_EQ(m.Memory()[0], 0);
  // Overlapping and same-place copies.
  for (int i = 0; i < 16; ++i) m.Memory()[i] = uint8_t(i);
  // Source 0 to 7 and target 4 to 11 share bytes 4 to 7. A plain forward byte copy would read
  // bytes it had already replaced and leave 3 at address 11 instead of 7.
  m.SetMemory(4, m.Memory(), 8);
  EXPECT_EQ(m.Memory()[4], 0);
  EXPECT_EQ(m.Memory()[11], 7);
  m.SetMemory(0, m.Memory(), 16);
  EXPECT_EQ(m.Memory()[11], 7);
}

}  // namespace

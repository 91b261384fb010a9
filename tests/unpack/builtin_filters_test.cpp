// Built-in filters: recognition of their programs, worked examples, block limits, hostile
// parameters, and the byte-code delta program agreeing with the native one.
#include "unpack/format/builtin_filters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypt/crc32.h"
#include "pack/filter_assembler.h"
#include "pack/filter_transforms.h"
#include "tests/support/filter_programs.h"
#include "unpack/format/filter_machine.h"

namespace {

// Writes the low byte first with shifts, so the layout is the same on a host of either byte order:
// 0x1230 becomes 30 12 00 00. The caller must have four writable bytes at p.
void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

std::vector<uint8_t> Le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs a program over a block the way the scheduler does: block at address 0, R4 = length,
// R6 = file position, global area with the block length at 0x1C and position 0 at 0x20.
class FilterRun {
 public:
  // The machine's memory has to exist before Run copies a block into it, and before the limit
  // tests write through m.Memory() ahead of their first Run.
  FilterRun() { m.EnsureMemory(); }

  void Load(const std::vector<uint8_t>& program) {
    m.ParseProgram(program.data(), uint32_t(program.size()), prog);
  }

  // Needs an earlier Load, since it runs whatever prog holds. The order matters: block into
  // memory, registers, global area, then the program. It can be called again on the same object
  // with another block. Memory past the end of the block is not touched here, and the limit tests
  // rely on that to find their fill bytes in the output.
  std::vector<uint8_t> Run(const std::vector<uint8_t>& block, uint32_t r0 = 0, uint32_t r1 = 0,
                           uint32_t filePos = 0) {
    m.SetMemory(0, block.data(), uint32_t(block.size()));
    uint32_t n = uint32_t(block.size());
    // R0 and R1 carry the filter's own parameters, such as the channel count for delta. R2 and R5
    // start at 0, and R3 points at the global area.
    uint32_t regs[7] = {r0, r1, 0, kFilterGlobalAddress, n, 0, filePos};
    for (int i = 0; i < 7; ++i) prog.initRegisters[i] = regs[i];
    prog.globalData.SetLength(kFilterFixedGlobalSize);
    // Clears what an earlier Run on the same record left behind. The seven registers are then
    // mirrored into the start of the area, four bytes apiece, so this must come before the stores
    // below.
    memset(prog.globalData.Data(), 0, kFilterFixedGlobalSize);
    for (int i = 0; i < 7; ++i) Store32(prog.globalData.Data() + 4 * i, regs[i]);
    Store32(prog.globalData.Data() + kGlobalBlockLength, n);
    Store32(prog.globalData.Data() + kGlobalWrittenSize, filePos);
    ok = m.RunProgram(prog);
    // prog.output can point straight into the machine's memory, so the bytes are copied out before
    // the machine is destroyed or run again.
    return std::vector<uint8_t>(prog.output, prog.output + prog.outputSize);
  }

  FilterMachine m;
  FilterRecord prog;
  // Result of the last Run. RunBuiltin drops it, so a test that cares about success has to use
  // FilterRun directly.
  bool ok = false;
};

// Builds a new machine and record for each call, so one example cannot see memory or global data
// left by another.
std::vector<uint8_t> RunBuiltin(BuiltinFilterType type, const std::vector<uint8_t>& block,
                                uint32_t r0 = 0, uint32_t r1 = 0, uint32_t filePos = 0) {
  FilterRun run;
  run.Load(BuiltinFilterProgram(type));
  return run.Run(block, r0, r1, filePos);
}

// ---- recognition ----

TEST(BuiltinFilterPrograms, GeneratedProgramsAreRecognised) {
  for (const BuiltinProgram& p : kBuiltinPrograms) {
    const std::vector<uint8_t>& code = BuiltinFilterProgram(p.type);
    ASSERT_EQ(code.size(), p.length) << p.type;
    // The start value of all ones and the final complement give the usual CRC-32. It covers the
    // check byte too, so code[0] must already be right.
    EXPECT_EQ(~UpdateCrc32(0xFFFFFFFFu, code.data(), uint32_t(code.size())), p.crc) << p.type;
    uint8_t check = 0;
    for (size_t i = 1; i < code.size(); ++i) check ^= code[i];
    EXPECT_EQ(code[0], check) << p.type;
    EXPECT_EQ(FindBuiltinFilter(p.length, p.crc), p.type);

    FilterMachine m;
    FilterRecord r;
    m.ParseProgram(code.data(), uint32_t(code.size()), r);
    // A recognised program is not decoded into its byte code. It becomes one command carrying the
    // filter type as its first operand, followed by a return.
    ASSERT_EQ(r.commands.Length(), 2u) << p.type;
    EXPECT_EQ(r.commands[0].opcode, OpBuiltin);
    EXPECT_EQ(r.commands[0].op1.value, uint32_t(p.type));
    EXPECT_EQ(r.commands[1].opcode, OpRet);
    EXPECT_EQ(r.staticData.Length(), 0u);

    // One changed bit, check byte kept right: the CRC no longer matches.
    std::vector<uint8_t> changed = code;
    changed[p.length / 2] ^= 0x10;
    // The check byte is the XOR of the others, so flipping the same bit in it cancels the flip in
    // the middle. Without this line the parser would reject the program for its check byte and the
    // CRC comparison would not be tested.
    changed[0] ^= 0x10;
    m.ParseProgram(changed.data(), uint32_t(changed.size()), r);
    EXPECT_NE(r.commands[0].opcode, OpBuiltin) << p.type;
    // A wrong check byte: an empty program, even with the right CRC elsewhere.
    std::vector<uint8_t> badCheck = code;
    badCheck[0] ^= 1;
    m.ParseProgram(badCheck.data(), uint32_t(badCheck.size()), r);
    // The record still held the commands of the previous parse, so a length of 1 also shows that
    // parsing replaces the old commands instead of adding to them.
    ASSERT_EQ(r.commands.Length(), 1u);
    EXPECT_EQ(r.commands[0].opcode, OpRet);
  }
  EXPECT_EQ(FindBuiltinFilter(53, 0x3CD7E57E), BuiltinNone);  // length and CRC must pair
}

// ---- worked examples ----

struct ExampleCase {
  const char* name;
  BuiltinFilterType type;
  std::vector<uint8_t> in;
  uint32_t r0, r1, filePos;
  std::vector<uint8_t> out;
};

// Delta stores its channels one after another and subtracts each source byte from the last output
// of that channel. With 3 channels and {1, 2, 3, 4, 5}, channel 0 takes 1 and 2 for positions 0
// and 3 (255, 253), channel 1 takes 3 and 4 for positions 1 and 4 (253, 249), and channel 2 takes
// 5 for position 2 (251).
TEST(BuiltinFilterExamples, Table) {
  const std::vector<uint8_t> pad = {0x90, 0x90, 0x90, 0x90};
  // In the call cases the position is that of the operand, one past the opcode, plus R6: 0x100 at
  // offset 1 with R6 = 0x20 gives 0x100 - 0x21. For the two-line images the last red byte is
  // predicted from left, upper and upper-left, taking the one nearest to left + upper -
  // upper-left. With 15, 20 and 10 that sum is 25, so upper wins: 20 - 254 is 22 modulo 256. With
  // 30, 10 and 20 it is 20, which is upper-left itself. With 10, 12 and 50 it is -28, nearest to
  // left.
  const ExampleCase cases[] = {
      {"delta, 2 channels", BuiltinDelta, {1, 1, 1, 1}, 2, 0, 0, {255, 255, 254, 254}},
      {"delta, 3 channels, uneven", BuiltinDelta, {1, 2, 3, 4, 5}, 3, 0, 0,
       {255, 253, 251, 253, 249}},
      {"escape 2 2", BuiltinEscape, {2, 2}, 0, 0, 0, {2}},
      {"escape 2 0x61", BuiltinEscape, {2, 0x61}, 0, 0, 0, {0x41}},
      {"escape mixed", BuiltinEscape, {0x10, 2, 2, 0x20, 2, 0x22}, 0, 0, 0, {0x10, 2, 0x20, 2}},
      {"e8 positive below 16M", BuiltinE8, Cat({{0xE8}, Le32(0x100), pad}), 0, 0, 0,
       Cat({{0xE8}, Le32(0xFF), pad})},
      {"e8 with file position", BuiltinE8, Cat({{0xE8}, Le32(0x100), pad}), 0, 0, 0x20,
       Cat({{0xE8}, Le32(0x100 - 0x21), pad})},
      {"e8 at 16M stays", BuiltinE8, Cat({{0xE8}, Le32(0x1000000), pad}), 0, 0, 0,
       Cat({{0xE8}, Le32(0x1000000), pad})},
      {"e8 negative, sum negative: stays", BuiltinE8, Cat({{0xE8}, Le32(0xFFFFFFFB), pad}), 0, 0,
       0, Cat({{0xE8}, Le32(0xFFFFFFFB), pad})},
      {"e8 negative, sum not negative: + 16M", BuiltinE8, Cat({{0xE8}, Le32(0xFFFFFFFB), pad}), 0,
       0, 10, Cat({{0xE8}, Le32(0x00FFFFFB), pad})},
      {"e8 negative, sum zero: + 16M", BuiltinE8, Cat({{0xE8}, Le32(0xFFFFFFFF), pad}), 0, 0, 0,
       Cat({{0xE8}, Le32(0x00FFFFFF), pad})},
      {"e9 ignored by type 1", BuiltinE8, Cat({{0xE9}, Le32(0x100), pad}), 0, 0, 0,
       Cat({{0xE9}, Le32(0x100), pad})},
      {"e9 converted by type 2", BuiltinE8E9, Cat({{0xE9}, Le32(0x100), pad}), 0, 0, 0,
       Cat({{0xE9}, Le32(0xFF), pad})},
      {"e8 converted by type 2", BuiltinE8E9, Cat({{0xE8}, Le32(0x100), pad}), 0, 0, 0,
       Cat({{0xE8}, Le32(0xFF), pad})},
      {"converted field is skipped", BuiltinE8, Cat({{0xE8, 0xE8, 0, 0, 0}, pad}), 0, 0, 0,
       Cat({{0xE8, 0xE7, 0, 0, 0}, pad})},
      {"e8 with 4 bytes after it and one more: converted", BuiltinE8,
       {0, 0, 0, 0, 0xE8, 0x10, 0, 0, 0}, 0, 0, 0, {0, 0, 0, 0, 0xE8, 0x0B, 0, 0, 0}},
      {"e8 in the last four bytes: stays", BuiltinE8, {0, 0, 0, 0, 0, 0xE8, 0x10, 0, 0}, 0, 0, 0,
       {0, 0, 0, 0, 0, 0xE8, 0x10, 0, 0}},
      {"block of 4 bytes", BuiltinE8E9, {0xE8, 1, 0, 0}, 0, 0, 0, {0xE8, 1, 0, 0}},
      {"image, no upper row: delta per channel and green added", BuiltinRgb, {0xFF, 0xFE, 0xFD},
       1000, 0, 0, {3, 2, 5}},
      {"image, first red at 1", BuiltinRgb, {0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA}, 1000, 1, 0,
       // channels at 0/3, 1/4, 2/5 -> d = 1,3,5,3,7,11; then d[1] and d[3] get d[2] added
       {1, 8, 5, 8, 7, 11}},
      {"audio, first bytes follow the previous byte", BuiltinAudio, {0x10, 0, 0}, 1, 0, 0,
       {0xF0, 0xF0, 0xF0}},
      // Two lines of two pixels (R0 = 6 + 3); only the last red byte has an upper row.
      {"image, prediction picks the upper byte", BuiltinRgb, {246, 246, 5, 254, 0, 0, 0, 0, 0, 0, 0, 0},
       9, 0, 0, {10, 0, 0, 20, 0, 0, 15, 0, 0, 22, 0, 0}},
      {"image, prediction picks the upper-left byte", BuiltinRgb, {236, 10, 236, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       9, 0, 0, {20, 0, 0, 10, 0, 0, 30, 0, 0, 20, 0, 0}},
      {"image, prediction keeps the previous byte", BuiltinRgb, {206, 38, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       9, 0, 0, {50, 0, 0, 12, 0, 0, 10, 0, 0, 10, 0, 0}},
  };
  for (const ExampleCase& c : cases) {
    EXPECT_EQ(RunBuiltin(c.type, c.in, c.r0, c.r1, c.filePos), c.out) << c.name;
  }
}

TEST(BuiltinFilterExamples, AudioAdaptsWeightsEvery32Bytes) {
  // Source 0, then 0xF0s: with all weights 0 each byte is the previous one plus 16. After
  // byte 32 the error sum for "+D1" is the smallest, so K1 becomes 1: byte 33 is predicted
  // as (8 * 0 + 16) >> 3 = 2, byte 34 as (8 * 18 + 18) >> 3 = 20.
  std::vector<uint8_t> src(35, 0xF0);
  src[0] = 0;
  std::vector<uint8_t> want;
  // Subtracting 0xF0 is adding 16 modulo 256, so the values wrap and byte 32 is 0 again. The loop
  // includes byte 32 because the new weight first shows in byte 33. There the prediction 2 plus 16
  // gives 18, and byte 34 is 20 + 16 = 36.
  for (int i = 0; i <= 32; ++i) want.push_back(uint8_t(16 * i));
  want.push_back(18);
  want.push_back(36);
  EXPECT_EQ(RunBuiltin(BuiltinAudio, src, 1), want);

  // Two channels: each one keeps its own state; channel 0 reads the first half of the source.
  std::vector<uint8_t> src2 = src;
  src2.insert(src2.end(), src.begin(), src.end());
  std::vector<uint8_t> want2;
  // The source holds the channels one after the other but the output interleaves them, so two
  // equal channels give every expected byte twice in a row.
  for (uint8_t v : want) {
    want2.push_back(v);
    want2.push_back(v);
  }
  EXPECT_EQ(RunBuiltin(BuiltinAudio, src2, 2), want2);
}

// Index 0 of the sums stands for leaving the weights alone; the pairs 1 and 2, 3 and 4, 5 and 6
// stand for K1, K2 and K3 moved down and up. In {9, 2, 2, 1, 1, 7, 7} the first smallest is index
// 3, so K2 goes down by one. A weight may rise to 16 and fall to -17, so the range is not
// symmetric. When the chosen weight is already at its end, nothing moves, and no other weight is
// tried.
TEST(BuiltinFilterExamples, AudioAdaptMovesTheWeightOfTheFirstSmallestSum) {
  struct AdaptCase {
    uint32_t err[7];
    int k[3];
    int want[3];
    const char* shows;
  };
  const AdaptCase cases[] = {
      {{5, 5, 5, 5, 5, 5, 5}, {3, 4, 5}, {3, 4, 5}, "all equal: the unmoved sum wins"},
      {{9, 2, 2, 1, 1, 7, 7}, {0, 0, 0}, {0, -1, 0}, "tie between K2 down and up: down"},
      {{9, 8, 1, 9, 9, 9, 9}, {0, 0, 0}, {1, 0, 0}, "K1 up"},
      {{9, 1, 8, 9, 9, 9, 9}, {0, 0, 0}, {-1, 0, 0}, "K1 down"},
      {{9, 9, 9, 9, 0, 9, 9}, {0, 0, 0}, {0, 1, 0}, "K2 up"},
      {{9, 9, 9, 9, 9, 3, 4}, {0, 0, 0}, {0, 0, -1}, "K3 down"},
      {{9, 9, 9, 9, 9, 4, 3}, {0, 0, 0}, {0, 0, 1}, "K3 up"},
      {{9, 9, 0, 9, 9, 9, 9}, {16, 0, 0}, {16, 0, 0}, "K1 stays at the top"},
      {{9, 0, 9, 9, 9, 9, 9}, {-16, 0, 0}, {-17, 0, 0}, "K1 reaches the bottom"},
      {{9, 0, 9, 9, 9, 9, 9}, {-17, 0, 0}, {-17, 0, 0}, "K1 stays at the bottom"},
      {{9, 9, 9, 9, 9, 9, 0}, {0, 0, 15}, {0, 0, 16}, "K3 reaches the top"},
      {{65535, 65534, 65535, 65535, 65535, 65535, 65534}, {0, 0, 0}, {-1, 0, 0}, "largest sums, first wins"},
      {{0, 0, 0, 0, 0, 0, 0}, {1, 1, 1}, {1, 1, 1}, "all zero"},
      {{9, 9, 9, 9, 0, 9, 9}, {0, 16, 0}, {0, 16, 0}, "K2 stays at the top"},
      {{9, 9, 9, 0, 9, 9, 9}, {0, -16, 0}, {0, -17, 0}, "K2 reaches the bottom"},
      {{9, 9, 9, 9, 9, 0, 9}, {5, 5, -17}, {5, 5, -17}, "K3 stays at the bottom"},
      {{0x80000000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x80000000u, 0x80000000u, 0x80000000u},
       {0, 0, 0}, {-1, 0, 0}, "compared as unsigned: 2^31 - 1 is the least"},
  };
  for (const AdaptCase& c : cases) {
    // AudioAdapt changes the weights in place, so they are copied out of the const case first.
    int k1 = c.k[0], k2 = c.k[1], k3 = c.k[2];
    AudioAdapt(c.err, k1, k2, k3);
    EXPECT_EQ(k1, c.want[0]) << c.shows;
    EXPECT_EQ(k2, c.want[1]) << c.shows;
    EXPECT_EQ(k3, c.want[2]) << c.shows;
  }
}

// Itanium bundle: template in the low 5 bits of byte 0; slot s starts at bit 41 s + 5,
// its 4-bit opcode at + 37 and the 20-bit field at + 13.
uint32_t GetBits(const std::vector<uint8_t>& b, uint32_t pos, uint32_t count) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < count; ++i) v |= uint32_t((b[(pos + i) / 8] >> ((pos + i) % 8)) & 1) << i;
  return v;
}

// Clears bits as well as setting them, so it can overwrite an old value and leaves the
// neighbouring bits alone. It uses the same bit order as GetBits.
void SetBits(std::vector<uint8_t>& b, uint32_t pos, uint32_t count, uint32_t value) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t bit = uint8_t(1 << ((pos + i) % 8));
    if ((value >> i) & 1)
      b[(pos + i) / 8] |= bit;
    else
      b[(pos + i) / 8] &= uint8_t(~bit);
  }
}

// A slot is converted when the template selects it and its opcode is 5. The opcodes in the table
// separate the two conditions: template 0x12 selects slots 1 and 2, but slot 2 holds opcode 6 and
// stays.
TEST(BuiltinFilterExamples, ItaniumConvertsOnlyOpcodeFiveSlotsOfBranchTemplates) {
  struct Case {
    const char* name;
    uint8_t templ;
    uint32_t opcodes[3];
    bool converted[3];
  } cases[] = {
      {"template 0x10: slot 2 only", 0x10, {5, 5, 5}, {false, false, true}},
      {"template 0x16: all slots", 0x16, {5, 4, 5}, {true, false, true}},
      {"template 0x12: slots 1 and 2", 0x12, {5, 5, 6}, {false, true, false}},
      {"template 0x14: none", 0x14, {5, 5, 5}, {false, false, false}},
      {"template 0x0F: below 16, none", 0x0F, {5, 5, 5}, {false, false, false}},
      {"template 0xF8 uses the low 5 bits (0x18): slot 2", 0xF8, {5, 5, 5}, {false, false, true}},
  };
  const uint32_t filePos = 0x1230;  // bundle number 0x123 for the first bundle
  for (const Case& c : cases) {
    std::vector<uint8_t> block(40, 0);
    // With bundle number 0x123, slot 0 becomes 0x400 - 0x123 = 0x2DD, while slot 2 goes below zero
    // and wraps within 20 bits to 0xFFEDE.
    const uint32_t fields[3] = {0x00400, 0xABCDE, 0x00001};
    // Two equal bundles, so the second shows the number to subtract rising by one per 16 bytes,
    // from 0x123 to 0x124.
    for (int bundle = 0; bundle < 2; ++bundle) {
      std::vector<uint8_t> b(16 + 4, 0);
      b[0] = c.templ;
      for (uint32_t s = 0; s < 3; ++s) {
        SetBits(b, 41 * s + 5 + 37, 4, c.opcodes[s]);
        SetBits(b, 41 * s + 5 + 13, 20, fields[s]);
      }
      std::copy(b.begin(), b.begin() + 16, block.begin() + 16 * bundle);
    }
    // 38 is the smallest size that still converts the second bundle: it starts at 16, and 16 + 21
    // = 37 is below 38.
    block.resize(38);  // bundle 0 and 1 pass i + 21 < n; none after
    std::vector<uint8_t> out = RunBuiltin(BuiltinItanium, block, 0, 0, filePos);
    ASSERT_EQ(out.size(), block.size());
    for (int bundle = 0; bundle < 2; ++bundle) {
      std::vector<uint8_t> b(out.begin() + 16 * bundle, out.begin() + 16 * bundle + 16);
      b.resize(20, 0);
      for (uint32_t s = 0; s < 3; ++s) {
        uint32_t want = c.converted[s] ? (fields[s] - (0x123 + bundle)) & 0xFFFFF : fields[s];
        EXPECT_EQ(GetBits(b, 41 * s + 5 + 13, 20), want) << c.name << " bundle " << bundle << " slot " << s;
        EXPECT_EQ(GetBits(b, 41 * s + 5 + 37, 4), c.opcodes[s]) << c.name;
      }
    }
  }
  // A block of 21 bytes holds no bundle the filter touches.
  std::vector<uint8_t> small(21, 0);
  small[0] = 0x10;
  std::vector<uint8_t> b = small;
  b.resize(24);
  // Slot 2 starts at bit 87. Template 0x10 and opcode 5 make this slot one that would be
  // converted, and file position 0x100 gives bundle number 0x10, so a conversion would show as a
  // changed field. Just the size holds it back, as 0 + 21 is not below 21. The bits set end in
  // byte 15, so cutting back to 21 bytes loses none of them.
  SetBits(b, 87 + 37, 4, 5);
  SetBits(b, 87 + 13, 20, 7);
  b.resize(21);
  EXPECT_EQ(RunBuiltin(BuiltinItanium, b, 0, 0, 0x100), b);
}

// ---- limits and hostile parameters ----

TEST(BuiltinFilterLimits, InPlaceTypesLeaveLongBlocksUnchanged) {
  for (BuiltinFilterType t : {BuiltinE8, BuiltinE8E9, BuiltinItanium, BuiltinEscape}) {
    uint32_t limit = t == BuiltinEscape ? 0x1E000 : 0x3C000;
    std::vector<uint8_t> block(limit, 0);
    for (size_t i = 0; i < block.size(); i += 64) {
      block[i] = 0xE8;
      block[i + 1] = 0x10;
      // The bundle at 16 has number 1 and a zero field in slot 2, so below the limit that field
      // becomes 0xFFFFF. A bundle at offset 0 would not do: its number is 0, and subtracting that
      // changes nothing.
      block[i + 16] = 0x10;  // a branch template for the Itanium filter...
      block[i + 31] = 0x50;  // ...with opcode 5 in slot 2
      block[i + 20] = 2;     // an escape for the escape filter
    }
    EXPECT_EQ(RunBuiltin(t, block), block) << t;
    block.pop_back();
    EXPECT_NE(RunBuiltin(t, block), block) << t << " below the limit";
  }
}

TEST(BuiltinFilterLimits, AppendingTypesAtTheLimitOutputTheMemoryAfterTheBlock) {
  for (BuiltinFilterType t : {BuiltinDelta, BuiltinRgb, BuiltinAudio}) {
    FilterRun run;
    run.Load(BuiltinFilterProgram(t));
    std::vector<uint8_t> block(0x1E000, 1);
    // Filled before Run, which writes just the block at address 0. Finding 0x77 at both ends of
    // the output shows that the filter refused the block and yet the output still points behind
    // it.
    memset(run.m.Memory() + 0x1E000, 0x77, 0x1E000);
    std::vector<uint8_t> out = run.Run(block, 4, 0);
    EXPECT_EQ(run.prog.output, run.m.Memory() + 0x1E000) << t;
    ASSERT_EQ(out.size(), 0x1E000u);
    EXPECT_EQ(out[0], 0x77);
    EXPECT_EQ(out[0x1DFFF], 0x77);
    // Position plus size reaching 0x40000: empty.
    std::vector<uint8_t> big(0x20000, 1);
    // The output would start at 0x20000 and be 0x20000 long, which reaches 0x40000 exactly, so the
    // bound itself already counts as too far.
    EXPECT_TRUE(run.Run(big, 4, 0).empty()) << t;
  }
}

// The three counts are zero or, read as signed 32-bit numbers, negative. The output still has the
// block's length, so it shows the 0x5C bytes that were placed right behind the 8-byte block.
TEST(BuiltinFilterLimits, NoChannelsTransformsNothing) {
  for (BuiltinFilterType t : {BuiltinDelta, BuiltinAudio}) {
    for (uint32_t channels : {0u, 0x80000000u, 0xFFFFFFFFu}) {
      FilterRun run;
      run.Load(BuiltinFilterProgram(t));
      memset(run.m.Memory() + 8, 0x5C, 8);
      std::vector<uint8_t> out = run.Run({1, 2, 3, 4, 5, 6, 7, 8}, channels);
      EXPECT_EQ(out, std::vector<uint8_t>(8, 0x5C)) << t << " " << channels;
    }
  }
}

TEST(BuiltinFilterLimits, HostileParametersStayInsideTheMemory) {
  // A fixed seed makes a failing parameter pair repeatable.
  std::mt19937 rng(7);
  // One byte below the 0x1E000 limit, the longest block these types still transform, so the
  // parameters really reach the transform loops.
  std::vector<uint8_t> block(0x1DFFF);
  for (uint8_t& b : block) b = uint8_t(rng());
  const uint32_t params[] = {0, 1, 2, 3, 4, 5, 0x1DFFF, 0x1E000, 0x7FFFFFFF, 0x80000000,
                             0x80000003, 0xFFFFFFFD, 0xFFFFFFFF, 0xFFFE0000};
  for (BuiltinFilterType t : {BuiltinDelta, BuiltinRgb, BuiltinAudio}) {
    for (uint32_t r0 : params) {
      for (uint32_t r1 : {0u, 2u, 3u, 0x1DFFEu, 0xFFFFFFFFu, 0x80000000u}) {
        // The other two types are run with R1 = 0 alone, as it is the image filter that reads a
        // position from R1.
        if (t != BuiltinRgb && r1) continue;
        std::vector<uint8_t> out = RunBuiltin(t, block, r0, r1);
        EXPECT_EQ(out.size(), block.size());
      }
    }
  }
  // A huge file position and negative sizes through R4 itself.
  FilterMachine m;
  m.EnsureMemory();
  for (BuiltinFilterType t : {BuiltinE8, BuiltinE8E9, BuiltinItanium, BuiltinDelta, BuiltinRgb,
                              BuiltinAudio, BuiltinEscape}) {
    // Calls the native filter without going through a program, because Run would set R4 to the
    // true block size. Here R4 is -16 when read as signed.
    uint32_t regs[8] = {3, 1, 0, kFilterGlobalAddress, 0xFFFFFFF0u, 0, 0xFFFFFFFFu, kFilterStackTop};
    RunBuiltinFilter(t, m.Memory(), regs);
    // Set again for the second call: 0x3BFFF is one below the limit of the E8, E8E9 and Itanium
    // types, and above that of the other four.
    regs[4] = 0x3BFFF;
    RunBuiltinFilter(t, m.Memory(), regs);
  }
}

// ---- byte code and native agree ----

using filter_programs::kDeltaSource;
using filter_programs::kE8Source;

TEST(BuiltinFilterAgreement, DeltaByteCodeMatchesNative) {
  std::vector<uint8_t> program = AssembleFilterProgram(kDeltaSource);
  std::mt19937 rng(99);
  for (uint32_t channels : {1u, 2u, 3u, 4u, 7u, 16u}) {
    // Sizes 0, 1 and 5 are smaller than some channel counts, so some channels get no bytes at all.
    // The largest size passes 65536 yet stays below 0x1E000, where the native filter would leave
    // the block alone.
    for (size_t size : {size_t(0), size_t(1), size_t(5), size_t(1000), size_t(65536 + 7)}) {
      std::vector<uint8_t> block(size);
      for (uint8_t& b : block) b = uint8_t(rng() % 7);  // smooth-ish data
      FilterRun interpreted;
      interpreted.Load(program);
      // If the parser recognised the assembled program, the native filter would be compared with
      // itself and the test would prove nothing.
      ASSERT_NE(interpreted.prog.commands[0].opcode, OpBuiltin);
      std::vector<uint8_t> a = interpreted.Run(block, channels);
      EXPECT_TRUE(interpreted.ok);
      std::vector<uint8_t> b = RunBuiltin(BuiltinDelta, block, channels);
      EXPECT_EQ(a, b) << channels << " channels, " << size << " bytes";
      // Equal results alone would also hold if both sides returned nothing, so the size is checked
      // on its own.
      EXPECT_EQ(a.size(), size);
    }
  }
}

TEST(BuiltinFilterAgreement, E8ByteCodeMatchesNative) {
  std::vector<uint8_t> program = AssembleFilterProgram(kE8Source);
  std::mt19937 rng(5);
  // From 0x7FFFF000 the position passes 0x80000000 after 0x1000 bytes. The 100000-byte block
  // crosses that point, so both sides must treat the sign change alike.
  for (uint32_t filePos : {0u, 0x1234u, 0x7FFFF000u}) {
    for (size_t size : {size_t(0), size_t(5), size_t(9), size_t(4096), size_t(100000)}) {
      std::vector<uint8_t> block(size);
      for (size_t i = 0; i < size; ++i) {
        uint32_t r = rng();
        block[i] = (r & 15) == 0 ? 0xE8 : uint8_t(r >> 8);
        // About one byte in sixteen is an opcode. Half of the bytes right after an opcode are
        // forced to 0xFF or 0x00, which sets the lowest byte of the operand. This also applies
        // when the byte was itself drawn as 0xE8.
        if (i >= 1 && block[i - 1] == 0xE8 && (r & 0x100)) block[i] = (r & 0x200) ? 0xFF : 0x00;
      }
      FilterRun interpreted;
      interpreted.Load(program);
      std::vector<uint8_t> a = interpreted.Run(block, 0, 0, filePos);
      EXPECT_TRUE(interpreted.ok);
      EXPECT_EQ(a, RunBuiltin(BuiltinE8, block, 0, 0, filePos)) << size << " at " << filePos;
    }
  }
}

}  // namespace

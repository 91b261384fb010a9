#include "unpack/filter_scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pack/filter_assembler.h"
#include "tests/extract/extract_test_support.h"
#include "tests/unpack/lz_test_support.h"

using namespace lztest;

namespace {

// The variable-length number of announcements, written in its shortest form.
void PutNumber(BitWriter& w, uint32_t v) {
  PutFilterNumber(v, [&w](uint32_t value, int count) { w.PutBits(value, count); });
}

struct Announcement {
  int slotNumber = -1;  // -1: no slot number (the last slot)
  uint32_t start = 0;   // S, sent as is (or minus 258 with the long-start flag)
  bool longStart = false;
  int64_t length = -1;  // -1: not sent
  int registerMask = 0;
  uint32_t registers[7] = {};
  std::vector<uint8_t> code;  // sent when not empty (a new slot)
  std::vector<uint8_t> globalData;
  bool sendGlobal = false;
  bool sendZeroCode = false;  // a code size of 0 (invalid)
};

std::vector<uint8_t> AnnouncementBody(const Announcement& a, uint8_t* flags) {
  BitWriter w;
  uint8_t f = 0;
  if (a.slotNumber >= 0) {
    f |= 0x80;
    PutNumber(w, uint32_t(a.slotNumber));
  }
  if (a.longStart) f |= 0x40;
  PutNumber(w, a.longStart ? a.start - 258 : a.start);
  if (a.length >= 0) {
    f |= 0x20;
    PutNumber(w, uint32_t(a.length));
  }
  if (a.registerMask) {
    f |= 0x10;
    w.PutBits(uint32_t(a.registerMask), 7);
    for (int i = 0; i < 7; i++)
      if (a.registerMask & (1 << i)) PutNumber(w, a.registers[i]);
  }
  if (!a.code.empty() || a.sendZeroCode) {
    PutNumber(w, uint32_t(a.code.size()));
    for (uint8_t b : a.code) w.PutBits(b, 8);
  }
  if (a.sendGlobal) {
    f |= 0x08;
    PutNumber(w, uint32_t(a.globalData.size()));
    for (uint8_t b : a.globalData) w.PutBits(b, 8);
  }
  *flags = f;
  return w.Bytes();
}

// Symbol 257 and the framed announcement in the bit stream.
void Announce(LzAssembler& as, const Announcement& a) {
  uint8_t f;
  std::vector<uint8_t> body = AnnouncementBody(a, &f);
  size_t n = body.size();
  as.Main(257);
  if (n <= 6) {
    as.Bits(f | uint32_t(n - 1), 8);
  } else if (n <= 7 + 255) {
    as.Bits(f | 6u, 8);
    as.Bits(uint32_t(n - 7), 8);
  } else {
    as.Bits(f | 7u, 8);
    as.Bits(uint32_t(n), 16);
  }
  for (uint8_t b : body) as.Bits(b, 8);
}

// XOR 0x55 over the block, in place.
std::vector<uint8_t> XorProgram() {
  FilterAssembler a;
  int loop = a.NewLabel(), done = a.NewLabel();
  a.Emit(OpMov, Reg(0), Imm(0));
  a.Bind(loop);
  a.Emit(OpCmp, Reg(0), Reg(4));
  a.Jump(OpJae, done);
  a.EmitByte(OpXor, MemReg(0), Imm(0x55));
  a.Emit(OpInc, Reg(0));
  a.Jump(OpJmp, loop);
  a.Bind(done);
  a.Emit(OpRet);
  return a.Finish();
}

// Output: the first half of the block.
std::vector<uint8_t> HalfProgram() {
  FilterAssembler a;
  a.Emit(OpShr, Reg(4), Imm(1));
  a.Emit(OpMov, MemAbs(kFilterGlobalAddress + kGlobalBlockLength), Reg(4));
  a.Emit(OpRet);
  return a.Finish();
}

// Byte 0 = run count (R5), byte 1 = file position (R6), byte 2 = R0, byte 3 = the first
// extra global byte.
std::vector<uint8_t> StampProgram() {
  FilterAssembler a;
  a.EmitByte(OpMov, MemAbs(0), Reg(5));
  a.EmitByte(OpMov, MemAbs(1), Reg(6));
  a.EmitByte(OpMov, MemAbs(2), Reg(0));
  a.EmitByte(OpMov, MemAbs(3), MemAbs(kFilterGlobalAddress + 0x40));
  a.Emit(OpRet);
  return a.Finish();
}

// Decoded output tracked next to the bit stream.
struct Script {
  LzAssembler as;
  std::string expected;
  uint32_t seed = 1;

  Script() { as.Tables(FullPlan().all); }
  void Literals(size_t n) {
    for (size_t i = 0; i < n; i++) {
      seed = seed * 1103515245 + 12345;
      uint8_t c = uint8_t(seed >> 20);
      as.Literal(c);
      expected += char(c);
    }
  }
  // Grows the output by n bytes of matches (n >= 3), distance 1000.
  void Matches(size_t n) {
    while (n > 0) {
      uint32_t len = n > 258 + 3 ? 258 : uint32_t(n);
      if (n > 258 && n < 258 + 3) len = uint32_t(n - 3);
      as.NewMatch(len, 1000);
      for (uint32_t i = 0; i < len; i++) expected += expected[expected.size() - 1000];
      n -= len;
    }
  }
  void Xor(size_t from, size_t length) {
    for (size_t i = from; i < from + length; i++) expected[i] = char(expected[i] ^ 0x55);
  }
  std::string Run(uint64_t size = 0) {
    as.EndFile(false);
    MemoryCodec codec;
    return Text(codec.Decode(as.Finish(), size ? size : expected.size() + 1000));
  }
};

TEST(FilterScheduler, ProgramRunsOnItsBlockOnly) {
  Script s;
  s.Literals(50);
  Announcement a;
  a.slotNumber = 1;
  a.start = 10;
  a.length = 20;
  a.code = XorProgram();
  Announce(s.as, a);
  s.Literals(100);
  s.Xor(60, 20);
  EXPECT_EQ(Difference(s.Run(), s.expected), "");
}

TEST(FilterScheduler, LongStartFlagAdds258) {
  Script s;
  s.Literals(5);
  Announcement a;
  a.slotNumber = 1;
  a.start = 300;
  a.longStart = true;
  a.length = 7;
  a.code = XorProgram();
  Announce(s.as, a);
  s.Literals(400);
  s.Xor(305, 7);
  EXPECT_EQ(Difference(s.Run(), s.expected), "");
}

TEST(FilterScheduler, TwoFiltersOnOneBlockRunAsAChain) {
  struct Case {
    const char* name;
    int64_t secondLength;
    bool chained;
  };
  const Case cases[] = {{"second length equals first output", 40, true},
                        {"second length differs: not chained", 41, false}};
  for (const Case& c : cases) {
    Script s;
    s.Literals(30);
    Announcement x;
    x.slotNumber = 1;
    x.length = 40;
    x.code = XorProgram();
    Announce(s.as, x);
    Announcement h;
    h.slotNumber = 2;
    h.length = c.secondLength;
    h.code = HalfProgram();
    Announce(s.as, h);
    s.Literals(100);
    s.Xor(30, 40);
    if (c.chained) s.expected.erase(30 + 20, 20);  // the second keeps the first half
    EXPECT_EQ(Difference(s.Run(), s.expected), "") << c.name;
  }
}

TEST(FilterScheduler, SlotReuseKeepsProgramLengthAndCountsRuns) {
  Script s;
  s.Literals(20);
  Announcement first;
  first.slotNumber = 1;
  first.length = 8;
  first.code = StampProgram();
  first.registerMask = 1;
  first.registers[0] = 0x41;
  first.sendGlobal = true;
  first.globalData = {'Z'};
  Announce(s.as, first);
  s.Literals(20);
  Announcement again;  // last slot, no length: the program and length 8 again
  again.start = 0;
  Announce(s.as, again);
  s.Literals(20);
  Announcement third;  // the slot by number
  third.slotNumber = 1;
  third.length = 4;
  Announce(s.as, third);
  s.Literals(20);
  // Stamps: run count, low byte of the file position, R0 (0 when not sent), and the first
  // extra global byte, which later runs without extra data still find in machine memory.
  const uint8_t stamps[3][4] = {{0, 20, 0x41, 'Z'}, {1, 40, 0, 'Z'}, {2, 60, 0, 'Z'}};
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 4; j++) s.expected[size_t(20 * (i + 1) + j)] = char(stamps[i][j]);
  EXPECT_EQ(Difference(s.Run(), s.expected), "");
}

TEST(FilterScheduler, NewSlotWithoutLengthFiltersAnEmptyBlock) {
  Script s;
  s.Literals(20);
  Announcement a;
  a.slotNumber = 1;
  a.code = XorProgram();  // block length 0: nothing to transform, nothing dropped
  Announce(s.as, a);
  s.Literals(20);
  EXPECT_EQ(Difference(s.Run(), s.expected), "");
}

// Releasing also drops the filters still pending: only the one announced after it runs.
TEST(FilterScheduler, SlotNumberZeroReleasesAllProgramsAndPendingFilters) {
  Script s;
  s.Literals(10);
  Announcement x;
  x.slotNumber = 1;
  x.length = 5;
  x.code = XorProgram();
  Announce(s.as, x);
  s.Literals(10);
  Announcement y;
  y.slotNumber = 2;
  y.length = 5;
  y.code = StampProgram();
  Announce(s.as, y);
  s.Literals(10);
  Announcement reset;  // slot 0 again, new: needs its code
  reset.slotNumber = 0;
  reset.length = 6;
  reset.code = XorProgram();
  Announce(s.as, reset);
  s.Literals(10);
  s.Xor(30, 6);
  Announcement gone;  // slot 2 no longer exists: the announcement fails, the file ends
  gone.slotNumber = 2;
  gone.length = 5;
  Announce(s.as, gone);
  Script tail = s;
  s.Literals(10);
  EXPECT_EQ(Difference(s.Run(), tail.expected), "");
}

TEST(FilterScheduler, FailedAnnouncementsEndTheFile) {
  struct Case {
    const char* name;
    Announcement a;
  };
  std::vector<Case> cases(3);
  cases[0].name = "code size 0";
  cases[0].a.slotNumber = 1;
  cases[0].a.length = 4;
  cases[0].a.sendZeroCode = true;
  cases[1].name = "slot beyond the programs";
  cases[1].a.slotNumber = 3;
  cases[1].a.length = 4;
  cases[1].a.code = XorProgram();
  cases[2].name = "global data of 0x10000 bytes";
  cases[2].a.slotNumber = 1;
  cases[2].a.length = 4;
  cases[2].a.code = XorProgram();
  cases[2].a.sendGlobal = true;
  cases[2].a.globalData.assign(0x10000, 1);
  for (const Case& c : cases) {
    Script s;
    s.Literals(30);
    Announce(s.as, c.a);
    std::string before = s.expected;
    s.Literals(30);
    EXPECT_EQ(Difference(s.Run(), before), "") << c.name;
  }
}

TEST(FilterScheduler, IncompleteBlockHoldsBackTheRest) {
  Script s;
  s.Literals(40);
  Announcement a;
  a.slotNumber = 1;
  a.start = 10;
  a.length = 1000;
  a.code = XorProgram();
  Announce(s.as, a);
  s.Literals(100);  // the file ends inside the block
  std::string out = s.Run();
  EXPECT_EQ(Difference(out, s.expected.substr(0, 50)), "");
}

// A 1000-byte block near the window's end: the flush copies it into the filter machine in
// one piece or joins its two parts.
TEST(FilterScheduler, BlocksAtTheWindowEnd) {
  struct Case {
    const char* shows;
    uint32_t start;  // from the announcement at window position 4 MB - 3000
  };
  const Case cases[] = {
      {"block ending exactly at the window's end is copied in one piece", 2000},
      {"block across the window's end (500 bytes before, 500 after) is joined", 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    Script s;
    s.Literals(1000);
    s.Matches(kWindowSize - 1000 - 3000);
    Announcement a;
    a.slotNumber = 1;
    a.start = c.start;
    a.length = 1000;
    a.code = XorProgram();
    Announce(s.as, a);
    s.Matches(5000);
    s.Xor(kWindowSize - 3000 + c.start, 1000);
    EXPECT_EQ(Difference(s.Run(), s.expected), "");
  }
}

TEST(FilterScheduler, BlockOneWindowAheadWaitsForTheNextCycle) {
  // The first flush comes at window position 4 MB - 259 (literals only near there). An
  // announcement 100 bytes later with S = 4 MB - 50 names window position (first flush + 50)
  // of the next cycle: the next flush pass skips it, the one after runs it.
  Script s;
  s.Literals(1000);
  s.Matches(kWindowSize - 2000 - 1000);
  s.Literals(1000);  // up to 4 MB - 1000
  s.Literals(741);   // first flush at 4 MB - 259
  s.Literals(100);
  const size_t firstFlush = kWindowSize - 259;
  Announcement a;
  a.slotNumber = 1;
  a.start = kWindowSize - 50;
  a.length = 64;
  a.code = XorProgram();
  Announce(s.as, a);
  s.Matches(kWindowSize - 1000);
  s.Literals(2000);
  s.Xor(kWindowSize + firstFlush + 50, 64);
  EXPECT_EQ(Difference(s.Run(), s.expected), "");
}

}  // namespace

namespace {

// Bytes from a string of 0/1 digits (spaces ignored), zero-padded to a whole byte.
std::vector<uint8_t> HandBits(const std::string& digits) {
  std::vector<uint8_t> out;
  int n = 0;
  for (char c : digits) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= uint8_t(0x80 >> (n % 8));
    n++;
  }
  return out;
}

uint32_t Le32At(const FilterRecord& r, uint32_t offset) {
  const uint8_t* g = r.globalData.Data() + offset;
  return uint32_t(g[0]) | uint32_t(g[1]) << 8 | uint32_t(g[2]) << 16 | uint32_t(g[3]) << 24;
}

// Valid data may announce more filters than any small fixed list holds: every program gets
// its slot and every pending filter waits for its block.
TEST(FilterScheduler, ManyProgramsAndPendingFiltersDecode) {
  struct Case {
    const char* name;
    int count;
    bool newSlots;  // each announcement brings a program of its own
  };
  const Case cases[] = {{"1040 announcements in new slots", 1040, true},
                        {"1060 announcements of one slot", 1060, false}};
  for (const Case& c : cases) {
    Script s;
    s.Literals(10);
    for (int k = 0; k < c.count; k++) {
      Announcement a;
      if (c.newSlots || k == 0) {
        a.slotNumber = k + 1;
        a.code = XorProgram();
      }
      a.length = 4;
      size_t at = s.expected.size();
      Announce(s.as, a);
      s.Literals(4);
      s.Xor(at, 4);
    }
    s.Literals(10);
    EXPECT_EQ(Difference(s.Run(), s.expected), "") << c.name;
  }
}

// A stream whose pending filters would hold more memory than valid data can need: each
// announcement of its slot copies the program's 8 KB of static data. before: the output up
// to the announcements.
std::vector<uint8_t> PastThePendingMemoryLimit(std::string* before, std::string* whole) {
  FilterAssembler program;
  program.SetStaticData(std::vector<uint8_t>(0x1F00, 7));
  program.Emit(OpRet);
  Script s;
  s.Literals(10);
  const size_t perFilter = sizeof(FilterRecord) + kFilterFixedGlobalSize + 0x1F00;
  const size_t count = kPendingFilterMemoryLimit / perFilter + 2;
  for (size_t k = 0; k < count; k++) {
    Announcement a;
    if (k == 0) {
      a.slotNumber = 1;
      a.code = program.Finish();
    }
    a.length = 4;
    Announce(s.as, a);
  }
  *before = s.expected;
  s.Literals(100);
  *whole = s.expected;
  s.as.EndFile(false);
  return s.as.Finish();
}

// Programs in new slots until their parsed commands pass the program memory limit: each is
// 32 KB of code the parser turns into tens of thousands of commands.
std::vector<uint8_t> PastTheProgramMemoryLimit(std::string* before, std::string* whole) {
  FilterAssembler program;
  for (int i = 0; i < 28000; i++) program.Emit(OpInc, Reg(0));
  program.Emit(OpRet);
  const std::vector<uint8_t> code = program.Finish();
  EXPECT_LT(code.size(), kFilterParseBufferSize);
  Script s;
  s.Literals(10);
  const size_t perProgram = 28000 * sizeof(FilterCommand);
  const size_t count = kFilterProgramMemoryLimit / perProgram + 2;
  for (size_t k = 0; k < count; k++) {
    Announcement a;
    a.slotNumber = int(k) + 1;
    a.code = code;
    a.length = 4;
    Announce(s.as, a);
  }
  *before = s.expected;
  s.Literals(100);
  *whole = s.expected;
  s.as.EndFile(false);
  return s.as.Finish();
}

TEST(FilterScheduler, StreamsPastTheMemoryLimitsStopTheFile) {
  struct Case {
    const char* name;
    std::vector<uint8_t> (*build)(std::string* before, std::string* whole);
  };
  const Case cases[] = {{"pending filters", PastThePendingMemoryLimit}, {"programs", PastTheProgramMemoryLimit}};
  for (const Case& c : cases) {
    std::string before, whole;
    std::vector<uint8_t> packed = c.build(&before, &whole);
    MemoryCodec codec;
    std::string got = Text(codec.Decode(packed, whole.size()));
    EXPECT_TRUE(codec.decoder.filters->limitReached) << c.name;
    EXPECT_EQ(Difference(got, before), "") << c.name;
  }
}

using FilterLimitExtractTest = ExtractTest;

// Extraction names the fault instead of a CRC failure and leaves no partial file.
TEST_F(FilterLimitExtractTest, TheMessageSaysWhyTheFileStopped) {
  std::string before, whole;
  EntryRecipe entry;
  entry.name = "hostile.bin";
  entry.packed = PastThePendingMemoryLimit(&before, &whole);
  entry.unpacked_size = whole.size();
  entry.data_crc = WriterCrc32(ToBytes(whole));
  entry.method = 0x33;
  ArchiveWriter w;
  w.Main();
  w.File(entry);
  w.File(EntryRecipe::Stored("after.txt", "still extracted"));
  w.End();
  EXPECT_EQ(Extract(w.Bytes()), BadChecksum);
  EXPECT_EQ(rec->errors, std::vector<std::string>{
                             "The packed data of hostile.bin asks for more filter memory than valid data can use"});
  EXPECT_EQ(Tree(), (FileTree{{"after.txt", "still extracted"}}));
}

}  // namespace

// Every field of an announcement, written bit by bit: slot number 1, S = 5, length 0x30,
// register mask 1000001 (first bit read is bit 6: R6, then bit 0: R0), R0 = 0xFFFFFF80 in
// the negative-byte form, R6 = 7, a one-byte program (check byte 0 over nothing: empty),
// and two extra global bytes.
TEST(FilterScheduler, HandBuiltAnnouncementFillsRegistersAndGlobalData) {
  const std::vector<uint8_t> body = HandBits(
      "00 0001"                       // slot number 1 -> slot 0
      "00 0101"                       // S = 5
      "01 0011 0000"                  // block length 0x30
      "1000001"                       // register mask
      "01 0000 1000 0000"             // R0 = 0xFFFFFF80
      "00 0111"                       // R6 = 7
      "00 0001" "0000 0000"           // code size 1, the byte 0
      "00 0010" "1010 1011 1100 1101" // 2 global bytes: 0xAB 0xCD
  );
  struct Case {
    const char* name;
    uint32_t windowPosition, flushedPosition;
    bool nextWindow;
  } cases[] = {
      {"flushed up to the window position", 100, 100, false},
      {"S beyond the unflushed gap: next window", 100, 104, true},
      {"S equal to the gap: next window", 100, 105, true},
      {"S inside the gap", 100, 106, false},
      {"start wraps round the window", kWindowSize - 2, kWindowSize - 2, false},
  };
  for (const Case& c : cases) {
    FilterScheduler s;
    ASSERT_TRUE(s.AddFilter(0x80 | 0x20 | 0x10 | 0x08 | 7, body.data(), uint32_t(body.size()),
                            c.windowPosition, c.flushedPosition))
        << c.name;
    ASSERT_EQ(s.programs.Length(), 1u) << c.name;
    ASSERT_EQ(s.pending.Length(), 1u) << c.name;
    const FilterRecord& r = *s.pending[0];
    EXPECT_EQ(r.blockStart, (c.windowPosition + 5) & kWindowMask) << c.name;
    EXPECT_EQ(r.blockLength, 0x30u) << c.name;
    EXPECT_EQ(r.nextWindow, c.nextWindow) << c.name;
    const uint32_t regs[7] = {0xFFFFFF80u, 0, 0, 0x3C000, 0x30, 0, 7};
    for (int i = 0; i < 7; i++) EXPECT_EQ(r.initRegisters[i], regs[i]) << c.name << " R" << i;
    ASSERT_EQ(r.globalData.Length(), 66u) << c.name;
    for (int i = 0; i < 7; i++) EXPECT_EQ(Le32At(r, 4 * i), regs[i]) << c.name << " global R" << i;
    EXPECT_EQ(Le32At(r, 0x1C), 0x30u) << c.name;
    EXPECT_EQ(Le32At(r, 0x20), 0u) << c.name;
    EXPECT_EQ(Le32At(r, 0x2C), 0u) << c.name;
    EXPECT_EQ(r.globalData.Data()[0x40], 0xAB) << c.name;
    EXPECT_EQ(r.globalData.Data()[0x41], 0xCD) << c.name;
    EXPECT_EQ(s.oldLengths[0], 0x30u) << c.name;
  }
}

// At run time R6 becomes the written size (low half) and 0x24..0x2B the 64-bit written size;
// the copy at 0x18 keeps the announced R6.
TEST(FilterScheduler, RunFilterSetsTheFilePosition) {
  const std::vector<uint8_t> body = HandBits(
      "00 0001" "00 0000" "00 0100"   // slot 0, S = 0, length 4
      "1000000" "00 0111"             // R6 = 7
      "00 0001" "0000 0000");         // empty program
  FilterScheduler s;
  ASSERT_TRUE(s.AddFilter(0x80 | 0x20 | 0x10 | 6, body.data(), uint32_t(body.size()), 0, 0));
  FilterRecord& r = *s.pending[0];
  s.RunFilter(r, 0x100000005ull);
  EXPECT_EQ(r.initRegisters[6], 5u);
  EXPECT_EQ(Le32At(r, 0x18), 7u);
  EXPECT_EQ(Le32At(r, 0x24), 5u);
  EXPECT_EQ(Le32At(r, 0x28), 1u);
  EXPECT_EQ(s.machine.Register(6), 5u);
  EXPECT_EQ(r.outputSize, 4u);  // the empty program returns the block
}

// Filter machine: program parser and interpreter (byte code layout in filter_machine.h).
//
// The parser resolves everything it can once: jump targets become command indexes and each
// operand gets a pointer to its storage (a register, or its own value field for immediates
// and absolute addresses), so the interpreter is a plain switch with no decoding. Byte-mode
// operands read the low byte (zero-extended) and write back only the low byte; results and
// flags are computed in 32 bits.
#include "unpack/format/filter_machine.h"

#include <cstring>

#include "crypt/crc32.h"
#include "platform/byte_order.h"
#include "unpack/format/builtin_filters.h"

// Each entry combines the kOpProp bits and tells the parser how much to read after an opcode, so
// entries must stay in FilterOpcode order. Entry 4 (OpJz) is 41 = 32 + 8 + 1: reads flags, is a
// jump, has one operand and no byte-mode bit. Changing the operand count or byte-mode bit of an
// entry shifts all bits read after that opcode.
const uint8_t kFilterOpcodeProperties[kFilterOpcodeCount] = {
    6,  70, 70, 70, 41, 41, 69, 69, 9,  70, 70, 70, 70, 41, 41, 41, 41, 41, 41, 1,
    1,  17, 16, 5,  70, 70, 70, 69, 0,  0,  32, 64, 2,  2,  6,  6,  6,  102, 102, 0,
};

namespace {

// Bit reader over the program bytes, MSB first. Holds at most kFilterParseBufferSize bytes;
// bits beyond them read as zero.
class ProgramReader {
 public:
  ProgramReader(const uint8_t* bytes, uint32_t limit) : bytes_(bytes), limit_(limit) {}

  // Returns the next 16 bits without consuming them. Three bytes are loaded because 16 bits
  // starting inside a byte can span three. With bitPos_ 3 the shift by 5 drops the trailing bits
  // and the mask drops the 3 bits already used.
  uint32_t PeekBits() const {
    uint32_t v = (Byte(bytePos_) << 16) | (Byte(bytePos_ + 1) << 8) | Byte(bytePos_ + 2);
    return (v >> (8 - bitPos_)) & 0xFFFF;
  }
  // Keeps bitPos_ within 0..7, which the shift in PeekBits depends on. From bit 6, skipping 10
  // gives 16: two bytes on, bit 0. The position may pass the limit.
  void SkipBits(uint32_t n) {
    bitPos_ += n;
    bytePos_ += bitPos_ >> 3;
    bitPos_ &= 7;
  }
  uint32_t BytePos() const { return bytePos_; }

 private:
  uint32_t Byte(uint32_t i) const { return i < limit_ ? bytes_[i] : 0; }

  const uint8_t* bytes_;
  uint32_t limit_;
  uint32_t bytePos_ = 0;
  uint32_t bitPos_ = 0;
};

// Decodes one operand by its prefix bits but leaves ref unset; FinishCommands fills it in once the
// list is complete. A single 16-bit peek covers the prefix, the register and a byte immediate,
// while longer numbers are read after the prefix has been skipped.
void ReadOperand(ProgramReader& reader, bool byteMode, FilterOperand& op) {
  uint32_t bits = reader.PeekBits();
  op.reg = 0;
  op.value = 0;
  op.base = 0;
  if (bits & 0x8000) {
    op.kind = OperandRegister;
    op.reg = uint8_t((bits >> 12) & 7);
    op.value = op.reg;
    reader.SkipBits(4);
  } else if ((bits & 0xC000) == 0) {
    op.kind = OperandImmediate;
    if (byteMode) {
      // The 8 value bits follow the two prefix bits, so they sit at bits 13..6 of the peeked word,
      // and 10 bits are consumed in all.
      op.value = (bits >> 6) & 0xFF;
      reader.SkipBits(10);
    } else {
      reader.SkipBits(2);
      op.value = ReadFilterNumber(reader);
    }
  } else {
    op.kind = OperandMemory;
    if ((bits & 0x2000) == 0) {
      // For example, 0x5400 starts with 010 101: the register is (0x5400 >> 10) & 7 = 5, so the
      // operand is memory [R5] with base 0.
      op.reg = uint8_t((bits >> 10) & 7);
      reader.SkipBits(6);
    } else if ((bits & 0x1000) == 0) {
      op.reg = uint8_t((bits >> 9) & 7);
      reader.SkipBits(7);
      op.base = ReadFilterNumber(reader);
    } else {
      // The value field stays 0 here, and FinishCommands points ref at it for register numbers of
      // 8 and up, so *ref + base gives the plain base.
      op.reg = 8;  // no register: the address is the base alone
      reader.SkipBits(4);
      op.base = ReadFilterNumber(reader);
    }
  }
}

FilterCommand MakeCommand(uint8_t opcode) {
  FilterCommand c;
  memset(&c, 0, sizeof c);
  c.opcode = opcode;
  c.op1.kind = OperandNone;
  c.op2.kind = OperandNone;
  return c;
}

}  // namespace

FilterMachine::~FilterMachine() { Free(memory_); }

// The 4 spare bytes serve 32-bit accesses: the mask limits just the start address, so one starting
// at 0x3FFFF touches bytes up to 0x40002.
void FilterMachine::EnsureMemory() {
  if (memory_) return;
  // Cleared, so a program reading memory it never wrote sees zeros, not old process memory.
  memory_ = static_cast<uint8_t*>(Allocate(kFilterMemorySize + 4));
  if (memory_ == nullptr) ReportMemoryError();
  memset(memory_, 0, kFilterMemorySize + 4);
}

void FilterMachine::SetMemory(uint32_t address, const void* data, uint32_t size) {
  if (address >= kFilterMemorySize) return;
  EnsureMemory();
  // Comparing size with the room left avoids computing address + size, which could wrap. At
  // address 0x3FFFE a size of 10 is cut to 2.
  uint32_t n = size < kFilterMemorySize - address ? size : kFilterMemorySize - address;
  // memmove, because data may itself lie in the machine's memory, such as the output of an earlier
  // run, and overlap the target. Data already in place needs no copy.
  if (n && memory_ + address != data) memmove(memory_ + address, data, n);
}

// Must run after the last Push: ref can point at a value field inside the list entry itself, so a
// command moved or copied afterwards would still refer to its old place. Register operands point
// into r_, which ties the list to this machine.
void FilterMachine::FinishCommands(FilterCommandList& list) {
  for (size_t i = 0; i < list.Length(); ++i) {
    FilterOperand* ops[2] = {&list[i].op1, &list[i].op2};
    for (FilterOperand* op : ops) {
      if (op->kind == OperandRegister || (op->kind == OperandMemory && op->reg < 8))
        op->ref = &r_[op->reg];
      else
        op->ref = &op->value;
    }
  }
}

// Tries the checksum, then the built-in programs, then parses the byte code. An empty or
// mismatched program still ends up as a list holding a single OpRet, so it can be run and returns
// at once.
void FilterMachine::ParseProgram(const uint8_t* bytes, uint32_t length, FilterRecord& record) {
  FilterCommandList& list = record.commands;
  list.Clear();
  record.staticData.Clear();

  uint8_t check = 0;
  for (uint32_t i = 1; i < length; ++i) check ^= bytes[i];
  if (length > 0 && check == bytes[0]) {
    BuiltinFilterType type = FindBuiltinFilter(length, ~UpdateCrc32(0xFFFFFFFFu, bytes, length));
    if (type != BuiltinNone) {
      FilterCommand c = MakeCommand(OpBuiltin);
      c.op1.value = type;
      list.Push(c);
    } else {
      // Bytes past the parse buffer are not part of the program.
      uint32_t limit = length < kFilterParseBufferSize ? length : kFilterParseBufferSize;
      ProgramReader reader(bytes, limit);
      // Steps over the check byte, which has already been compared.
      reader.SkipBits(8);
      if (reader.PeekBits() & 0x8000) {
        reader.SkipBits(1);
        // Counted in 64 bits, since a number of 0xFFFFFFFF plus 1 would wrap to 0 in 32. The loop
        // also stops at the end of the program, whatever count was announced.
        uint64_t count = uint64_t(ReadFilterNumber(reader)) + 1;
        for (uint64_t i = 0; i < count && reader.BytePos() < limit; ++i) {
          record.staticData.Push(uint8_t(reader.PeekBits() >> 8));
          reader.SkipBits(8);
        }
      } else {
        reader.SkipBits(1);
      }
      // The test is by whole bytes, so bits left over in the last byte start another command, with
      // the bits beyond the limit read as zero.
      while (reader.BytePos() < limit) {
        uint32_t bits = reader.PeekBits();
        uint8_t opcode;
        if (bits & 0x8000) {
          // The six bits give 32..63, hence 8..39, so the property table is indexed within its 40
          // entries. OpBuiltin (40) can't be encoded by a program; the parser alone creates it.
          opcode = uint8_t((bits >> 10) - 24);
          reader.SkipBits(6);
        } else {
          opcode = uint8_t(bits >> 12);
          reader.SkipBits(4);
        }
        FilterCommand c = MakeCommand(opcode);
        uint8_t props = kFilterOpcodeProperties[opcode];
        if (props & kOpPropByteMode) {
          c.byteMode = (reader.PeekBits() & 0x8000) != 0;
          reader.SkipBits(1);
        }
        int operands = props & kOpPropOperandMask;
        if (operands > 0) ReadOperand(reader, c.byteMode, c.op1);
        if (operands > 1) ReadOperand(reader, c.byteMode, c.op2);
        // Converts an immediate jump or call target to a command index. From 256 up it is
        // absolute, index d - 256. Below that it is relative to this command: 0..7 is +0..+7,
        // 8..15 is -8..-1, 16..135 is +8..+127 and 136..255 is -128..-9. At command 10, 15 leads
        // to 9 and 20 to 22. A target before command 0 wraps to a huge index, which ends the run
        // in Execute.
        if (operands == 1 && c.op1.kind == OperandImmediate &&
            (props & (kOpPropJump | kOpPropCallRet))) {
          uint32_t d = c.op1.value;
          uint32_t self = uint32_t(list.Length());
          if (d >= 256) {
            d -= 256;
          } else {
            if (d >= 136)
              d -= 264;
            else if (d >= 16)
              d -= 8;
            else if (d >= 8)
              d -= 16;
            d += self;
          }
          c.op1.value = d;
        }
        list.Push(c);
      }
    }
  }
  // Ends programs that lack a return of their own and gives RunProgram a first command to
  // overwrite when it disables a program.
  list.Push(MakeCommand(OpRet));
  FinishCommands(list);
}

bool FilterMachine::RunProgram(FilterRecord& record) {
  EnsureMemory();
  // R7 is not taken from the record; it is set to the stack top below.
  for (int i = 0; i < 7; ++i) r_[i] = record.initRegisters[i];
  uint32_t globalSize = uint32_t(record.globalData.Length());
  if (globalSize > kFilterGlobalSize) globalSize = kFilterGlobalSize;
  if (globalSize) memcpy(memory_ + kFilterGlobalAddress, record.globalData.Data(), globalSize);
  uint32_t staticSize = uint32_t(record.staticData.Length());
  // The static data gets whatever room the global data leaves: after 0x1F00 global bytes, at most
  // 0x100 static bytes are copied.
  if (staticSize > kFilterGlobalSize - globalSize) staticSize = kFilterGlobalSize - globalSize;
  if (staticSize)
    memcpy(memory_ + kFilterGlobalAddress + globalSize, record.staticData.Data(), staticSize);
  // R7 at the stack top means an empty stack, which OpRet takes as the end of the program.
  r_[7] = kFilterStackTop;
  flags_ = 0;

  FilterCommandList& list = record.ActiveCommands();
  bool ok = true;
  if (list.Length()) {
    ok = Execute(list.Data(), uint32_t(list.Length()));
    // The list may be shared, so this disables the program for every record that points to it.
    // Later runs still load the global area and take their output range from it.
    if (!ok) list[0].opcode = OpRet;  // a program that ran away stays disabled
  }

  // The program reports its result through these two global words; if it leaves them alone, the
  // values loaded from the global data count.
  uint32_t size = Load32Le(memory_ + kFilterGlobalAddress + kGlobalBlockLength) & kFilterMemoryMask;
  uint32_t pos = Load32Le(memory_ + kFilterGlobalAddress + kGlobalOutputPosition) & kFilterMemoryMask;
  // Both values are below 0x40000, so the sum can't wrap. A range that just reaches the end, such
  // as position 0x20000 with size 0x20000, also gives an empty output.
  if (pos + size >= kFilterMemorySize) pos = size = 0;
  record.output = memory_ + pos;
  record.outputSize = size;
  return ok;
}

namespace {

// Register, immediate and memory operands share one path because ref already names their storage.
// The address wraps at 256 KB: a register of 0x3FFFF plus base 2 reads address 1.
inline uint32_t GetOperand(uint8_t* mem, const FilterOperand& op, bool byteMode) {
  if (op.kind == OperandMemory) {
    const uint8_t* p = mem + ((*op.ref + op.base) & kFilterMemoryMask);
    return byteMode ? *p : Load32Le(p);
  }
  return byteMode ? (*op.ref & 0xFF) : *op.ref;
}

// A byte write to a register keeps its upper 24 bits. Writing to an immediate changes the
// command's own value field, so the new value remains in the list.
inline void SetOperand(uint8_t* mem, const FilterOperand& op, bool byteMode, uint32_t v) {
  if (op.kind == OperandMemory) {
    uint8_t* p = mem + ((*op.ref + op.base) & kFilterMemoryMask);
    if (byteMode)
      *p = uint8_t(v);
    else
      Store32Le(p, v);
  } else if (byteMode) {
    *op.ref = (*op.ref & ~0xFFu) | (v & 0xFF);
  } else {
    *op.ref = v;
  }
}

// The sign flag is bit 31 itself, so masking the result is enough. Carry comes out cleared, which
// means OpInc, OpDec and the logic operations reset it.
inline uint32_t FlagsZS(uint32_t r) { return r == 0 ? kFlagZero : (r & kFlagSign); }

// A zero result sets the zero flag alone and drops the carry: 0xFFFFFFFF + 1 leaves just
// kFlagZero.
inline uint32_t FlagsZSC(uint32_t r, bool carry) {
  return r == 0 ? kFlagZero : (r & kFlagSign) | (carry ? kFlagCarry : 0);
}

}  // namespace

// Runs until OpRet meets an empty stack, control leaves the list, or the budget is used up; just
// the last returns false. The switch either breaks, going on to the next command, or sets target
// and goes to jump.
bool FilterMachine::Execute(FilterCommand* commands, uint32_t count) {
  EnsureMemory();
  uint8_t* mem = memory_;
  uint32_t* r = r_;
  // Clamped to the signed range because the count may drop below zero: straight-line commands
  // lower it without testing it.
  int32_t budget = int32_t(budget_ > 0x7FFFFFFFu ? 0x7FFFFFFFu : budget_);
  uint32_t ip = 0;
  while (ip < count) {
    FilterCommand& c = commands[ip];
    const bool bm = c.byteMode;
    uint32_t target;
    switch (c.opcode) {
      case OpMov:
        SetOperand(mem, c.op1, bm, GetOperand(mem, c.op2, bm));
        break;
      case OpCmp: {
        uint32_t a = GetOperand(mem, c.op1, bm);
        uint32_t res = a - GetOperand(mem, c.op2, bm);
        // An unsigned difference larger than a means a borrow: 1 - 2 = 0xFFFFFFFF sets carry and
        // sign.
        flags_ = FlagsZSC(res, res > a);
        break;
      }
      case OpAdd: {
        uint32_t a = GetOperand(mem, c.op1, bm);
        uint32_t res = a + GetOperand(mem, c.op2, bm);
        // In byte mode the sum keeps its ninth bit: 0xFF + 1 = 0x100 stores 0 but sets neither
        // zero nor carry.
        flags_ = FlagsZSC(res, res < a);
        SetOperand(mem, c.op1, bm, res);
        break;
      }
      case OpSub: {
        uint32_t a = GetOperand(mem, c.op1, bm);
        uint32_t res = a - GetOperand(mem, c.op2, bm);
        flags_ = FlagsZSC(res, res > a);
        SetOperand(mem, c.op1, bm, res);
        break;
      }
      case OpJz:
        if (flags_ & kFlagZero) {
          target = GetOperand(mem, c.op1, false);
          goto jump;
        }
        break;
      case OpJnz:
        if (!(flags_ & kFlagZero)) {
          target = GetOperand(mem, c.op1, false);
          goto jump;
        }
        break;
      case OpInc: {
        uint32_t res = GetOperand(mem, c.op1, bm) + 1;
        SetOperand(mem, c.op1, bm, res);
        flags_ = FlagsZS(res);
        break;
      }
      case OpDec: {
        uint32_t res = GetOperand(mem, c.op1, bm) - 1;
        SetOperand(mem, c.op1, bm, res);
        flags_ = FlagsZS(res);
        break;
      }
      case OpJmp:
        target = GetOperand(mem, c.op1, false);
        goto jump;
      case OpXor: {
        uint32_t res = GetOperand(mem, c.op1, bm) ^ GetOperand(mem, c.op2, bm);
        SetOperand(mem, c.op1, bm, res);
        flags_ = FlagsZS(res);
        break;
      }
      case OpAnd: {
        uint32_t res = GetOperand(mem, c.op1, bm) & GetOperand(mem, c.op2, bm);
        SetOperand(mem, c.op1, bm, res);
        flags_ = FlagsZS(res);
        break;
      }
      case OpOr: {
        uint32_t res = GetOperand(mem, c.op1, bm) | GetOperand(mem, c.op2, bm);
        SetOperand(mem, c.op1, bm, res);
        flags_ = FlagsZS(res);
        break;
      }
      case OpTest:
        flags_ = FlagsZS(GetOperand(mem, c.op1, bm) & GetOperand(mem, c.op2, bm));
        break;
      case OpJs:
        if (flags_ & kFlagSign) {
          target = GetOperand(mem, c.op1, false);
          goto jump;
        }
        break;
      case OpJns:
        if (!(flags_ & kFlagSign)) {
          target = GetOperand(mem, c.op1, false);
          goto jump;
        }
        break;
      case OpJb:
        if (flags_ & kFlagCarry) {
          target = GetOperand(mem, c.op1, false);
          goto jump;
        }
        break;
      case OpJbe:
        if (flags_ & (kFlagCarry | kFlagZero)) {
          target = GetOperand(mem, c.op1, false);
          goto jump;
        }
        break;
      case OpJa:
        if (!(flags_ & (kFlagCarry | kFlagZero))) {
          target = GetOperand(mem, c.op1, false);
          goto jump;
        }
        break;
      case OpJae:
        if (!(flags_ & kFlagCarry)) {
          target = GetOperand(mem, c.op1, false);
          goto jump;
        }
        break;
      case OpPush:
        // R7 moves before the operand is read, so pushing R7 stores the already lowered value.
        r[7] -= 4;
        Store32Le(mem + (r[7] & kFilterMemoryMask), GetOperand(mem, c.op1, false));
        break;
      case OpPop:
        SetOperand(mem, c.op1, false, Load32Le(mem + (r[7] & kFilterMemoryMask)));
        r[7] += 4;
        break;
      case OpCall:
        r[7] -= 4;
        // The return address is a command index, not a byte offset, matching the converted jump
        // targets.
        Store32Le(mem + (r[7] & kFilterMemoryMask), ip + 1);
        target = GetOperand(mem, c.op1, false);
        goto jump;
      case OpRet:
        if (r[7] >= kFilterStackTop) return true;
        target = Load32Le(mem + (r[7] & kFilterMemoryMask));
        r[7] += 4;
        goto jump;
      case OpNot:
        SetOperand(mem, c.op1, bm, ~GetOperand(mem, c.op1, bm));
        break;
      case OpShl: {
        uint32_t a = GetOperand(mem, c.op1, bm);
        uint32_t b = GetOperand(mem, c.op2, bm);
        uint32_t res = a << (b & 31);
        // Carry is the last bit shifted out, for counts 1..31: 0xC0000000 shifted by 1 has bit 31
        // set. It is merged outside FlagsZS, so it survives a zero result, unlike in FlagsZSC.
        uint32_t carry = (a << ((b - 1) & 31)) >> 31;
        flags_ = carry | FlagsZS(res);
        SetOperand(mem, c.op1, bm, res);
        break;
      }
      case OpShr: {
        uint32_t a = GetOperand(mem, c.op1, bm);
        uint32_t b = GetOperand(mem, c.op2, bm);
        uint32_t res = a >> (b & 31);
        uint32_t carry = (a >> ((b - 1) & 31)) & 1;
        flags_ = carry | FlagsZS(res);
        SetOperand(mem, c.op1, bm, res);
        break;
      }
      case OpSar: {
        uint32_t a = GetOperand(mem, c.op1, bm);
        uint32_t b = GetOperand(mem, c.op2, bm);
        // The sign comes from bit 31 even in byte mode, where the operand is zero-extended: byte
        // 0x80 shifted by 1 gives 0x40, not 0xC0.
        uint32_t res = uint32_t(int32_t(a) >> (b & 31));
        uint32_t carry = (a >> ((b - 1) & 31)) & 1;
        flags_ = carry | FlagsZS(res);
        SetOperand(mem, c.op1, bm, res);
        break;
      }
      case OpNeg: {
        uint32_t res = 0u - GetOperand(mem, c.op1, bm);
        // Passing true sets carry for any nonzero operand; for 0 the zero result drops it.
        flags_ = FlagsZSC(res, true);
        SetOperand(mem, c.op1, bm, res);
        break;
      }
      case OpPusha: {
        // The old R7 is kept in base so that the value stored for R7 is the one from before the
        // push.
        uint32_t base = r[7];
        for (uint32_t i = 0; i < 8; ++i)
          Store32Le(mem + ((base - 4 * (i + 1)) & kFilterMemoryMask), r[i]);
        r[7] = base - 32;
        break;
      }
      case OpPopa: {
        // Reads in the reverse order of OpPusha, so R7 is the first register overwritten; the
        // addresses must therefore come from base. R7 ends as the stored value, with no separate
        // adjustment.
        uint32_t base = r[7];
        for (uint32_t i = 0; i < 8; ++i)
          r[7 - i] = Load32Le(mem + ((base + 4 * i) & kFilterMemoryMask));
        break;
      }
      case OpPushf:
        r[7] -= 4;
        Store32Le(mem + (r[7] & kFilterMemoryMask), flags_);
        break;
      case OpPopf:
        flags_ = Load32Le(mem + (r[7] & kFilterMemoryMask));
        r[7] += 4;
        break;
      case OpMovzx:
        SetOperand(mem, c.op1, false, GetOperand(mem, c.op2, true));
        break;
      case OpMovsx:
        // The cast to int8_t makes bit 7 the sign: 0x80 becomes 0xFFFFFF80.
        SetOperand(mem, c.op1, false, uint32_t(int32_t(int8_t(GetOperand(mem, c.op2, true)))));
        break;
      case OpXchg: {
        uint32_t a = GetOperand(mem, c.op1, bm);
        SetOperand(mem, c.op1, bm, GetOperand(mem, c.op2, bm));
        SetOperand(mem, c.op2, bm, a);
        break;
      }
      case OpMul:
        SetOperand(mem, c.op1, bm, GetOperand(mem, c.op1, bm) * GetOperand(mem, c.op2, bm));
        break;
      case OpDiv: {
        uint32_t b = GetOperand(mem, c.op2, bm);
        // A zero divisor leaves the operand unchanged and the run goes on.
        if (b) SetOperand(mem, c.op1, bm, GetOperand(mem, c.op1, bm) / b);
        break;
      }
      case OpAdc: {
        uint32_t carry = flags_ & kFlagCarry;
        uint32_t a = GetOperand(mem, c.op1, bm);
        uint32_t res = a + GetOperand(mem, c.op2, bm) + carry;
        // With a carry coming in, res can equal a after a full wrap: 5 + 0xFFFFFFFF + 1 = 5, which
        // res < a alone would miss. OpSbb has the same case for borrows.
        flags_ = FlagsZSC(res, res < a || (res == a && carry));
        SetOperand(mem, c.op1, bm, res);
        break;
      }
      case OpSbb: {
        uint32_t carry = flags_ & kFlagCarry;
        uint32_t a = GetOperand(mem, c.op1, bm);
        uint32_t res = a - GetOperand(mem, c.op2, bm) - carry;
        flags_ = FlagsZSC(res, res > a || (res == a && carry));
        SetOperand(mem, c.op1, bm, res);
        break;
      }
      case OpNop:
        break;
      case OpBuiltin:
        // The native filter works directly on this machine's memory and registers, and leaves its
        // output range in the global area for RunProgram to read.
        RunBuiltinFilter(BuiltinFilterType(c.op1.value), mem, r);
        break;
      default:
        break;
    }
    --budget;
    ++ip;
    continue;
  jump:
    // A target outside the list ends the run as a success, so wrapped or computed targets can't
    // index past the commands.
    if (target >= count) return true;
    // Testing the budget at taken jumps is enough, since without one ip just rises to count. With
    // a budget of 3, a loop of OpDec and OpJnz fails at its second taken jump.
    if (--budget <= 0) return false;
    ip = target;
  }
  return true;
}

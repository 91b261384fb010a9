// Assembler for the filter machine's byte code (the layout the program parser reads, see
// unpack/format/filter_machine.h). Used by tests and by the packer to build real filter programs.
//
//   FilterAssembler a;
//   a.Emit(OpMov, Reg(0), MemAt(3, 0x1C));
//   a.Jump(OpJnz, loop);
//   std::vector<uint8_t> program = a.Finish();   // first byte = XOR of the others
//
// or as text, one command per line (';' starts a comment):
//   loop:  mov.b [r0], #12      ; .b = byte mode
//          dec r1
//          jnz loop             ; a label: absolute target
//          jmp 8                ; a number: the raw encoded value (here: 8 commands back)
//   .static 01 02 ff            ; static data bytes (hex)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "unpack/format/filter_machine.h"

struct AsmOperand {
  FilterOperandKind kind = OperandNone;
  int reg = -1;         // register, or the memory operand's register (-1: none)
  uint32_t value = 0;   // immediate, or memory offset
  bool hasOffset = false;
};

inline AsmOperand Reg(int r) { return {OperandRegister, r, 0, false}; }
inline AsmOperand Imm(uint32_t v) { return {OperandImmediate, -1, v, false}; }
inline AsmOperand MemReg(int r) { return {OperandMemory, r, 0, false}; }                    // [r]
inline AsmOperand MemAt(int r, uint32_t off) { return {OperandMemory, r, off, true}; }      // [r+off]
inline AsmOperand MemAbs(uint32_t addr) { return {OperandMemory, -1, addr, true}; }         // [addr]

// Bit writer, most significant bit first.
class ProgramBitWriter {
 public:
  void Put(uint32_t value, int count);
  void PutNumber(uint32_t value);  // the variable-length number, shortest form
  size_t BitCount() const { return bits_; }
  std::vector<uint8_t> Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

class FilterAssembler {
 public:
  // Static data is written before the commands.
  void SetStaticData(const std::vector<uint8_t>& data) { static_ = data; }

  // One command; throws std::invalid_argument for wrong operand counts or kinds.
  void Emit(FilterOpcode opcode, AsmOperand a = AsmOperand(), AsmOperand b = AsmOperand(),
            bool byteMode = false);
  void EmitByte(FilterOpcode opcode, AsmOperand a, AsmOperand b = AsmOperand()) {
    Emit(opcode, a, b, true);
  }

  // Labels: jumps and calls to a label are encoded as absolute targets (value + 256).
  int NewLabel();
  void Bind(int label);
  void Jump(FilterOpcode opcode, int label);

  // Raw bits appended after the commands (for damaged programs).
  void AppendRawBits(uint32_t value, int count);

  // Index the next emitted command will get.
  uint32_t NextIndex() const { return uint32_t(items_.size()); }

  // Program bytes: check byte, static data, commands; the last byte padded with zeros.
  std::vector<uint8_t> Finish() const;

  // Commands the parser will build from Finish(): the emitted ones, one filler command when
  // the last byte has unused bits (they read as a harmless mov of immediates), and the
  // final return.
  uint32_t ParsedCommandCount() const;

 private:
  struct Item {
    FilterOpcode opcode;
    AsmOperand a, b;
    bool byteMode;
    int label;  // >= 0: operand a is this label's absolute target
  };
  void Encode(ProgramBitWriter& w, const Item& item) const;
  size_t BodyBits() const;

  std::vector<uint8_t> static_;
  std::vector<Item> items_;
  std::vector<int64_t> labels_;
  std::vector<std::pair<uint32_t, int>> raw_;
};

// Text form (see above). Throws std::invalid_argument on a bad line.
std::vector<uint8_t> AssembleFilterProgram(const std::string& source);

// Mnemonic of an opcode ("mov" ... "nop").
const char* FilterMnemonic(FilterOpcode opcode);

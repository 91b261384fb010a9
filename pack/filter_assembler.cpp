// Filter byte code assembler: structured emitter plus a small line-based text form.
#include "pack/filter_assembler.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace {

// Indexed by opcode value, so the order must follow FilterOpcode. The text assembler searches it
// with lower-cased words, so entries must be lower case.
const char* const kMnemonics[kFilterOpcodeCount] = {
    "mov",  "cmp",  "add",   "sub",  "jz",    "jnz",   "inc",  "dec",  "jmp", "xor",
    "and",  "or",   "test",  "js",   "jns",   "jb",    "jbe",  "ja",   "jae", "push",
    "pop",  "call", "ret",   "not",  "shl",   "shr",   "sar",  "neg",  "pusha", "popa",
    "pushf", "popf", "movzx", "movsx", "xchg", "mul",  "div",  "adc",  "sbb", "nop",
};

// Requires exactly one operand besides the jump or call/return property, because a label needs an
// operand to stand in for.
bool IsJumpLike(FilterOpcode op) {
  uint8_t p = kFilterOpcodeProperties[op];
  return (p & kOpPropOperandMask) == 1 && (p & (kOpPropJump | kOpPropCallRet));
}

}  // namespace

const char* FilterMnemonic(FilterOpcode opcode) {
  return opcode < kFilterOpcodeCount ? kMnemonics[opcode] : "builtin";
}

void ProgramBitWriter::Put(uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    // A new zero byte is added only when the previous one is full, so unused tail bits are zero.
    // On an empty writer, Put(5, 3) leaves the byte 0xA0.
    if ((bits_ & 7) == 0) bytes_.push_back(0);
    if ((value >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (bits_ & 7));
    ++bits_;
  }
}

void ProgramBitWriter::PutNumber(uint32_t v) {
  PutFilterNumber(v, [this](uint32_t value, int count) { Put(value, count); });
}

// Every check comes before the append, so a throw leaves the program as it was.
void FilterAssembler::Emit(FilterOpcode opcode, AsmOperand a, AsmOperand b, bool byteMode) {
  if (opcode >= kFilterOpcodeCount) throw std::invalid_argument("bad opcode");
  uint8_t p = kFilterOpcodeProperties[opcode];
  int count = p & kOpPropOperandMask;
  int given = (a.kind != OperandNone) + (b.kind != OperandNone);
  // The second test catches a lone operand passed as b: the count would match, but Encode reads a
  // single operand from a.
  if (given != count || (count == 1 && b.kind != OperandNone))
    throw std::invalid_argument(std::string("wrong operand count for ") + kMnemonics[opcode]);
  if (byteMode && !(p & kOpPropByteMode))
    throw std::invalid_argument(std::string("no byte mode for ") + kMnemonics[opcode]);
  for (const AsmOperand* o : {&a, &b}) {
    if (o->kind == OperandRegister && (o->reg < 0 || o->reg > 7))
      throw std::invalid_argument("bad register");
    // A negative register is allowed for memory operands and means an absolute address, so only
    // the upper bound is checked.
    if (o->kind == OperandMemory && o->reg > 7) throw std::invalid_argument("bad register");
    // Encode writes a byte immediate in exactly eight bits, so a larger value would lose its top.
    if (o->kind == OperandImmediate && byteMode && o->value > 255)
      throw std::invalid_argument("byte immediate out of range");
  }
  items_.push_back({opcode, a, b, byteMode, -1});
}

int FilterAssembler::NewLabel() {
  // -1 marks a label that is not bound yet; Encode refuses to write a jump to one.
  labels_.push_back(-1);
  return int(labels_.size() - 1);
}

// A label stands for the index of the next instruction, not a bit position. Binding after the last
// instruction is allowed and gives the instruction count.
void FilterAssembler::Bind(int label) { labels_.at(size_t(label)) = int64_t(items_.size()); }

void FilterAssembler::Jump(FilterOpcode opcode, int label) {
  if (opcode >= kFilterOpcodeCount || !IsJumpLike(opcode))
    throw std::invalid_argument("not a jump");
  // Called for its bounds check alone: an unknown label throws here rather than during encoding.
  labels_.at(size_t(label));
  // The zero is a placeholder that Encode replaces, which lets a jump name a label bound later.
  items_.push_back({opcode, Imm(0), AsmOperand(), false, label});
}

// Raw bits are kept apart and written after all instructions, whatever the order of the calls.
void FilterAssembler::AppendRawBits(uint32_t value, int count) { raw_.push_back({value, count}); }

void FilterAssembler::Encode(ProgramBitWriter& w, const Item& item) const {
  // Opcodes 0 to 7 take four bits with the top bit clear. The rest take six bits with it set: 8
  // becomes 32 and 39 becomes 63, the last value that fits.
  if (item.opcode < 8) {
    w.Put(item.opcode, 4);
  } else {
    w.Put(uint32_t(item.opcode) + 24, 6);
  }
  uint8_t p = kFilterOpcodeProperties[item.opcode];
  if (p & kOpPropByteMode) w.Put(item.byteMode ? 1 : 0, 1);
  int count = p & kOpPropOperandMask;
  for (int i = 0; i < count; ++i) {
    AsmOperand o = i == 0 ? item.a : item.b;
    if (i == 0 && item.label >= 0) {
      int64_t target = labels_[size_t(item.label)];
      if (target < 0) throw std::invalid_argument("unbound label");
      // The operand is the target's instruction index plus 256, so a label at instruction 3 is
      // written as 259.
      o = Imm(uint32_t(target) + 256);
    }
    // The leading bits tell the kinds apart: 1 for a register, 00 for an immediate, 01 for memory.
    // Register 3 is 1011, and memory at register 2 is 010 010.
    switch (o.kind) {
      case OperandRegister:
        w.Put(8 | uint32_t(o.reg), 4);
        break;
      case OperandImmediate:
        w.Put(0, 2);
        if (item.byteMode)
          w.Put(o.value, 8);
        else
          w.PutNumber(o.value);
        break;
      case OperandMemory:
        if (o.reg >= 0 && !o.hasOffset) {
          w.Put(2, 3);  // 01 0
          w.Put(uint32_t(o.reg), 3);
        } else if (o.reg >= 0) {
          w.Put(6, 4);  // 01 1 0
          w.Put(uint32_t(o.reg), 3);
          w.PutNumber(o.value);
        } else {
          w.Put(7, 4);  // 01 1 1
          w.PutNumber(o.value);
        }
        break;
      default:
        throw std::invalid_argument("missing operand");
    }
  }
}

// Lays out the check byte, a flag bit with optional static data, the instructions and the raw
// bits. It changes no state, so it can be called again after more code is added; an unbound label
// throws.
std::vector<uint8_t> FilterAssembler::Finish() const {
  ProgramBitWriter w;
  w.Put(0, 8);  // check byte, filled in below
  if (!static_.empty()) {
    w.Put(1, 1);
    // Stored minus one, so a single byte is written as 0. Empty data has no such form and uses the
    // zero flag bit instead.
    w.PutNumber(uint32_t(static_.size() - 1));
    for (uint8_t b : static_) w.Put(b, 8);
  } else {
    w.Put(0, 1);
  }
  for (const Item& item : items_) Encode(w, item);
  for (const auto& r : raw_) w.Put(r.first, r.second);
  std::vector<uint8_t> bytes = w.Bytes();
  uint8_t check = 0;
  // The check is the XOR of all later bytes, padding bits included, so the XOR over the whole
  // program is zero.
  for (size_t i = 1; i < bytes.size(); ++i) check ^= bytes[i];
  bytes[0] = check;
  return bytes;
}

// Repeats the layout of Finish to count bits before padding, so the two must change together. The
// check byte is included: an empty program counts 9.
size_t FilterAssembler::BodyBits() const {
  ProgramBitWriter w;
  w.Put(0, 8);
  if (!static_.empty()) {
    w.Put(1, 1);
    w.PutNumber(uint32_t(static_.size() - 1));
    for (uint8_t b : static_) w.Put(b, 8);
  } else {
    w.Put(0, 1);
  }
  for (const Item& item : items_) Encode(w, item);
  for (const auto& r : raw_) w.Put(r.first, r.second);
  return w.BitCount();
}

uint32_t FilterAssembler::ParsedCommandCount() const {
  // One is added when the last byte is only partly used and one more in every case. An empty
  // program has 9 bits and so yields 0 + 1 + 1 = 2. Raw bits matter only through the alignment.
  return uint32_t(items_.size()) + ((BodyBits() & 7) ? 1 : 0) + 1;
}

// ---- text form ----

namespace {

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ParseNumber(const std::string& text, uint32_t& value) {
  std::string t = Trim(text);
  if (!t.empty() && t[0] == '#') t = Trim(t.substr(1));
  if (t.empty()) return false;
  bool negative = false;
  if (t[0] == '-') {
    negative = true;
    t = t.substr(1);
  }
  // Demanding a digit here rejects the spaces and second sign that strtoull would accept.
  if (t.empty() || !isdigit(static_cast<unsigned char>(t[0]))) return false;
  char* end = nullptr;
  // Base 0 takes 0x as hex and a leading 0 as octal, so "010" is 8 and "08" fails on its leftover
  // digit.
  unsigned long long v = strtoull(t.c_str(), &end, 0);
  if (*end != 0 || v > 0xFFFFFFFFull) return false;
  // Negative numbers wrap to 32 bits: -1 becomes 0xFFFFFFFF.
  value = negative ? uint32_t(0u - uint32_t(v)) : uint32_t(v);
  return true;
}

bool ParseRegister(const std::string& text, int& reg) {
  std::string t = Lower(Trim(text));
  if (t.size() == 2 && t[0] == 'r' && t[1] >= '0' && t[1] <= '7') {
    reg = t[1] - '0';
    return true;
  }
  return false;
}

AsmOperand ParseOperand(const std::string& text) {
  std::string t = Trim(text);
  int reg;
  uint32_t v;
  if (ParseRegister(t, reg)) return Reg(reg);
  if (ParseNumber(t, v)) return Imm(v);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
    std::string in = Trim(t.substr(1, t.size() - 2));
    // Only a plus separates register and offset, with the register first. A negative offset is
    // written [r1+-4]; [r1-4] and [4+r1] are rejected.
    size_t plus = in.find('+');
    if (plus == std::string::npos) {
      if (ParseRegister(in, reg)) return MemReg(reg);
      if (ParseNumber(in, v)) return MemAbs(v);
    } else if (ParseRegister(in.substr(0, plus), reg) && ParseNumber(in.substr(plus + 1), v)) {
      return MemAt(reg, v);
    }
  }
  throw std::invalid_argument("bad operand: " + t);
}

}  // namespace

std::vector<uint8_t> AssembleFilterProgram(const std::string& source) {
  FilterAssembler a;
  std::map<std::string, int> labels;
  // Makes the label on first mention, whether that is a jump or its definition, so forward
  // references work. Names are case-sensitive, unlike mnemonics and registers.
  auto label = [&](const std::string& name) {
    auto it = labels.find(name);
    if (it != labels.end()) return it->second;
    int id = a.NewLabel();
    labels[name] = id;
    return id;
  };
  size_t start = 0;
  // An empty last line is still visited; start then passes the size, which ends the loop.
  while (start <= source.size()) {
    size_t nl = source.find('\n', start);
    if (nl == std::string::npos) nl = source.size();
    std::string line = source.substr(start, nl - start);
    start = nl + 1;
    size_t semi = line.find(';');
    if (semi != std::string::npos) line = line.substr(0, semi);
    line = Trim(line);
    while (!line.empty()) {
      size_t colon = line.find(':');
      size_t space = line.find_first_of(" \t");
      // A colon counts only if no blank comes before it. The loop accepts several labels on one
      // line, and an instruction may follow them.
      if (colon == std::string::npos || (space != std::string::npos && space < colon)) break;
      a.Bind(label(Trim(line.substr(0, colon))));
      line = Trim(line.substr(colon + 1));
    }
    if (line.empty()) continue;
    size_t space = line.find_first_of(" \t");
    std::string word = Lower(line.substr(0, space));
    std::string rest = space == std::string::npos ? "" : Trim(line.substr(space));
    if (word == ".static") {
      std::vector<uint8_t> data;
      size_t p = 0;
      while (p < rest.size()) {
        while (p < rest.size() && isspace(static_cast<unsigned char>(rest[p]))) ++p;
        if (p >= rest.size()) break;
        size_t q = p;
        while (q < rest.size() && !isspace(static_cast<unsigned char>(rest[q]))) ++q;
        // Bytes are hexadecimal with or without 0x, separated by blanks; only the low eight bits
        // of each are kept.
        data.push_back(uint8_t(strtoul(rest.substr(p, q - p).c_str(), nullptr, 16)));
        p = q;
      }
      a.SetStaticData(data);
      continue;
    }
    bool byteMode = false;
    if (word.size() > 2 && word.compare(word.size() - 2, 2, ".b") == 0) {
      byteMode = true;
      word = word.substr(0, word.size() - 2);
    }
    int opcode = -1;
    for (int i = 0; i < kFilterOpcodeCount; ++i)
      if (word == kMnemonics[i]) opcode = i;
    if (opcode < 0) throw std::invalid_argument("unknown mnemonic: " + word);
    std::vector<std::string> ops;
    if (!rest.empty()) {
      size_t comma = rest.find(',');
      ops.push_back(rest.substr(0, comma));
      // Splits at the first comma only, so a third operand stays in the second string and
      // ParseOperand rejects it.
      if (comma != std::string::npos) ops.push_back(rest.substr(comma + 1));
    }
    FilterOpcode op = FilterOpcode(opcode);
    if (ops.size() == 1 && IsJumpLike(op)) {
      std::string t = Trim(ops[0]);
      int reg;
      uint32_t v;
      // Text that reads as a register or number is never a label, so "jmp r1" jumps through the
      // register. A numeric target is written as given, without the 256 added for labels.
      if (!t.empty() && !ParseRegister(t, reg) && !ParseNumber(t, v) && t[0] != '[' &&
          t[0] != '#') {
        a.Jump(op, label(t));
        continue;
      }
    }
    AsmOperand x = ops.size() > 0 ? ParseOperand(ops[0]) : AsmOperand();
    AsmOperand y = ops.size() > 1 ? ParseOperand(ops[1]) : AsmOperand();
    a.Emit(op, x, y, byteMode);
  }
  return a.Finish();
}

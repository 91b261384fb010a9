// Encoder side of the PPM model: symbol search per context kind and the carry-less range
// encoder (low and range are shifted out a byte at a time under the same rule the decoder
// shifts them in, so both sides stay in step without carry propagation).
#include "pack/ppm_encoder.h"

#include <stdexcept>

namespace {

// Starting escape estimate after a miss in a one-symbol context, picked by the top bits of the
// lowered probability: bs = 5000 gives 5000 >> 10 = 4 and so 5.
const uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// One 128th of summ, rounded with a bias of 32: 8192 gives 64, and values below 96 give 0, so
// repeated subtraction stops there.
inline uint32_t GetMean(uint32_t summ) { return (summ + (1u << 5)) >> 7; }

}  // namespace

PpmEncoder::PpmEncoder() {}

bool PpmEncoder::OrderIsCodable(int order) {
  if (order >= 2 && order <= 16) return true;
  return order > 16 && order <= 64 && (order - 16) % 3 == 0;
}

// Packs a codable order into 0..31, the low five bits of the header byte: order 16 gives 15, 19
// gives 16 and 64 gives 31. Order 20 would share the code of 19, so OrderIsCodable has to pass
// first.
uint8_t PpmEncoder::OrderCode(int order) {
  int value = order <= 16 ? order : 16 + (order - 16) / 3;
  return static_cast<uint8_t>(value - 1);
}

int PpmEncoder::ChooseEscapeByte(const uint8_t* data, size_t length, int preferred) {
  size_t counts[256] = {};
  for (size_t i = 0; i < length; i++) counts[data[i]]++;
  int best = preferred >= 0 && preferred <= 255 ? preferred : 0;
  for (int b = 0; b < 256; b++)
    if (counts[b] < counts[best]) best = b;
  return best;
}

void PpmEncoder::StartCoder() {
  low = 0;
  range = 0xFFFFFFFFu;
}

void PpmEncoder::StartNewModel(std::vector<uint8_t>& sink, int order, int memoryMb,
                               int escapeByte) {
  if (out != nullptr) throw std::logic_error("PPM block not ended");
  if (!OrderIsCodable(order)) throw std::invalid_argument("PPM order not codable");
  if (memoryMb < 1 || memoryMb > 256) throw std::invalid_argument("PPM memory out of range");
  if (escapeByte < -1 || escapeByte > 255) throw std::invalid_argument("bad escape byte");
  uint8_t flags = static_cast<uint8_t>(0x80 | 0x20 | OrderCode(order));
  if (escapeByte >= 0) flags |= 0x40;
  sink.push_back(flags);
  sink.push_back(static_cast<uint8_t>(memoryMb - 1));
  if (escapeByte >= 0) sink.push_back(static_cast<uint8_t>(escapeByte));
  model.allocator.StartSubAllocator(static_cast<uint32_t>(memoryMb));
  model.StartModel(order);
  // Only the address is kept, so sink must stay alive and in place until EndBlock clears the
  // pointer.
  out = &sink;
  StartCoder();
}

void PpmEncoder::ContinueModel(std::vector<uint8_t>& sink, int escapeByte) {
  if (out != nullptr) throw std::logic_error("PPM block not ended");
  if (!model.HasModel()) throw std::logic_error("no PPM model to continue");
  if (escapeByte < -1 || escapeByte > 255) throw std::invalid_argument("bad escape byte");
  uint8_t flags = 0x80;
  if (escapeByte >= 0) flags |= 0x40;
  sink.push_back(flags);
  if (escapeByte >= 0) sink.push_back(static_cast<uint8_t>(escapeByte));
  out = &sink;
  StartCoder();
}

void PpmEncoder::EndBlock() {
  if (out == nullptr) throw std::logic_error("no PPM block open");
  for (int i = 0; i < 4; i++) {
    out->push_back(static_cast<uint8_t>(low >> 24));
    low <<= 8;
  }
  out = nullptr;
}

// Narrows the interval to lowCount..highCount out of total. low needs the divided range, before
// the last line multiplies it: range 1000, total 10 and counts 3..5 add 300 to low and leave a
// range of 200.
void PpmEncoder::EncodeRange(uint32_t lowCount, uint32_t highCount, uint32_t total) {
  range /= total;
  low += lowCount * range;
  range *= highCount - lowCount;
}

void PpmEncoder::EncodeShifted(uint32_t lowCount, uint32_t highCount, uint32_t shift) {
  range >>= shift;
  low += lowCount * range;
  range *= highCount - lowCount;
}

void PpmEncoder::Normalize() {
  for (;;) {
    if ((low ^ (low + range)) >= PpmModel::kTop) {
      if (range >= PpmModel::kBot) break;
      // The interval is small but its ends still differ in the top bits. Cutting range to the
      // distance from low to the next multiple of kBot keeps low + range from carrying past it: a
      // low that is 5 short of one leaves a range of 5.
      range = (0u - low) & (PpmModel::kBot - 1);
      if (range == 0) range = PpmModel::kBot;  // as the decoder; never reached
    }
    out->push_back(static_cast<uint8_t>(low >> 24));
    range <<= 8;
    low <<= 8;
  }
}

// Finds symbol in a context of several states, which lie 6 bytes apart, and sets lowCount,
// highCount and scale for EncodeRange. With frequencies 8, 4 and 2 and a SummFreq of 20, the
// second symbol gets 8..12 and an escape gets 14..20.
void PpmEncoder::EncodeSymbol1(uint32_t symbol) {
  PpmModel& m = model;
  uint32_t ctx = m.minContext;
  m.scale = m.SummFreq(ctx);
  uint32_t p = m.Stats(ctx);
  if (m.Sym(p) == symbol) {
    m.highCount = m.Freq(p);
    m.prevSuccess = (2 * m.highCount > m.scale);
    m.runLength += m.prevSuccess;
    m.foundState = p;
    m.SetFreq(p, m.Freq(p) + 4);
    m.SetSummFreq(ctx, m.SummFreq(ctx) + 4);
    if (m.Freq(p) > PpmModel::kMaxFreq) m.Rescale();
    m.lowCount = 0;
    return;
  }
  m.prevSuccess = 0;
  uint32_t loCnt = m.Freq(p);
  uint32_t i = m.NumStats(ctx) - 1;
  while (m.Sym(p += 6) != symbol) {
    loCnt += m.Freq(p);
    if (--i == 0) {
      // Reads foundState, so it has to run before that is cleared below.
      m.hiBitsFlag = m.hb2Flag[m.Sym(m.foundState)];
      m.StartMasks();
      m.charMask[m.Sym(p)] = PpmModel::kMasked;
      m.numMasked = static_cast<int>(m.NumStats(ctx));
      i = m.NumStats(ctx) - 1;
      m.foundState = 0;
      do {
        p -= 6;
        m.charMask[m.Sym(p)] = PpmModel::kMasked;
      } while (--i);
      m.lowCount = loCnt;
      m.highCount = m.scale;
      return;
    }
  }
  m.lowCount = loCnt;
  m.highCount = loCnt + m.Freq(p);
  m.Update1(p);
}

void PpmEncoder::EncodeBinSymbol(uint32_t symbol) {
  PpmModel& m = model;
  uint32_t rs = PpmModel::OneState(m.minContext);
  // A reference into the model: the assignments below adapt the stored probability, each after its
  // old value has gone into the interval.
  uint16_t& bs = m.BinSummFor(rs);
  if (m.Sym(rs) == symbol) {
    m.foundState = rs;
    m.SetFreq(rs, m.Freq(rs) + (m.Freq(rs) < 128));
    m.lowCount = 0;
    m.highCount = bs;
    bs = static_cast<uint16_t>(bs + PpmModel::kInterval - GetMean(bs));
    m.prevSuccess = 1;
    m.runLength++;
  } else {
    m.lowCount = bs;
    bs = static_cast<uint16_t>(bs - GetMean(bs));
    m.highCount = PpmModel::kBinScale;
    m.initEsc = kExpEscape[bs >> 10];
    m.numMasked = 1;
    m.StartMasks();
    m.charMask[m.Sym(rs)] = PpmModel::kMasked;
    m.prevSuccess = 0;
    m.foundState = 0;
  }
}

// Codes symbol in a shorter context after an escape, leaving out the states already masked. The
// total is escFreq plus the unmasked frequencies: with 3 and 5 unmasked and escFreq 2, the second
// symbol gets 3..8 of 10 and another escape gets 8..10. On an escape foundState stays 0, which
// keeps the loop in EncodeByte going.
void PpmEncoder::EncodeSymbol2(uint32_t symbol) {
  PpmModel& m = model;
  uint32_t ctx = m.minContext;
  int i = static_cast<int>(m.NumStats(ctx)) - m.numMasked;
  uint32_t escFreq;
  PpmModel::See* psee = m.MakeEscFreq(static_cast<uint32_t>(i), escFreq);
  m.scale = escFreq;
  uint32_t p = m.Stats(ctx) - 6;
  uint32_t hiCnt = 0;
  do {
    do {
      p += 6;
    } while (m.charMask[m.Sym(p)] != 0);
    hiCnt += m.Freq(p);
    if (m.Sym(p) == symbol) {
      m.lowCount = hiCnt - m.Freq(p);
      m.highCount = hiCnt;
      uint32_t p1 = p;
      while (--i) {
        do {
          p1 += 6;
        } while (m.charMask[m.Sym(p1)] != 0);
        hiCnt += m.Freq(p1);
      }
      m.scale += hiCnt;
      PpmModel::SeeUpdate(psee);
      m.Update2(p);
      return;
    }
    m.charMask[m.Sym(p)] = PpmModel::kMasked;
  } while (--i);
  m.lowCount = hiCnt;
  m.scale += hiCnt;
  m.highCount = m.scale;
  psee->summ = static_cast<uint16_t>(psee->summ + m.scale);
  m.numMasked = static_cast<int>(m.NumStats(ctx));
}

void PpmEncoder::EncodeByte(uint8_t value) {
  if (out == nullptr) throw std::logic_error("no PPM block open");
  PpmModel& m = model;
  uint32_t symbol = value;
  if (m.NumStats(m.minContext) != 1) {
    EncodeSymbol1(symbol);
    EncodeRange(m.lowCount, m.highCount, m.scale);
  } else {
    EncodeBinSymbol(symbol);
    EncodeShifted(m.lowCount, m.highCount, PpmModel::kTotBits);
  }
  // A foundState of 0 means that an escape was coded and the symbol is still owed. Normalize has
  // to run before the next interval is cut, or range could be too small to divide.
  while (m.foundState == 0) {
    Normalize();
    // A context with as many symbols as are masked offers nothing new, so it is passed over
    // without coding an escape.
    do {
      m.orderFall++;
      m.minContext = m.Suffix(m.minContext);
      if (m.minContext == 0) throw std::logic_error("PPM symbol not in the order-0 context");
    } while (static_cast<int>(m.NumStats(m.minContext)) == m.numMasked);
    EncodeSymbol2(symbol);
    EncodeRange(m.lowCount, m.highCount, m.scale);
  }
  uint32_t successor = m.Successor(m.foundState);
  // A successor above allocator.text is a context and not a position in the raw text, so when no
  // order was lost the model moves there directly and skips UpdateModel.
  if (m.orderFall == 0 && successor > m.allocator.text) {
    m.minContext = m.maxContext = successor;
  } else {
    m.UpdateModel();
    if (m.escCount == 0) m.ClearMask();
  }
  Normalize();
}

// Encoder side of the PPM model: symbol search per context kind and the carry-less range
// encoder (low and range are shifted out a byte at a time under the same rule the decoder
// shifts them in, so both sides stay in step without carry propagation).
#include "pack/ppm_encoder.h"

#include <stdexcept>

namespace {

// Indexed by a binary context's estimate shifted right by 10, so that estimate must stay below
// 16384.
const uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// One 128th of the estimate, rounded up from a remainder of 96: 95 gives 0 and 96 gives 1.
inline uint32_t GetMean(uint32_t summ) { return (summ + (1u << 5)) >> 7; }

// Adds the frequencies of the unmasked states in [s, end) to sum and their masks to
// maskedSum, two states a step.
inline void SumUnmasked(const uint8_t* s, const uint8_t* end, const uint8_t* mask, uint32_t& sum,
                        uint32_t& maskedSum) {
  // A state is 6 bytes, symbol first and frequency second. An unmasked symbol has mask 0, so its
  // frequency passes whole, while a mask clears it; no branch is needed.
  uint32_t sum2 = 0, masked2 = 0;
  // An odd state is taken first, since the loop moves two states at a time and would otherwise
  // step past end.
  if (((end - s) / 6) & 1) {
    const uint32_t m = mask[s[0]];
    sum += s[1] & ~m;
    maskedSum += m;
    s += 6;
  }
  for (; s != end; s += 12) {
    const uint32_t m = mask[s[0]], m2 = mask[s[6]];
    sum += s[1] & ~m;
    maskedSum += m;
    sum2 += s[7] & ~m2;
    masked2 += m2;
  }
  sum += sum2;
  maskedSum += masked2;
}

}  // namespace

PpmEncoder::PpmEncoder() {}

// Orders above 16 go in steps of 3 (19, 22 up to 64), because the code has only five bits.
bool PpmEncoder::OrderIsCodable(int order) {
  if (order >= 2 && order <= 16) return true;
  return order > 16 && order <= 64 && (order - 16) % 3 == 0;
}

// The order must have passed OrderIsCodable: 6 gives 5, 19 gives 16 and 64 gives 31, the largest
// that stays clear of the flag bits.
uint8_t PpmEncoder::OrderCode(int order) {
  int value = order <= 16 ? order : 16 + (order - 16) / 3;
  return static_cast<uint8_t>(value - 1);
}

int PpmEncoder::ChooseEscapeByte(const uint8_t* data, size_t length, int preferred) {
  size_t counts[256] = {};
  for (size_t i = 0; i < length; i++) counts[data[i]]++;
  // Only a strictly lower count replaces the choice, so preferred wins a tie; failing that, the
  // smallest of the rarest byte values does. Empty data returns preferred.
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
  // All arguments are checked before the first byte goes to sink, so a throw from these checks
  // leaves it unchanged.
  if (out != nullptr) throw std::logic_error("PPM block not ended");
  if (!OrderIsCodable(order)) throw std::invalid_argument("PPM order not codable");
  if (memoryMb < 1 || memoryMb > 256) throw std::invalid_argument("PPM memory out of range");
  if (escapeByte < -1 || escapeByte > 255) throw std::invalid_argument("bad escape byte");
  // 0x20 announces a new model, with the order in the low five bits and a memory byte after it;
  // 0x40 announces an escape byte. Order 6 with 40 MB and no escape byte is written as A5 27 in
  // hex.
  uint8_t flags = static_cast<uint8_t>(0x80 | 0x20 | OrderCode(order));
  if (escapeByte >= 0) flags |= 0x40;
  sink.push_back(flags);
  sink.push_back(static_cast<uint8_t>(memoryMb - 1));
  if (escapeByte >= 0) sink.push_back(static_cast<uint8_t>(escapeByte));
  model.allocator.StartSubAllocator(static_cast<uint32_t>(memoryMb));
  model.StartModel(order);
  // Only the address is kept: sink must stay alive until EndBlock.
  out = &sink;
  StartCoder();
}

void PpmEncoder::ContinueModel(std::vector<uint8_t>& sink, int escapeByte) {
  if (out != nullptr) throw std::logic_error("PPM block not ended");
  if (!model.HasModel()) throw std::logic_error("no PPM model to continue");
  if (escapeByte < -1 || escapeByte > 255) throw std::invalid_argument("bad escape byte");
  // Without 0x20 neither order nor memory is sent, as the model goes on with what it has learned;
  // only the range coder starts afresh.
  uint8_t flags = 0x80;
  if (escapeByte >= 0) flags |= 0x40;
  sink.push_back(flags);
  if (escapeByte >= 0) sink.push_back(static_cast<uint8_t>(escapeByte));
  out = &sink;
  StartCoder();
}

void PpmEncoder::EndBlock() {
  if (out == nullptr) throw std::logic_error("no PPM block open");
  // Writes out all four bytes of low, so that the coder's final position is complete in the
  // output.
  for (int i = 0; i < 4; i++) {
    out->push_back(static_cast<uint8_t>(low >> 24));
    low <<= 8;
  }
  out = nullptr;
}

void PpmEncoder::EncodeRange(uint32_t lowCount, uint32_t highCount, uint32_t total) {
  // The division comes first so that the products stay within 32 bits; its remainder is given up.
  // total must not be 0, and highCount must exceed lowCount or the range would vanish.
  range /= total;
  low += lowCount * range;
  range *= highCount - lowCount;
}

// The same step for a total of 1 << shift, which spares the division.
void PpmEncoder::EncodeShifted(uint32_t lowCount, uint32_t highCount, uint32_t shift) {
  range >>= shift;
  low += lowCount * range;
  range *= highCount - lowCount;
}

void PpmEncoder::NormalizeSlow() {
  for (;;) {
    // While low and low + range differ in the top byte, that byte is not settled and the loop
    // stops, provided range is still at least kBot.
    if ((low ^ (low + range)) >= PpmModel::kTop) {
      if (range >= PpmModel::kBot) break;
      // The range is too small but the top byte is still open: range is cut to the distance from
      // low to the next multiple of kBot. Nothing coded later can then carry into the byte written
      // next.
      range = (0u - low) & (PpmModel::kBot - 1);
      if (range == 0) range = PpmModel::kBot;  // as the decoder; never reached
    }
    out->push_back(static_cast<uint8_t>(low >> 24));
    range <<= 8;
    low <<= 8;
  }
}

// The searches below work on the heap through a local base pointer: the model's accessors
// would load it again after every store into the heap.

inline void PpmEncoder::EncodeSymbol1(uint32_t symbol) {
  PpmModel& m = model;
  uint8_t* const base = m.allocator.Base();
  uint8_t* const c = base + m.minContext;
  // The interval is coded against the total before the update, the only one the decoder knows at
  // this point.
  const uint32_t total = PpmModel::Get16At(c + 2);
  m.scale = total;
  uint8_t* p = base + PpmModel::Get32At(c + 4);
  if (p[0] == symbol) {
    uint32_t f = p[1];
    m.highCount = f;
    // True when the symbol held more than half of the total: 10 of 18 counts, 9 of 18 does not.
    m.prevSuccess = (2 * f > total);
    m.runLength += m.prevSuccess;
    m.foundState = static_cast<uint32_t>(p - base);
    f += 4;
    p[1] = static_cast<uint8_t>(f);
    PpmModel::Put16At(c + 2, static_cast<uint16_t>(total + 4));
    m.lowCount = 0;
    // The interval was fixed above from the old counts, so rescaling here does not disturb it.
    if (f > PpmModel::kMaxFreq) m.Rescale();
    return;
  }
  m.prevSuccess = 0;
  uint32_t loCnt = p[1];
  const uint32_t ns = PpmModel::Get16At(c);
  // Counts the states left after the first. With 3 states, two misses bring it to 0: p is then on
  // the last state, loCnt holds the sum of all frequencies, and the rest up to total is the
  // escape's share.
  uint32_t i = ns - 1;
  while ((p += 6)[0] != symbol) {
    loCnt += p[1];
    if (--i == 0) {
      // Escape: every symbol of this context is masked below it.
      m.hiBitsFlag = m.hb2Flag[base[m.foundState]];
      m.StartMasks();
      for (const uint8_t* q = base + PpmModel::Get32At(c + 4); q <= p; q += 6) m.charMask[q[0]] = PpmModel::kMasked;
      m.numMasked = static_cast<int>(ns);
      // Tells EncodeOne that an escape was coded. It is cleared only here because hiBitsFlag above
      // still reads the old state.
      m.foundState = 0;
      m.lowCount = loCnt;
      m.highCount = total;
      return;
    }
  }
  // Both bounds are taken before Update1 changes the frequencies.
  m.lowCount = loCnt;
  m.highCount = loCnt + p[1];
  m.Update1(static_cast<uint32_t>(p - base));
}

inline void PpmEncoder::EncodeBinSymbol(uint32_t symbol) {
  PpmModel& m = model;
  const uint32_t rs = PpmModel::OneState(m.minContext);
  uint8_t* const s = m.allocator.Base() + rs;
  uint16_t& bs = m.BinSummFor(rs);
  // The old estimate splits kBinScale: the symbol gets [0, b) and an escape [b, kBinScale). The
  // estimate then moves up or down by a 128th of itself, up with kInterval added.
  const uint32_t b = bs;
  if (s[0] == symbol) {
    m.foundState = rs;
    s[1] = static_cast<uint8_t>(s[1] + (s[1] < 128));
    m.lowCount = 0;
    m.highCount = b;
    bs = static_cast<uint16_t>(b + PpmModel::kInterval - GetMean(b));
    m.prevSuccess = 1;
    m.runLength++;
  } else {
    m.lowCount = b;
    const uint32_t nb = b - GetMean(b);
    bs = static_cast<uint16_t>(nb);
    m.highCount = PpmModel::kBinScale;
    m.initEsc = kExpEscape[nb >> 10];
    m.numMasked = 1;
    m.StartMasks();
    m.charMask[s[0]] = PpmModel::kMasked;
    m.prevSuccess = 0;
    m.foundState = 0;
  }
}

void PpmEncoder::EncodeSymbol2(uint32_t symbol) {
  PpmModel& m = model;
  uint8_t* const base = m.allocator.Base();
  uint8_t* const c = base + m.minContext;
  const int ns = static_cast<int>(PpmModel::Get16At(c));
  // The states still unmasked if this context holds every masked symbol. It is above 0 because
  // EncodeOne skips contexts with exactly as many states as are masked.
  int i = ns - m.numMasked;
  uint32_t escFreq;
  PpmModel::See* psee = m.MakeEscFreq(static_cast<uint32_t>(i), escFreq);
  uint8_t* const first = base + PpmModel::Get32At(c + 4);
  uint8_t* const end = first + 6 * ns;
  // As in the decoder: the masked states are normally the symbols of the context above, all
  // of which this one holds too, so every unmasked state counts and the sums need no
  // branches on the masks. The symbol coded here is never masked.
  uint8_t* found = first;
  while (found != end && found[0] != symbol) found += 6;
  uint32_t below = 0, maskedSum = 0;
  SumUnmasked(first, found, m.charMask, below, maskedSum);
  // Goes on from below, so hiCnt ends as the sum of all unmasked frequencies, while below stays
  // the symbol's lower bound.
  uint32_t hiCnt = below;
  SumUnmasked(found, end, m.charMask, hiCnt, maskedSum);
  if (found == end) found = nullptr;
  // Holds when exactly numMasked states here are masked, which means that none of the masked
  // symbols is absent from this context.
  if (maskedSum == PpmModel::kMasked * static_cast<uint32_t>(m.numMasked)) {
    m.scale = escFreq + hiCnt;
    if (found != nullptr) {
      m.lowCount = below;
      m.highCount = below + found[1];
      PpmModel::SeeUpdate(psee);
      m.Update2(static_cast<uint32_t>(found - base));
      return;
    }
    for (uint8_t* s = first; s != end; s += 6) m.charMask[s[0]] = PpmModel::kMasked;
    // The escape takes the top of the scale, escFreq wide, above all unmasked frequencies.
    m.lowCount = hiCnt;
    m.highCount = m.scale;
    psee->summ = static_cast<uint16_t>(psee->summ + m.scale);
    m.numMasked = ns;
    return;
  }
  // A rescaled context can lack symbols of the context above: only the first i unmasked
  // states count.
  m.scale = escFreq;
  // Starts one state early, since the inner loop steps before it looks.
  uint8_t* p = first - 6;
  hiCnt = 0;
  do {
    do {
      p += 6;
    } while (m.charMask[p[0]] != 0);
    hiCnt += p[1];
    if (p[0] == symbol) {
      m.lowCount = hiCnt - p[1];
      m.highCount = hiCnt;
      // The symbol's bounds are known, but the total is not: a second pointer adds the frequencies
      // of the remaining i - 1 unmasked states.
      uint8_t* p1 = p;
      while (--i) {
        do {
          p1 += 6;
        } while (m.charMask[p1[0]] != 0);
        hiCnt += p1[1];
      }
      m.scale += hiCnt;
      PpmModel::SeeUpdate(psee);
      m.Update2(static_cast<uint32_t>(p - base));
      return;
    }
    // Masked in passing, so that the symbols are already excluded if the loop ends in an escape.
    m.charMask[p[0]] = PpmModel::kMasked;
  } while (--i);
  m.lowCount = hiCnt;
  m.scale += hiCnt;
  m.highCount = m.scale;
  psee->summ = static_cast<uint16_t>(psee->summ + m.scale);
  m.numMasked = ns;
}

PPM_ALWAYS_INLINE void PpmEncoder::EncodeOne(uint32_t value) {
  PpmModel& m = model;
  uint32_t symbol = value;
  if (m.NumStats(m.minContext) != 1) {
    EncodeSymbol1(symbol);
    EncodeRange(m.lowCount, m.highCount, m.scale);
  } else {
    EncodeBinSymbol(symbol);
    EncodeShifted(m.lowCount, m.highCount, PpmModel::kTotBits);
  }
  // Each round codes one escape's descent: to a shorter context, then the symbol or another escape
  // there. Normalize must run between two coded intervals, or range could become too small for the
  // next division.
  while (m.foundState == 0) {
    Normalize();
    do {
      m.orderFall++;
      m.minContext = m.Suffix(m.minContext);
      if (m.minContext == 0) throw std::logic_error("PPM symbol not in the order-0 context");
    } while (static_cast<int>(m.NumStats(m.minContext)) == m.numMasked);
    EncodeSymbol2(symbol);
    EncodeRange(m.lowCount, m.highCount, m.scale);
  }
  uint32_t successor = m.Successor(m.foundState);
  // With no escape and a successor beyond the text area, the next context already exists and is
  // taken directly; otherwise UpdateModel has to extend the model.
  if (m.orderFall == 0 && successor > m.allocator.text) {
    m.minContext = m.maxContext = successor;
  } else {
    m.UpdateModel();
    if (m.escCount == 0) m.ClearMask();
  }
  Normalize();
}

void PpmEncoder::EncodeByte(uint8_t value) {
  if (out == nullptr) throw std::logic_error("no PPM block open");
  EncodeOne(value);
}

void PpmEncoder::Encode(const uint8_t* data, size_t length) {
  // An empty run is accepted even with no block open.
  if (length != 0 && out == nullptr) throw std::logic_error("no PPM block open");
  for (size_t i = 0; i < length; i++) EncodeOne(data[i]);
}


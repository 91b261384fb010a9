// PPMd variant H decoding. Per byte: decode in the current context (binary contexts with
// the adaptive BinSumm estimate, multi-symbol contexts by cumulative frequency), escape to
// shorter contexts with the already-seen symbols masked (the mask table is cleared when a
// symbol's first escape happens), then update the model. The range decoder is the
// carry-less one: when the top byte of low is settled, or range has shrunk below 2^15
// (then cut to the distance to the next 2^15 boundary), a byte is shifted in.
#include "unpack/format/ppm_model.h"

#include <cstring>

#include "platform/heap.h"

namespace {

const uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
const uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Step for a 14-bit estimate: at 8192 it is 64, so a hit gives 8192 + 128 - 64 = 8256 and an
// escape 8128. The rounding stops the movement at 95 and at 16352, so the estimate never reaches
// either end of its range.
inline uint32_t GetMean(uint32_t summ) { return (summ + (1u << 5)) >> 7; }

}  // namespace

PpmModel::PpmModel() {
  std::memset(charMask, 0, sizeof(charMask));
  std::memset(ns2Indx, 0, sizeof(ns2Indx));
  std::memset(ns2BSIndx, 0, sizeof(ns2BSIndx));
  std::memset(hb2Flag, 0, sizeof(hb2Flag));
  std::memset(see, 0, sizeof(see));
  std::memset(binSumm, 0, sizeof(binSumm));
  dummySee.summ = 0;
  dummySee.shift = kPeriodBits;
  dummySee.count = 64;
}

PpmModel::~PpmModel() {}

void PpmModel::FreeModel() {
  allocator.StopSubAllocator();
  ForgetModel();
  forgotten = false;
}

void PpmModel::ForgetModel() {
  minContext = maxContext = foundState = 0;
  damaged = false;
  forgotten = true;
}

void PpmModel::ClearMask() {
  escCount = 1;
  std::memset(charMask, 0, sizeof(charMask));
}

void PpmModel::StartModel(int order) {
  escCount = 1;
  maxOrder = order;
  RestartModel();
  // Indexed by the suffix context's symbol count less 1: counts 1, 2, 3 to 11 and 12 to 256 give
  // 0, 2, 4 and 6, which leaves bit 0 of the binSumm column to prevSuccess.
  ns2BSIndx[0] = 2 * 0;
  ns2BSIndx[1] = 2 * 1;
  std::memset(ns2BSIndx + 2, 2 * 2, 9);
  std::memset(ns2BSIndx + 11, 2 * 3, 256 - 11);
  int i = 0;
  for (; i < 3; i++) ns2Indx[i] = static_cast<uint8_t>(i);
  // From 3 on, each value fills a run one longer than the last: 3 once, 4 twice, 5 three times.
  // The 22 runs cover 253 entries and end at 24, the last row of see.
  for (int m = i, k = 1, step = 1; i < 256; i++) {
    ns2Indx[i] = static_cast<uint8_t>(m);
    if (--k == 0) {
      k = ++step;
      m++;
    }
  }
  std::memset(hb2Flag, 0, 0x40);
  std::memset(hb2Flag + 0x40, 0x08, 0x100 - 0x40);
  dummySee.shift = kPeriodBits;
}

void PpmModel::RestartModel() {
  std::memset(charMask, 0, sizeof(charMask));
  allocator.InitSubAllocator();
  // Negative, so that runLength sets bit 0x20 of the binSumm column until enough successes bring
  // it to 0. Order 6 gives -7, which takes seven.
  initRL = -(maxOrder < 12 ? maxOrder : 12) - 1;
  uint32_t root = allocator.AllocContext();
  minContext = maxContext = root;
  SetSuffix(root, 0);
  orderFall = maxOrder;
  SetNumStats(root, 256);
  SetSummFreq(root, 257);
  uint32_t stats = allocator.AllocUnits(256 / 2);
  SetStats(root, stats);
  // DecodeChecked refuses a foundState of 0, and the binary estimate reads the previous symbol
  // through it.
  foundState = stats;
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t s = stats + 6 * i;
    SetByte(s, static_cast<uint8_t>(i));
    SetFreq(s, 1);
    SetSuccessor(s, 0);
  }
  runLength = initRL;
  prevSuccess = 0;
  // Rows stand for frequency - 1, so higher frequencies start nearer to certainty: for k = 0, row
  // 0 starts at 16384 - 15581 / 2 = 8594 and row 127 at 16264.
  for (int i = 0; i < 128; i++)
    for (int k = 0; k < 8; k++)
      for (int m = 0; m < 64; m += 8)
        binSumm[i][k + m] = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
  for (int i = 0; i < 25; i++)
    for (int k = 0; k < 16; k++) {
      see[i][k].shift = kPeriodBits - 4;
      see[i][k].summ = static_cast<uint16_t>((5 * i + 10) << see[i][k].shift);
      see[i][k].count = 4;
    }
}

// Replaces a successor that still points into the text by real contexts. It follows the suffix
// chain from minContext, collects in ps the states of the symbol that share this text pointer,
// then builds a one-symbol context for each. With skip set, foundState is left out and the caller
// stores the result in it; p1, if not 0, is the symbol's state already located in the first suffix
// context. Returns the context of the longest order, or 0 when memory runs out or the chain is
// inconsistent, upon which UpdateModel restarts the model.
uint32_t PpmModel::CreateSuccessors(bool skip, uint32_t p1) {
  uint8_t* const base = allocator.Base();
  uint32_t pc = minContext;
  const uint8_t* const fs = base + foundState;
  const uint32_t upBranch = Get32At(fs + 2);
  const uint32_t symbol = fs[0];
  uint32_t ps[kMaxOrder];
  int n = 0;
  uint32_t p = 0;
  if (!skip) {
    ps[n++] = foundState;
    if (Get32At(base + pc + 8) == 0) goto no_loop;
  } else if (p1 == 0 && Get32At(base + pc + 8) == 0) {
    return 0;  // nothing below the root to search; never reached by a sound model
  }
  if (p1 != 0) {
    p = p1;
    pc = Get32At(base + pc + 8);
    goto loop_entry;
  }
  do {
    pc = Get32At(base + pc + 8);
    if (Get16At(base + pc) != 1) {
      const uint8_t* q = base + Get32At(base + pc + 4);
      for (uint32_t left = Get16At(base + pc); q[0] != symbol; q += 6)
        if (--left == 0) return 0;
      p = static_cast<uint32_t>(q - base);
    } else {
      p = OneState(pc);
    }
  loop_entry:
    // This state already leads elsewhere, so shorter orders need nothing, and its successor
    // becomes the suffix of the first new context.
    if (Get32At(base + p + 2) != upBranch) {
      pc = Get32At(base + p + 2);
      break;
    }
    if (n >= kMaxOrder) return 0;
    ps[n++] = p;
  } while (Get32At(base + pc + 8) != 0);
no_loop:
  if (n == 0) return pc;
  {
    uint8_t upState[6];
    upState[0] = base[upBranch];
    const uint32_t upSuccessor = upBranch + 1;
    std::memcpy(upState + 2, &upSuccessor, 4);
    if (Get16At(base + pc) != 1) {
      if (pc <= allocator.text) return 0;
      const uint8_t* q = base + Get32At(base + pc + 4);
      for (uint32_t left = Get16At(base + pc); q[0] != upState[0]; q += 6)
        if (--left == 0) return 0;
      // Scales the symbol's frequency in the parent down to a starting one. Frequency 6 in a sum
      // of 30 over 6 symbols gives cf 5 and s0 19: 10 <= 19 and 25 > 19, so the new state starts
      // at 2.
      const uint32_t cf = q[1] - 1u;
      const uint32_t s0 = Get16At(base + pc + 2) - Get16At(base + pc) - cf;
      uint32_t f;
      if (2 * cf <= s0)
        f = 5 * cf > s0;
      else
        f = (2 * cf + 3 * s0 - 1) / (2 * (s0 != 0 ? s0 : 1));
      upState[1] = static_cast<uint8_t>(1 + f);
    } else {
      upState[1] = base[pc + 3];
    }
    // Built from the shortest order up, as each new context is the suffix of the next. A failure
    // midway leaves a partial chain, which the caller's restart discards.
    do {
      const uint32_t c = allocator.AllocContext();
      if (c == 0) return 0;
      uint8_t* const cp = base + c;
      Put16At(cp, 1);
      std::memcpy(cp + 2, upState, 6);
      Put32At(cp + 8, pc);
      Put32At(base + ps[--n] + 2, c);
      pc = c;
    } while (n != 0);
  }
  return pc;
}

// Learns the decoded symbol: raises it in the suffix context while it is still rare, appends it to
// the text, finds or builds the next context, then adds the symbol to the contexts from maxContext
// down to, but not including, minContext. When memory runs out on the way, the whole model starts
// again from the root.
void PpmModel::UpdateModel() {
  uint8_t* const base = allocator.Base();
  const uint8_t* const fs = base + foundState;
  const uint32_t fsSymbol = fs[0];
  const uint32_t fsFreq = fs[1];
  uint32_t fsSuccessor = Get32At(fs + 2);
  uint32_t p = 0, pc, successor, ns, s0;
  if (fsFreq < kMaxFreq / 4 && (pc = Get32At(base + minContext + 8)) != 0) {
    uint8_t* const c = base + pc;
    uint8_t* q;
    if (Get16At(c) != 1) {
      q = base + Get32At(c + 4);
      if (q[0] != fsSymbol) {
        uint32_t left = Get16At(c);
        do {
          q += 6;
          if (--left == 0) goto restart_model;
        } while (q[0] != fsSymbol);
        if (q[1] >= q[-5]) {
          SwapStateBytes(q, q - 6);
          q -= 6;
        }
      }
      if (q[1] < kMaxFreq - 9) {
        q[1] = static_cast<uint8_t>(q[1] + 2);
        Put16At(c + 2, static_cast<uint16_t>(Get16At(c + 2) + 2));
      }
    } else {
      q = c + 2;
      q[1] = static_cast<uint8_t>(q[1] + (q[1] < 32));
    }
    p = static_cast<uint32_t>(q - base);
  }
  if (orderFall == 0) {
    uint32_t c = CreateSuccessors(true, p);
    minContext = maxContext = c;
    SetSuccessor(foundState, c);
    if (c == 0) goto restart_model;
    return;
  }
  base[allocator.text] = static_cast<uint8_t>(fsSymbol);
  successor = ++allocator.text;
  if (allocator.text >= allocator.unitsStart) goto restart_model;
  if (fsSuccessor != 0) {
    // Text lies below the units, so a successor up to text is a text pointer and one above it is a
    // real context.
    if (fsSuccessor <= allocator.text) {
      fsSuccessor = CreateSuccessors(false, p);
      if (fsSuccessor == 0) goto restart_model;
    }
    // Back at full order, the states added below can point straight at the real context; if there
    // are any to add, the text byte is taken back.
    if (--orderFall == 0) {
      successor = fsSuccessor;
      allocator.text -= (maxContext != minContext);
    }
  } else {
    SetSuccessor(foundState, successor);
    fsSuccessor = minContext;
  }
  ns = Get16At(base + minContext);
  s0 = Get16At(base + minContext + 2) - ns - (fsFreq - 1);
  for (pc = maxContext; pc != minContext; pc = Get32At(base + pc + 8)) {
    uint8_t* const c = base + pc;
    const uint32_t ns1 = Get16At(c);
    uint32_t sf;
    if (ns1 != 1) {
      // A unit holds two states, so the list can be full only at an even count: 4 states fill 2
      // units and the fifth needs a third.
      if ((ns1 & 1) == 0) {
        uint32_t stats = allocator.ExpandUnits(Get32At(c + 4), ns1 >> 1);
        if (stats == 0) goto restart_model;
        Put32At(c + 4, stats);
      }
      sf = Get16At(c + 2);
      sf += (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (sf <= 8 * ns1));
    } else {
      uint32_t stats = allocator.AllocUnits(1);
      if (stats == 0) goto restart_model;
      uint8_t* const st = base + stats;
      // Copied first, because the stats offset stored next overlaps the inline state.
      std::memcpy(st, c + 2, 6);
      Put32At(c + 4, stats);
      uint32_t f = st[1];
      if (f < kMaxFreq / 4 - 1)
        f += f;
      else
        f = kMaxFreq - 4;
      st[1] = static_cast<uint8_t>(f);
      sf = f + static_cast<uint32_t>(initEsc) + (ns > 3);
    }
    sf &= 0xFFFF;
    // The new state's frequency follows the symbol's share in minContext. With fsFreq 2, sf 10 and
    // s0 20, cf is 64 and sfAll 30: 64 is below 180, above 30 and below 120, so the state gets 2
    // and the sum grows by 3.
    uint32_t cf = 2 * fsFreq * (sf + 6);
    const uint32_t sfAll = s0 + sf;
    if (cf < 6 * sfAll) {
      cf = 1 + (cf > sfAll) + (cf >= 4 * sfAll);
      sf += 3;
    } else {
      cf = 4 + (cf >= 9 * sfAll) + (cf >= 12 * sfAll) + (cf >= 15 * sfAll);
      sf += cf;
    }
    Put16At(c + 2, static_cast<uint16_t>(sf));
    uint8_t* const s = base + Get32At(c + 4) + ns1 * 6;
    Put32At(s + 2, successor);
    s[0] = static_cast<uint8_t>(fsSymbol);
    s[1] = static_cast<uint8_t>(cf);
    Put16At(c, static_cast<uint16_t>(ns1 + 1));
  }
  maxContext = minContext = fsSuccessor;
  return;
restart_model:
  RestartModel();
  escCount = 0;
}

// Halves the frequencies of minContext once one has grown past kMaxFreq. The found state moves to
// the front and the others are sorted again as they are halved. Whatever the sum holds beyond the
// states is the escape share, which is halved too.
void PpmModel::Rescale() {
  uint32_t ctx = minContext;
  int oldNS = static_cast<int>(NumStats(ctx));
  int i = oldNS - 1;
  uint32_t stats = Stats(ctx);
  uint32_t p = foundState;
  for (; p != stats; p -= 6) SwapStates(p, p - 6);
  SetFreq(stats, Freq(stats) + 4);
  SetSummFreq(ctx, SummFreq(ctx) + 4);
  int escFreq = static_cast<int>(SummFreq(ctx)) - static_cast<int>(Freq(p));
  // Rounds up when orderFall is not 0, so no symbol drops out; otherwise a frequency of 1 becomes
  // 0 and the symbol is removed below.
  int adder = (orderFall != 0);
  int summ = (static_cast<int>(Freq(p)) + adder) >> 1;
  SetFreq(p, static_cast<uint32_t>(summ));
  do {
    p += 6;
    escFreq -= static_cast<int>(Freq(p));
    uint32_t f = (Freq(p) + adder) >> 1;
    SetFreq(p, f);
    summ += static_cast<int>(f);
    if (f > Freq(p - 6)) {
      uint8_t tmp[6];
      std::memcpy(tmp, At(p), 6);
      uint32_t p1 = p;
      do {
        CopyState(p1, p1 - 6);
        p1 -= 6;
      } while (p1 != stats && tmp[1] > Freq(p1 - 6));
      std::memcpy(At(p1), tmp, 6);
    }
  } while (--i);
  if (Freq(p) == 0) {
    do {
      i++;
      p -= 6;
    } while (Freq(p) == 0);
    escFreq += i;
    SetNumStats(ctx, static_cast<uint32_t>(oldNS - i));
    // One symbol left means going back to the inline form. Frequency and escape share are halved
    // together: 64 and 5 become 32 and 2, then 16 and 1. The state waits in tmp, as FreeUnits
    // overwrites the start of the old list.
    if (oldNS - i == 1) {
      uint8_t tmp[6];
      std::memcpy(tmp, At(stats), 6);
      do {
        tmp[1] = static_cast<uint8_t>(tmp[1] - (tmp[1] >> 1));
        escFreq >>= 1;
      } while (escFreq > 1);
      allocator.FreeUnits(stats, static_cast<uint32_t>((oldNS + 1) >> 1));
      foundState = OneState(ctx);
      std::memcpy(At(foundState), tmp, 6);
      return;
    }
  }
  escFreq -= escFreq >> 1;
  SetSummFreq(ctx, static_cast<uint32_t>(summ + escFreq));
  uint32_t n0 = static_cast<uint32_t>((oldNS + 1) >> 1);
  uint32_t n1 = (NumStats(ctx) + 1) >> 1;
  if (n0 != n1) SetStats(ctx, allocator.ShrinkUnits(stats, n0, n1));
  foundState = Stats(ctx);
}

// s must not be the first state, because the one before it is read. The limit is tested only after
// a swap, since otherwise the state before is at least as frequent.
void PpmModel::Update1(uint32_t s) {
  foundState = s;
  SetFreq(s, Freq(s) + 4);
  SetSummFreq(minContext, SummFreq(minContext) + 4);
  if (Freq(s) > Freq(s - 6)) {
    SwapStates(s, s - 6);
    foundState = s -= 6;
    if (Freq(s) > kMaxFreq) Rescale();
  }
}

void PpmModel::Update2(uint32_t s) {
  foundState = s;
  SetFreq(s, Freq(s) + 4);
  SetSummFreq(minContext, SummFreq(minContext) + 4);
  if (Freq(s) > kMaxFreq) Rescale();
  escCount++;
  runLength = initRL;
}

// Called when a symbol was found, not on an escape. Once count runs out, sum and shift grow
// together, which keeps the estimate but makes it adapt more slowly: a new record at shift 3 goes
// to shift 4 after 4 calls, then waits 3 << 3 = 24 calls for the next step, until shift 7 ends it.
void PpmModel::SeeUpdate(See* s) {
  if (s->shift < kPeriodBits && --s->count == 0) {
    s->summ = static_cast<uint16_t>(s->summ + s->summ);
    s->count = static_cast<uint8_t>(3 << s->shift++);
  }
}

void PpmModel::InitDecoder() {
  low = code = 0;
  range = 0xFFFFFFFFu;
  for (int i = 0; i < 4; i++) code = (code << 8) | NextByte();
}

void PpmModel::NormalizeSlow() {
  for (;;) {
    // With low 0x00FFFFF0 and range 0x100 the top bytes of both ends differ and range is below
    // 2^15, so range is cut to 0x10 and low + range lands on 0x01000000.
    if ((low ^ (low + range)) >= kTop) {
      if (range >= kBot) break;
      // low + range crosses a 2^24 boundary here, so the cut is never 0; the guard keeps a
      // broken state from spinning forever.
      range = (0u - low) & (kBot - 1);
      if (range == 0) range = kBot;
    }
    code = (code << 8) | NextByte();
    range <<= 8;
    low <<= 8;
  }
}

// The decoders below narrow the coder's interval themselves: low += r * lowCount,
// range = r * (highCount - lowCount), with r = range / total.

bool PpmModel::DecodeSymbol1() {
  uint8_t* const base = allocator.Base();
  const uint32_t ctx = minContext;
  const uint32_t total = Get16At(base + ctx + 2);
  uint8_t* p = base + Get32At(base + ctx + 4);
  if (total == 0) return false;
  const uint32_t r = range / total;
  if (r == 0) return false;
  const uint32_t count = (code - low) / r;
  // A count at or past total means that code lies outside the current interval, which is reported
  // as damaged data.
  if (count >= total) return false;
  uint32_t hiCnt = p[1];
  if (count < hiCnt) {
    range = r * hiCnt;
    prevSuccess = 2 * hiCnt > total;
    runLength += prevSuccess;
    foundState = static_cast<uint32_t>(p - base);
    hiCnt += 4;
    p[1] = static_cast<uint8_t>(hiCnt);
    Put16At(base + ctx + 2, static_cast<uint16_t>(total + 4));
    if (hiCnt > kMaxFreq) Rescale();
    return true;
  }
  prevSuccess = 0;
  const uint32_t ns = Get16At(base + ctx);
  uint32_t i = ns - 1;
  while ((hiCnt += (p += 6)[1]) <= count) {
    if (--i == 0) {
      // Escape: every symbol of this context is masked below it.
      hiBitsFlag = hb2Flag[base[foundState]];
      low += r * hiCnt;
      range = r * (total - hiCnt);
      StartMasks();
      for (uint8_t* q = base + Get32At(base + ctx + 4); q <= p; q += 6) charMask[q[0]] = kMasked;
      numMasked = static_cast<int>(ns);
      // Zero tells DecodeChecked to go on in a shorter context; hiBitsFlag had to be read through
      // the old value first.
      foundState = 0;
      return true;
    }
  }
  const uint32_t f = p[1];
  low += r * (hiCnt - f);
  range = r * f;
  Update1(static_cast<uint32_t>(p - base));
  return true;
}

void PpmModel::DecodeBinSymbol() {
  uint8_t* const base = allocator.Base();
  const uint32_t ctx = minContext;
  uint8_t* const rs = base + ctx + 2;
  // Looked up before foundState changes, because the index uses the previous symbol.
  uint16_t& bs = BinSummFor(ctx + 2);
  const uint32_t b = bs;
  const uint32_t r = range >> kTotBits;
  // (code - low) / r < b, without the division.
  const uint32_t split = r * b;
  if (code - low < split) {
    range = split;
    foundState = ctx + 2;
    rs[1] = static_cast<uint8_t>(rs[1] + (rs[1] < 128));
    bs = static_cast<uint16_t>(b + kInterval - GetMean(b));
    prevSuccess = 1;
    runLength++;
  } else {
    low += split;
    range = (r << kTotBits) - split;
    const uint32_t nb = b - GetMean(b);
    bs = static_cast<uint16_t>(nb);
    // The top 4 of the 14 bits pick the escape weight: 8128 gives index 7 and weight 4.
    // UpdateModel adds it to the sum when this context gains its second symbol.
    initEsc = kExpEscape[(nb >> 10) & 15];
    numMasked = 1;
    StartMasks();
    charMask[rs[0]] = kMasked;
    prevSuccess = 0;
    foundState = 0;
  }
}

bool PpmModel::DecodeSymbol2() {
  uint8_t* const base = allocator.Base();
  const uint32_t ctx = minContext;
  const int ns = static_cast<int>(Get16At(base + ctx));
  const int i = ns - numMasked;
  if (i <= 0) return false;
  uint32_t escFreq;
  // escFreq comes back as at least 1, so the total divided by below cannot be 0.
  See* psee = MakeEscFreq(static_cast<uint32_t>(i), escFreq);
  uint8_t* const first = base + Get32At(base + ctx + 4);
  uint8_t* const end = first + 6 * ns;
  // The symbols coded here are the first i unmasked states. The masked states are normally
  // the symbols of the context above, all of which this one holds too; then every unmasked
  // state counts and the sum needs no stop test.
  uint32_t hiCnt = 0, maskedSum = 0, hiCnt2 = 0, maskedSum2 = 0;
  const uint8_t* s = first;
  if (ns & 1) {
    const uint32_t m = charMask[s[0]];
    // A mask of 0xFF clears the frequency and 0 keeps it, so no branch is needed. The mask sum
    // counts 255 for each masked state, so 3 of them give 765.
    hiCnt = s[1] & ~m;
    maskedSum = m;
    s += 6;
  }
  for (; s != end; s += 12) {
    const uint32_t m = charMask[s[0]], m2 = charMask[s[6]];
    hiCnt += s[1] & ~m;
    maskedSum += m;
    hiCnt2 += s[7] & ~m2;
    maskedSum2 += m2;
  }
  hiCnt += hiCnt2;
  maskedSum += maskedSum2;
  const uint32_t expected = kMasked * static_cast<uint32_t>(numMasked);
  if (maskedSum > expected) return false;  // fewer than i unmasked states
  uint8_t* last = end;  // just past the i-th unmasked state
  if (maskedSum < expected) {
    // A rescaled context can lack symbols of the context above: only the first i count.
    hiCnt = 0;
    int n = 0;
    for (last = first; n < i; last += 6) {
      if (charMask[last[0]] != 0) continue;
      hiCnt += last[1];
      n++;
    }
  }
  const uint32_t total = escFreq + hiCnt;
  const uint32_t r = range / total;
  if (r == 0) return false;
  const uint32_t count = (code - low) / r;
  if (count >= total) return false;
  if (count < hiCnt) {
    uint8_t* s = first;
    uint32_t cum = 0;
    for (;; s += 6) {
      cum += s[1] & ~static_cast<uint32_t>(charMask[s[0]]);
      if (cum > count) break;
    }
    low += r * (cum - s[1]);
    range = r * s[1];
    SeeUpdate(psee);
    Update2(static_cast<uint32_t>(s - base));
  } else {
    low += r * hiCnt;
    range = r * (total - hiCnt);
    for (const uint8_t* s = first; s != last; s += 6) charMask[s[0]] = kMasked;
    // MakeEscFreq took its share out of summ; an escape adds the total and so raises the estimate,
    // while a hit leaves it lowered.
    psee->summ = static_cast<uint16_t>(psee->summ + total);
    numMasked = ns;
  }
  return true;
}

// Input is consumed in a fixed order: flags, the memory size if 0x20 is set, the escape byte if
// 0x40 is set, then four bytes for the range decoder, which are read even when order 1 ends the
// model.
bool PpmModel::StartPpmBlock(PpmInput& source, int& escapeByte) {
  input = &source;
  uint32_t flags = NextByte();
  bool reset = (flags & 0x20) != 0;
  uint32_t memory = 0;
  if (reset)
    memory = NextByte();
  else if (allocator.HeapSize() == 0 || forgotten)
    return false;
  if (flags & 0x40) escapeByte = static_cast<int>(NextByte());
  InitDecoder();
  if (reset) {
    int order = static_cast<int>(flags & 0x1F) + 1;
    // Orders above 16 grow in steps of 3: 17 becomes 19 and 32 becomes 64, which is kMaxOrder and
    // so the size of ps in CreateSuccessors.
    if (order > 16) order = 16 + (order - 16) * 3;
    if (order == 1) {
      FreeModel();
      return false;
    }
    allocator.StartSubAllocator(memory + 1);
    forgotten = false;
    StartModel(order);
    damaged = false;
  }
  return minContext != 0;
}

// Decodes in minContext, moves to shorter contexts while foundState is 0, and then either follows
// the successor or lets UpdateModel choose the next context. A result of -1 makes DecodePpmByte
// refuse further calls.
int PpmModel::DecodeChecked() {
  // Contexts and symbol lists must lie in the units area; a continuation after damaged data
  // (no found state) is refused as well. The text pointer moves only in UpdateModel.
  uint8_t* const base = allocator.Base();
  const uint32_t text = allocator.text, heapEnd = allocator.heapEnd;
  uint32_t ctx = minContext;
  if (ctx <= text || ctx > heapEnd || foundState == 0) return -1;
  uint32_t ns = Get16At(base + ctx);
  if (ns != 1) {
    const uint32_t stats = Get32At(base + ctx + 4);
    if (stats <= text || stats > heapEnd || ns > 256 || stats + ns * 6 > allocator.allocated || ns == 0)
      return -1;
    if (!DecodeSymbol1()) return -1;
  } else {
    const uint32_t suffix = Get32At(base + ctx + 8);
    if (suffix <= text || suffix > heapEnd) return -1;
    DecodeBinSymbol();
  }
  while (foundState == 0) {
    Normalize();
    // A suffix context with as many symbols as are masked has none left to decode, so it is
    // skipped, but it still counts in orderFall.
    do {
      orderFall++;
      ctx = Get32At(base + ctx + 8);
      minContext = ctx;
      // The root's suffix is 0, which fails this test, so an escape from the root ends in -1.
      if (ctx <= text || ctx > heapEnd) return -1;
    } while (static_cast<int>(Get16At(base + ctx)) == numMasked);
    ns = Get16At(base + ctx);
    const uint32_t stats = Get32At(base + ctx + 4);
    if (stats <= text || stats > heapEnd || ns > 256 || stats + ns * 6 > allocator.allocated) return -1;
    if (!DecodeSymbol2()) return -1;
  }
  const uint8_t* const fs = base + foundState;
  // Read now, as UpdateModel may restart the model and rewrite the heap.
  const int symbol = fs[0];
  const uint32_t successor = Get32At(fs + 2);
  // At full order with a real context to go to, the model moves on without learning anything new.
  if (orderFall == 0 && successor > text) {
    minContext = maxContext = successor;
  } else {
    UpdateModel();
    if (escCount == 0) ClearMask();
  }
  Normalize();
  return symbol;
}

// PPMd variant H decoding. Per byte: decode in the current context (binary contexts with
// the adaptive BinSumm estimate, multi-symbol contexts by cumulative frequency), escape to
// shorter contexts with the already-seen symbols masked (masks are "cleared" by bumping
// escCount instead of wiping the table), then update the model. The range decoder is the
// carry-less one: when the top byte of low is settled, or range has shrunk below 2^15
// (then cut to the distance to the next 2^15 boundary), a byte is shifted in.
#include "unpack/ppm_model.h"

#include <cstring>

#include "platform/heap.h"

namespace {

const uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
// Initial escape weight, picked from the upper bits of the estimate after a failed binary decode:
// index 0, a symbol that seldom came, gives 25, index 15 gives 2.
const uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Mean over 128 with a bias of 32, so a remainder rounds up only from 96: 95 gives 0, 96 gives 1.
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
  // At this shift SeeUpdate leaves the entry alone, so its shift and count stay put.
  dummySee.shift = kPeriodBits;
  dummySee.count = 64;
}

PpmModel::~PpmModel() {}

// With minContext at 0, a later StartPpmBlock without the reset flag is refused.
void PpmModel::FreeModel() {
  allocator.StopSubAllocator();
  minContext = maxContext = foundState = 0;
  damaged = false;
}

// A state is a six-byte record: symbol, frequency, then a four-byte successor. It is unaligned,
// hence the byte copies.
void PpmModel::SwapStates(uint32_t a, uint32_t b) {
  uint8_t t[6];
  std::memcpy(t, At(a), 6);
  std::memcpy(At(a), At(b), 6);
  std::memcpy(At(b), t, 6);
}

void PpmModel::CopyState(uint32_t to, uint32_t from) { std::memcpy(At(to), At(from), 6); }

// No entry equals escCount afterwards, so no symbol counts as masked. Needed whenever escCount
// comes to 0, since old marks could then match again.
void PpmModel::ClearMask() {
  escCount = 1;
  std::memset(charMask, 0, sizeof(charMask));
}

void PpmModel::StartModel(int order) {
  escCount = 1;
  maxOrder = order;
  RestartModel();
  // Groups the suffix context's symbol count (index is count - 1) into even column offsets: 1
  // symbol gives 0, 2 give 2, 3 to 11 give 4, more give 6.
  ns2BSIndx[0] = 2 * 0;
  ns2BSIndx[1] = 2 * 1;
  std::memset(ns2BSIndx + 2, 2 * 2, 9);
  std::memset(ns2BSIndx + 11, 2 * 3, 256 - 11);
  int i = 0;
  for (; i < 3; i++) ns2Indx[i] = static_cast<uint8_t>(i);
  // From index 3 on, each value covers one entry more than the last: 3 gives 3, 4 and 5 give 4, 6
  // to 8 give 5. The final value is 24, which fits the 25 rows of see.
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

// Throws away everything learned and leaves a root context that knows all 256 symbols. Runs at a
// block reset and also in mid-stream when UpdateModel runs out of memory, so it must depend only
// on maxOrder.
void PpmModel::RestartModel() {
  std::memset(charMask, 0, sizeof(charMask));
  allocator.InitSubAllocator();
  // Negative start value: order 6 gives -7, order 12 and above -13. BinSummFor tests the sign, so
  // a run of good predictions must first climb to 0.
  initRL = -(maxOrder < 12 ? maxOrder : 12) - 1;
  uint32_t root = allocator.AllocContext();
  minContext = maxContext = root;
  SetSuffix(root, 0);
  orderFall = maxOrder;
  SetNumStats(root, 256);
  // 256 symbols of frequency 1, plus 1 left over as the escape share.
  SetSummFreq(root, 257);
  // One unit holds two six-byte states, hence half as many units as symbols.
  uint32_t stats = allocator.AllocUnits(256 / 2);
  SetStats(root, stats);
  foundState = stats;
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t s = stats + 6 * i;
    SetByte(s, static_cast<uint8_t>(i));
    SetFreq(s, 1);
    SetSuccessor(s, 0);
  }
  runLength = initRL;
  prevSuccess = 0;
  // The row is the symbol's frequency minus 1, so the escape part is divided by 2 at frequency 1,
  // by 3 at frequency 2, and so on. The eight start values repeat across the 64 columns.
  for (int i = 0; i < 128; i++)
    for (int k = 0; k < 8; k++)
      for (int m = 0; m < 64; m += 8)
        binSumm[i][k + m] = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
  for (int i = 0; i < 25; i++)
    for (int k = 0; k < 16; k++) {
      see[i][k].shift = kPeriodBits - 4;
      // Scaled so that the first shift back in MakeEscFreq yields 5 * i + 10: 10 in row 0, 130 in
      // row 24.
      see[i][k].summ = static_cast<uint16_t>((5 * i + 10) << see[i][k].shift);
      see[i][k].count = 4;
    }
}

// Makes a one-symbol context below parent and links it from stateRef. Returns 0 when memory is
// out, leaving stateRef unchanged.
uint32_t PpmModel::CreateChild(uint32_t parent, uint32_t stateRef, const uint8_t upState[6]) {
  uint32_t c = allocator.AllocContext();
  if (c != 0) {
    SetNumStats(c, 1);
    std::memcpy(At(OneState(c)), upState, 6);
    SetSuffix(c, parent);
    SetSuccessor(stateRef, c);
  }
  return c;
}

// Turns a raw text successor into real contexts. It walks the suffix chain collecting the symbol's
// states that still point at upBranch, stops at one that already leads elsewhere, then builds a
// child for each collected state. Returns the longest context, or 0 on failure. With skip,
// foundState is not collected, because UpdateModel sets its successor itself.
uint32_t PpmModel::CreateSuccessors(bool skip, uint32_t p1) {
  uint32_t pc = minContext;
  uint32_t upBranch = Successor(foundState);
  uint32_t symbol = Sym(foundState);
  uint32_t ps[kMaxOrder];
  int n = 0;
  uint32_t p = 0;
  if (!skip) {
    ps[n++] = foundState;
    if (Suffix(pc) == 0) goto no_loop;
  } else if (p1 == 0 && Suffix(pc) == 0) {
    return 0;  // nothing below the root to search; never reached by a sound model
  }
  // UpdateModel has already found the symbol in the first suffix, so the search there is bypassed.
  if (p1 != 0) {
    p = p1;
    pc = Suffix(pc);
    goto loop_entry;
  }
  do {
    pc = Suffix(pc);
    if (NumStats(pc) != 1) {
      p = Stats(pc);
      for (uint32_t left = NumStats(pc); Sym(p) != symbol; p += 6)
        if (--left == 0) return 0;
    } else {
      p = OneState(pc);
    }
  loop_entry:
    if (Successor(p) != upBranch) {
      pc = Successor(p);
      break;
    }
    if (n >= kMaxOrder) return 0;
    ps[n++] = p;
  } while (Suffix(pc) != 0);
no_loop:
  if (n == 0) return pc;
  // The children share one state: the byte that followed in the text, with the next text position
  // as its successor.
  uint8_t upState[6];
  upState[0] = Byte(upBranch);
  uint32_t upSuccessor = upBranch + 1;
  std::memcpy(upState + 2, &upSuccessor, 4);
  if (NumStats(pc) != 1) {
    if (pc <= allocator.text) return 0;
    p = Stats(pc);
    for (uint32_t left = NumStats(pc); Sym(p) != upState[0]; p += 6)
      if (--left == 0) return 0;
    // Estimates the start frequency from the symbol's weight cf against the rest, s0. With cf 2
    // and s0 8, f is 1 and the frequency 2; with cf 10 and s0 4, f is 31 / 8 = 3 and the frequency
    // 4.
    uint32_t cf = Freq(p) - 1;
    uint32_t s0 = SummFreq(pc) - NumStats(pc) - cf;
    uint32_t f;
    if (2 * cf <= s0)
      f = 5 * cf > s0;
    else
      f = (2 * cf + 3 * s0 - 1) / (2 * (s0 != 0 ? s0 : 1));
    upState[1] = static_cast<uint8_t>(1 + f);
  } else {
    upState[1] = static_cast<uint8_t>(Freq(OneState(pc)));
  }
  // Goes from the shortest context to the longest, since each new child is the suffix of the next
  // one.
  do {
    pc = CreateChild(pc, ps[--n], upState);
    if (pc == 0) return 0;
  } while (n != 0);
  return pc;
}

// Learns the symbol in foundState: raises its count in the next shorter context, settles the
// context to continue from, then adds the symbol to every context from maxContext down to, but
// excluding, minContext. Failed allocations and broken lists end in a model restart.
void PpmModel::UpdateModel() {
  uint32_t fsSymbol = Sym(foundState);
  uint32_t fsFreq = Freq(foundState);
  uint32_t fsSuccessor = Successor(foundState);
  uint32_t p = 0, pc, successor, ns, s0;
  if (fsFreq < kMaxFreq / 4 && (pc = Suffix(minContext)) != 0) {
    if (NumStats(pc) != 1) {
      p = Stats(pc);
      if (Sym(p) != fsSymbol) {
        uint32_t left = NumStats(pc);
        do {
          p += 6;
          if (--left == 0) goto restart_model;
        } while (Sym(p) != fsSymbol);
        // Moves the state up one place to keep the list roughly sorted by frequency; p follows it,
        // as CreateSuccessors receives it below.
        if (Freq(p) >= Freq(p - 6)) {
          SwapStates(p, p - 6);
          p -= 6;
        }
      }
      // This path never calls Rescale, so growth stops short of kMaxFreq.
      if (Freq(p) < kMaxFreq - 9) {
        SetFreq(p, Freq(p) + 2);
        SetSummFreq(pc, SummFreq(pc) + 2);
      }
    } else {
      p = OneState(pc);
      SetFreq(p, Freq(p) + (Freq(p) < 32));
    }
  }
  // At full order no longer context needs the symbol, so only the successor chain is built and no
  // text byte is stored.
  if (orderFall == 0) {
    uint32_t c = CreateSuccessors(true, p);
    minContext = maxContext = c;
    SetSuccessor(foundState, c);
    if (c == 0) goto restart_model;
    return;
  }
  // The text grows upwards towards the units; when the two meet, memory is exhausted.
  SetByte(allocator.text, static_cast<uint8_t>(fsSymbol));
  successor = ++allocator.text;
  if (allocator.text >= allocator.unitsStart) goto restart_model;
  if (fsSuccessor != 0) {
    // Values up to text are positions in the raw text, larger ones are contexts. A text position
    // must become a context before decoding can continue from it.
    if (fsSuccessor <= allocator.text) {
      fsSuccessor = CreateSuccessors(false, p);
      if (fsSuccessor == 0) goto restart_model;
    }
    // Full order is reached again, so new states can point straight at the context. The text byte
    // just stored is then taken back if longer contexts are about to be updated.
    if (--orderFall == 0) {
      successor = fsSuccessor;
      allocator.text -= (maxContext != minContext);
    }
  } else {
    SetSuccessor(foundState, successor);
    fsSuccessor = minContext;
  }
  ns = NumStats(minContext);
  // Weight of minContext beyond one count per symbol and the found symbol's own surplus.
  s0 = SummFreq(minContext) - ns - (fsFreq - 1);
  for (pc = maxContext; pc != minContext; pc = Suffix(pc)) {
    uint32_t ns1 = NumStats(pc);
    if (ns1 != 1) {
      // An even count means the last unit is full, so the new state needs one more.
      if ((ns1 & 1) == 0) {
        uint32_t stats = allocator.ExpandUnits(Stats(pc), ns1 >> 1);
        if (stats == 0) goto restart_model;
        SetStats(pc, stats);
      }
      uint32_t sf = SummFreq(pc);
      // Raises the escape share of a context much smaller than minContext: 2 symbols against 8 add
      // 1, and 2 more if the sum is at most 16.
      SetSummFreq(pc, sf + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (sf <= 8 * ns1)));
    } else {
      uint32_t stats = allocator.AllocUnits(1);
      if (stats == 0) goto restart_model;
      CopyState(stats, OneState(pc));
      SetStats(pc, stats);
      // The context stops being binary: its only symbol gets a doubled or capped frequency, and
      // initEsc from the last binary escape supplies the escape share.
      uint32_t f = Freq(stats);
      if (f < kMaxFreq / 4 - 1)
        f += f;
      else
        f = kMaxFreq - 4;
      SetFreq(stats, f);
      SetSummFreq(pc, f + initEsc + (ns > 3));
    }
    // Start frequency of the new symbol, 1 to 7, from its weight in minContext. With fsFreq 2, sum
    // 10 and s0 6, cf is 64 and sf 16, which gives 1 + 1 + 1 = 3.
    uint32_t cf = 2 * fsFreq * (SummFreq(pc) + 6);
    uint32_t sf = s0 + SummFreq(pc);
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      SetSummFreq(pc, SummFreq(pc) + 3);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      SetSummFreq(pc, SummFreq(pc) + cf);
    }
    uint32_t s = Stats(pc) + ns1 * 6;
    SetSuccessor(s, successor);
    SetByte(s, static_cast<uint8_t>(fsSymbol));
    SetFreq(s, cf);
    SetNumStats(pc, ns1 + 1);
  }
  maxContext = minContext = fsSuccessor;
  return;
restart_model:
  RestartModel();
  // Makes DecodeChecked call ClearMask, which sets escCount back to 1.
  escCount = 0;
}

// Halves the frequencies of minContext once one exceeds kMaxFreq. The found state goes to the
// front, the rest is re-sorted by insertion, and symbols that fall to 0 are dropped. States move,
// so foundState is set anew on every way out.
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
  // Below full order halving rounds up, so frequency 1 survives; at full order it becomes 0 and
  // the symbol is removed.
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
  // Sorting has put the zeros at the tail. i is 0 here and counts them; each one's lost count goes
  // to the escape share.
  if (Freq(p) == 0) {
    do {
      i++;
      p -= 6;
    } while (Freq(p) == 0);
    escFreq += i;
    SetNumStats(ctx, static_cast<uint32_t>(oldNS - i));
    if (oldNS - i == 1) {
      uint8_t tmp[6];
      std::memcpy(tmp, At(stats), 6);
      // Back to a binary context, which has no sum: the frequency is halved along with the escape
      // share. 60 with share 5 becomes 30 with 2, then 15 with 1.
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

// s must not be the first state, as its predecessor is read; DecodeSymbol1 handles the first one
// itself. The limit is tested only after a swap, because a state above kMaxFreq has also passed a
// neighbour within it.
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
  // Invalidates all marks in charMask at once, as they hold the old value.
  escCount++;
  runLength = initRL;
}

// Doubling the sum while raising the shift keeps the estimate but slows its adaptation: 80 >> 3
// and 160 >> 4 are both 10. The next period is 3 shifted by the old shift, here 24.
void PpmModel::SeeUpdate(See* s) {
  if (s->shift < kPeriodBits && --s->count == 0) {
    s->summ = static_cast<uint16_t>(s->summ + s->summ);
    s->count = static_cast<uint8_t>(3 << s->shift++);
  }
}

// Takes the mean out of the chosen entry as the escape frequency. DecodeSymbol2 adds scale back
// only on an escape, so the estimate sinks when symbols are found. The result is at least 1, which
// keeps scale above 0.
PpmModel::See* PpmModel::MakeEscFreq(uint32_t diff, uint32_t& escFreq) {
  uint32_t ctx = minContext;
  int ns = static_cast<int>(NumStats(ctx));
  if (ns != 256) {
    uint32_t suffix = Suffix(ctx);
    int suffixNs = suffix != 0 ? static_cast<int>(NumStats(suffix)) : 0;
    See* s = &see[ns2Indx[(diff - 1) & 0xFF]]
                 [(static_cast<int>(diff) < suffixNs - ns) +
                  2 * (SummFreq(ctx) < 11 * static_cast<uint32_t>(ns)) +
                  4 * (static_cast<uint32_t>(numMasked) > diff) + hiBitsFlag];
    uint32_t r = static_cast<uint32_t>(s->summ >> s->shift);
    s->summ = static_cast<uint16_t>(s->summ - r);
    escFreq = r + (r == 0);
    return s;
  }
  escFreq = 1;
  return &dummySee;
}

// foundState is still the previous symbol's state here, so this must run before DecodeBinSymbol
// replaces it. The column sums separate bits: 1, 2 and 4, 8, 16 and 32 stay within 64.
uint16_t& PpmModel::BinSummFor(uint32_t rs) {
  hiBitsFlag = hb2Flag[Sym(foundState)];
  return binSumm[(Freq(rs) - 1) & 127]
                [prevSuccess + ns2BSIndx[(NumStats(Suffix(minContext)) - 1) & 0xFF] + hiBitsFlag +
                 2 * hb2Flag[Sym(rs)] + ((runLength >> 26) & 0x20)];
}

void PpmModel::InitDecoder() {
  low = code = 0;
  range = 0xFFFFFFFFu;
  for (int i = 0; i < 4; i++) code = (code << 8) | NextByte();
}

void PpmModel::Normalize() {
  for (;;) {
    // A result below 2^24 means both ends of the interval share their top byte, so that byte can
    // be shifted out.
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

// Decodes in a context with several symbols. On an escape it returns true with foundState 0 and
// all its symbols masked; false means the data or model is damaged.
bool PpmModel::DecodeSymbol1() {
  uint32_t ctx = minContext;
  scale = SummFreq(ctx);
  uint32_t p = Stats(ctx);
  if (scale == 0 || (range /= scale) == 0) return false;
  uint32_t count = (code - low) / range;
  if (count >= scale) return false;
  uint32_t hiCnt = Freq(p);
  if (count < hiCnt) {
    highCount = hiCnt;
    prevSuccess = (2 * hiCnt > scale);
    runLength += prevSuccess;
    foundState = p;
    hiCnt += 4;
    SetFreq(p, hiCnt);
    SetSummFreq(ctx, SummFreq(ctx) + 4);
    if (hiCnt > kMaxFreq) Rescale();
    lowCount = 0;
    return true;
  }
  prevSuccess = 0;
  uint32_t i = NumStats(ctx) - 1;
  while ((hiCnt += Freq(p += 6)) <= count) {
    if (--i == 0) {
      // Read before foundState is cleared: MakeEscFreq needs the previous symbol's flag.
      hiBitsFlag = hb2Flag[Sym(foundState)];
      lowCount = hiCnt;
      charMask[Sym(p)] = escCount;
      numMasked = static_cast<int>(NumStats(ctx));
      i = NumStats(ctx) - 1;
      foundState = 0;
      do {
        p -= 6;
        charMask[Sym(p)] = escCount;
      } while (--i);
      highCount = scale;
      return true;
    }
  }
  lowCount = (highCount = hiCnt) - Freq(p);
  Update1(p);
  return true;
}

void PpmModel::DecodeBinSymbol() {
  uint32_t rs = OneState(minContext);
  uint16_t& bs = BinSummFor(rs);
  range >>= kTotBits;
  uint32_t count = (code - low) / range;
  if (count < bs) {
    foundState = rs;
    // Stops at 128, the last frequency with its own row in binSumm.
    SetFreq(rs, Freq(rs) + (Freq(rs) < 128));
    lowCount = 0;
    highCount = bs;
    bs = static_cast<uint16_t>(bs + kInterval - GetMean(bs));
    prevSuccess = 1;
    runLength++;
  } else {
    lowCount = bs;
    bs = static_cast<uint16_t>(bs - GetMean(bs));
    highCount = kBinScale;
    // Uses the estimate after its reduction; UpdateModel needs the value if this context gains a
    // second symbol.
    initEsc = kExpEscape[(bs >> 10) & 15];
    numMasked = 1;
    charMask[Sym(rs)] = escCount;
    prevSuccess = 0;
    foundState = 0;
  }
}

// Decodes after an escape among the symbols not yet masked. Another escape masks these too and
// leaves foundState at 0, so DecodeChecked goes on to a shorter context.
bool PpmModel::DecodeSymbol2() {
  uint32_t ctx = minContext;
  int ns = static_cast<int>(NumStats(ctx));
  int i = ns - numMasked;
  if (i <= 0) return false;
  uint32_t escFreq;
  See* psee = MakeEscFreq(static_cast<uint32_t>(i), escFreq);
  uint32_t ps[256];
  int n = 0;
  uint32_t p = Stats(ctx);
  uint32_t end = p + 6 * static_cast<uint32_t>(ns);
  uint32_t hiCnt = 0;
  // Collect the first i unmasked states without a branch on the mask, which is as good as
  // random after escapes.
  while (p < end) {
    uint32_t unmasked = charMask[Sym(p)] != escCount;
    ps[n] = p;
    n += static_cast<int>(unmasked);
    hiCnt += Freq(p) & (0u - unmasked);
    p += 6;
    // Stopping at i entries also keeps the next write inside ps.
    if (n == i) break;
  }
  if (n < i) return false;
  scale = escFreq + hiCnt;
  if ((range /= scale) == 0) return false;
  uint32_t count = (code - low) / range;
  if (count >= scale) return false;
  if (count < hiCnt) {
    int k = 0;
    p = ps[0];
    hiCnt = Freq(p);
    while (hiCnt <= count) {
      p = ps[++k];
      hiCnt += Freq(p);
    }
    lowCount = (highCount = hiCnt) - Freq(p);
    SeeUpdate(psee);
    Update2(p);
  } else {
    lowCount = hiCnt;
    highCount = scale;
    for (int k = 0; k < n; k++) charMask[Sym(ps[k])] = escCount;
    psee->summ = static_cast<uint16_t>(psee->summ + scale);
    numMasked = ns;
  }
  return true;
}

// Reads the block header in fixed order: flags, memory size if 0x20 is set, escape byte if 0x40 is
// set, then four code bytes. Without 0x20 the existing model goes on, so one must exist. False
// means no usable model.
bool PpmModel::StartPpmBlock(PpmInput& source, int& escapeByte) {
  input = &source;
  uint32_t flags = NextByte();
  bool reset = (flags & 0x20) != 0;
  uint32_t memory = 0;
  if (reset)
    memory = NextByte();
  else if (allocator.HeapSize() == 0)
    return false;
  if (flags & 0x40) escapeByte = static_cast<int>(NextByte());
  InitDecoder();
  if (reset) {
    int order = static_cast<int>(flags & 0x1F) + 1;
    // Orders above 16 go in steps of 3: low bits 0x14 give 21, then 16 + 5 * 3 = 31; the largest
    // is 64.
    if (order > 16) order = 16 + (order - 16) * 3;
    if (order == 1) {
      FreeModel();
      return false;
    }
    allocator.StartSubAllocator(memory + 1);
    StartModel(order);
    damaged = false;
  }
  return minContext != 0;
}

// Returns the next byte, or -1 on damaged data. References are range-checked before use, since
// they come from a model shaped by the input.
int PpmModel::DecodeChecked() {
  // Contexts and symbol lists must lie in the units area; a continuation after damaged data
  // (no found state) is refused as well.
  if (!ContextInRange(minContext) || foundState == 0) return -1;
  uint32_t ns = NumStats(minContext);
  if (ns != 1) {
    uint32_t stats = Stats(minContext);
    if (stats <= allocator.text || stats > allocator.heapEnd || ns > 256 ||
        stats + ns * 6 > allocator.allocated || ns == 0)
      return -1;
    if (!DecodeSymbol1()) return -1;
  } else {
    // BinSummFor reads the suffix's symbol count.
    if (!ContextInRange(Suffix(minContext))) return -1;
    DecodeBinSymbol();
  }
  low += range * lowCount;
  range *= highCount - lowCount;
  while (foundState == 0) {
    Normalize();
    // A context with as many symbols as are masked offers nothing new, so it is passed over.
    // orderFall counts each step down.
    do {
      orderFall++;
      minContext = Suffix(minContext);
      if (!ContextInRange(minContext)) return -1;
    } while (static_cast<int>(NumStats(minContext)) == numMasked);
    ns = NumStats(minContext);
    uint32_t stats = Stats(minContext);
    if (stats <= allocator.text || stats > allocator.heapEnd || ns > 256 ||
        stats + ns * 6 > allocator.allocated)
      return -1;
    if (!DecodeSymbol2()) return -1;
    low += range * lowCount;
    range *= highCount - lowCount;
  }
  // Fetched before UpdateModel, which may restart the model and replace foundState.
  int symbol = static_cast<int>(Sym(foundState));
  uint32_t successor = Successor(foundState);
  // At full order with a real context as successor there is nothing to add, so the model just
  // moves on.
  if (orderFall == 0 && successor > allocator.text) {
    minContext = maxContext = successor;
  } else {
    UpdateModel();
    if (escCount == 0) ClearMask();
  }
  Normalize();
  return symbol;
}

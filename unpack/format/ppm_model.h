// Context model of PPM blocks: PPMd variant H (order-n contexts with information
// inheritance, secondary escape estimation and binary contexts) with its carry-less range
// decoder.
//
// Layout: every model structure lives in the sub-allocator's heap and refers to others by
// 32-bit offsets from the heap start, so a unit is 12 bytes on every host and the memory a
// model needs does not depend on the pointer size. Offset 0 is the null reference (the heap
// starts with the text area, whose first byte is never a context).
//   context (12 bytes):  numStats u16 | summFreq u16 | stats u32 | suffix u32
//   state (6 bytes):     symbol u8 | freq u8 | successor u32 (unaligned)
// A context with one symbol keeps that state inline at offset 2 (over summFreq and stats).
// Fields are read and written through memcpy-sized accessors, which compile to plain loads
// and stores and keep the overlaid layouts free of aliasing trouble.
#pragma once

#include <cstdint>
#include <cstring>

#include "unpack/format/ppm_allocator.h"

// Source of packed bytes for the block header and the range decoder. Returns the next byte;
// past the end of the data any value (0) may be returned.
class PpmInput {
 public:
  virtual int GetInputByte() = 0;

 protected:
  ~PpmInput() {}
};

class PpmEncoder;

class PpmModel {
 public:
  PpmModel();
  ~PpmModel();
  PpmModel(const PpmModel&) = delete;
  PpmModel& operator=(const PpmModel&) = delete;

  // Reads a PPM block header from input (the first byte carries the PPM flag 0x80) and
  // starts the range decoder. A header with a new model sets up memory and model; one
  // without it continues the previous model. escapeByte is changed only when the header
  // carries one. False: continuation without a model, order 1 (memory freed), or no
  // current context. A failed allocation of the model memory is the memory error.
  bool StartPpmBlock(PpmInput& input, int& escapeByte);

  // Next byte 0..255, or -1 when the data is damaged. Once damaged, the model keeps
  // returning -1 (also across continued blocks) until a header starts a new model.
  int DecodePpmByte() {
    if (damaged) return -1;
    int b = DecodeChecked();
    damaged = b < 0;
    return b;
  }

  // Frees the model memory (as order 1 does); the next block must start a new model.
  void FreeModel();
  // As FreeModel, but the memory stays for the next new model of the same size (a decoder
  // reused for unrelated streams).
  void ForgetModel();

  bool HasModel() const { return allocator.HeapSize() != 0 && minContext != 0; }

 private:
  friend class PpmEncoder;
  friend class PpmModelProbe;  // tests

  static constexpr int kMaxOrder = 64;
  static constexpr int kMaxFreq = 124;
  static constexpr int kIntBits = 7;
  static constexpr int kPeriodBits = 7;
  static constexpr int kTotBits = kIntBits + kPeriodBits;
  static constexpr uint32_t kBinScale = 1u << kTotBits;
  static constexpr uint32_t kInterval = 1u << kIntBits;
  static constexpr uint32_t kTop = 1u << 24;
  static constexpr uint32_t kBot = 1u << 15;

  struct See {
    uint16_t summ;
    uint8_t shift;
    uint8_t count;
  };

  // Field access by offset.
  PPM_ALWAYS_INLINE uint8_t* At(uint32_t off) const { return allocator.Base() + off; }
  PPM_ALWAYS_INLINE uint8_t Byte(uint32_t off) const { return allocator.Base()[off]; }
  PPM_ALWAYS_INLINE void SetByte(uint32_t off, uint8_t v) { allocator.Base()[off] = v; }
  PPM_ALWAYS_INLINE uint16_t U16(uint32_t off) const { return allocator.Get16(off); }
  PPM_ALWAYS_INLINE void SetU16(uint32_t off, uint16_t v) { allocator.Put16(off, v); }
  PPM_ALWAYS_INLINE uint32_t U32(uint32_t off) const { return allocator.Get32(off); }
  PPM_ALWAYS_INLINE void SetU32(uint32_t off, uint32_t v) { allocator.Put32(off, v); }

  static PPM_ALWAYS_INLINE uint32_t Get16At(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  static PPM_ALWAYS_INLINE void Put16At(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
  static PPM_ALWAYS_INLINE void Put32At(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
  static PPM_ALWAYS_INLINE uint32_t Get32At(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  // Context fields.
  PPM_ALWAYS_INLINE uint32_t NumStats(uint32_t c) const { return U16(c); }
  PPM_ALWAYS_INLINE void SetNumStats(uint32_t c, uint32_t v) { SetU16(c, static_cast<uint16_t>(v)); }
  PPM_ALWAYS_INLINE uint32_t SummFreq(uint32_t c) const { return U16(c + 2); }
  PPM_ALWAYS_INLINE void SetSummFreq(uint32_t c, uint32_t v) { SetU16(c + 2, static_cast<uint16_t>(v)); }
  PPM_ALWAYS_INLINE uint32_t Stats(uint32_t c) const { return U32(c + 4); }
  PPM_ALWAYS_INLINE void SetStats(uint32_t c, uint32_t v) { SetU32(c + 4, v); }
  PPM_ALWAYS_INLINE uint32_t Suffix(uint32_t c) const { return U32(c + 8); }
  PPM_ALWAYS_INLINE void SetSuffix(uint32_t c, uint32_t v) { SetU32(c + 8, v); }
  static PPM_ALWAYS_INLINE uint32_t OneState(uint32_t c) { return c + 2; }

  // State fields.
  PPM_ALWAYS_INLINE uint32_t Sym(uint32_t s) const { return Byte(s); }
  PPM_ALWAYS_INLINE uint32_t Freq(uint32_t s) const { return Byte(s + 1); }
  PPM_ALWAYS_INLINE void SetFreq(uint32_t s, uint32_t v) { SetByte(s + 1, static_cast<uint8_t>(v)); }
  PPM_ALWAYS_INLINE uint32_t Successor(uint32_t s) const { return U32(s + 2); }
  PPM_ALWAYS_INLINE void SetSuccessor(uint32_t s, uint32_t v) { SetU32(s + 2, v); }
  static PPM_ALWAYS_INLINE void SwapStateBytes(uint8_t* a, uint8_t* b) {
    uint8_t t[6];
    std::memcpy(t, a, 6);
    std::memcpy(a, b, 6);
    std::memcpy(b, t, 6);
  }
  PPM_ALWAYS_INLINE void SwapStates(uint32_t a, uint32_t b) { SwapStateBytes(At(a), At(b)); }
  PPM_ALWAYS_INLINE void CopyState(uint32_t to, uint32_t from) { std::memcpy(At(to), At(from), 6); }

  PPM_ALWAYS_INLINE bool ContextInRange(uint32_t c) const {
    return c > allocator.text && c <= allocator.heapEnd;
  }

  // Model operations shared by decoder and encoder.
  void StartModel(int order);
  void RestartModel();
  void UpdateModel();
  uint32_t CreateSuccessors(bool skip, uint32_t p1);
  void Rescale();
  void Update1(uint32_t s);
  void Update2(uint32_t s);
  // Escape estimate of the current (multi-symbol) context with diff symbols left unmasked.
  PPM_ALWAYS_INLINE See* MakeEscFreq(uint32_t diff, uint32_t& escFreq) {
    const uint8_t* const base = allocator.Base();
    const uint8_t* const c = base + minContext;
    const uint32_t ns = Get16At(c);
    if (ns == 256) {
      escFreq = 1;
      return &dummySee;
    }
    const uint32_t suffix = Get32At(c + 8);
    const int suffixNs = suffix != 0 ? static_cast<int>(Get16At(base + suffix)) : 0;
    See* s = &see[ns2Indx[(diff - 1) & 0xFF]]
                 [(static_cast<int>(diff) < suffixNs - static_cast<int>(ns)) + 2 * (Get16At(c + 2) < 11 * ns) +
                  4 * (static_cast<uint32_t>(numMasked) > diff) + hiBitsFlag];
    const uint32_t r = static_cast<uint32_t>(s->summ >> s->shift);
    s->summ = static_cast<uint16_t>(s->summ - r);
    escFreq = r + (r == 0);
    return s;
  }
  // Estimate of the binary context whose state is rs; sets the high-bits flag of the previous
  // symbol.
  PPM_ALWAYS_INLINE uint16_t& BinSummFor(uint32_t rs) {
    hiBitsFlag = hb2Flag[Sym(foundState)];
    return binSumm[(Freq(rs) - 1) & 127]
                  [prevSuccess + ns2BSIndx[(NumStats(Suffix(rs - 2)) - 1) & 0xFF] + hiBitsFlag +
                   2 * hb2Flag[Sym(rs)] + ((runLength >> 26) & 0x20)];
  }
  void ClearMask();
  // Masks live for one symbol: cleared when its first escape happens, then the symbols of
  // each context escaped from are set to kMasked.
  static constexpr uint8_t kMasked = 0xFF;
  PPM_ALWAYS_INLINE void StartMasks() { std::memset(charMask, 0, sizeof(charMask)); }
  static void SeeUpdate(See* see);

  int DecodeChecked();

  // Range decoder.
  uint32_t NextByte() { return static_cast<uint32_t>(input->GetInputByte()) & 0xFF; }
  void InitDecoder();
  PPM_ALWAYS_INLINE void Normalize() {
    if ((low ^ (low + range)) >= kTop && range >= kBot) return;
    NormalizeSlow();
  }
  void NormalizeSlow();
  bool DecodeSymbol1();
  void DecodeBinSymbol();
  bool DecodeSymbol2();

  PpmAllocator allocator;
  PpmInput* input = nullptr;
  uint32_t low = 0, code = 0, range = 0;
  uint32_t lowCount = 0, highCount = 0, scale = 0;  // the encoder's symbol interval

  uint32_t minContext = 0, maxContext = 0, foundState = 0;
  int orderFall = 0, initEsc = 0, prevSuccess = 0, maxOrder = 0, hiBitsFlag = 0;
  int runLength = 0, initRL = 0;
  int numMasked = 0;
  bool damaged = false;
  bool forgotten = false;  // ForgetModel: a continuation is refused as without memory
  uint8_t escCount = 0;  // escape count of the model; at 0 (after a restart) the masks are cleared
  uint8_t charMask[256];
  uint8_t ns2Indx[256], ns2BSIndx[256], hb2Flag[256];
  See dummySee;
  See see[25][16];
  uint16_t binSumm[128][64];
};

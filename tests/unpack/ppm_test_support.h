// Test helpers for the PPM model: a byte-vector input and read access to model internals.
#pragma once

#include <cstdint>
#include <vector>

#include "unpack/format/ppm_model.h"

class VectorPpmInput : public PpmInput {
 public:
  explicit VectorPpmInput(const std::vector<uint8_t>& bytes, size_t start = 0)
      : data(bytes), position(start) {}
  int GetInputByte() override {
    int b = position < data.size() ? data[position] : 0;
    position++;
    return b;
  }
  const std::vector<uint8_t>& data;
  size_t position;
};

class PpmModelProbe {
 public:
  explicit PpmModelProbe(const PpmModel& m) : model(m) {}
  // Write access for tests that stage memory shortages.
  static PpmAllocator& AllocatorOf(PpmModel& m) { return m.allocator; }
  // Picks the escape estimate for context ctx with numMasked symbols masked; returns the
  // index row * 16 + column of the context chosen (-1: the dummy) and its escape frequency.
  static int EscapeEstimate(PpmModel& m, uint32_t ctx, int numMasked, int hiBitsFlag,
                            uint32_t& escFreq) {
    m.minContext = ctx;
    m.numMasked = numMasked;
    m.hiBitsFlag = hiBitsFlag;
    PpmModel::See* s = m.MakeEscFreq(m.NumStats(ctx) - static_cast<uint32_t>(numMasked), escFreq);
    if (s == &m.dummySee) return -1;
    return static_cast<int>(s - &m.see[0][0]);
  }
  // Decodes one symbol in the escape context ctx (multi-symbol) with the given symbols masked
  // and numMasked as left by the contexts above, from a coder at low 0, full range and the
  // given code.
  struct EscapeStep {
    bool ok;
    uint32_t foundState, low, range;
    int numMasked;
  };
  static EscapeStep DecodeInEscapeContext(PpmModel& m, uint32_t ctx, const std::vector<uint8_t>& masked,
                                          int numMasked, uint32_t code) {
    StageEscape(m, ctx, masked, numMasked);
    m.low = 0;
    m.range = 0xFFFFFFFFu;
    m.code = code;
    bool ok = m.DecodeSymbol2();
    return {ok, m.foundState, m.low, m.range, m.numMasked};
  }
  // Makes ctx the current context of an escape with the given symbols masked and numMasked
  // as left by the contexts above.
  static void StageEscape(PpmModel& m, uint32_t ctx, const std::vector<uint8_t>& masked, int numMasked) {
    m.minContext = ctx;
    m.StartMasks();
    for (uint8_t s : masked) m.charMask[s] = PpmModel::kMasked;
    m.numMasked = numMasked;
    m.foundState = 0;
  }
  // The interval the encoder's last search chose, and what it left for the next context.
  struct CodedInterval {
    uint32_t lowCount, highCount, scale, foundState;
    int numMasked;
  };
  static CodedInterval LastInterval(const PpmModel& m) {
    return {m.lowCount, m.highCount, m.scale, m.foundState, m.numMasked};
  }
  bool Masked(int symbol) const { return model.charMask[symbol] != 0; }
  const PpmAllocator& Allocator() const { return model.allocator; }
  int MaxOrder() const { return model.maxOrder; }
  int OrderFall() const { return model.orderFall; }
  int InitRL() const { return model.initRL; }
  int RunLength() const { return model.runLength; }
  uint32_t MinContext() const { return model.minContext; }
  uint32_t MaxContext() const { return model.maxContext; }
  uint32_t NumStats(uint32_t c) const { return model.NumStats(c); }
  uint32_t SummFreq(uint32_t c) const { return model.SummFreq(c); }
  uint32_t Stats(uint32_t c) const { return model.Stats(c); }
  uint32_t Suffix(uint32_t c) const { return model.Suffix(c); }
  uint32_t Symbol(uint32_t s) const { return model.Sym(s); }
  uint32_t Freq(uint32_t s) const { return model.Freq(s); }
  uint32_t Successor(uint32_t s) const { return model.Successor(s); }
  uint32_t Text() const { return model.allocator.text; }
  uint8_t Ns2Indx(int i) const { return model.ns2Indx[i]; }
  uint8_t Ns2BSIndx(int i) const { return model.ns2BSIndx[i]; }
  uint8_t Hb2Flag(int i) const { return model.hb2Flag[i]; }
  uint16_t BinSumm(int i, int j) const { return model.binSumm[i][j]; }
  uint16_t SeeSumm(int i, int j) const { return model.see[i][j].summ; }
  uint8_t SeeShift(int i, int j) const { return model.see[i][j].shift; }
  uint8_t SeeCount(int i, int j) const { return model.see[i][j].count; }
  uint8_t DummySeeShift() const { return model.dummySee.shift; }
  int EscCount() const { return model.escCount; }
  uint8_t CharMask(int i) const { return model.charMask[i]; }

 private:
  const PpmModel& model;
};

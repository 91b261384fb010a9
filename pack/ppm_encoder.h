// PPM block encoder: the same variant H model as the decoder with the matching carry-less
// range encoder. A block is a header (written by StartNewModel or ContinueModel), then
// coded bytes, then EndBlock, which flushes the coder so that the next block (LZ tables or
// another PPM header) starts at the following byte. Escape-coded sequences (block end, file
// end, filter announcements, matches, runs) are plain bytes to this encoder: the caller
// sends the escape byte and its code through EncodeByte.
#pragma once

#include <cstdint>
#include <vector>

#include "unpack/format/ppm_model.h"

class PpmEncoder {
 public:
  PpmEncoder();
  PpmEncoder(const PpmEncoder&) = delete;
  PpmEncoder& operator=(const PpmEncoder&) = delete;

  // Orders the block header can express: 2..16, then 19, 22, ..., 64.
  static bool OrderIsCodable(int order);

  // Appends a header that starts a new model (order, memoryMb 1..256) and starts coding
  // into out. escapeByte 0..255 is announced in the header; -1 sends none (the decoder
  // keeps its current escape byte). Throws std::invalid_argument for bad parameters.
  void StartNewModel(std::vector<uint8_t>& out, int order, int memoryMb, int escapeByte = -1);
  // Appends a header that continues the current model. Throws std::logic_error without one.
  void ContinueModel(std::vector<uint8_t>& out, int escapeByte = -1);

  void EncodeByte(uint8_t value);
  void Encode(const uint8_t* data, size_t length);
  // Flushes the range coder; the block's bytes are complete in out.
  void EndBlock();

  bool HasModel() const { return model.HasModel(); }
  bool InBlock() const { return out != nullptr; }
  // Order bits of the header byte.
  static uint8_t OrderCode(int order);

  // The least frequent byte of data (every occurrence of the escape byte costs a second
  // coded byte); ties go to preferred, then to the smallest value.
  static int ChooseEscapeByte(const uint8_t* data, size_t length, int preferred = 2);

 private:
  friend class PpmEncoderProbe;  // tests

  void StartCoder();
  void EncodeRange(uint32_t lowCount, uint32_t highCount, uint32_t total);
  void EncodeShifted(uint32_t lowCount, uint32_t highCount, uint32_t shift);
  // Shifts out the settled top bytes; the test that there are none is inlined.
  void Normalize() {
    if ((low ^ (low + range)) >= PpmModel::kTop && range >= PpmModel::kBot) return;
    NormalizeSlow();
  }
  void NormalizeSlow();
  void EncodeOne(uint32_t symbol);
  inline void EncodeSymbol1(uint32_t symbol);
  inline void EncodeBinSymbol(uint32_t symbol);
  void EncodeSymbol2(uint32_t symbol);

  PpmModel model;
  std::vector<uint8_t>* out = nullptr;
  uint32_t low = 0, range = 0;
};

// Most-significant-bit-first bit writer: the exact inverse of the decoder's bit reader. Bits
// are gathered in a 64-bit accumulator and spilled a byte at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class BitWriter {
 public:
  // Appends the low count bits (0..32) of value, most significant first.
  void PutBits(uint32_t value, int count) {
    if (count == 0) return;
    accumulator_ = (accumulator_ << count) | (uint64_t(value) & ((uint64_t(1) << count) - 1));
    pending_ += count;
    while (pending_ >= 8) {
      pending_ -= 8;
      bytes_.push_back(uint8_t(accumulator_ >> pending_));
    }
  }
  void PutByte(uint8_t value) { PutBits(value, 8); }
  // Pads the current byte with zero bits.
  void AlignToByte() {
    if (pending_) PutBits(0, 8 - pending_);
  }
  size_t BitCount() const { return bytes_.size() * 8 + size_t(pending_); }
  bool Aligned() const { return pending_ == 0; }
  // Appends whole bytes; the writer must be aligned.
  void PutAlignedBytes(const uint8_t* data, size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
  // The finished bytes (the writer is aligned first).
  std::vector<uint8_t>& Bytes() {
    AlignToByte();
    return bytes_;
  }
  // Hands over the whole bytes written so far; the pending bits stay. For output that is
  // taken in pieces (PatchBit positions then count from the first byte not taken).
  void TakeWholeBytes(std::vector<uint8_t>& into) {
    into.clear();
    into.swap(bytes_);
  }
  // Changes one already written bit; position counts from the first bit written.
  void PatchBit(size_t position, bool value);
  void Clear() {
    bytes_.clear();
    accumulator_ = 0;
    pending_ = 0;
  }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t accumulator_ = 0;
  int pending_ = 0;
};

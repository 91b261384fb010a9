#include "pack/bit_writer.h"

void BitWriter::PatchBit(size_t position, bool value) {
  const size_t byte = position / 8;
  const int shift = 7 - int(position % 8);
  if (byte < bytes_.size()) {
    bytes_[byte] = uint8_t((bytes_[byte] & ~(1u << shift)) | (uint32_t(value) << shift));
    return;
  }
  // Still in the accumulator: the pending bits are the low bits of it.
  const int bitInPending = int(position - bytes_.size() * 8);
  const int accShift = pending_ - 1 - bitInPending;
  if (accShift < 0) return;
  accumulator_ = (accumulator_ & ~(uint64_t(1) << accShift)) | (uint64_t(value) << accShift);
}

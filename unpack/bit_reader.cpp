/*
 * Owns the bit reader's buffer: allocates it zeroed, copies input in and frees it.
 */
#include "unpack/bit_reader.h"

#include <cstring>

#include "platform/heap.h"

BitReader::BitReader() {
  buffer = static_cast<uint8_t*>(Allocate(kBitReaderSize + kBitReaderSlack));
  if (buffer == nullptr) ReportMemoryError();
  memset(buffer, 0, kBitReaderSize + kBitReaderSlack);
}

BitReader::~BitReader() { Free(buffer); }

int32_t BitReader::Fill(const uint8_t* data, size_t size) {
  int32_t n = size < size_t(kBitReaderSize) ? int32_t(size) : kBitReaderSize;
  if (n > 0) memmove(buffer, data, size_t(n));
  // Clearing from n, not from the buffer's end, hides leftovers of a longer earlier fill.
  memset(buffer + n, 0, size_t(kBitReaderSlack));
  Rewind();
  return n;
}

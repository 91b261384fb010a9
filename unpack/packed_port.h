// What a decoder asks of the data path: packed bytes in, plain bytes out. The archive layer's
// packed data stream implements it; tests and fuzz targets may give their own.
#pragma once

#include <cstdint>

class PackedPort {
 public:
  // count packed bytes (ask for a multiple of 16), fewer only where the data ends; 0 at the
  // end, -1 on failure. The decoder takes a short read for the end of its input.
  virtual int32_t ReadPacked(uint8_t* buffer, int32_t count) = 0;
  // Decoded bytes, in order.
  virtual void WritePlain(const uint8_t* data, uint32_t size) = 0;

 protected:
  ~PackedPort() = default;
};

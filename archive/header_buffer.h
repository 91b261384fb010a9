// The raw bytes of one block header as read from the archive (decrypted in 16-byte blocks
// when a cipher is attached), handed out as little-endian fields in sequence. The getters
// never look past the bytes counted as read: beyond them every byte reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/heap.h"

class CryptContext;
class DiskFile;

class HeaderBuffer {
 public:
  explicit HeaderBuffer(DiskFile* archive) : archive(archive) {}

  // Makes count more header bytes available.
  void ReadFromArchive(int count);

  uint8_t GetByte();
  uint16_t GetUint16();
  uint32_t GetUint32();
  void GetBytes(void* destination, size_t count);

  // The CRC-32 register (not complemented) over the bytes from offset 2 to position (true)
  // or to filled (false); 0xFFFFFFFF when fewer than 3 bytes were read.
  uint32_t ComputeCrc(bool up_to_position) const;

  size_t Held() const { return bytes.Length(); }

  ByteBlock bytes;
  DiskFile* archive;
  size_t filled = 0;
  size_t position = 0;  // never beyond filled
  CryptContext* cipher = nullptr;
  // An encrypted read ended inside the 16-byte blocks it needed.
  bool cut_short = false;
};

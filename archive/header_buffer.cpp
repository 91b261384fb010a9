/*
 * Collects the bytes of one block header and hands them out in sequence. filled limits what the
 * getters and the CRC see; with a cipher, bytes may hold more than that, decrypted but not yet
 * asked for.
 */
#include "archive/header_buffer.h"

#include <cstring>

#include "crypt/crc32.h"
#include "crypt/crypt_context.h"
#include "platform/disk_file.h"

void HeaderBuffer::ReadFromArchive(int count) {
  if (count <= 0) return;
  size_t wanted = static_cast<size_t>(count);
  if (cipher == nullptr) {
    size_t start = bytes.Length();
    bytes.Grow(wanted);
    int32_t n = archive->Read(bytes.Data() + start, count);
    if (n > 0) filled += static_cast<size_t>(n);
    return;
  }
  size_t have = bytes.Length() - filled;
  if (wanted <= have) {
    filled += wanted;
    return;
  }
  // Rounds up to whole cipher blocks and uses left-over bytes first: after a 7-byte prefix 9 bytes
  // are left, so 38 more need 29, read as 32.
  size_t need = (wanted - have + 15) & ~static_cast<size_t>(15);
  size_t start = bytes.Length();
  bytes.Grow(need);
  // A short read leaves zeros rather than stale heap bytes in the counted part.
  std::memset(bytes.Data() + start, 0, need);
  int32_t n = archive->Read(bytes.Data() + start, static_cast<int32_t>(need));
  DecryptCbc(*cipher, bytes.Data() + start, static_cast<int32_t>(need));
  // filled counts the full request even after a short read; cut_short tells the caller.
  if (n > 0) filled += wanted;
  if (n >= 0 && static_cast<size_t>(n) < need) cut_short = true;
}

uint8_t HeaderBuffer::GetByte() {
  if (position >= filled) return 0;
  return bytes[position++];
}

uint16_t HeaderBuffer::GetUint16() {
  // Read in its own statement because the order in which the operands of | are evaluated is not
  // fixed.
  uint32_t low = GetByte();
  return static_cast<uint16_t>(low | (static_cast<uint32_t>(GetByte()) << 8));
}

uint32_t HeaderBuffer::GetUint32() {
  uint32_t low = GetUint16();
  return low | (static_cast<uint32_t>(GetUint16()) << 16);
}

void HeaderBuffer::GetBytes(void* destination, size_t count) {
  uint8_t* out = static_cast<uint8_t*>(destination);
  size_t available = position < filled ? filled - position : 0;
  size_t n = count < available ? count : available;
  if (n > 0) std::memcpy(out, bytes.Data() + position, n);
  if (count > n) std::memset(out + n, 0, count - n);
  position += n;
}

uint32_t HeaderBuffer::ComputeCrc(bool up_to_position) const {
  if (filled < 3) return 0xFFFFFFFFu;
  size_t end = up_to_position ? position : filled;
  if (end > filled) end = filled;
  if (end <= 2) return 0xFFFFFFFFu;
  if (Crc32Table[1] == 0) BuildCrc32Table();
  // Starts at offset 2, behind the stored CRC itself.
  return UpdateCrc32(0xFFFFFFFFu, bytes.Data() + 2, static_cast<uint32_t>(end - 2));
}

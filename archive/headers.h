// The on-disk block records of an archive: a 7-byte common prefix (CRC, type, flags, size)
// and the decoded main, file/service and end headers. All numbers are little-endian.
#pragma once

#include <cstdint>

#include "platform/heap.h"
#include "platform/time_record.h"

// Block types.
constexpr uint8_t MainBlock = 0x73;
constexpr uint8_t FileBlock = 0x74;
constexpr uint8_t OldCommentBlock = 0x75;
constexpr uint8_t StopBlockOld = 0x76;
constexpr uint8_t StopBlock = 0x79;
constexpr uint8_t ServiceBlock = 0x7A;
constexpr uint8_t EndBlock = 0x7B;

// Flags of every block: a u32 data size follows the prefix (on types other than main, file,
// service and end), and that many data bytes follow the header.
constexpr uint16_t LongBlock = 0x8000;

// Main header flags.
constexpr uint16_t MainVolume = 0x0001;
constexpr uint16_t MainOldComment = 0x0002;
constexpr uint16_t MainSolid = 0x0008;
constexpr uint16_t MainNewNumbering = 0x0010;
constexpr uint16_t MainEncryptedHeaders = 0x0080;
constexpr uint16_t MainCryptVersion = 0x0200;

// File and service header flags.
constexpr uint16_t FileSplitBefore = 0x0001;
constexpr uint16_t FileSplitAfter = 0x0002;
constexpr uint16_t FileEncrypted = 0x0004;
constexpr uint16_t FileOldComment = 0x0008;
constexpr uint16_t FileSolid = 0x0010;
constexpr uint16_t FileDirectoryMask = 0x00E0;
constexpr uint16_t FileLarge = 0x0100;
constexpr uint16_t FileUnicodeName = 0x0200;
constexpr uint16_t FileSalt = 0x0400;
constexpr uint16_t FileVersion = 0x0800;
constexpr uint16_t FileExtTime = 0x1000;

// End header flags.
constexpr uint16_t EndNextVolume = 0x0001;
constexpr uint16_t EndHasValue32 = 0x0002;
constexpr uint16_t EndZeroPadded = 0x0004;
constexpr uint16_t EndHasValue16 = 0x0008;

// Size of the main header without and with the crypt version byte; the first block after a
// plain main header starts this many bytes after the signature.
constexpr int kMainHeaderSize = 13;
constexpr int kSignatureSize = 7;

// Stored method: the data is not compressed.
constexpr uint8_t kMethodStored = 0x30;

// The prefix every header starts with.
struct BlockHeader {
  uint16_t header_crc = 0;
  uint8_t block_type = 0;
  uint16_t block_flags = 0;
  uint16_t header_size = 0;
};

struct MainHeader : BlockHeader {
  uint16_t reserved_1 = 0;
  uint32_t reserved_2 = 0;
  uint8_t crypt_version = 0;  // 0 unless MainCryptVersion
};

// File blocks and service blocks share this record; a service block names its service
// ("CMT", "ACL", "STM", "AV") in the name field.
struct FileHeader : BlockHeader {
  uint32_t packed_size = 0;
  uint32_t unpacked_size = 0;
  uint8_t host_system = 0;
  uint32_t data_crc = 0;
  uint32_t dos_time = 0;
  uint8_t version_needed = 0;
  uint8_t method = 0;
  uint16_t name_size = 0;
  uint32_t attributes = 0;
  uint32_t packed_size_high = 0;
  uint32_t unpacked_size_high = 0;

  uint64_t full_packed_size = 0;
  uint64_t full_unpacked_size = 0;
  char name[1024] = {};          // OEM code page
  char16_t wide_name[1024] = {};  // empty when the entry has none
  ByteBlock service_data;
  uint8_t salt[8] = {};
  TimeRecord modification_time;
  TimeRecord creation_time;
  TimeRecord access_time;
  TimeRecord archive_time;

  FileHeader() = default;
  FileHeader(const FileHeader&) = delete;
  FileHeader& operator=(const FileHeader&) = delete;

  bool IsDirectory() const { return (block_flags & FileDirectoryMask) == FileDirectoryMask; }
  bool IsVolumeLabel() const { return host_system <= 2 && (attributes & 0x08) != 0; }
  // Hosts without DOS attribute words get plain folder or file attributes.
  void NormalizeAttributes() {
    if (host_system >= 3) attributes = IsDirectory() ? 0x10 : 0x20;
  }
};

struct EndHeader : BlockHeader {
  uint32_t end_value_32 = 0;
  uint16_t end_value_16 = 0;
};

// The one path of packed bytes in and plain bytes out: reads a file's packed data from the
// archive (or from memory) within its packed size, follows it across volumes, decrypts it,
// reports progress, and passes decoded bytes to a file, a memory block or nowhere (test mode)
// while keeping their CRC-32 and count.
#pragma once

#include <cstdint>

#include "crypt/crypt_context.h"
#include "platform/heap.h"
#include "unpack/packed_port.h"

class ArchiveReader;
class DiskFile;
struct FileHeader;

class PackedDataStream final : public PackedPort {
 public:
  PackedDataStream();
  ~PackedDataStream();
  PackedDataStream(const PackedDataStream&) = delete;
  PackedDataStream& operator=(const PackedDataStream&) = delete;

  void ResetStream();
  // A null argument leaves that endpoint unchanged.
  void SetEndpoints(ArchiveReader* archive, DiskFile* file);
  void SetMemoryTarget(uint8_t* block, uint32_t size);
  // Bytes for the destination file are gathered in block (room bytes) instead of written;
  // should more come, what was gathered and the rest go to the file, and gatherBlock is null.
  void SetGatherTarget(uint8_t* block, uint32_t room);
  // Packed bytes come from data[0..size) instead of the archive; sets packed bytes left.
  void SetMemorySource(const uint8_t* data, uint64_t size);
  void SetCipher(int version, const char* password, const uint8_t* salt, bool newKeyForm);

  // Up to count packed bytes (ask for a multiple of 16); 0 at the end, -1 on failure.
  int32_t ReadPacked(uint8_t* buffer, int32_t count) override;
  void WritePlain(const uint8_t* data, uint32_t size) override;
  // The stored method: copies packed bytes to the destination, at most size of them (a
  // negative size does not limit); the rest of the packed data is read and dropped.
  void CopyStored(int64_t size);

  bool memoryTarget = false;
  uint32_t memoryTargetRoom = 0;
  uint8_t* memoryTargetPosition = nullptr;
  int64_t packedBytesLeft = 0;
  bool progressEnabled = true;
  bool testMode = false;
  bool skipUnpackedCrc = false;
  ArchiveReader* sourceArchive = nullptr;
  DiskFile* destinationFile = nullptr;
  FileHeader* subBlockHeader = nullptr;  // null: the source archive's current file header
  CryptContext crypt;
  char operationLetter = 0;
  bool continuesInNextVolume = false;
  bool nextVolumeMissing = false;
  uint64_t volumeLength = 0;
  uint64_t packedBytesRead = 0;
  uint64_t unpackedBytesWritten = 0;
  uint32_t unpackedCrc = 0xFFFFFFFF;
  uint32_t packedCrc = 0xFFFFFFFF;
  int decryptionVersion = 0;
  uint8_t* gatherBlock = nullptr;
  uint32_t gatherRoom = 0;
  uint32_t gatheredBytes = 0;
  ByteBlock buffer;              // copy buffer of CopyStored, memory target of service blocks

  const uint8_t* memorySource = nullptr;
  bool memorySourceSet = false;

 private:
  // The archive side of a read.
  const FileHeader* GoverningHeader() const;
  const FileHeader* ArchiveFileHeader() const;
  bool ArchiveOpen() const;
  int32_t ReadArchive(uint8_t* buffer, int32_t count);
  bool NextVolume();
  void ReportProgress();
};

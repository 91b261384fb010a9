#include "archive/packed_data_stream.h"

#include <cstring>

#include "archive/archive_reader.h"
#include "archive/headers.h"
#include "archive/volume.h"
#include "crypt/crc32.h"
#include "platform/disk_file.h"
#include "platform/error_reporter.h"
#include "platform/hooks.h"

PackedDataStream::PackedDataStream() {
  // A cipher that was never keyed still runs on defined state.
  static const uint8_t zero[16] = {};
  InitCipher(crypt, zero, zero);
  ResetStream();
}

PackedDataStream::~PackedDataStream() {}

void PackedDataStream::ResetStream() {
  memoryTarget = false;
  memoryTargetRoom = 0;
  memoryTargetPosition = nullptr;
  gatherBlock = nullptr;
  gatherRoom = 0;
  gatheredBytes = 0;
  packedBytesLeft = 0;
  progressEnabled = true;
  testMode = false;
  skipUnpackedCrc = false;
  sourceArchive = nullptr;
  destinationFile = nullptr;
  subBlockHeader = nullptr;
  operationLetter = 0;
  continuesInNextVolume = false;
  nextVolumeMissing = false;
  volumeLength = 0;
  packedBytesRead = 0;
  unpackedBytesWritten = 0;
  unpackedCrc = 0xFFFFFFFF;
  packedCrc = 0xFFFFFFFF;
  decryptionVersion = 0;
  memorySource = nullptr;
  memorySourceSet = false;
}

void PackedDataStream::SetEndpoints(ArchiveReader* archive, DiskFile* file) {
  if (archive) sourceArchive = archive;
  if (file) destinationFile = file;
}

void PackedDataStream::SetMemoryTarget(uint8_t* block, uint32_t size) {
  memoryTarget = true;
  memoryTargetPosition = block;
  memoryTargetRoom = size;
}

void PackedDataStream::SetMemorySource(const uint8_t* data, uint64_t size) {
  memorySource = data;
  memorySourceSet = true;
  packedBytesLeft = int64_t(size);
}

void PackedDataStream::SetCipher(int version, const char* password, const uint8_t* salt, bool newKeyForm) {
  // A null or empty password yields version 0, so ReadPacked leaves the bytes as they are even
  // though a key is still set up below.
  decryptionVersion = (password == nullptr || password[0] == 0) ? 0 : version;
  SetPasswordKey(crypt, password ? password : "", salt, newKeyForm, version < 29);
}

const FileHeader* PackedDataStream::GoverningHeader() const {
  if (subBlockHeader) return subBlockHeader;
  return ArchiveFileHeader();
}

int32_t PackedDataStream::ReadPacked(uint8_t* buffer, int32_t count) {
  const int32_t requested = count;
  int32_t total = 0;
  uint8_t* position = buffer;
  bool failed = false;
  while (count > 0) {
    // Tested on each turn, because a volume switch closes and reopens the archive inside this
    // loop.
    if (!memorySourceSet && !ArchiveOpen()) return -1;
    int32_t want = count;
    // With 65536 bytes asked and 100 left, want becomes 100; a count at or below zero gives 0 and
    // so a read of nothing.
    if (packedBytesLeft < int64_t(want)) want = packedBytesLeft > 0 ? int32_t(packedBytesLeft) : 0;
    int32_t n;
    if (memorySourceSet) {
      if (want > 0) memcpy(position, memorySource, size_t(want));
      memorySource += want;
      n = want;
    } else {
      n = ReadArchive(position, want);
    }
    if (n < 0) {
      failed = true;
      break;
    }
    const FileHeader* header = GoverningHeader();
    // Only a part that goes on in another volume needs this sum: SwitchToNextVolume compares it
    // with that part's header. It must cover the bytes before they are decrypted below.
    if (header && (header->block_flags & FileSplitAfter)) packedCrc = UpdateCrc32(packedCrc, position, uint32_t(n));
    packedBytesRead += uint64_t(n);
    total += n;
    position += n;
    count -= n;
    packedBytesLeft -= n;
    // An entry may break at any byte, so a request is filled across the border: with 32 asked and
    // 10 left, this turn gives 10 and the next volume up to 22. That keeps cipher blocks whole for
    // the decryption after the loop.
    if (packedBytesLeft == 0 && continuesInNextVolume && !memorySourceSet) {
      if (!NextVolume()) {
        nextVolumeMissing = true;
        return -1;
      }
      continue;
    }
    break;
  }
  if (sourceArchive || memorySourceSet) ReportProgress();
  if (!failed && decryptionVersion != 0 && total > 0) {
    // Whole blocks, in place; a caller that asked for a count that is not a multiple of 16
    // gets no decryption past its buffer.
    int32_t length = (total + 15) & ~15;
    // 20 bytes read on a request of 32 are decrypted as 32; on a request of 20, rounding up would
    // pass the end of the buffer, so 16 are.
    if (length > requested) length = requested & ~15;
    DecryptCbc(crypt, buffer, length);
  }
  CheckUserBreak();
  return failed ? -1 : total;
}

void PackedDataStream::SetGatherTarget(uint8_t* block, uint32_t room) {
  gatherBlock = block;
  gatherRoom = block != nullptr ? room : 0;
  gatheredBytes = 0;
}

void PackedDataStream::WritePlain(const uint8_t* data, uint32_t size) {
  if (memoryTarget) {
    if (size <= memoryTargetRoom) {
      // Copy and checksum a piece at a time, so that the checksum reads the piece while it is
      // still in the cache (a window flush can be megabytes).
      const uint32_t kPiece = 0x8000;
      for (uint32_t done = 0; done < size;) {
        const uint32_t n = size - done < kPiece ? size - done : kPiece;
        memcpy(memoryTargetPosition + done, data + done, n);
        if (!skipUnpackedCrc) unpackedCrc = UpdateCrc32(unpackedCrc, memoryTargetPosition + done, n);
        done += n;
      }
      memoryTargetPosition += size;
      memoryTargetRoom -= size;
      unpackedBytesWritten += size;
      CheckUserBreak();
      return;
    }
  } else if (!testMode && destinationFile != nullptr && size > 0) {
    if (gatherBlock != nullptr && size > gatherRoom) {
      destinationFile->Write(gatherBlock, int32_t(gatheredBytes));
      gatherBlock = nullptr;
    }
    if (gatherBlock != nullptr) {
      memcpy(gatherBlock + gatheredBytes, data, size);
      gatheredBytes += size;
      gatherRoom -= size;
    } else {
      destinationFile->Write(data, int32_t(size));
    }
  }
  unpackedBytesWritten += size;
  if (!skipUnpackedCrc) unpackedCrc = UpdateCrc32(unpackedCrc, data, size);
  CheckUserBreak();
}

void PackedDataStream::CopyStored(int64_t size) {
  const int32_t kCopySize = 0x10000;
  uint8_t* copy = static_cast<uint8_t*>(Allocate(kCopySize));
  if (copy == nullptr) ReportMemoryError();
  for (;;) {
    int32_t n = ReadPacked(copy, kCopySize);
    if (n <= 0) break;
    // For 112 packed bytes and a size of 100, 100 are written. Once size is 0, n is cut to 0 and
    // the loop goes on reading until the packed data ends.
    if (size >= 0 && int64_t(n) > size) n = int32_t(size);
    WritePlain(copy, uint32_t(n));
    if (size >= 0) size -= n;
  }
  Free(copy);
}

const FileHeader* PackedDataStream::ArchiveFileHeader() const {
  return sourceArchive ? &sourceArchive->file_header : nullptr;
}

bool PackedDataStream::ArchiveOpen() const { return sourceArchive != nullptr && sourceArchive->IsOpen(); }

int32_t PackedDataStream::ReadArchive(uint8_t* buffer, int32_t count) {
  // Returns before sourceArchive is used, so an empty read never reaches the archive.
  if (count <= 0) return 0;
  return sourceArchive->Read(buffer, count);
}

// The switch positions the archive at the next part and sets packed bytes left, the split
// flag, the volume length, packed bytes read and the packed CRC for it.
bool PackedDataStream::NextVolume() { return SwitchToNextVolume(*sourceArchive, this, operationLetter); }

void PackedDataStream::ReportProgress() {
  if (!progressEnabled) return;
  uint64_t blockPosition = sourceArchive ? uint64_t(sourceArchive->current_block_position) : 0;
  OnProgress(volumeLength, blockPosition + packedBytesRead, gatherBlock != nullptr ? gatheredBytes : 0);
}

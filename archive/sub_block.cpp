#include "archive/sub_block.h"

#include "archive/archive_reader.h"
#include "archive/headers.h"
#include "archive/packed_data_stream.h"
#include "platform/error_reporter.h"
#include "platform/hooks.h"
#include "unpack/lz_decoder.h"

bool UnpackSubBlock(ArchiveReader& archive, ByteBlock* buffer, DiskFile* file) {
  FileHeader& header = archive.service_header;
  if (archive.computed_header_crc != header.header_crc) {
    // The failures of a service block show no line (the module has no text for them); the
    // result and the exit code stand.
    SetExitCode(BadChecksum);
    return false;
  }
  if (header.method < kMethodStored || header.method > kMethodStored + 5 || header.version_needed > 36) {
    return false;
  }
  const bool split = (header.block_flags & FileSplitAfter) != 0;
  if (header.packed_size == 0 && !split) return true;

  const bool encrypted = (header.block_flags & FileEncrypted) != 0;
  const char* password = archive.password.data();
  if (encrypted && password[0] == 0) return false;

  PackedDataStream& stream = archive.sub_block_stream;
  stream.ResetStream();
  const bool memory = file == nullptr && buffer != nullptr;
  if (memory) {
    buffer->SetLength(header.unpacked_size);
    stream.SetMemoryTarget(buffer->Data(), header.unpacked_size);
  }
  if (encrypted) {
    const bool newKeyForm = header.version_needed >= 36;
    stream.SetCipher(header.version_needed, password, (header.block_flags & FileSalt) ? header.salt : nullptr,
                     newKeyForm);
  }
  stream.packedBytesLeft = header.packed_size;
  stream.progressEnabled = false;
  stream.SetEndpoints(&archive, file);
  stream.continuesInNextVolume = split;
  stream.subBlockHeader = &header;

  if (header.method == kMethodStored) {
    stream.CopyStored(header.unpacked_size);
  } else {
    // The window is only needed for decoding; a stored block never allocates one.
    LzDecoder* decoder = New<LzDecoder>(&stream);
    if (decoder == nullptr) ReportMemoryError();
    decoder->SetWindow(nullptr);
    decoder->SetDestinationSize(header.unpacked_size);
    decoder->DecodeFile(header.version_needed, false);
    Delete(decoder);
  }

  if (~stream.unpackedCrc != header.data_crc) {
    SetExitCode(BadChecksum);
    if (buffer != nullptr) buffer->Reset();
    return false;
  }
  // Data shorter than its recorded size leaves no unwritten bytes in the result.
  if (memory) buffer->SetLength(header.unpacked_size - stream.memoryTargetRoom);
  return true;
}

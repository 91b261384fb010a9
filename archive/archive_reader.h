// An opened archive file: where the archive starts inside the file (0, or behind an
// executable that carries it), the archive-wide flags of its main header, and the records of
// the block header read last.
#pragma once

#include <cstdint>

#include "archive/headers.h"
#include "archive/packed_data_stream.h"
#include "crypt/crypt_context.h"
#include "platform/disk_file.h"
#include "platform/heap.h"
#include "platform/secret.h"

class HeaderBuffer;

// The signature is searched for in this many bytes after the first seven.
constexpr int32_t kSignatureSearchBuffer = 0x80000;
constexpr int32_t kSignatureSearchLength = kSignatureSearchBuffer - 16;
constexpr int32_t kArchiveReadBuffer = 0x10000;

class ArchiveReader : public DiskFile {
 public:
  ArchiveReader();
  ~ArchiveReader() override;

  // True for the 7 signature bytes exactly. The bytes are compared one at a time, so that no
  // build of the module holds the signature in one piece.
  static bool MatchSignature(const uint8_t* bytes);
  // Finds the signature in the open file, reads and checks the main header and takes the
  // archive-wide flags; leaves the file at the first block after the main header.
  bool CheckArchive(bool enable_broken);
  // Opens (reporting "Cannot open") and checks; on a failed check reports message 120 and
  // closes the file.
  bool OpenArchive(const char* name, const char16_t* wideName);
  // CheckArchive; on failure message 120 and the fatal exit with FatalError.
  void CheckArchiveOrFail(bool enable_broken);
  // Reads headers until a block of the type (header bytes read) or the end (0).
  int FindBlock(uint8_t type);
  // Reads headers until a service block of that narrow name (header bytes read) or the end.
  int FindServiceBlock(const char* name);

  // Reads the block at the current position into the records; returns the header bytes read,
  // or 0 when there is no further valid block. current_block_type tells which record is set.
  int ReadBlockHeader();
  void SeekToNextBlock();

  // The archive comment into block (and into wide when given); true when there is one. Keeps
  // the file position. An old-form comment is recognised but gives no text. (archive/comment.cpp)
  bool ReadComment(ByteBlock& block, GrowBlock<char16_t>* wide);

  // Reads go through a buffer of kArchiveReadBuffer bytes (larger reads pass it by), seeks
  // inside it cost nothing and the file's length is asked once per opening: the headers and
  // packed data of many small files then take a system read per buffer, not several each.
  int32_t Read(void* buffer, int32_t count) override;
  void Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetPosition() override;
  int64_t GetLength() override;

  CryptContext header_cipher;
  uint8_t header_salt[8] = {};
  // Unpacks this archive's service blocks; separate from the extraction stream.
  PackedDataStream sub_block_stream;
  // The password of this archive's headers, entries and service blocks: empty until asked
  // for once, then used for every file of the run.
  SecretBuffer<128> password;
  uint8_t signature[7] = {};

  BlockHeader block_header;  // prefix of the block read last
  MainHeader main_header;
  FileHeader file_header;
  FileHeader service_header;
  EndHeader end_header;
  int64_t current_block_position = 0;  // for an encrypted header, the position of its salt
  int64_t next_block_position = 0;
  uint8_t current_block_type = 0;
  uint16_t computed_header_crc = 0;
  bool broken_file_header = false;

  uint32_t archive_offset = 0;
  bool is_volume = false;
  bool is_solid = false;
  bool has_comment = false;
  bool headers_encrypted = false;

 private:
  // The buffer holds the file's bytes from buffer_start_ on (buffer_fill_ of them; the system
  // position is behind them) and is read from buffer_position_. It is valid only for the
  // opening it was filled in (close_count_ tells a reopened file, such as the next volume).
  bool BufferValid() const;
  void DropBuffer(int64_t systemPosition);

  uint8_t* read_buffer_ = nullptr;
  int64_t buffer_start_ = 0;
  int32_t buffer_fill_ = 0;
  int32_t buffer_position_ = 0;
  int32_t buffer_close_count_ = -1;
  int64_t known_length_ = -1;

  void ReadFileHeader(HeaderBuffer& buffer, FileHeader& header, bool service);
  void ReadExtendedTimes(HeaderBuffer& buffer, FileHeader& header);
  bool ZeroPaddedBeforeHere();
  void ReportUnexpectedEnd();
};

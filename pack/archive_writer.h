// Writes archives block by block, for the packer and for tests. A test says in a few lines
// what an archive holds:
//
//   ArchiveWriter w;
//   w.Main();
//   w.File(EntryRecipe::Stored("a.txt", "hello"));
//   w.End();
//   std::vector<uint8_t> bytes = w.Bytes();
//
// Every block kind the reader understands can be written, plain or with encrypted headers,
// and any header can be damaged on purpose (Damage). Compressed entries are written from
// bytes packed elsewhere (EntryRecipe::packed with the unpacked size, CRC, method and version).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/headers.h"

using ByteVector = std::vector<uint8_t>;

ByteVector ToBytes(const std::string& text);
// Standard CRC-32 of the data (initial value and final complement applied).
uint32_t WriterCrc32(const uint8_t* data, size_t size);
inline uint32_t WriterCrc32(const ByteVector& data) { return WriterCrc32(data.data(), data.size()); }

// How the name field holds the name.
enum class NameForm {
  Narrow,   // the OEM name alone
  Compact,  // OEM name, NUL, compact wide encoding (FileUnicodeName)
  Utf8,     // UTF-8 of the wide name, no NUL (FileUnicodeName)
};

// One time of the extended time record.
struct ExtTime {
  bool present = false;
  uint32_t dos_time = 0;    // not written for the modification time (the header's dos_time)
  int fraction_bytes = 0;   // 0..3: the top bytes of the 24-bit fraction that are stored
  uint32_t fraction = 0;    // 100 ns units, below 0x1000000
  bool plus_one_second = false;
};

// Deliberate faults of one header.
struct Damage {
  bool bad_crc = false;               // the stored header CRC is wrong
  int header_size = -1;               // stored instead of the real header size
  int name_size = -1;                 // stored instead of the real name size
  std::optional<uint64_t> packed_size;  // stored instead of the real packed size (high part with FileLarge)
};

struct EntryRecipe {
  std::string name;           // OEM; with NameForm::Utf8 it is not written
  std::u16string wide_name;   // for Compact and Utf8
  NameForm name_form = NameForm::Narrow;

  ByteVector data;                   // the file's bytes; written stored unless packed is set
  std::optional<ByteVector> packed;  // bytes packed elsewhere; then unpacked_size and data_crc apply
  uint64_t unpacked_size = 0;
  uint32_t data_crc = 0;
  uint8_t method = kMethodStored;
  uint8_t version = 29;
  uint8_t host_system = 2;
  uint32_t attributes = 0x20;
  uint32_t dos_time = 0x5A8C6B2A;  // 2025-04-12 13:25:20
  uint16_t flags = 0;  // added to the flags the writer sets (split, solid, version, folder bits...)
  bool large = false;         // FileLarge with both high size words
  bool unknown_size = false;  // unpacked_size 0xFFFFFFFF without FileLarge

  // Non-empty: the data is encrypted (FileEncrypted, FileSalt) with this password and salt.
  std::string password;
  uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  bool write_salt = false;  // FileSalt without encryption

  // FileExtTime when any time is present: modification, creation, access, archiving.
  ExtTime times[4];
  // The data follows the header without being held here: the header is written for this
  // many bytes (packed or stored, before encryption; unpacked_size and data_crc apply), and
  // the caller writes them after it through OutsideData.
  std::optional<uint64_t> outside_size;
  ByteVector service_data;  // service blocks: the bytes after the name
  ByteVector old_comment;   // FileOldComment: bytes after the last field, outside the CRC
  Damage damage;

  static EntryRecipe Stored(const std::string& name, const std::string& text);
  static EntryRecipe Folder(const std::string& name);
  static EntryRecipe Service(const std::string& name, const ByteVector& data, const ByteVector& service_data = {});
};

// The data of an entry with outside_size, in pieces: encrypted as the writer would (the
// last bytes of a piece wait for the next one to fill a cipher block).
class OutsideData {
 public:
  explicit OutsideData(const EntryRecipe& recipe);
  ~OutsideData();
  OutsideData(const OutsideData&) = delete;
  OutsideData& operator=(const OutsideData&) = delete;
  // Appends to out what is ready of data.
  void Add(const uint8_t* data, size_t size, ByteVector* out);
  // The rest, padded to the cipher block.
  void Finish(ByteVector* out);

 private:
  struct Cipher;
  Cipher* cipher_ = nullptr;
  ByteVector held_;
  bool padOnly_ = false;  // a password with a version before 29: padded, not encrypted
  uint64_t padded_ = 0;
};

class ArchiveWriter {
 public:
  // Bytes before the archive, e.g. an executable that carries it.
  void Prefix(const ByteVector& bytes);
  void Signature();
  // Writes the signature first when none was written. crypt_version is stored with
  // MainCryptVersion. With MainEncryptedHeaders the following headers are encrypted.
  void Main(uint16_t flags = 0, uint8_t crypt_version = 0, const Damage& damage = {});
  // Password and salt of encrypted headers (before the first encrypted header).
  void HeaderPassword(const std::string& password);
  void HeaderSalt(const uint8_t salt[8]);
  // Each encrypted header gets its own salt (the first one as set, then counted up).
  void VaryHeaderSalts(bool on) { vary_salts_ = on; }

  void File(const EntryRecipe& recipe);
  void Service(const EntryRecipe& recipe);
  void Comment(const std::string& text);  // "CMT" service block with the text stored
  void End(uint16_t flags = 0, uint32_t value_32 = 0, uint16_t value_16 = 0, const Damage& damage = {});
  // Any other block: the body follows the prefix. With LongBlock the data size is written
  // first and the data after the header.
  void Block(uint8_t type, uint16_t flags, const ByteVector& body = {}, const ByteVector& data = {},
             const Damage& damage = {});
  // An old comment block (13 bytes read) with its text.
  void OldComment(const std::string& text);
  void Raw(const ByteVector& bytes);

  // The bytes written since the last TakeBytes (all of them when it was never called).
  const ByteVector& Bytes() const { return out_; }
  // Hands over the bytes written so far, so that a long archive can go to its file piece by
  // piece; offsets (Size, ArchiveOffset, BlockStarts) still count from the first byte.
  ByteVector TakeBytes();
  size_t Size() const { return taken_ + out_.size(); }
  uint64_t ArchiveOffset() const { return archive_offset_; }
  // File offset of every block written after the signature (the salt of an encrypted one).
  const std::vector<size_t>& BlockStarts() const { return block_starts_; }

  // The compact wide-name encoding of wide against narrow.
  static ByteVector EncodeWideName(const std::string& narrow, const std::u16string& wide);
  static std::string ToUtf8(const std::u16string& wide);

 private:
  // header: the complete header with a zero CRC field; crc_end: bytes covered by the CRC.
  void Emit(ByteVector header, size_t crc_end, const ByteVector& data, const Damage& damage);
  void FileOrService(uint8_t type, const EntryRecipe& recipe);
  bool HeaderEncrypted() const;
  void NextSalt(uint8_t salt[8]);

  ByteVector out_;
  size_t taken_ = 0;
  bool signature_written_ = false;
  uint64_t archive_offset_ = 0;
  uint16_t main_flags_ = 0;
  uint8_t crypt_version_ = 0;
  std::string header_password_ = "password";
  uint8_t header_salt_[8] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};
  bool vary_salts_ = false;
  uint32_t salts_used_ = 0;
  std::vector<size_t> block_starts_;
};

/*
 * Each block's header is built as a byte vector, field by field with the low byte first, and
 * appended with its data to one output buffer. The block methods gather the fields and hand them
 * to Emit, which stores the size, computes the CRC, encrypts the header if wanted and notes where
 * the block starts. Main has to come before the other blocks, since its flags and version decide
 * how later headers are written. File data is encrypted apart from the header, either before Emit
 * or piecewise through OutsideData, and both ways must pad to the length the header declares.
 */
#include "pack/archive_writer.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "crypt/crc32.h"
#include "pack/aes_encrypt.h"
#include "platform/text.h"

namespace {

// The checksum's tables and its choice of code are made before main, so that packers on
// several threads never race to make them.
const bool crcReady = (BuildCrc32Table(), Crc32ClmulAvailable());

void Put16(ByteVector& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(ByteVector& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
// Overwrites two bytes that must already exist: nothing is checked or grown here.
void Patch16(ByteVector& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The common prefix with a zero CRC and a size to be patched.
ByteVector HeaderPrefix(uint8_t type, uint16_t flags) {
  // Seven bytes: CRC at offset 0, type at 2, flags at 3, size at 5. Emit patches offsets 0 and 5,
  // so these positions must not move.
  ByteVector h;
  Put16(h, 0);
  h.push_back(type);
  Put16(h, flags);
  Put16(h, 0);
  return h;
}

// Encrypts data (a multiple of 16 bytes) in place with the key the reader derives.
void EncryptForArchive(const std::string& password, const uint8_t salt[8], bool newKeyForm, ByteVector& data) {
  // A new encoder for each call starts a new CBC chain, so a header or a file's data can be
  // decrypted without what was written before it.
  AesCbcEncoder encoder;
  encoder.SetPassword(password.c_str(), salt, newKeyForm);
  encoder.Encrypt(data.data(), data.size());
}

bool AnyTime(const EntryRecipe& recipe) {
  for (const ExtTime& t : recipe.times)
    if (t.present) return true;
  return false;
}

}  // namespace

ByteVector ToBytes(const std::string& text) { return ByteVector(text.begin(), text.end()); }

uint32_t WriterCrc32(const uint8_t* data, size_t size) {
  (void)crcReady;
  // The running value stays uncomplemented between pieces, so the split does not change the
  // result. The length is passed as a 32-bit number, hence pieces of at most 1 GiB. Empty data
  // gives 0.
  uint32_t crc = 0xFFFFFFFFu;
  while (size > 0) {
    const uint32_t n = uint32_t(std::min<size_t>(size, 0x40000000));
    crc = UpdateCrc32(crc, data, n);
    data += n;
    size -= n;
  }
  return ~crc;
}

EntryRecipe EntryRecipe::Stored(const std::string& name, const std::string& text) {
  EntryRecipe s;
  s.name = name;
  s.data = ToBytes(text);
  return s;
}

EntryRecipe EntryRecipe::Folder(const std::string& name) {
  EntryRecipe s;
  s.name = name;
  s.flags = FileDirectoryMask;
  s.attributes = 0x10;
  return s;
}

EntryRecipe EntryRecipe::Service(const std::string& name, const ByteVector& data, const ByteVector& service_data) {
  EntryRecipe s;
  s.name = name;
  s.data = data;
  s.service_data = service_data;
  s.attributes = 0;
  return s;
}

// Walks the wide name greedily, taking a run based on the narrow name where one of at least two
// units fits, else a single unit. Example: narrow "naive.txt" and a wide name with U+00EF at index
// 2 give the bytes 00 CC 00 EF 04: high byte 0, flags for the codes 3, 0, 3, a run of 2, the
// literal EF, a run of 6.
ByteVector ArchiveWriter::EncodeWideName(const std::string& narrow, const std::u16string& wide) {
  // The high byte shared by most units that are not plain Latin-1.
  std::map<int, int> highs;
  for (char16_t c : wide)
    if (c >> 8) highs[c >> 8]++;
  // The map is in ascending order and the comparison is strict, so a tie goes to the lowest high
  // byte. It stays 0 when all units are below 0x100.
  int high = 0, best = 0;
  for (auto& h : highs)
    if (h.second > best) best = h.second, high = h.first;

  struct Op {
    int code;
    ByteVector operands;
  };
  std::vector<Op> ops;
  auto narrowAt = [&](size_t i) -> int { return i < narrow.size() ? static_cast<uint8_t>(narrow[i]) : 0; };
  size_t i = 0;
  while (i < wide.size()) {
    // Runs copied from the narrow name, plain or with a correction.
    size_t plain = 0;
    // A run length is stored less 2 in seven bits, so 129 (stored as 127) is the longest; the
    // eighth bit marks a corrected run.
    while (i + plain < wide.size() && i + plain < narrow.size() && plain < 129 &&
           wide[i + plain] == narrowAt(i + plain))
      plain++;
    size_t corrected = 0;
    int correction = 0;
    // The first unit sets the correction, modulo 256, and the run lasts while it still fits.
    // Narrow "ab" against U+0431 U+0432, with high 4, gives 0xD0 for both units: 0x61 + 0xD0 ends
    // in 0x31, 0x62 + 0xD0 in 0x32.
    if (i < narrow.size() && (wide[i] >> 8) == high) {
      correction = ((wide[i] & 0xFF) - narrowAt(i)) & 0xFF;
      while (i + corrected < wide.size() && i + corrected < narrow.size() && corrected < 129 &&
             wide[i + corrected] == (((narrowAt(i + corrected) + correction) & 0xFF) | (high << 8)))
        corrected++;
    }
    // On a tie the plain run wins, as it needs one operand byte instead of two.
    if (plain >= 2 && plain >= corrected) {
      ops.push_back({3, {static_cast<uint8_t>(plain - 2)}});
      i += plain;
    } else if (corrected >= 2) {
      ops.push_back({3, {static_cast<uint8_t>(0x80 | (corrected - 2)), static_cast<uint8_t>(correction)}});
      i += corrected;
    } else if ((wide[i] >> 8) == 0) {
      ops.push_back({0, {static_cast<uint8_t>(wide[i])}});
      i++;
    } else if ((wide[i] >> 8) == high) {
      ops.push_back({1, {static_cast<uint8_t>(wide[i])}});
      i++;
    } else {
      ops.push_back({2, {static_cast<uint8_t>(wide[i]), static_cast<uint8_t>(wide[i] >> 8)}});
      i++;
    }
  }
  ByteVector out;
  out.push_back(static_cast<uint8_t>(high));
  for (size_t g = 0; g < ops.size(); g += 4) {
    uint8_t flags = 0;
    // The first code of a group sits in the top two bits. A last group of fewer than four leaves
    // the remaining bits 0.
    for (size_t k = 0; k < 4; k++)
      if (g + k < ops.size()) flags |= static_cast<uint8_t>(ops[g + k].code << (6 - 2 * k));
    out.push_back(flags);
    for (size_t k = 0; k < 4 && g + k < ops.size(); k++)
      out.insert(out.end(), ops[g + k].operands.begin(), ops[g + k].operands.end());
  }
  return out;
}

std::string ArchiveWriter::ToUtf8(const std::u16string& wide) {
  // The platform's encoder, a piece between NULs at a time (a test name may hold one).
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(wide.find(u'\0', start), wide.size());
    const std::u16string piece = wide.substr(start, end - start);
    // One UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair needs four for two units);
    // the extra byte is for the NUL.
    std::vector<char> utf8(piece.size() * 3 + 1);
    WideToUtf8(piece.c_str(), utf8.data(), int(utf8.size()));
    out += utf8.data();
    if (end == wide.size()) return out;
    out += '\0';
    start = end + 1;
  }
}

void ArchiveWriter::Prefix(const ByteVector& bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void ArchiveWriter::Raw(const ByteVector& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

ByteVector ArchiveWriter::TakeBytes() {
  ByteVector taken;
  taken.swap(out_);
  // Size adds this count, so offsets recorded later stay relative to the first byte ever written.
  taken_ += taken.size();
  return taken;
}

void ArchiveWriter::Signature() {
  archive_offset_ = Size();
  const uint8_t signature[7] = {'Z', 'e', 'f', '!', 0x1A, 0x07, 0x00};
  out_.insert(out_.end(), signature, signature + 7);
  signature_written_ = true;
}

void ArchiveWriter::HeaderPassword(const std::string& password) { header_password_ = password; }

void ArchiveWriter::HeaderSalt(const uint8_t salt[8]) { std::memcpy(header_salt_, salt, 8); }

bool ArchiveWriter::HeaderEncrypted() const {
  // 20 is the 7-byte signature plus the 13 bytes of the shortest main header. While Main emits its
  // own header only the signature is there, so that header stays plain although its flag is
  // already set.
  return (main_flags_ & MainEncryptedHeaders) != 0 && Size() >= archive_offset_ + 20;
}

void ArchiveWriter::NextSalt(uint8_t salt[8]) {
  std::memcpy(salt, header_salt_, 8);
  if (vary_salts_) {
    uint32_t n = salts_used_;
    // The counter is added byte by byte without carry, so different counts give different salts.
    // With the default salt, count 0x0101 turns 51 52 into 52 53.
    for (int i = 0; i < 4; i++) salt[i] = static_cast<uint8_t>(salt[i] + (n >> (8 * i)));
  }
  salts_used_++;
}

void ArchiveWriter::Emit(ByteVector header, size_t crc_end, const ByteVector& data, const Damage& damage) {
  size_t size = damage.header_size >= 0 ? static_cast<size_t>(damage.header_size) : header.size();
  // The size goes in before the CRC is taken, because the CRC covers it. It is the length before
  // cipher padding: a 30-byte header is padded to 32 but still says 30.
  Patch16(header, 5, static_cast<uint32_t>(size));
  // A smaller false size also shortens the CRC range, so the CRC matches the header as declared.
  // The minimum of 2 keeps crc_end - 2 from wrapping below zero.
  if (damage.header_size >= 0 && static_cast<size_t>(damage.header_size) < crc_end)
    crc_end = std::max<size_t>(damage.header_size, 2);
  crc_end = std::min(crc_end, header.size());
  uint32_t crc = WriterCrc32(header.data() + 2, crc_end - 2) & 0xFFFF;
  if (damage.bad_crc) crc ^= 0x5A5A;
  Patch16(header, 0, crc);

  block_starts_.push_back(Size());
  if (HeaderEncrypted()) {
    uint8_t salt[8];
    NextSalt(salt);
    out_.insert(out_.end(), salt, salt + 8);
    header.resize((header.size() + 15) / 16 * 16, 0);
    EncryptForArchive(header_password_, salt, crypt_version_ >= 36, header);
  }
  out_.insert(out_.end(), header.begin(), header.end());
  out_.insert(out_.end(), data.begin(), data.end());
}

void ArchiveWriter::Main(uint16_t flags, uint8_t crypt_version, const Damage& damage) {
  if (!signature_written_) Signature();
  main_flags_ = flags;
  crypt_version_ = (flags & MainCryptVersion) ? crypt_version : 0;
  ByteVector h = HeaderPrefix(MainBlock, flags);
  Put16(h, 0);
  Put32(h, 0);
  if (flags & MainCryptVersion) h.push_back(crypt_version);
  // With MainOldComment the CRC stops after the 13 fixed bytes and leaves out a version byte that
  // follows them.
  size_t crc_end = (flags & MainOldComment) ? 13 : h.size();
  Emit(h, crc_end, {}, damage);
}

void ArchiveWriter::File(const EntryRecipe& recipe) { FileOrService(FileBlock, recipe); }
void ArchiveWriter::Service(const EntryRecipe& recipe) { FileOrService(ServiceBlock, recipe); }

void ArchiveWriter::Comment(const std::string& text) {
  EntryRecipe s = EntryRecipe::Service("CMT", ToBytes(text));
  Service(s);
}

void ArchiveWriter::FileOrService(uint8_t type, const EntryRecipe& recipe) {
  uint16_t flags = recipe.flags | LongBlock;
  const bool outside = recipe.outside_size.has_value();
  // Data kept outside wins over packed bytes, and those over the plain data. In the first two
  // cases the size and CRC come from the recipe, as they can't be computed here.
  ByteVector packed = outside ? ByteVector() : recipe.packed ? *recipe.packed : recipe.data;
  uint64_t unpacked = recipe.packed || outside ? recipe.unpacked_size : recipe.data.size();
  uint32_t crc = recipe.packed || outside ? recipe.data_crc : WriterCrc32(recipe.data);
  uint64_t dataSize = outside ? *recipe.outside_size : packed.size();
  if (!recipe.password.empty()) {
    flags |= FileEncrypted | FileSalt;
    // Rounds up to whole cipher blocks, so 20 bytes are declared and written as 32. Versions below
    // 29 get the padding without encryption, and OutsideData must do the same.
    dataSize = (dataSize + 15) / 16 * 16;
    packed.resize(outside ? 0 : size_t(dataSize), 0);
    if (recipe.version >= 29) EncryptForArchive(recipe.password, recipe.salt, recipe.version >= 36, packed);
  }
  if (recipe.write_salt) flags |= FileSalt;
  if (recipe.large) flags |= FileLarge;
  if (recipe.name_form != NameForm::Narrow) flags |= FileUnicodeName;
  if (AnyTime(recipe)) flags |= FileExtTime;
  if (!recipe.old_comment.empty()) flags |= FileOldComment;

  ByteVector name;
  if (recipe.name_form == NameForm::Utf8) {
    name = ToBytes(ToUtf8(recipe.wide_name));
  } else {
    name = ToBytes(recipe.name);
    if (recipe.name_form == NameForm::Compact) {
      name.push_back(0);
      ByteVector encoded = EncodeWideName(recipe.name, recipe.wide_name);
      name.insert(name.end(), encoded.begin(), encoded.end());
    }
  }

  // A damaged size changes only the header field; the data is still written in full.
  uint64_t declared = recipe.damage.packed_size ? *recipe.damage.packed_size : dataSize;
  ByteVector h = HeaderPrefix(type, flags);
  Put32(h, static_cast<uint32_t>(declared));
  Put32(h, recipe.unknown_size ? 0xFFFFFFFFu : static_cast<uint32_t>(unpacked));
  h.push_back(recipe.host_system);
  Put32(h, crc);
  Put32(h, recipe.dos_time);
  h.push_back(recipe.version);
  h.push_back(recipe.method);
  Put16(h, recipe.damage.name_size >= 0 ? static_cast<uint32_t>(recipe.damage.name_size)
                                      : static_cast<uint32_t>(name.size()));
  Put32(h, recipe.attributes);
  // The first size fields hold only the low 32 bits, so sizes from 4 GiB up need large to be set.
  if (recipe.large) {
    Put32(h, static_cast<uint32_t>(declared >> 32));
    Put32(h, static_cast<uint32_t>(unpacked >> 32));
  }
  h.insert(h.end(), name.begin(), name.end());
  h.insert(h.end(), recipe.service_data.begin(), recipe.service_data.end());
  if (flags & FileSalt) h.insert(h.end(), recipe.salt, recipe.salt + 8);
  if (flags & FileExtTime) {
    uint32_t mode = 0;
    for (int i = 0; i < 4; i++) {
      const ExtTime& t = recipe.times[i];
      if (!t.present) continue;
      // One nibble per time, the first time in the top one: 8 for present, 4 for the extra second,
      // the low two bits for the number of fraction bytes. The first time without a fraction and
      // the second with two bytes give 0x8A00.
      uint32_t nibble = 8 | (t.plus_one_second ? 4 : 0) | (t.fraction_bytes & 3);
      mode |= nibble << (4 * (3 - i));
    }
    Put16(h, mode);
    for (int i = 0; i < 4; i++) {
      const ExtTime& t = recipe.times[i];
      if (!t.present) continue;
      if (i > 0) Put32(h, t.dos_time);
      int c = t.fraction_bytes & 3;
      // Stores the top c bytes of the 24-bit fraction, lowest of them first: 0x123400 with c = 2
      // gives 34 12.
      for (int j = 0; j < c; j++) h.push_back(static_cast<uint8_t>(t.fraction >> (8 * (j + 3 - c))));
    }
  }
  // Taken before the old comment is appended, so the CRC leaves the comment out while the header
  // size still counts it.
  size_t crc_end = h.size();
  h.insert(h.end(), recipe.old_comment.begin(), recipe.old_comment.end());
  Emit(h, crc_end, packed, recipe.damage);
}

struct OutsideData::Cipher {
  AesCbcEncoder encoder;
};

// Leaves one of three states: no password passes data through, version 29 or later encrypts, and
// an older version with a password only pads.
OutsideData::OutsideData(const EntryRecipe& recipe) {
  if (recipe.password.empty()) return;
  cipher_ = new Cipher;
  if (recipe.version >= 29) {
    cipher_->encoder.SetPassword(recipe.password.c_str(), recipe.salt, recipe.version >= 36);
  } else {
    delete cipher_;
    cipher_ = nullptr;
    held_.clear();
    padOnly_ = true;
  }
}

OutsideData::~OutsideData() { delete cipher_; }

void OutsideData::Add(const uint8_t* data, size_t size, ByteVector* out) {
  if (!cipher_) {
    out->insert(out->end(), data, data + size);
    padded_ += size;
    return;
  }
  held_.insert(held_.end(), data, data + size);
  // Only whole blocks are encrypted; up to 15 bytes wait in held_. Pieces of 20 and 12 bytes each
  // release 16, and the encoder carries the chain from one call to the next.
  const size_t ready = held_.size() / 16 * 16;
  cipher_->encoder.Encrypt(held_.data(), ready);
  out->insert(out->end(), held_.begin(), held_.begin() + std::ptrdiff_t(ready));
  held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(ready));
}

void OutsideData::Finish(ByteVector* out) {
  if (padOnly_) {
    // Pads by 0 to 15 bytes: 20 bytes passed on get 12 more. Call Finish once, after the last Add,
    // since padded_ is not advanced and a second call would pad again.
    out->resize(out->size() + (16 - padded_ % 16) % 16, 0);
    return;
  }
  if (!cipher_ || held_.empty()) return;
  held_.resize(16, 0);
  cipher_->encoder.Encrypt(held_.data(), 16);
  out->insert(out->end(), held_.begin(), held_.end());
  held_.clear();
}

void ArchiveWriter::End(uint16_t flags, uint32_t value_32, uint16_t value_16, const Damage& damage) {
  ByteVector h = HeaderPrefix(EndBlock, flags);
  // The flags alone tell which values are present, so the order, 32-bit value first, is fixed.
  if (flags & EndHasValue32) Put32(h, value_32);
  if (flags & EndHasValue16) Put16(h, value_16);
  Emit(h, h.size(), {}, damage);
}

void ArchiveWriter::Block(uint8_t type, uint16_t flags, const ByteVector& body, const ByteVector& data,
                          const Damage& damage) {
  ByteVector h = HeaderPrefix(type, flags);
  // Without LongBlock no size is stored, though any data given is still written after the header.
  if (flags & LongBlock)
    Put32(h, static_cast<uint32_t>(damage.packed_size ? *damage.packed_size : data.size()));
  h.insert(h.end(), body.begin(), body.end());
  Emit(h, h.size(), data, damage);
}

void ArchiveWriter::OldComment(const std::string& text) {
  ByteVector h = HeaderPrefix(OldCommentBlock, 0);
  Put16(h, static_cast<uint32_t>(text.size()));
  h.push_back(29);
  h.push_back(kMethodStored);
  Put16(h, WriterCrc32(reinterpret_cast<const uint8_t*>(text.data()), text.size()) & 0xFFFF);
  h.insert(h.end(), text.begin(), text.end());
  // The CRC covers only the 13 fixed bytes; the text has its own 16-bit CRC among them. The text
  // is part of the header, so the size field counts it: 11 characters give 24.
  Emit(h, 13, {}, {});
}

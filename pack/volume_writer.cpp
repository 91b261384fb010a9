/*
 * Cuts packed entries over a row of ArchiveWriter objects, one per volume, and names and saves the
 * results. File and Service both go through Split, which encrypts the whole entry if needed and
 * then writes one block per part, opening a volume when room_ runs out. open_ tells whether the
 * last writer still lacks its end block, and Current opens a volume on demand. Finish closes the
 * set, after which Split throws. Finished volumes leave either all together through Finish or bit
 * by bit through TakeClosedVolumes, with taken_ counting those handed over.
 */
#include "pack/volume_writer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "pack/aes_encrypt.h"

VolumeWriter::VolumeWriter(const VolumeSetLayout& layout) : layout_(layout) {
  if (layout_.volume_data_size == 0) throw std::invalid_argument("volume_data_size must be positive");
}

VolumeWriter::~VolumeWriter() = default;

void VolumeWriter::Prefix(const ByteVector& bytes) {
  if (!volumes_.empty()) throw std::logic_error("the prefix belongs before the first volume");
  prefix_ = bytes;
}

void VolumeWriter::StartVolume() {
  if (open_) Current().End(EndNextVolume);
  volumes_.push_back(std::make_unique<ArchiveWriter>());
  ArchiveWriter& w = *volumes_.back();
  if (volumes_.size() == 1 && !prefix_.empty()) w.Prefix(prefix_);
  uint16_t flags = MainVolume | layout_.main_flags;
  if (layout_.new_numbering) flags |= MainNewNumbering;
  if (!header_password_.empty()) {
    w.HeaderPassword(header_password_);
    w.VaryHeaderSalts(true);
    // Salts differ between volumes too.
    uint8_t salt[8] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};
    const size_t n = volumes_.size();
    // Adds the volume count to the last four bytes, lowest byte first: volume 1 turns 0x55 into
    // 0x56, and volume 256 leaves 0x55 and turns 0x56 into 0x57.
    for (int i = 0; i < 4; i++) salt[4 + i] = static_cast<uint8_t>(salt[4 + i] + (n >> (8 * i)));
    w.HeaderSalt(salt);
    w.Main(flags | MainEncryptedHeaders | MainCryptVersion, 29);
  } else {
    w.Main(flags);
  }
  open_ = true;
  room_ = layout_.volume_data_size;
}

ArchiveWriter& VolumeWriter::Current() {
  if (!open_) StartVolume();
  return *volumes_.back();
}

// Only closes. The next volume is opened when something is written, so calling this twice in a row
// makes no empty volume.
void VolumeWriter::NextVolume() {
  if (open_) Current().End(EndNextVolume);
  open_ = false;
}

void VolumeWriter::Comment(const std::string& text) { Current().Comment(text); }

void VolumeWriter::Service(const EntryRecipe& recipe) { Split(ServiceBlock, recipe); }

void VolumeWriter::File(const EntryRecipe& recipe) { Split(FileBlock, recipe); }

void VolumeWriter::Split(uint8_t type, const EntryRecipe& recipe) {
  if (finished_) throw std::logic_error("the set is finished");
  ByteVector packed = recipe.packed ? *recipe.packed : recipe.data;
  const uint64_t unpacked = recipe.packed ? recipe.unpacked_size : recipe.data.size();
  const uint32_t crc = recipe.packed ? recipe.data_crc : WriterCrc32(recipe.data);

  // Holds the fields repeated in each part's header. The password is left out because the bytes
  // are encrypted here, before the cut.
  EntryRecipe every_part;
  every_part.name = recipe.name;
  every_part.wide_name = recipe.wide_name;
  every_part.name_form = recipe.name_form;
  every_part.method = recipe.method;
  every_part.version = recipe.version;
  every_part.host_system = recipe.host_system;
  every_part.attributes = recipe.attributes;
  every_part.dos_time = recipe.dos_time;
  every_part.large = recipe.large;
  every_part.unknown_size = recipe.unknown_size;
  std::copy(recipe.salt, recipe.salt + 8, every_part.salt);
  every_part.write_salt = recipe.write_salt;
  std::copy(recipe.times, recipe.times + 4, every_part.times);
  every_part.service_data = recipe.service_data;
  every_part.unpacked_size = unpacked;
  if (!recipe.password.empty()) {
    // The whole entry is one cipher chain; it is cut after encryption.
    packed.resize((packed.size() + 15) / 16 * 16, 0);
    if (recipe.version >= 29) {
      AesCbcEncoder encoder;
      encoder.SetPassword(recipe.password.c_str(), recipe.salt, recipe.version >= 36);
      encoder.Encrypt(packed.data(), packed.size());
    }
    every_part.write_salt = true;
    every_part.flags |= FileEncrypted;
  }
  // The caller's split flags are dropped, as only the loop below knows where the cuts fall.
  const uint16_t base_flags = recipe.flags & ~(FileSplitBefore | FileSplitAfter);

  size_t offset = 0;
  // Runs at least once, so an empty entry still gets its header, and it does so in a full volume
  // too, since it needs no room. With 30 bytes of room left and 100 per volume, 150 bytes are cut
  // into 30, 100 and 20.
  do {
    if (!open_ || (room_ == 0 && offset < packed.size())) StartVolume();
    size_t take = std::min(room_, packed.size() - offset);
    EntryRecipe part = every_part;
    part.flags |= base_flags;
    if (offset > 0) part.flags |= FileSplitBefore;
    const bool last = offset + take == packed.size();
    if (!last) part.flags |= FileSplitAfter;
    part.packed = ByteVector(packed.begin() + static_cast<std::ptrdiff_t>(offset),
                             packed.begin() + static_cast<std::ptrdiff_t>(offset + take));
    part.data_crc = last ? crc : WriterCrc32(*part.packed);
    if (parts_ == damaged_part_crc) part.data_crc ^= 0x01000001u;
    if (type == ServiceBlock)
      Current().Service(part);
    else
      Current().File(part);
    parts_++;
    room_ -= take;
    offset += take;
  } while (offset < packed.size());
}

// A set without entries still yields one volume. Later calls skip the closing and return the bytes
// again.
std::vector<ByteVector> VolumeWriter::Finish() {
  if (!finished_) {
    if (volumes_.empty()) StartVolume();
    if (open_) volumes_.back()->End();
    open_ = false;
    finished_ = true;
  }
  std::vector<ByteVector> out;
  for (const auto& v : volumes_) out.push_back(v->Bytes());
  taken_ = volumes_.size();
  return out;
}

std::vector<ByteVector> VolumeWriter::TakeClosedVolumes() {
  std::vector<ByteVector> out;
  // The open volume is held back because it can still grow and has no end block.
  const size_t closed = open_ ? volumes_.size() - 1 : volumes_.size();
  for (; taken_ < closed; taken_++) out.push_back(volumes_[taken_]->TakeBytes());
  return out;
}

std::vector<std::string> VolumeWriter::Save(const std::string& base, int digits) {
  std::vector<ByteVector> volumes = Finish();
  std::vector<std::string> names;
  for (size_t i = 0; i < volumes.size(); i++) {
    names.push_back(VolumeName(base, static_cast<int>(i), layout_.new_numbering, digits));
    std::ofstream out(names.back(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(volumes[i].data()), static_cast<std::streamsize>(volumes[i].size()));
    if (!out) throw std::runtime_error("cannot write " + names.back());
  }
  return names;
}

std::string VolumeWriter::VolumeName(const std::string& base, int index, bool newNumbering, int digits) {
  char number[32];
  if (newNumbering) {
    std::snprintf(number, sizeof number, ".part%0*d.zef", digits, index + 1);
    return base + number;
  }
  if (index == 0) return base + ".zef";
  // Keeps the number at two digits: index 1 is .z00 and index 100 is .z99.
  if (index > 100) throw std::out_of_range("the extension scheme names at most 101 volumes");
  std::snprintf(number, sizeof number, ".z%02d", index - 1);
  return base + number;
}

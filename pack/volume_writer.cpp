#include "pack/volume_writer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "pack/aes_encrypt.h"

VolumeWriter::VolumeWriter(const VolumeSetSpec& spec) : spec_(spec) {
  if (spec_.volume_data_size == 0) throw std::invalid_argument("volume_data_size must be positive");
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
  uint16_t flags = MainVolume | spec_.main_flags;
  if (spec_.new_numbering) flags |= MainNewNumbering;
  if (!header_password_.empty()) {
    w.HeaderPassword(header_password_);
    w.VaryHeaderSalts(true);
    // Salts differ between volumes too.
    uint8_t salt[8] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};
    const size_t n = volumes_.size();
    for (int i = 0; i < 4; i++) salt[4 + i] = static_cast<uint8_t>(salt[4 + i] + (n >> (8 * i)));
    w.HeaderSalt(salt);
    w.Main(flags | MainEncryptedHeaders | MainCryptVersion, 29);
  } else {
    w.Main(flags);
  }
  open_ = true;
  room_ = spec_.volume_data_size;
}

ArchiveWriter& VolumeWriter::Current() {
  if (!open_) StartVolume();
  return *volumes_.back();
}

void VolumeWriter::NextVolume() {
  if (open_) Current().End(EndNextVolume);
  open_ = false;
}

void VolumeWriter::Comment(const std::string& text) { Current().Comment(text); }

void VolumeWriter::Service(const FileSpec& spec) { Split(ServiceBlock, spec); }

void VolumeWriter::File(const FileSpec& spec) { Split(FileBlock, spec); }

void VolumeWriter::Split(uint8_t type, const FileSpec& spec) {
  if (finished_) throw std::logic_error("the set is finished");
  ByteVector packed = spec.packed ? *spec.packed : spec.data;
  const uint64_t unpacked = spec.packed ? spec.unpacked_size : spec.data.size();
  const uint32_t crc = spec.packed ? spec.data_crc : WriterCrc32(spec.data);

  FileSpec part_spec;
  part_spec.name = spec.name;
  part_spec.wide_name = spec.wide_name;
  part_spec.name_form = spec.name_form;
  part_spec.method = spec.method;
  part_spec.version = spec.version;
  part_spec.host_system = spec.host_system;
  part_spec.attributes = spec.attributes;
  part_spec.dos_time = spec.dos_time;
  part_spec.large = spec.large;
  part_spec.unknown_size = spec.unknown_size;
  std::copy(spec.salt, spec.salt + 8, part_spec.salt);
  part_spec.write_salt = spec.write_salt;
  std::copy(spec.times, spec.times + 4, part_spec.times);
  part_spec.service_data = spec.service_data;
  part_spec.unpacked_size = unpacked;
  if (!spec.password.empty()) {
    // The whole entry is one cipher chain; it is cut after encryption.
    packed.resize((packed.size() + 15) / 16 * 16, 0);
    if (spec.version >= 29) {
      AesCbcEncoder encoder;
      encoder.SetPassword(spec.password.c_str(), spec.salt, spec.version >= 36);
      encoder.Encrypt(packed.data(), packed.size());
    }
    part_spec.write_salt = true;
    part_spec.flags |= FileEncrypted;
  }
  const uint16_t base_flags = spec.flags & ~(FileSplitBefore | FileSplitAfter);

  size_t offset = 0;
  do {
    if (!open_ || (room_ == 0 && offset < packed.size())) StartVolume();
    size_t take = std::min(room_, packed.size() - offset);
    FileSpec part = part_spec;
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
  const size_t closed = open_ ? volumes_.size() - 1 : volumes_.size();
  for (; taken_ < closed; taken_++) out.push_back(volumes_[taken_]->TakeBytes());
  return out;
}

std::vector<std::string> VolumeWriter::Save(const std::string& base, int digits) {
  std::vector<ByteVector> volumes = Finish();
  std::vector<std::string> names;
  for (size_t i = 0; i < volumes.size(); i++) {
    names.push_back(VolumeName(base, static_cast<int>(i), spec_.new_numbering, digits));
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
  if (index > 100) throw std::out_of_range("the extension scheme names at most 101 volumes");
  std::snprintf(number, sizeof number, ".z%02d", index - 1);
  return base + number;
}

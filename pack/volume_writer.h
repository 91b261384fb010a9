// Writes multi-volume sets on top of ArchiveWriter: each volume is a whole archive (signature,
// main header with MainVolume, blocks, end block), entries are cut into parts where a volume
// is full. Non-final parts carry FileSplitAfter and, in data_crc, the CRC-32 of their own
// packed bytes; continuing parts carry FileSplitBefore; the final part has the entry's CRC.
// Every volume but the last ends with EndNextVolume.
//
//   VolumeWriter v(VolumeSetLayout{true, 100});
//   v.File(EntryRecipe::Stored("big.txt", std::string(250, 'x')));   // 100 + 100 + 50 bytes
//   std::vector<std::string> names = v.Save(dir + "/setup");      // setup.part1.zef ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pack/archive_writer.h"

struct VolumeSetLayout {
  bool new_numbering = true;         // MainNewNumbering: setup.part1.zef; else setup.zef, setup.z00
  size_t volume_data_size = 0x10000;  // packed data bytes per volume (headers not counted)
  uint16_t main_flags = 0;           // added to MainVolume (MainSolid, MainEncryptedHeaders, ...)
};

class VolumeWriter {
 public:
  explicit VolumeWriter(const VolumeSetLayout& layout);
  ~VolumeWriter();

  // Every header after each volume's main header is encrypted with this password
  // (MainEncryptedHeaders, crypt version 29, a salt of its own per header); before the first
  // entry.
  void HeaderPassword(const std::string& password) { header_password_ = password; }

  // Bytes before the first volume's signature (an executable that carries it).
  void Prefix(const ByteVector& bytes);
  // A "CMT" block with the text stored, in the current volume; never split.
  void Comment(const std::string& text);
  // A service block in the current volume, split like a file when it does not fit.
  void Service(const EntryRecipe& recipe);
  // The entry's packed bytes (encrypted first when recipe.password is set) are cut into parts.
  void File(const EntryRecipe& recipe);
  // Ends the current volume now; the next entry starts a new one.
  void NextVolume();

  // Ends the last volume and returns the bytes of every volume (empty for those already
  // handed over by TakeClosedVolumes).
  std::vector<ByteVector> Finish();
  // The bytes of the volumes completed since the last call, in order, handed over so that a
  // set can be written while it is made; later volumes are not among them.
  std::vector<ByteVector> TakeClosedVolumes();
  // Finish and write the volumes as base + the scheme's names (VolumeName); returns the paths.
  std::vector<std::string> Save(const std::string& base, int digits = 1);

  // Name of volume index (0 = first) of a set: base.part1.zef, base.part2.zef, ... with the
  // number padded to digits; or base.zef, base.z00, base.z01, ... in the extension scheme.
  static std::string VolumeName(const std::string& base, int index, bool newNumbering, int digits = 1);

  // Test damage: the stored CRC of this part (counted over all parts written so far, from 0)
  // is wrong.
  int damaged_part_crc = -1;
  // Parts written so far, over all entries.
  int PartCount() const { return parts_; }
  size_t VolumeCount() const { return volumes_.size(); }

 private:
  ArchiveWriter& Current();
  void StartVolume();
  void Split(uint8_t type, const EntryRecipe& recipe);

  VolumeSetLayout layout_;
  ByteVector prefix_;
  std::vector<std::unique_ptr<ArchiveWriter>> volumes_;
  bool open_ = false;  // the last volume has no end block yet
  size_t room_ = 0;    // data bytes left in the current volume
  int parts_ = 0;
  bool finished_ = false;
  std::string header_password_;
  size_t taken_ = 0;  // volumes handed over by TakeClosedVolumes
};

// Chooses how each file's bytes are stored in an archive entry: packed by the codec, or
// stored when packing would not make the entry smaller.
#pragma once

#include <memory>

#include "pack/archive_writer.h"
#include "pack/method_choice.h"

class EntryPacker {
 public:
  // level 0 stores every file; 1..5 pack with that compression level. Levels up to 3 use LZ
  // with filters only, which keeps extraction fast; 4 and 5 also send text to PPM blocks,
  // smaller but several times slower to extract. solid: each file continues the codec state
  // of the one before it, up to the next StartGroup.
  EntryPacker(int level, bool solid);

  // The next file starts afresh: a solid archive made of independent groups, each of which
  // can be packed (and decoded) without the others.
  void StartGroup() { filesPacked_ = 0; }

  // Fills the data fields of recipe (data or packed bytes, sizes, CRC, method, version, the
  // solid flag) for the next file of the archive.
  void Pack(const ByteVector& data, EntryRecipe* recipe);

 private:
  int level_;
  bool solid_;
  int filesPacked_ = 0;
  std::unique_ptr<FilePacker> packer_;
};

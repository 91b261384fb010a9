// Chooses how each file's bytes are stored in an archive entry: packed by the codec, or
// stored when packing would not make the entry smaller.
#pragma once

#include <memory>

#include "pack/archive_writer.h"
#include "pack/method_choice.h"

// A file read where it lies, for one too large to hold.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // n bytes from offset; false when they cannot be read.
  virtual bool ReadAt(uint64_t offset, uint8_t* to, size_t n) = 0;
};

// Where the data of an entry packed from a FileSource is.
enum class OutsideKind {
  Packed,  // the packed bytes went to the output
  Stored,  // the file is stored: its own bytes are the data (the output got nothing to keep)
};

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

  // The same entry for a file of size bytes read from source in pieces, its packed bytes
  // written to output as they are made: memory holds the codec's window, model and a few
  // pieces whatever the size. Fills the recipe's fields but leaves the data outside
  // (outside_size); *kind says where it is. When a file that is packed turns out not
  // smaller, the output's bytes are of no use and the file is stored. False (nothing read
  // beyond the sample, nothing packed) when the content choice needs bytes the sample lacks:
  // the file must then be packed whole. A source that fails throws std::runtime_error.
  bool PackFromSource(FileSource& source, uint64_t size, EncoderOutput& output, EntryRecipe* recipe,
                      OutsideKind* kind);

 private:
  int level_;
  bool solid_;
  int filesPacked_ = 0;
  std::unique_ptr<FilePacker> packer_;
};

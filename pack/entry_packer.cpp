#include "pack/entry_packer.h"

EntryPacker::EntryPacker(int level, bool solid) : level_(level), solid_(solid) {
  if (level_ > 0) {
    PackOptions options;
    options.level = level_;
    packer_ = std::make_unique<FilePacker>(options);
  }
}

void EntryPacker::Pack(const ByteVector& data, FileSpec* spec) {
  spec->version = 29;
  if (!packer_) {
    spec->data = data;
    spec->method = kMethodStored;
    return;
  }
  bool continues = solid_ && filesPacked_ > 0;
  ByteVector packed = packer_->Pack(data, continues, spec->version);
  filesPacked_++;
  // A solid sequence keeps every file in the codec's state, so its entries stay packed.
  if (!solid_ && packed.size() >= data.size()) {
    spec->data = data;
    spec->method = kMethodStored;
    return;
  }
  spec->unpacked_size = data.size();
  spec->data_crc = WriterCrc32(data);
  spec->packed = std::move(packed);
  spec->method = static_cast<uint8_t>(kMethodStored + level_);
  if (continues) spec->flags |= FileSolid;
}

#include "pack/entry_packer.h"

EntryPacker::EntryPacker(int level, bool solid) : level_(level), solid_(solid) {
  if (level_ > 0) {
    PackOptions options;
    options.level = level_;
    options.method = level_ >= 4 ? MethodPolicy::Automatic : MethodPolicy::LzOnly;
    packer_ = std::make_unique<FilePacker>(options);
  }
}

void EntryPacker::Pack(const ByteVector& data, EntryRecipe* recipe) {
  recipe->version = 29;
  // Noise-like files are stored without passing through the codec; a solid sequence simply
  // goes on past them, since the decoder never sees stored entries.
  if (!packer_ || data.empty() || LooksIncompressible(data.data(), data.size())) {
    recipe->data = data;
    recipe->method = kMethodStored;
    return;
  }
  bool continues = solid_ && filesPacked_ > 0;
  ByteVector packed = packer_->Pack(data, continues, recipe->version);
  filesPacked_++;
  // In a solid sequence the file is in the codec's state now, so its entry stays packed.
  if (!solid_ && packed.size() >= data.size()) {
    recipe->data = data;
    recipe->method = kMethodStored;
    return;
  }
  recipe->unpacked_size = data.size();
  recipe->data_crc = WriterCrc32(data);
  recipe->packed = std::move(packed);
  recipe->method = static_cast<uint8_t>(kMethodStored + level_);
  if (continues) recipe->flags |= FileSolid;
}

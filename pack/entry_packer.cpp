#include "pack/entry_packer.h"

void PackEntry(const ByteVector& data, bool continuesSolid, FileSpec* spec) {
  // Stored until the encoders are connected.
  (void)continuesSolid;
  spec->data = data;
  spec->method = kMethodStored;
  spec->version = 29;
}

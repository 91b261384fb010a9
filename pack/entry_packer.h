// Chooses how one file's bytes are stored in an archive entry.
#pragma once

#include "pack/archive_writer.h"

// Fills the data fields of spec (data or packed bytes, sizes, CRC, method, version) for the
// given file bytes; continuesSolid: the entry continues the previous file's decoder state.
void PackEntry(const ByteVector& data, bool continuesSolid, FileSpec* spec);

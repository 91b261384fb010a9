// Unpacking of the service block the archive has just read ("CMT", "ACL", "STM"): its data is
// packed like a file's and goes into memory or into a given file, checked by its CRC-32.
#pragma once

#include "platform/heap.h"

class ArchiveReader;
class DiskFile;

// Unpacks the data of the archive's current service header into buffer (resized to the
// unpacked size, then cut to the bytes the data really gave) or, when file is given, into
// that file. True when the data was unpacked and its CRC matched, or when there is no data.
// A bad CRC frees the buffer and records BadChecksum.
bool UnpackSubBlock(ArchiveReader& archive, ByteBlock* buffer, DiskFile* file);

// The archive comment: the text of the "CMT" service block that follows the main header,
// unpacked into memory. For this module's own file it is the command script.
#pragma once

#include <cstdint>

#include "platform/heap.h"

class ArchiveReader;

using WideBlock = GrowBlock<char16_t>;

// The comment of the archive in the file at path, as a NUL-terminated narrow text in a fresh
// heap block of length + 1 bytes (freed by the caller with Free). Without a comment text and
// length are left untouched and the result is false. When the copy cannot be allocated, the
// length is still stored and text is set to null.
bool ReadArchiveComment(const char* path, char** text, int* length);

// ArchiveReader::ReadComment (declared with the reader) finds the "CMT" block of an opened
// archive and unpacks it with ReadCommentData.

// Unpacks the "CMT" service block the archive has just read; a UTF-16 text (attribute bit 0)
// is turned into narrow text. Returns the length of the text, 0 on failure.
size_t ReadCommentData(ArchiveReader& archive, ByteBlock& block, WideBlock* wide);

// Creating the output files of an extraction: what to do when the name is taken (the replace
// question, renaming), attributes that block replacing, missing folders, and short (8.3)
// aliases that would let a new file hit a different existing one.
#pragma once

#include <cstdint>

#include "platform/disk_file.h"

// Creates output (open for reading and writing, empty) under name, or, without an output,
// removes what stands under name. name is a 1024-byte buffer that a rename answer rewrites;
// the wide name (1024 units, may be null) is cleared whenever the narrow name changes.
// rejected (may be null) is set when the user kept the existing file. A "cancel" answer ends
// the program with UserBreak.
//
// Names are taken relative to the current folder, which is the destination of the run. A name
// that could reach outside it or a device (see IsPlainRelativePath) is refused before anything
// is asked, created, renamed or removed: false, not rejected, so that the caller reports
// "Cannot create". A name typed at the rename answer gets "\" separators and is stripped of
// drives, roots and parent steps like an archived name, then checked the same way; a typed
// name with nothing left asks again.
bool CreateOutputFile(DiskFile* output, char* name, char16_t* wideName, bool* rejected, uint64_t size,
                      uint32_t dosTime);

// When name is not the long name of the object it reaches but its short alias, moves that
// object away and back so that it receives another short name; true when it did.
bool FreeShortNameAlias(const char* name, const char16_t* wideName);

// The name pair stays inside the current folder under the system's rules; the wide name is
// checked as well when it is not empty.
bool OutputNameIsSafe(const char* name, const char16_t* wideName);

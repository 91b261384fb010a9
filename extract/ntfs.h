// NTFS data that follows a file in an archive: its security descriptor and the contents of its
// alternate streams, applied to the file just written. Systems without them (the older Windows
// family, POSIX) leave both out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/disk_file.h"

class ArchiveReader;
struct ExtractOptions;
struct FileHeader;

// Applies the service block the archive has just read to the file written before it: "ACL"
// sets its security descriptor (when the options restore security), "STM" adds a stream;
// other services are left alone. wideName may be null.
void ApplyServiceBlock(ExtractOptions& options, ArchiveReader& archive, const char* name, const char16_t* wideName);

// Security information set when the security privilege is missing (owner, group, access list),
// and the audit list added when it was granted.
constexpr uint32_t kBasicSecurityParts = 0x7;
constexpr uint32_t kAuditSecurityParts = 0x8;

// Stream paths are built in buffers of this many units.
constexpr int kStreamPathSize = 1026;

// Requests the security and restore privileges once; later calls return at once.
void EnablePrivileges();
// Whether the requested security privilege was granted (false before EnablePrivileges).
bool SecurityPrivilegeGranted();
// Forgets the request, so that the next EnablePrivileges asks again (tests).
void ResetPrivilegesForTests();

// A self-relative descriptor whose owner, group and lists lie inside its size bytes.
bool IsSelfRelativeDescriptor(const uint8_t* descriptor, uint32_t size);

// Applies the unpacked descriptor of an "ACL" block to the file. A descriptor that cannot be
// applied (including one that is not a well-formed self-relative descriptor) gives message
// 996 and the Warning code.
void RestoreSecurity(const char* name, const char16_t* wideName, const uint8_t* descriptor, uint32_t size);

// A stream name as stored in the service data of an "STM" block: UTF-16 little-endian units
// of a ":" followed by a name without "\", "/", ":" or control characters that does not end
// with a dot or a space, optionally followed by ":$DATA". Anything else could name a place
// other than a stream of the file.
bool IsPlainStreamName(const uint8_t* units, size_t count);

enum StreamPathResult : int { StreamPathBuilt = 0, StreamNameRejected = 1, StreamPathTooLong = 2 };
// The file's path (the wide name when given and not empty, else the narrow one made wide; a
// one-character path gets ".\" in front so that it is not read as a drive) followed by the
// stream name of the header's service data, into path (kStreamPathSize units).
StreamPathResult BuildStreamPath(const FileHeader& header, const char* name, const char16_t* wideName,
                                 char16_t* path);

// Fills a newly created stream; false when its contents could not be produced (the stream is
// then deleted).
class StreamContents {
 public:
  virtual bool WriteTo(DiskFile& stream) = 0;

 protected:
  ~StreamContents() {}
};

// Writes the stream named by the header's service data to the file, keeping the file's times
// and its read-only attribute. On a system without streams nothing happens at all. A rejected
// stream name gives the Warning code and writes nothing; a path too long for the buffer gives
// BadChecksum; a stream that cannot be created gives "Cannot create %s" and CreateFailed.
void RestoreStream(const FileHeader& header, const char* name, const char16_t* wideName, StreamContents& contents);
// The same with contents already unpacked into memory.
void RestoreStream(const FileHeader& header, const char* name, const char16_t* wideName, const uint8_t* data,
                   size_t size);

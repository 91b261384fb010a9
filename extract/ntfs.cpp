/*
 * Checks a security descriptor or a stream name taken from an archive, then applies it to a file
 * that has already been written. The descriptor path tests the file name and the bytes before it
 * asks for privileges, and the grant decides which parts are set. The stream path builds one wide
 * path, lifts the read-only attribute, writes the contents, then puts the times and attributes
 * back in that order. The two privilege flags are the only state kept between calls.
 */
#include "extract/ntfs.h"

#include <cstring>

#include "archive/headers.h"
#include "extract/output_file.h"
#include "platform/byte_order.h"
#include "platform/error_reporter.h"
#include "platform/extract_services.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/hooks.h"

namespace {

// Kept apart from the grant so that a refusal is remembered too and the system is not asked again
// for the next file.
bool privilegesRequested = false;
bool securityGranted = false;

// Self-relative layout: revision, padding, control (u16), then the offsets of owner, group,
// audit list and access list (u32 each, 0 for none).
constexpr uint32_t kDescriptorHeader = 20;
constexpr uint16_t kSelfRelative = 0x8000;

bool SidFits(const uint8_t* d, uint32_t size, uint32_t offset) {
  if (offset == 0) return true;
  // The offset is compared with size first, because the unsigned subtraction would wrap for an
  // offset past the end. The 8 bytes are the fixed part of a SID, which holds the count read next.
  if (offset < kDescriptorHeader || offset > size || size - offset < 8) return false;
  uint32_t count = d[offset + 1];
  // Each sub-authority takes 4 bytes, so a count of 5 needs 8 + 20 = 28 bytes from the offset on.
  return d[offset] == 1 && count <= 15 && size - offset >= 8 + 4 * count;
}

bool AclFits(const uint8_t* d, uint32_t size, uint32_t offset) {
  if (offset == 0) return true;
  if (offset < kDescriptorHeader || offset > size || size - offset < 8) return false;
  uint32_t aclSize = Load16Le(d + offset + 2);
  uint32_t aceCount = Load16Le(d + offset + 4);
  if (aclSize < 8 || aclSize > size - offset) return false;
  // at never exceeds aclSize, which keeps the subtractions below from wrapping. With aclSize 28,
  // one entry of 20 bytes moves at from 8 to 28; a second entry would find 0 bytes left and fail
  // the list.
  uint32_t at = 8;
  for (uint32_t i = 0; i < aceCount; i++) {
    if (aclSize - at < 4) return false;
    uint32_t aceSize = Load16Le(d + offset + at + 2);
    if (aceSize < 4 || aceSize > aclSize - at) return false;
    at += aceSize;
  }
  return true;
}

class MemoryContents final : public StreamContents {
 public:
  MemoryContents(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool WriteTo(DiskFile& stream) override {
    const uint8_t* p = data_;
    size_t left = size_;
    while (left > 0) {
      // Pieces of at most 1 GiB keep the length within int32_t: 0x50000000 bytes go out as
      // 0x40000000 and then 0x10000000.
      int32_t chunk = left > 0x40000000 ? 0x40000000 : static_cast<int32_t>(left);
      stream.Write(p, chunk);
      p += chunk;
      left -= static_cast<size_t>(chunk);
    }
    return true;
  }

 private:
  // Borrowed, not copied: the caller's buffer has to outlive this object.
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

void EnablePrivileges() {
  if (privilegesRequested) return;
  privilegesRequested = true;
  securityGranted = RequestSecurityPrivileges();
}

bool SecurityPrivilegeGranted() { return securityGranted; }

void ResetPrivilegesForTests() {
  privilegesRequested = false;
  securityGranted = false;
}

bool IsSelfRelativeDescriptor(const uint8_t* d, uint32_t size) {
  if (d == nullptr || size < kDescriptorHeader || d[0] != 1) return false;
  // Without this bit the four fields would be pointers rather than offsets, and the range checks
  // below would mean nothing.
  if ((Load16Le(d + 2) & kSelfRelative) == 0) return false;
  return SidFits(d, size, Load32Le(d + 4)) && SidFits(d, size, Load32Le(d + 8)) && AclFits(d, size, Load32Le(d + 12)) &&
         AclFits(d, size, Load32Le(d + 16));
}

void RestoreSecurity(const char* name, const char16_t* wideName, const uint8_t* descriptor, uint32_t size) {
  if (!SystemAppliesSecurity()) return;
  bool applied = false;
  if (OutputNameIsSafe(name, wideName) && IsSelfRelativeDescriptor(descriptor, size)) {
    EnablePrivileges();
    // Gives 0x7 without the privilege and 0xF with it; asking for the audit list ungranted could
    // make the whole call fail.
    uint32_t parts = kBasicSecurityParts | (securityGranted ? kAuditSecurityParts : 0);
    applied = SetFileSecurityDescriptor(name, wideName, parts, descriptor, size);
  }
  // Security that could not be applied shows no line (the module has no text for it); the
  // warning exit code stands.
  if (!applied) SetExitCode(Warning);
}

bool IsPlainStreamName(const uint8_t* units, size_t count) {
  if (units == nullptr || count < 2 || Load16Le(units) != ':') return false;
  size_t i = 1;
  for (; i < count; i++) {
    // A zero unit falls under the control characters, so a name cannot be cut short inside the
    // finished path.
    uint16_t c = Load16Le(units + 2 * i);
    if (c == ':') break;
    if (c < 0x20 || c == '\\' || c == '/') return false;
  }
  if (i == 1) return false;  // "::$DATA" is the file's own contents
  uint16_t last = Load16Le(units + 2 * (i - 1));
  if (last == '.' || last == ' ') return false;
  if (i == count) return true;
  static const char kDataType[] = ":$DATA";
  // For ":a:$DATA" the scan stops at i = 2 with count 8, leaving exactly the 6 units of the
  // suffix. Letters are raised to upper case below, so ":$data" matches as well.
  if (count - i != sizeof kDataType - 1) return false;
  for (size_t k = 0; k < sizeof kDataType - 1; k++) {
    uint16_t c = Load16Le(units + 2 * (i + k));
    if (c >= 'a' && c <= 'z') c = static_cast<uint16_t>(c - 0x20);
    if (c != static_cast<uint8_t>(kDataType[k])) return false;
  }
  return true;
}

StreamPathResult BuildStreamPath(const FileHeader& header, const char* name, const char16_t* wideName,
                                 char16_t* path) {
  path[0] = 0;
  // An odd last byte is dropped: 7 bytes give 3 units.
  size_t units = header.service_data.Length() / 2;
  if (!IsPlainStreamName(header.service_data.Data(), units)) return StreamNameRejected;
  char16_t file[kPathSize];
  if (wideName != nullptr && wideName[0] != 0) {
    WideCopyAtMost(file, wideName, kPathSize - 1);
    file[kPathSize - 1] = 0;
  } else if (name == nullptr || !ToWide(name, file, kPathSize)) {
    file[0] = 0;
  }
  if (!IsPlainRelativePathW(file, kSystemPathRules)) return StreamNameRejected;
  size_t length = 0;
  // File "a" with stream ":s" would otherwise become "a:s", which names drive a; it is built as
  // ".\a:s" instead.
  if (file[1] == 0) {
    path[0] = '.';
    path[1] = '\\';
    length = 2;
  }
  size_t fileLength = WideLength(file);
  // Equality is refused as well, which leaves one unit for the terminating zero.
  if (length + fileLength + units >= static_cast<size_t>(kStreamPathSize)) return StreamPathTooLong;
  std::memcpy(path + length, file, fileLength * sizeof(char16_t));
  length += fileLength;
  BytesLEToWide(header.service_data.Data(), path + length, static_cast<int>(units));
  path[length + units] = 0;
  return StreamPathBuilt;
}

void RestoreStream(const FileHeader& header, const char* name, const char16_t* wideName, StreamContents& contents) {
  // Systems without streams pass over every stream block silently, whatever it names.
  if (!SystemHasStreams()) return;
  char16_t path[kStreamPathSize];
  StreamPathResult built = BuildStreamPath(header, name, wideName, path);
  if (built == StreamNameRejected) {
    SetExitCode(Warning);
    return;
  }
  if (built == StreamPathTooLong) {
    SetExitCode(BadChecksum);
    return;
  }

  // Taken before anything is written, since this entry supplies the times and attributes restored
  // at the end.
  DirEntry found;
  bool exists = LookUp(name, wideName, &found);
  bool readOnly = exists && (found.attributes & AttributeReadOnly) != 0;
  if (readOnly) WriteAttributes(name, wideName, found.attributes & ~AttributeReadOnly);

  char narrowPath[kPathSize];
  if (!ToNarrow(path, narrowPath, kPathSize)) narrowPath[0] = 0;
  DiskFile stream;
  if (stream.CreateOrReport(narrowPath, path) && contents.WriteTo(stream)) stream.Close();

  if (exists) {
    // Writing a stream changes the file's own times.
    DiskFile file;
    if (file.Open(name, wideName, true, true)) {
      SetSystemFileTimes(file, found.systemTimes);
      file.Close();
    }
  }
  // Comes last because a read-only file would refuse to be opened for writing while its times are
  // being set.
  if (readOnly) WriteAttributes(name, wideName, found.attributes);
}

void RestoreStream(const FileHeader& header, const char* name, const char16_t* wideName, const uint8_t* data,
                   size_t size) {
  MemoryContents contents(data, size);
  RestoreStream(header, name, wideName, contents);
}

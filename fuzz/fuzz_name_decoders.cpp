// The name decoders of file headers and the name sanitizer over arbitrary bytes.
#include <cstring>
#include <vector>

#include "archive/wide_name.h"
#include "extract/ntfs.h"
#include "extract/output_file.h"
#include "platform/paths.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t maximum = 1 + (data[0] | ((data[1] & 3) << 8));  // 1..1024
  data += 2;
  size -= 2;

  // DecodeWideName: the narrow name is the part before the first NUL, as in a header.
  char narrow[1024] = {};
  size_t narrowLength = 0;
  while (narrowLength < size && narrowLength < 1023 && data[narrowLength] != 0) narrowLength++;
  std::memcpy(narrow, data, narrowLength);
  size_t rest = size > narrowLength + 1 ? size - narrowLength - 1 : 0;
  std::vector<uint8_t> encoded(data + size - rest, data + size);  // exactly the field, for ASan
  std::vector<char16_t> wide(maximum);
  DecodeWideName(narrow, encoded.data(), encoded.size(), wide.data(), maximum);
  size_t units = 0;
  while (units < maximum && wide[units] != 0) units++;
  if (units >= maximum) __builtin_trap();

  // Utf8ToWide into a buffer of the given size.
  std::vector<char> text(data, data + size);
  text.push_back(0);
  std::vector<char16_t> decoded(maximum);
  Utf8ToWide(text.data(), decoded.data(), static_cast<int>(maximum));

  // StripUnsafePrefix on the narrow and the decoded wide name.
  char safe[kPathSize];
  StripUnsafePrefix(narrow, safe);
  char16_t wideName[kPathSize] = {};
  for (size_t i = 0; i < units && i < kPathSize - 1; i++) wideName[i] = wide[i];
  char16_t safeWide[kPathSize];
  StripUnsafePrefixW(wideName, safeWide);
  StripUnsafePrefix(narrow, narrow);

  // What survives the sanitizer never starts at a root or a drive and never steps up
  // through a parent folder.
  const char* parts = safe;
  if (parts[0] == '\\' || parts[0] == '/' || (parts[0] != 0 && parts[1] == ':')) __builtin_trap();
  for (const char* p = parts;; p++) {
    const char* end = p;
    while (*end != 0 && *end != '\\' && *end != '/') end++;
    if (*end != 0 && end - p == 2 && p[0] == '.' && p[1] == '.') __builtin_trap();
    if (*end == 0) break;
    p = end;
  }

  // The checks of output names, stream names and security descriptors take any bytes.
  OutputNameIsSafe(safe, safeWide);
  OutputNameIsSafe(text.data(), nullptr);
  std::vector<uint8_t> descriptor(data, data + size);
  IsPlainStreamName(descriptor.data(), descriptor.size() / 2);  // UTF-16 units
  IsSelfRelativeDescriptor(descriptor.data(), static_cast<uint32_t>(descriptor.size()));
  return 0;
}

// The service blocks that follow a file, unpacked and handed to the NTFS restore steps.
#include <cstring>

#include "archive/archive_reader.h"
#include "archive/sub_block.h"
#include "extract/extract_options.h"
#include "extract/ntfs.h"
#include "platform/extract_services.h"

namespace {

// Unpacks the current service block straight into the stream file.
class ServiceBlockContents final : public StreamContents {
 public:
  explicit ServiceBlockContents(ArchiveReader& archive) : archive_(archive) {}
  bool WriteTo(DiskFile& stream) override { return UnpackSubBlock(archive_, nullptr, &stream); }

 private:
  ArchiveReader& archive_;
};

}  // namespace

void ApplyServiceBlock(ExtractOptions& options, ArchiveReader& archive, const char* name, const char16_t* wideName) {
  const FileHeader& header = archive.service_header;
  if (std::strcmp(header.name, "ACL") == 0) {
    if (!options.restore_security || !SystemAppliesSecurity()) return;
    ByteBlock descriptor;
    // Unpacking failures have their own codes and no message.
    if (!UnpackSubBlock(archive, &descriptor, nullptr)) return;
    RestoreSecurity(name, wideName, descriptor.Data(), static_cast<uint32_t>(descriptor.Length()));
  } else if (std::strcmp(header.name, "STM") == 0) {
    ServiceBlockContents contents(archive);
    RestoreStream(header, name, wideName, contents);
  }
}

// zef: the archive tool. "zef l ARCHIVE" lists the entries of an archive or of a
// self-extracting executable.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/archive_reader.h"
#include "crypt/crc32.h"
#include "platform/error_reporter.h"
#include "platform/text.h"
#include "sfx/console/console_hooks.h"

namespace {

const char kUsage[] =
    "usage: zef l [-pPASSWORD | -p PASSWORD | -p-] [-inul] ARCHIVE\n"
    "  l        list the entries of an archive or a self-extracting file\n"
    "  -p       password of encrypted headers; -p- never asks for one\n"
    "  -inul    no messages\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return FatalError;
}

std::string Attributes(const FileHeader& h) {
  char text[32];
  if (h.host_system <= 2) {
    const uint32_t a = h.attributes;
    std::snprintf(text, sizeof text, "%c%c%c%c%c", (a & 0x10) || h.IsDirectory() ? 'D' : '.', (a & 0x01) ? 'R' : '.',
                  (a & 0x02) ? 'H' : '.', (a & 0x04) ? 'S' : '.', (a & 0x20) ? 'A' : '.');
  } else if (h.host_system == 3) {
    std::snprintf(text, sizeof text, "%07" PRIo32, h.attributes);
  } else {
    std::snprintf(text, sizeof text, "0x%08" PRIX32, h.attributes);
  }
  return text;
}

std::string Method(const FileHeader& h) {
  char text[32];
  if (h.method == kMethodStored)
    std::snprintf(text, sizeof text, "stored v%u", h.version_needed);
  else
    std::snprintf(text, sizeof text, "m%d v%u", h.method - 0x30, h.version_needed);
  return text;
}

std::string Flags(const FileHeader& h) {
  std::string f;
  if (h.block_flags & FileSplitBefore) f += '<';
  if (h.block_flags & FileSplitAfter) f += '>';
  if (h.block_flags & FileEncrypted) f += '*';
  if (h.block_flags & FileSolid) f += 's';
  if (h.block_flags & FileVersion) f += 'v';
  return f.empty() ? "-" : f;
}

// The ANSI form of the entry name.
std::string EntryName(const FileHeader& h) {
  char name[1024] = {};
  if ((h.block_flags & FileUnicodeName) && h.wide_name[0] != 0 && ToNarrow(h.wide_name, name, sizeof name))
    return name;
  OemToAnsi(h.name, name, sizeof name);
  return name;
}

int List(ArchiveReader& reader, const char* archive) {
  std::printf("Archive: %s%s\n", archive, reader.archive_offset ? " (self-extracting)" : "");
  std::printf("%-6s %12s %12s  %-19s  %-10s %-5s %s\n", "Attr", "Size", "Packed", "Modified", "Method", "Flags",
              "Name");
  const char rule[] = "--------------------------------------------------------------------------------";
  std::printf("%s\n", rule);
  uint64_t files = 0, folders = 0, size = 0, packed = 0;
  bool comment = reader.has_comment, nextVolume = false;
  while (reader.ReadBlockHeader() > 0) {
    uint8_t type = reader.current_block_type;
    if (type == FileBlock) {
      FileHeader& h = reader.file_header;
      const TimeRecord& t = h.modification_time;
      std::printf("%-6s %12" PRIu64 " %12" PRIu64 "  %04d-%02d-%02d %02d:%02d:%02d  %-10s %-5s %s\n",
                  Attributes(h).c_str(), h.full_unpacked_size, h.full_packed_size, t.year, t.month, t.day, t.hour,
                  t.minute, t.second, Method(h).c_str(), Flags(h).c_str(), EntryName(h).c_str());
      if (h.IsDirectory()) {
        folders++;
      } else {
        files++;
        size += h.full_unpacked_size;
      }
      packed += h.full_packed_size;
    } else if (type == ServiceBlock) {
      if (std::strcmp(reader.service_header.name, "CMT") == 0) comment = true;
    } else if (type == EndBlock) {
      nextVolume = (reader.end_header.block_flags & EndNextVolume) != 0;
      break;
    }
    reader.SeekToNextBlock();
  }
  std::printf("%s\n", rule);
  std::printf("%" PRIu64 " files, %" PRIu64 " folders, %" PRIu64 " bytes, %" PRIu64 " packed%s%s%s%s\n", files,
              folders, size, packed, comment ? ", comment" : "", reader.is_solid ? ", solid" : "",
              reader.is_volume ? ", volume" : "", nextVolume ? ", continues in the next volume" : "");
  return GetExitCode();
}

}  // namespace

int main(int argc, char** argv) {
  ConsoleHooks hooks;
  SetHooks(&hooks);
  BuildCrc32Table();
  ResetReporter();

  if (argc < 2 || std::strcmp(argv[1], "l") != 0) return Usage();
  const char* archive = nullptr;
  for (int i = 2; i < argc; i++) {
    const char* a = argv[i];
    if (std::strncmp(a, "-p", 2) == 0 && archive == nullptr) {
      if (std::strcmp(a, "-p-") == 0) {
        hooks.RefusePasswords();
      } else if (a[2] != 0) {
        hooks.SetPresetPassword(a + 2);
      } else {
        if (++i >= argc) return Usage();
        hooks.SetPresetPassword(argv[i]);
      }
    } else if (std::strcmp(a, "-inul") == 0 && archive == nullptr) {
      hooks.SetQuiet(true);
    } else if (archive == nullptr) {
      archive = a;
    } else {
      return Usage();
    }
  }
  if (archive == nullptr) return Usage();

  int result;
  {
    ArchiveReader reader;
    if (!reader.OpenOrReport(archive)) {
      SetExitCode(OpenFailed);
      result = GetExitCode();
    } else if (!reader.CheckArchive(false)) {
      ReportError(reader.Name(), LoadText(120));
      reader.Close();
      SetExitCode(FatalError);
      result = GetExitCode();
    } else if (!reader.IsOpen()) {
      result = GetExitCode();  // an encrypted header failed its check
    } else {
      result = List(reader, archive);
    }
  }
  std::memset(shellState.password, 0, sizeof shellState.password);
  SetHooks(nullptr);
  return result;
}

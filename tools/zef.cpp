// zef: the archive tool. "zef l ARCHIVE" lists the entries of an archive or of a
// self-extracting executable, "zef x ARCHIVE [DESTINATION]" extracts it (with every volume
// that follows) and "zef t ARCHIVE" decodes and checks every entry without writing anything.
//
// Extraction writes relative to the current folder, as the module does: the tool creates the
// destination when it is missing and makes it the current folder before the run, so archived
// names are always checked as names inside it.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/archive_reader.h"
#include "archive/volume.h"
#include "crypt/crc32.h"
#include "extract/extractor.h"
#include "platform/error_reporter.h"
#include "platform/file_system.h"
#include "platform/file_writer.h"
#include "platform/secret.h"
#include "platform/text.h"
#include "sfx/console/console_hooks.h"

namespace {

const char kUsage[] =
    "usage: zef l [switches] ARCHIVE\n"
    "       zef x [switches] ARCHIVE [DESTINATION]\n"
    "       zef t [switches] ARCHIVE\n"
    "  l        list the entries of an archive or a self-extracting file\n"
    "  x        extract with full paths into DESTINATION (default: the current folder),\n"
    "           which is created when missing; every volume of a set is read\n"
    "  t        test: decode and check every entry, write nothing\n"
    "switches:\n"
    "  -pPASSWORD, -p PASSWORD  the password of encrypted entries and headers\n"
    "  -p-      never ask for a password\n"
    "  -y       answer yes to every replace question\n"
    "  -o+      replace existing files without asking\n"
    "  -o-      keep existing files without asking\n"
    "  -inul    no messages and no questions\n"
    "  --       no switches follow\n";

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

// text as it may reach a terminal: control characters in caret form.
std::string Showable(const std::string& text) {
  std::string shown(text.size() * 2 + 1, '\0');
  ShowableText(text.c_str(), &shown[0], shown.size());
  shown.resize(std::strlen(shown.c_str()));
  return shown;
}

// A comment keeps its line breaks; every other control character is shown in caret form.
std::string ShowableComment(const char* text, size_t length) {
  std::string shown, line;
  for (size_t i = 0; i < length; i++) {
    if (text[i] == '\n' || (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n')) {
      if (text[i] == '\r') i++;
      shown += Showable(line) + "\n";
      line.clear();
    } else if (text[i] == 0) {
      line += "^@";
    } else {
      line += text[i];
    }
  }
  return shown + Showable(line);
}

// The ANSI form of the entry name, as it may be shown.
std::string EntryName(const FileHeader& h) {
  char name[1024] = {};
  if ((h.block_flags & FileUnicodeName) && h.wide_name[0] != 0 && ToNarrow(h.wide_name, name, sizeof name))
    return Showable(name);
  OemToAnsi(h.name, name, sizeof name);
  return Showable(name);
}

int List(ArchiveReader& reader, const char* archive) {
  std::printf("Archive: %s%s\n", Showable(archive).c_str(), reader.archive_offset ? " (self-extracting)" : "");
  {
    ByteBlock text;
    if (reader.ReadComment(text, nullptr))
      std::printf("Comment:\n%s\n",
                  ShowableComment(reinterpret_cast<const char*>(text.Data()), text.Length()).c_str());
  }
  std::printf("%-6s %12s %12s  %-19s  %-10s %-5s %s\n", "Attr", "Size", "Packed", "Modified", "Method", "Flags",
              "Name");
  const char rule[] = "--------------------------------------------------------------------------------";
  std::printf("%s\n", rule);
  uint64_t files = 0, folders = 0, size = 0, packed = 0, volumes = 1;
  bool comment = reader.has_comment, nextVolume = false;
  while (reader.ReadBlockHeader() > 0) {
    uint8_t type = reader.current_block_type;
    if (type == EndBlock && (reader.end_header.block_flags & EndNextVolume) != 0) {
      // The set goes on as extraction reads it: the next volume's entries follow.
      if (!SwitchToNextVolume(reader, nullptr, 'L')) {
        SetExitCode(Warning);
        nextVolume = true;
        break;
      }
      volumes++;
      std::printf("Volume: %s\n", Showable(reader.Name()).c_str());
      reader.Seek(reader.current_block_position, SeekStart);
      continue;
    }
    if (type == FileBlock) {
      FileHeader& h = reader.file_header;
      const TimeRecord& t = h.modification_time;
      std::printf("%-6s %12" PRIu64 " %12" PRIu64 "  %04d-%02d-%02d %02d:%02d:%02d  %-10s %-5s %s\n",
                  Attributes(h).c_str(), h.full_unpacked_size, h.full_packed_size, t.year, t.month, t.day, t.hour,
                  t.minute, t.second, Method(h).c_str(), Flags(h).c_str(), EntryName(h).c_str());
      // A part that continues an entry of the previous volume is not counted again.
      if ((h.block_flags & FileSplitBefore) == 0) {
        if (h.IsDirectory()) {
          folders++;
        } else {
          files++;
          size += h.full_unpacked_size;
        }
      }
      packed += h.full_packed_size;
    } else if (type == ServiceBlock) {
      if (std::strcmp(reader.service_header.name, "CMT") == 0) comment = true;
    } else if (type == EndBlock) {
      break;
    }
    reader.SeekToNextBlock();
  }
  std::printf("%s\n", rule);
  char setText[48] = "";
  if (volumes > 1) std::snprintf(setText, sizeof setText, ", %" PRIu64 " volumes", volumes);
  std::printf("%" PRIu64 " files, %" PRIu64 " folders, %" PRIu64 " bytes, %" PRIu64 " packed%s%s%s%s%s\n", files,
              folders, size, packed, comment ? ", comment" : "", reader.is_solid ? ", solid" : "",
              reader.is_volume ? ", volume" : "", setText, nextVolume ? ", continues in the next volume" : "");
  return GetExitCode();
}

int ListArchive(const char* archive) {
  ArchiveReader reader;
  if (!reader.OpenOrReport(archive)) {
    SetExitCode(OpenFailed);
    return GetExitCode();
  }
  // A main header that fails its CRC is reported and read anyway, as extraction does.
  if (!reader.CheckArchive(true)) {
    ReportError(reader.Name(), LoadText(TextUnknownFormat));
    reader.Close();
    SetExitCode(FatalError);
    return GetExitCode();
  }
  if (!reader.IsOpen()) return GetExitCode();  // an encrypted header failed its check
  return List(reader, archive);
}

int ExtractTo(const char* archive, const char* destination, bool testOnly) {
  char fullArchive[1024];
  FullPath(archive, fullArchive);
  if (destination != nullptr && !testOnly) {
    MakeFolderChain(destination, nullptr, false);
    if (!SetCurrentFolder(destination)) {
      ReportError(nullptr, LoadText(TextCannotCreateFolder), destination);
      SetExitCode(CreateFailed);
      return GetExitCode();
    }
  }
  CatchConsoleBreaks();
  // Small files are written on a second thread while the next ones are decoded; the line of
  // each file and the progress wait for the files before them, so that a failed write is
  // still shown right after its own file's line.
  if (!testOnly) StartDeferredWrites();
  RunExtraction(fullArchive, nullptr, testOnly);
  StopDeferredWrites();
  if (shellState.runState != Running) SetExitCode(UserBreak);
  return GetExitCode();
}

}  // namespace

int main(int argc, char** argv) {
  ConsoleHooks hooks;
  SetHooks(&hooks);
  BuildCrc32Table();
  ResetReporter();

  if (argc < 2) return Usage();
  const char* command = argv[1];
  bool list = std::strcmp(command, "l") == 0;
  bool extract = std::strcmp(command, "x") == 0;
  bool test = std::strcmp(command, "t") == 0;
  if (!list && !extract && !test) return Usage();

  const char* names[2] = {nullptr, nullptr};
  int nameCount = 0;
  bool switches = true;
  for (int i = 2; i < argc; i++) {
    const char* a = argv[i];
    if (switches && a[0] == '-') {
      if (std::strcmp(a, "--") == 0) {
        switches = false;
      } else if (std::strcmp(a, "-p-") == 0) {
        hooks.RefusePasswords();
      } else if (std::strncmp(a, "-p", 2) == 0) {
        char* password = a[2] != 0 ? argv[i] + 2 : nullptr;
        if (password == nullptr) {
          if (++i >= argc) return Usage();
          password = argv[i];
        }
        // The shell's password is the one copy; the command line's is wiped.
        hooks.SetPresetPassword(password);
        WipeSecret(password, std::strlen(password));
      } else if (std::strcmp(a, "-inul") == 0) {
        hooks.SetQuiet(true);
      } else if (std::strcmp(a, "-y") == 0 || std::strcmp(a, "-o+") == 0) {
        shellState.overwriteAll = true;
        shellState.skipAllExisting = false;
      } else if (std::strcmp(a, "-o-") == 0) {
        shellState.skipAllExisting = true;
        shellState.overwriteAll = false;
      } else {
        return Usage();
      }
      continue;
    }
    if (nameCount == (extract ? 2 : 1)) return Usage();
    names[nameCount++] = a;
  }
  if (names[0] == nullptr) return Usage();

  int result;
  if (list) {
    result = ListArchive(names[0]);
  } else {
    hooks.SetTesting(test);
    hooks.SetProgress(true);
    result = ExtractTo(names[0], names[1], test);
    hooks.Finish();
  }
  shellState.password.Wipe();
  SetHooks(nullptr);
  return result;
}

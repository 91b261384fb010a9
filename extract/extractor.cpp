#include "extract/extractor.h"

#include <cstring>

#include "archive/archive_reader.h"
#include "archive/headers.h"
#include "archive/volume.h"
#include "crypt/crc32.h"
#include "extract/extract_options.h"
#include "extract/name_masks.h"
#include "extract/ntfs.h"
#include "extract/output_file.h"
#include "platform/disk_file.h"
#include "platform/error_reporter.h"
#include "platform/extract_services.h"
#include "platform/file_system.h"
#include "platform/file_writer.h"
#include "platform/heap.h"
#include "platform/hooks.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "unpack/filter_scheduler.h"
#include "unpack/format/lz_format.h"
#include "unpack/lz_decoder.h"

namespace {

constexpr char kOperationExtract = 'X';
constexpr uint64_t kReserveLengthFrom = 1u << 20;  // files this large get their length reserved
// New files up to this size are gathered in memory and handed to the deferred writer.
constexpr uint64_t kDeferUpTo = 256u << 10;

// prefix + name into destination (size elements); false, leaving it empty, when it does not fit.
bool JoinName(char* destination, size_t size, const char* prefix, const char* name) {
  size_t a = std::strlen(prefix), b = std::strlen(name);
  // Emptied before the length check, so that a refused join shows as an empty string; the
  // reporting code tests for that and falls back to the entry's own name.
  destination[0] = 0;
  // One element stays free for the terminator: with size 1025, lengths adding up to 1024 fit and
  // 1025 do not.
  if (a + b >= size) return false;
  std::memcpy(destination, prefix, a);
  std::memcpy(destination + a, name, b + 1);
  return true;
}

bool JoinWideName(char16_t* destination, size_t size, const char16_t* prefix, const char16_t* name) {
  size_t a = WideLength(prefix), b = WideLength(name);
  destination[0] = 0;
  if (a + b >= size) return false;
  std::memcpy(destination, prefix, a * sizeof(char16_t));
  std::memcpy(destination + a, name, (b + 1) * sizeof(char16_t));
  return true;
}

// The test command writes nothing, but it reports a name that extraction would refuse with
// the same lines and code: the name itself, and for a file the name with its unusable
// characters replaced when that one is refused too.
void ReportRefusedName(const char* archiveName, const char* destinationName, const char16_t* wideName,
                       bool nameFits, const char* entryName, int folderMessage) {
  // Windows itself refuses the characters that NameIsUsable rejects.
  bool systemRefuses = kSystemPathRules == PathRulesWindows && !NameIsUsable(destinationName);
  if (nameFits && OutputNameIsSafe(destinationName, wideName) && !systemRefuses) return;
  const char* shown = destinationName[0] != 0 ? destinationName : entryName;
  if (folderMessage != 0) {
    ReportError(archiveName, LoadText(folderMessage), shown);
    SetExitCode(CreateFailed);
    return;
  }
  ReportCreateError(nameFits ? destinationName : entryName);
  SetExitCode(CreateFailed);
  // A second line appears only where ExtractFile would try again with replaced characters. A name
  // that is too long, or whose characters are usable, gets no such retry there.
  if (!nameFits || NameIsUsable(destinationName)) return;
  char replaced[kPathSize];
  CopyAtMost(replaced, destinationName, kPathSize - 1);
  replaced[kPathSize - 1] = 0;
  ReplaceBadChars(replaced, true);
  if (!OutputNameIsSafe(replaced, nullptr)) ReportCreateError(replaced);
}

}  // namespace

Extractor::Extractor()
    : decoder(nullptr),
      window(nullptr),
      files_extracted(0),
      archive_name(),
      wide_archive_name(),
      previous_extracted(false),
      stop_at_next_file(false),
      destination_name(),
      wide_destination_name(),
      password_cancelled(false),
      test_only(false) {
  decoder = New<LzDecoder>(&stream);
  if (decoder == nullptr) ReportMemoryError();
  // Cleared by the heap: a distance beyond the decoded data finds zeros, and a small archive
  // never maps the pages it does not reach (clearing 4 MB took 1.6 ms under Wine).
  window = static_cast<uint8_t*>(AllocateCleared(kWindowSize));
  if (window == nullptr) ReportMemoryError();
  decoder->SetWindow(window);
}

Extractor::~Extractor() {
  Delete(decoder);
  Free(window);
}

void RunExtraction(const char* archivePath, const char16_t* wideArchivePath, bool testOnly) {
  BuildCrc32Table();
  ResetReporter();

  ExtractOptions options;
  std::strcpy(options.command, "X");
  options.file_masks.Add("*");
  options.archive_names.Add(archivePath, wideArchivePath);
  options.restore_security = true;

  Extractor* extractor = New<Extractor>();
  if (extractor == nullptr) ReportMemoryError();
  extractor->password_cancelled = false;
  extractor->test_only = testOnly;
  extractor->stream.operationLetter = options.command[0];

  options.archive_names.Rewind();
  while (options.archive_names.NextName(extractor->archive_name, extractor->wide_archive_name,
                                        static_cast<int>(sizeof extractor->wide_archive_name / sizeof(char16_t)))) {
    extractor->ExtractArchive(options);
  }
  FinishDeferredWrites();
  if (extractor->files_extracted == 0) SetExitCode(Warning);
  Delete(extractor);
}

void Extractor::ExtractArchive(ExtractOptions& options) {
  ArchiveReader* archive = New<ArchiveReader>();
  if (archive == nullptr) ReportMemoryError();
  if (!archive->OpenOrReport(archive_name, wide_archive_name)) {
    SetExitCode(OpenFailed);
    Delete(archive);
    return;
  }
  if (!archive->CheckArchive(true)) {
    if (HasExtension(archive_name, "zef")) SetExitCode(Warning);
    Delete(archive);
    return;
  }
  if (!archive->IsOpen()) {
    Delete(archive);
    return;
  }

  stream.volumeLength = static_cast<uint64_t>(archive->GetLength());
  stream.continuesInNextVolume = false;
  // The extractor is reused for the next archive. Left set, this flag would let a service block at
  // its start be applied to the last file of the archive before.
  previous_extracted = false;
  stop_at_next_file = false;

  for (;;) {
    // Each turn reads a header from the current position, so a handler that returns true must
    // first have moved the archive to the next block.
    int n = archive->ReadBlockHeader();
    if (!ExtractEntry(options, *archive, n)) break;
  }
  Delete(archive);
}

bool Extractor::ExtractEntry(ExtractOptions& options, ArchiveReader& archive, int headerSize) {
  if (headerSize <= 0) {
    if (!stream.continuesInNextVolume) return false;
    if (!SwitchToNextVolume(archive, nullptr, kOperationExtract)) {
      SetExitCode(Warning);
      return false;
    }
    stop_at_next_file = false;
  }

  switch (archive.current_block_type) {
    case FileBlock:
      break;
    case StopBlockOld:
    case StopBlock:
      stop_at_next_file = true;
      archive.SeekToNextBlock();
      return true;
    case ServiceBlock:
      if (std::strcmp(archive.service_header.name, "AV") == 0) stop_at_next_file = true;
      if (previous_extracted) {
        // It works on the file by name: the file must be complete.
        FinishDeferredWrites();
        ApplyServiceBlock(options, archive, destination_name,
                          wide_destination_name[0] != 0 ? wide_destination_name : nullptr);
      }
      // Whatever the service block's unpacking read, the next block follows its data.
      if (archive.IsOpen()) archive.SeekToNextBlock();
      return true;
    case EndBlock:
      if ((archive.end_header.block_flags & EndNextVolume) == 0) return false;
      if (!SwitchToNextVolume(archive, nullptr, kOperationExtract)) {
        SetExitCode(Warning);
        return false;
      }
      stop_at_next_file = false;
      // The loop reads the block that the switch found in the new volume once more.
      archive.Seek(archive.current_block_position, SeekStart);
      return true;
    default:
      archive.SeekToNextBlock();
      return true;
  }

  FileHeader& header = archive.file_header;
  previous_extracted = false;
  if (stop_at_next_file) return false;

  OemToAnsi(header.name, header.name, sizeof header.name);
  char entryName[kPathSize];
  char16_t entryWideName[kPathSize];
  std::memcpy(entryName, header.name, sizeof entryName);
  entryName[kPathSize - 1] = 0;
  entryWideName[0] = 0;

  // Only an older version of a file needs the exact comparison (a system call per entry).
  bool exact = false;
  const bool versioned = (header.block_flags & FileVersion) != 0;
  bool matched = MatchEntry(options, header, versioned ? &exact : nullptr) != 0;

  bool useWide = (header.block_flags & FileUnicodeName) != 0;
  if (useWide) {
    StripUnsafePrefixW(header.wide_name, entryWideName);
    char narrow[kPathSize];
    if (ToNarrow(entryWideName, narrow, kPathSize) && NameIsUsable(narrow)) std::memcpy(entryName, narrow, sizeof narrow);
    // An empty wide name would leave only the extract path in the wide destination.
    if (entryWideName[0] == 0) useWide = false;
  }
  StripUnsafePrefix(entryName, entryName);

  if (header.IsVolumeLabel()) {
    // A label carries no file; its data, if any, is not taken for the next header.
    archive.SeekToNextBlock();
    return true;
  }
  if (versioned && !exact) matched = false;
  header.NormalizeAttributes();

  stream.continuesInNextVolume = (header.block_flags & FileSplitAfter) != 0;
  stream.nextVolumeMissing = false;
  archive.Seek(archive.next_block_position - static_cast<int64_t>(header.full_packed_size), SeekStart);

  bool extract = false;
  bool skipSolid = false;
  bool nameFits = true;
  if (!matched) {
    skipSolid = archive.is_solid;
  }
  if (matched || skipSolid) {
    if (!OnFileStart(entryName, skipSolid)) return false;

    if ((header.block_flags & FileEncrypted) && archive.password.empty()) {
      if (!AskPassword(PasswordForEntry, entryName, archive.password.data())) {
        archive.password.Wipe();
        LogError(nullptr);
        LogError(LoadText(TextWrongPassword), entryName);
        password_cancelled = true;
        return false;
      }
      archive.password.data()[archive.password.size() - 1] = 0;
    }

    nameFits = JoinName(destination_name, sizeof destination_name, options.extract_path, entryName);
    wide_destination_name[0] = 0;
    if (useWide) {
      char16_t widePath[kPathSize];
      if (options.wide_extract_path[0] != 0) {
        WideCopy(widePath, options.wide_extract_path);
      } else if (!ToWide(options.extract_path, widePath, kPathSize)) {
        widePath[0] = 0;
        nameFits = false;
      }
      if (!JoinWideName(wide_destination_name, sizeof wide_destination_name / sizeof(char16_t), widePath,
                        entryWideName))
        nameFits = false;
    }

    extract = !skipSolid && (header.block_flags & FileSplitBefore) == 0;
    if (!IsLzVersion(header.version_needed) && header.method != kMethodStored) {
      ReportError(archive.Name(), LoadText(TextUnknownMethod), entryName);
      extract = false;
      SetExitCode(Warning);
    }

    if (header.IsDirectory()) return ExtractFolder(archive, extract, skipSolid, nameFits);
    if (!ExtractFile(options, archive, entryName, extract, skipSolid, nameFits)) return false;
    return true;
  }

  if (stream.nextVolumeMissing || !archive.IsOpen()) return false;
  if (!archive.is_solid) archive.SeekToNextBlock();
  return true;
}

bool Extractor::ExtractFolder(ArchiveReader& archive, bool extract, bool skipSolid, bool nameFits) {
  FileHeader& header = archive.file_header;
  // A folder holds no data; anything stored after its header is not read as the next block.
  archive.SeekToNextBlock();
  if (!extract || skipSolid) return true;
  files_extracted++;
  if (test_only) {
    ReportRefusedName(archive.Name(), destination_name, wide_destination_name, nameFits, header.name, 111);
    return true;
  }

  char16_t* wide = wide_destination_name;
  // Folders are made here, not through the output file step: the same containment rule applies.
  if (!nameFits || !OutputNameIsSafe(destination_name, wide)) {
    ReportError(archive.Name(), LoadText(TextCannotCreateFolder), destination_name[0] != 0 ? destination_name : header.name);
    SetExitCode(CreateFailed);
    return true;
  }

  // A folder stays when the program ends: none is made before the files ahead of it are
  // written (a failure among them ends the program before the folder would exist).
  FinishDeferredWrites();
  // A link planted under the folder's name is replaced by the folder itself: what the archive
  // puts in the folder must not land wherever the link points.
  RemoveLink(destination_name, wide);
  int r = MakeFolder(destination_name, wide, header.attributes);
  bool exists = false;
  if (r != MakeFolderDone) {
    exists = Exists(destination_name, wide);
    if (exists && !IsFolderAttr(ReadAttributes(destination_name, wide))) {
      bool rejected = false;
      CreateOutputFile(nullptr, destination_name, wide, &rejected, header.full_unpacked_size, header.dos_time);
      exists = false;
    }
    if (OutputNameIsSafe(destination_name, wide)) {
      MakeFolderChain(destination_name, wide, true);
      r = MakeFolder(destination_name, wide, header.attributes);
      if (r != MakeFolderDone) exists = IsFolderAttr(ReadAttributes(destination_name, wide));
    }
  }
  if (r == MakeFolderDone) {
    previous_extracted = true;
  } else if (exists) {
    WriteAttributes(destination_name, wide, header.attributes);
    previous_extracted = true;
  } else {
    ReportError(archive.Name(), LoadText(TextCannotCreateFolder), destination_name);
    SetExitCode(CreateFailed);
  }
  if (previous_extracted) SetFolderTimes(destination_name, &header.modification_time, nullptr, nullptr);
  return true;
}

bool Extractor::ExtractFile(ExtractOptions& options, ArchiveReader& archive, const char* entryName, bool extract,
                            bool skipSolid, bool nameFits) {
  FileHeader& header = archive.file_header;
  DiskFile* output = New<DiskFile>();
  if (output == nullptr) ReportMemoryError();
  bool test = test_only;

  if (extract && !test) {
    bool rejected = false;
    if (!nameFits) {
      extract = false;
      ReportCreateError(entryName);
      SetExitCode(CreateFailed);
    } else if (!CreateOutputFile(output, destination_name, wide_destination_name, &rejected,
                                 header.full_unpacked_size, header.dos_time)) {
      extract = false;
      if (!rejected) {
        ReportCreateError(destination_name);
        SetExitCode(CreateFailed);
        if (!NameIsUsable(destination_name)) {
          ReplaceBadChars(destination_name, true);
          wide_destination_name[0] = 0;
          if (OutputNameIsSafe(destination_name, nullptr)) MakeFolderChain(destination_name, nullptr, true);
          if (CreateOutputFile(output, destination_name, nullptr, &rejected, header.full_unpacked_size,
                               header.dos_time))
            extract = true;
          else
            ReportCreateError(destination_name);
        }
      }
    }
  }

  if (extract && test && !skipSolid)
    ReportRefusedName(archive.Name(), destination_name, wide_destination_name, nameFits, entryName, 0);

  if (!extract && archive.is_solid) {
    skipSolid = true;
    test = true;
    extract = true;
  }

  if (extract) {
    if (!skipSolid) {
      if (!test && output->IsDeviceOrPipe()) ReportWriteError(destination_name);
      files_extracted++;
    }

    stream.packedBytesRead = 0;
    stream.unpackedBytesWritten = 0;
    stream.unpackedCrc = 0xFFFFFFFF;
    stream.packedCrc = 0xFFFFFFFF;
    const bool encrypted = (header.block_flags & FileEncrypted) != 0;
    stream.SetCipher(encrypted ? header.version_needed : 0, archive.password.data(),
                     (header.block_flags & FileSalt) ? header.salt : nullptr, header.version_needed >= 36);
    stream.packedBytesLeft = static_cast<int64_t>(header.full_packed_size);
    stream.SetEndpoints(&archive, output);
    stream.testMode = test;
    stream.skipUnpackedCrc = skipSolid;

    const uint64_t unpacked = header.full_unpacked_size;
    const uint64_t packed = header.full_packed_size;
    // Room for a large file is asked for at once (the file system can place it in one
    // piece); a small file is written in a few writes anyway, and the reservation would only
    // add a truncate and its seeks.
    if (!test && !archive.broken_file_header && unpacked >= kReserveLengthFrom && unpacked / 2048 < packed &&
        (unpacked < 100000000 || static_cast<uint64_t>(archive.GetLength()) > packed))
      output->ReserveLength(static_cast<int64_t>(unpacked));

    // A small new file is decoded into memory; the system calls of its writing can then run
    // on the deferred writer while the next file is decoded.
    uint8_t* gathered = nullptr;
    if (!test && !skipSolid && output->IsFresh() && unpacked <= kDeferUpTo &&
        (header.block_flags & (FileSplitBefore | FileSplitAfter)) == 0 && DeferredWritesOn()) {
      gathered = static_cast<uint8_t*>(Allocate(unpacked > 0 ? static_cast<size_t>(unpacked) : 1));
      stream.SetGatherTarget(gathered, static_cast<uint32_t>(unpacked));
    } else if (!test && !skipSolid) {
      // The files queued are written while this one is decoded, and the lines held behind
      // them (this file's among them) come out meanwhile.
      StartQueuedWrites();
    }

    decoder->filters->limitReached = false;
    if ((header.block_flags & FileSplitBefore) == 0) {
      if (header.method == kMethodStored) {
        stream.CopyStored(static_cast<int64_t>(unpacked));
      } else {
        decoder->SetDestinationSize(unpacked);
        decoder->DecodeFile(header.version_needed, (header.block_flags & FileSolid) != 0);
      }
    }
    if (archive.IsOpen()) archive.SeekToNextBlock();
    // The stream no longer points at the output once it is gone.
    stream.destinationFile = nullptr;

    bool broken = false;
    // A stream that passed the filter memory limits was stopped; that, not its CRC, is the fault.
    if (decoder->filters->limitReached) {
      ReportError(archive.Name(), LoadText(TextFilterLimit), entryName);
      broken = true;
      SetExitCode(BadChecksum);
      OnDamageReported();
    } else if (!skipSolid && stream.unpackedCrc != ~archive.file_header.data_crc) {
      // After a volume switch the header is that of the last part, which holds the file's CRC.
      if (archive.file_header.block_flags & FileEncrypted)
        ReportError(archive.Name(), LoadText(TextEncryptedCrcFailed), entryName);
      else
        ReportError(archive.Name(), LoadText(TextCrcFailed), entryName);
      broken = true;
      SetExitCode(BadChecksum);
      OnDamageReported();
    }
    if (!test && !broken) {
      const FileHeader& last = archive.file_header;
      const TimeRecord* modification = options.set_modification_time ? &last.modification_time : nullptr;
      const TimeRecord* creation = options.set_creation_time ? &last.creation_time : nullptr;
      const TimeRecord* access = options.set_access_time ? &last.access_time : nullptr;
      if (stream.gatherBlock != nullptr) {
        uint64_t times[3];
        int given = DiskFile::SystemTimesOf(modification, creation, access, times);
        if (DeferFile(output, gathered, stream.gatheredBytes, times, given, last.attributes)) {
          output = nullptr;
          gathered = nullptr;
        } else {
          output->Write(gathered, static_cast<int32_t>(stream.gatheredBytes));
        }
      }
      if (output != nullptr) {
        // A file written directly is complete only once the files queued before it are:
        // a failure among them, not taken up, ends the program before this one stays.
        FinishDeferredWrites();
        output->SetTimes(modification, creation, access);
        output->Close();
        output->SetAttributes(last.attributes);
      }
      previous_extracted = true;
    }
    stream.SetGatherTarget(nullptr, 0);
    Free(gathered);
  }
  Delete(output);

  if (stream.nextVolumeMissing || !archive.IsOpen()) return false;
  if (!extract && !archive.is_solid) archive.SeekToNextBlock();
  return true;
}

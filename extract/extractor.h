// The extraction driver: walks an archive block by block, decides for each entry whether and
// where it is written, creates folders and output files, runs the packed data through the
// stream and the decoder, checks the CRC-32, restores times and attributes, applies the
// security and stream blocks that follow a written entry, and follows a multi-volume set.
//
// Entries are written relative to the current folder (after the options' extract path, which
// the module leaves empty): the caller makes the destination the current folder first.
#pragma once

#include <cstdint>

#include "archive/packed_data_stream.h"

class ArchiveReader;
class LzDecoder;
struct ExtractOptions;

class Extractor {
 public:
  Extractor();
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Extracts the archive named in archive_name (and its following volumes).
  void ExtractArchive(ExtractOptions& options);
  // Handles the block just read (headerSize bytes of header, 0 or less for none); false ends
  // the archive.
  bool ExtractEntry(ExtractOptions& options, ArchiveReader& archive, int headerSize);

  PackedDataStream stream;
  LzDecoder* decoder;
  uint8_t* window;  // the decoder's, lent to it
  int files_extracted;
  char archive_name[1025];
  char16_t wide_archive_name[1024];
  bool previous_extracted;
  bool stop_at_next_file;
  char destination_name[1025];
  char16_t wide_destination_name[1024];
  bool password_cancelled;
  // Entries are decoded and checked but nothing is created (the tool's test command).
  bool test_only;

 private:
  bool ExtractFolder(ArchiveReader& archive, bool extract, bool skipSolid, bool nameFits);
  bool ExtractFile(ExtractOptions& options, ArchiveReader& archive, const char* entryName, bool extract,
                   bool skipSolid, bool nameFits);
};

// The whole extraction of one archive file; the outcome is the reporter's exit code.
// testOnly decodes and checks every entry without creating anything.
void RunExtraction(const char* archivePath, const char16_t* wideArchivePath = nullptr, bool testOnly = false);

// Decoder of compression methods 29 and 36: LZ blocks with canonical Huffman tables and PPM
// blocks, sharing a 4 MB window whose regions can be transformed by announced filters before
// they are written through the packed port.
#pragma once

#include <cstdint>

#include "platform/heap.h"
#include "unpack/bit_reader.h"
#include "unpack/filter_scheduler.h"
#include "unpack/format/lz_format.h"
#include "unpack/huffman.h"

class PackedPort;
class PpmModel;
class LzPpmInput;

class LzDecoder final : private FlushOutput {
 public:
  explicit LzDecoder(PackedPort* stream);
  ~LzDecoder();
  LzDecoder(const LzDecoder&) = delete;
  LzDecoder& operator=(const LzDecoder&) = delete;

  // With a window (kWindowSize bytes) it is borrowed; without one a cleared window is
  // allocated (memory error on failure). Then a full reset. Called once after construction.
  void SetWindow(uint8_t* window);
  void SetDestinationSize(uint64_t size) { destinationSize = size; }
  // Decodes one file of version 29 or 36; other versions write nothing.
  void DecodeFile(int version, bool solid);
  void ResetDecoder(bool solid);

  // Input for the PPM model and the filter announcements.
  bool RefillInput();
  // The next byte of the packed data; 0 past its end.
  int GetInputByte();

  // Steps of DecodeFile that tests drive on their own.
  void CopyMatch(uint32_t length, uint32_t distance);
  bool ReadCodeTables();

  // The decoder's state, open to the tests that check it after hand-built input.
  PackedPort* stream;
  BitReader reader;
  int32_t readTop = 0;
  int32_t readBorder = 0;
  bool inputEnded = false;  // the stream gave no more bytes for this file

  uint8_t* window = nullptr;
  bool windowBorrowed = false;
  uint32_t windowPosition = 0;
  uint32_t flushedPosition = 0;

  uint64_t destinationSize = 0;
  uint64_t writtenSize = 0;

  bool tablesRead = false;
  bool ppmFailure = false;
  int32_t blockKind = 0;  // 0 LZ, 1 PPM
  int32_t escapeByte = 2;

  uint32_t oldDistances[4] = {};
  uint32_t lastDistance = 0;
  uint32_t lastLength = 0;
  uint32_t previousLowBits = 0;
  int32_t lowBitsRepeatCount = 0;
  // The rest of a match that would have filled the window up to the flushed position: it is
  // copied after the flush (a full window would otherwise look empty, and be overwritten).
  uint32_t pendingCopyLength = 0;
  uint32_t pendingCopyDistance = 0;

  HuffmanTable mainTable;
  // The 64-bit fast loop's look-up of the main table: for a literal 1 << 31 | byte << 23 | code
  // length; else (symbol - 256) << 23 | value base << 11 | extra
  // bits << 6 | code length plus extra bits (one shift takes both); the value base is a new
  // match's length base plus 3 or a short match's distance base plus 1. 0 for a longer code.
  uint32_t mainEntries[1u << kQuickBits] = {};
  HuffmanTable distanceTable;
  // The same for the distance table: slot base (over 16 for the slots that send low bits)
  // << 12 | those slots' flag << 11 | bits read with the code (the high bits of those
  // slots) << 6 | code length plus those bits.
  uint32_t distanceEntries[1u << QuickBitsFor(kDistanceSymbols)] = {};
  HuffmanTable lowDistanceTable;
  HuffmanTable repeatLengthTable;
  HuffmanTable codeLengthTable;
  uint8_t previousLengths[kCodeLengthCount] = {};

  // The fast part of the LZ loop (pointer output, copies that write ahead); off, every turn
  // takes the careful part (for the tests that compare the two).
  bool fastLzLoop = true;

  PpmModel* ppm = nullptr;
  LzPpmInput* ppmInput = nullptr;
  FilterScheduler* filters = nullptr;
  // The 64-bit fast loop's look-up of the repeat-length table (kept behind the rest, which
  // stays where the x86-32 loop has it): length base plus 2 << 11 | extra bits << 6 | code
  // length plus extra bits.
  uint32_t repeatLengthEntries[1u << QuickBitsFor(kRepeatLengthSymbols)] = {};

 private:
  bool ReadBlockEnd();
  void FlushWindow();
  // The window flush's side of the decoder (FlushOutput).
  void WriteWindowRange(uint32_t start, uint32_t end) override;
  void WriteFilterOutput(const uint8_t* data, uint32_t size) override;
  uint64_t WrittenSize() const override { return writtenSize; }
  bool DecodeLzTurns();
  bool DecodePpmTurn();
  bool ReadFilterLz();
  bool ReadFilterPpm();
  void WriteCut(const uint8_t* data, uint32_t size);
  // The PPM side.
  void CreatePpm();
  void DestroyPpm();
  bool StartPpm();
  int DecodePpm();

  ByteBlock filterBody;
};

// Encoder of compression methods 29 and 36: the exact inverse of the LZ decoder's reading.
//
// A file's packed data is a sequence of blocks. LZ blocks start (byte-aligned) with two flag
// bits (PPM = 0, keep-previous-lengths) and the four Huffman tables, then main-table symbols:
// literals 0..255, 256 block end (1: new tables follow; 0 + bit: file end, bit = the next
// solid file reads new tables), 257 filter announcement, 258 last match again, 259..262 one
// of the four old distances, 263..270 length-2 short distances, 271..298 new matches (length
// slot; then distance slot, high extra bits and a low-distance symbol for the low 4 bits).
// PPM blocks start with a header byte with the top bit set and are coded byte by byte by the
// PPM encoder; the escape byte introduces block end (0), file end (2), a filter (3), a long
// match (4) and a run (5). Both kinds can announce filters that the decoder runs on a block
// of its window before output: the encoder applies the forward transform first, so the
// history it matches against is exactly what the decoder's window holds.
//
// The encoder mirrors every piece of decoder state that outlives a block: old distances,
// last match, previous code lengths, the low-bits state, the tables-read flag, the escape
// byte, the PPM model and the filter slots, so that solid sequences of files decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pack/filter_transforms.h"
#include "pack/huffman_encoder.h"
#include "pack/match_finder.h"
#include "unpack/format/lz_format.h"

// One filter of a filtered region, in the order the decoder runs them (the first one reads
// the window; each further one reads the previous output).
struct FilterStep {
  BuiltinFilterType type = BuiltinNone;
  uint32_t channels = 0;   // delta, audio
  uint32_t width = 0;      // image: bytes per line
  uint32_t firstRed = 0;   // image
  std::vector<bool> escaped;            // escape: bytes to store escaped (256 flags, may be empty)
  std::vector<uint8_t> extraGlobalData;  // sent with the announcement (the filter ignores it)
  bool resetSlots = false;   // announce with slot number 0: release all programs first
  bool sendLength = false;   // send the block length even when the slot's last one is equal
};

// Bytes [start, start + length) of the file pass through the steps. Regions longer than the
// filters' block limit are cut into several blocks.
struct FilterRegion {
  uint64_t start = 0;
  uint64_t length = 0;
  std::vector<FilterStep> steps;
};

struct PpmSettings {
  int order = 6;          // 2..64 (above 16 only 19, 22, ..., 64)
  int memoryMb = 16;      // 1..256
  bool newModel = true;   // false: continue the model of the previous PPM block
  int escapeByte = -1;    // -1: the least frequent byte of the block; otherwise sent in the header
  bool matches = true;    // escape-coded long matches and runs
};

// A stretch of the file coded as one kind of block, from start to the next segment's start.
struct Segment {
  uint64_t start = 0;
  bool ppm = false;
  PpmSettings ppmSettings;
  // Input read in pieces: how often each byte value occurs in the segment (256 counts), for a
  // PPM segment that chooses its escape byte; the encoder cannot look that far ahead.
  std::vector<uint64_t> byteCounts;
};

// How one file is coded; empty = LZ throughout, no filters.
struct FilePlan {
  std::vector<Segment> segments;      // sorted by start; the first at 0
  std::vector<FilterRegion> filters;  // sorted, not overlapping, not crossing segment starts
};

struct LzEncoderOptions {
  int level = 3;                  // 1 (fastest) .. 5 (best)
  uint32_t dictionary = kMaxDictionary;
  uint32_t blockTokens = 0x20000;  // symbols per LZ block before new tables are sent
  TableForm tableForm = TableForm::Automatic;
  bool literalsOnly = false;
  // A solid file ends with "the next file reads new tables"; otherwise the tables are kept
  // and the next file starts with symbols (switching tables there costs one block end).
  bool solidNewTables = false;
  uint32_t announceLead = 0;      // announce filters this many bytes before their block
  // A solid sequence's history beyond this is cut back to the window's reach (4 MB) at the
  // next file; at least 8 MB.
  size_t historyLimit = size_t(64) << 20;
  // Input in pieces: bytes read at a time; the history lets go of its front in steps of at
  // least 1 MB. The packed data does not depend on it.
  size_t inputPiece = size_t(1) << 20;
};

// What the encoder used, for tests that must prove they exercised a feature.
struct EncodeStats {
  uint64_t mainSymbols[kMainSymbols] = {};
  uint64_t distanceSlots[kDistanceSymbols] = {};
  uint64_t lowDistanceSymbols[17] = {};
  uint64_t repeatLengthSlots[kRepeatLengthSymbols] = {};
  uint64_t lengthBonus[3] = {};     // new matches by distance bonus
  uint64_t lzBlocks = 0;
  uint64_t fullTables = 0;
  uint64_t differenceTables = 0;
  uint64_t reusedTables = 0;        // solid files that started with the previous tables
  uint64_t ppmBlocks = 0;
  uint64_t ppmNewModels = 0;
  uint64_t ppmMatches = 0;
  uint64_t ppmRuns = 0;
  uint64_t ppmEscapedLiterals = 0;
  uint64_t filterAnnouncements = 0;
  uint64_t filterNewPrograms = 0;
  uint64_t filterSlotReuses = 0;    // announcements that named an existing slot
  uint64_t filterLastSlot = 0;      // announcements without a slot number
  uint64_t filterExplicitLengths = 0;
  uint64_t filterReusedLengths = 0;
  uint64_t filterLongStart = 0;     // block start sent with the 258 offset
  uint64_t filterChained = 0;
};

class PpmBlockWriter;

// A file's bytes handed to the encoder in pieces.
class EncoderInput {
 public:
  virtual ~EncoderInput() = default;
  // Up to max bytes; 0 at the end of the input (or when it cannot be read).
  virtual size_t Read(uint8_t* to, size_t max) = 0;
};

// Takes the packed bytes as they are made.
class EncoderOutput {
 public:
  virtual ~EncoderOutput() = default;
  virtual void Write(const uint8_t* data, size_t size) = 0;
};

class LzEncoder {
 public:
  explicit LzEncoder(const LzEncoderOptions& options = LzEncoderOptions());
  ~LzEncoder();
  LzEncoder(const LzEncoder&) = delete;
  LzEncoder& operator=(const LzEncoder&) = delete;

  // Packed data of one file. solid: the decoder keeps its state from the previous file
  // (it must be given solid for this file too); otherwise everything starts afresh.
  // A plan the format cannot express throws std::invalid_argument before anything is
  // encoded and leaves the encoder as it was.
  std::vector<uint8_t> EncodeFile(const uint8_t* data, size_t size, bool solid, const FilePlan& plan = FilePlan());
  // The same packed data for a file of size bytes read from input in pieces and written to
  // output as it is made, so that memory holds the window's reach and a few pieces whatever
  // the size. A PPM segment that chooses its escape byte needs its byteCounts, and must not
  // hold a filter region. A plan the format cannot express throws std::invalid_argument
  // before anything is read; an input that ends early throws std::runtime_error.
  void EncodeFile(EncoderInput& input, uint64_t size, bool solid, const FilePlan& plan, EncoderOutput& output);

  const EncodeStats& Stats() const { return stats_; }
  const LzEncoderOptions& Options() const { return options_; }
  void SetOptions(const LzEncoderOptions& options);

 private:
  struct Token;
  struct Announcement;
  struct Candidate;
  struct OptimalNode;
  class Output;
  struct SymbolCounts {
    uint32_t main[kMainSymbols] = {};
    uint32_t distance[kDistanceSymbols] = {};
    uint32_t low[16] = {};
    uint32_t repeat[kRepeatLengthSymbols] = {};
  };
  struct OptimalPrices {  // sixteenths of a bit
    uint32_t main[kMainSymbols];
    uint32_t distance[kDistanceSymbols];
    uint32_t low[16];
    uint32_t matchLength[256];   // length slot symbol and extra bits, by length - bonus - 3
    uint32_t repeatLength[256];  // by length - 2
  };

  struct Feed;

  void ResetState();
  void Encode(Feed& feed, bool solid, Output& out);
  void StartFeed(Feed& f) const;
  const uint8_t* FeedBytes(Feed& f, uint64_t n);
  void BuildHistory(Feed& f, size_t wanted);
  size_t SegmentEnd(const Feed& f, size_t segment) const;
  void Refill(size_t pos, size_t& to);
  // The history from position 0 on (positions stay those of the whole history when the
  // front of a file read in pieces has been let go).
  const uint8_t* Window() const { return history_.data() - dropped_; }
  size_t HistoryEnd() const { return dropped_ + history_.size(); }
  void EncodeLzSegment(Output& out, size_t from, size_t to);
  void EncodePpmSegment(Output& out, size_t from, size_t to, const Segment& segment);
  size_t ParseBlock(size_t pos, size_t& to, std::vector<Token>* tokens);
  Candidate BestAt(size_t pos, uint32_t limit) const;
  size_t ParseOptimal(size_t start, size_t stop, std::vector<Token>* tokens);
  void SetOptimalPrices();
  void CountToken(const Token& t);
  void ApplyToken(const Token& t);
  void SetDefaultPrices();
  void UpdatePrices(const uint32_t* mainFreq);
  void WriteLzBlock(Output& out, const std::vector<Token>& tokens, bool canReuse);
  void WriteTokens(BitWriter& w, const std::vector<Token>& tokens, const std::vector<int8_t>& lowChoice);
  void PutAnnouncementLz(BitWriter& w, const Announcement& a, size_t pos);
  std::vector<uint8_t> AnnouncementBytes(const Announcement& a, size_t pos);
  void EndCurrentBlock(Output& out, bool fileEnd);
  void EndPpmBlock(Output& out, bool fileEnd);
  void PpmPut(int byte);

  LzEncoderOptions options_;
  EncodeStats stats_;
  std::unique_ptr<MatchFinder> finder_;
  std::vector<uint8_t> history_;
  size_t dropped_ = 0;  // history positions let go of (input in pieces)
  size_t tokenStart_ = 0;
  // While a file read in pieces is encoded: its input, the segment being coded, the output.
  Feed* feed_ = nullptr;
  size_t segment_ = 0;
  Output* out_ = nullptr;
  EncoderOutput* sink_ = nullptr;

  uint32_t oldDistances_[4] = {};
  uint32_t lastDistance_ = 0;
  uint32_t lastLength_ = 0;
  uint32_t previousLowBits_ = 0;

  bool tablesRead_ = false;
  int blockKind_ = 0;      // 0 LZ, 1 PPM: the block open at the current point
  bool blockOpen_ = false;  // a block is open (its end must be written before anything else)
  HuffmanCode mainCode_, distanceCode_, lowCode_, repeatCode_;
  uint8_t previousLengths_[kTableLengthCount] = {};
  // Parsing prices in quarter bits, from the previous block's tables.
  uint32_t literalPrice_ = 32;
  uint16_t mainPrice_[kMainSymbols] = {};
  uint16_t distancePrice_[kDistanceSymbols] = {};
  uint16_t repeatPrice_[kRepeatLengthSymbols] = {};
  uint16_t lowPrice_ = 12;
  // The optimal parse's symbol counts (the block being parsed, the one before) and prices.
  SymbolCounts blockCounts_, previousCounts_;
  OptimalPrices optimalPrices_;
  std::vector<OptimalNode> optimalNodes_;

  int escapeByte_ = 2;
  std::unique_ptr<PpmBlockWriter> ppm_;
  bool ppmModelExists_ = false;

  std::vector<BuiltinFilterType> slots_;
  std::vector<uint32_t> oldLengths_;
  uint32_t lastSlot_ = 0;
  std::vector<Announcement> announcements_;
  size_t nextAnnouncement_ = 0;
};

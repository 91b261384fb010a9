// LZ decoder of methods 29 and 36.
//
// Layout: a block starts byte-aligned with a 16-bit peek whose top bit selects PPM (the model
// reads its own header) or LZ. An LZ block sends 20 four-bit lengths of the code-length
// alphabet (15 followed by a nonzero z means z + 2 zero lengths), then 404 code lengths in
// that alphabet (0..15 added to the previous table's length, 16/17 repeat the last length,
// 18/19 put zeros), then symbols of the main table: literals, block end, filter, the four
// kinds of match. Every field is read most significant bit first.
//
// Speed: the input buffer is refilled only when fewer than 30 bytes remain, so the symbol
// loop runs on a bit register (a machine word) and a window position held in locals without
// bounds checks; the window is flushed only when fewer than 260 bytes separate the write
// position from the unflushed data, so an LZ match never needs to look at the flush state.
// The loop counts that room down instead of recomputing it, leaves on a cheap superset of the
// outer loop's conditions (which then decides exactly), and takes a second symbol after a
// literal without topping up the bit register (two on 64-bit). On 64-bit its look-ups of the
// main, distance and repeat-length tables are its own quick tables whose entries also carry
// what the symbol means (a match's length base, a short match's distance base, a distance
// slot's base), so that no second, dependent load stands between one field and the next.
// Their low 6 bits are the code length plus the extra bits behind the code: the register
// shifts once by the entry itself, and the extra bits are taken from the word as it was
// before. Matches away from the window's end copy
// without masking, in 8-byte pieces when the distance allows, 32 bytes (x86-32: 16) before
// any check of the length. The bytes such a copy writes past its end are put back for the
// matches that reach nearly the window size back: on 64-bit around each copy, on x86-32 from
// a side buffer that holds the next 4 KB of old window bytes (no registers to spare there).
#include "unpack/lz_decoder.h"

#include <cstring>

#include "platform/heap.h"
#include "unpack/filter_scheduler.h"
#include "unpack/format/ppm_model.h"
#include "unpack/packed_port.h"

namespace {

// The hot loop's bit reader: the next bits of the buffer, most significant first, at the top
// of a machine word. A refill tops it up to (word bits - 8) or more valid bits from one
// unaligned load without branches, so a peek is a shift instead of a load. The bits below
// the valid ones are either zero or already the stream's next bits, so the refill's OR only
// repeats them.
#if UINTPTR_MAX > 0xFFFFFFFFu
using BitWord = uint64_t;
#else
using BitWord = uint32_t;
#endif
constexpr uint32_t kWordBits = sizeof(BitWord) * 8;
// With a 32-bit word a refill guarantees 24 bits: one symbol and its extra bits, so the
// long fields get a refill each; a 64-bit word covers a whole match in two refills.
constexpr bool kNarrowWord = kWordBits == 32;
constexpr uint32_t kRefilledBits = kWordBits - 8;
constexpr uint32_t kMaxSymbolExtraBits = kMaxLengthExtraBits > kShortBits[kShortSlots - 1] ? kMaxLengthExtraBits
                                                                                         : kShortBits[kShortSlots - 1];
constexpr uint32_t kMaxHighDistanceBits = kMaxDistanceExtraBits - kLowDistanceBits;
static_assert(kMaxCodeLength + kMaxSymbolExtraBits <= 24, "32-bit refill: a symbol and its extra bits");
static_assert(kMaxCodeLength + kDistanceSlots.bits[kLastPlainDistanceSlot] <= 24 && kMaxHighDistanceBits <= 24,
              "32-bit refill: a distance slot with its plain bits, or the high bits alone");
static_assert(kNarrowWord || 2 * kQuickBits + kMaxCodeLength + kMaxSymbolExtraBits <= kRefilledBits,
              "64-bit refill: two quick literals and the next symbol with its extra bits");
static_assert(kNarrowWord || kMaxCodeLength + kMaxHighDistanceBits + kMaxCodeLength <= kRefilledBits,
              "64-bit refill: a distance slot, its high bits and the low-distance symbol");
static_assert(kMaxHighDistanceBits <= 16 && kMaxSymbolExtraBits <= 16, "a peek gives 16 bits");
// The 64-bit fast loop takes a look-up's index before the refill that the field needs.
static_assert(kNarrowWord || 3 * kQuickBits + kQuickBits <= kRefilledBits, "three literals, then the index");
static_assert(kNarrowWord || 2 * kQuickBits + kMaxCodeLength + kMaxSymbolExtraBits + kQuickBits <= kRefilledBits,
              "two literals, a main code of any length and its extra bits, then the next index");
static_assert(kNarrowWord || kMaxCodeLength + kMaxHighDistanceBits + kMaxCodeLength + kQuickBits <= kRefilledBits,
              "a distance slot, its high bits and the low-distance symbol, then the index");
static_assert(kNarrowWord || kMaxCodeLength + kMaxLengthExtraBits + kQuickBits <= kRefilledBits,
              "a repeat length and its extra bits, then the index");

inline BitWord LoadBigEndian(const uint8_t* p) {
  BitWord v;
  memcpy(&v, p, sizeof v);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if constexpr (sizeof(BitWord) == 8)
    v = BitWord(__builtin_bswap64(uint64_t(v)));
  else
    v = BitWord(__builtin_bswap32(uint32_t(v)));
#endif
  return v;
}

struct BitCursor {
  const uint8_t* next;  // the first byte not yet loaded in full
  BitWord bits;
  // Valid bits, modulo the word size: only the low bits count, so that a quick entry can be
  // subtracted whole (SkipEntry) without first masking its code length out.
  uint32_t valid;

  BitCursor(const uint8_t* buffer, int32_t bytePosition, int32_t bitPosition)
      : next(buffer + bytePosition), bits(0), valid(0) {
    Refill();
    SkipBits(uint32_t(bitPosition));
  }
  void Refill() {
    const uint32_t v = valid & (kWordBits - 1);
    bits |= LoadBigEndian(next) >> v;
    next += (kWordBits - 1 - v) >> 3;
    valid = v | (kWordBits - 8);
  }
  void RefillIfNarrow() {
    if constexpr (kNarrowWord) Refill();
  }
  uint32_t PeekBits() const { return uint32_t(bits >> (kWordBits - 16)); }
  // The next n bits as a table index: one shift of the word.
  template <uint32_t n>
  uint32_t PeekIndex() const {
    return uint32_t(bits >> (kWordBits - n));
  }
  void SkipBits(uint32_t count) {
    bits <<= count;
    valid -= count;
  }
  // A quick entry: symbol above the code length in the low 6 bits (at most 15 of them).
  void SkipEntry(uint32_t entry) {
    bits <<= entry & (kWordBits - 1);
    valid -= entry;
  }
  uint32_t ReadBits(uint32_t count) {
    uint32_t v = PeekBits() >> (16 - count);
    SkipBits(count);
    return v;
  }
  int32_t BitOffset(const uint8_t* buffer) const {
    return int32_t(next - buffer) * 8 - int32_t(valid & (kWordBits - 1));
  }
};

// DecodeSymbolQuick for the cursor, indexing by one shift of its word.
template <uint32_t Bits>
inline uint32_t QuickSymbol(BitCursor& in, const HuffmanTable& table) {
  const uint32_t entry = table.quick[in.PeekIndex<Bits>()];
  if (__builtin_expect(entry != 0, 1)) {
    in.SkipEntry(entry);
    return entry >> 6;
  }
  return DecodeSymbolWith(in, table);
}

// A new match's length base plus 3, above the count of its extra bits (3 bits); 0 for the
// other symbols.
constexpr uint32_t MatchLengthInfo(uint32_t symbol) {
  return symbol >= kSymbolMatch && symbol < kMainSymbols
             ? (kLengthBase[symbol - kSymbolMatch] + 3u) << 3 | kLengthBits[symbol - kSymbolMatch]
             : 0;
}
static_assert(kMaxLengthExtraBits < 8 && kLengthBase[kLengthSlots - 1] + 3u < 256, "8 + 3 bits of length info");
// A distance entry (LzDecoder::distanceEntries) of slot d with a code of this length.
constexpr uint32_t kFarDistanceFlag = 1u << 11;
constexpr uint32_t DistanceEntry(uint32_t d, uint32_t length) {
  return d > kLastPlainDistanceSlot ? kDistanceSlots.base[d] >> kLowDistanceBits << 12 | kFarDistanceFlag |
                                          (kDistanceSlots.bits[d] - kLowDistanceBits) << 6 |
                                          (length + kDistanceSlots.bits[d] - kLowDistanceBits)
                                    : kDistanceSlots.base[d] << 12 | kDistanceSlots.bits[d] << 6 |
                                          (length + kDistanceSlots.bits[d]);
}
constexpr bool FarBasesHaveNoLowBits() {
  for (uint32_t d = kLastPlainDistanceSlot + 1; d < kDistanceSymbols; d++)
    if (kDistanceSlots.base[d] & ((1u << kLowDistanceBits) - 1)) return false;
  return true;
}
static_assert(FarBasesHaveNoLowBits() && kMaxDistanceExtraBits < 32, "distance entries keep base and bits");

// The main entries' symbol field, above the value base.
constexpr uint32_t kEntrySymbolShift = 23;
static_assert(kMainSymbols <= 1u << (32 - kEntrySymbolShift), "main symbols fit above the shift");
// A main entry (LzDecoder::mainEntries) of symbol with a code of this length: literals have
// the top bit, the other symbols count from the block end.
constexpr uint32_t kLiteralEntry = 1u << 31;
static_assert(kMainSymbols - kSymbolBlockEnd <= kSymbolBlockEnd, "the other symbols below the literal flag");
constexpr uint32_t MainEntry(uint32_t symbol, uint32_t length) {
  uint32_t base = 0, n = 0;
  if (symbol >= kSymbolMatch && symbol < kMainSymbols) {
    base = kLengthBase[symbol - kSymbolMatch] + 3u;
    n = kLengthBits[symbol - kSymbolMatch];
  } else if (symbol >= kSymbolShortMatch && symbol < kSymbolMatch) {
    base = kShortBase[symbol - kSymbolShortMatch] + 1u;
    n = kShortBits[symbol - kSymbolShortMatch];
  }
  if (symbol < kSymbolBlockEnd) return kLiteralEntry | symbol << kEntrySymbolShift | length;
  return (symbol - kSymbolBlockEnd) << kEntrySymbolShift | base << 11 | n << 6 | (length + n);
}
// A repeat-length entry (LzDecoder::repeatLengthEntries).
constexpr uint32_t RepeatLengthEntry(uint32_t r, uint32_t length) {
  return (kLengthBase[r] + 2u) << 11 | kLengthBits[r] << 6 | (length + kLengthBits[r]);
}
static_assert(kLengthBase[kLengthSlots - 1] + 3u < 4096 && kShortBase[kShortSlots - 1] + 1u < 4096 &&
                  kMaxCodeLength + kMaxHighDistanceBits < 64,
              "entry fields");
// The entries of every symbol with a code of no bits: a code of length L adds L.
template <uint32_t N>
struct SymbolEntries {
  uint32_t entry[N];
};
template <uint32_t N>
constexpr SymbolEntries<N> MakeSymbolEntries(uint32_t (*make)(uint32_t symbol, uint32_t length)) {
  SymbolEntries<N> t{};
  for (uint32_t symbol = 0; symbol < N; symbol++) t.entry[symbol] = make(symbol, 0);
  return t;
}
inline constexpr SymbolEntries<kMainSymbols> kMainEntries = MakeSymbolEntries<kMainSymbols>(MainEntry);
inline constexpr SymbolEntries<kDistanceSymbols> kDistanceEntries = MakeSymbolEntries<kDistanceSymbols>(DistanceEntry);
inline constexpr SymbolEntries<kRepeatLengthSymbols> kRepeatLengthEntries =
    MakeSymbolEntries<kRepeatLengthSymbols>(RepeatLengthEntry);
static_assert(MainEntry(kSymbolMatch + 7, 9) == kMainEntries.entry[kSymbolMatch + 7] + 9 &&
                  MainEntry(97, 9) == kMainEntries.entry[97] + 9 &&
                  DistanceEntry(kDistanceSymbols - 1, 9) == kDistanceEntries.entry[kDistanceSymbols - 1] + 9 &&
                  RepeatLengthEntry(20, 9) == kRepeatLengthEntries.entry[20] + 9,
              "the code length adds to the entry");

// The field of an entry (main, distance, repeat length) that saved, the bit word before the
// entry was skipped, holds behind the code: its top (entry & 63) bits, of which the low
// (entry >> 6 & 31) count. No bits give 0.
inline uint32_t EntryBits(uint64_t saved, uint32_t entry) {
  return uint32_t(saved >> ((0u - entry) & 63)) & ~(~0u << ((entry >> 6) & 31));
}

inline void Copy8(uint8_t* d, const uint8_t* s) {
  uint64_t v;
  memcpy(&v, s, 8);
  memcpy(d, &v, 8);
}

inline void Copy4(uint8_t* d, const uint8_t* s) {
  uint32_t v;
  memcpy(&v, s, 4);
  memcpy(d, &v, 4);
}

// n (at most 138) bytes of value v at p, in 16-byte pieces: up to 15 more bytes are written.
inline void FillRun(uint8_t* p, uint8_t v, uint32_t n) {
  const uint64_t eight = v * 0x0101010101010101ull;
  for (uint32_t j = 0; j < n; j += 16) {
    memcpy(p + j, &eight, 8);
    memcpy(p + j + 8, &eight, 8);
  }
}

constexpr uint32_t kFastCopyLimit = kWindowSize - kMaxMatchLength;  // 0x3FFEFC

// Bytes a match copy writes before it looks at the length: most matches are no longer than
// 32 bytes, so its loop is rarely entered; x86-32 (two 4-byte moves a piece, and short of
// room in the module) takes 16.
constexpr uint32_t kCopyFirst = kNarrowWord ? 16 : 32;
// Up to this many bytes past the end are written (the first pieces cover a match of 2, the
// loop's 16-byte steps a match of kCopyFirst + 1).
constexpr uint32_t kCopyAhead = kCopyFirst - 1;

// length (2 to 260) bytes from distance back, writing up to kCopyAhead bytes past the end:
// every 8-byte piece reads only bytes that are final already when the distance is 8 or more.
inline void CopyAhead(uint8_t* d, const uint8_t* s, uint32_t length, uint32_t distance) {
  uint8_t* const end = d + length;
  if (distance >= 8) {
    Copy8(d, s);
    Copy8(d + 8, s + 8);
    if constexpr (kCopyFirst == 32) {
      Copy8(d + 16, s + 16);
      Copy8(d + 24, s + 24);
    }
    if (length > kCopyFirst) {
      d += kCopyFirst;
      s += kCopyFirst;
      do {
        Copy8(d, s);
        Copy8(d + 8, s + 8);
        d += 16;
        s += 16;
      } while (d < end);
    }
  } else if (distance == 1) {
    const uint64_t eight = s[0] * 0x0101010101010101ull;
    do {
      memcpy(d, &eight, 8);
      d += 8;
    } while (d < end);
  } else {
    for (uint32_t i = 0; i < length; i++) d[i] = s[i];
  }
}

// Copies length bytes from distance back; returns the new window position.
inline uint32_t CopyInWindow(uint8_t* window, uint32_t position, uint32_t length, uint32_t distance) {
  uint32_t source = position - distance;
  if (length <= kMaxMatchLength && source < kFastCopyLimit && position < kFastCopyLimit) {
    uint8_t* d = window + position;
    const uint8_t* s = window + source;
    if (distance >= length && length <= 16) {
      // Source and destination apart: two overlapping pieces cover any length.
      if (length >= 8) {
        Copy8(d, s);
        Copy8(d + length - 8, s + length - 8);
      } else if (length >= 4) {
        Copy4(d, s);
        Copy4(d + length - 4, s + length - 4);
      } else if (length > 0) {
        d[0] = s[0];
        d[length >> 1] = s[length >> 1];
        d[length - 1] = s[length - 1];
      }
      return position + length;
    }
    if (distance >= 8 && length >= 8) {
      // Each 8-byte piece reads only bytes that are final already; the last piece ends at the
      // match's end, rewriting a few bytes with the values they have.
      uint32_t n = length;
      while (n > 8) {
        Copy8(d, s);
        d += 8;
        s += 8;
        n -= 8;
      }
      Copy8(d + n - 8, s + n - 8);
    } else if (distance == 1) {
      memset(d, *s, length);
    } else {
      for (uint32_t i = 0; i < length; i++) d[i] = s[i];
    }
    return position + length;
  }
  if (length <= kMaxMatchLength && position < kFastCopyLimit && source >= kWindowSize && distance <= kWindowSize) {
    // The source lies behind the window's start, so it continues at the window's end: one
    // piece when it does not wrap again and stays clear of the destination. (PPM long matches
    // reach beyond the window size; they take the masked copy.)
    const uint32_t from = source & kWindowMask;  // position + (window size - distance)
    if (from + length <= kWindowSize && kWindowSize - distance >= length) {
      memcpy(window + position, window + from, length);
      return position + length;
    }
  }
  for (uint32_t i = 0; i < length; i++) {
    window[position] = window[(position - distance) & kWindowMask];
    position = (position + 1) & kWindowMask;
  }
  return position;
}

}  // namespace

// The PPM model takes its bytes from the decoder's input buffer.
class LzPpmInput final : public PpmInput {
 public:
  explicit LzPpmInput(LzDecoder* decoder) : decoder_(decoder) {}
  int GetInputByte() override { return decoder_->GetInputByte(); }

 private:
  LzDecoder* decoder_;
};

void LzDecoder::CreatePpm() {
  ppm = New<PpmModel>();
  ppmInput = New<LzPpmInput>(this);
  if (ppm == nullptr || ppmInput == nullptr) ReportMemoryError();
}

void LzDecoder::DestroyPpm() {
  Delete(ppm);
  Delete(ppmInput);
}

bool LzDecoder::StartPpm() { return ppm->StartPpmBlock(*ppmInput, escapeByte); }

int LzDecoder::DecodePpm() { return ppm->DecodePpmByte(); }

LzDecoder::LzDecoder(PackedPort* stream) : stream(stream) {
  filters = New<FilterScheduler>();
  if (filters == nullptr) ReportMemoryError();
  CreatePpm();
}

LzDecoder::~LzDecoder() {
  if (!windowBorrowed) Free(window);
  Delete(filters);
  DestroyPpm();
}

void LzDecoder::SetWindow(uint8_t* borrowed) {
  if (window && !windowBorrowed) Free(window);
  if (borrowed) {
    window = borrowed;
    windowBorrowed = true;
  } else {
    window = static_cast<uint8_t*>(Allocate(kWindowSize));
    if (window == nullptr) ReportMemoryError();
    // A distance beyond the decoded data must never show leftover process memory.
    memset(window, 0, kWindowSize);
    windowBorrowed = false;
  }
  ResetDecoder(false);
}

void LzDecoder::ResetDecoder(bool solid) {
  if (!solid) {
    tablesRead = false;
    for (uint32_t& d : oldDistances) d = 0;
    lastDistance = 0;
    lastLength = 0;
    memset(previousLengths, 0, sizeof(previousLengths));
    windowPosition = 0;
    flushedPosition = 0;
    escapeByte = 2;
    filters->ReleaseFilters();
  }
  reader.Rewind();
  ppmFailure = false;
  pendingCopyLength = 0;
  writtenSize = 0;
  readTop = 0;
  readBorder = 0;
  inputEnded = false;
}

bool LzDecoder::RefillInput() {
  int32_t left = readTop - reader.bytePosition;
  if (left < 0) return false;
  if (reader.bytePosition > kBitReaderSize / 2) {
    if (left > 0) memmove(reader.buffer, reader.buffer + reader.bytePosition, size_t(left));
    reader.bytePosition = 0;
    readTop = left;
  }
  const int32_t room = (kBitReaderSize - readTop) & ~15;
  // The last bytes of a file decode a symbol per refill check; once the stream is done, asking
  // it again (progress, break check) for each of them would only cost time.
  int32_t n = inputEnded ? 0 : stream->ReadPacked(reader.buffer + readTop, room);
  if (n > 0) readTop += n;
  if (n == 0 && room > 0) inputEnded = true;
  readBorder = readTop - 30;
  return n != -1;
}

int LzDecoder::GetInputByte() {
  if (reader.bytePosition > 0x7FE2) RefillInput();
  if (reader.bytePosition < readTop) return reader.buffer[reader.bytePosition++];
  // Past the data: zeros, while the position creeps on far enough for the next refill to
  // report the end, but stays inside the buffer's slack.
  if (reader.bytePosition < readTop + 16) reader.bytePosition++;
  return 0;
}

void LzDecoder::CopyMatch(uint32_t length, uint32_t distance) {
  windowPosition = CopyInWindow(window, windowPosition & kWindowMask, length, distance);
}

void LzDecoder::DecodeFile(int version, bool solid) {
  if (!IsLzVersion(version)) return;
  ResetDecoder(solid);
  if (!RefillInput()) return;
  if ((!solid || !tablesRead) && !ReadCodeTables()) return;
  for (;;) {
    if (ppmFailure) return;
    windowPosition &= kWindowMask;
    if (reader.bytePosition > readBorder && !RefillInput()) break;
    if (flushedPosition != windowPosition && ((flushedPosition - windowPosition) & kWindowMask) < kMaxMatchLength) {
      FlushWindow();
      if (writtenSize > destinationSize) return;
    }
    bool more = blockKind == 1 ? DecodePpmTurn() : DecodeLzTurns();
    if (!more) break;
  }
  FlushWindow();
}

// Runs LZ turns until one needs the checks of the outer loop (refill, flush) or the block
// control symbols; false leaves the file's loop.
bool LzDecoder::DecodeLzTurns() {
  constexpr uint32_t kMainQuick = QuickBitsFor(kMainSymbols);
  uint8_t* const win = window;
  const uint32_t flushed = flushedPosition;
  const uint8_t* const inBorder = reader.buffer + readBorder;
  uint32_t wp = windowPosition;
  BitCursor in(reader.buffer, reader.bytePosition, reader.bitPosition);
  // Match state in locals: the window stores could alias the members.
  uint32_t old0 = oldDistances[0], old1 = oldDistances[1], old2 = oldDistances[2], old3 = oldDistances[3];
  uint32_t lastDist = lastDistance, lastLen = lastLength;
  uint32_t lowBits = previousLowBits;
  int32_t lowRepeat = lowBitsRepeatCount;
  uint32_t s = 0;
  // Room = bytes from the window position up to the flushed position (all of the window when
  // everything is flushed); left = room - 260, less what the turns have written. The outer
  // loop must flush once left drops below 0. While left >= 0 at the start of a turn, no LZ
  // match (at most 260 bytes) can pass the flushed position.
  const uint32_t room0 = flushed == wp ? kWindowSize : (flushed - wp) & kWindowMask;
  int32_t left = int32_t(room0) - int32_t(kMaxMatchLength);
  // A match as long as the room would make the window look empty: copy all but its rest,
  // which follows once the outer loop has flushed. (With no room at all, only damaged filter
  // data can hold the flush back; the match is copied.)
  auto copy = [&](uint32_t length, uint32_t distance) __attribute__((always_inline)) {
    const int32_t room = left + int32_t(kMaxMatchLength);
    if (room > 1 && int32_t(length) >= room) {
      wp = CopyInWindow(win, wp, uint32_t(room) - 1, distance);
      pendingCopyLength = length - uint32_t(room - 1);
      pendingCopyDistance = distance;
      left = -1;
    } else {
      wp = CopyInWindow(win, wp, length, distance);
      left -= int32_t(length);
    }
  };
  if (pendingCopyLength != 0) {
    uint32_t length = pendingCopyLength;
    pendingCopyLength = 0;
    copy(length, pendingCopyDistance);
    windowPosition = wp & kWindowMask;
    return true;  // the outer loop checks again before the next symbol
  }
  // A match symbol (258..298): its fields, the distance history, then copyMatch(length,
  // distance).
  // info: MatchLengthInfo(symbol). The careful loop and the x86-32 fast loop take it; the
  // 64-bit fast loop has its own.
  auto match = [&](uint32_t symbol, uint32_t info, auto& copyMatch) __attribute__((always_inline)) {
    // One copy for every kind (the copy is large; the last match of none copies 0 bytes).
    uint32_t length, distance;
    if (symbol >= kSymbolMatch) {
      // Reads of 0 bits give 0: no branches on the extra-bit counts.
      length = (info >> 3) + in.ReadBits(info & 7);
      in.Refill();  // 64-bit: slot, high bits and low bits, 44 bits at most
      uint32_t d = QuickSymbol<QuickBitsFor(kDistanceSymbols)>(in, distanceTable);
      distance = kDistanceSlots.base[d] >> (d > kLastPlainDistanceSlot ? kLowDistanceBits : 0);
      const uint32_t b = kDistanceSlots.bits[d];
      const bool far = d > kLastPlainDistanceSlot;
      if (far) {
        // b is 4 or more: the high bits (b - 4 of them), then the low 4 bits.
        in.RefillIfNarrow();
        distance = ((distance + (in.PeekBits() >> (20 - b))) << 4) + 1;
        in.SkipBits(b - 4);
        if (lowRepeat > 0) {
          lowRepeat--;
          distance += lowBits;
        } else {
          in.RefillIfNarrow();
          uint32_t t = QuickSymbol<QuickBitsFor(kLowDistanceSymbols)>(in, lowDistanceTable);
          if (t == kLowDistanceRepeat) {
            lowRepeat = 15;
            distance += lowBits;
          } else {
            distance += t;
            lowBits = t;
          }
        }
      } else {
        distance += 1 + in.ReadBits(b);
      }
      length += uint32_t(distance >= kLongerMatchDistance1) + uint32_t(distance >= kLongerMatchDistance2);
      old3 = old2;
      old2 = old1;
      old1 = old0;
      old0 = distance;
    } else if (symbol == kSymbolLastMatch) {
      length = lastLen;
      distance = lastDist;
    } else if (symbol >= kSymbolShortMatch) {
      uint32_t n = symbol - kSymbolShortMatch;
      distance = kShortBase[n] + 1u + in.ReadBits(kShortBits[n]);
      old3 = old2;
      old2 = old1;
      old1 = old0;
      old0 = distance;
      length = 2;
    } else {
      // 259..262: the chosen distance moves to the front, the ones before it down a place.
      switch (symbol - kSymbolOldDistance) {
        case 0:
          distance = old0;
          break;
        case 1:
          distance = old1;
          old1 = old0;
          break;
        case 2:
          distance = old2;
          old2 = old1;
          old1 = old0;
          break;
        default:
          distance = old3;
          old3 = old2;
          old2 = old1;
          old1 = old0;
          break;
      }
      old0 = distance;
      in.RefillIfNarrow();
      uint32_t r = QuickSymbol<QuickBitsFor(kRepeatLengthSymbols)>(in, repeatLengthTable);
      length = kLengthBase[r] + 2u + in.ReadBits(kLengthBits[r]);
    }
    lastDist = distance;
    lastLen = length;
    copyMatch(length, distance);
  };
  bool blockSymbol = false;  // s is a block end or a filter

  // The fast part runs while every turn starts at least 261 + kCopyAhead bytes before both the
  // flushed data and the window's end: the output is a plain pointer (no mask, no room
  // count), and a match copies in wide pieces, writing up to kCopyAhead bytes past its end
  // and then putting their old values back (a match from nearly the window size back reads
  // them); x86-32 takes them from its side buffer when such a match comes. Few live values,
  // so that x86-32 keeps the bit word, the input and output pointers and the tables in
  // registers.
  // A turn of two literals makes no check between them: the input border is kept 8 bytes
  // nearer, so that the careful part takes the turns in which a check after the first
  // literal (more than one refill before the border) could stop the loop.
  // Literals before the match (two on 64-bit), the copy's bytes ahead.
  constexpr uint32_t kTurnSlack = (kNarrowWord ? 1 : 2) + kCopyAhead;
  const uint32_t fastLimit = kFastCopyLimit - kTurnSlack;
  const uint8_t* const fastInBorder = inBorder - 8;
  static_assert(kRefilledBits >= 2 * kMainQuick, "two quick look-ups per refill");
  const bool fast = fastLzLoop && left >= int32_t(kTurnSlack) && wp <= fastLimit && in.next <= fastInBorder;
  if (!kNarrowWord && fast) {
    const uint32_t roomEnd = wp + uint32_t(left) - kTurnSlack;
    uint8_t* out = win + wp;
    uint8_t* const outStart = out;
    const uint8_t* const outEnd = win + (roomEnd < fastLimit ? roomEnd : fastLimit);
    auto isLiteral = [](uint32_t entry) __attribute__((always_inline)) { return (entry & kLiteralEntry) != 0; };
    auto lookUp = [&]() __attribute__((always_inline)) { return mainEntries[in.PeekIndex<kMainQuick>()]; };
    // A refill changes only the bits below the valid ones: the index is taken before it, so
    // that the look-up does not wait for the refill (the bits are left at each use: after
    // three quick literals, a literal of a long code, or a match's last field).
    auto refillAndLookUp = [&]() __attribute__((always_inline)) {
      const uint32_t index = in.PeekIndex<kMainQuick>();
      in.Refill();
      return mainEntries[index];
    };
    // A turn: up to three literals, or up to two and a symbol of another kind. The next
    // turn's main entry is looked up before a match copies. The literal tests stay branches:
    // three look-ups without them (an entry of another kind skipping no bits, so that the
    // third is the first non-literal) had 40 % fewer simulated mispredictions but ran 2 to 3 %
    // slower, as a match then waited for the two look-ups behind it.
    in.Refill();
    uint32_t entry = lookUp();
    for (;;) {
      if (isLiteral(entry)) {
        in.SkipEntry(entry);
        *out++ = uint8_t(entry >> kEntrySymbolShift);
        entry = lookUp();
        if (isLiteral(entry)) {
          in.SkipEntry(entry);
          *out++ = uint8_t(entry >> kEntrySymbolShift);
          entry = lookUp();
          if (isLiteral(entry)) {
            in.SkipEntry(entry);
            *out++ = uint8_t(entry >> kEntrySymbolShift);
            entry = refillAndLookUp();
            if (out <= outEnd && in.next <= fastInBorder) continue;
            break;
          }
        }
      }
      uint64_t saved;
      if (__builtin_expect(entry == 0, 0)) {
        const uint32_t symbol = DecodeSymbolWith(in, mainTable);
        if (symbol < kSymbolBlockEnd) {
          *out++ = uint8_t(symbol);
          entry = refillAndLookUp();
          if (out <= outEnd && in.next <= fastInBorder) continue;
          break;
        }
        // The rest as if the code had no bits.
        entry = kMainEntries.entry[symbol];
      }
      saved = in.bits;
      in.SkipEntry(entry);
      // The symbol in a local of the loop: the function's s lived on the stack.
      const uint32_t symbol = (entry >> kEntrySymbolShift) + kSymbolBlockEnd;
      uint32_t length, distance;
      if (symbol >= kSymbolMatch) {
        length = EntryBits(saved, entry) + (entry >> 11 & 0xFFF);
        // The refill gives the slot, high bits and low bits (44 bits at most); 16 bits or more
        // are left before it.
        const uint32_t index = in.PeekIndex<QuickBitsFor(kDistanceSymbols)>();
        in.Refill();
        uint32_t e = distanceEntries[index];
        if (__builtin_expect(e == 0, 0)) e = kDistanceEntries.entry[DecodeSymbolWith(in, distanceTable)];
        saved = in.bits;
        in.SkipEntry(e);
        distance = (e >> 12) + EntryBits(saved, e);
        if (e & kFarDistanceFlag) {
          distance = (distance << kLowDistanceBits) + 1;
          if (lowRepeat > 0) {
            lowRepeat--;
            distance += lowBits;
          } else {
            const uint32_t t = QuickSymbol<QuickBitsFor(kLowDistanceSymbols)>(in, lowDistanceTable);
            if (t == kLowDistanceRepeat) {
              lowRepeat = 15;
              distance += lowBits;
            } else {
              distance += t;
              lowBits = t;
            }
          }
        } else {
          distance += 1;
        }
        length += uint32_t(distance >= kLongerMatchDistance1) + uint32_t(distance >= kLongerMatchDistance2);
        old3 = old2;
        old2 = old1;
        old1 = old0;
        old0 = distance;
      } else if (symbol >= kSymbolShortMatch) {
        distance = EntryBits(saved, entry) + (entry >> 11 & 0xFFF);
        length = 2;
        old3 = old2;
        old2 = old1;
        old1 = old0;
        old0 = distance;
      } else if (symbol >= kSymbolOldDistance) {
        switch (symbol - kSymbolOldDistance) {
          case 0:
            distance = old0;
            break;
          case 1:
            distance = old1;
            old1 = old0;
            break;
          case 2:
            distance = old2;
            old2 = old1;
            old1 = old0;
            break;
          default:
            distance = old3;
            old3 = old2;
            old2 = old1;
            old1 = old0;
            break;
        }
        old0 = distance;
        // Refilled, so that the next main look-up has its bits.
        const uint32_t index = in.PeekIndex<QuickBitsFor(kRepeatLengthSymbols)>();
        in.Refill();
        uint32_t r = repeatLengthEntries[index];
        if (__builtin_expect(r == 0, 0)) r = kRepeatLengthEntries.entry[DecodeSymbolWith(in, repeatLengthTable)];
        saved = in.bits;
        in.SkipEntry(r);
        length = EntryBits(saved, r) + (r >> 11);
      } else if (symbol == kSymbolLastMatch) {
        length = lastLen;
        distance = lastDist;
      } else {
        s = symbol;
        blockSymbol = true;
        break;
      }
      lastDist = distance;
      lastLen = length;
      entry = refillAndLookUp();
      // The bytes the copy may write past its end get their old values back: a match from
      // nearly the window size back reads them next. They stay in two registers of 16 bytes
      // (overlapping by one): kept on the stack, a load of one piece met the overlapping store
      // of the other, which cannot forward, and stalled.
      if (__builtin_expect(distance <= uint32_t(out - win), 1)) {
        uint8_t* const end = out + length;
        typedef uint8_t Piece __attribute__((vector_size(16)));
        static_assert(kNarrowWord || (kCopyAhead <= 2 * sizeof(Piece) && kCopyAhead >= sizeof(Piece)),
                      "two pieces keep the bytes");
        Piece keep0, keep1;
        memcpy(&keep0, end, sizeof keep0);
        memcpy(&keep1, end + kCopyAhead - sizeof keep1, sizeof keep1);
        // From 32 bytes back, steps of 32 bytes in two registers read only final bytes and
        // write no further past the end than CopyAhead (30 bytes after a match of 2).
        if (distance >= 2 * sizeof(Piece)) {
          uint8_t* d = out;
          const uint8_t* from = out - distance;
          do {
            Piece a, b;
            memcpy(&a, from, sizeof a);
            memcpy(&b, from + sizeof a, sizeof b);
            memcpy(d, &a, sizeof a);
            memcpy(d + sizeof a, &b, sizeof b);
            d += 2 * sizeof(Piece);
            from += 2 * sizeof(Piece);
          } while (d < end);
        } else {
          CopyAhead(out, out - distance, length, distance);
        }
        memcpy(end, &keep0, sizeof keep0);
        memcpy(end + kCopyAhead - sizeof keep1, &keep1, sizeof keep1);
        out = end;
      } else {
        // The destination stays clear of the window's end, so the position does not wrap.
        out = win + CopyInWindow(win, uint32_t(out - win), length, distance);
      }
      if (out > outEnd || in.next > fastInBorder) break;
    }
    left -= int32_t(out - outStart);
    wp = uint32_t(out - win);
    if (!blockSymbol) s = 0;
  } else if (fast) {
    const uint32_t roomEnd = wp + uint32_t(left) - kTurnSlack;
    uint8_t* out = win + wp;
    uint8_t* const outStart = out;
    const uint8_t* const outEnd = win + (roomEnd < fastLimit ? roomEnd : fastLimit);
    // x86-32 keeps the old values of the bytes ahead of the output in a side buffer instead
    // of saving them around each copy: ahead[i] is the byte at aheadStart + i as it was
    // before this loop, from aheadStart up to kAheadStep bytes and one turn (a literal and a
    // match, kTurnSlack counting the bytes a copy writes past its end) further. Only the
    // kCopyAhead bytes at out can differ from them, and only a match reaching behind the
    // window's start reads them (its source continues at the window's end): before such a
    // match, before the span is moved on and when the loop leaves, they get their old values
    // back.
    // The loop often leaves after a few turns (the input's end is near), so the first step is
    // short.
    constexpr uint32_t kAheadStep = kNarrowWord ? 4096 : 0;
    constexpr uint32_t kFirstAheadStep = 256;
    constexpr uint32_t kAheadSize = kNarrowWord ? kAheadStep + kMaxMatchLength + kTurnSlack : 1;
    uint8_t ahead[kAheadSize];
    const uint8_t* aheadStart = out;
    const uint8_t* outLimit = outEnd;  // x86-32: also the end of the step
    auto restoreAhead = [&]() __attribute__((always_inline)) {
      memcpy(out, ahead + (out - aheadStart), kCopyAhead);
    };
    auto saveAhead = [&](uint32_t step) {
      const uint32_t size = step + kMaxMatchLength + kTurnSlack;
      const uint32_t rest = uint32_t(win + kWindowSize - out);
      memcpy(ahead, out, rest < size ? rest : size);
      aheadStart = out;
      outLimit = out + step < outEnd ? out + step : outEnd;
    };
    // Past the step, but not past outEnd: the span moves on and the loop goes on.
    auto moveAhead = [&]() {
      if (out > outEnd) return false;
      restoreAhead();
      saveAhead(kAheadStep);
      return true;
    };
    if constexpr (kNarrowWord) saveAhead(kFirstAheadStep);
    auto copyFast = [&](uint32_t length, uint32_t distance) __attribute__((always_inline)) {
      if (kNarrowWord && distance <= uint32_t(out - win)) {
        CopyAhead(out, out - distance, length, distance);
        out += length;
      } else if (distance <= uint32_t(out - win)) {
        // The bytes the copy may write past its end get their old values back: a match
        // from nearly the window size back reads them next.
        uint8_t* const end = out + length;
        uint8_t keep[kCopyAhead];
        memcpy(keep, end, kCopyAhead);
        CopyAhead(out, out - distance, length, distance);
        memcpy(end, keep, kCopyAhead);
        out = end;
      } else {
        if constexpr (kNarrowWord) restoreAhead();
        // The destination stays clear of the window's end, so the position does not wrap.
        out = win + CopyInWindow(win, uint32_t(out - win), length, distance);
      }
    };
    // The x86-32 loop looks up the quick table itself and the plain slot tables (measured
    // faster there: half the table size, and few registers for the wider entries' fields).
    constexpr uint32_t kSymbolShift = 6;
    const uint16_t* const mainQuick = mainTable.quick;
    constexpr uint32_t kLiteralEnd = kSymbolBlockEnd << kSymbolShift;
    do {
      in.Refill();
      uint32_t entry = mainQuick[in.PeekIndex<kMainQuick>()];
      // Literal entries are 1..255 << kSymbolShift | code length; 0 is a longer code.
      if (entry - 1 < kLiteralEnd - 1) {
        in.SkipEntry(entry);
        *out++ = uint8_t(entry >> kSymbolShift);
        // A refill leaves 24 bits or more, so a 32-bit word still holds the next quick
        // look-up; the longer codes and the match fields get their refill after it.
        entry = mainQuick[in.PeekIndex<kMainQuick>()];
        if (entry - 1 < kLiteralEnd - 1) {
          in.SkipEntry(entry);
          *out++ = uint8_t(entry >> kSymbolShift);
          if constexpr (kNarrowWord) {
            // Further pairs of literals take a loop of their own: at the turn's head, which
            // the match code's many values share, GCC kept the bit word on the stack.
            bool atLimit = false;
            for (;;) {
              if (out > outLimit || in.next > fastInBorder) {
                atLimit = true;
                break;
              }
              in.Refill();
              entry = mainQuick[in.PeekIndex<kMainQuick>()];
              if (entry - 1 >= kLiteralEnd - 1) break;
              in.SkipEntry(entry);
              *out++ = uint8_t(entry >> kSymbolShift);
              entry = mainQuick[in.PeekIndex<kMainQuick>()];
              if (entry - 1 >= kLiteralEnd - 1) break;
              in.SkipEntry(entry);
              *out++ = uint8_t(entry >> kSymbolShift);
            }
            if (atLimit) continue;
          } else {
            // A 64-bit word still holds a third quick code and then any symbol with its extra
            // bits.
            entry = mainQuick[in.PeekIndex<kMainQuick>()];
            if (entry - 1 < kLiteralEnd - 1) {
              in.SkipEntry(entry);
              *out++ = uint8_t(entry >> kSymbolShift);
              continue;
            }
          }
        }
        in.RefillIfNarrow();
      }
      uint32_t info;
      if (__builtin_expect(entry == 0, 0)) {
        s = DecodeSymbolWith(in, mainTable);
        if (s < kSymbolBlockEnd) {
          *out++ = uint8_t(s);
          continue;
        }
        info = MatchLengthInfo(s);
      } else {
        in.SkipEntry(entry);
        s = entry >> kSymbolShift;
        info = MatchLengthInfo(s);
      }
      if (s < kSymbolLastMatch) {
        blockSymbol = true;
        break;
      }
      match(s, info, copyFast);
    } while ((out <= outLimit || (kNarrowWord && moveAhead())) && in.next <= fastInBorder);
    if constexpr (kNarrowWord) restoreAhead();
    left -= int32_t(out - outStart);
    wp = uint32_t(out - win);
    if (!blockSymbol) s = 0;
  }

  // The careful part: every turn masks the window position and counts the room. The outer
  // loop has just made its checks for the first turn; after the fast part they are made here.
  // Leaving early is harmless: the outer loop makes the exact checks and comes back.
  auto mustLeave = [&]() __attribute__((always_inline)) { return left < 0 || in.next > inBorder; };
  if (!blockSymbol && (!fast || !mustLeave())) {
    for (;;) {
      // Enough for the main symbol and the extra bits of its length or short distance.
      in.Refill();
      s = QuickSymbol<kMainQuick>(in, mainTable);
      if (s < kSymbolBlockEnd) {
        win[wp] = uint8_t(s);
        wp = (wp + 1) & kWindowMask;
        left--;
        if (mustLeave()) {
          s = 0;
          break;
        }
        // A 64-bit word still holds 41 bits or more after a literal: the next symbol and its
        // extra bits need no refill (a match refills before its distance).
        in.RefillIfNarrow();
        s = QuickSymbol<kMainQuick>(in, mainTable);
        if (s < kSymbolBlockEnd) {
          win[wp] = uint8_t(s);
          wp = (wp + 1) & kWindowMask;
          left--;
          if (mustLeave()) {
            s = 0;
            break;
          }
          continue;
        }
      }
      if (s < kSymbolLastMatch) break;  // block end or filter
      match(s, MatchLengthInfo(s), copy);
      wp &= kWindowMask;
      if (mustLeave()) {
        s = 0;
        break;
      }
    }
  }
  windowPosition = wp;
  oldDistances[0] = old0;
  oldDistances[1] = old1;
  oldDistances[2] = old2;
  oldDistances[3] = old3;
  lastDistance = lastDist;
  lastLength = lastLen;
  previousLowBits = lowBits;
  lowBitsRepeatCount = lowRepeat;
  const int32_t offset = in.BitOffset(reader.buffer);
  reader.bytePosition = offset >> 3;
  reader.bitPosition = offset & 7;
  if (s == kSymbolBlockEnd) return ReadBlockEnd();
  if (s == kSymbolFilter) return ReadFilterLz();
  return true;
}

bool LzDecoder::DecodePpmTurn() {
  int ch = DecodePpm();
  if (ch < 0) {
    ppmFailure = true;
    return false;
  }
  if (ch != escapeByte) {
    window[windowPosition++] = uint8_t(ch);
    return true;
  }
  int code = DecodePpm();
  switch (code) {
    case 0:
      return ReadCodeTables();
    case -1:
    case 2:
      return false;
    case 3:
      return ReadFilterPpm();
    case 4: {
      uint32_t value[4];
      for (int i = 0; i < 4; i++) {
        int b = DecodePpm();
        if (b < 0) return false;
        value[i] = uint32_t(b);
      }
      uint32_t distance = ((value[0] << 16) | (value[1] << 8) | value[2]) + 2;
      uint32_t length = value[3] + 32;
      // A long match can exceed the 260-byte flush margin: write out the unflushed data it
      // would reach first.
      if (flushedPosition != windowPosition && ((flushedPosition - windowPosition) & kWindowMask) <= length)
        FlushWindow();
      CopyMatch(length, distance);
      return true;
    }
    case 5: {
      int l = DecodePpm();
      if (l < 0) return false;
      CopyMatch(uint32_t(l) + 4, 1);
      return true;
    }
    default:
      window[windowPosition++] = uint8_t(ch);
      return true;
  }
}

bool LzDecoder::ReadBlockEnd() {
  uint32_t bits = reader.PeekBits();
  if (bits & 0x8000) {
    reader.SkipBits(1);
    tablesRead = false;
    return ReadCodeTables();
  }
  reader.SkipBits(2);
  tablesRead = (bits & 0x4000) == 0;
  return false;
}

bool LzDecoder::ReadCodeTables() {
  if (reader.bytePosition > readTop - 25 && !RefillInput()) return false;
  reader.AlignToByte();
  uint32_t bits = reader.PeekBits();
  if (bits & 0x8000) {
    blockKind = 1;
    return StartPpm();
  }
  blockKind = 0;
  previousLowBits = 0;
  lowBitsRepeatCount = 0;
  if ((bits & 0x4000) == 0) memset(previousLengths, 0, sizeof(previousLengths));
  reader.SkipBits(2);

  uint8_t codeLengths[kCodeLengthSymbols];
  for (uint32_t i = 0; i < kCodeLengthSymbols;) {
    uint32_t v = reader.ReadBits(4);
    if (v == 15) {
      uint32_t z = reader.ReadBits(4);
      if (z == 0) {
        codeLengths[i++] = 15;
      } else {
        for (uint32_t n = z + 2; n > 0 && i < kCodeLengthSymbols; n--) codeLengths[i++] = 0;
      }
    } else {
      codeLengths[i++] = uint8_t(v);
    }
  }
  BuildHuffmanTable(codeLengths, kCodeLengthSymbols, &codeLengthTable);

  // Runs are written in 16-byte pieces and then cut at the end: room for the longest run
  // (138) rounded up behind the last length.
  uint8_t lengths[kCodeLengthCount + 144];
  // The lengths come through the bit cursor; near the end of the buffered input the reader
  // takes its position back and makes the exact refill check before each symbol.
  BitCursor in(reader.buffer, reader.bytePosition, reader.bitPosition);
  auto sync = [&] {
    const int32_t offset = in.BitOffset(reader.buffer);
    reader.bytePosition = offset >> 3;
    reader.bitPosition = offset & 7;
  };
  constexpr uint32_t kLengthQuick = QuickBitsFor(kCodeLengthSymbols);
  static_assert(kMaxCodeLength + 7 <= kRefilledBits, "a code-length symbol and its run bits per refill");
  // On 64-bit the quick index is taken before the refill, so that the look-up does not wait
  // for it (the bits below the valid ones are all it changes).
  static_assert(kNarrowWord || kMaxCodeLength + 7 + kLengthQuick <= kRefilledBits, "the index before the refill");
  // In a local: the byte stores of the lengths could alias the members.
  const uint8_t* border = reader.buffer + readTop - 16;
  for (uint32_t i = 0; i < kCodeLengthCount;) {
    if (in.next > border) {
      sync();
      if (reader.bytePosition > readTop - 5 && !RefillInput()) return false;
      in = BitCursor(reader.buffer, reader.bytePosition, reader.bitPosition);
      border = reader.buffer + readTop - 16;
    }
    uint32_t c;
    if constexpr (kNarrowWord) {
      in.Refill();
      c = QuickSymbol<kLengthQuick>(in, codeLengthTable);
    } else {
      const uint32_t entry = codeLengthTable.quick[in.PeekIndex<kLengthQuick>()];
      in.Refill();
      if (__builtin_expect(entry != 0, 1)) {
        in.SkipEntry(entry);
        c = entry >> 6;
      } else {
        c = DecodeSymbolWith(in, codeLengthTable);
      }
    }
    if (c < 16) {
      lengths[i] = uint8_t((c + previousLengths[i]) & 15);
      i++;
    } else if (c < 18) {
      uint32_t n = c == 16 ? in.ReadBits(3) + 3 : in.ReadBits(7) + 11;
      // Nothing precedes the first length: the table is damaged.
      if (i == 0) {
        sync();
        return false;
      }
      FillRun(lengths + i, lengths[i - 1], n);
      i = i + n < kCodeLengthCount ? i + n : kCodeLengthCount;
    } else {
      uint32_t n = c == 18 ? in.ReadBits(3) + 3 : in.ReadBits(7) + 11;
      FillRun(lengths + i, 0, n);
      i = i + n < kCodeLengthCount ? i + n : kCodeLengthCount;
    }
  }
  sync();
  tablesRead = true;
  if (reader.bytePosition > readTop) return false;
  // On 64-bit the decoder's own entries come with the quick tables, in one pass.
  const uint8_t* const distanceLengths = lengths + kMainSymbols;
  const uint8_t* const lowDistanceLengths = distanceLengths + kDistanceSymbols;
  const uint8_t* const repeatLengths = lowDistanceLengths + kLowDistanceSymbols;
  if (!kNarrowWord) {
    BuildHuffmanTable(lengths, kMainSymbols, &mainTable, mainEntries, kMainEntries.entry);
    BuildHuffmanTable(distanceLengths, kDistanceSymbols, &distanceTable, distanceEntries, kDistanceEntries.entry);
  } else {
    BuildHuffmanTable(lengths, kMainSymbols, &mainTable);
    BuildHuffmanTable(distanceLengths, kDistanceSymbols, &distanceTable);
  }
  BuildHuffmanTable(lowDistanceLengths, kLowDistanceSymbols, &lowDistanceTable);
  if (!kNarrowWord) {
    BuildHuffmanTable(repeatLengths, kRepeatLengthSymbols, &repeatLengthTable, repeatLengthEntries,
                      kRepeatLengthEntries.entry);
  } else {
    BuildHuffmanTable(repeatLengths, kRepeatLengthSymbols, &repeatLengthTable);
  }
  memcpy(previousLengths, lengths, sizeof(previousLengths));
  return true;
}

bool LzDecoder::ReadFilterLz() {
  uint32_t first = reader.ReadBits(8);
  uint32_t length = (first & 7) + 1;
  if (length == 7)
    length = reader.ReadBits(8) + 7;
  else if (length == 8)
    length = reader.ReadBits(16);
  filterBody.SetLength(length);
  for (uint32_t i = 0; i < length; i++) {
    if (reader.bytePosition >= readTop - 1 && !RefillInput() && i + 1 < length) return false;
    filterBody[i] = uint8_t(reader.ReadBits(8));
  }
  return filters->AddFilter(uint8_t(first), filterBody.Data(), length, windowPosition, flushedPosition);
}

bool LzDecoder::ReadFilterPpm() {
  int first = DecodePpm();
  if (first < 0) return false;
  uint32_t length = (uint32_t(first) & 7) + 1;
  if (length == 7) {
    int b = DecodePpm();
    if (b < 0) return false;
    length = uint32_t(b) + 7;
  } else if (length == 8) {
    int high = DecodePpm();
    if (high < 0) return false;
    int low = DecodePpm();
    if (low < 0) return false;
    length = (uint32_t(high) << 8) | uint32_t(low);
  }
  filterBody.SetLength(length);
  for (uint32_t i = 0; i < length; i++) {
    int b = DecodePpm();
    if (b < 0) return false;
    filterBody[i] = uint8_t(b);
  }
  return filters->AddFilter(uint8_t(first), filterBody.Data(), length, windowPosition, flushedPosition);
}

void LzDecoder::FlushWindow() { filters->Flush(window, windowPosition & kWindowMask, flushedPosition, *this); }

void LzDecoder::WriteWindowRange(uint32_t start, uint32_t end) {
  if (end >= start) {
    WriteCut(window + start, end - start);
  } else {
    WriteCut(window + start, kWindowSize - start);
    WriteCut(window, end);
  }
}

void LzDecoder::WriteCut(const uint8_t* data, uint32_t size) {
  if (size == 0) return;
  if (writtenSize < destinationSize) {
    uint64_t room = destinationSize - writtenSize;
    stream->WritePlain(data, room < size ? uint32_t(room) : size);
  }
  writtenSize += size;
}

void LzDecoder::WriteFilterOutput(const uint8_t* data, uint32_t size) {
  if (size > 0) stream->WritePlain(data, size);
  writtenSize += size;
}

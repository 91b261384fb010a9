// The LZ format of methods 29 and 36, shared by the decoder (unpack/) and the encoder (pack/):
// window, alphabets, the symbols of the main alphabet, and the slot tables of lengths and
// distances.
#pragma once

#include <cstdint>

// The versions whose data this format codes.
constexpr bool IsLzVersion(int version) { return version == 29 || version == 36; }

constexpr uint32_t kWindowSize = 0x400000;
constexpr uint32_t kWindowMask = kWindowSize - 1;

constexpr uint32_t kMainSymbols = 299;
constexpr uint32_t kDistanceSymbols = 60;
constexpr uint32_t kLowDistanceSymbols = 17;
constexpr uint32_t kRepeatLengthSymbols = 28;
constexpr uint32_t kCodeLengthSymbols = 20;
// Code lengths sent per table set: the four alphabets in this order.
constexpr uint32_t kCodeLengthCount = kMainSymbols + kDistanceSymbols + kLowDistanceSymbols + kRepeatLengthSymbols;
static_assert(kCodeLengthCount == 404, "four alphabets of 299, 60, 17 and 28 symbols");
constexpr int kMaxCodeLength = 15;

// The main alphabet: literals below kSymbolBlockEnd, then the control and match symbols.
constexpr uint32_t kSymbolBlockEnd = 256;    // 1: new tables follow; 0 + bit: the file ends
constexpr uint32_t kSymbolFilter = 257;      // a filter announcement
constexpr uint32_t kSymbolLastMatch = 258;   // the last match once more
constexpr uint32_t kSymbolOldDistance = 259; // 259..262: one of the four old distances
constexpr uint32_t kOldDistances = 4;
constexpr uint32_t kSymbolShortMatch = 263;  // 263..270: length 2 at a short distance
constexpr uint32_t kShortSlots = 8;
constexpr uint32_t kSymbolMatch = 271;       // 271..298: a new match by length slot
constexpr uint32_t kLengthSlots = 28;
static_assert(kSymbolOldDistance + kOldDistances == kSymbolShortMatch, "old distances, then short matches");
static_assert(kSymbolShortMatch + kShortSlots == kSymbolMatch, "short matches, then new matches");
static_assert(kSymbolMatch + kLengthSlots == kMainSymbols, "the length slots end the main alphabet");
static_assert(kLengthSlots == kRepeatLengthSymbols, "repeat lengths use the length slots");

// Length slots: base and extra bits (a new match adds 3, an old distance 2).
inline constexpr uint8_t kLengthBase[kLengthSlots] = {0,  1,  2,  3,  4,  5,  6,  7,   8,   10,  12,  14,  16,  20,
                                                      24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
inline constexpr uint8_t kLengthBits[kLengthSlots] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                      2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr uint32_t kMaxLengthExtraBits = 5;
// Short-match slots: distance base (plus 1) and extra bits.
inline constexpr uint8_t kShortBase[kShortSlots] = {0, 4, 8, 16, 32, 64, 128, 192};
inline constexpr uint8_t kShortBits[kShortSlots] = {2, 2, 3, 4, 5, 6, 6, 6};

// Distance slots: base (of distance - 1) and extra bits. Slots above kLastPlainDistanceSlot
// send their low kLowDistanceBits through the low-distance alphabet.
struct DistanceSlotTable {
  uint32_t base[kDistanceSymbols];
  uint8_t bits[kDistanceSymbols];
};
constexpr DistanceSlotTable MakeDistanceSlotTable() {
  // Slots per extra-bit width 0..18.
  constexpr uint8_t kSlotsPerWidth[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
  DistanceSlotTable t{};
  uint32_t base = 0;
  uint32_t slot = 0;
  for (uint32_t width = 0; width < 19; width++) {
    for (uint32_t i = 0; i < kSlotsPerWidth[width]; i++, slot++) {
      t.base[slot] = base;
      t.bits[slot] = uint8_t(width);
      base += 1u << width;
    }
  }
  return t;
}
inline constexpr DistanceSlotTable kDistanceSlots = MakeDistanceSlotTable();
constexpr uint32_t kMaxDistanceExtraBits = 18;
constexpr uint32_t kLowDistanceBits = 4;
constexpr uint32_t kLastPlainDistanceSlot = 9;
constexpr uint32_t kLowDistanceRepeat = 16;  // the low-distance symbol that repeats the last low bits
static_assert(kDistanceSlots.bits[kDistanceSymbols - 1] == kMaxDistanceExtraBits, "widest slot last");
static_assert(kDistanceSlots.bits[kLastPlainDistanceSlot + 1] >= kLowDistanceBits,
              "every slot that sends low bits has that many");
static_assert(kDistanceSlots.bits[kLastPlainDistanceSlot] <= kLowDistanceBits, "below it, all bits go plain");
static_assert(uint64_t(kDistanceSlots.base[kDistanceSymbols - 1]) + (1u << kMaxDistanceExtraBits) >= kWindowSize,
              "the slots reach across the window");
// A match this far away is one byte longer, and once more from the second.
constexpr uint32_t kLongerMatchDistance1 = 0x2000;
constexpr uint32_t kLongerMatchDistance2 = 0x40000;
// The longest match of the LZ blocks: the last length slot in full, plus 3, plus both
// distance bonuses.
constexpr uint32_t kMaxMatchLength = kLengthBase[kLengthSlots - 1] + (1u << kMaxLengthExtraBits) - 1 + 3 + 2;
static_assert(kMaxMatchLength == 260, "the window flush keeps this margin");

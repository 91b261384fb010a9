// Round trips of the LZ/PPM encoder through the real decoder, one table of cases per
// feature; each case also checks, through the encoder's statistics, that it exercised what
// its name says.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pack/lz_encoder.h"
#include "tests/pack/lz_codec_support.h"

namespace {

// First length value of each of the 28 length slots. AllSlotsData adds 3 for a new match and 2 for
// a repeated distance. The last slot starts at 224 and runs to 255, so new matches without bonus
// span 0 + 3 = 3 to 255 + 3 = 258 bytes.
const uint8_t kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};

// Finds the zero-based first distance of a slot by walking the slots in order and adding up their
// sizes; the real distance is one more. Entry w of the table says how many slots have w extra
// bits, and the entries add up to 60. Slots 0 to 3 hold one distance each, slot 4 starts at 4,
// slot 5 at 6, slot 6 at 8.
uint32_t DistanceSlotBase(int slot) {
  static const uint8_t kSlotsPerWidth[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
  uint32_t b = 0;
  int s = 0;
  for (int width = 0; width < 19; width++)
    for (int i = 0; i < kSlotsPerWidth[width]; i++, s++) {
      if (s == slot) return b;
      b += 1u << width;
    }
  // Reached for slot 60, one past the last, where b has become 0x400000. AllSlotsData depends on
  // this to get the width of slot 59 as base(60) - base(59) = 0x400000 - 0x3C0000 = 0x40000.
  return b;
}

// Decodes packed with the caller's session and compares size, bytes and CRC. The session is taken
// by reference because a solid file needs the window and tables left by the files before it, so
// the files of a sequence must pass through here in order and exactly once each.
void ExpectRoundTrip(const std::vector<uint8_t>& data, const std::vector<uint8_t>& packed, DecoderSession& session,
                     bool solid, const std::string& what, int version = 29) {
  const std::vector<uint8_t> got = session.Decode(packed, data.size(), solid, version);
  // The decoder's target has room beyond data.size(), so output that is too long shows up here as
  // well as output that is too short. A failed ASSERT leaves just this helper; the caller's loop
  // goes on with the next case.
  ASSERT_EQ(got.size(), data.size()) << what;
  EXPECT_TRUE(got == data) << what << ": decoded bytes differ";
  EXPECT_EQ(session.Crc(), WriterCrc32(data)) << what;
}

// Random bytes with copies that force every length slot, distance slot, length bonus,
// repeat kind and the low-distance repeat symbol.
// A copy with one byte before and after it that differ from the bytes around its source, so
// that the match has exactly this length and distance.
void Guarded(DataMaker& m, uint32_t distance, uint32_t length) {
  // This byte takes the place just before the copy and differs from the byte just before the
  // source, so the match cannot start earlier. Pushing it also moves the end by one, so Copy then
  // reads from the byte after the one inverted here. The last push does the same for the far end.
  // The output must already hold at least distance bytes.
  m.out.push_back(uint8_t(~m.out[m.out.size() - distance]));
  m.Copy(distance, length);
  m.out.push_back(uint8_t(~m.out[m.out.size() - distance]));
}

std::vector<uint8_t> AllSlotsData() {
  DataMaker m(11);
  // The random head is longer than the largest distance, 0x400000, so that even the copy for slot
  // 59 has a source. Being random, it offers hardly any matches beside the ones planted below.
  m.Random(0x400000 + 0x2000);
  // Every distance slot, at a distance in the middle of the slot (slot 59 at the top).
  for (int slot = 0; slot < 60; slot++) {
    uint32_t base = DistanceSlotBase(slot);
    uint32_t width = DistanceSlotBase(slot + 1) - base;
    // Slot 10, for example, has base 32 and the next slot base 48, so the width is 16 and the
    // distance 32 + 1 + 8 = 41. The 1 turns the zero-based offset into a distance. For slot 59 the
    // top value 0x400000 is used, which is offset 0x3FFFFF, the last one the slots can express.
    uint32_t distance = slot == 59 ? 0x400000 : base + 1 + width / 2;
    Guarded(m, distance, 24);
    m.Random(6);
  }
  // Every length slot of new matches (lengths 3..258 without bonus).
  // Each source is fresh random data, found nowhere else.
  for (int slot = 0; slot < 28; slot++) {
    const uint32_t distance = 2000 + 100 * slot;  // no bonus below 0x2000
    // Exactly distance fresh bytes go in, so the guard is made from the first of them and the copy
    // starts at the second. The longest copy is 224 + 3 = 227 bytes, well short of the smallest
    // distance, 2000, so it does not overlap itself.
    m.Random(distance);
    Guarded(m, distance, kLengthBase[slot] + 3);
  }
  // Bonus lengths at far distances: shortest codable lengths.
  Guarded(m, 0x2000, 4);
  // A bonus is added to the coded length at far distances: 1 from 0x2000 and 2 from 0x40000. The
  // lowest length slot therefore means 0 + 3 + 1 = 4 bytes in the copy above and 0 + 3 + 2 = 5
  // bytes at 0x40000.
  m.Random(5);
  Guarded(m, 0x40000, 5);
  m.Random(5);
  // Repeated distances: every repeat length slot at the newest distance.
  Guarded(m, 7777, 30);
  m.Random(4);
  // The copy of 30 bytes above made 7777 the newest distance, and each copy here keeps it so.
  // Lengths at a repeated distance start at 2, one lower than for a new match, so slot 0 is tried
  // with 2 bytes and slot 27 with 226.
  for (int slot = 0; slot < 28; slot++) {
    Guarded(m, 7777, kLengthBase[slot] + 2 + (slot & 1 ? 0 : 0));
    m.Random(4);
  }
  // Older distances 1..3 and the last match repeated.
  for (int round = 0; round < 4; round++) {
    // Four different distances in a row fill the list of recent ones. When 9001 comes back after
    // 9304 it is the oldest entry still held, and 9203 comes back from the middle of the list. A
    // fifth distance in between would push 9001 out and leave the oldest entry untested.
    Guarded(m, 9001, 11);
    m.Random(3);
    Guarded(m, 9102, 12);
    m.Random(3);
    Guarded(m, 9203, 13);
    m.Random(3);
    Guarded(m, 9304, 14);
    m.Random(3);
    Guarded(m, 9001, 15);  // the oldest of four
    m.Random(3);
    Guarded(m, 9203, 16);
    m.Random(3);
    // Same distance and same length as the copy before, with only literals in between, which is
    // what the single symbol for "last match again" needs. With another length it would be coded
    // as an old distance plus a length.
    Guarded(m, 9203, 16);  // the same match again
    m.Random(3);
  }
  // Length-2 matches at short distances.
  for (int slot = 0; slot < 8; slot++) {
    // One distance for each of the eight short-distance slots, since matches of 2 bytes have
    // symbols of their own. All are below 256. The case that uses this data wants every main
    // symbol from 258 to 298, so dropping one of these distances would leave a symbol unused.
    static const uint32_t kShort[8] = {3, 7, 12, 25, 50, 100, 160, 230};
    Guarded(m, kShort[slot], 2);
    m.Random(5);
  }
  // Long distances sharing their low 4 bits, more than 16 in a row.
  for (int k = 0; k < 20; k++) {
    // Consecutive distances differ by 16 * 37 = 592, a multiple of 16, so the low 4 bits stay the
    // same while the distance grows from 40001 to 51249. Twenty in a row are enough to bring in
    // the symbol that stands for a repeated low part, index 16 in lowDistanceSymbols.
    Guarded(m, 40001 + 16 * 37 * uint32_t(k), 10);
    m.Random(3);
  }
  return m.out;
}

// Makes about 2 * textBytes bytes out of text, noise, zeros, a copy and text again. With textBytes
// = 100000 the copy is made at 137500 with distance 50000, so it repeats bytes 87500 to 100000,
// the end of the first text, from behind the noise and the zeros.
std::vector<uint8_t> MixedData(uint32_t seed, size_t textBytes) {
  DataMaker m(seed);
  m.Text(textBytes);
  m.Random(textBytes / 4);
  m.Fill(textBytes / 8, 0);
  m.Copy(uint32_t(textBytes / 2), uint32_t(textBytes / 8));
  m.Text(textBytes / 2);
  return m.out;
}

struct LzCase {
  const char* name;
  std::function<std::vector<uint8_t>()> data;
  LzEncoderOptions options;
  // May be null, for cases where the round trip alone is the test; the loop asks before calling
  // it.
  std::function<void(const EncodeStats&)> check;
};

// Starts from the default options and lets f change a few, so that a table row names only the
// settings that matter to it.
LzEncoderOptions Options(std::function<void(LzEncoderOptions&)> f) {
  LzEncoderOptions o;
  f(o);
  return o;
}

TEST(LzEncoderRoundTrip, SingleFileCases) {
  const std::vector<LzCase> cases = {
      {"empty file", [] { return std::vector<uint8_t>(); }, LzEncoderOptions(), [](const EncodeStats& s) {
         // Even an empty file must produce one LZ block, so the packed data is a proper stream
         // that the decoder can start and end.
         EXPECT_EQ(s.lzBlocks, 1u);
       }},
      {"one byte", [] { return std::vector<uint8_t>{'x'}; }, LzEncoderOptions(), nullptr},
      {"literals only",
       [] {
         DataMaker m(1);
         m.Text(30000);
         return m.out;
       },
       Options([](LzEncoderOptions& o) { o.literalsOnly = true; }),
       [](const EncodeStats& s) {
         // Symbols 258 to 298 are the 41 ways to code a match: the last match again, 4 old
         // distances, 8 short distances and 28 length slots. With literalsOnly none of them may
         // appear, while 'e', which is in several words of the vocabulary, must.
         for (int sym = 258; sym < 299; sym++) EXPECT_EQ(s.mainSymbols[sym], 0u) << sym;
         EXPECT_GT(s.mainSymbols['e'], 0u);
       }},
      {"every length and distance slot, bonus and repeat kind", AllSlotsData,
       Options([](LzEncoderOptions& o) { o.level = 2; }),
       [](const EncodeStats& s) {
         // Each loop covers one whole alphabet, so a single slot that AllSlotsData fails to bring
         // out is reported by number. If the data or the match search changes, this is where a
         // lost slot shows.
         for (int sym = 258; sym < 299; sym++) EXPECT_GT(s.mainSymbols[sym], 0u) << "main symbol " << sym;
         for (int d = 0; d < 60; d++) EXPECT_GT(s.distanceSlots[d], 0u) << "distance slot " << d;
         for (int r = 0; r < 28; r++) EXPECT_GT(s.repeatLengthSlots[r], 0u) << "repeat length slot " << r;
         for (int t = 0; t < 17; t++) EXPECT_GT(s.lowDistanceSymbols[t], 0u) << "low distance symbol " << t;
         for (int b = 0; b < 3; b++) EXPECT_GT(s.lengthBonus[b], 0u) << "bonus " << b;
       }},
      {"runs of one byte (distance 1, longest lengths)",
       [] {
         DataMaker m(2);
         m.Fill(100000, 'a');
         m.Random(10);
         // A run of 259 is one literal and one match of 258, the longest length. The run of 260
         // leaves one byte over after the same start, so the encoder has to finish it in some
         // other way.
         m.Fill(259, 'b');
         m.Fill(260, 'c');
         return m.out;
       },
       LzEncoderOptions(), [](const EncodeStats& s) { EXPECT_GT(s.mainSymbols[298], 0u); }},
      {"many blocks with tables in full",
       [] { return MixedData(3, 100000); },
       Options([](LzEncoderOptions& o) {
         o.blockTokens = 3000;
         o.tableForm = TableForm::Full;
       }),
       [](const EncodeStats& s) {
         EXPECT_GT(s.fullTables, 5u);
         EXPECT_EQ(s.differenceTables, 0u);
       }},
      {"many blocks with tables as differences",
       [] { return MixedData(4, 100000); },
       Options([](LzEncoderOptions& o) {
         o.blockTokens = 3000;
         o.tableForm = TableForm::Differences;
       }),
       [](const EncodeStats& s) {
         EXPECT_GT(s.differenceTables, 5u);
         // No table may be sent in full, so the first block's table too has to go out as a
         // difference, although no block comes before it.
         EXPECT_EQ(s.fullTables, 0u);
       }},
      {"many blocks, the cheaper table form each time",
       [] { return MixedData(5, 200000); },
       Options([](LzEncoderOptions& o) { o.blockTokens = 1000; }),
       [](const EncodeStats& s) {
         EXPECT_GT(s.lzBlocks, 20u);
         EXPECT_GT(s.differenceTables, 0u);
       }},
      {"fastest level", [] { return MixedData(6, 300000); }, Options([](LzEncoderOptions& o) { o.level = 1; }),
       nullptr},
      {"best level", [] { return MixedData(7, 300000); }, Options([](LzEncoderOptions& o) { o.level = 5; }),
       nullptr},
      {"small dictionary", [] { return MixedData(8, 300000); },
       Options([](LzEncoderOptions& o) { o.dictionary = 0x10000; }), nullptr},
      {"several megabytes, mixed, far matches",
       [] {
         DataMaker m(9);
         m.Random(1000000);
         m.Text(1000000);
         // The copy is made at 2000000 and reads from 100000, inside the random megabyte, so
         // nothing nearer can stand in for it. Its distance is far above 0x40000, which gives the
         // bonus of 2 that the check looks for. The second copy, at 2600000, reads the same random
         // part from 200000.
         m.Copy(1900000, 300000);
         m.Fill(300000, 0x55);
         m.Copy(2400000, 400000);
         m.Text(500000);
         return m.out;
       },
       LzEncoderOptions(), [](const EncodeStats& s) { EXPECT_GT(s.lengthBonus[2], 0u); }},
  };
  for (const LzCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> data = c.data();
    // Encoder and decoder are new for each case, so the statistics checked below belong to this
    // case alone and no window or table carries over.
    LzEncoder encoder(c.options);
    const std::vector<uint8_t> packed = encoder.EncodeFile(data.data(), data.size(), false);
    DecoderSession session;
    ExpectRoundTrip(data, packed, session, false, c.name);
    if (c.check) c.check(encoder.Stats());
  }
}

// Every level (the lazy parses and the optimal one) on every kind of data; the data that uses
// every slot must be found whole by every level: each distance slot up to the window's size,
// each length bonus, the longest lengths.
TEST(LzEncoderRoundTrip, EveryLevelOnEveryKindOfData) {
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t blockTokens;
    bool parseMatters = false;  // the optimal parse must gain 1 % on the lazy one
  } cases[] = {
      {"empty", {}, 0x20000},
      {"one byte", {'x'}, 0x20000},
      {"two bytes", {'x', 'x'}, 0x20000},
      {"tiny text", {'a', 'b', 'a', 'b', 'a', 'b', 'c', 'a', 'b', 'a', 'b', 'a', 'b', 'c', 'x'}, 0x20000},
      {"text", [] { DataMaker m(70); m.Text(200000); return m.out; }(), 0x20000, true},
      {"random", [] { DataMaker m(71); m.Random(100000); return m.out; }(), 0x20000},
      {"runs and the longest lengths",
       [] {
         DataMaker m(72);
         m.Fill(50000, 'a');
         // Lengths around one longest match: 259 is a literal and exactly 258 more, 258 falls one
         // short of that, 260 and 261 leave one and two bytes over. 517 is 1 + 2 * 258, two
         // longest matches with nothing left.
         for (uint32_t n : {258u, 259u, 260u, 261u, 517u}) {
           m.Random(3);
           m.Fill(n, uint8_t(n));
         }
         return m.out;
       }(),
       0x20000},
      {"mixed, many small blocks", MixedData(73, 100000), 700, true},
      {"every slot, window-sized distances", AllSlotsData(), 0x20000},
  };
  for (const auto& c : cases) {
    size_t lazy = 0;
    // The levels must run in rising order, because level 5 is measured against the size that level
    // 4 left in lazy.
    for (int level = 1; level <= 5; level++) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
      LzEncoderOptions o;
      o.level = level;
      o.blockTokens = c.blockTokens;
      LzEncoder encoder(o);
      const std::vector<uint8_t> packed = encoder.EncodeFile(c.data.data(), c.data.size(), false);
      DecoderSession session;
      ExpectRoundTrip(c.data, packed, session, false, c.name);
      const EncodeStats& s = encoder.Stats();
      // True only for the case with 700 tokens a block; the others use 0x20000 and may well fit
      // into a single block.
      if (c.blockTokens < 1000) {
        EXPECT_GT(s.lzBlocks, 20u);
      }
      // Only the every-slot data is longer than 0x400000 bytes, so the size picks it out. For
      // level 5 the check starts at slot 40, whose offsets begin at 0x80000; nearer slots may be
      // left out by a parse that found a cheaper way.
      if (c.data.size() > 0x400000) {
        // The optimal parse may code a copy otherwise (an old distance and a literal, say).
        for (int d = level < 5 ? 0 : 40; d < 60; d++) EXPECT_GT(s.distanceSlots[d], 0u) << "distance slot " << d;
        for (int b = 0; b < 3; b++) EXPECT_GT(s.lengthBonus[b], 0u) << "bonus " << b;
        EXPECT_GT(s.mainSymbols[298], 0u);
      }
      // The optimal parse codes what a lazy one finds in fewer bytes.
      if (level == 4) lazy = packed.size();
      if (level == 5 && c.parseMatters) {
        // A gain of more than 1 % in whole numbers: if lazy is 50000, the right side is 4950000,
        // so 49499 bytes pass and 49500 do not.
        EXPECT_LT(packed.size() * 100, lazy * 99) << packed.size() << " against " << lazy;
      }
    }
  }
}

// The packed bytes are made in the usual way; only the version given to the decoder changes, from
// the default 29 to 36. Both must read the same stream alike.
TEST(LzEncoderRoundTrip, Version36DecodesTheSameData) {
  const std::vector<uint8_t> data = MixedData(10, 50000);
  LzEncoder encoder;
  const std::vector<uint8_t> packed = encoder.EncodeFile(data.data(), data.size(), false);
  DecoderSession session;
  ExpectRoundTrip(data, packed, session, false, "version 36", 36);
}

TEST(LzEncoderRoundTrip, DestinationSizeCutsTheOutput) {
  const std::vector<uint8_t> data = MixedData(12, 100000);
  LzEncoder encoder;
  const std::vector<uint8_t> packed = encoder.EncodeFile(data.data(), data.size(), false);
  // The packed data holds more than the decoder is asked for, and it must stop exactly at size,
  // even at 0 or in the middle of a match. The target has 4096 bytes of room past size, so writing
  // too far would make got longer. Each size needs a new session, because a cut stream leaves the
  // decoder partway through a file.
  for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(1000), uint64_t(data.size() - 1)}) {
    DecoderSession session;
    const std::vector<uint8_t> got = session.Decode(packed, size, false);
    ASSERT_EQ(got.size(), size);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << size;
  }
}

// ---- solid sequences ----

struct SolidCase {
  const char* name;
  bool newTables;
  std::function<std::vector<std::vector<uint8_t>>()> files;
  std::function<std::vector<FilePlan>(size_t)> plans;  // null: LZ throughout
  // Unlike the check of LzCase this one is called without asking, so each solid case has to supply
  // it.
  std::function<void(const EncodeStats&)> check;
};

// Builds files that share a beginning, so that later ones gain from the history and from the
// tables of earlier ones. File 3 and every seventh after it are empty, to show that an empty file
// in a solid sequence does not upset that state.
std::vector<std::vector<uint8_t>> SimilarFiles(int count, uint32_t seed) {
  std::vector<std::vector<uint8_t>> files;
  DataMaker common(seed);
  common.Text(4000);
  for (int i = 0; i < count; i++) {
    DataMaker m(seed + 1 + i);
    if (i % 7 == 3) {
      files.push_back({});  // empty files in between
      continue;
    }
    m.out = common.out;
    // Keeps 1000 to 3999 bytes of the common text. As that text has 4000 bytes, resize only ever
    // shortens it and never pads with zeros.
    m.out.resize(1000 + (m.Next() % 3000));
    m.Text(500 + i * 37);
    if (i % 5 == 0) m.Random(300);
    files.push_back(m.out);
  }
  return files;
}

// One PPM segment from the start to the end of the file. With newModel false the file goes on with
// the model of an earlier PPM file in the solid sequence, so some earlier file must have started
// one.
FilePlan PpmPlan(bool newModel) {
  FilePlan p;
  Segment s;
  s.ppm = true;
  s.ppmSettings.order = 5;
  s.ppmSettings.memoryMb = 4;
  s.ppmSettings.newModel = newModel;
  p.segments.push_back(s);
  return p;
}

FilePlan FilterPlan(BuiltinFilterType type, uint64_t start, uint64_t length) {
  FilePlan p;
  FilterRegion r;
  r.start = start;
  r.length = length;
  FilterStep st;
  st.type = type;
  st.channels = 2;
  r.steps.push_back(st);
  p.filters.push_back(r);
  return p;
}

TEST(LzEncoderRoundTrip, SolidSequences) {
  const std::vector<SolidCase> cases = {
      {"many files keeping the tables", false, [] { return SimilarFiles(40, 100); }, nullptr,
       [](const EncodeStats& s) { EXPECT_GT(s.reusedTables, 5u); }},
      {"many files each with new tables", true, [] { return SimilarFiles(40, 200); }, nullptr,
       [](const EncodeStats& s) { EXPECT_EQ(s.reusedTables, 0u); }},
      {"LZ and PPM files alternating", false, [] { return SimilarFiles(12, 300); },
       [](size_t n) {
         std::vector<FilePlan> plans(n);
         for (size_t i = 0; i < n; i++)
           if (i % 3 == 1) plans[i] = PpmPlan(i == 1);
         return plans;
       },
       [](const EncodeStats& s) {
         // Files 1, 4, 7 and 10 get a PPM plan, but SimilarFiles leaves file 10 empty (10 % 7 ==
         // 3). The check therefore asks for no more than the three blocks of files 1, 4 and 7.
         EXPECT_GT(s.ppmBlocks, 2u);
         EXPECT_EQ(s.ppmNewModels, 1u);  // later PPM files continue the model
       }},
      {"filter programs carried to later files", false,
       [] {
         std::vector<std::vector<uint8_t>> files;
         for (int i = 0; i < 6; i++) {
           DataMaker m(400 + i);
           // Two interleaved channels that both rise slowly, to suit the delta filter with 2
           // channels. The maker's random numbers are not used, so all six files are the same 8000
           // bytes.
           for (int k = 0; k < 4000; k++) {
             m.out.push_back(uint8_t(k));
             m.out.push_back(uint8_t(k / 3));
           }
           files.push_back(m.out);
         }
         return files;
       },
       [](size_t n) {
         std::vector<FilePlan> plans;
         for (size_t i = 0; i < n; i++) plans.push_back(FilterPlan(BuiltinDelta, 0, 8000));
         return plans;
       },
       [](const EncodeStats& s) {
         // The filter program may be sent once, with the first file; the five others must refer to
         // it by its slot. Their region is 8000 bytes long each time, so the length need not be
         // sent again either, which gives at least five reused lengths.
         EXPECT_EQ(s.filterNewPrograms, 1u);
         EXPECT_GE(s.filterReusedLengths, 5u);
       }},
  };
  for (const SolidCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = c.files();
    const std::vector<FilePlan> plans = c.plans ? c.plans(files.size()) : std::vector<FilePlan>(files.size());
    LzEncoderOptions o;
    o.solidNewTables = c.newTables;
    LzEncoder encoder(o);
    // One encoder and one decoder serve all files of the case, because solid coding relies on both
    // keeping the same history. Only the first file is coded as not solid.
    DecoderSession session;
    for (size_t i = 0; i < files.size(); i++) {
      const std::vector<uint8_t> packed = encoder.EncodeFile(files[i].data(), files[i].size(), i > 0, plans[i]);
      ExpectRoundTrip(files[i], packed, session, i > 0, std::string(c.name) + " file " + std::to_string(i));
    }
    c.check(encoder.Stats());
  }
}

TEST(LzEncoderRoundTrip, LongSolidSequenceWithHistoryCut) {
  // Files refer to the previous ones; the encoder's history is cut back while it goes on.
  LzEncoderOptions o;
  o.historyLimit = 0;  // cut at every file once the history passes 8 MB
  LzEncoder encoder(o);
  DecoderSession session;
  DataMaker m(50);
  for (int i = 0; i < 12; i++) {
    // m.out holds the whole sequence so that Copy can reach into earlier files; before marks where
    // the current file begins. Files after the first are 600000 + 300000 + 148576 = 1048576 bytes,
    // exactly 1 MB, so the copy's distance of 3 MB and 12345 bytes always starts shortly before
    // the third file back.
    const size_t before = m.out.size();
    if (i == 0) {
      m.Random(3200000);
    } else {
      m.Copy(3 << 20 | 12345, 600000);  // reaches three files back
      m.Text(300000);
      m.Random(148576);
    }
    const std::vector<uint8_t> file(m.out.begin() + before, m.out.end());
    const std::vector<uint8_t> packed = encoder.EncodeFile(file.data(), file.size(), i > 0);
    if (i > 0) {
      // Proves that the far copy was found. Its 600000 bytes go back to random data, so without
      // the match they alone would take more than the 524288 bytes allowed. If the history were
      // cut too short, this fails although the round trip still works.
      EXPECT_LT(packed.size(), file.size() / 2) << i;
    }
    ExpectRoundTrip(file, packed, session, i > 0, "file " + std::to_string(i));
  }
}

TEST(LzEncoderRoundTrip, NonSolidFilesShareOneDecoder) {
  // The decoder object is reused; every file must stand alone.
  LzEncoder encoder;
  DecoderSession session;
  for (int i = 0; i < 4; i++) {
    const std::vector<uint8_t> data = MixedData(20 + i, 20000);
    const FilePlan plan = i % 2 ? PpmPlan(false) : FilePlan();
    const std::vector<uint8_t> packed = encoder.EncodeFile(data.data(), data.size(), false, plan);
    ExpectRoundTrip(data, packed, session, false, "file " + std::to_string(i));
  }
  // Files 1 and 3 are PPM and ask to continue a model, but they are not solid, so there is none to
  // continue. Each has to start its own, which makes two.
  EXPECT_EQ(encoder.Stats().ppmNewModels, 2u);
}

// ---- PPM blocks ----

struct PlanCase {
  const char* name;
  std::function<std::vector<uint8_t>()> data;
  // Gets the data, so that a plan can place its segments and regions relative to the size. It is
  // called for each case and must not be null, while check may be.
  std::function<FilePlan(const std::vector<uint8_t>&)> plan;
  std::function<void(const EncodeStats&)> check;
  LzEncoderOptions options = LzEncoderOptions();
};

// A segment has no length: it lasts until the next segment starts or the file ends. byteCounts
// stays empty, which is enough for a file in memory; a plan for input in pieces has to fill it in.
Segment PpmSegment(uint64_t start, int order, int memoryMb, bool newModel = true) {
  Segment s;
  s.start = start;
  s.ppm = true;
  s.ppmSettings.order = order;
  s.ppmSettings.memoryMb = memoryMb;
  s.ppmSettings.newModel = newModel;
  return s;
}

Segment LzSegment(uint64_t start) {
  Segment s;
  s.start = start;
  return s;
}

std::vector<uint8_t> TextWithRepeats() {
  DataMaker m(30);
  m.Text(20000);
  m.Random(500);
  m.Copy(500, 287);     // longest escape-coded match
  m.Copy(10000, 100);
  m.Fill(259, 'z');     // longest run
  m.Fill(40, 'y');
  m.Text(20000);
  return m.out;
}

void RunPlanCases(const std::vector<PlanCase>& cases) {
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> data = c.data();
    LzEncoder encoder(c.options);
    const std::vector<uint8_t> packed = encoder.EncodeFile(data.data(), data.size(), false, c.plan(data));
    DecoderSession session;
    ExpectRoundTrip(data, packed, session, false, c.name);
    if (c.check) c.check(encoder.Stats());
  }
}

// Copies of 64 to 287 bytes (the escape-coded match lengths) at every start position
// modulo the match search's step, each in random bytes, so that each is one match exactly.
std::vector<uint8_t> LongCopies() {
  DataMaker m(35);
  m.Random(70000);
  // The random bytes before each copy grow from 5 to 28, so the starts fall at shifting positions.
  // Lengths go from 64 to 262 in steps of 9, and the last copy takes the limit of 287. The
  // farthest distance is 1000 + 2311 * 23 = 54153, within the 70000 random bytes at the front.
  for (uint32_t k = 0; k < 24; k++) {
    m.Random(5 + k);
    Guarded(m, 1000 + 2311 * k, k == 23 ? 287 : 64 + 9 * k);
  }
  m.Random(1000);
  return m.out;
}

TEST(LzEncoderRoundTrip, PpmBlocks) {
  auto text = [] { return MixedData(31, 30000); };
  // Returns a function that makes the plan, since the table wants plans made from the data; this
  // one ignores the data and covers the file with a single PPM segment.
  auto one = [](int order, int mb) {
    return [order, mb](const std::vector<uint8_t>&) {
      FilePlan p;
      p.segments.push_back(PpmSegment(0, order, mb));
      return p;
    };
  };
  std::vector<PlanCase> cases = {
      {"order 2", text, one(2, 1), [](const EncodeStats& s) { EXPECT_EQ(s.ppmBlocks, 1u); }},
      {"order 6", text, one(6, 8), nullptr},
      {"order 16", text, one(16, 16), nullptr},
      {"order 19 (first of the stepped orders)", text, one(19, 16), nullptr},
      {"order 64", text, one(64, 32), nullptr},
      {"model memory exhausted and restarted", [] { return MixedData(32, 600000); }, one(16, 1), nullptr},
      {"escape-coded matches and runs", TextWithRepeats, one(6, 8),
       [](const EncodeStats& s) {
         EXPECT_GT(s.ppmMatches, 0u);
         EXPECT_GT(s.ppmRuns, 0u);
       }},
      {"every long copy found as one match, wherever it starts", LongCopies, one(6, 8),
       [](const EncodeStats& s) { EXPECT_EQ(s.ppmMatches, 24u); }},
      {"escape byte chosen as a frequent byte: escaped literals",
       text,
       [](const std::vector<uint8_t>&) {
         FilePlan p;
         p.segments.push_back(PpmSegment(0, 6, 8));
         // Nearly all words of the test text end in a space. With the space as escape byte, each
         // one coded as a literal has to be escaped itself, which is how more than 100 come about.
         p.segments[0].ppmSettings.escapeByte = ' ';
         return p;
       },
       [](const EncodeStats& s) { EXPECT_GT(s.ppmEscapedLiterals, 100u); }},
      {"LZ and PPM blocks switching within a file", [] { return MixedData(33, 60000); },
       [](const std::vector<uint8_t>& d) {
         FilePlan p;
         const uint64_t n = d.size();
         // With n = 120000 the kinds change every 20000 bytes. The PPM segment at n / 2 passes
         // false and goes on with the model from n / 6, across the LZ segment between them; the
         // one at 2 * n / 3 follows it directly but starts a new model with another order. That
         // makes three PPM blocks but two models.
         p.segments = {LzSegment(0), PpmSegment(n / 6, 6, 8), LzSegment(n / 3), PpmSegment(n / 2, 6, 8, false),
                       PpmSegment(2 * n / 3, 4, 2), LzSegment(5 * n / 6)};
         return p;
       },
       [](const EncodeStats& s) {
         EXPECT_EQ(s.ppmBlocks, 3u);
         EXPECT_EQ(s.ppmNewModels, 2u);
         EXPECT_EQ(s.lzBlocks, 3u);
       }},
      {"PPM block ending the file after LZ", [] { return MixedData(34, 20000); },
       [](const std::vector<uint8_t>& d) {
         FilePlan p;
         p.segments = {LzSegment(0), PpmSegment(d.size() / 2, 8, 4)};
         return p;
       },
       nullptr},
  };
  RunPlanCases(cases);
}

// ---- filters ----

std::vector<uint8_t> CodeLikeData(uint32_t seed, size_t n) {
  DataMaker m(seed);
  while (m.out.size() < n) {
    const uint32_t r = m.Next();
    if (r % 5 == 0) {
      m.out.push_back(r % 3 ? 0xE8 : 0xE9);
      // A call stores its target relative to its own position. The targets are 64 fixed addresses,
      // so the stored numbers differ from call to call, but the x86 filter turns them back into
      // repeating ones. Once the position is past the target, the subtraction wraps around, which
      // is the four-byte form of a backward jump.
      const uint32_t target = uint32_t(0x10000 + (m.Next() % 64) * 16) - uint32_t(m.out.size());
      for (int k = 0; k < 4; k++) m.out.push_back(uint8_t(target >> (8 * k)));
    } else {
      // The mask clears the bits 0x70, so these filler bytes can never be 0xE8 or 0xE9 and pass
      // for a call or jump.
      m.out.push_back(uint8_t(r >> 8) & 0x8F);
    }
  }
  m.out.resize(n);
  return m.out;
}

std::vector<uint8_t> SmoothData(uint32_t seed, size_t n, int channels) {
  DataMaker m(seed);
  std::vector<int> v(channels, 128);
  for (size_t i = 0; i < n; i++) {
    int& x = v[i % channels];
    // Each channel wanders on its own by -3 to +3 a step, so neighbours within a channel are close
    // while neighbours in the file are not. The int may leave 0 to 255; the byte stored is its low
    // 8 bits.
    x += int(m.Next() % 7) - 3;
    m.out.push_back(uint8_t(x));
  }
  return m.out;
}

FilterStep Step(BuiltinFilterType type, uint32_t channels = 0, uint32_t width = 0) {
  FilterStep s;
  s.type = type;
  s.channels = channels;
  s.width = width;
  return s;
}

FilePlan Regions(std::vector<FilterRegion> regions) {
  FilePlan p;
  p.filters = std::move(regions);
  return p;
}

FilterRegion Region(uint64_t start, uint64_t length, std::vector<FilterStep> steps) {
  FilterRegion r;
  r.start = start;
  r.length = length;
  r.steps = std::move(steps);
  return r;
}

TEST(LzEncoderRoundTrip, Filters) {
  auto code = [] { return CodeLikeData(40, 600000); };
  auto smooth3 = [] { return SmoothData(41, 200000, 3); };
  auto smooth4 = [] { return SmoothData(42, 200000, 4); };
  // Makes a plan with one region that leaves out skip bytes at both ends. For the 600000 bytes of
  // code and skip = 1000 the region runs from 1000 to 599000, so plain data before and after it is
  // tested too.
  auto whole = [](FilterStep st, uint64_t skip = 0) {
    return [st, skip](const std::vector<uint8_t>& d) { return Regions({Region(skip, d.size() - 2 * skip, {st})}); };
  };
  FilterStep escape = Step(BuiltinEscape);
  // One flag for each byte value, so the vector must have 256 entries before single values are
  // marked.
  escape.escaped.assign(256, false);
  escape.escaped[0xE8] = escape.escaped[0] = true;
  // The width counts bytes in a line and must be a multiple of 3: 600 is 200 pixels of three
  // bytes. A width of 7 is rejected in the test of bad plans.
  FilterStep rgbRed1 = Step(BuiltinRgb, 0, 600);
  rgbRed1.firstRed = 1;
  FilterStep withGlobal = Step(BuiltinDelta, 4);
  withGlobal.extraGlobalData = std::vector<uint8_t>(100, 0xAB);
  FilterStep forcedLength = Step(BuiltinDelta, 3);
  forcedLength.sendLength = true;
  FilterStep reset = Step(BuiltinE8);
  // unused
  reset.resetSlots = true;

  std::vector<PlanCase> cases = {
      {"x86 calls (several blocks, last slot and reused length)", code, whole(Step(BuiltinE8), 1000),
       [](const EncodeStats& s) {
         EXPECT_GE(s.filterAnnouncements, 2u);
         // The region is too long for one filter block, so it is announced several times, yet the
         // program itself may travel only once. Later announcements name the slot, and blocks of
         // equal length do not repeat it.
         EXPECT_EQ(s.filterNewPrograms, 1u);
         EXPECT_GT(s.filterLastSlot, 0u);
         EXPECT_GT(s.filterReusedLengths, 0u);
       }},
      {"x86 calls and jumps", code, whole(Step(BuiltinE8E9), 17), nullptr},
      {"Itanium branches", code, whole(Step(BuiltinItanium), 16), nullptr},
      {"image with registers", smooth3, whole(Step(BuiltinRgb, 0, 600)), nullptr},
      {"image, first red byte 1", smooth3, whole(rgbRed1), nullptr},
      {"audio, 4 channels", smooth4, whole(Step(BuiltinAudio, 4)), nullptr},
      {"delta, 3 channels", smooth3, whole(Step(BuiltinDelta, 3)), nullptr},
      {"escape coding", code, whole(escape, 5), nullptr},
      {"extra global data", smooth4, whole(withGlobal), nullptr},
      {"length sent although the slot's last one is equal", smooth3, whole(forcedLength),
       [](const EncodeStats& s) { EXPECT_EQ(s.filterReusedLengths, 0u); }},
      {"slot numbers 0 (reset) at the first announcement", code, whole(reset), nullptr},
      {"two filters on one block: escape then x86", code,
       [escape](const std::vector<uint8_t>& d) { return Regions({Region(100, d.size() - 200, {escape, Step(BuiltinE8)})}); },
       [](const EncodeStats& s) { EXPECT_GT(s.filterChained, 0u); }},
      {"two filters on one block: delta then audio", smooth4,
       [](const std::vector<uint8_t>& d) {
         return Regions({Region(0, d.size(), {Step(BuiltinDelta, 4), Step(BuiltinAudio, 4)})});
       },
       [](const EncodeStats& s) { EXPECT_GT(s.filterChained, 0u); }},
      {"slots reused by number, lengths explicit and reused", code,
       [](const std::vector<uint8_t>&) {
         std::vector<FilterRegion> r;
         // Twelve separate regions of 10000 bytes, the last from 221000 to 231000, take three
         // filter types in turn. The first round sends three programs; the other nine regions must
         // find theirs by slot number, since the type changes each time and the last slot is never
         // the right one.
         for (int i = 0; i < 12; i++)
           r.push_back(Region(1000 + 20000 * uint64_t(i), 10000,
                              {Step(i % 3 == 0 ? BuiltinE8 : i % 3 == 1 ? BuiltinDelta : BuiltinE8E9, 2)}));
         return Regions(r);
       },
       [](const EncodeStats& s) {
         EXPECT_EQ(s.filterNewPrograms, 3u);
         EXPECT_GT(s.filterSlotReuses, 0u);
         EXPECT_GT(s.filterReusedLengths, 0u);
         EXPECT_GT(s.filterExplicitLengths, 0u);
       }},
      {"announced 300 bytes ahead of the block", code, whole(Step(BuiltinE8), 2000),
       [](const EncodeStats& s) { EXPECT_GT(s.filterLongStart, 0u); }, Options([](LzEncoderOptions& o) {
         o.announceLead = 300;
       })},
      {"filters announced inside PPM blocks", smooth3,
       [](const std::vector<uint8_t>& d) {
         // The first region, 50000 to 110000, lies in the LZ segment, the second, 130000 to
         // 180000, in the PPM segment that begins at 120000. The same filter is thus announced
         // through both kinds of block.
         FilePlan p = Regions({Region(50000, 60000, {Step(BuiltinDelta, 3)})});
         p.segments = {PpmSegment(0, 4, 4), LzSegment(40000), PpmSegment(120000, 4, 4, false)};
         p.filters.push_back(Region(130000, 50000, {Step(BuiltinDelta, 3)}));
         (void)d;
         return p;
       },
       [](const EncodeStats& s) { EXPECT_GE(s.filterAnnouncements, 2u); }},
      {"filtered block right at the end of the file", smooth3,
       [](const std::vector<uint8_t>& d) { return Regions({Region(d.size() - 5000, 5000, {Step(BuiltinDelta, 3)})}); },
       nullptr},
  };
  RunPlanCases(cases);
}

// Random plans: segments of both kinds and filter regions of every type at random places,
// over data of mixed kinds, in a solid sequence.
TEST(LzEncoderRoundTrip, RandomPlansInASolidSequence) {
  for (int level : {3, 5}) {
    SCOPED_TRACE("level " + std::to_string(level));
    // Seeded anew for each level, so that both levels get the same files and the same plans.
    std::mt19937 rng(77);
    LzEncoderOptions o;
    o.blockTokens = 5000;
    o.level = level;
    LzEncoder encoder(o);
    DecoderSession session;
    const BuiltinFilterType types[] = {BuiltinE8, BuiltinE8E9, BuiltinItanium, BuiltinRgb,
                                       BuiltinAudio, BuiltinDelta, BuiltinEscape};
    for (int file = 0; file < 16; file++) {
      SCOPED_TRACE("file " + std::to_string(file));
      DataMaker m(1000 + file);
      const int parts = 1 + int(rng() % 5);
      for (int k = 0; k < parts; k++) {
        switch (rng() % 4) {
          case 0: m.Text(5000 + rng() % 40000); break;
          case 1: m.Random(1000 + rng() % 20000); break;
          case 2: {
            const std::vector<uint8_t> s = SmoothData(rng(), 5000 + rng() % 30000, 3);
            m.out.insert(m.out.end(), s.begin(), s.end());
            break;
          }
          default: {
            const std::vector<uint8_t> c = CodeLikeData(rng(), 5000 + rng() % 30000);
            m.out.insert(m.out.end(), c.begin(), c.end());
            break;
          }
        }
      }
      const uint64_t n = m.out.size();
      FilePlan plan;
      // Filter regions first; segment starts then go between them.
      uint64_t at = rng() % 2000;
      std::vector<std::pair<uint64_t, uint64_t>> gaps;
      uint64_t gapStart = 0;
      while (at + 3000 < n && plan.filters.size() < 4) {
        // The length is cut off at the end of the file, as a region that goes beyond it would be
        // rejected. The loop condition leaves more than 3000 bytes here, so a region never becomes
        // empty.
        const uint64_t len = std::min<uint64_t>(1000 + rng() % 30000, n - at);
        std::vector<FilterStep> steps;
        const int count = 1 + int(rng() % 2);
        for (int k = 0; k < count; k++) {
          // The ranges keep each step valid whatever type is drawn: 1 to 4 channels, a width that
          // is a multiple of 3 from 3 to 600, and a first red byte of 0 to 2.
          FilterStep st = Step(types[rng() % 7], 1 + rng() % 4, 3 * (1 + rng() % 200));
          st.firstRed = rng() % 3;
          if (rng() % 4 == 0) st.extraGlobalData.assign(rng() % 40, uint8_t(rng()));
          steps.push_back(st);
        }
        gaps.push_back({gapStart, at});
        plan.filters.push_back(Region(at, len, steps));
        gapStart = at + len;
        // The next region starts at or after the end of this one, so regions are in order and
        // never overlap, though they may touch.
        at = gapStart + rng() % 20000;
      }
      gaps.push_back({gapStart, n});
      for (const auto& g : gaps) {
        // Touching regions leave an empty gap; skipping it also keeps the remainder below from
        // dividing by zero. Of the other gaps about half get a segment start.
        if (g.second <= g.first || rng() % 2) continue;
        const uint64_t start = g.first + rng() % (g.second - g.first);
        // The first segment has to begin at 0, so an LZ segment is put in front when the first
        // start drawn lies later. As the gaps come in rising order, the segment starts do too.
        if (plan.segments.empty() && start != 0) plan.segments.push_back(LzSegment(0));
        if (rng() % 2) {
          plan.segments.push_back(PpmSegment(start, 2 + int(rng() % 10), 2, rng() % 2 == 0));
        } else {
          plan.segments.push_back(LzSegment(start));
        }
      }
      const std::vector<uint8_t> packed = encoder.EncodeFile(m.out.data(), m.out.size(), file > 0, plan);
      ExpectRoundTrip(m.out, packed, session, file > 0, "random plan");
    }
    EXPECT_GT(encoder.Stats().ppmBlocks, 0u);
    EXPECT_GT(encoder.Stats().filterChained, 0u);
  }
}

TEST(LzEncoderRoundTrip, RejectedPlansLeaveTheSolidStateIntact) {
  const std::vector<uint8_t> a = MixedData(60, 30000), b = MixedData(61, 30000);
  FilterStep lateReset = Step(BuiltinE8);
  lateReset.resetSlots = true;
  FilePlan bad[5];
  // The first segment is good and only the second is wrong, so the encoder has to check the whole
  // plan before it codes anything. Otherwise the history would already have changed when it
  // throws.
  bad[0].segments = {LzSegment(0), PpmSegment(100, 17, 4)};                         // order 17
  bad[1].segments = {PpmSegment(0, 6, 0)};                                          // no memory
  bad[2] = Regions({Region(100, b.size(), {Step(BuiltinE8)})});                     // beyond the end
  // A reset of the slots is accepted at the first announcement, as in the Filters test, but not at
  // a later one.
  bad[3] = Regions({Region(100, 500, {Step(BuiltinE8)}), Region(1000, 500, {lateReset})});
  bad[4] = Regions({Region(100, 500, {Step(BuiltinRgb, 0, 7)})});                   // width not 3k
  LzEncoder encoder;
  DecoderSession session;
  ExpectRoundTrip(a, encoder.EncodeFile(a.data(), a.size(), false), session, false, "first file");
  for (const FilePlan& p : bad) EXPECT_THROW(encoder.EncodeFile(b.data(), b.size(), true, p), std::invalid_argument);
  // The decoder never saw the rejected plans. It can follow this solid file only if the encoder's
  // history and tables are still as the first file left them.
  ExpectRoundTrip(b, encoder.EncodeFile(b.data(), b.size(), true), session, true, "second file after rejected plans");
}


// ---- input in pieces ----

namespace pieces {

class MemoryInput : public EncoderInput {
 public:
  // Keeps a reference to the data, so the vector must outlive the input.
  MemoryInput(const std::vector<uint8_t>& data, size_t step) : data_(data), step_(step) {}
  size_t Read(uint8_t* to, size_t max) override {
    // At most step bytes a call: the encoder must ask again.
    const size_t n = std::min({max, step_, data_.size() - at_});
    std::copy(data_.begin() + at_, data_.begin() + at_ + n, to);
    at_ += n;
    reads_++;
    return n;
  }
  // Lets a test show that a plan was refused before the first call of Read.
  int reads_ = 0;

 private:
  const std::vector<uint8_t>& data_;
  size_t step_;
  size_t at_ = 0;
};

class MemoryOutput : public EncoderOutput {
 public:
  void Write(const uint8_t* data, size_t size) override {
    bytes.insert(bytes.end(), data, data + size);
    writes++;
  }
  std::vector<uint8_t> bytes;
  // Counts the calls, to tell output handed over bit by bit from output saved up until the end.
  int writes = 0;
};

// Counts the byte values from from up to but not including to, the form a PPM segment's byteCounts
// needs when the input comes in pieces.
std::vector<uint64_t> CountsOf(const std::vector<uint8_t>& d, size_t from, size_t to) {
  std::vector<uint64_t> c(256, 0);
  for (size_t i = from; i < to; i++) c[d[i]]++;
  return c;
}

}  // namespace pieces

// A file read in pieces packs to exactly the bytes of the same file in memory, whatever the
// piece size, also where the history has let go of its front, in filter regions whose
// chunks are larger than a piece, around segment starts, and in a solid sequence.
TEST(LzEncoderPieces, SameBytesAsTheWholeFile) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> data;
    std::function<FilePlan(const std::vector<uint8_t>&)> plan;
    LzEncoderOptions options;
    size_t readStep;
  };
  auto big = [] {
    // Beyond the window's reach and the history's release step, with matches that reach
    // back almost the whole window.
    DataMaker m(90);
    m.Random(1 << 20);
    m.Text(3 << 20);
    // Made at exactly 4 MB, this copy reads from offset 1000, in the random first megabyte. Its
    // distance is only 1000 short of the largest one, so the encoder must not have let go of those
    // bytes yet.
    m.Copy((4 << 20) - 1000, 300000);
    m.Random(500000);
    m.Text(1500000);
    m.Copy(3 << 20, 400000);
    return m.out;
  };
  auto none = [](const std::vector<uint8_t>&) { return FilePlan(); };
  auto code = [] { return CodeLikeData(91, 900000); };
  auto smooth = [] { return SmoothData(92, 700000, 3); };
  auto mixedPlan = [](const std::vector<uint8_t>& d) {
    // Both regions lie inside LZ segments, 0 to 400000 and 480000 to 660000, because a filter
    // region in a PPM segment is refused when the input comes in pieces.
    FilePlan p = Regions({Region(50000, 300000, {Step(BuiltinDelta, 3)}), Region(500000, 150000, {Step(BuiltinRgb, 0, 600)})});
    p.segments = {LzSegment(0), PpmSegment(400000, 6, 8), LzSegment(480000), PpmSegment(660000, 4, 4, false)};
    // Each count covers exactly its own segment, up to the start of the next one or the end of the
    // file. Read in pieces, a segment cannot be counted ahead of coding it, so the plan must bring
    // the counts along.
    p.segments[1].byteCounts = pieces::CountsOf(d, 400000, 480000);
    p.segments[3].byteCounts = pieces::CountsOf(d, 660000, d.size());
    return p;
  };
  const std::vector<Case> cases = {
      {"LZ, 7 MB read 4 KB at a time", big, none, LzEncoderOptions(), 4096},
      {"LZ at level 1, pieces of 64 KB", big, none, Options([](LzEncoderOptions& o) {
         o.level = 1;
         o.inputPiece = 65536;
       }), 100000},
      {"level 5, small blocks, pieces of 1000 bytes", [] { return MixedData(93, 200000); }, none,
       Options([](LzEncoderOptions& o) {
         o.level = 5;
         o.blockTokens = 3000;
         o.inputPiece = 1000;
       }), 777},
      {"x86 region of chunks larger than a piece", code, [](const std::vector<uint8_t>& d) {
         return Regions({Region(1000, d.size() - 2000, {Step(BuiltinE8E9)})});
       }, Options([](LzEncoderOptions& o) { o.inputPiece = 5000; }), 3000},
      {"announced 300 bytes ahead", code, [](const std::vector<uint8_t>& d) {
         return Regions({Region(2000, d.size() - 2000, {Step(BuiltinE8)})});
       }, Options([](LzEncoderOptions& o) {
         o.announceLead = 300;
         o.inputPiece = 4096;
       }), 4096},
      {"PPM and LZ segments with filter regions between", smooth, mixedPlan,
       Options([](LzEncoderOptions& o) { o.inputPiece = 9999; }), 5000},
      {"PPM throughout with long matches and runs", TextWithRepeats, [](const std::vector<uint8_t>& d) {
         FilePlan p;
         p.segments = {PpmSegment(0, 8, 16)};
         p.segments[0].byteCounts = pieces::CountsOf(d, 0, d.size());
         return p;
       }, Options([](LzEncoderOptions& o) { o.inputPiece = 300; }), 300},
      {"empty file", [] { return std::vector<uint8_t>(); }, none, LzEncoderOptions(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> data = c.data();
    const FilePlan plan = c.plan(data);
    LzEncoder whole(c.options), streamed(c.options);
    const std::vector<uint8_t> expected = whole.EncodeFile(data.data(), data.size(), false, plan);
    // The read step is chosen apart from inputPiece: with pieces of 5000 and steps of 3000,
    // filling one piece takes more than one call.
    pieces::MemoryInput in(data, c.readStep);
    pieces::MemoryOutput out;
    streamed.EncodeFile(in, data.size(), false, plan, out);
    ASSERT_EQ(out.bytes.size(), expected.size());
    EXPECT_TRUE(out.bytes == expected);
    // For files longer than four pieces the output has to come in several writes, so an encoder
    // that gathers everything first would fail even with the right bytes.
    if (data.size() > 4 * c.options.inputPiece) {
      EXPECT_GT(out.writes, 1) << "the output came in one piece";
    }
    DecoderSession session;
    ExpectRoundTrip(data, out.bytes, session, false, c.name);
  }
}

TEST(LzEncoderPieces, SolidSequenceMixesBothInputs) {
  // Files in memory and in pieces alternate in one solid sequence; the second one is long
  // enough for the history to let go of its front before the next file refers back to it.
  std::vector<std::vector<uint8_t>> files;
  DataMaker m(95);
  m.Text(300000);
  files.push_back(m.out);
  m.out.clear();
  m.Random(3 << 20);
  m.Text(3 << 20);
  files.push_back(m.out);
  m.out.clear();
  m.Text(100000);
  // Takes a million bytes from the text part of file 1. They end up about 2.1 MB back, still
  // within the window, although file 1 was read in pieces and its front has been released.
  m.out.insert(m.out.end(), files[1].end() - 2000000, files[1].end() - 1000000);
  files.push_back(m.out);
  files.push_back(MixedData(96, 200000));
  LzEncoder all, mixed;
  DecoderSession session;
  for (size_t i = 0; i < files.size(); i++) {
    SCOPED_TRACE("file " + std::to_string(i));
    const std::vector<uint8_t> expected = all.EncodeFile(files[i].data(), files[i].size(), i > 0);
    std::vector<uint8_t> packed;
    // Files 1 and 3 come in pieces, 0 and 2 from memory. The encoder all gets everything from
    // memory, so equal bytes show that the way of reading leaves no trace in the solid state.
    if (i % 2) {
      pieces::MemoryInput in(files[i], 65536);
      pieces::MemoryOutput out;
      mixed.EncodeFile(in, files[i].size(), i > 0, FilePlan(), out);
      packed = out.bytes;
    } else {
      packed = mixed.EncodeFile(files[i].data(), files[i].size(), i > 0);
    }
    EXPECT_TRUE(packed == expected);
    ExpectRoundTrip(files[i], packed, session, i > 0, "solid");
  }
}

// The optimal level's tree over solid sequences: files in memory and in pieces alternate,
// PPM files leave positions the tree takes in later, a small window's ring wraps many times
// with matches a whole window back; every file must pack to the same bytes both ways and be
// found again by the later ones.
TEST(LzEncoderPieces, OptimalLevelSolidSequences) {
  struct Case {
    const char* name;
    uint32_t dictionary;
    std::function<std::vector<std::vector<uint8_t>>()> files;
    std::function<FilePlan(size_t, const std::vector<uint8_t>&)> plan;
    bool laterHalve;  // every later file packs to less than half
  };
  auto lz = [](size_t, const std::vector<uint8_t>&) { return FilePlan(); };
  const std::vector<Case> cases = {
      {"each file repeats the one before", kMaxDictionary, [] {
         std::vector<std::vector<uint8_t>> files;
         DataMaker m(120);
         for (int i = 0; i < 5; i++) {
           // At this point the current file is still empty, so the copy in later files has
           // distance 150000 and repeats the end of the file before. Such a file has 200000 bytes,
           // of which only the last 50000 are new and random, so packing to less than 100000 is
           // possible only if the copy is found.
           const size_t before = m.out.size();
           if (i == 0) m.Text(200000);
           else m.Copy(uint32_t(m.out.size() - before + 150000), 150000);
           m.Random(50000);
           const std::vector<uint8_t> file(m.out.begin() + before, m.out.end());
           files.push_back(file);
         }
         return files;
       }, lz, true},
      {"PPM files between", kMaxDictionary, [] {
         std::vector<std::vector<uint8_t>> files;
         for (int i = 0; i < 6; i++) files.push_back(TextWithRepeats());
         return files;
       }, [](size_t i, const std::vector<uint8_t>& d) {
         if (i % 2 == 0) return FilePlan();
         // Files 1, 3 and 5 are PPM; file 1 starts the model and the others go on with it. These
         // odd files are also the ones read in pieces, so they need their byte counts.
         FilePlan p = PpmPlan(i == 1);
         p.segments[0].byteCounts = pieces::CountsOf(d, 0, d.size());
         return p;
       }, false},
      {"a 64 KB window, matches a whole window back", 0x10000, [] {
         std::vector<std::vector<uint8_t>> files;
         DataMaker m(121);
         for (int i = 0; i < 4; i++) {
           const size_t before = m.out.size();
           if (i == 0) m.Random(0x10000);
           for (int k = 0; k < 6; k++) {
             m.Random(0x10000 - 600);
             // Tries the edge of the window: 0x10000 is the farthest distance it allows, 0xFFFF is
             // one nearer, and the distances of the third copy, 0x10001 to 0x10006, lie just
             // outside.
             m.Copy(0x10000, 300);
             m.Copy(0xFFFF, 300);
             m.Copy(0x10000 + 1 + k, 100);
             m.Fill(700, uint8_t(k));
           }
           const std::vector<uint8_t> file(m.out.begin() + before, m.out.end());
           files.push_back(file);
         }
         return files;
       }, lz, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = c.files();
    LzEncoderOptions o;
    o.level = 5;
    o.dictionary = c.dictionary;
    o.inputPiece = 4096;
    LzEncoder all(o), mixed(o);
    DecoderSession session;
    for (size_t i = 0; i < files.size(); i++) {
      SCOPED_TRACE("file " + std::to_string(i));
      const FilePlan plan = c.plan(i, files[i]);
      const std::vector<uint8_t> expected = all.EncodeFile(files[i].data(), files[i].size(), i > 0, plan);
      pieces::MemoryOutput out;
      if (i % 2) {
        pieces::MemoryInput in(files[i], 1000);
        mixed.EncodeFile(in, files[i].size(), i > 0, plan, out);
      } else {
        out.bytes = mixed.EncodeFile(files[i].data(), files[i].size(), i > 0, plan);
      }
      const std::vector<uint8_t>& packed = out.bytes;
      EXPECT_TRUE(packed == expected);
      if (c.laterHalve && i > 0) {
        EXPECT_LT(packed.size(), files[i].size() / 2);
      }
      ExpectRoundTrip(files[i], packed, session, i > 0, c.name);
    }
  }
}

TEST(LzEncoderPieces, RejectedBeforeReadingAndShortInput) {
  const std::vector<uint8_t> text = MixedData(97, 50000);
  FilePlan noCounts;
  noCounts.segments = {PpmSegment(0, 6, 8)};
  // This plan has its counts, so the filter region inside the PPM segment is the only thing left
  // to refuse.
  FilePlan filteredPpm = noCounts;
  filteredPpm.segments[0].byteCounts = pieces::CountsOf(text, 0, text.size());
  filteredPpm.filters = {Region(1000, 5000, {Step(BuiltinDelta, 2)})};
  const FilePlan badWidth = Regions({Region(100, 500, {Step(BuiltinRgb, 0, 7)})});
  const FilePlan beyond = Regions({Region(100, text.size(), {Step(BuiltinE8)})});
  LzEncoder encoder;
  for (const FilePlan* p : std::vector<const FilePlan*>{&noCounts, &filteredPpm, &badWidth, &beyond}) {
    pieces::MemoryInput in(text, 4096);
    pieces::MemoryOutput out;
    // All four plans can be judged from the plan and the size alone, so the exception must come
    // before any input is read or output written.
    EXPECT_THROW(encoder.EncodeFile(in, text.size(), false, *p, out), std::invalid_argument);
    EXPECT_EQ(in.reads_, 0);
    EXPECT_TRUE(out.bytes.empty());
  }
  pieces::MemoryInput in(text, 4096);
  pieces::MemoryOutput out;
  // The size promises one byte more than the input has. That shows only when the input runs dry,
  // so it is a runtime_error and not the invalid_argument of a bad plan.
  EXPECT_THROW(encoder.EncodeFile(in, text.size() + 1, false, FilePlan(), out), std::runtime_error);
  // The encoder starts afresh after the failure.
  DecoderSession session;
  ExpectRoundTrip(text, encoder.EncodeFile(text.data(), text.size(), false), session, false, "after a short input");
}

}  // namespace

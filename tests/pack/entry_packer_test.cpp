// An entry packed from a source in pieces gets the fields and the data of the same file
// packed whole, for every kind of content the choice tells apart; and the archive writer
// writes data given after the header (plain or encrypted) as it writes data it holds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pack/archive_writer.h"
#include "pack/entry_packer.h"
#include "tests/support/media_files.h"

namespace {

class MemorySource : public FileSource {
 public:
  explicit MemorySource(const ByteVector& data) : data_(data) {}
  bool ReadAt(uint64_t offset, uint8_t* to, size_t n) override {
    if (offset + n > data_.size()) return false;
    if (n > 0) std::memcpy(to, data_.data() + offset, n);
    bytesRead += n;
    return true;
  }
  uint64_t bytesRead = 0;

 private:
  const ByteVector& data_;
};

class MemoryOutput : public EncoderOutput {
 public:
  void Write(const uint8_t* data, size_t size) override { bytes.insert(bytes.end(), data, data + size); }
  ByteVector bytes;
};


ByteVector Text(uint32_t seed, size_t n) {
  std::mt19937 r(seed);
  std::string s;
  while (s.size() < n) s += "entry " + std::to_string(r() % 5000) + " of the log, " + std::to_string(r() % 7) + "\n";
  s.resize(n);
  return ByteVector(s.begin(), s.end());
}

// Text that holds every byte value a few times, so that the least frequent one (the PPM
// escape byte) is decided by the counts of the whole file.
ByteVector TextWithEveryByte(uint32_t seed, size_t n) {
  ByteVector b = Text(seed, n);
  std::mt19937 r(seed);
  for (int v = 0; v < 256; v++)
    for (int k = 0; k < v % 7 + 2; k++) b[r() % n] = uint8_t(v);
  return b;
}

ByteVector Code(uint32_t seed, size_t n) {
  std::mt19937 r(seed);
  ByteVector b;
  while (b.size() < n) {
    for (uint8_t c : {0x55, 0x89, 0xE5, 0xE8}) b.push_back(c);
    const uint32_t target = r() % 65536;
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(target >> (8 * i)));
    b.push_back(uint8_t(r() % 8));
    b.push_back(0xC3);
  }
  b.resize(n);
  return b;
}

ByteVector Noise(uint32_t seed, size_t n) {
  std::mt19937 r(seed);
  ByteVector b(n);
  for (uint8_t& c : b) c = uint8_t(r());
  return b;
}

// A 24-bit bitmap with a smooth picture.
ByteVector Bitmap(uint32_t width, uint32_t height) {
  const uint32_t line = BitmapLine(width);
  ByteVector b = BlankBitmap(width, height);
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width * 3; x++) b[54 + size_t(y) * line + x] = uint8_t((x / 3) * (x % 3 + 1) + y * 2);
  return b;
}

// PCM wave, 2 channels of 16 bits, a slow tone.
ByteVector Wave(size_t frames) {
  ByteVector b = BlankWave(frames);
  std::mt19937 r(3);
  for (size_t i = 0; i < frames; i++) {
    const int16_t v = int16_t(8000.0 * __builtin_sin(double(i) / 40.0)) + int16_t(r() % 16);
    Put16(b, 44 + 4 * i, uint16_t(v));
    Put16(b, 46 + 4 * i, uint16_t(v / 2));
  }
  return b;
}

void ExpectSameEntry(const EntryRecipe& whole, const ByteVector& data, const EntryRecipe& pieces, OutsideKind kind,
                     const ByteVector& output) {
  ASSERT_TRUE(pieces.outside_size.has_value());
  EXPECT_EQ(pieces.method, whole.method);
  EXPECT_EQ(pieces.flags, whole.flags);
  EXPECT_EQ(pieces.version, whole.version);
  EXPECT_EQ(pieces.unpacked_size, data.size());
  EXPECT_EQ(pieces.data_crc, WriterCrc32(data));
  if (whole.packed) {
    EXPECT_EQ(kind, OutsideKind::Packed);
    EXPECT_EQ(*pieces.outside_size, whole.packed->size());
    EXPECT_TRUE(output == *whole.packed);
  } else {
    EXPECT_EQ(kind, OutsideKind::Stored);
    EXPECT_EQ(*pieces.outside_size, data.size());
  }
}

TEST(EntryPackerPieces, SameEntryAsTheWholeFile) {
  struct Case {
    const char* name;
    int level;
    bool solid;
    std::vector<ByteVector> files;  // in one sequence
    bool stored;                    // the first file's entry
  };
  const std::vector<Case> cases = {
      {"text to PPM (level 5), larger than the head sample", 5, false, {TextWithEveryByte(1, 3 << 20)}, false},
      {"text kept LZ at level 3", 3, false, {Text(2, 500000)}, false},
      {"code with the x86 filter", 3, false, {Code(3, 2500000)}, false},
      {"bitmap with the image filter", 2, false, {Bitmap(700, 1200)}, false},
      {"wave with the audio filter", 4, false, {Wave(600000)}, false},
      {"noise stored unpacked", 3, false, {Noise(4, 3 << 20)}, true},
      {"stored at level 0", 0, false, {Text(5, 100000)}, true},
      {"empty file", 3, false, {ByteVector()}, true},
      {"solid: text, code, text (the PPM model goes on)", 5, true, {Text(6, 300000), Code(7, 400000), TextWithEveryByte(8, 2500000)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryPacker whole(c.level, c.solid), pieces(c.level, c.solid);
    for (const ByteVector& data : c.files) {
      EntryRecipe expected, got;
      whole.Pack(data, &expected);
      if (&data == &c.files[0]) {
        EXPECT_EQ(!expected.packed, c.stored);
      }
      MemorySource source(data);
      MemoryOutput output;
      OutsideKind kind;
      ASSERT_TRUE(pieces.PackFromSource(source, data.size(), output, &got, &kind));
      ExpectSameEntry(expected, data, got, kind, output.bytes);
    }
  }
}

TEST(EntryPackerPieces, ChoiceBeyondTheSampleFallsBack) {
  // An executable whose PE header lies beyond the head sample: the choice would read it, so
  // the file must be packed whole; nothing is packed and nothing read beyond the sample.
  ByteVector exe = Code(9, 3 << 20);
  exe[0] = 'M';
  exe[1] = 'Z';
  Put32(exe, 60, uint32_t(FileSample::kHeadBytes + 1000));
  EntryPacker packer(3, false);
  MemorySource source(exe);
  MemoryOutput output;
  EntryRecipe recipe;
  OutsideKind kind;
  EXPECT_FALSE(packer.PackFromSource(source, exe.size(), output, &recipe, &kind));
  EXPECT_TRUE(output.bytes.empty());
  uint64_t sampled = 0;
  for (const FileSample::Range& r : FileSample::Ranges(exe.size())) sampled += r.to - r.from;
  EXPECT_EQ(source.bytesRead, sampled) << "only the sample was read";
  EXPECT_LT(sampled, exe.size());
  // A source that fails is reported.
  ByteVector text = Text(10, 100000);
  MemorySource shortSource(text);
  EXPECT_THROW(packer.PackFromSource(shortSource, text.size() + 10, output, &recipe, &kind), std::runtime_error);
}

TEST(OutsideDataTest, WritesTheArchiveTheWriterWouldWrite) {
  const ByteVector data = Text(11, 100003);
  struct Case {
    const char* name;
    std::string password;
    bool encryptedHeaders;
    size_t piece;
  };
  const std::vector<Case> cases = {
      {"plain, pieces of 4096", "", false, 4096},
      {"encrypted data, pieces of 7 bytes", "secret", false, 7},
      {"encrypted data and headers, one piece", "secret", true, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryRecipe held = EntryRecipe::Stored("a.txt", "");
    held.data = data;
    held.password = c.password;
    EntryRecipe outside = held;
    outside.data.clear();
    outside.unpacked_size = data.size();
    outside.data_crc = WriterCrc32(data);
    outside.outside_size = data.size();
    ArchiveWriter a, b;
    for (ArchiveWriter* w : {&a, &b}) {
      if (c.encryptedHeaders) {
        w->HeaderPassword(c.password);
        w->Main(MainEncryptedHeaders);
      } else {
        w->Main();
      }
    }
    a.File(held);
    a.End();
    b.File(outside);
    OutsideData pieces(outside);
    ByteVector bytes;
    for (size_t at = 0; at < data.size(); at += c.piece)
      pieces.Add(data.data() + at, std::min(c.piece, data.size() - at), &bytes);
    pieces.Finish(&bytes);
    b.Raw(bytes);
    b.End();
    EXPECT_TRUE(a.Bytes() == b.Bytes());
  }
}

}  // namespace

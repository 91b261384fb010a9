// The archive reader's buffered reads, seeks, positions and length against the plain file
// object on the same bytes: the same data and positions after every step of a long random
// sequence (small header-sized reads, reads larger than the buffer, seeks inside and outside
// it and just past its end, from each origin), and after the reader reopens another file of
// another length.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive/archive_reader.h"
#include "platform/disk_file.h"
#include "tests/platform/file_test_support.h"

namespace {

std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 0);
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Runs the same steps on both and expects the same results throughout.
void CompareSteps(ArchiveReader& buffered, DiskFile& plain, int64_t length, std::mt19937& rng, int steps) {
  std::vector<uint8_t> a(200000), b(200000);
  const int32_t readSizes[] = {1, 2, 7, 48, 173, 4096, kArchiveReadBuffer / 2 - 1, kArchiveReadBuffer / 2,
                               kArchiveReadBuffer + 5, 150000};
  for (int step = 0; step < steps; step++) {
    SCOPED_TRACE(step);
    switch (rng() % 7) {
      case 5: {
        // Right at the end of what a refill holds: a one-byte read fills the buffer from there.
        const int64_t from = static_cast<int64_t>(rng() % static_cast<uint32_t>(length));
        const int64_t to = from + kArchiveReadBuffer - 2 + static_cast<int64_t>(rng() % 5);
        buffered.Seek(from, SeekStart);
        plain.Seek(from, SeekStart);
        ASSERT_EQ(buffered.ReadByte(), plain.ReadByte());
        buffered.Seek(to, SeekStart);
        plain.Seek(to, SeekStart);
        break;
      }
      case 6: {
        const int64_t by = static_cast<int64_t>(rng() % 7) - 3;
        if (plain.GetPosition() + by < 0) break;
        buffered.Seek(by, SeekCurrent);
        plain.Seek(by, SeekCurrent);
        break;
      }
      case 0:
      case 1: {
        const int32_t n = readSizes[rng() % (sizeof readSizes / sizeof readSizes[0])];
        const int32_t got = buffered.Read(a.data(), n);
        ASSERT_EQ(got, plain.Read(b.data(), n));
        ASSERT_TRUE(got <= 0 || std::equal(a.begin(), a.begin() + got, b.begin()));
        break;
      }
      case 2: {
        const int64_t to = static_cast<int64_t>(rng() % static_cast<uint32_t>(length + 10));
        buffered.Seek(to, SeekStart);
        plain.Seek(to, SeekStart);
        break;
      }
      case 3: {
        const int64_t by = static_cast<int64_t>(rng() % 20000) - 10000;
        const int64_t at = plain.GetPosition();
        if (at + by < 0) break;
        buffered.Seek(by, SeekCurrent);
        plain.Seek(by, SeekCurrent);
        break;
      }
      default: {
        const int64_t back = static_cast<int64_t>(rng() % 3000);
        if (back > length) break;
        buffered.Seek(-back, SeekEnd);
        plain.Seek(-back, SeekEnd);
        break;
      }
    }
    ASSERT_EQ(buffered.GetPosition(), plain.GetPosition());
    ASSERT_EQ(buffered.GetLength(), plain.GetLength());
    ASSERT_EQ(buffered.ReadByte(), plain.ReadByte());
  }
}

TEST(ArchiveReadBuffer, ReadsAndSeeksAsThePlainFile) {
  TempFolder folder;
  const std::string first = folder / "first.bin", second = folder / "second.bin";
  WriteBytes(first, Bytes(300000, 1));
  WriteBytes(second, Bytes(70001, 2));
  std::mt19937 rng(5);

  ArchiveReader buffered;
  DiskFile plain;
  ASSERT_TRUE(buffered.Open(first.c_str(), nullptr));
  ASSERT_TRUE(plain.Open(first.c_str(), nullptr));
  CompareSteps(buffered, plain, 300000, rng, 3000);

  // Another file under the same reader (as for the next volume): nothing of the first stays.
  ASSERT_TRUE(buffered.Open(second.c_str(), nullptr));
  ASSERT_TRUE(plain.Open(second.c_str(), nullptr));
  EXPECT_EQ(buffered.GetPosition(), 0);
  EXPECT_EQ(buffered.GetLength(), 70001);
  CompareSteps(buffered, plain, 70001, rng, 1500);
  buffered.Close();
  plain.Close();
}

}  // namespace

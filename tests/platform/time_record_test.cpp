/*
 * Checks how a TimeRecord converts between calendar fields, the packed 32-bit DOS time and 64-bit
 * system times in 100 ns units, and how records compare. The fields are local time and the system
 * values UTC, so most expected values are built through the same zone conversion and hold in any
 * time zone. One POSIX test sets a zone of its own for the process to cross both daylight-saving
 * switches, and restores the old one at the end.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/time_record.h"

namespace {

// Fills the fields without checking them, so that tests can also build impossible dates.
TimeRecord Make(int year, int month, int day, int hour, int minute, int second, uint32_t remainder = 0) {
  TimeRecord t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.remainder = remainder;
  return t;
}

TEST(TimeRecordTest, DosTimeFieldsAreTakenApart) {
  struct Case {
    const char* what;
    uint32_t dos;
    int year, month, day, hour, minute, second;
  };
  // Years count from 1980 and seconds are stored halved: 45 gives 2025, and 29 gives 58. With
  // every bit set, 127 gives 2107 and 31 gives 62, so values no clock shows are kept as they are.
  const Case cases[] = {
      {"zero is 1980 with month and day 0", 0, 1980, 0, 0, 0, 0, 0},
      {"an ordinary time", (45u << 25) | (6u << 21) | (15u << 16) | (13u << 11) | (47u << 5) | 29u, 2025, 6, 15, 13,
       47, 58},
      {"every bit set", 0xFFFFFFFFu, 2107, 15, 31, 31, 63, 62},
  };
  for (const Case& c : cases) {
    TimeRecord t;
    // A leftover remainder must be reset, because a DOS time has no part below two seconds.
    t.remainder = 77;
    t.SetFromDosTime(c.dos);
    EXPECT_EQ(t.year, c.year) << c.what;
    EXPECT_EQ(t.month, c.month) << c.what;
    EXPECT_EQ(t.day, c.day) << c.what;
    EXPECT_EQ(t.hour, c.hour) << c.what;
    EXPECT_EQ(t.minute, c.minute) << c.what;
    EXPECT_EQ(t.second, c.second) << c.what;
    EXPECT_EQ(t.remainder, 0u) << c.what;
    EXPECT_EQ(t.DosTime(), c.dos) << c.what;
  }
}

TEST(TimeRecordTest, DosTimeRoundTripKeepsEveryValue) {
  TimeRecord t;
  // Each bit is tried alone and then as the only one missing, so a bit that a field loses or
  // limits would show.
  for (int bit = 0; bit < 32; bit++) {
    t.SetFromDosTime(1u << bit);
    EXPECT_EQ(t.DosTime(), 1u << bit) << bit;
    t.SetFromDosTime(~(1u << bit));
    EXPECT_EQ(t.DosTime(), ~(1u << bit)) << bit;
  }
  uint32_t x = 0x12345678;
  for (int i = 0; i < 200000; i++) {
    x = x * 1664525u + 1013904223u;
    t.SetFromDosTime(x);
    ASSERT_EQ(t.DosTime(), x);
  }
}

TEST(TimeRecordTest, DosTimeDoesNotMaskFields) {
  // A minute of 64 spills into the hour field.
  TimeRecord t = Make(1980, 1, 1, 0, 64, 0);
  // Month 1 gives 0x200000, day 1 gives 0x10000, and 64 shifted by 5 gives 0x800, the lowest bit
  // of the hour.
  EXPECT_EQ(t.DosTime(), 0x00210800u);
}

TEST(TimeRecordTest, LocalBreakDownMatchesKnownDates) {
  struct Case {
    const char* what;
    uint64_t local;  // 100 ns since 1601-01-01, local time
    TimeRecord expected;
  };
  // The last value lies two days after the start of 1601, so that shifting it by a zone's offset
  // cannot take it below zero.
  const Case cases[] = {
      {"start of March in a leap century year", 125963424000000000ull, Make(2000, 3, 1, 0, 0, 0)},
      {"end of a leap day with a remainder", 133537247980000000ull + 1234567, Make(2024, 2, 29, 23, 59, 58, 1234567)},
      {"the epoch of file times", 864000000000ull * 2, Make(1601, 1, 3, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    uint64_t utc = LocalToUtcFileTime(c.local);
    TimeRecord t;
    t.SetFromSystemTime(utc);
    EXPECT_TRUE(Same(t, c.expected)) << c.what << ": " << t.year << "-" << t.month << "-" << t.day << " " << t.hour
                                     << ":" << t.minute << ":" << t.second << "." << t.remainder;
    EXPECT_EQ(c.expected.SystemTime(), utc) << c.what;
  }
}

#ifndef _WIN32
// Local times in sequence across both switches of a zone with daylight saving, so that each
// conversion follows one made under the other offset: a time that exists once gets the time
// mktime gives, one that exists twice either of the two, one that was skipped what mktime
// makes of it.
TEST(TimeRecordTest, LocalTimesAcrossDaylightSavingSwitches) {
  const char* saved = std::getenv("TZ");
  // Copied, since the setenv call below may make the pointer from getenv invalid.
  std::string savedZone = saved != nullptr ? saved : "";
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  constexpr uint64_t kTicks = 10000000;
  constexpr int64_t k1601To1970 = 11644473600LL;
  // Local midnight before each switch day (2026-03-29, 2026-10-25) and a quiet summer day.
  const int64_t days[] = {20541, 20751, 20650, 20541, 20751};
  int exact = 0, twice = 0, skipped = 0;
  for (int64_t day : days) {
    for (int64_t minute = 0; minute < 24 * 60; minute += 10) {
      int64_t localSeconds = day * 86400 + minute * 60 + 17;
      uint64_t local = static_cast<uint64_t>(localSeconds + k1601To1970) * kTicks + 4321;
      uint64_t utc = LocalToUtcFileTime(local);
      EXPECT_EQ(utc % kTicks, 4321u);
      int64_t utcSeconds = static_cast<int64_t>(utc / kTicks) - k1601To1970;
      int matches = 0;
      // A local time exists under an offset if the zone really has that offset at the resulting
      // moment. On the March day 02:30 fits neither, so it was skipped; on the October day it fits
      // both, so it comes twice.
      for (int64_t offset : {3600, 7200}) {
        time_t t = static_cast<time_t>(localSeconds - offset);
        struct tm tm;
        ASSERT_NE(localtime_r(&t, &tm), nullptr);
        if (tm.tm_gmtoff == offset) matches++;
      }
      time_t asUtc = static_cast<time_t>(localSeconds);
      struct tm broken;
      gmtime_r(&asUtc, &broken);
      // Lets mktime decide whether daylight saving applies. gmtime_r above merely splits the local
      // seconds into fields.
      broken.tm_isdst = -1;
      int64_t reference = static_cast<int64_t>(mktime(&broken));
      if (matches == 1) {
        exact++;
        EXPECT_EQ(utcSeconds, reference) << "local " << localSeconds;
      } else if (matches == 2) {
        twice++;
        EXPECT_TRUE(utcSeconds == localSeconds - 3600 || utcSeconds == localSeconds - 7200) << localSeconds;
      } else {
        skipped++;
        EXPECT_EQ(utcSeconds, reference) << "local " << localSeconds;
      }
    }
  }
  // The affected hour holds 6 steps of ten minutes, and each switch day is in the list twice, so
  // 12 each. The other 696 of the 720 times exist once.
  EXPECT_EQ(twice, 2 * 6);
  EXPECT_EQ(skipped, 2 * 6);
  EXPECT_EQ(exact, 5 * 144 - 24);
  if (saved != nullptr)
    setenv("TZ", savedZone.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}
#endif

TEST(TimeRecordTest, SystemTimeRoundTripKeepsSubSecondParts) {
  // Noon times stay clear of daylight-saving switches.
  const uint64_t base = 132000000000000000ull;  // 2019-04-14
  for (int i = 0; i < 400; i++) {
    // The last term varies the part below a second: 0, then 7654321, then 5308642.
    uint64_t ft = base + static_cast<uint64_t>(i) * 864000000000ull * 9 + 432000000000ull + i * 7654321ull % 10000000;
    TimeRecord t;
    t.SetFromSystemTime(ft);
    EXPECT_LT(t.remainder, 10000000u);
    EXPECT_EQ(t.SystemTime(), ft) << i;
    EXPECT_EQ(t.SystemValue(), static_cast<int64_t>(ft));
  }
}

TEST(TimeRecordTest, SameAndLaterCompareRemainders) {
  TimeRecord a = Make(2010, 7, 1, 12, 0, 0, 0);
  TimeRecord b = Make(2010, 7, 1, 12, 0, 0, 10000);  // 1 ms later
  EXPECT_FALSE(Same(a, b));
  EXPECT_TRUE(Later(b, a));
  EXPECT_FALSE(Later(a, b));
  EXPECT_TRUE(LaterOrSame(b, a));
  EXPECT_FALSE(LaterOrSame(a, b));
  EXPECT_TRUE(LaterOrSame(a, a));
  EXPECT_TRUE(Same(b, b));
  TimeRecord c = Make(2010, 7, 1, 12, 0, 1, 0);
  // A later second wins although its remainder is the smaller one.
  EXPECT_TRUE(Later(c, b));
}

TEST(TimeRecordTest, UnsetRecordsHaveNoValue) {
  // Year 0 marks a record as unset. Its value is 0, so it compares as earlier than any real date
  // and equal to another unset one.
  TimeRecord a, b;
  EXPECT_EQ(a.year, 0);
  EXPECT_EQ(a.SystemValue(), 0);
  EXPECT_FALSE(Later(a, b));
  TimeRecord set = Make(1999, 12, 31, 12, 0, 0);
  EXPECT_TRUE(Later(set, a));
  EXPECT_FALSE(Later(a, set));
  set.Clear();
  EXPECT_EQ(set.SystemValue(), 0);
  EXPECT_EQ(set.month, 12) << "Clear touches only the year";
}

TEST(TimeRecordTest, OutOfRangeFieldsCarryWithoutOverflow) {
  // Month 0 of a DOS time is December of the year before; hostile fields stay in range.
  TimeRecord zeroMonth;
  zeroMonth.SetFromDosTime(0);
  // Month 0 of 1980 is December 1979, and day 0 is the day before its first, which gives November
  // 30.
  EXPECT_EQ(zeroMonth.SystemTime(), Make(1979, 11, 30, 0, 0, 0).SystemTime());
  TimeRecord wild = Make(INT_MAX, INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MIN, UINT32_MAX);
  TimeRecord earlier = Make(2000, 1, 1, 0, 0, 0);
  // The exact result does not matter; it must merely not wrap round to something early.
  EXPECT_GT(wild.SystemTime(), earlier.SystemTime());
  TimeRecord ancient = Make(1, 1, 1, 0, 0, 0);
  // A year before 1601 has no file time of its own and must come out at the low end. Comparing
  // with January 2 leaves a day for the zone's offset.
  EXPECT_LE(ancient.SystemTime(), Make(1601, 1, 2, 0, 0, 0).SystemTime());
}

}  // namespace

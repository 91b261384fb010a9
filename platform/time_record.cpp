/*
 * Converts a time held as separate local-time fields to and from packed 32-bit DOS times and
 * 64-bit counts of 100-nanosecond ticks since 1601. The system conversions pass through
 * UtcToLocalFileTime or LocalToUtcFileTime and use day numbers counted from 1970 for the calendar
 * part. Ordering compares tick counts, while sameness compares the fields themselves.
 */
#include "platform/time_record.h"

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;
constexpr uint64_t kTicksPerDay = 86400 * kTicksPerSecond;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;

// Rounds toward minus infinity where plain division rounds toward zero: -1 by 12 gives -1, not 0,
// so dates before the origin fall in the correct period.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date; the month may lie outside 1..12.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year must be adjusted before m changes. Month 14 of 2023 becomes month 2 of 2024, and
  // month 0 becomes December of the year before.
  y += FloorDiv(m - 1, 12);
  m -= 12 * FloorDiv(m - 1, 12);
  // Years are counted from March, so a leap day comes last and does not shift the other months.
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int32_t* year, int32_t* month, int32_t* day) {
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int32_t>(yoe + era * 400 + (m <= 2));
  *month = static_cast<int32_t>(m);
  *day = static_cast<int32_t>(d);
}

int64_t Clamp(int64_t v, int64_t low, int64_t high) { return v < low ? low : (v > high ? high : v); }

}  // namespace

void TimeRecord::SetFromDosTime(uint32_t t) {
  second = static_cast<int32_t>((t & 0x1F) * 2);
  minute = static_cast<int32_t>((t >> 5) & 0x3F);
  hour = static_cast<int32_t>((t >> 11) & 0x1F);
  day = static_cast<int32_t>((t >> 16) & 0x1F);
  month = static_cast<int32_t>((t >> 21) & 0x0F);
  year = static_cast<int32_t>((t >> 25) + 1980);
  remainder = 0;
}

// Seconds lose their lowest bit, so 37 reads back as 36. Nothing is masked, so each field must fit
// its bits and the year must lie in 1980 to 2107.
uint32_t TimeRecord::DosTime() const {
  return (static_cast<uint32_t>(second) >> 1) | static_cast<uint32_t>(minute) << 5 |
         static_cast<uint32_t>(hour) << 11 | static_cast<uint32_t>(day) << 16 |
         static_cast<uint32_t>(month) << 21 | static_cast<uint32_t>(year - 1980) << 25;
}

void TimeRecord::SetFromSystemTime(uint64_t fileTime) {
  uint64_t local = UtcToLocalFileTime(fileTime);
  uint64_t days = local / kTicksPerDay;
  uint64_t inDay = local % kTicksPerDay;
  CivilFromDays(static_cast<int64_t>(days) - kDays1601To1970, &year, &month, &day);
  uint64_t seconds = inDay / kTicksPerSecond;
  hour = static_cast<int32_t>(seconds / 3600);
  minute = static_cast<int32_t>(seconds / 60 % 60);
  second = static_cast<int32_t>(seconds % 60);
  remainder = static_cast<uint32_t>(inDay % kTicksPerSecond);
}

uint64_t TimeRecord::SystemTime() const {
  // The fields are carried into each other; the clamps keep hostile values from overflowing
  // and keep the result inside the range of system file times.
  int64_t days = DaysFromCivil(Clamp(year, 1601, 29000), Clamp(month, -1200, 1200), Clamp(day, -40000, 40000)) +
                 kDays1601To1970;
  int64_t seconds = Clamp(hour, -1000000, 1000000) * 3600 + Clamp(minute, -1000000, 1000000) * 60 +
                    Clamp(second, -1000000, 1000000);
  int64_t local = days * static_cast<int64_t>(kTicksPerDay) + seconds * static_cast<int64_t>(kTicksPerSecond) +
                  static_cast<int64_t>(remainder);
  // Month, day or hour values far below zero can reach back before 1601, and a negative count
  // would turn huge as unsigned.
  if (local < 0) local = 0;
  return LocalToUtcFileTime(static_cast<uint64_t>(local));
}

// A year of 0 gives 0 instead of being clamped to 1601 with its other fields still counted.
int64_t TimeRecord::SystemValue() const { return year == 0 ? 0 : static_cast<int64_t>(SystemTime()); }

bool Same(const TimeRecord& a, const TimeRecord& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.remainder == b.remainder;
}

bool Later(const TimeRecord& a, const TimeRecord& b) { return a.SystemValue() > b.SystemValue(); }

bool LaterOrSame(const TimeRecord& a, const TimeRecord& b) { return Later(a, b) || Same(a, b); }

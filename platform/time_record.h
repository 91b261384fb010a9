// Broken-down local file times. A TimeRecord holds a local time with a remainder below one
// second in 100 ns units; year 0 means unset. System file times are UTC counts of 100 ns
// since 1601-01-01 on every backend.
#pragma once

#include <cstdint>

struct TimeRecord {
  int32_t year = 0;
  int32_t month = 0;
  int32_t day = 0;
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;
  uint32_t remainder = 0;

  void Clear() { year = 0; }
  bool IsSet() const { return year != 0; }
  void SetFromDosTime(uint32_t dosTime);
  uint32_t DosTime() const;
  // From a UTC file time through the current time-zone rules.
  void SetFromSystemTime(uint64_t fileTime);
  // The UTC file time of the record; out-of-range fields are carried like mktime does.
  uint64_t SystemTime() const;
  // 0 when unset, else SystemTime.
  int64_t SystemValue() const;
};

bool Same(const TimeRecord& a, const TimeRecord& b);
bool Later(const TimeRecord& a, const TimeRecord& b);
bool LaterOrSame(const TimeRecord& a, const TimeRecord& b);

// Backend: conversions between UTC and local file times.
uint64_t UtcToLocalFileTime(uint64_t utc);
uint64_t LocalToUtcFileTime(uint64_t local);

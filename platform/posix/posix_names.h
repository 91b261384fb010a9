// Helpers shared by the POSIX file backends.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

// The name pair as a UTF-8 system path with "/" separators; false when it does not fit.
bool SystemPath(const char* name, const char16_t* wideName, char* path, size_t size);
uint64_t FileTimeFromTimespec(const struct timespec& t);
struct timespec TimespecFromFileTime(uint64_t fileTime);

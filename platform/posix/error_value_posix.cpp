// The last-error value of the POSIX backend is errno.
#include <errno.h>

#include "platform/error_value.h"

uint32_t GetLastErrorValue() { return static_cast<uint32_t>(errno); }

void SetLastErrorValue(uint32_t value) { errno = static_cast<int>(value); }

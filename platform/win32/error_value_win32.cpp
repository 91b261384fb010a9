// The last-error value of the Win32 backend is the thread's system error code.
#include <windows.h>

#include "platform/error_value.h"

uint32_t GetLastErrorValue() { return GetLastError(); }

void SetLastErrorValue(uint32_t value) { SetLastError(value); }

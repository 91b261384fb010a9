// The system's last-error value, kept unchanged across message output.
#pragma once

#include <cstdint>

uint32_t GetLastErrorValue();
void SetLastErrorValue(uint32_t value);

// CRC-32 (reflected polynomial 0xEDB88320). The routines take and return the running value:
// callers start at 0xFFFFFFFF and complement the final value themselves.
#pragma once

#include <cstdint>

// The standard byte table; entry 1 stays 0 until the table is built.
extern uint32_t Crc32Table[256];

void BuildCrc32Table();

// Picks the carry-less multiply path when the processor has it, else the table path.
uint32_t UpdateCrc32(uint32_t crc, const void* data, uint32_t length);

// The individual paths; all give the same result as the byte-wise one.
uint32_t UpdateCrc32Bytewise(uint32_t crc, const void* data, uint32_t length);
uint32_t UpdateCrc32Slicing(uint32_t crc, const void* data, uint32_t length);
bool Crc32ClmulAvailable();
// Falls back to the slicing path when the processor lacks the instructions.
uint32_t UpdateCrc32Clmul(uint32_t crc, const void* data, uint32_t length);

// CRC-32 (reflected polynomial 0xEDB88320). The routines take and return the running value:
// callers start at 0xFFFFFFFF and complement the final value themselves.
#pragma once

#include <cstdint>

// The standard byte table; entry 1 stays 0 until the table is built.
extern uint32_t Crc32Table[256];

void BuildCrc32Table();

// Picks the widest carry-less multiply path the processor has, else the table path.
uint32_t UpdateCrc32(uint32_t crc, const void* data, uint32_t length);

// The individual paths; all give the same result as the byte-wise one.
uint32_t UpdateCrc32Bytewise(uint32_t crc, const void* data, uint32_t length);
uint32_t UpdateCrc32Slicing(uint32_t crc, const void* data, uint32_t length);
// Carry-less multiply on 128-, 256- (VPCLMULQDQ with AVX2) and 512-bit lanes (with AVX-512,
// 64-bit builds only). Each falls back to the next narrower path the processor has, and
// finally to the slicing one.
bool Crc32ClmulAvailable();
bool Crc32Clmul256Available();
bool Crc32Clmul512Available();
uint32_t UpdateCrc32Clmul(uint32_t crc, const void* data, uint32_t length);
uint32_t UpdateCrc32Clmul256(uint32_t crc, const void* data, uint32_t length);
uint32_t UpdateCrc32Clmul512(uint32_t crc, const void* data, uint32_t length);

// The three character conversions of USER32 that the core uses, found in the library when first
// called. A console program that converts nothing never loads USER32, whose start-up (the
// window system's connection) costs more than extracting a small archive, under Wine above all.
// Each returns what the system call returns (0 when the library is missing).
#pragma once

#include <cstdint>

uint32_t CallCharUpperBuffA(char* text, uint32_t length);
int CallOemToCharBuffA(const char* from, char* to, uint32_t length);
int CallCharToOemBuffA(const char* from, char* to, uint32_t length);

// System functions found in their library when first called, for the libraries that a console
// run often needs not at all: USER32's character conversions and ADVAPI32's privileges and
// file security. Loading them at start-up costs more than extracting a small archive (USER32
// connects to the window system), under Wine above all.
#pragma once

#include <cstdint>

// The function, or null when the library or the function is missing. The library stays loaded.
void* LateBoundFunction(const char* library, const char* name);

// What the system calls return (0 when the library is missing).
uint32_t CallCharUpperBuffA(char* text, uint32_t length);
int CallOemToCharBuffA(const char* from, char* to, uint32_t length);
int CallCharToOemBuffA(const char* from, char* to, uint32_t length);

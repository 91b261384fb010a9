/*
 * Zeroes a buffer byte by byte; size zero writes nothing.
 */
#include "platform/secret.h"

void WipeSecret(void* data, size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
}

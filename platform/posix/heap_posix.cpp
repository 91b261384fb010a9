// Process heap over the C library. Zero-byte requests get a real block, so that null always
// means refusal and a zero-size Reallocate never frees the caller's block behind its back.
#include <stdlib.h>

#include "platform/heap.h"

void* Allocate(size_t size) {
  if (RefuseThisAllocation()) return nullptr;
  return malloc(size != 0 ? size : 1);
}

void* AllocateCleared(size_t size) {
  if (RefuseThisAllocation()) return nullptr;
  return calloc(size != 0 ? size : 1, 1);
}

void Free(void* block) { free(block); }

void* Reallocate(void* block, size_t size) {
  if (block == nullptr) return Allocate(size);
  if (RefuseThisAllocation()) return nullptr;
  return realloc(block, size != 0 ? size : 1);
}

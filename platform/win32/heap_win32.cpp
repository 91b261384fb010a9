// Process heap over the system heap of the process.
#include <windows.h>

#include "platform/heap.h"

// Serves blocks from the process heap without clearing them; RefuseThisAllocation can turn a
// request into null, and a failed Reallocate leaves the old block valid.
void* Allocate(size_t size) {
  if (RefuseThisAllocation()) return nullptr;
  return HeapAlloc(GetProcessHeap(), 0, size);
}

void* AllocateCleared(size_t size) {
  if (RefuseThisAllocation()) return nullptr;
  return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

void Free(void* block) {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

void* Reallocate(void* block, size_t size) {
  if (block == nullptr) return Allocate(size);
  if (RefuseThisAllocation()) return nullptr;
  return HeapReAlloc(GetProcessHeap(), 0, block, size);
}

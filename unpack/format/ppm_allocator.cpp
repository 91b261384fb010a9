/*
 * Hands out 12-byte units from one heap as 32-bit offsets, with 0 meaning that nothing could be
 * found. StartSubAllocator must provide the heap before InitSubAllocator lays it out, and only
 * then can blocks be taken. A request for units goes to the free list of its size class, then to
 * the gap between loUnit and hiUnit, and last to AllocUnitsRare, which merges free blocks, splits
 * a larger one or lowers unitsStart towards the text. The caller has to remember the unit count of
 * a block, since a block in use carries no header.
 */
#include "unpack/format/ppm_allocator.h"

#include "platform/heap.h"

namespace {

// Free block record while blocks are merged: stamp u16 | units u16 | next u32 | prev u32.
constexpr uint16_t kFreeStamp = 0xFFFF;

}  // namespace

// Builds classes of 1 to 4 units, then 6 to 12 in steps of 2, 15 to 24 in steps of 3 and 28 to 128
// in steps of 4. units2Indx[n - 1] is the smallest class that holds n units, so 5 units get class
// 4, which has 6.
PpmAllocator::PpmAllocator() {
  int i = 0;
  uint32_t k = 1;
  for (; i < 4; i++, k += 1) indx2Units[i] = static_cast<uint8_t>(k);
  for (k++; i < 8; i++, k += 2) indx2Units[i] = static_cast<uint8_t>(k);
  for (k++; i < 12; i++, k += 3) indx2Units[i] = static_cast<uint8_t>(k);
  for (k++; i < kNumIndexes; i++, k += 4) indx2Units[i] = static_cast<uint8_t>(k);
  i = 0;
  for (k = 0; k < 128; k++) {
    i += (indx2Units[i] < k + 1);
    units2Indx[k] = static_cast<uint8_t>(i);
  }
  std::memset(freeList, 0, sizeof(freeList));
}

PpmAllocator::~PpmAllocator() { StopSubAllocator(); }

void PpmAllocator::StopSubAllocator() {
  Free(heap);
  heap = nullptr;
  size = 0;
  text = unitsStart = loUnit = hiUnit = heapEnd = allocated = 0;
}

void PpmAllocator::StartSubAllocator(uint32_t megabytes) {
  uint32_t bytes = megabytes << 20;
  if (heap != nullptr && size == bytes) return;
  StopSubAllocator();
  uint32_t units = bytes / kUnitSize * kUnitSize;
  heap = static_cast<uint8_t*>(Allocate(units + kUnitSize));
  if (heap == nullptr) ReportMemoryError();
  // The unit past the heap end is never part of the model; keep it from looking like a
  // free block to the merge.
  std::memset(heap + units, 0, kUnitSize);
  size = bytes;
  heapEnd = units;
  allocated = units + kUnitSize;
}

void PpmAllocator::InitSubAllocator() {
  std::memset(freeList, 0, sizeof(freeList));
  text = 0;
  // About seven eighths go to the units area. This is a multiple of 12, so loUnit and hiUnit,
  // which move by whole units, meet exactly, and the inequality test in AllocContext relies on
  // that.
  uint32_t size2 = kUnitSize * (size / 8 / kUnitSize * 7);
  uint32_t size1 = size - size2;
  unitsStart = loUnit = size1;
  hiUnit = size1 + size2;
  glueCount = 0;
}

// Returns the units beyond the new class to the free lists. A rest that is no class size becomes
// two blocks: 12 units cut to 1 leave 11, stored as 10 and 1.
void PpmAllocator::SplitBlock(uint32_t p, int oldIndx, int newIndx) {
  uint32_t diff = indx2Units[oldIndx] - indx2Units[newIndx];
  p += U2B(indx2Units[newIndx]);
  int i = units2Indx[diff - 1];
  if (indx2Units[i] != diff) {
    InsertNode(p, --i);
    uint32_t k = indx2Units[i];
    p += U2B(k);
    diff -= k;
  }
  InsertNode(p, units2Indx[diff - 1]);
}

void PpmAllocator::GlueFreeBlocks() {
  // Doubly linked list of all free blocks; offset 0 (never a unit) stands for its head.
  uint32_t headNext = 0, headPrev = 0;
  auto next = [&](uint32_t b) { return b == 0 ? headNext : Get32(b + 4); };
  auto setNext = [&](uint32_t b, uint32_t v) {
    if (b == 0)
      headNext = v;
    else
      Put32(b + 4, v);
  };
  auto setPrev = [&](uint32_t b, uint32_t v) {
    if (b == 0)
      headPrev = v;
    else
      Put32(b + 8, v);
  };
  auto remove = [&](uint32_t b) {
    uint32_t n = Get32(b + 4), p = Get32(b + 8);
    setNext(p, n);
    setPrev(n, p);
  };

  // The gap can begin with stale bytes; a zero here keeps a free block that ends at loUnit from
  // merging into it.
  if (loUnit != hiUnit) heap[loUnit] = 0;
  for (int i = 0; i < kNumIndexes; i++) {
    while (freeList[i] != 0) {
      uint32_t b = RemoveNode(i);
      // insert right after the head
      uint32_t n = headNext;
      Put32(b + 8, 0);
      Put32(b + 4, n);
      setPrev(n, b);
      headNext = b;
      Put16(b, kFreeStamp);
      Put16(b + 2, indx2Units[i]);
    }
  }
  for (uint32_t b = headNext; b != 0; b = next(b)) {
    for (;;) {
      uint32_t nu = Get16(b + 2);
      uint32_t b1 = b + U2B(nu);
      if (b1 + 4 > allocated || Get16(b1) != kFreeStamp) break;
      uint32_t nu1 = Get16(b1 + 2);
      if (nu + nu1 >= 0x10000) break;
      remove(b1);
      Put16(b + 2, static_cast<uint16_t>(nu + nu1));
    }
  }
  while (headNext != 0) {
    uint32_t b = headNext;
    remove(b);
    // Read before InsertNode, whose link overwrites the stamp and the count. 265 units become 128,
    // 128 and 9, and the 9 are stored as 8 and 1.
    uint32_t sz = Get16(b + 2);
    for (; sz > 128; sz -= 128, b += U2B(128)) InsertNode(b, kNumIndexes - 1);
    int i = units2Indx[sz - 1];
    if (indx2Units[i] != sz) {
      uint32_t k = sz - indx2Units[--i];
      InsertNode(b + U2B(sz - k), static_cast<int>(k - 1));
    }
    InsertNode(b, i);
  }
  (void)headPrev;
}

// Merging walks all free blocks, so after one merge 255 requests must reach the unitsStart branch
// below before the next is tried.
uint32_t PpmAllocator::AllocUnitsRare(int indx) {
  if (glueCount == 0) {
    glueCount = 255;
    GlueFreeBlocks();
    if (freeList[indx] != 0) return RemoveNode(indx);
  }
  int i = indx;
  do {
    if (++i == kNumIndexes) {
      glueCount--;
      uint32_t bytes = U2B(indx2Units[indx]);
      if (unitsStart > text && unitsStart - text > bytes) {
        unitsStart -= bytes;
        return unitsStart;
      }
      return 0;
    }
  } while (freeList[i] == 0);
  uint32_t block = RemoveNode(i);
  SplitBlock(block, i, indx);
  return block;
}

uint32_t PpmAllocator::AllocContextRare() {
  if (freeList[0] != 0) return RemoveNode(0);
  return AllocUnitsRare(0);
}

uint32_t PpmAllocator::AllocUnitsFromGap(int indx) {
  uint32_t block = loUnit;
  uint32_t bytes = U2B(indx2Units[indx]);
  if (hiUnit - loUnit >= bytes) {
    loUnit += bytes;
    return block;
  }
  return AllocUnitsRare(indx);
}

uint32_t PpmAllocator::MoveToLargerUnits(uint32_t old, uint32_t oldUnits) {
  // The old block is freed only after the copy, and it stays valid when 0 is returned.
  uint32_t block = AllocUnits(oldUnits + 1);
  if (block != 0) {
    std::memmove(heap + block, heap + old, U2B(oldUnits));
    InsertNode(old, units2Indx[oldUnits - 1]);
  }
  return block;
}

uint32_t PpmAllocator::ShrinkUnits(uint32_t old, uint32_t oldUnits, uint32_t newUnits) {
  int i0 = units2Indx[oldUnits - 1], i1 = units2Indx[newUnits - 1];
  if (i0 == i1) return old;
  if (freeList[i1] != 0) {
    uint32_t block = RemoveNode(i1);
    std::memmove(heap + block, heap + old, U2B(newUnits));
    InsertNode(old, i0);
    return block;
  }
  // Cutting in place needs no other block, so shrinking cannot run out of memory.
  SplitBlock(old, i0, i1);
  return old;
}

void PpmAllocator::FreeUnits(uint32_t ptr, uint32_t units) { InsertNode(ptr, units2Indx[units - 1]); }

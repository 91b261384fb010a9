// Sub-allocator of the PPM model: one heap of 12-byte units with 38 size classes (1..128
// units), a text area growing up from the bottom and a units area at the top whose free
// gap is eaten from both ends (units from below, contexts from above). Free blocks are kept
// on singly linked lists per class and merged only when an allocation finds nothing.
// Everything is addressed by 32-bit offsets from the heap start.
#pragma once

#include <cstdint>
#include <cstring>

// Field accessors are inlined even in unoptimised builds, where the model spends most of its
// time in them.
#if defined(__GNUC__)
#define PPM_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define PPM_ALWAYS_INLINE inline
#endif

class PpmAllocator {
 public:
  static constexpr uint32_t kUnitSize = 12;
  static constexpr int kNumIndexes = 38;

  PpmAllocator();
  ~PpmAllocator();
  PpmAllocator(const PpmAllocator&) = delete;
  PpmAllocator& operator=(const PpmAllocator&) = delete;

  // Makes sure the heap holds megabytes << 20 bytes; an unchanged size keeps the memory.
  // A failed allocation is the memory error.
  void StartSubAllocator(uint32_t megabytes);
  void StopSubAllocator();
  // Empties the free lists and lays out text and units areas afresh.
  void InitSubAllocator();

  uint32_t HeapSize() const { return size; }
  // Head of the free list of size class indx (0 = empty).
  uint32_t FreeListHead(int indx) const { return freeList[indx]; }
  PPM_ALWAYS_INLINE uint8_t* Base() const { return heap; }

  // The common cases (a unit from the gap or a free list, a block that keeps its size
  // class) are inlined.
  PPM_ALWAYS_INLINE uint32_t AllocContext() {
    if (hiUnit != loUnit) return hiUnit -= kUnitSize;
    return AllocContextRare();
  }
  PPM_ALWAYS_INLINE uint32_t AllocUnits(uint32_t units) {
    int indx = units2Indx[units - 1];
    if (freeList[indx] != 0) return RemoveNode(indx);
    return AllocUnitsFromGap(indx);
  }
  PPM_ALWAYS_INLINE uint32_t ExpandUnits(uint32_t old, uint32_t oldUnits) {
    if (units2Indx[oldUnits - 1] == units2Indx[oldUnits]) return old;
    return MoveToLargerUnits(old, oldUnits);
  }
  uint32_t ShrinkUnits(uint32_t old, uint32_t oldUnits, uint32_t newUnits);
  void FreeUnits(uint32_t ptr, uint32_t units);

  PPM_ALWAYS_INLINE uint16_t Get16(uint32_t off) const {
    uint16_t v;
    std::memcpy(&v, heap + off, 2);
    return v;
  }
  PPM_ALWAYS_INLINE void Put16(uint32_t off, uint16_t v) { std::memcpy(heap + off, &v, 2); }
  PPM_ALWAYS_INLINE uint32_t Get32(uint32_t off) const {
    uint32_t v;
    std::memcpy(&v, heap + off, 4);
    return v;
  }
  PPM_ALWAYS_INLINE void Put32(uint32_t off, uint32_t v) { std::memcpy(heap + off, &v, 4); }

  uint8_t indx2Units[kNumIndexes];
  uint8_t units2Indx[128];

  // Layout (offsets from the heap start).
  uint32_t text = 0;        // end of the text area; the next text byte goes here
  uint32_t unitsStart = 0;  // start of the units area
  uint32_t loUnit = 0;      // units are cut from here upwards
  uint32_t hiUnit = 0;      // contexts are cut from here downwards
  uint32_t heapEnd = 0;     // heap start + size / 12 * 12
  uint32_t allocated = 0;   // bytes of the heap allocation (heapEnd + one unit)

 private:
  void InsertNode(uint32_t p, int indx) {
    Put32(p, freeList[indx]);
    freeList[indx] = p;
  }
  uint32_t RemoveNode(int indx) {
    uint32_t p = freeList[indx];
    freeList[indx] = Get32(p);
    return p;
  }
  uint32_t U2B(uint32_t units) const { return units * kUnitSize; }
  void SplitBlock(uint32_t p, int oldIndx, int newIndx);
  void GlueFreeBlocks();
  uint32_t AllocUnitsRare(int indx);
  uint32_t AllocContextRare();
  uint32_t AllocUnitsFromGap(int indx);
  uint32_t MoveToLargerUnits(uint32_t old, uint32_t oldUnits);

  uint32_t size = 0;
  uint8_t* heap = nullptr;
  uint32_t freeList[kNumIndexes];
  uint32_t glueCount = 0;
};

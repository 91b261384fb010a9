// Process heap and the growable blocks built on it. Allocation failures are returned, never
// thrown; callers decide whether they are the memory error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

void* Allocate(size_t size);                 // not cleared; null when the heap refuses
// Cleared; a large block comes as fresh zero pages, so nothing is written and its pages are
// only mapped when first used.
void* AllocateCleared(size_t size);
void Free(void* block);                      // null is ignored
void* Reallocate(void* block, size_t size);  // null when refused; the old block stays valid

// Test seam: the nth Allocate or Reallocate from now (1 = the next one) is refused, and with
// andAfter every later one too; 0 refuses none. AllocationsRefused counts the refusals since
// the last call.
void RefuseAllocationForTests(uint32_t nth, bool andAfter = false);
uint32_t AllocationsRefused();
// The backends' first step: true when the seam refuses this request.
bool RefuseThisAllocation();

// Heap object creation that yields null instead of failing in any other way.
template <typename T, typename... Args>
T* New(Args&&... args) {
  void* p = Allocate(sizeof(T));
  return p ? new (p) T(static_cast<Args&&>(args)...) : nullptr;
}

template <typename T>
void Delete(T* object) {
  if (object) {
    object->~T();
    Free(object);
  }
}

// A pointer, a length and a capacity for plain element types. Grows to the larger of the
// needed length and capacity + capacity / 4 + 32; a failed growth reports the memory error
// (which ends the program), so callers never see a short block.
template <typename T>
class GrowBlock {
 public:
  GrowBlock() = default;
  GrowBlock(const GrowBlock&) = delete;
  GrowBlock& operator=(const GrowBlock&) = delete;
  ~GrowBlock() { Free(data_); }

  T* Data() { return data_; }
  const T* Data() const { return data_; }
  size_t Length() const { return length_; }
  size_t Capacity() const { return capacity_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  // Adds count elements (not cleared) at the end.
  void Grow(size_t count) {
    Reserve(length_ + count);
    length_ += count;
  }
  void Push(const T& value) {
    Reserve(length_ + 1);
    data_[length_++] = value;
  }
  // New length; growing leaves the added elements uninitialised.
  void SetLength(size_t length) {
    Reserve(length);
    length_ = length;
  }
  void Clear() { length_ = 0; }
  void Reset() {
    Free(data_);
    data_ = nullptr;
    length_ = capacity_ = 0;
  }
  void Reserve(size_t needed);

 private:
  T* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

[[noreturn]] void ReportMemoryError();

template <typename T>
void GrowBlock<T>::Reserve(size_t needed) {
  if (needed <= capacity_) return;
  size_t grown = capacity_ + capacity_ / 4 + 32;
  size_t capacity = needed > grown ? needed : grown;
  if (capacity > SIZE_MAX / sizeof(T)) ReportMemoryError();
  T* p = static_cast<T*>(Reallocate(data_, capacity * sizeof(T)));
  if (p == nullptr) ReportMemoryError();
  data_ = p;
  capacity_ = capacity;
}

using ByteBlock = GrowBlock<uint8_t>;

// Fixed-size storage for passwords and keys: wiped on destruction and by Wipe, through a
// volatile pointer so that the compiler cannot drop the stores.
#pragma once

#include <cstddef>

void WipeSecret(void* data, size_t size);

// T is char for passwords, uint8_t for keys. The buffer converts to a pointer to its first
// element, so that it stands in for the array it replaces; it is never copied.
template <size_t N, typename T = char>
class SecretBuffer {
 public:
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { Wipe(); }

  T* data() { return bytes_; }
  const T* data() const { return bytes_; }
  operator T*() { return bytes_; }
  operator const T*() const { return bytes_; }
  static constexpr size_t size() { return N; }
  bool empty() const { return bytes_[0] == 0; }
  void Wipe() { WipeSecret(bytes_, sizeof bytes_); }

 private:
  T bytes_[N] = {};
};

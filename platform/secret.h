// Fixed-size storage for passwords and keys: wiped on destruction and by Wipe, through a
// volatile pointer so that the compiler cannot drop the stores.
#pragma once

#include <cstddef>

void WipeSecret(void* data, size_t size);

template <size_t N>
class SecretBuffer {
 public:
  SecretBuffer() = default;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { Wipe(); }

  char* data() { return bytes_; }
  const char* data() const { return bytes_; }
  static constexpr size_t size() { return N; }
  bool empty() const { return bytes_[0] == 0; }
  void Wipe() { WipeSecret(bytes_, N); }

 private:
  char bytes_[N] = {};
};

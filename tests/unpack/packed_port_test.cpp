// The decoder needs nothing of the archive layer: it runs on any PackedPort. The port is asked
// for whole 16-byte blocks (so that a decrypting stream never decrypts past a buffer), and
// not asked again once it has said the data ended; the decoded bytes arrive in order.
#include "unpack/packed_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "pack/lz_encoder.h"
#include "tests/pack/lz_codec_support.h"
#include "unpack/lz_decoder.h"

namespace {

class MemoryPort final : public PackedPort {
 public:
  explicit MemoryPort(const std::vector<uint8_t>& packed) : packed_(packed) {}
  int32_t ReadPacked(uint8_t* buffer, int32_t count) override {
    requests.push_back(count);
    if (ended_) readsAfterEnd++;
    size_t n = std::min(size_t(count), packed_.size() - position_);
    std::memcpy(buffer, packed_.data() + position_, n);
    position_ += n;
    if (n == 0) ended_ = true;
    return int32_t(n);
  }
  void WritePlain(const uint8_t* data, uint32_t size) override { plain.insert(plain.end(), data, data + size); }

  std::vector<int32_t> requests;
  std::vector<uint8_t> plain;
  int readsAfterEnd = 0;

 private:
  const std::vector<uint8_t>& packed_;
  size_t position_ = 0;
  bool ended_ = false;
};

TEST(PackedPort, DecoderRunsOnAnyPortInWholeBlocks) {
  DataMaker maker(7);
  maker.Text(300000);
  maker.Random(5000);
  const std::vector<uint8_t>& data = maker.out;
  LzEncoder encoder;
  const std::vector<uint8_t> packed = encoder.EncodeFile(data.data(), data.size(), false);
  MemoryPort port(packed);
  LzDecoder decoder(&port);
  decoder.SetWindow(nullptr);
  decoder.SetDestinationSize(data.size());
  decoder.DecodeFile(29, false);
  EXPECT_TRUE(port.plain == data);
  ASSERT_GT(port.requests.size(), 1u);  // more packed data than one refill
  for (int32_t r : port.requests) EXPECT_EQ(r % 16, 0) << r;
  EXPECT_EQ(port.readsAfterEnd, 0);
}

}  // namespace

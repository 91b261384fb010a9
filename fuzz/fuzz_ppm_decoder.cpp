// PPM model over arbitrary bytes: up to four blocks (new or continued models, any order code,
// escape bytes), each decoded for a bounded number of bytes. The memory byte of a new-model
// header is capped at 2 MB so that each run stays small.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "unpack/format/ppm_model.h"

namespace {

class FuzzInput : public PpmInput {
 public:
  FuzzInput(const std::vector<uint8_t>& d) : data(d) {}
  int GetInputByte() override { return position < data.size() ? data[position++] : (position++, 0); }
  const std::vector<uint8_t>& data;
  size_t position = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::vector<uint8_t> data(bytes, bytes + size);
  FuzzInput in(data);
  PpmModel model;
  int escape = 2;
  for (int block = 0; block < 4 && in.position < data.size(); block++) {
    size_t at = in.position;
    if ((data[at] & 0x20) && at + 1 < data.size()) data[at + 1] &= 1;
    if (!model.StartPpmBlock(in, escape)) continue;
    if (escape < 0 || escape > 255) abort();
    for (int i = 0; i < 16384; i++) {
      int b = model.DecodePpmByte();
      if (b < -1 || b > 255) abort();
      if (b < 0) {
        // Damaged data stays damaged until a new model starts.
        if (model.DecodePpmByte() != -1) abort();
        break;
      }
      // An escape byte followed by code 0 ends the block, as in the LZ decoder.
      if (b == escape) {
        int code = model.DecodePpmByte();
        if (code == 0 || code < 0) break;
      }
    }
  }
  return 0;
}

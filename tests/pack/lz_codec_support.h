// Round trips through the real decoder for the encoder tests: packed bytes from memory, the
// decoded bytes into memory, with the stream's CRC-32 checked against the original.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "archive/packed_data_stream.h"
#include "pack/archive_writer.h"
#include "unpack/lz_decoder.h"

class DecoderSession {
 public:
  DecoderSession() {
    decoder_.SetWindow(nullptr);
  }
  // Decodes one file of a sequence; slack is the room beyond size given to the target, so
  // that output past the destination size would show.
  std::vector<uint8_t> Decode(const std::vector<uint8_t>& packed, uint64_t size, bool solid, int version = 29,
                              uint32_t slack = 4096) {
    std::vector<uint8_t> target(size_t(size) + slack);
    stream_.packedBytesRead = 0;
    stream_.unpackedBytesWritten = 0;
    stream_.unpackedCrc = 0xFFFFFFFF;
    stream_.SetMemorySource(packed.data(), packed.size());
    stream_.SetMemoryTarget(target.data(), uint32_t(target.size()));
    decoder_.SetDestinationSize(size);
    decoder_.DecodeFile(version, solid);
    target.resize(target.size() - stream_.memoryTargetRoom);
    return target;
  }
  uint32_t Crc() const { return ~stream_.unpackedCrc; }

 private:
  PackedDataStream stream_;
  LzDecoder decoder_{&stream_};
};

// Deterministic test data.
class DataMaker {
 public:
  explicit DataMaker(uint32_t seed) : rng_(seed) {}
  void Random(size_t n) {
    for (size_t i = 0; i < n; i++) out.push_back(uint8_t(rng_()));
  }
  void Bytes(const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }
  void Fill(size_t n, uint8_t v) { out.insert(out.end(), n, v); }
  // Copies length bytes from distance back (overlapping like the decoder).
  void Copy(uint32_t distance, uint32_t length) {
    for (uint32_t i = 0; i < length; i++) {
      const uint8_t b = out[out.size() - distance];
      out.push_back(b);
    }
  }
  // Words from a small vocabulary: compressible, text-like.
  void Text(size_t n) {
    static const char* kWords[] = {"the ",    "archive ", "window ", "filter ", "table ",  "block ", "of ",
                                   "and ",    "data\n",   "match ",  "symbol ", "length ", "code ",  "in ",
                                   "decoder ", "file ",   "solid ",  "model ",  "a ",      "is "};
    const size_t end = out.size() + n;
    while (out.size() < end) {
      const char* w = kWords[rng_() % 20];
      while (*w && out.size() < end) out.push_back(uint8_t(*w++));
    }
  }
  uint32_t Next() { return rng_(); }
  std::vector<uint8_t> out;

 private:
  std::mt19937 rng_;
};

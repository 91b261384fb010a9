// One LZ decoder with its window for every input of a fuzz target: building one (a cleared
// 4 MB window, the bit buffer, the filter machine, PPM model memory) costs far more than
// decoding a small input. Start() gives each input what a new decoder would see.
#pragma once

#include <cstring>
#include <vector>

#include "platform/error_reporter.h"
#include "sfx/basic_hooks.h"
#include "unpack/filter_scheduler.h"
#include "unpack/lz_decoder.h"
#include "archive/packed_data_stream.h"
#include "unpack/format/ppm_model.h"

class FuzzLzSession {
 public:
  static FuzzLzSession& Get() {
    static FuzzLzSession* session = new FuzzLzSession;
    return *session;
  }

  // A cleared window, bit buffer and filter memory, no PPM model; the silent front end.
  void Start() {
    SetHooks(&hooks_);
    ResetReporter();
    std::memset(window_.data(), 0, kWindowSize);
    std::memset(decoder.reader.buffer, 0, kBitReaderSize + kBitReaderSlack);
    if (uint8_t* memory = decoder.filters->machine.Memory()) std::memset(memory, 0, kFilterMemorySize + 4);
    decoder.ppm->ForgetModel();
  }

  // Decodes one file from packed into target (room bytes); the bytes passed on.
  uint64_t Decode(const uint8_t* packed, size_t size, uint8_t* target, uint32_t room, uint64_t destinationSize,
                  int version, bool solid) {
    stream.packedBytesRead = 0;
    stream.unpackedBytesWritten = 0;
    stream.unpackedCrc = 0xFFFFFFFF;
    stream.SetMemorySource(packed, size);
    stream.SetMemoryTarget(target, room);
    decoder.SetDestinationSize(destinationSize);
    decoder.DecodeFile(version, solid);
    return stream.unpackedBytesWritten;
  }

  PackedDataStream stream;
  LzDecoder decoder;

 private:
  class QuietHooks final : public BasicHooks {
   protected:
    void WriteLine(const char*, bool) override {}
  };

  FuzzLzSession() : decoder(&stream), window_(kWindowSize) {
    decoder.SetWindow(window_.data());
    // Runaway filter programs only make inputs slower; the filter target does the same.
    decoder.filters->machine.SetCommandBudget(100000);
  }

  QuietHooks hooks_;
  std::vector<uint8_t> window_;
};

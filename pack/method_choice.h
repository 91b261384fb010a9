// Choice of the coding of a file by its content, and the packer's entry point to the codec.
// Text goes to PPM blocks; executables to LZ with the x86 call filter; 24-bit images to the
// image filter and PCM audio to the audio or delta filter when a sample shows that the
// transform lowers the byte entropy; everything else to plain LZ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pack/lz_encoder.h"

enum class ContentKind { Empty, Text, Executable, Image, Audio, Binary };

struct ContentAnalysis {
  ContentKind kind = ContentKind::Binary;
  // Image and audio: the sample area and its layout.
  uint64_t dataStart = 0;
  uint64_t dataLength = 0;
  uint32_t lineBytes = 0;  // image: bytes per pixel row
  uint32_t frameBytes = 0;  // audio: bytes per sample frame (all channels)
};

ContentAnalysis AnalyzeContent(const uint8_t* data, size_t size);

// Bits per byte of the order-0 distribution of the bytes.
double ByteEntropy(const uint8_t* data, size_t size);

// True when samples of the data look like noise (already compressed or encrypted): byte
// entropy at what random bytes would show and hardly any repeated 4-byte strings; below
// 4096 bytes, too short to sample, when the file starts with the signature of a compressed
// format (PNG, JPEG, gzip, zip, ...). Such a file is better stored. In a solid sequence it must then not be given to the packer at
// all: the decoder does not see stored files, so the codec state must not either.
bool LooksIncompressible(const uint8_t* data, size_t size);

// What the choice reads of a file too large to hold: its size and the parts Ranges names
// (its start, around its middle and its end), each read whole.
struct FileSample {
  static constexpr uint64_t kHeadBytes = uint64_t(2) << 20;
  struct Range {
    uint64_t from, to;
  };
  struct Part {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;
  };
  uint64_t size = 0;
  std::vector<Part> parts;
  static std::vector<Range> Ranges(uint64_t size);
};

// LooksIncompressible of the whole file, from a sample; false when the sample lacks bytes
// that the test reads.
bool LooksIncompressible(const FileSample& sample, bool* answer);

enum class MethodPolicy { Automatic, LzOnly, PpmOnly };

struct PackOptions {
  int level = 3;                          // 1 fastest .. 5 best
  uint32_t dictionary = kMaxDictionary;   // LZ window reach, 64 KB .. 4 MB
  MethodPolicy method = MethodPolicy::Automatic;
  bool filters = true;
  int ppmOrder = 0;     // 0: by level
  int ppmMemoryMb = 0;  // 0: by level and size
};

// The plan for one file; previousPpm is the PPM setting still active in a solid sequence
// (null when there is none), which a text file continues instead of starting a new model.
FilePlan ChoosePlan(const uint8_t* data, size_t size, const PackOptions& options, const PpmSettings* previousPpm);

// A text file goes to PPM (with the automatic policy) only when PPM pays for its slower
// extraction, which is several times that of LZ: it must save at least kPpmMinimumSaving
// percent of the LZ size. Files from kPpmTrialMinimum bytes on are measured by packing a
// sample from their middle both ways; smaller ones go to PPM unmeasured, since a trial
// there would cost as much as packing and text that small gains from PPM nearly always.
constexpr size_t kPpmTrialMinimum = 64 * 1024;
constexpr size_t kPpmTrialSample = 64 * 1024;
constexpr size_t kPpmMinimumSaving = 10;

// Packs the files of one archive in turn (solid sequences keep the codec state).
class FilePacker {
 public:
  explicit FilePacker(const PackOptions& options = PackOptions());

  // Packed data for version 29 or 36 (both versions use the same packed form); solid: the
  // file follows the previous one in a solid sequence. Throws std::invalid_argument for
  // other versions.
  std::vector<uint8_t> Pack(const uint8_t* data, size_t size, bool solid, int version = 29);
  std::vector<uint8_t> Pack(const std::vector<uint8_t>& data, bool solid, int version = 29) {
    return Pack(data.data(), data.size(), solid, version);
  }

  // A file too large to hold, in two steps that pack it as Pack would: the plan from a
  // sample (false when the sample lacks bytes the choice reads; the file must then be packed
  // whole), then the packing of the input in pieces. Each PPM segment of the plan that
  // chooses its escape byte needs its byteCounts filled in between.
  bool PlanFromSample(const FileSample& sample, bool solid, FilePlan* plan);
  void PackPlanned(EncoderInput& input, uint64_t size, bool solid, const FilePlan& plan, EncoderOutput& output,
                   int version = 29);

  const FilePlan& LastPlan() const { return lastPlan_; }
  ContentKind LastKind() const { return lastKind_; }
  const EncodeStats& Stats() const { return encoder_.Stats(); }

 private:
  PackOptions options_;
  LzEncoder encoder_;
  FilePlan lastPlan_;
  ContentKind lastKind_ = ContentKind::Empty;
  bool ppmActive_ = false;
  PpmSettings ppm_;
  std::unique_ptr<LzEncoder> trial_;  // packs the samples that decide for or against PPM

  bool PpmPays(uint64_t size, const uint8_t* sample);
  void KeepPpmState();
};

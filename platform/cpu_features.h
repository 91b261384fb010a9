// What the processor offers the fast paths of AES, CRC-32, SHA-1 and the filters: probed
// once per process and cached. A test may hide features to force the plain paths, so that
// fast and plain run side by side in one process.
#pragma once

#include <cstdint>

enum CpuFeature : uint32_t {
  CpuSse2 = 1u << 0,
  CpuSsse3 = 1u << 1,
  CpuSse41 = 1u << 2,
  CpuPclmul = 1u << 3,
  CpuAesNi = 1u << 4,
  CpuVaesAvx2 = 1u << 5,  // VAES and AVX2 with the YMM state saved by the system
  CpuShaNi = 1u << 6,
  CpuVpclmulAvx2 = 1u << 7,  // VPCLMULQDQ and AVX2 with the YMM state saved by the system
  CpuAvx512 = 1u << 8,       // AVX-512F with the ZMM state saved (probed by 64-bit builds only)
};
constexpr uint32_t kAllCpuFeatures = (1u << 9) - 1;

// The features present and not hidden: one load once probed, so hot paths may ask per call.
extern uint32_t cpuFeaturesReported;  // kCpuFeaturesUnprobed until the first question
constexpr uint32_t kCpuFeaturesUnprobed = 1u << 31;
uint32_t ProbeCpuFeatures();
inline uint32_t CpuFeatures() {
  const uint32_t f = cpuFeaturesReported;
  return f != kCpuFeaturesUnprobed ? f : ProbeCpuFeatures();
}
inline bool HasCpuFeatures(uint32_t all) { return (CpuFeatures() & all) == all; }

// Test seam: only the features in allowed are reported (kAllCpuFeatures restores the
// processor's own set). Returns the features now reported.
uint32_t LimitCpuFeatures(uint32_t allowed);

#include "platform/cpu_features.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define ZEF_CPUID 1
#endif

uint32_t cpuFeaturesReported = kCpuFeaturesUnprobed;

namespace {

bool probed = false;
uint32_t present = 0;
uint32_t allowedFeatures = kAllCpuFeatures;

uint32_t Probe() {
  uint32_t f = 0;
#ifdef ZEF_CPUID
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  if (d & (1u << 26)) f |= CpuSse2;
  if (c & (1u << 9)) f |= CpuSsse3;
  if (c & (1u << 19)) f |= CpuSse41;
  if (c & (1u << 1)) f |= CpuPclmul;
  if (c & (1u << 25)) f |= CpuAesNi;
  const bool osSavesYmm = (c & (1u << 27)) != 0 && (c & (1u << 28)) != 0;
  if (__get_cpuid_max(0, nullptr) >= 7) {
    unsigned a7, b7, c7, d7;
    __cpuid_count(7, 0, a7, b7, c7, d7);
    if (b7 & (1u << 29)) f |= CpuShaNi;
    if (osSavesYmm && (b7 & (1u << 5))) {
      unsigned xcr0Low, xcr0High;
      __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
      if ((xcr0Low & 6) == 6) {
        if (c7 & (1u << 9)) f |= CpuVaesAvx2;
        if (c7 & (1u << 10)) f |= CpuVpclmulAvx2;
#if defined(__x86_64__)
        // Opmask and both halves of the ZMM registers.
        if ((xcr0Low & 0xE0) == 0xE0 && (b7 & (1u << 16))) f |= CpuAvx512;
#endif
      }
    }
  }
#endif
  return f;
}

}  // namespace

uint32_t ProbeCpuFeatures() {
  if (!probed) {
    present = Probe();
    probed = true;
  }
  cpuFeaturesReported = present & allowedFeatures;
  return cpuFeaturesReported;
}

uint32_t LimitCpuFeatures(uint32_t allowed) {
  allowedFeatures = allowed & kAllCpuFeatures;
  return ProbeCpuFeatures();
}

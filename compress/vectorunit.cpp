// SPDX-License-Identifier: Apache-2.0
#include "compress/vectorunit.h"

#include <hwy/detect_targets.h>

#if HWY_ARCH_X86_64
#include <cpuid.h>
#elif HWY_ARCH_ARM_A64
#include <sys/auxv.h>
#endif

#if HWY_ARCH_X86_64
namespace {

// F16C, which not every compiler's __builtin_cpu_supports names: CPUID leaf 1, ECX bit 29. Its
// registers are the AVX ones, whose saving by the system the AVX test covers.
bool hasF16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

}  // namespace
#endif

bool machineRunsTarget(int64_t target) {
#if HWY_ARCH_X86_64
  // libgcc's tests count a feature only where the system also saves its registers. The call
  // reads the processor's features when this runs before the constructor that reads them.
  __builtin_cpu_init();
  const bool ssse3 = __builtin_cpu_supports("sse2") && __builtin_cpu_supports("ssse3");
  const bool sse4 = ssse3 && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("sse4.2") &&
                    __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("aes");
  const bool avx2 = sse4 && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                    __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                    __builtin_cpu_supports("fma") && hasF16c();
  const bool avx3 = avx2 && __builtin_cpu_supports("avx512f") &&
                    __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                    __builtin_cpu_supports("avx512bw");
  switch (target) {
    case HWY_SSSE3:
      return ssse3;
    case HWY_SSE4:
      return sse4;
    case HWY_AVX2:
      return avx2;
    case HWY_AVX3:
      return avx3;
    default:
      break;
  }
#elif HWY_ARCH_ARM_A64
  const bool sve = (getauxval(AT_HWCAP) & HWCAP_SVE) != 0;
  switch (target) {
    case HWY_NEON:
      return true;
    case HWY_SVE:
      return sve;
    case HWY_SVE2:
      return sve && (getauxval(AT_HWCAP2) & HWCAP2_SVE2) != 0;
    default:
      break;
  }
#endif
  return target == HWY_EMU128 || target == HWY_SCALAR;
}

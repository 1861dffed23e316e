// SPDX-License-Identifier: Apache-2.0
// Highway compiles this file once for every vector unit it targets (foreach_target re-includes
// it) for one function that tells which unit each row of the forms' tables was built for.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compress/vectorunit.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// Highway's foreach_target must precede highway.h.
#include <hwy/highway.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "compress/vectorunit.h"

#if HWY_ARCH_X86_64
#include <cpuid.h>
#elif HWY_ARCH_ARM_A64
#include <sys/auxv.h>
#endif

HWY_BEFORE_NAMESPACE();
namespace quillpress {
namespace HWY_NAMESPACE {

int64_t BuiltTarget() {
  return HWY_TARGET;
}

}  // namespace HWY_NAMESPACE
}  // namespace quillpress
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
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

namespace quillpress {
const TargetForm<int64_t (*)()> kBuiltTargets[] = QP_TARGET_FORMS(BuiltTarget);
}  // namespace quillpress

namespace {

// The rows whose forms are built and run on this machine, best first; a row whose form is that
// of an earlier row is left out.
std::vector<StageForm> runnableRows() {
  std::vector<StageForm> rows;
  for (StageForm row = 0; row < static_cast<StageForm>(std::size(quillpress::kBuiltTargets));
       ++row) {
    const TargetForm<int64_t (*)()>& built = quillpress::kBuiltTargets[row];
    const bool earlier = std::any_of(rows.begin(), rows.end(), [&](StageForm r) {
      return quillpress::kBuiltTargets[r].form == built.form;
    });
    if (built.form != nullptr && machineRunsTarget(built.target) && !earlier) rows.push_back(row);
  }
  return rows;
}

// The best vector form this machine runs, unless QUILLPRESS_SIMD says "off".
StageForm initialForm() {
  const char* simd = std::getenv("QUILLPRESS_SIMD");
  if (simd != nullptr && std::strcmp(simd, "off") == 0) return kPlainForm;
  const std::vector<StageForm> rows = runnableRows();
  return rows.empty() ? kPlainForm : rows.front();
}

std::atomic<StageForm>& chosenForm() {
  static std::atomic<StageForm> chosen{initialForm()};
  return chosen;
}

}  // namespace

StageForm stageForm() {
  return chosenForm().load(std::memory_order_acquire);
}

void useStageForm(StageForm form) {
  chosenForm().store(form, std::memory_order_release);
}

std::vector<StageForm> runnableStageForms() {
  std::vector<StageForm> forms = runnableRows();
  forms.insert(forms.begin(), kPlainForm);
  return forms;
}

const char* stageFormName(StageForm form) {
  return form == kPlainForm ? "plain" : hwy::TargetName(quillpress::kBuiltTargets[form].form());
}
#endif  // HWY_ONCE

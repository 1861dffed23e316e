// SPDX-License-Identifier: Apache-2.0
// Which of the vector units Highway builds forms for this machine runs. The forms are chosen
// with this rather than with Highway's own chooser, whose library spends milliseconds timing its
// clock in every process it is loaded into; only Highway's headers are used.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

// True when this processor and its system run the instructions of Highway's target `target` (one
// of the HWY_* target bits), that is every feature of Highway's target string for it. The
// fallback targets (HWY_EMU128, HWY_SCALAR) run anywhere; targets not known here never run.
bool machineRunsTarget(int64_t target);

// One form of a function, built for a Highway target; null where the target is not built.
template <class Form>
struct TargetForm {
  int64_t target;
  Form form;
};

// The forms of FUNCTION (defined in every target's namespace by foreach_target), best first.
// Needs hwy/highway.h, after foreach_target.
#define QP_TARGET_FORMS(FUNCTION)                                                           \
  {                                                                                         \
    {HWY_AVX3, HWY_CHOOSE_AVX3(FUNCTION)}, {HWY_AVX2, HWY_CHOOSE_AVX2(FUNCTION)},           \
        {HWY_SSE4, HWY_CHOOSE_SSE4(FUNCTION)}, {HWY_SSSE3, HWY_CHOOSE_SSSE3(FUNCTION)},     \
        {HWY_SVE2, HWY_CHOOSE_SVE2(FUNCTION)}, {HWY_SVE, HWY_CHOOSE_SVE(FUNCTION)},         \
        {HWY_NEON, HWY_CHOOSE_NEON(FUNCTION)}, {HWY_SCALAR, HWY_CHOOSE_FALLBACK(FUNCTION)}, \
  }

// The built forms this machine runs, best first, each once (the fallback is the baseline
// target's form where no emulated one is built, NEON on arm64).
template <class Form, std::size_t N>
std::vector<Form> runnableForms(const TargetForm<Form> (&forms)[N]) {
  std::vector<Form> runnable;
  for (const TargetForm<Form>& f : forms) {
    if (f.form != nullptr && machineRunsTarget(f.target) &&
        std::find(runnable.begin(), runnable.end(), f.form) == runnable.end())
      runnable.push_back(f.form);
  }
  return runnable;
}

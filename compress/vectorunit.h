// SPDX-License-Identifier: Apache-2.0
// The one dispatch of the vector stages (colour conversion, block preparation, block symbols and
// the band scan): which form they all run, the plain one or the one built for a vector unit.
// Each stage's vector form is compiled by Highway for every vector unit it targets, in a file
// beside the stage's plain module (compress/colorconvert-vector.cpp beside colorconvert.cpp).
// The forms are chosen with this rather than with Highway's own chooser, whose library spends
// milliseconds timing its clock in every process it is loaded into; only Highway's headers are
// used.
#pragma once

#include <cstddef>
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
// Every table made with it has the same rows. Needs hwy/highway.h, after foreach_target.
#define QP_TARGET_FORMS(FUNCTION)                                                           \
  {                                                                                         \
    {HWY_AVX3, HWY_CHOOSE_AVX3(FUNCTION)}, {HWY_AVX2, HWY_CHOOSE_AVX2(FUNCTION)},           \
        {HWY_SSE4, HWY_CHOOSE_SSE4(FUNCTION)}, {HWY_SSSE3, HWY_CHOOSE_SSSE3(FUNCTION)},     \
        {HWY_SVE2, HWY_CHOOSE_SVE2(FUNCTION)}, {HWY_SVE, HWY_CHOOSE_SVE(FUNCTION)},         \
        {HWY_NEON, HWY_CHOOSE_NEON(FUNCTION)}, {HWY_SCALAR, HWY_CHOOSE_FALLBACK(FUNCTION)}, \
  }

// The form every vector stage runs: the plain forms, or the row of the QP_TARGET_FORMS tables
// that holds the forms of one vector unit.
using StageForm = int;
constexpr StageForm kPlainForm = -1;

// The form the stages run: on first use the best this machine runs, or the plain form where
// QUILLPRESS_SIMD is "off"; after useStageForm the form given to it.
StageForm stageForm();
// Makes every stage run `form` from now on (tests and fuzzing compare the forms).
void useStageForm(StageForm form);
// The plain form, then every vector form this machine runs, best first, each once (the fallback
// row is the baseline target's form where no emulated one is built, NEON on arm64).
std::vector<StageForm> runnableStageForms();
// "plain", or the name of the form's vector unit.
const char* stageFormName(StageForm form);

// The function of the stage whose QP_TARGET_FORMS table is `forms` and whose plain form is
// `plain`, in `form` (one of runnableStageForms).
template <class Form, std::size_t N>
Form formOf(const TargetForm<Form> (&forms)[N], Form plain, StageForm form) {
  return form == kPlainForm ? plain : forms[form].form;
}

// Defines a stage's entry point `TYPE ENTRY(StageForm form)`, which gives the stage's function in
// `form`: PLAIN, or FUNCTION of the form's vector unit (defined in every target's namespace
// within namespace quillpress by foreach_target). After those namespaces, where HWY_ONCE holds.
#define QP_STAGE_ENTRY(TYPE, ENTRY, FUNCTION, PLAIN)                        \
  TYPE ENTRY(StageForm form) {                                              \
    using namespace quillpress;                                             \
    static constexpr TargetForm<TYPE> kForms[] = QP_TARGET_FORMS(FUNCTION); \
    return formOf(kForms, &PLAIN, form);                                    \
  }

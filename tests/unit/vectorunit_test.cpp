// SPDX-License-Identifier: Apache-2.0
// The dispatch of the vector stages. The vector units it finds on this machine are those
// Highway's own chooser finds: a unit claimed that the machine lacks would stop the filter with
// an illegal instruction, one missed would only slow it down. QUILLPRESS_SIMD=off gives the
// plain forms to every stage.
#include "compress/vectorunit.h"

#include <gtest/gtest.h>
#include <hwy/highway.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

TEST(VectorUnit, RunsTheBuiltTargetsHighwayFindsOnThisMachine) {
  const int64_t supported = hwy::SupportedTargets();
  for (const int64_t target : {HWY_AVX3, HWY_AVX2, HWY_SSE4, HWY_SSSE3, HWY_SVE2, HWY_SVE, HWY_NEON,
                               HWY_EMU128, HWY_SCALAR}) {
    if ((HWY_TARGETS & target) == 0) continue;
    EXPECT_EQ(machineRunsTarget(target), (supported & target) != 0) << hwy::TargetName(target);
  }
}

TEST(VectorUnit, OffersThePlainFormThenEachVectorFormOnce) {
  const std::vector<StageForm> forms = runnableStageForms();
  ASSERT_GE(forms.size(), 2u) << "no vector form";
  EXPECT_EQ(forms.front(), kPlainForm);
  std::set<std::string> names;
  for (const StageForm form : forms) names.insert(stageFormName(form));
  EXPECT_EQ(names.size(), forms.size());
  EXPECT_EQ(names.count(hwy::TargetName(HWY_STATIC_TARGET)), 1u) << "the baseline form";
}

TEST(VectorUnitDeathTest, QuillpressSimdChoosesTheFormOnFirstUse) {
  // Each case runs in a child of this process, in which nothing chooses a form before (the
  // threadsafe style would run the program again, which qemu-user does not do for arm64).
  const StageForm best = runnableStageForms()[1];
  const struct {
    const char* value;  // null: not set
    StageForm expected;
  } cases[] = {{nullptr, best}, {"off", kPlainForm}, {"on", best}, {"", best}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EXIT(
        {
          if (c.value == nullptr) {
            unsetenv("QUILLPRESS_SIMD");
          } else {
            setenv("QUILLPRESS_SIMD", c.value, 1);
          }
          _exit(stageForm() == c.expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

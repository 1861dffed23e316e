// SPDX-License-Identifier: Apache-2.0
// The vector units the coder finds on this machine are those Highway's own chooser finds: a unit
// claimed that the machine lacks would stop the filter with an illegal instruction, one missed
// would only slow it down.
#include "compress/vectorunit.h"

#include <gtest/gtest.h>
#include <hwy/highway.h>

TEST(VectorUnit, RunsTheBuiltTargetsHighwayFindsOnThisMachine) {
  const int64_t supported = hwy::SupportedTargets();
  for (const int64_t target : {HWY_AVX3, HWY_AVX2, HWY_SSE4, HWY_SSSE3, HWY_SVE2, HWY_SVE,
                               HWY_NEON, HWY_EMU128, HWY_SCALAR}) {
    if ((HWY_TARGETS & target) == 0) continue;
    EXPECT_EQ(machineRunsTarget(target), (supported & target) != 0) << hwy::TargetName(target);
  }
}

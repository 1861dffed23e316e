// SPDX-License-Identifier: Apache-2.0
#include "filter/state/processors.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

int usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the count is unknown, so at least 1 is returned.
  return std::max(1u, std::thread::hardware_concurrency());
}

int countSetting(const char* text) {
  if (!text) return 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // "4x" stops at the x and gives 0, as do empty text and "0".
  if (end == text || *end != '\0' || value < 1 || value > kMaxSettingCount) return 0;
  return static_cast<int>(value);
}

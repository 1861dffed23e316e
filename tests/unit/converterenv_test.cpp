// SPDX-License-Identifier: Apache-2.0
// The converter's environment: the allocator settings merged into what the filter was given.
#include "filter/input/converterenv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ConverterEnvironment, TunablesMergeWithTheAdministratorsOwn) {
  struct Case {
    const char* given;
    const char* merged;
  };
  // The expected strings spell out the content of kConverterTunables, mmap_max before
  // trim_threshold, so a change to that constant must be made here too. Given entries keep their
  // place, and only the names they lack are appended: trim_threshold=1 alone gains just
  // mmap_max=0.
  const Case cases[] = {
      {nullptr, kConverterTunables},
      {"", kConverterTunables},
      // Other settings stay, and ours follow them.
      {"glibc.malloc.arena_max=2",
       "glibc.malloc.arena_max=2:glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=4294967295"},
      // The administrator's value wins for the same name, wherever it stands.
      {"glibc.malloc.trim_threshold=1", "glibc.malloc.trim_threshold=1:glibc.malloc.mmap_max=0"},
      {"glibc.malloc.arena_max=2:glibc.malloc.mmap_max=7",
       "glibc.malloc.arena_max=2:glibc.malloc.mmap_max=7:glibc.malloc.trim_threshold=4294967295"},
      {"glibc.malloc.mmap_max=7:glibc.malloc.trim_threshold=1",
       "glibc.malloc.mmap_max=7:glibc.malloc.trim_threshold=1"},
      // A name is matched whole, not as a prefix.
      {"glibc.malloc.mmap_max_x=1",
       "glibc.malloc.mmap_max_x=1:glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=4294967295"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mergeTunables(c.given, kConverterTunables), c.merged) << (c.given ? c.given : "null");
}

// Takes the entries by value because the pointer array refers to the strings' own writable
// buffers, which must stay alive and unmoved until converterEnvironment returns.
std::vector<std::string> environmentOf(std::vector<std::string> entries) {
  std::vector<char*> pointers;
  // The reference matters: a copy per turn would leave dangling pointers in the array.
  for (std::string& entry : entries) pointers.push_back(entry.data());
  // The null pointer ends the list, as in a process's environ.
  pointers.push_back(nullptr);
  return converterEnvironment(pointers.data());
}

TEST(ConverterEnvironment, EveryOtherVariableIsKeptAndTunablesAppearOnce) {
  // GLIBC_TUNABLES is given between the other two but expected last, so the merged entry is placed
  // at the end and the old one dropped.
  EXPECT_EQ(environmentOf({"PPD=/x.ppd", "GLIBC_TUNABLES=glibc.malloc.arena_max=2", "LANG=C"}),
            (std::vector<std::string>{
                "PPD=/x.ppd", "LANG=C",
                "GLIBC_TUNABLES=glibc.malloc.arena_max=2:" + std::string(kConverterTunables)}));
  EXPECT_EQ(environmentOf({"PPD=/x.ppd"}),
            (std::vector<std::string>{"PPD=/x.ppd",
                                      "GLIBC_TUNABLES=" + std::string(kConverterTunables)}));
}

TEST(ConverterEnvironment, TuningTurnedOffLeavesTheEnvironmentAsGiven) {
  const std::string off = std::string(kConverterTuningVariable) + "=off";
  // With tuning off no GLIBC_TUNABLES entry is added, and the switch variable itself is passed on.
  EXPECT_EQ(environmentOf({off, "PPD=/x.ppd"}), (std::vector<std::string>{off, "PPD=/x.ppd"}));
  const std::string zero = std::string(kConverterTuningVariable) + "=0";
  // The value stays unmerged, yet the entry still moves behind the switch variable.
  EXPECT_EQ(environmentOf({"GLIBC_TUNABLES=glibc.malloc.arena_max=2", zero}),
            (std::vector<std::string>{zero, "GLIBC_TUNABLES=glibc.malloc.arena_max=2"}));
  // Any other value keeps the tuning.
  const std::string on = std::string(kConverterTuningVariable) + "=on";
  EXPECT_EQ(environmentOf({on}).back(), "GLIBC_TUNABLES=" + std::string(kConverterTunables));
}

}  // namespace

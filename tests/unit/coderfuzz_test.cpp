// SPDX-License-Identifier: Apache-2.0
// The coder fuzzer's differential check (every form of the band coder's inner loops against the
// reference encoders) run as a test in every build, the sanitizer builds of both compilers
// included: over the seed corpus and over inputs made from it by a fixed sequence of changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// The fuzz target itself; a mismatch stops the test with a trap.
#include "fuzz/coder_fuzz.cpp"

namespace {

std::vector<std::vector<uint8_t>> seedInputs() {
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& entry :
       std::filesystem::directory_iterator(QP_SOURCE_DIR "/fuzz/corpus-coder_fuzz")) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

TEST(CoderDifferential, SeedsAndTheirVariationsCodeAsTheReference) {
  const std::vector<std::vector<uint8_t>> seeds = seedInputs();
  ASSERT_FALSE(seeds.empty());
  std::mt19937 random(7);
  int inputs = 0;
  for (const std::vector<uint8_t>& seed : seeds) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    ++inputs;
    // Each seed with a few bytes changed: the header bytes pick the geometry, flags and room.
    for (int variation = 0; variation < 24; ++variation) {
      std::vector<uint8_t> input = seed;
      if (input.size() < 6) input.resize(6);
      for (int change = 0; change < 4; ++change) {
        input[random() % input.size()] = static_cast<uint8_t>(random());
      }
      LLVMFuzzerTestOneInput(input.data(), input.size());
      ++inputs;
    }
  }
  EXPECT_EQ(inputs, static_cast<int>(seeds.size()) * 25);
}

}  // namespace

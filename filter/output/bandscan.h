// SPDX-License-Identifier: Apache-2.0
// How much of a band holds content, which decides where the band is coded: a white band is the
// coded white band of its position, a nearly white one is coded by the page loop, the rest by
// the coding threads.
#pragma once

#include <cstddef>
#include <cstdint>

enum class BandContent {
  White,        // every byte is 0xFF
  NearlyWhite,  // content in at most one of 32 stretches of 64 bytes
  Marked,       // more content than that
};

// The content of the `bytes` bytes at `pixels`, found by the form of the coder's vector stages in
// use (compress/vectorunit.h). The scan stops once the band is Marked.
BandContent bandContent(const uint8_t* pixels, size_t bytes);

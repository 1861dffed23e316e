// SPDX-License-Identifier: Apache-2.0
// Highway compiles this file once for every vector unit it targets (foreach_target re-includes
// it); the dispatch of the coder's vector stages (compress/vectorunit.h) picks the form.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "filter/output/bandscan.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
// Highway's foreach_target must precede highway.h.
#include <hwy/highway.h>

#include <cstring>

#include "compress/vectorunit.h"
#include "filter/output/bandscan.h"

#ifndef QUILLPRESS_BANDSCAN_SHARED
#define QUILLPRESS_BANDSCAN_SHARED
namespace {

constexpr size_t kStretch = 64;

// The stretches of content a band may hold and still count as nearly white.
size_t nearlyWhiteLimit(size_t bytes) {
  return bytes / kStretch / 32;
}

// The verdict once `marked` whole stretches are known to hold content and the bytes after the
// last whole stretch hold content or not: those count as one more stretch.
BandContent verdict(size_t marked, bool tailMarked, size_t bytes) {
  const size_t limit = nearlyWhiteLimit(bytes);
  if (tailMarked) return marked < limit ? BandContent::NearlyWhite : BandContent::Marked;
  if (marked == 0) return BandContent::White;
  return BandContent::NearlyWhite;
}

bool tailMarked(const uint8_t* pixels, size_t bytes) {
  for (size_t at = bytes - bytes % kStretch; at < bytes; at++)
    if (pixels[at] != 0xFF) return true;
  return false;
}

}  // namespace
#endif

HWY_BEFORE_NAMESPACE();
namespace quillpress {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// A stretch is 64 bytes: one vector or a few, joined with AND; white when all lanes are 0xFF.
BandContent ScanBand(const uint8_t* HWY_RESTRICT pixels, size_t bytes) {
  const hn::CappedTag<uint8_t, kStretch> d;
  const size_t lanes = hn::Lanes(d);
  const auto white = hn::Set(d, 0xFF);
  const size_t limit = nearlyWhiteLimit(bytes);
  size_t marked = 0;
  const size_t whole = bytes - bytes % kStretch;
  for (size_t at = 0; at < whole; at += kStretch) {
    auto joined = hn::LoadU(d, pixels + at);
    for (size_t lane = lanes; lane < kStretch; lane += lanes)
      joined = hn::And(joined, hn::LoadU(d, pixels + at + lane));
    if (!hn::AllTrue(d, hn::Eq(joined, white)) && ++marked > limit) return BandContent::Marked;
  }
  return verdict(marked, tailMarked(pixels, bytes), bytes);
}

}  // namespace HWY_NAMESPACE
}  // namespace quillpress
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quillpress {
const TargetForm<BandContent (*)(const uint8_t*, size_t)> kScanForms[] = QP_TARGET_FORMS(ScanBand);
}  // namespace quillpress

namespace {

BandContent scanPlain(const uint8_t* pixels, size_t bytes) {
  const size_t limit = nearlyWhiteLimit(bytes);
  size_t marked = 0;
  const size_t whole = bytes - bytes % kStretch;
  for (size_t at = 0; at < whole; at += kStretch) {
    uint64_t joined = ~uint64_t{0};
    for (size_t w = 0; w < kStretch; w += 8) {
      uint64_t word;
      std::memcpy(&word, pixels + at + w, sizeof word);
      joined &= word;
    }
    if (joined != ~uint64_t{0} && ++marked > limit) return BandContent::Marked;
  }
  return verdict(marked, tailMarked(pixels, bytes), bytes);
}

}  // namespace

BandContent bandContent(const uint8_t* pixels, size_t bytes) {
  return formOf(quillpress::kScanForms, &scanPlain, stageForm())(pixels, bytes);
}
#endif  // HWY_ONCE

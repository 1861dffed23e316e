// Throughput of band coding at 600 dpi: colour conversion plus JPEG coding of 5104 x 8 bands, by
// the block-by-block encoders the filter uses and by the plane-by-plane reference encoders.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "compress/colorconvert.h"
#include "compress/wicket.h"

namespace {

constexpr int kWidth = 5104;
constexpr int kRows = 8;
constexpr int kPixels = kWidth * kRows;

enum Kind { kWhite, kText, kPhoto };

// One band of `channels` bytes per pixel: white, dark strokes on white, or a noisy photo.
std::vector<uint8_t> makeBand(Kind kind, int channels) {
  std::vector<uint8_t> band(static_cast<size_t>(kPixels) * channels, 255);
  std::mt19937 random(42);
  for (int y = 0; y < kRows; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < channels; ++c) {
        uint8_t& v = band[(static_cast<size_t>(y) * kWidth + x) * channels + c];
        if (kind == kText) {
          // Glyph-like strokes in a line of text with margins on both sides.
          const bool inLine = x > 300 && x < kWidth - 300;
          const int cell = x % 40;
          const bool stroke = cell < 3 || cell == 20 || cell == 21 || (y == 3 && cell < 28);
          if (inLine && stroke) v = 20;
        } else if (kind == kPhoto) {
          const double base =
              128 + 90 * std::sin(x / (37.0 + 11 * c)) * std::cos(y / 5.0 + x / 301.0);
          v = static_cast<uint8_t>(std::lround(base) + static_cast<int>(random() % 17) - 8);
        }
      }
    }
  }
  return band;
}

// Sets up the coder for band `index` of an image as the band pipeline does.
void prepareBand(int index, WicketState* state, HuffmanCoder* coder) {
  setHuffman(coder);
  setRestartIndex(index % 8, coder);
  const int32_t status = initialize(coder);
  setWicket(state, coder, &status);
  reinitialize(state, coder);
  setRestartInterval(kWidth / 8, state);
  setFirstBand(index == 0, state);
}

using ColourEncoder = int32_t (*)(int32_t, const uint8_t*, int32_t, int32_t, const uint8_t*,
                                  const uint8_t*, const uint8_t*, int32_t, uint8_t*, uint32_t*,
                                  WicketState*, HuffmanCoder*);
using GreyEncoder = int32_t (*)(int32_t, const uint8_t*, int32_t, int32_t, const uint8_t*, int32_t,
                                uint8_t*, uint32_t*, WicketState*, HuffmanCoder*);

// Colour conversion and coding of one band per iteration.
void codeColourBands(benchmark::State& state, ColourEncoder encode) {
  const std::vector<uint8_t> rgb = makeBand(static_cast<Kind>(state.range(0)), 3);
  auto coder = std::make_unique<HuffmanCoder>();
  auto wicket = std::make_unique<WicketState>();
  const std::vector<uint8_t> flags(kWidth / 8, 3);
  std::vector<uint8_t> y(kPixels), cb(kPixels), cr(kPixels), output(4 * kPixels);
  uint32_t length = 0;
  int index = 0;
  for (auto _ : state) {
    prepareBand(index++, wicket.get(), coder.get());
    std::fill(y.begin(), y.end(), 255);
    std::fill(cb.begin(), cb.end(), 128);
    std::fill(cr.begin(), cr.end(), 128);
    rgbtoYCbCr(kWidth * 3, kWidth * 3 * kRows, rgb.data(), kWidth, kPixels, y.data(), cb.data(),
               cr.data(), 1);
    encode(kWidth / 8, flags.data(), kWidth, kPixels, y.data(), cb.data(), cr.data(), 4 * kPixels,
           output.data(), &length, wicket.get(), coder.get());
    benchmark::DoNotOptimize(length);
  }
  state.counters["Mpixel/s"] = benchmark::Counter(
      static_cast<double>(kPixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["bytes/band"] = length;
}

// Coding of one grey band per iteration.
void codeGreyBands(benchmark::State& state, GreyEncoder encode) {
  const std::vector<uint8_t> grey = makeBand(static_cast<Kind>(state.range(0)), 1);
  auto coder = std::make_unique<HuffmanCoder>();
  auto wicket = std::make_unique<WicketState>();
  const std::vector<uint8_t> flags(kWidth / 8, 3);
  std::vector<uint8_t> output(4 * kPixels);
  uint32_t length = 0;
  int index = 0;
  for (auto _ : state) {
    prepareBand(index++, wicket.get(), coder.get());
    setSampleType(0x444, wicket.get());
    encode(kWidth / 8, flags.data(), kWidth, kPixels, grey.data(), 4 * kPixels, output.data(),
           &length, wicket.get(), coder.get());
    benchmark::DoNotOptimize(length);
  }
  state.counters["Mpixel/s"] = benchmark::Counter(
      static_cast<double>(kPixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["bytes/band"] = length;
}

void BM_ColourBand(benchmark::State& state) {
  codeColourBands(state, wicketCompressPlanes);
}

void BM_ColourBandReference(benchmark::State& state) {
  codeColourBands(state, wicketCompressPlanesReference);
}

void BM_GreyBand(benchmark::State& state) {
  codeGreyBands(state, wicketCompressMonoPlane);
}

void BM_GreyBandReference(benchmark::State& state) {
  codeGreyBands(state, wicketCompressMonoPlaneReference);
}

}  // namespace

BENCHMARK(BM_ColourBand)->ArgName("white0_text1_photo2")->DenseRange(kWhite, kPhoto);
BENCHMARK(BM_ColourBandReference)->ArgName("white0_text1_photo2")->DenseRange(kWhite, kPhoto);
BENCHMARK(BM_GreyBand)->ArgName("white0_text1_photo2")->DenseRange(kWhite, kPhoto);
BENCHMARK(BM_GreyBandReference)->ArgName("white0_text1_photo2")->DenseRange(kWhite, kPhoto);

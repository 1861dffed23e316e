// SPDX-License-Identifier: Apache-2.0
// Throughput of band coding at 600 dpi: colour conversion plus JPEG coding of 5104 x 8 bands, by
// the fast conversion and block-by-block encoders the filter uses and by the pixel-by-pixel and
// plane-by-plane references, on 1,
// 2, 4 and 8 threads that each code their own bands with their own coder records; the type
// plane coder; and, when QP_BENCH_PAGES names PPM files (for example pages rendered with
// `pdftoppm -r 600`), whole pages coded band by band as the filter codes them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "compress/colorconvert.h"
#include "compress/tbrle.h"
#include "compress/wicket.h"

namespace {

constexpr int kWidth = 5104;
constexpr int kRows = 8;
constexpr int kPixels = kWidth * kRows;
constexpr int kBandsPerImage = 32;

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

using ColourEncoder = int32_t (*)(int32_t, const uint8_t*, int32_t, int32_t, const uint8_t*,
                                  const uint8_t*, const uint8_t*, int32_t, uint8_t*, uint32_t*,
                                  WicketState*, HuffmanCoder*);
using ColourConverter = int32_t (*)(int32_t, int32_t, const uint8_t*, int32_t, int32_t, uint8_t*,
                                    uint8_t*, uint8_t*, uint8_t);
using GreyEncoder = int32_t (*)(int32_t, const uint8_t*, int32_t, int32_t, const uint8_t*, int32_t,
                                uint8_t*, uint32_t*, WicketState*, HuffmanCoder*);

// One thread's coder records and band buffers, set up once and reused for every band.
struct BandCoder {
  std::unique_ptr<HuffmanCoder> coder = std::make_unique<HuffmanCoder>();
  std::unique_ptr<WicketState> wicket = std::make_unique<WicketState>();
  std::vector<uint8_t> flags;
  std::vector<uint8_t> y, cb, cr, output;
  uint32_t length = 0;

  explicit BandCoder(int width)
      : flags(width / 8, 3),
        y(static_cast<size_t>(width) * kRows),
        cb(y.size()),
        cr(y.size()),
        output(4 * y.size()) {}

  // Sets up the coder for band `index` of an image as the band pipeline does.
  void prepare(int index, int width) {
    setHuffman(coder.get());
    setRestartIndex(index % 8, coder.get());
    const int32_t status = initialize(coder.get());
    setWicket(wicket.get(), coder.get(), &status);
    reinitialize(wicket.get(), coder.get());
    setRestartInterval(width / 8, wicket.get());
    setFirstBand(index % kBandsPerImage == 0, wicket.get());
  }

  // Colour conversion into planes it fills with white itself, and coding of one RGB band.
  void codeColour(int index, int width, const uint8_t* rgb, ColourEncoder encode,
                  ColourConverter convert) {
    prepare(index, width);
    const auto pixels = static_cast<int32_t>(y.size());
    convert(width * 3, width * 3 * kRows, rgb, width, pixels, y.data(), cb.data(), cr.data(), 0);
    encode(width / 8, flags.data(), width, pixels, y.data(), cb.data(), cr.data(), 4 * pixels,
           output.data(), &length, wicket.get(), coder.get());
  }

  // Coding of one grey band.
  void codeGrey(int index, int width, const uint8_t* grey, GreyEncoder encode) {
    prepare(index, width);
    setSampleType(0x444, wicket.get());
    const auto pixels = static_cast<int32_t>(y.size());
    encode(width / 8, flags.data(), width, pixels, grey, 4 * pixels, output.data(), &length,
           wicket.get(), coder.get());
  }
};

// Pixels coded per second over all threads, and the last band's coded size.
void reportBands(benchmark::State& state, int64_t pixelsPerIteration, uint32_t length) {
  state.counters["Mpixel/s"] =
      benchmark::Counter(static_cast<double>(pixelsPerIteration) * state.iterations() / 1e6,
                         benchmark::Counter::kIsRate);
  state.counters["bytes/band"] = benchmark::Counter(length, benchmark::Counter::kAvgThreads);
}

void codeColourBands(benchmark::State& state, ColourEncoder encode, ColourConverter convert) {
  const std::vector<uint8_t> rgb = makeBand(static_cast<Kind>(state.range(0)), 3);
  BandCoder band(kWidth);
  int index = 0;
  for (auto _ : state) {
    band.codeColour(index++, kWidth, rgb.data(), encode, convert);
    benchmark::DoNotOptimize(band.length);
  }
  reportBands(state, kPixels, band.length);
}

void codeGreyBands(benchmark::State& state, GreyEncoder encode) {
  const std::vector<uint8_t> grey = makeBand(static_cast<Kind>(state.range(0)), 1);
  BandCoder band(kWidth);
  int index = 0;
  for (auto _ : state) {
    band.codeGrey(index++, kWidth, grey.data(), encode);
    benchmark::DoNotOptimize(band.length);
  }
  reportBands(state, kPixels, band.length);
}

void BM_ColourBand(benchmark::State& state) {
  codeColourBands(state, wicketCompressPlanes, rgbtoYCbCr);
}

void BM_ColourBandReference(benchmark::State& state) {
  codeColourBands(state, wicketCompressPlanesReference, rgbtoYCbCrReference);
}

void BM_GreyBand(benchmark::State& state) {
  codeGreyBands(state, wicketCompressMonoPlane);
}

void BM_GreyBandReference(benchmark::State& state) {
  codeGreyBands(state, wicketCompressMonoPlaneReference);
}

using TypeCoder = uint64_t (*)(uint32_t, uint8_t*, uint32_t, const uint8_t*);

// The type plane of one image of 32 bands, every pixel 3, into an area of twice its size.
void codeTypePlanes(benchmark::State& state, TypeCoder encode) {
  const std::vector<uint8_t> types(static_cast<size_t>(kPixels) * kBandsPerImage, 3);
  std::vector<uint8_t> runs(2 * types.size());
  uint64_t length = 0;
  for (auto _ : state) {
    length = encode(static_cast<uint32_t>(runs.size()), runs.data(),
                    static_cast<uint32_t>(types.size()), types.data());
    benchmark::DoNotOptimize(length);
  }
  reportBands(state, static_cast<int64_t>(types.size()), static_cast<uint32_t>(length));
}

void BM_TypePlane(benchmark::State& state) {
  codeTypePlanes(state, tbrle_encode);
}

void BM_TypePlaneReference(benchmark::State& state) {
  codeTypePlanes(state, tbrle_encode_reference);
}

// A page as the filter holds it: rows padded with white to a width of whole MCUs.
struct Page {
  int width = 0;
  int rows = 0;
  std::vector<uint8_t> rgb;
  std::vector<uint8_t> grey;
};

// Reads a binary PPM (P6, maxval 255); rows are cut to whole bands.
bool readPpm(const std::string& path, Page* page) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int width = 0;
  int height = 0;
  int maxval = 0;
  if (!(in >> magic >> width >> height >> maxval) || magic != "P6" || maxval != 255) return false;
  in.get();
  page->width = (width + 15) / 16 * 16;
  page->rows = height / kRows * kRows;
  page->rgb.assign(static_cast<size_t>(page->width) * 3 * page->rows, 255);
  for (int r = 0; r < page->rows; ++r) {
    in.read(reinterpret_cast<char*>(&page->rgb[static_cast<size_t>(r) * page->width * 3]),
            3 * width);
  }
  page->grey.resize(static_cast<size_t>(page->width) * page->rows);
  for (size_t i = 0; i < page->grey.size(); ++i) {
    page->grey[i] = static_cast<uint8_t>(RGBTripleToCrCbYDword(&page->rgb[3 * i]) & 0xFF);
  }
  return static_cast<bool>(in);
}

// The pages named by QP_BENCH_PAGES (separated by spaces), read once.
const std::vector<Page>& benchPages() {
  static const std::vector<Page> pages = [] {
    std::vector<Page> read;
    std::istringstream names(std::getenv("QP_BENCH_PAGES") ? std::getenv("QP_BENCH_PAGES") : "");
    for (std::string name; names >> name;) {
      Page page;
      if (readPpm(name, &page)) read.push_back(std::move(page));
    }
    return read;
  }();
  return pages;
}

// Every band of every page, with the type plane of each image of 32 bands, per iteration.
void codePages(benchmark::State& state, bool colour, ColourEncoder colourEncode,
               ColourConverter convert, GreyEncoder greyEncode, TypeCoder typeEncode) {
  const std::vector<Page>& pages = benchPages();
  int64_t pixels = 0;
  for (const Page& page : pages) pixels += static_cast<int64_t>(page.width) * page.rows;
  std::vector<uint8_t> types(static_cast<size_t>(pages[0].width) * kRows * kBandsPerImage, 3);
  std::vector<uint8_t> runs(2 * types.size());
  for (auto _ : state) {
    for (const Page& page : pages) {
      BandCoder band(page.width);
      const size_t bandPixels = static_cast<size_t>(page.width) * kRows;
      types.resize(bandPixels * kBandsPerImage, 3);
      runs.resize(2 * types.size());
      for (int b = 0; b < page.rows / kRows; ++b) {
        if (colour) {
          band.codeColour(b, page.width, &page.rgb[3 * bandPixels * b], colourEncode, convert);
        } else {
          band.codeGrey(b, page.width, &page.grey[bandPixels * b], greyEncode);
        }
        if (b % kBandsPerImage == kBandsPerImage - 1 || b == page.rows / kRows - 1) {
          const auto size = static_cast<uint32_t>(bandPixels * (b % kBandsPerImage + 1));
          benchmark::DoNotOptimize(
              typeEncode(static_cast<uint32_t>(runs.size()), runs.data(), size, types.data()));
        }
      }
    }
  }
  state.counters["Mpixel/s"] = benchmark::Counter(
      static_cast<double>(pixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
  state.counters["s/page"] =
      benchmark::Counter(static_cast<double>(pages.size()) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ColourPages(benchmark::State& state) {
  codePages(state, true, wicketCompressPlanes, rgbtoYCbCr, nullptr, tbrle_encode);
}

void BM_ColourPagesReference(benchmark::State& state) {
  codePages(state, true, wicketCompressPlanesReference, rgbtoYCbCrReference, nullptr,
            tbrle_encode_reference);
}

void BM_GreyPages(benchmark::State& state) {
  codePages(state, false, nullptr, nullptr, wicketCompressMonoPlane, tbrle_encode);
}

void BM_GreyPagesReference(benchmark::State& state) {
  codePages(state, false, nullptr, nullptr, wicketCompressMonoPlaneReference,
            tbrle_encode_reference);
}

// White, text and photo bands on 1, 2, 4 and 8 threads, timed by the clock on the wall.
void bandArguments(benchmark::internal::Benchmark* b) {
  b->ArgName("white0_text1_photo2")->DenseRange(kWhite, kPhoto);
  for (int threads : {1, 2, 4, 8}) b->Threads(threads);
  b->UseRealTime();
}

}  // namespace

BENCHMARK(BM_ColourBand)->Apply(bandArguments);
BENCHMARK(BM_ColourBandReference)->Apply(bandArguments);
BENCHMARK(BM_GreyBand)->Apply(bandArguments);
BENCHMARK(BM_GreyBandReference)->Apply(bandArguments);
BENCHMARK(BM_TypePlane);
BENCHMARK(BM_TypePlaneReference);

// The page figures exist only when there are pages to code.
[[maybe_unused]] const bool kPagesRegistered = [] {
  if (benchPages().empty()) return false;
  for (auto* b : {benchmark::RegisterBenchmark("BM_ColourPages", BM_ColourPages),
                  benchmark::RegisterBenchmark("BM_ColourPagesReference", BM_ColourPagesReference),
                  benchmark::RegisterBenchmark("BM_GreyPages", BM_GreyPages),
                  benchmark::RegisterBenchmark("BM_GreyPagesReference", BM_GreyPagesReference)}) {
    b->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// SPDX-License-Identifier: Apache-2.0
// Coded bands decoded by the standard JPEG decoder, and the JPEG wrapping of an image.
#include "tools/decode/bandjpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compress/colorconvert.h"
#include "compress/wicket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Rows in one band, the height of a JPEG block; the image heights below are whole multiples of it.
constexpr int kBandRows = 8;

// Codes the pixels (grey, or R, G, B) of an image band by band, as the band pipeline does, and
// returns the joined coded data of its bands.
Bytes codeImage(const Bytes& pixels, int width, int bands, bool color) {
  auto coder = std::make_unique<HuffmanCoder>();
  auto state = std::make_unique<WicketState>();
  const int pixelCount = width * kBandRows;
  Bytes joined;
  for (int i = 0; i < bands; ++i) {
    // The coder and the state live across the bands but are set up again for each one, in this
    // order: the status that initialize returns is handed on to setWicket.
    setHuffman(coder.get());
    // The index picks the restart marker that ends the band, D0 to D7, so band 8 uses D0 again.
    setRestartIndex(i % 8, coder.get());
    const int32_t status = initialize(coder.get());
    setWicket(state.get(), coder.get(), &status);
    reinitialize(state.get(), coder.get());
    setRestartInterval(width / 8, state.get());
    // The first band alone carries the FF 2B marker, which the marker test below relies on.
    setFirstBand(i == 0, state.get());
    const Bytes flags(width / 8, 3);
    // Room for four bytes per pixel, 512 for a band 16 pixels wide; `length` tells how many were
    // used.
    Bytes output(4 * pixelCount, 0);
    uint32_t length = 0;
    if (color) {
      Bytes y(pixelCount, 255), cb(pixelCount, 128), cr(pixelCount, 128);
      // Band i starts 3 * i * pixelCount bytes into the image, at byte 768 for band 2 of a 16
      // pixel wide one. The three planes are all full width here.
      rgbtoYCbCr(width * 3, width * 3 * kBandRows, pixels.data() + 3 * i * pixelCount, width,
                 pixelCount, y.data(), cb.data(), cr.data(), 1);
      // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
      EXPECT_EQ(wicketCompressPlanes(width / 8, flags.data(), width, pixelCount, y.data(),
                                     cb.data(), cr.data(), 4 * pixelCount, output.data(), &length,
                                     state.get(), coder.get()),
                0);
    } else {
      setSampleType(0x444, state.get());
      EXPECT_EQ(wicketCompressMonoPlane(width / 8, flags.data(), width, pixelCount,
                                        pixels.data() + i * pixelCount, 4 * pixelCount,
                                        output.data(), &length, state.get(), coder.get()),
                0);
    }
    joined.insert(joined.end(), output.begin(), output.begin() + length);
  }
  return joined;
}

enum class Kind { Random, Smooth, Text };

const char* kindName(Kind kind) {
  return kind == Kind::Random ? "random" : kind == Kind::Smooth ? "smooth" : "text";
}

// Test image with `channels` bytes per pixel.
Bytes makeImage(Kind kind, int width, int rows, int channels, uint32_t seed) {
  // mt19937 gives the same sequence for a seed everywhere, so a failing case can be repeated.
  std::mt19937 random(seed);
  Bytes image(static_cast<size_t>(width) * rows * channels, 255);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        uint8_t& v = image[(static_cast<size_t>(y) * width + x) * channels + c];
        switch (kind) {
          case Kind::Random:
            v = static_cast<uint8_t>(random());
            break;
          case Kind::Smooth:
            // The product of sine and cosine stays within -1 and 1, so values run from 7.5 to
            // 247.5 and fit a byte without clamping. The periods grow with the channel, so the
            // colours differ.
            v = static_cast<uint8_t>(127.5 + 120 * std::sin(x / (9.0 + 5 * c) + y / 13.0) *
                                                 std::cos(y / (17.0 + 3 * c) - x / 29.0));
            break;
          case Kind::Text:
            // Keeps the white fill; the strokes are drawn over it after this loop.
            break;
        }
      }
    }
  }
  if (kind == Kind::Text) {
    // Dark strokes one to three pixels thick on white, in glyph-sized cells.
    for (int cellY = 2; cellY + 12 < rows; cellY += 16) {
      // Cells are 8 x 12 pixels at a pitch of 11 x 16, which leaves white gaps between them. A
      // cell that would not fit is left out: at width 32 they start at columns 3 and 14, since 25
      // + 8 exceeds the width.
      for (int cellX = 3; cellX + 8 < width; cellX += 11) {
        const int thick = 1 + static_cast<int>(random() % 3);
        const uint8_t ink = static_cast<uint8_t>(random() % 40);
        for (int stroke = 0; stroke < 3; ++stroke) {
          const bool vertical = random() % 2;
          const int at = static_cast<int>(random() % 8);
          for (int t = 0; t < 12; ++t) {
            for (int d = 0; d < thick; ++d) {
              // Thick strokes are clamped to the cell: a vertical one at 6, three thick, paints
              // columns 6, 7 and 7. A horizontal one wraps after 8 steps and repaints its first
              // four columns.
              const int x = cellX + (vertical ? std::min(at + d, 7) : t % 8);
              const int y = cellY + (vertical ? t : std::min(at + d, 11));
              for (int c = 0; c < channels; ++c) {
                image[(static_cast<size_t>(y) * width + x) * channels + c] =
                    static_cast<uint8_t>(ink + 20 * c);
              }
            }
          }
        }
      }
    }
  }
  return image;
}

// The colour image as the coder can at best reproduce it: chroma averaged over pixel pairs.
Bytes subsampledReference(const Bytes& rgb, int width, int rows) {
  // Each pixel keeps its own luma but shares the mean chroma of its pair, using the JFIF
  // conversion in both directions. The width must be even, as x + 1 is read for every pair. A
  // white pixel beside a pure red one comes out as (255, 217, 217).
  Bytes out(rgb.size());
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < width; x += 2) {
      double luma[2], cb = 0, cr = 0;
      for (int i = 0; i < 2; ++i) {
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x + i) * 3];
        luma[i] = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
        cb += (-0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2]) / 2;
        cr += (0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2]) / 2;
      }
      for (int i = 0; i < 2; ++i) {
        const double rgbOut[3] = {luma[i] + 1.402 * cr, luma[i] - 0.344136 * cb - 0.714136 * cr,
                                  luma[i] + 1.772 * cb};
        for (int c = 0; c < 3; ++c) {
          // Shared chroma can push a channel outside the byte range, so it is rounded and clamped
          // before the cast.
          out[(static_cast<size_t>(y) * width + x + i) * 3 + c] =
              static_cast<uint8_t>(std::clamp(std::lround(rgbOut[c]), 0L, 255L));
        }
      }
    }
  }
  return out;
}

// Runs over the length of `a`, so `b` must be at least as long. A difference of 1 in every byte
// gives about 48.1 dB.
double psnr(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  // Equal images would divide by zero, so they get a finite value above both thresholds used
  // below.
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * a.size() / sum);
}

struct ImageCase {
  Kind kind;
  int width;
  int bands;
};

// The widths are multiples of 16, as colour needs for its paired chroma. Several cases have more
// than 8 bands, so the restart index wraps within an image.
const ImageCase kImageCases[] = {
    {Kind::Random, 16, 1}, {Kind::Random, 48, 3},  {Kind::Random, 208, 32},
    {Kind::Smooth, 16, 9}, {Kind::Smooth, 64, 32}, {Kind::Smooth, 208, 8},
    {Kind::Text, 32, 2},   {Kind::Text, 112, 16},  {Kind::Text, 208, 32},
};

TEST(BandJpeg, GreyBandsDecodeAbove45Db) {
  for (const ImageCase& c : kImageCases) {
    // Grey has no chroma pairs, so an odd number of 8 pixel blocks must work too, such as 24
    // pixels.
    for (const int width : {c.width, c.width + 8}) {
      const int rows = c.bands * kBandRows;
      const Bytes image = makeImage(c.kind, width, rows, 1, width * 31 + c.bands);
      const Bytes coded = codeImage(image, width, c.bands, false);
      Bytes decoded;
      std::string error;
      ASSERT_TRUE(decodeImageData(coded.data(), coded.size(), width, rows, false, &decoded, &error))
          << kindName(c.kind) << " " << width << ": " << error;
      // 45 dB allows a mean squared error of about 2.
      EXPECT_GE(psnr(image, decoded), 45.0)
          << kindName(c.kind) << " width " << width << " bands " << c.bands;
    }
  }
}

TEST(BandJpeg, ColourBandsDecodeAbove40Db) {
  for (const ImageCase& c : kImageCases) {
    const int rows = c.bands * kBandRows;
    const Bytes image = makeImage(c.kind, c.width, rows, 3, c.width * 17 + c.bands);
    const Bytes coded = codeImage(image, c.width, c.bands, true);
    Bytes decoded;
    std::string error;
    ASSERT_TRUE(decodeImageData(coded.data(), coded.size(), c.width, rows, true, &decoded, &error))
        << kindName(c.kind) << " " << c.width << ": " << error;
    // Measured against the subsampled reference, so that the loss from sharing chroma does not
    // count as coding error; 40 dB allows a mean squared error of about 6.5.
    EXPECT_GE(psnr(subsampledReference(image, c.width, rows), decoded), 40.0)
        << kindName(c.kind) << " width " << c.width << " bands " << c.bands;
  }
}

// Markers of coded data, in order (FF followed by anything but a stuffed zero).
Bytes markers(const Bytes& coded) {
  Bytes out;
  for (size_t i = 0; i + 1 < coded.size(); ++i) {
    // Stepping over the code byte keeps it from being taken as the start of another marker. FF 2B
    // 12 FF 00 FF D0 gives 2B and D0.
    if (coded[i] == 0xFF && coded[i + 1] != 0x00) out.push_back(coded[++i]);
  }
  return out;
}

TEST(BandJpeg, ImagesCarryOneQuantizerMarkerAndCyclingRestarts) {
  for (const bool color : {false, true}) {
    const int width = 32;
    const int bands = 19;
    const Bytes image = makeImage(Kind::Random, width, bands * kBandRows, color ? 3 : 1, 5);
    Bytes expected = {0x2B};
    // One restart marker per band: 19 bands run through D0 to D7 twice and end with D0, D1, D2.
    for (int i = 0; i < bands; ++i) expected.push_back(static_cast<uint8_t>(0xD0 + i % 8));
    EXPECT_EQ(markers(codeImage(image, width, bands, color)), expected) << color;
  }
}

TEST(BandJpeg, WrappedFileHasHeadersAndDropsPrivateMarkers) {
  const Bytes image(16 * 16 * 3, 255);
  const Bytes coded = codeImage(image, 16, 2, true);
  // Makes sure the private marker is there to begin with, or its absence from the file would prove
  // nothing.
  ASSERT_EQ(Bytes(coded.begin(), coded.begin() + 2), (Bytes{0xFF, 0x2B}));
  const Bytes file = wrapImageAsJpeg(coded.data(), coded.size(), 16, 16, true);
  ASSERT_GT(file.size(), coded.size());
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 2), (Bytes{0xFF, 0xD8}));
  EXPECT_EQ(Bytes(file.end() - 2, file.end()), (Bytes{0xFF, 0xD9}));
  const Bytes fileMarkers = markers(file);
  EXPECT_EQ(std::count(fileMarkers.begin(), fileMarkers.end(), 0x2B), 0);
  EXPECT_EQ(std::count(fileMarkers.begin(), fileMarkers.end(), 0xC4), 4);
  EXPECT_EQ(std::count(fileMarkers.begin(), fileMarkers.end(), 0xD0), 1) << "band 0's marker";
  EXPECT_EQ(std::count(fileMarkers.begin(), fileMarkers.end(), 0xD1), 0) << "last one dropped";
  const Bytes driMarker = {0xFF, 0xDD};
  const auto dri = std::search(file.begin(), file.end(), driMarker.begin(), driMarker.end());
  ASSERT_NE(dri, file.end());
  // After the marker come a two-byte length, which counts itself, and the restart interval. A 16
  // pixel wide colour band is a single MCU.
  EXPECT_EQ(Bytes(dri + 2, dri + 6), (Bytes{0x00, 0x04, 0x00, 0x01})) << "one MCU per band row";
  EXPECT_TRUE(wrapImageAsJpeg(coded.data(), coded.size(), 0, 16, true).empty());
  // JPEG stores width and height in 16 bits, so 70000 cannot be written and the result is empty,
  // as for a width of zero.
  EXPECT_TRUE(wrapImageAsJpeg(coded.data(), coded.size(), 70000, 16, true).empty());
}

TEST(BandJpeg, MalformedDataIsReportedNotFatal) {
  const int width = 64;
  const Bytes image = makeImage(Kind::Smooth, width, 4 * kBandRows, 1, 3);
  const Bytes coded = codeImage(image, width, 4, false);
  std::mt19937 random(99);
  Bytes garbage(500);
  for (uint8_t& b : garbage) b = static_cast<uint8_t>(random());
  // `rows` is the height the decoder is told to expect. The coded image has 4 * 8 = 32 rows, so
  // asking for 64 must fail although the data itself is intact.
  const struct {
    const char* name;
    Bytes data;
    uint32_t rows;
  } cases[] = {
      {"empty", {}, 32},
      {"cut in half", Bytes(coded.begin(), coded.begin() + coded.size() / 2), 32},
      {"random bytes", garbage, 32},
      {"more rows than coded", coded, 64},
  };
  for (const auto& c : cases) {
    Bytes pixels;
    std::string error;
    EXPECT_FALSE(
        decodeImageData(c.data.data(), c.data.size(), width, c.rows, false, &pixels, &error))
        << c.name;
    // A failure must also leave a message, not just return false.
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// RGB to YCbCr conversion of pixels and bands.
#include "compress/colorconvert.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Checks the RGB to YCbCr conversion from single pixels up to whole bands. Pixel values and the
// search for a row's last non-white pixel are tested against fixed numbers; the band conversion is
// then compared with a plain model built from those same two functions, so the model is only as
// good as the fixed-number tests. Inputs mostly start as white rows with some pixels overwritten.
// The planes start with a marker such as 7 or 9, so a byte the conversion should have left alone
// shows up when it changes.
struct Planes {
  std::vector<uint8_t> y, cb, cr;
  explicit Planes(size_t size, uint8_t fill = 0) : y(size, fill), cb(size, fill), cr(size, fill) {}
  static Planes white(size_t size) {
    Planes p(size);
    p.y.assign(size, 255);
    p.cb.assign(size, 128);
    p.cr.assign(size, 128);
    return p;
  }
  int32_t convert(int32_t rowLength, const std::vector<uint8_t>& rgb, int32_t stride,
                  uint8_t noFill = 1, int32_t byteCount = -1) {
    // A negative byteCount stands for all of rgb, so a negative count cannot be passed on through
    // this helper. The size of y is given for all three planes, which must therefore be equally
    // long.
    return rgbtoYCbCr(rowLength, byteCount < 0 ? static_cast<int32_t>(rgb.size()) : byteCount,
                      rgb.data(), stride, static_cast<int32_t>(y.size()), y.data(), cb.data(),
                      cr.data(), noFill);
  }
};

std::vector<uint8_t> whiteRows(int pixels, int rows) {
  return std::vector<uint8_t>(static_cast<size_t>(pixels) * rows * 3, 255);
}

void setPixel(std::vector<uint8_t>* rgb, int pixels, int row, int x, uint8_t r, uint8_t g,
              uint8_t b) {
  // Rows of rgb are packed without padding: with 16 pixels per row, pixel 15 of row 1 starts at
  // byte (16 + 15) * 3 = 93.
  uint8_t* p = rgb->data() + (static_cast<size_t>(row) * pixels + x) * 3;
  p[0] = r;
  p[1] = g;
  p[2] = b;
}

TEST(ColorConvert, PixelConversion) {
  const struct {
    uint8_t rgb[3];
    uint32_t y, cb, cr;
  } cases[] = {
      {{0, 0, 0}, 0, 128, 128},      {{255, 255, 255}, 255, 128, 128},
      {{255, 0, 0}, 76, 85, 255},    {{0, 255, 0}, 149, 43, 21},
      {{0, 0, 255}, 29, 255, 107},   {{128, 128, 128}, 128, 128, 128},
      {{10, 200, 90}, 130, 105, 42},
  };
  for (const auto& c : cases) {
    // Y is in the lowest byte, then Cb, then Cr, with the top byte zero. Luma drops its fraction:
    // pure green gives 0.587 * 255 = 149.7, expected as 149.
    const uint32_t packed = RGBTripleToCrCbYDword(c.rgb);
    EXPECT_EQ(packed & 0xFF, c.y) << int(c.rgb[0]) << "," << int(c.rgb[1]) << "," << int(c.rgb[2]);
    EXPECT_EQ((packed >> 8) & 0xFF, c.cb);
    EXPECT_EQ((packed >> 16) & 0xFF, c.cr);
    EXPECT_EQ(packed >> 24, 0u);
  }
}

TEST(ColorConvert, StripTrailFindsLastNonWhitePixel) {
  std::vector<uint8_t> row = whiteRows(8, 1);
  EXPECT_EQ(stripTrail(row.data(), 8), 0);
  setPixel(&row, 8, 0, 0, 0, 0, 0);
  EXPECT_EQ(stripTrail(row.data(), 8), 1);
  // One channel at 254 is enough to make a pixel non-white. The result is a length, not an index,
  // so pixel 5 gives 6.
  setPixel(&row, 8, 0, 5, 255, 254, 255);
  EXPECT_EQ(stripTrail(row.data(), 8), 6);
  setPixel(&row, 8, 0, 7, 1, 2, 3);
  EXPECT_EQ(stripTrail(row.data(), 8), 8);
  // Pixel 0 is black by now, yet a width of 0 must still give 0.
  EXPECT_EQ(stripTrail(row.data(), 0), 0);
}

TEST(ColorConvert, WhiteBandLeavesFillAndReturnsZero) {
  Planes planes(16 * 2, 7);
  EXPECT_EQ(planes.convert(48, whiteRows(16, 2), 16), kConvertAllWhite);
  EXPECT_EQ(planes.y, std::vector<uint8_t>(32, 7));
  // With noFill 0 the planes are filled first, also when every row is white.
  EXPECT_EQ(planes.convert(48, whiteRows(16, 2), 16, 0), kConvertAllWhite);
  EXPECT_EQ(planes.y, std::vector<uint8_t>(32, 255));
  EXPECT_EQ(planes.cb, std::vector<uint8_t>(32, 128));
  EXPECT_EQ(planes.cr, std::vector<uint8_t>(32, 128));
}

TEST(ColorConvert, ConvertsOnlyTheNonWhiteStretch) {
  const int pixels = 16;
  std::vector<uint8_t> rgb = whiteRows(pixels, 3);
  setPixel(&rgb, pixels, 0, 7, 255, 0, 0);  // single pixel in the middle of row 0
  setPixel(&rgb, pixels, 1, 0, 0, 0, 0);    // first and last pixel of row 1
  setPixel(&rgb, pixels, 1, 15, 0, 0, 0);
  Planes planes(pixels * 3, 9);
  EXPECT_EQ(planes.convert(pixels * 3, rgb, pixels), kConvertConverted);
  for (int x = 0; x < pixels; ++x) {
    EXPECT_EQ(planes.y[x], x == 7 ? 76 : 9) << x;
    EXPECT_EQ(planes.cr[x], x == 7 ? 255 : 9) << x;
    const bool edge = x == 0 || x == 15;
    // The stretch of row 1 runs from pixel 0 to pixel 15, so the white pixels between them are
    // converted as well and hold 255 instead of the marker 9.
    EXPECT_EQ(planes.y[pixels + x], edge ? 0 : 255) << x;
    EXPECT_EQ(planes.cb[pixels + x], 128) << x;
    EXPECT_EQ(planes.y[2 * pixels + x], 9) << "white row untouched";
  }
}

// The band conversion spelt out pixel by pixel with RGBTripleToCrCbYDword and stripTrail.
Planes convertPixelByPixel(const std::vector<uint8_t>& rgb, int pixels, int rows, int stride,
                           uint8_t fill) {
  Planes planes(static_cast<size_t>(stride) * rows, fill);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* row = rgb.data() + static_cast<size_t>(r) * pixels * 3;
    // The end is exclusive and 0 for a white row, so both loops below are then skipped and the row
    // keeps its fill.
    const int32_t end = stripTrail(row, pixels);
    int32_t start = 0;
    while (start < end && row[3 * start] == 255 && row[3 * start + 1] == 255 &&
           row[3 * start + 2] == 255) {
      ++start;
    }
    for (int32_t x = start; x < end; ++x) {
      const uint32_t packed = RGBTripleToCrCbYDword(row + 3 * x);
      // The planes advance by stride but rgb by pixels: with 8 pixels and a stride of 10, pixel 2
      // of row 1 is plane index 12 and rgb byte 30.
      const size_t at = static_cast<size_t>(r) * stride + x;
      planes.y[at] = static_cast<uint8_t>(packed);
      planes.cb[at] = static_cast<uint8_t>(packed >> 8);
      planes.cr[at] = static_cast<uint8_t>(packed >> 16);
    }
  }
  return planes;
}

TEST(ColorConvert, BandConversionMatchesPixelByPixelConversion) {
  // Near-white pixels (a single channel below 255) must end or start the converted stretch;
  // row widths around the eight-byte steps of the white-margin search.
  std::mt19937 random(17);
  int compared = 0;
  for (int pixels = 8; pixels <= 40; ++pixels) {
    for (int trial = 0; trial < 12; ++trial) {
      const int rows = 3;
      // Gives 0, 1 or 2 padding columns per row, which must keep the fill.
      const int stride = pixels + trial % 3;
      std::vector<uint8_t> rgb = whiteRows(pixels, rows);
      for (int r = 0; r < rows; ++r) {
        const int first = static_cast<int>(random() % pixels);
        // The remainder is at most pixels - first - 1, so last stays inside the row, and the
        // divisor is at least 1.
        const int last = first + static_cast<int>(random() % (pixels - first));
        for (int x = first; x <= last; ++x) {
          if (x != first && x != last && random() % 4 == 0) continue;  // white inside
          const uint8_t channel = static_cast<uint8_t>(random() % 3);
          for (uint8_t c = 0; c < 3; ++c) {
            uint8_t& value = rgb[(static_cast<size_t>(r) * pixels + x) * 3 + c];
            // Odd trials use random colours; even trials lower a single channel to 254, the
            // closest a pixel can be to white without being white.
            value = trial % 2 ? static_cast<uint8_t>(random()) : (c == channel ? 254 : 255);
          }
        }
        // Puts a wholly white row between two others, so a row without a stretch is covered inside
        // a converted band.
        if (trial == 5 && r == 1) std::fill_n(rgb.begin() + r * pixels * 3, pixels * 3, 255);
      }
      Planes planes(static_cast<size_t>(stride) * rows, 7);
      const int32_t result =
          rgbtoYCbCr(pixels * 3, pixels * 3 * rows, rgb.data(), stride, stride * rows,
                     planes.y.data(), planes.cb.data(), planes.cr.data(), 1);
      EXPECT_EQ(result, kConvertConverted);
      // The same fill of 7 as above, so bytes outside the stretches are compared too.
      const Planes expected = convertPixelByPixel(rgb, pixels, rows, stride, 7);
      const std::string what = std::to_string(pixels) + " pixels, trial " + std::to_string(trial);
      EXPECT_EQ(planes.y, expected.y) << what;
      EXPECT_EQ(planes.cb, expected.cb) << what;
      EXPECT_EQ(planes.cr, expected.cr) << what;
      ++compared;
    }
  }
  // Widths 8 to 40 are 33 values with 12 trials each, 396 in all; this fails if the loops are
  // changed to cover less.
  EXPECT_EQ(compared, 33 * 12);
}

TEST(ColorConvert, PartialTrailingRowIsIgnored) {
  const int pixels = 8;
  // Two full rows of 24 bytes and 6 bytes of a third. The planes have room for three rows, so it
  // is the byte count that ends the conversion.
  std::vector<uint8_t> rgb(pixels * 3 * 2 + 6, 0);
  Planes planes(pixels * 3, 9);
  EXPECT_EQ(planes.convert(pixels * 3, rgb, pixels), kConvertConverted);
  EXPECT_EQ(planes.y[2 * pixels - 1], 0);
  EXPECT_EQ(planes.y[2 * pixels], 9);
}

TEST(ColorConvert, RejectsUnusableArgumentsBeforeWriting) {
  const std::vector<uint8_t> rgb(48, 0);
  // With 48 bytes and a rowLength of 24 there are two rows of 8 pixels. The last row needs no
  // padding: a stride of 12 takes 12 + 8 = 20 bytes and fits exactly, while a stride of 9 takes 17
  // and exceeds 16.
  const struct {
    const char* name;
    int32_t rowLength;
    int32_t byteCount;
    int32_t stride;
    int32_t planeSize;
    int32_t expected;
  } cases[] = {
      {"byteCount 23", 24, 23, 8, 16, 2},
      {"byteCount 24 accepted", 24, 24, 8, 16, 257},
      {"more bytes than the planes hold", 24, 48, 8, 15, 2},
      {"rowLength 10", 10, 48, 8, 16, 2},
      {"rowLength 0", 0, 48, 8, 16, 2},
      {"negative rowLength", -24, 48, 8, 16, 2},
      {"stride below the row", 24, 48, 7, 16, 2},
      {"stride beyond the planes", 24, 48, 9, 16, 2},
      {"wide stride that fits", 24, 48, 12, 20, 257},
  };
  for (const auto& c : cases) {
    // Larger than any planeSize in the table, so a write past the stated size lands in a marker
    // byte instead of outside the buffer.
    Planes planes(32, 9);
    const int32_t result = rgbtoYCbCr(c.rowLength, c.byteCount, rgb.data(), c.stride, c.planeSize,
                                      planes.y.data(), planes.cb.data(), planes.cr.data(), 0);
    EXPECT_EQ(result, c.expected) << c.name;
    // The calls pass noFill 0, so a check made only after the filling would already have
    // overwritten the 9s.
    if (c.expected == 2) {
      EXPECT_EQ(planes.y, std::vector<uint8_t>(32, 9)) << c.name;
    } else {
      EXPECT_EQ(planes.y[c.planeSize], 9) << c.name << ": nothing beyond the planes";
    }
  }
  Planes planes(16, 9);
  // A null pointer gives 1, apart from the 2 for unusable sizes, although the sizes here are
  // valid.
  EXPECT_EQ(
      rgbtoYCbCr(24, 24, nullptr, 8, 16, planes.y.data(), planes.cb.data(), planes.cr.data(), 0),
      1);
  EXPECT_EQ(rgbtoYCbCr(24, 24, rgb.data(), 8, 16, planes.y.data(), nullptr, planes.cr.data(), 0),
            1);
  EXPECT_EQ(planes.y, std::vector<uint8_t>(16, 9));
}

}  // namespace

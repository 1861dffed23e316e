// SPDX-License-Identifier: Apache-2.0
#include "tests/support/pagecheck.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "tests/support/fakepage.h"

namespace {

// Decoded pages closer than this to a document page are taken to show it.
constexpr double kMatchDb = 35.0;

size_t channelsOf(const RenderedPage& page) {
  return page.color ? 3 : 1;
}

// PSNR from the sum of squared differences over `count` bytes.
double decibels(double squares, double count) {
  // Equal data would divide by zero below; an empty comparison counts as equal too.
  if (squares == 0 || count == 0) return std::numeric_limits<double>::infinity();
  // A difference of 4 in each byte gives about 36.1 dB and one of 5 about 34.2, so kMatchDb lies
  // between the two.
  return 10 * std::log10(255.0 * 255.0 * count / squares);
}

}  // namespace

std::unique_ptr<const DecodedJob> decodeJob(const std::string& out) {
  auto job = std::make_unique<DecodedJob>();
  const auto* bytes = reinterpret_cast<const uint8_t*>(out.data());
  // Pages are built only from a stream that parsed. On a failure the job is still returned, with
  // ok left unset and error for the step to fill, so callers have to check ok.
  if (!parseJobStream(bytes, out.size(), &job->stream, &job->error) ||
      !buildPages(job->stream, &job->pages, &job->error))
    return job;
  for (const Page& page : job->pages) {
    RenderedPage rendered;
    // Pages rendered before the failing one stay in the job.
    if (!renderPage(page, &rendered, &job->error)) return job;
    job->rendered.push_back(std::move(rendered));
  }
  job->ok = true;
  return job;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t count) {
  double squares = 0;
  for (size_t i = 0; i < count; i++) {
    const double d = double(a[i]) - double(b[i]);
    squares += d * d;
  }
  return decibels(squares, double(count));
}

double areaPsnr(const RenderedPage& page, const PixelArea& area) {
  // An area larger than the page gets 0 dB, the value of a poor match, instead of reading past the
  // pixels.
  if (area.width > page.width || area.height > page.height) return 0;
  const size_t channels = channelsOf(page);
  const size_t bytes = size_t{area.width} * channels;
  double squares = 0;
  for (uint32_t y = 0; y < area.height; y++) {
    // The area is compared with the page's top left corner. Page rows lie packed, while the area's
    // rows are rowBytes apart; bytes beyond its width are not compared.
    const uint8_t* got = &page.pixels[size_t{y} * page.width * channels];
    const uint8_t* want = area.rows + y * area.rowBytes;
    for (size_t i = 0; i < bytes; i++) {
      const double d = double(got[i]) - double(want[i]);
      squares += d * d;
    }
  }
  return decibels(squares, double(bytes) * area.height);
}

size_t darkBytesOutside(const RenderedPage& page, uint32_t width, uint32_t height, uint8_t floor) {
  const size_t channels = channelsOf(page);
  size_t dark = 0;
  for (uint32_t y = 0; y < page.height; y++)
    for (uint32_t x = 0; x < page.width; x++) {
      if (x < width && y < height) continue;
      const uint8_t* pixel = &page.pixels[(size_t{y} * page.width + x) * channels];
      // Counts bytes, not pixels: a black colour pixel adds 3 for any floor above 0. A byte equal
      // to floor is not dark.
      for (size_t c = 0; c < channels; c++) dark += pixel[c] < floor;
    }
  return dark;
}

std::vector<uint8_t> fakeRasterRows(int page, uint32_t width, uint32_t height, bool color) {
  const int channels = color ? 3 : 1;
  // Widening the first factor makes the whole product size_t, so large pages do not overflow 32
  // bits.
  std::vector<uint8_t> rows(size_t{width} * height * channels);
  size_t i = 0;
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++)
      for (int c = 0; c < channels; c++)
        rows[i++] = fakePixel(page, int(x), int(y), color ? c : -1);
  return rows;
}

int matchFakePage(const RenderedPage& page, const std::vector<FakeSize>& sizes, bool color) {
  const size_t channels = color ? 3 : 1;
  // Also ensures that the page and the canvases compared below have the same number of bytes per
  // pixel.
  if (page.color != color) return -1;
  // The expected canvas: the document page cut to the canvas, white around it.
  const auto expected = [&](int number) {
    std::vector<uint8_t> canvas(size_t{page.width} * page.height * channels, 0xFF);
    // Number 0 is the blank page, and document page n has its size at sizes[n - 1].
    if (number == 0) return canvas;
    const FakeSize size = sizes[number - 1];
    for (uint32_t y = 0; y < std::min(size.height, page.height); y++)
      for (uint32_t x = 0; x < std::min(size.width, page.width); x++)
        for (size_t c = 0; c < channels; c++)
          canvas[(size_t{y} * page.width + x) * channels + c] =
              fakePixel(number, int(x), int(y), color ? int(c) : -1);
    return canvas;
  };
  int best = -1;
  // Starting at the threshold, a candidate must reach 35 dB to be taken at all; otherwise the
  // result stays -1.
  double bestDb = kMatchDb;
  for (int number = 0; number <= int(sizes.size()); number++) {
    const std::vector<uint8_t> want = expected(number);
    const double db = psnr(page.pixels.data(), want.data(), want.size());
    // With equal values the higher number wins, also when both are infinite because the pages
    // match exactly.
    if (db >= bestDb) {
      best = number;
      bestDb = db;
    }
  }
  return best;
}

std::vector<int> matchFakePages(const DecodedJob& job, const std::vector<FakeSize>& sizes,
                                bool color) {
  std::vector<int> matches;
  // Keeps the printed order, with one entry per rendered page: 0 for a blank one, -1 for one that
  // matches nothing.
  for (const RenderedPage& page : job.rendered)
    matches.push_back(matchFakePage(page, sizes, color));
  return matches;
}

std::vector<std::string> pageLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("PAGE: ", 0) == 0) lines.push_back(line);
  return lines;
}

std::string attributeText(const std::vector<XlAttribute>& attributes, uint16_t id) {
  const XlAttribute* attribute = findAttribute(attributes, id);
  std::string text;
  // A missing attribute and one that is not an array both give an empty text. Each number is taken
  // as a character code: 65 and 52 become "A4".
  if (attribute && attribute->value.shape == XlShape::Array)
    for (double n : attribute->value.numbers) text += char(int(n));
  return text;
}

// SPDX-License-Identifier: Apache-2.0
// Stands in for the spooler's pdftoraster in tests: records how it was called and writes a CUPS
// raster stream of generated pages. Settings come from the environment:
//   FAKE_ARGS_FILE   file that receives the argument vector, one argument per line, followed by
//                    "document-bytes=N" (size of the document file, -1 when it cannot be read)
//   FAKE_PAGES       number of pages (default 1); 0 writes an empty stream
//   FAKE_WIDTH, FAKE_HEIGHT  page size in pixels (default 64 x 40)
//   FAKE_WIDTHS, FAKE_HEIGHTS  comma-separated sizes, one per page (the last one repeats); they
//                    take the place of FAKE_WIDTH and FAKE_HEIGHT
//   FAKE_COLOR       1 for 24-bit RGB, 0 for 8-bit grey (default 0)
//   FAKE_RESOLUTION  dpi in both directions (default 600)
//   FAKE_DUPLEX, FAKE_TUMBLE, FAKE_MIRROR, FAKE_COPIES  page header fields (default 0, 0, 0, 1)
//   FAKE_MEDIATYPE, FAKE_OUTPUTTYPE  page header texts; a comma-separated list gives one per page
//   FAKE_SHORT_PAGE  1-based number of a page whose rows stop half-way (the stream ends there)
//   FAKE_DARK_PIXEL  1: every page is white except its first pixel of every row, which is black
//   FAKE_PAGE_DELAY_MS  pause before each page
//   FAKE_LAST_PAGE_GATE  a file whose existence the last page waits for (at most a minute), so
//                    that a test can hold the job open until what it looks for has happened
//   FAKE_PATTERN     what the pages show, a comma-separated list with one entry per page (the
//                    last one repeats): "smooth" (the default), "text", "photo", "white" or
//                    "striped" (bands of 8 rows, photo and white but for a first dark pixel,
//                    in turn)
// Pixel (x, y) of a smooth page p is fakePixel(p, x, y, c) of tests/support/fakepage.h.
#include <cups/raster.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fakepage.h"

namespace {

int envInt(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && *v ? atoi(v) : fallback;
}

// Entry `index` of a comma-separated list, or the last entry when the list is shorter.
std::string listEntry(const char* list, int index) {
  std::vector<std::string> items;
  std::string cur;
  for (const char* c = list; *c; c++) {
    if (*c == ',') {
      items.push_back(cur);
      cur.clear();
    } else {
      cur += *c;
    }
  }
  items.push_back(cur);
  return items[std::min<size_t>(index, items.size() - 1)];
}

// Entry `index` of the list in variable `listName` as a number, or `fallback` without the list.
int envListInt(const char* listName, int index, int fallback) {
  const char* list = getenv(listName);
  return list && *list ? atoi(listEntry(list, index).c_str()) : fallback;
}

// A well-mixed 32-bit hash of a few small numbers: deterministic noise without a generator.
uint32_t mix(uint32_t a, uint32_t b, uint32_t c, uint32_t d = 0) {
  uint32_t h = a * 0x9E3779B1u ^ b * 0x85EBCA77u ^ c * 0xC2B2AE3Du ^ d * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  return h ^ (h >> 15);
}

// Lines of glyphs on white paper: 2 x 2 pixel strokes in 8 x 10 pixel cells, 14 rows a line,
// some cells empty as spaces, a few words in a colour; a white margin of 16 pixels around.
uint8_t textPixel(int page, int x, int y, int c, int width) {
  constexpr int kMargin = 16, kCellWidth = 8, kGlyphRows = 10, kLineRows = 14;
  if (x < kMargin || y < kMargin || x >= width - kMargin) return 255;
  const int cx = (x - kMargin) / kCellWidth, line = (y - kMargin) / kLineRows;
  const int gx = (x - kMargin) % kCellWidth, gy = (y - kMargin) % kLineRows;
  if (gx >= kCellWidth - 1 || gy >= kGlyphRows) return 255;
  const uint32_t cell = mix(page, cx, line);
  if (cell % 6 == 0) return 255;  // a space
  if (!(mix(cell, gx / 2, gy / 2) & 1)) return 255;
  if (c < 0) return 0;
  static constexpr uint8_t kInk[2][3] = {{0, 0, 0}, {200, 30, 40}};
  return kInk[cx / 5 % 7 == 3][c];  // every seventh word red
}

// A photograph-like picture: soft gradients that differ per channel, a few sharp edges and
// grain of up to +-24 on every pixel.
uint8_t photoPixel(int page, int x, int y, int c) {
  const int channel = c < 0 ? 0 : c;
  int v = (x * (2 + channel) + y * (3 - channel) + page * 40) % 384;
  if (v > 191) v = 383 - v;
  v += 32;
  if ((x / 37 + y / 29 + channel) % 5 == 0) v = 255 - v;
  v += static_cast<int>(mix(page, x, y, channel) % 49) - 24;
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

void recordArguments(int argc, char** argv) {
  const char* path = getenv("FAKE_ARGS_FILE");
  if (!path) return;
  FILE* f = fopen(path, "w");
  if (!f) return;
  for (int i = 0; i < argc; i++) fprintf(f, "%s\n", argv[i]);
  struct stat st;
  fprintf(f, "document-bytes=%lld\n",
          argc > 6 && stat(argv[6], &st) == 0 ? static_cast<long long>(st.st_size) : -1LL);
  fclose(f);
}

// Polls for `path` for at most a minute: the test creates it once the job may end.
void waitForFile(const char* path) {
  for (int tries = 0; tries < 6000 && access(path, F_OK) != 0; tries++) usleep(10000);
}

}  // namespace

int main(int argc, char** argv) {
  recordArguments(argc, argv);
  const int pages = envInt("FAKE_PAGES", 1);
  const int defaultWidth = envInt("FAKE_WIDTH", 64), defaultHeight = envInt("FAKE_HEIGHT", 40);
  const bool color = envInt("FAKE_COLOR", 0) == 1;
  const int resolution = envInt("FAKE_RESOLUTION", 600);
  const int shortPage = envInt("FAKE_SHORT_PAGE", 0);
  const bool darkPixel = envInt("FAKE_DARK_PIXEL", 0) == 1;
  const int delayMs = envInt("FAKE_PAGE_DELAY_MS", 0);
  const char* patterns = getenv("FAKE_PATTERN");
  const char* lastPageGate = getenv("FAKE_LAST_PAGE_GATE");

  cups_raster_t* out = cupsRasterOpen(1, CUPS_RASTER_WRITE);
  for (int p = 1; p <= pages; p++) {
    if (delayMs) usleep(delayMs * 1000);
    if (p == pages && lastPageGate) waitForFile(lastPageGate);
    const int width = envListInt("FAKE_WIDTHS", p - 1, defaultWidth);
    const int height = envListInt("FAKE_HEIGHTS", p - 1, defaultHeight);
    cups_page_header2_t h;
    std::memset(&h, 0, sizeof h);
    h.HWResolution[0] = h.HWResolution[1] = resolution;
    h.cupsWidth = width;
    h.cupsHeight = height;
    h.cupsColorSpace = color ? CUPS_CSPACE_RGB : CUPS_CSPACE_W;
    h.cupsBitsPerColor = 8;
    h.cupsBitsPerPixel = color ? 24 : 8;
    h.cupsBytesPerLine = width * (color ? 3 : 1);
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.PageSize[0] = width * 72 / resolution;
    h.PageSize[1] = height * 72 / resolution;
    h.Duplex = static_cast<cups_bool_t>(envInt("FAKE_DUPLEX", 0));
    h.Tumble = static_cast<cups_bool_t>(envInt("FAKE_TUMBLE", 0));
    h.MirrorPrint = static_cast<cups_bool_t>(envInt("FAKE_MIRROR", 0));
    h.NumCopies = envInt("FAKE_COPIES", 1);
    if (const char* v = getenv("FAKE_MEDIATYPE"))
      snprintf(h.MediaType, sizeof h.MediaType, "%s", listEntry(v, p - 1).c_str());
    if (const char* v = getenv("FAKE_OUTPUTTYPE"))
      snprintf(h.OutputType, sizeof h.OutputType, "%s", listEntry(v, p - 1).c_str());
    cupsRasterWriteHeader2(out, &h);
    std::vector<unsigned char> row(h.cupsBytesPerLine);
    const int rows = p == shortPage ? height / 2 : height;
    const std::string pattern = patterns && *patterns ? listEntry(patterns, p - 1) : "smooth";
    for (int y = 0; y < rows; y++) {
      for (int x = 0; x < width; x++)
        for (int c = 0; c < (color ? 3 : 1); c++) {
          const int channel = color ? c : -1;
          uint8_t v = 255;
          if (darkPixel) {
            v = x == 0 ? 0 : 255;
          } else if (pattern == "text") {
            v = textPixel(p, x, y, channel, width);
          } else if (pattern == "photo" || (pattern == "striped" && y / 8 % 2 == 0)) {
            v = photoPixel(p, x, y, channel);
          } else if (pattern == "striped") {
            v = x == 0 ? 0 : 255;
          } else if (pattern != "white") {
            v = fakePixel(p, x, y, channel);
          }
          row[x * (color ? 3 : 1) + c] = v;
        }
      cupsRasterWritePixels(out, row.data(), h.cupsBytesPerLine);
    }
    if (p == shortPage) break;
  }
  cupsRasterClose(out);
  return 0;
}

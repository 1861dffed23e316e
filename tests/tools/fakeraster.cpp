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
// Pixel (x, y) of page p is fakePixel(p, x, y, c) of tests/support/fakepage.h.
#include <cups/raster.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

  cups_raster_t* out = cupsRasterOpen(1, CUPS_RASTER_WRITE);
  for (int p = 1; p <= pages; p++) {
    if (delayMs) usleep(delayMs * 1000);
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
    for (int y = 0; y < rows; y++) {
      for (int x = 0; x < width; x++)
        for (int c = 0; c < (color ? 3 : 1); c++)
          row[x * (color ? 3 : 1) + c] =
              darkPixel ? (x == 0 ? 0 : 255) : fakePixel(p, x, y, color ? c : -1);
      cupsRasterWritePixels(out, row.data(), h.cupsBytesPerLine);
    }
    if (p == shortPage) break;
  }
  cupsRasterClose(out);
  return 0;
}

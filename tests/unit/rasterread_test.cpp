// Reading a band of raster rows in one call lays the band exactly as reading it row by row does:
// for uncompressed and compressed streams, grey and colour, rows shorter than the band line,
// mirrored lines, and streams that end inside the band.
#include <cups/raster.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filter/input/rasterstream.h"
#include "filter/pages/pageloop.h"

namespace {

ssize_t appendBytes(void* context, unsigned char* buffer, size_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<char*>(buffer), length);
  return static_cast<ssize_t>(length);
}

struct BandCase {
  const char* name;
  cups_mode_t mode;
  bool color;
  uint32_t width;  // pixels of a raster row; the band line is rounded up to 16
  bool mirror;
  size_t cutAfter;    // bytes of pixels the stream keeps; 0 keeps the whole page
  uint32_t expected;  // rows the band read whole
};

void PrintTo(const BandCase& c, std::ostream* os) {
  *os << c.name;
}

cups_page_header2_t pageHeader(const BandCase& c) {
  cups_page_header2_t h;
  std::memset(&h, 0, sizeof h);
  h.HWResolution[0] = h.HWResolution[1] = 300;
  h.cupsWidth = c.width;
  h.cupsHeight = 16;
  h.cupsBitsPerColor = 8;
  h.cupsBitsPerPixel = c.color ? 24 : 8;
  h.cupsBytesPerLine = c.width * (c.color ? 3 : 1);
  h.cupsColorSpace = c.color ? CUPS_CSPACE_RGB : CUPS_CSPACE_W;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  return h;
}

// One page of rows that differ from row to row and from pixel to pixel, some of them repeated
// (the compressed form codes repeated rows apart), cut after `cutAfter` bytes of pixels.
std::string rasterStream(const BandCase& c) {
  std::string bytes;
  cups_raster_t* raster = cupsRasterOpenIO(appendBytes, &bytes, c.mode);
  cups_page_header2_t h = pageHeader(c);
  cupsRasterWriteHeader2(raster, &h);
  const size_t headerEnd = bytes.size();
  std::vector<uint8_t> row(h.cupsBytesPerLine);
  for (uint32_t y = 0; y < h.cupsHeight; y++) {
    for (size_t x = 0; x < row.size(); x++) row[x] = static_cast<uint8_t>(x * 7 + (y / 2) * 31);
    cupsRasterWritePixels(raster, row.data(), h.cupsBytesPerLine);
  }
  cupsRasterClose(raster);
  if (c.cutAfter > 0) bytes.resize(std::min(bytes.size(), headerEnd + c.cutAfter));
  return bytes;
}

// The job's raster stream over a file holding `bytes`, its page header read.
struct OpenStream {
  explicit OpenStream(const std::string& bytes) {
    std::FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fflush(file);
    fd = dup(fileno(file));
    std::fclose(file);
    lseek(fd, 0, SEEK_SET);
    raster = openRasterStream(fd);
    headerRead = cupsRasterReadHeader2(raster, &header) != 0;
  }
  ~OpenStream() {
    cupsRasterClose(raster);
    close(fd);
  }
  int fd = -1;
  cups_raster_t* raster = nullptr;
  cups_page_header2_t header{};
  bool headerRead = false;
};

PageGeometry geometryOf(const cups_page_header2_t& h) {
  PageGeometry g{};
  g.bytesPerPixel = h.cupsBitsPerPixel / 8;
  g.pixWid = (h.cupsWidth + 15) & ~15u;
  g.pixHt = 16;
  g.lineBytes = g.pixWid * g.bytesPerPixel;
  g.imageBytes = 8 * g.lineBytes;
  g.typeBytes = 8 * g.pixWid;
  return g;
}

class BandRead : public ::testing::TestWithParam<BandCase> {};

TEST_P(BandRead, LaysTheBandAsRowByRowReadingDoes) {
  const BandCase& c = GetParam();
  const std::string bytes = rasterStream(c);
  // Uncompressed streams take the one-call read, compressed ones the row by row read.
  const std::string sync = bytes.substr(0, 4);
  const bool uncompressed = sync == "RaS3" || sync == "3SaR" || sync == "RaSt" || sync == "tSaR";
  EXPECT_EQ(c.mode == CUPS_RASTER_WRITE, uncompressed) << sync;

  OpenStream byRow(bytes);
  ASSERT_TRUE(byRow.headerRead);
  const PageGeometry g = geometryOf(byRow.header);
  std::vector<uint8_t> rowBuffer(g.lineBytes);
  std::vector<uint8_t> expected(g.imageBytes, 0);
  uint32_t rowsRead = 8;
  bool ended = false;
  for (uint32_t r = 0; r < 8; r++) {
    const bool before = ended;
    ended = !layRasterRow(byRow.raster, g, byRow.header, c.mirror, r, ended,
                          expected.data() + size_t{r} * g.lineBytes, rowBuffer.data());
    if (ended && !before) rowsRead = r;
  }
  ASSERT_EQ(rowsRead, c.expected) << "the case's row count is not what row-by-row reading gives";

  OpenStream byBand(bytes);
  ASSERT_TRUE(byBand.headerRead);
  std::vector<uint8_t> band(g.imageBytes, 0);
  EXPECT_EQ(layRasterBand(byBand.raster, g, byBand.header, c.mirror, band.data()), c.expected);
  EXPECT_EQ(band, expected);
  if (c.expected == 8) {
    // The stream goes on after the band: its next row is the page's row 8.
    std::vector<uint8_t> next(byBand.header.cupsBytesPerLine);
    ASSERT_EQ(readRasterRows(byBand.raster, next.data(), byBand.header.cupsBytesPerLine, 1), 1u);
    EXPECT_EQ(next[1], static_cast<uint8_t>(7 + 4 * 31));
  }
}

constexpr size_t kGreyRow = 37;
constexpr size_t kColourRow = 3 * 37;

const BandCase kCases[] = {
    {"UncompressedGreyShortRows", CUPS_RASTER_WRITE, false, 37, false, 0, 8},
    {"UncompressedColourShortRowsMirrored", CUPS_RASTER_WRITE, true, 37, true, 0, 8},
    {"UncompressedGreyWholeLines", CUPS_RASTER_WRITE, false, 48, false, 0, 8},
    {"UncompressedColourWholeLinesMirrored", CUPS_RASTER_WRITE, true, 48, true, 0, 8},
    {"UncompressedEndsInsideRowFour", CUPS_RASTER_WRITE, false, 37, false, 3 * kGreyRow + 5, 3},
    {"UncompressedColourEndsAfterRowSix", CUPS_RASTER_WRITE, true, 37, true, 6 * kColourRow, 6},
    {"UncompressedEndsBeforeTheFirstRow", CUPS_RASTER_WRITE, true, 37, false, 2, 0},
    {"CompressedGreyShortRows", CUPS_RASTER_WRITE_COMPRESSED, false, 37, false, 0, 8},
    {"CompressedColourMirrored", CUPS_RASTER_WRITE_COMPRESSED, true, 37, true, 0, 8},
    {"CompressedEndsInsideTheBand", CUPS_RASTER_WRITE_COMPRESSED, true, 37, false, 250, 4},
};

INSTANTIATE_TEST_SUITE_P(Rasters, BandRead, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

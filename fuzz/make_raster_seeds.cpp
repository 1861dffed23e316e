// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpus of fuzz/raster_fuzz: small valid raster streams of each kind the filter
// prints (8-bit grey, 24-bit RGB), of odd sizes, in each stream version, several pages with a
// later page of another size, each behind the byte that chooses the job's options.
#include <cups/raster.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct PageSpec {
  bool color;
  uint32_t width, height, dpi;
};

ssize_t appendBytes(void* context, unsigned char* buffer, size_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<char*>(buffer), length);
  return static_cast<ssize_t>(length);
}

// A raster stream of the pages: a dark diagonal and a grey band on white, so that rows differ
// from the white row and from each other.
std::string rasterStream(const std::vector<PageSpec>& pages, cups_mode_t mode) {
  std::string bytes;
  cups_raster_t* raster = cupsRasterOpenIO(appendBytes, &bytes, mode);
  for (const PageSpec& page : pages) {
    cups_page_header2_t header;
    std::memset(&header, 0, sizeof header);
    header.HWResolution[0] = header.HWResolution[1] = page.dpi;
    header.cupsWidth = page.width;
    header.cupsHeight = page.height;
    header.PageSize[0] = page.width * 72 / page.dpi;
    header.PageSize[1] = page.height * 72 / page.dpi;
    header.cupsBitsPerColor = 8;
    header.cupsBitsPerPixel = page.color ? 24 : 8;
    header.cupsBytesPerLine = page.width * (page.color ? 3 : 1);
    header.cupsColorSpace = page.color ? CUPS_CSPACE_RGB : CUPS_CSPACE_W;
    header.cupsColorOrder = CUPS_ORDER_CHUNKED;
    header.NumCopies = 1;
    cupsRasterWriteHeader2(raster, &header);
    std::vector<uint8_t> row(header.cupsBytesPerLine);
    const uint32_t bpp = page.color ? 3 : 1;
    for (uint32_t y = 0; y < page.height; y++) {
      std::memset(row.data(), 0xFF, row.size());
      for (uint32_t c = 0; c < bpp; c++)
        row[(y % page.width) * bpp + c] = static_cast<uint8_t>(40 * c);
      if (y % 4 == 1)
        for (uint32_t x = 0; x < page.width / 2; x++) row[x * bpp] = 128;
      cupsRasterWritePixels(raster, row.data(), header.cupsBytesPerLine);
    }
  }
  cupsRasterClose(raster);
  return bytes;
}

void writeSeed(const std::string& dir, const std::string& name, uint8_t choice,
               const std::string& stream) {
  std::ofstream(dir + "/" + name, std::ios::binary) << static_cast<char>(choice) << stream;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " corpus-directory\n";
    return 1;
  }
  const std::string dir = argv[1];
  // Option byte: bits 0-1 copies - 1, bit 2 collate, bit 3 duplex, bit 4 mirror.
  writeSeed(dir, "grey-17x5", 0x00,
            rasterStream({{false, 17, 5, 300}}, CUPS_RASTER_WRITE_COMPRESSED));
  writeSeed(dir, "rgb-33x9", 0x00,
            rasterStream({{true, 33, 9, 600}}, CUPS_RASTER_WRITE_COMPRESSED));
  writeSeed(dir, "grey-1x1-mirror", 0x10, rasterStream({{false, 1, 1, 300}}, CUPS_RASTER_WRITE));
  writeSeed(dir, "rgb-16x16-plain", 0x11, rasterStream({{true, 16, 16, 300}}, CUPS_RASTER_WRITE));
  writeSeed(dir, "rgb-3pages-duplex-2copies", 0x09,
            rasterStream({{true, 40, 8, 300}, {true, 40, 8, 300}, {true, 40, 8, 300}},
                         CUPS_RASTER_WRITE_COMPRESSED));
  writeSeed(dir, "grey-2pages-sizes-3copies", 0x02,
            rasterStream({{false, 24, 7, 600}, {false, 61, 13, 600}}, CUPS_RASTER_WRITE_PWG));
  writeSeed(dir, "rgb-2pages-collated-4copies", 0x07,
            rasterStream({{true, 9, 3, 1200}, {true, 9, 3, 1200}}, CUPS_RASTER_WRITE_COMPRESSED));
  writeSeed(dir, "grey-wide-duplex-mirror", 0x19,
            rasterStream({{false, 301, 2, 300}}, CUPS_RASTER_WRITE_COMPRESSED));
  return 0;
}

// SPDX-License-Identifier: Apache-2.0
// Page headers the filter accepts and refuses: formats, sizes against the printer's fields and
// largest medium, resolutions, later pages in another format, unterminated texts.
#include "filter/input/rasterpage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/support/capture.h"

// The PPD interface is what the spooler gives filters for printer options;
// libcups marks it deprecated without offering a filter-side replacement.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// Builds page headers in memory and checks which ones pageHeaderIsPrintable accepts, what it
// writes to stderr about the others, and how readPageHeader steps through a stream. The defaults
// describe a Letter page, 8.5 x 11 inches at 600 dpi with one byte per pixel, which is valid as it
// stands, so a test changes just what it wants judged. Size checks rest on limits set beforehand
// with setPrinterMediaLimits, which stay in force for later calls. The log is caught by an
// FdCapture made before the call under test.
cups_page_header2_t greyPage(uint32_t width = 5100, uint32_t height = 6600, uint32_t dpi = 600) {
  cups_page_header2_t h{};
  h.cupsColorSpace = CUPS_CSPACE_W;
  h.cupsBitsPerColor = 8;
  h.cupsBitsPerPixel = 8;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.cupsWidth = width;
  h.cupsHeight = height;
  h.cupsBytesPerLine = width;
  h.HWResolution[0] = h.HWResolution[1] = dpi;
  return h;
}

// The line length has to be set again with the pixel size: greyPage leaves one byte per pixel,
// which would be refused as a mismatch with 24 bits.
cups_page_header2_t rgbPage(uint32_t width = 5100, uint32_t height = 6600) {
  cups_page_header2_t h = greyPage(width, height);
  h.cupsColorSpace = CUPS_CSPACE_RGB;
  h.cupsBitsPerPixel = 24;
  h.cupsBytesPerLine = width * 3;
  return h;
}

// The change gets the whole header, so a row can alter one field or replace the page outright, as
// the 1200 dpi row does.
struct HeaderCase {
  const char* name;
  std::function<void(cups_page_header2_t*)> change;  // applied to a Letter grey page at 600 dpi
  const char* refusal;                               // part of the ERROR line; null: accepted
};

// Sets the colour space and the bits, with a consistent line length.
std::function<void(cups_page_header2_t*)> format(cups_cspace_t space, uint32_t bitsPerColor,
                                                 uint32_t bitsPerPixel) {
  // Captures by value because the returned function outlives the parameters of format.
  return [=](cups_page_header2_t* h) {
    h->cupsColorSpace = space;
    h->cupsBitsPerColor = bitsPerColor;
    h->cupsBitsPerPixel = bitsPerPixel;
    // Rounds up to whole bytes: 5100 pixels of 1 bit need 637.5 bytes and get 638. The width is
    // read when the function is applied, so a width set afterwards needs its own line length.
    h->cupsBytesPerLine = (h->cupsWidth * bitsPerPixel + 7) / 8;
  };
}

// The largest page in pixels is points * dpi / 72 plus one: at 600 dpi, 612 points give 5101 and
// 1008 points give 8401. At 9000 dpi the medium would allow more than 76000 x 126000 pixels, so
// the fixed bounds of 65520 and 32767 decide instead. A height of 0xFFFFFFF9 becomes 0 if 7 is
// added to it in 32 bits, so it has to be refused before any such rounding could hide it.
const HeaderCase kCases[] = {
    {"grey", [](cups_page_header2_t*) {}, nullptr},
    {"sgrey", format(CUPS_CSPACE_SW, 8, 8), nullptr},
    {"rgb", format(CUPS_CSPACE_RGB, 8, 24), nullptr},
    {"srgb", format(CUPS_CSPACE_SRGB, 8, 24), nullptr},
    {"legal at 1200 dpi", [](cups_page_header2_t* h) { *h = greyPage(10200, 16800, 1200); },
     nullptr},
    {"black ink (inverted grey)", format(CUPS_CSPACE_K, 8, 8), "colour space K (black) (3)"},
    {"cmyk", format(CUPS_CSPACE_CMYK, 8, 32), "colour space CMYK (6)"},
    {"lab", format(CUPS_CSPACE_CIELab, 8, 24), "colour space CIE Lab (16)"},
    {"rgbw", format(CUPS_CSPACE_RGBW, 8, 32), "RGBW"},
    {"1-bit grey", format(CUPS_CSPACE_W, 1, 1), "1 bits per colour, 1 bits per pixel"},
    {"2-bit grey", format(CUPS_CSPACE_W, 2, 2), "2 bits per colour"},
    {"4-bit grey", format(CUPS_CSPACE_W, 4, 4), "4 bits per colour"},
    {"16-bit grey", format(CUPS_CSPACE_W, 16, 16), "16 bits per colour"},
    {"16-bit rgb", format(CUPS_CSPACE_RGB, 16, 48), "48 bits per pixel"},
    {"240-bit pixels", format(CUPS_CSPACE_RGB, 16, 240), "240 bits per pixel"},
    {"unknown colour space",
     [](cups_page_header2_t* h) {
       const uint32_t unknown = 99;  // not a value of the enumeration: stored as the stream does
       std::memcpy(&h->cupsColorSpace, &unknown, sizeof unknown);
     },
     "unknown (99)"},
    {"planar rgb",
     [](cups_page_header2_t* h) {
       // Makes the header a consistent RGB page first, so that the colour order is the one thing
       // left to refuse.
       format(CUPS_CSPACE_RGB, 8, 24)(h);
       h->cupsColorOrder = CUPS_ORDER_PLANAR;
     },
     "colour order 2"},
    {"width 0",
     [](cups_page_header2_t* h) {
       h->cupsWidth = 0;
       // Zero bytes match zero pixels, so the refusal comes from the size and not from the line
       // length.
       h->cupsBytesPerLine = 0;
     },
     "size is 0 x 6600"},
    {"height 0", [](cups_page_header2_t* h) { h->cupsHeight = 0; }, "size is 5100 x 0"},
    {"line length", [](cups_page_header2_t* h) { h->cupsBytesPerLine = 0x7FFFFFFF; },
     "2147483647 bytes per line do not match 5100 pixels of 8 bits"},
    {"line length wrapping 32 bits",
     [](cups_page_header2_t* h) {
       format(CUPS_CSPACE_RGB, 8, 24)(h);
       h->cupsWidth = 0x55555556;  // 3 x width wraps to 2
       // Matches the wrapped product, so the row is refused only if the line length is worked out
       // in more than 32 bits.
       h->cupsBytesPerLine = 2;
     },
     "bytes per line do not match"},
    {"resolution 0", [](cups_page_header2_t* h) { h->HWResolution[0] = h->HWResolution[1] = 0; },
     "resolution 0 x 0 dpi"},
    {"resolution above 16 bits",
     [](cups_page_header2_t* h) { h->HWResolution[0] = h->HWResolution[1] = 65536; },
     "resolution 65536 x 65536 dpi"},
    {"resolutions that differ", [](cups_page_header2_t* h) { h->HWResolution[1] = 300; },
     "resolution 600 x 300 dpi"},
    {"wider than the largest medium",
     [](cups_page_header2_t* h) {
       // One pixel above the limit of 5101, with the line length changed along with it so that
       // only the size is at fault.
       h->cupsWidth = 5102;
       h->cupsBytesPerLine = 5102;
     },
     "5102 x 6600 pixels are larger than the printer's largest page, 5101 x 8401 pixels at 600"},
    {"longer than the largest medium", [](cups_page_header2_t* h) { h->cupsHeight = 8402; },
     "larger than the printer's largest page"},
    {"wider than 16 bits at a high resolution",
     [](cups_page_header2_t* h) { *h = greyPage(65521, 100, 9000); },
     "65521 x 100 pixels are larger than the printer's largest page, 65520 x"},
    {"taller than the signed 16-bit row at a high resolution",
     [](cups_page_header2_t* h) { *h = greyPage(100, 32768, 9000); }, "32767 pixels at 9000 dpi"},
    {"height near 2^32", [](cups_page_header2_t* h) { h->cupsHeight = 0xFFFFFFF9u; },
     "larger than the printer's largest page"},
};

class PageHeaderCheck : public ::testing::TestWithParam<HeaderCase> {
 protected:
  // Runs before each case, so limits left behind by another test, such as the wider ones from the
  // PPD, cannot shift the pixel counts expected in the messages.
  void SetUp() override { setPrinterMediaLimits(mediaLimitsOf(nullptr)); }  // 612 x 1008 pt
};

TEST_P(PageHeaderCheck, AcceptsWhatThePrinterCanTakeAndNamesWhatIsWrong) {
  const HeaderCase& c = GetParam();
  cups_page_header2_t header = greyPage();
  c.change(&header);
  FdCapture capture;
  // The null stands for "no first page", which leaves out the comparison with an earlier format; 3
  // is the number the message must show.
  const bool printable = pageHeaderIsPrintable(&header, nullptr, 3);
  const std::string log = capture.finish();
  if (!c.refusal) {
    // An accepted header must also leave the log empty, since any text there would reach the
    // spooler.
    EXPECT_TRUE(printable) << log;
    EXPECT_EQ(log, "");
    return;
  }
  EXPECT_FALSE(printable);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(log.rfind("ERROR: Page 3 cannot be printed: ", 0), 0u) << log;
  EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
  EXPECT_EQ(log.back(), '\n');
  EXPECT_TRUE(pageWasRefused());
}

INSTANTIATE_TEST_SUITE_P(Headers, PageHeaderCheck, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // so "1-bit grey" becomes "1_bit_grey". Names in kCases must stay
                           // different after this replacement.
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(PageHeaderCheck, LaterPageMustKeepTheFirstPagesFormat) {
  const cups_page_header2_t first = rgbPage();
  const std::pair<cups_page_header2_t, const char*> cases[] = {
      {rgbPage(2400, 3000), nullptr},  // another size is laid into the first page's bands
      {greyPage(),
       "colour space W (grey) at 8 bits per pixel and 600 dpi differs from the first "
       "page's RGB at 24 bits per pixel and 600 dpi"},
      {[] {
         // Letter size again at 300 dpi, so the resolution is what differs from the first page.
         cups_page_header2_t h = rgbPage(2550, 3300);
         h.HWResolution[0] = h.HWResolution[1] = 300;
         return h;
       }(),
       "differs from the first page's RGB at 24 bits per pixel and 600 dpi"},
  };
  // Copies each pair, because the table is const and the check takes a header it may write to.
  for (auto [header, refusal] : cases) {
    FdCapture capture;
    const bool printable = pageHeaderIsPrintable(&header, &first, 2);
    const std::string log = capture.finish();
    EXPECT_EQ(printable, refusal == nullptr) << log;
    if (refusal) {
      EXPECT_NE(log.find(refusal), std::string::npos) << log;
    }
  }
}

TEST(PageHeaderCheck, LargestMediumComesFromThePpd) {
  const std::string ppdPath = std::string(QP_SOURCE_DIR) + "/ppd/kavro-contone-color.ppd";
  ppd_file_t* ppd = ppdOpenFile(ppdPath.c_str());
  ASSERT_NE(ppd, nullptr);
  const PrinterMediaLimits limits = mediaLimitsOf(ppd);
  // The limits are used after the PPD is closed, so they must not point into it.
  ppdClose(ppd);
  // Envelope Kaku 3 is a little wider than the custom maximum of 612 points.
  EXPECT_NEAR(limits.widthPoints, 612.3, 0.01);
  EXPECT_DOUBLE_EQ(limits.lengthPoints, 1008);
  setPrinterMediaLimits(limits);
  // About 612.3 points at 600 dpi come to 5102 pixels plus one, so 5103 just fits; the default
  // limit of 5101 would refuse it.
  cups_page_header2_t kaku3 = greyPage(5103, 6544);
  FdCapture capture;
  // The message is evaluated only on failure, so finish() is not called when the page is accepted.
  EXPECT_TRUE(pageHeaderIsPrintable(&kaku3, nullptr, 1)) << capture.finish();
}

TEST(PageHeaderCheck, TextFieldsAreTerminated) {
  cups_page_header2_t header = greyPage();
  // Fills the field to its last byte, leaving no terminator; the check has to write one over the
  // final character, which shortens the text to the field size less one.
  std::memset(header.MediaType, 'M', sizeof header.MediaType);
  std::memset(header.OutputType, 'O', sizeof header.OutputType);
  std::memset(header.cupsString[15], 'S', sizeof header.cupsString[15]);
  // A plain TEST does not run the SetUp of the fixture, although the names match, so the limits
  // are set here.
  setPrinterMediaLimits(mediaLimitsOf(nullptr));
  ASSERT_TRUE(pageHeaderIsPrintable(&header, nullptr, 1));
  EXPECT_EQ(strnlen(header.MediaType, sizeof header.MediaType), sizeof header.MediaType - 1);
  EXPECT_EQ(strnlen(header.OutputType, sizeof header.OutputType), sizeof header.OutputType - 1);
  EXPECT_EQ(strnlen(header.cupsString[15], 64), 63u);
}

// Headers read from a raster stream written with libcups: a page, a refused page, the end.
TEST(PageHeaderRead, ReadsChecksAndTellsTheEnd) {
  // One thread writes the whole stream before reading any of it, so it must fit in the pipe's
  // buffer. Two headers with 2 lines of 16 bytes and 2 lines of 64 bytes do; large pages would
  // block the writer.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  cups_raster_t* out = cupsRasterOpen(fds[1], CUPS_RASTER_WRITE);
  cups_page_header2_t page = greyPage(16, 2);
  cups_page_header2_t cmyk = page;
  format(CUPS_CSPACE_CMYK, 8, 32)(&cmyk);
  // Long enough for the longer line: 16 CMYK pixels of 32 bits are 64 bytes.
  const std::vector<uint8_t> row(64, 0x80);
  for (const cups_page_header2_t* h : {&page, &cmyk}) {
    cupsRasterWriteHeader2(out, const_cast<cups_page_header2_t*>(h));
    for (unsigned y = 0; y < h->cupsHeight; y++)
      cupsRasterWritePixels(out, const_cast<uint8_t*>(row.data()), h->cupsBytesPerLine);
  }
  cupsRasterClose(out);
  // The reader sees the end of the stream only once the write end is closed; left open, the last
  // header read would wait forever.
  close(fds[1]);

  setPrinterMediaLimits(mediaLimitsOf(nullptr));
  cups_raster_t* in = cupsRasterOpen(fds[0], CUPS_RASTER_READ);
  cups_page_header2_t header{}, first{};
  uint8_t buffer[64];
  FdCapture capture;
  ASSERT_EQ(readPageHeader(in, &header, nullptr), PageHeaderRead::Page);
  // Kept as a copy because the next read overwrites header.
  first = header;
  // Pixels follow their header in the stream, so they must be consumed before the next header can
  // be read.
  for (unsigned y = 0; y < header.cupsHeight; y++)
    cupsRasterReadPixels(in, buffer, header.cupsBytesPerLine);
  EXPECT_EQ(readPageHeader(in, &header, &first), PageHeaderRead::Refused);
  EXPECT_EQ(lastPageHeaderRead(), PageHeaderRead::Refused);
  // A refused page still has its pixels in the stream, and header describes them, so they are read
  // past in the same way.
  for (unsigned y = 0; y < header.cupsHeight; y++)
    cupsRasterReadPixels(in, buffer, header.cupsBytesPerLine);
  EXPECT_EQ(readPageHeader(in, &header, &first), PageHeaderRead::End);
  // Without a raster stream the answer is End, the same as for a job with no pages left.
  EXPECT_EQ(readPageHeader(nullptr, &header, &first), PageHeaderRead::End);
  const std::string log = capture.finish();
  // No page number is passed in: the reader counts the headers itself. The page also differs from
  // the first one's format, but the message names its colour space.
  EXPECT_NE(log.find("ERROR: Page 2 cannot be printed: colour space CMYK"), std::string::npos)
      << log;
  cupsRasterClose(in);
  close(fds[0]);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The filter's raster input: a document that is already CUPS or PWG raster is read as it is,
// without pdftoraster, whether it comes as the file argument or on standard input.
#include <cups/raster.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/filterrun.h"
#include "tests/support/pagecheck.h"
#include "tests/support/rasterfile.h"

namespace {

// One grey page of 300 dpi Letter in the given raster format, written with libcups.
std::string rasterDocument(cups_mode_t mode) {
  TempDir dir;
  const std::string path = dir.file("page.ras");
  cups_page_header2_t header;
  cupsRasterInitPWGHeader(&header, pwgMediaForPWG("na_letter_8.5x11in"), "sgray_8", 300, 300,
                          "one-sided", nullptr);
  header.cupsColorSpace = CUPS_CSPACE_W;
  writeRasterFile(path, mode, header, 1, [](int, unsigned) { return 0xff; });
  return readFile(path);
}

struct InputCase {
  const char* name;
  cups_mode_t mode;
  bool asFileArgument;
  const char* contentType;
};

TEST(RasterInput, RasterDocumentsArePrintedWithoutTheConverter) {
  const InputCase cases[] = {
      {"CUPS raster file argument", CUPS_RASTER_WRITE, true, nullptr},
      {"PWG raster file argument", CUPS_RASTER_WRITE_PWG, true, nullptr},
      {"CUPS raster on a pipe, named by CONTENT_TYPE", CUPS_RASTER_WRITE, false,
       "application/vnd.cups-raster"},
  };
  for (const InputCase& c : cases) {
    TempDir dir;
    const std::string document = dir.file("document");
    writeFile(document, rasterDocument(c.mode));
    FilterCall call;
    call.args = jobArgs();
    if (c.asFileArgument)
      call.args.push_back(document);
    else
      call.input = readFile(document);
    // A converter that cannot run: the raster must not need it.
    call.env = {{"DEVICE_URI", "socket://printer.test"},
                {"PPD", QP_SOURCE_DIR "/ppd/kavro-contone-mono.ppd"},
                {"CUPS_SERVERBIN", dir.path()}};
    if (c.contentType) call.env["CONTENT_TYPE"] = c.contentType;
    const FilterRun run = runFilter(call);
    EXPECT_EQ(run.status, 0) << c.name << run.err;
    EXPECT_EQ(run.err.find("Unable to exec pdftoraster"), std::string::npos) << c.name;
    const auto decoded = decodeJob(run.out);
    ASSERT_TRUE(decoded->ok) << c.name << decoded->error;
    EXPECT_EQ(decoded->rendered.size(), 1u) << c.name;
  }
}

TEST(RasterInput, PdfStillGoesToTheConverter) {
  TempDir dir;
  FilterCall call;
  call.args = jobArgs();
  call.args.push_back(QP_SOURCE_DIR "/tests/fixtures/letter-1page.pdf");
  call.env = {{"DEVICE_URI", "socket://printer.test"}, {"CUPS_SERVERBIN", dir.path()}};
  const FilterRun run = runFilter(call);
  EXPECT_NE(run.err.find("Unable to exec pdftoraster"), std::string::npos) << run.err;
}

}  // namespace
